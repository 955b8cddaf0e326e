#!/usr/bin/env bash
# Installs the test dependencies, builds the Release and sanitizer trees and runs every test,
# then runs each fuzz target briefly. Used by CI and by hand (Debian, as root).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends \
    cmake ninja-build g++ clang libgtest-dev googletest libbenchmark-dev \
    libmad0-dev libmpg123-dev python3 python3-mutagen id3v2 >/dev/null
fi

echo "== Release build and all tests"
cmake -G Ninja -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTUVO_BENCH=ON >/dev/null
ninja -C build/release -j"$jobs"
(cd build/release && ctest -j"$jobs" --output-on-failure --timeout 900)

echo "== Sanitizer build (address, undefined) and unit tests"
cmake -G Ninja -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DTUVO_SANITIZE=ON >/dev/null
ninja -C build/sanitize -j"$jobs"
(cd build/sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest -j"$jobs" --output-on-failure --timeout 900 -LE 'conformance/|cli/')

echo "== Fuzz targets (short runs)"
CC=clang CXX=clang++ cmake -G Ninja -S . -B build/fuzz -DCMAKE_BUILD_TYPE=Debug -DTUVO_FUZZ=ON -DTUVO_TESTS=OFF >/dev/null
ninja -C build/fuzz -j"$jobs"
shopt -s nullglob
for target in build/fuzz/fuzz/*_fuzz; do
  name=$(basename "$target")
  corpus=fuzz/corpus/${name%_fuzz}
  work=$(mktemp -d)
  seeds=()
  extra=()
  [ -d "$corpus" ] && seeds=("$corpus")
  if [ "$name" = decoder_fuzz ] && [ -d ../shared/mpeg-vectors ]; then
    # The compliance streams make a good start for the decoder.
    mkdir -p "$work/seeds" && cp ../shared/mpeg-vectors/*.bit "$work/seeds/" && seeds+=("$work/seeds")
    extra=(-max_len=16384)
  fi
  echo "-- $name"
  mkdir -p "$work/new"
  "$target" -max_total_time="${FUZZ_SECONDS:-45}" -rss_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1 "${extra[@]}" \
    "$work/new" "${seeds[@]}" 2>&1 | tail -3
  rm -rf "$work"
done
echo "== all tests done"
