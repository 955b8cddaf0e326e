#!/usr/bin/env bash
# Builds tuvo (Release) and encodes a WAV file to MP3: the file given, or a generated example.
#   tools/demo.sh [in.wav [out.mp3]]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null && ! command -v ninja >/dev/null; then
  apt-get update -qq && apt-get install -y -qq --no-install-recommends cmake ninja-build g++ python3 >/dev/null
fi
cmake -G Ninja -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTUVO_TESTS=OFF >/dev/null
ninja -C build/release tuvo
in=${1:-}
if [ -z "$in" ]; then
  in=build/example.wav
  python3 - "$in" <<'PY'
import math, struct, sys, wave
rate, seconds = 44100, 5
with wave.open(sys.argv[1], 'wb') as w:
    w.setnchannels(2); w.setsampwidth(2); w.setframerate(rate)
    frames = bytearray()
    for n in range(rate * seconds):
        t = n / rate
        l = 0.3 * math.sin(2 * math.pi * 440 * t) + 0.1 * math.sin(2 * math.pi * 1320 * t)
        r = 0.3 * math.sin(2 * math.pi * 554.37 * t) + 0.1 * math.sin(2 * math.pi * 2217 * t)
        frames += struct.pack('<hh', int(l * 32767), int(r * 32767))
    w.writeframes(bytes(frames))
PY
  echo "generated example input $in"
fi
out=${2:-${in%.*}.mp3}
./build/release/tuvo "$in" "$out"
ls -l "$out"
