#!/usr/bin/env bash
# Installs a built tree to a temporary prefix and uses it as a stranger would: the files
# in their places, the header on its own as C and C++, a C program built with pkg-config
# (shared library) and a C++ program built with find_package (static library), both
# encoding a sine and decoding it back; then the Debian package, unpacked into a scratch
# root, with its tuvo run.
#   tests/install/check.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "install check: $*" >&2; exit 1; }

echo "-- cmake --install to $prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(cd "$prefix" && dirname "$(find . -name 'libtuvo.a' -print -quit)")
expected=(bin/tuvo "$libdir/libtuvo.a" "$libdir/libtuvo.so" "$libdir/pkgconfig/tuvo.pc"
          "$libdir/cmake/tuvo/tuvoConfig.cmake" include/tuvo/tuvo.h share/doc/tuvo/README.md share/doc/tuvo/LICENSE)
if [ -f "$build/doc/tuvo.1" ]; then
  expected+=(share/man/man1/tuvo.1 share/bash-completion/completions/tuvo)
fi
for f in "${expected[@]}"; do [ -e "$prefix/$f" ] || fail "$f not installed"; done
ls "$prefix/$libdir"/libtuvo.so.[0-9]* >/dev/null || fail "no versioned libtuvo.so"
headers=$(cd "$prefix/include" && find . -type f | sort | tr '\n' ' ')
[ "$headers" = "./tuvo/tuvo.h " ] || fail "installed headers: $headers (only tuvo/tuvo.h is public)"
"$prefix/bin/tuvo" --version >/dev/null || fail "installed tuvo --version"

echo "-- the installed header on its own"
gcc -std=c11 -pedantic -Wall -Wextra -Werror -fsyntax-only -I"$prefix/include" -include tuvo/tuvo.h -x c /dev/null
g++ -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I"$prefix/include" -include tuvo/tuvo.h -x c++ /dev/null

echo "-- C program, pkg-config, shared library"
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
# shellcheck disable=SC2046
gcc -std=c11 -D_DEFAULT_SOURCE -Wall -Wextra -Werror "$here/roundtrip.c" -o "$work/roundtrip_c" \
  $(pkg-config --cflags --libs tuvo) -lm
grep -q 'libtuvo\.so' <<<"$(ldd "$work/roundtrip_c")" || fail "the C program is not linked to libtuvo.so"
LD_LIBRARY_PATH=$prefix/$libdir "$work/roundtrip_c"

echo "-- README's example, built as README says (static library)"
sed -n '/^## Use the library/,/^## /p' "$here/../../README.md" | sed -n '/^```c$/,/^```$/p' | sed '1d;$d' >"$work/sine.c"
[ -s "$work/sine.c" ] || fail "no C example in README's \"Use the library\""
# shellcheck disable=SC2046
gcc -std=c11 -D_DEFAULT_SOURCE -Wall -Wextra -Werror "$work/sine.c" $(pkg-config --cflags tuvo) \
  "$(pkg-config --variable=libdir tuvo)/libtuvo.a" -lstdc++ -lm -o "$work/sine"
(cd "$work" && ./sine) || fail "README's example failed"
"$prefix/bin/tuvo" --decode "$work/sine.mp3" "$work/sine.wav" 2>/dev/null || fail "README's example wrote no MP3"
echo "sine.mp3: $(stat -c %s "$work/sine.mp3") bytes, decoded to $(stat -c %s "$work/sine.wav") bytes of WAV"

echo "-- C++ program, find_package(tuvo), static library"
cmake -G Ninja -S "$here" -B "$work/cpp" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/cpp" >/dev/null
if grep -q 'libtuvo' <<<"$(ldd "$work/cpp/roundtrip_cpp")"; then fail "the C++ program should link libtuvo statically"; fi
"$work/cpp/roundtrip_cpp"

echo "-- Debian package"
(cd "$build" && cpack -G DEB -B "$work/deb" >/dev/null)
deb=$(find "$work/deb" -maxdepth 1 -name 'tuvo_*.deb' -print -quit)
[ -n "$deb" ] || fail "cpack made no .deb"
dpkg-deb -I "$deb" | grep -E '^ (Package|Version|Depends):'
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/tuvo ./usr/include/tuvo/tuvo.h ./usr/share/doc/tuvo/LICENSE; do
  grep -q " $f\$" <<<"$contents" || fail "$f not in the package"
done
if [ -f "$build/doc/tuvo.1" ]; then grep -q ' ./usr/share/man/man1/tuvo.1' <<<"$contents" || fail "no manual page in the package"; fi
# A scratch root with its own package database: dpkg -i as on a clean machine. The
# libraries the package depends on are the host's, hence --force-depends; the scratch
# root has no shell, so the package's script (ldconfig) runs outside it.
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg --root="$root" --force-depends --force-script-chrootless --log=/dev/null -i "$deb" >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; fail "dpkg -i failed"; }
dpkg --root="$root" -s tuvo | grep -q '^Status: install ok installed' || fail "dpkg did not install the package"
version=$(LD_LIBRARY_PATH=$root/usr/lib "$root/usr/bin/tuvo" --version) || fail "tuvo --version from the package"
echo "${version%%$'\n'*}"
echo "install check passed"
