#!/usr/bin/env bash
# Installs the test dependencies, builds the Release, sanitizer and thread-sanitizer trees
# and runs every test, checks the installed library and the Debian package, runs each fuzz
# target briefly and checks the formatting of changed lines. Used by CI and by hand
# (Debian, as root). Every build treats warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends \
    cmake ninja-build g++ clang libgtest-dev googletest libbenchmark-dev \
    libmad0-dev libmpg123-dev libflac-dev python3 python3-mutagen id3v2 parallel mandoc \
    pkgconf dpkg-dev file clang-format >/dev/null
fi

timings=()
stage_started=$SECONDS
stage_name=
stage() {
  [ -n "$stage_name" ] && timings+=("$(printf '%4ds  %s' $((SECONDS - stage_started)) "$stage_name")")
  stage_name=$1
  stage_started=$SECONDS
  [ -n "$stage_name" ] && echo "== $stage_name"
  return 0
}

# Every option a stage depends on is given, so that a tree configured before (by
# tools/demo.sh, say) is brought to what the stage needs.
configure() {
  local dir=$1
  shift
  cmake -G Ninja -S . -B "$dir" -DTUVO_WERROR=ON -DTUVO_TESTS=ON -DTUVO_BENCH=OFF -DTUVO_SANITIZE=OFF \
    -DTUVO_FUZZ=OFF "$@" >/dev/null
}

# A test stage that runs no test fails. The tests' temporary files go to a folder of
# this run's own, so that other runs on the machine cannot touch them.
run_ctest() {
  local dir=$1
  shift
  local tmp
  tmp=$(mktemp -d)
  (cd "$dir" && TEST_TMPDIR=$tmp ctest -j"$jobs" --output-on-failure --timeout 900 --no-tests=error "$@")
  rm -rf "$tmp"
}

stage "Release build and all tests"
configure build/release -DCMAKE_BUILD_TYPE=Release -DTUVO_BENCH=ON
ninja -C build/release -j"$jobs"
run_ctest build/release

stage "Install: files, the library from C (pkg-config) and C++ (find_package), the Debian package"
bash tests/install/check.sh build/release

stage "Sanitizer build (address, undefined): unit, CLI and conformance tests"
configure build/sanitize -DCMAKE_BUILD_TYPE=Debug -DTUVO_SANITIZE=ON
ninja -C build/sanitize -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest build/sanitize -LE headers

# -- Fault injection (bench helper): the first FAULT_CAP and the last FAULT_TAIL allocations, reads
# and writes of each scenario fail one at a time, in a sanitizer build; see tests/fault/run_faults.py.
stage "Fault injection (short form, the first ${FAULT_CAP:-40} and last ${FAULT_TAIL:-40} calls of each kind)"
configure build/fault -DCMAKE_BUILD_TYPE=Debug -DTUVO_SANITIZE=ON -DTUVO_TESTS=OFF -DTUVO_FAULT_INJECTION=ON
ninja -C build/fault -j"$jobs" tuvo_fault
python3 tests/fault/run_faults.py --tuvo build/fault/tuvo_fault --cap "${FAULT_CAP:-40}" --tail "${FAULT_TAIL:-40}" \
    --jobs "$jobs"
# -- end of fault injection

if grep -q 'TUVO_TSAN' CMakeLists.txt && [ -f tests/instances_test.cpp ]; then
  stage "ThreadSanitizer build: independent encoder instances on threads"
  configure build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTUVO_TSAN=ON
  ninja -C build/tsan -j"$jobs" instances_test replaygain_test pipeline_test channel_worker_test
  TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/instances_test
  TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/pipeline_test --gtest_filter='PipelineErrors.*:PipelineOrder.*:*/cbr128:*/gapless_parts:*/mpeg2_22k_vbr:*/decode_check_gain'
  TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/replaygain_test --gtest_filter='ReplayGainWorker.*'
  TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/channel_worker_test
  ninja -C build/tsan -j"$jobs" tuvo segments_test && TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/segments_test --gtest_filter='Modes/DecodeCheck.*:SegmentsOnce.FlacIsCutAsItsWav:Modes/Segments.*/down_48k_to_44k'
fi

stage "Fuzz targets (short runs, side by side)"
CC=clang CXX=clang++ cmake -G Ninja -S . -B build/fuzz -DCMAKE_BUILD_TYPE=Debug -DTUVO_WERROR=ON -DTUVO_FUZZ=ON \
  -DTUVO_TESTS=OFF -DTUVO_BENCH=OFF -DTUVO_SANITIZE=OFF >/dev/null
ninja -C build/fuzz -j"$jobs"
shopt -s nullglob
fuzz_work=$(mktemp -d)
fuzz_names=()
for target in build/fuzz/fuzz/*_fuzz; do
  name=$(basename "$target")
  corpus=fuzz/corpus/${name%_fuzz}
  work=$fuzz_work/$name
  seeds=()
  extra=()
  [ -d "$corpus" ] && seeds=("$corpus")
  if [ "$name" = decoder_fuzz ] && [ -d ../shared/mpeg-vectors ]; then
    # The compliance streams make a good start for the decoder.
    mkdir -p "$work/seeds" && cp ../shared/mpeg-vectors/*.bit "$work/seeds/" && seeds+=("$work/seeds")
    extra=(-max_len=16384)
  fi
  mkdir -p "$work/new"
  ( "$target" -max_total_time="${FUZZ_SECONDS:-45}" -rss_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1 \
      -artifact_prefix="$work/" "${extra[@]}" "$work/new" "${seeds[@]}" >"$work/log" 2>&1
    echo $? >"$work/status" ) &
  fuzz_names+=("$name")
done
wait
fuzz_failed=0
for name in "${fuzz_names[@]}"; do
  work=$fuzz_work/$name
  echo "-- $name"
  if [ "$(cat "$work/status")" = 0 ]; then
    tail -3 "$work/log"
  else
    tail -40 "$work/log"
    for artifact in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
      cp "$artifact" . && echo "reproducer kept as ./$(basename "$artifact")"
    done
    fuzz_failed=1
  fi
done
rm -rf "$fuzz_work"
[ "$fuzz_failed" = 0 ] || { echo "a fuzz target failed"; exit 1; }

# Formatting of the lines this branch changed, where there is a base to compare with:
# TUVO_FORMAT_BASE, or the merge base with main (or origin/main) when HEAD is not on it.
format_base=${TUVO_FORMAT_BASE:-}
for ref in main origin/main; do
  [ -z "$format_base" ] && git rev-parse -q --verify "$ref" >/dev/null || continue
  merge_base=$(git merge-base HEAD "$ref")
  [ "$merge_base" != "$(git rev-parse HEAD)" ] && format_base=$merge_base
done
if [ -n "$format_base" ]; then
  stage "Formatting of the lines changed since $(git rev-parse --short "$format_base")"
  format_diff=$(git clang-format --diff --extensions c,h,cpp "$format_base" -- include src tests bench fuzz || true)
  if grep -q '^diff' <<<"$format_diff"; then
    echo "$format_diff"
    echo "changed lines are not formatted as .clang-format says: run git clang-format $format_base"
    exit 1
  fi
  echo "changed lines formatted"
else
  echo "== Formatting: not checked (no base, or no change of its own against main)"
fi

stage ""
echo "== time per stage"
printf '%s\n' "${timings[@]}"
echo "== all tests done"
