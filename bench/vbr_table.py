#!/usr/bin/env python3
"""Average bitrate of the VBR and ABR settings on the music clips, and encode speed of the two VBR methods.

  bench/vbr_table.py [--tuvo build/release/tuvo] [--clips DIR] [--repeat N] [--no-speed] [--levels 0,2,4,6,9]
The bitrate is total frame bits over playing time of the audio frames (the info tag frame left out),
read from the frame headers. Speed is total audio seconds / total CPU seconds of the encoder process
(one core), as bench/encode_speed.py measures it.
"""
import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from encode_speed import DEFAULT_CLIPS, clip_seconds, run  # noqa: E402

CLIPS = ['orchestral_full.wav', 'drum_loop.wav', 'piano_solo.wav']
KBPS = {1: [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320],
        2: [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160]}
RATES = {3: [44100, 48000, 32000], 2: [22050, 24000, 16000], 0: [11025, 12000, 8000]}
SPEED = [('-V 2 --vbr-old', ['-V', '2', '--vbr-old'], 30), ('--vbr-new -V 2', ['--vbr-new', '-V', '2'], 60)]


def frames(data):
    """(bitrate index, bytes, samples, rate) of each frame, the info tag frame marked by None."""
    pos = 0
    if data[:3] == b'ID3':
        pos = 10 + ((data[6] & 0x7f) << 21 | (data[7] & 0x7f) << 14 | (data[8] & 0x7f) << 7 | (data[9] & 0x7f))
    out = []
    while pos + 4 <= len(data) and data[pos] == 0xff and data[pos + 1] & 0xe0 == 0xe0:
        ver = (data[pos + 1] >> 3) & 3
        idx = data[pos + 2] >> 4
        rate = RATES[ver][(data[pos + 2] >> 2) & 3]
        kbps = KBPS[1 if ver == 3 else 2][idx]
        size = (144000 if ver == 3 else 72000) * kbps // rate + ((data[pos + 2] >> 1) & 1)
        body = data[pos:pos + size]
        tag = not out and (b'Xing' in body or b'Info' in body)
        out.append(None if tag else (idx, size, 1152 if ver == 3 else 576, rate))
        pos += size
    return [f for f in out if f is not None]


def average_kbps(path):
    with open(path, 'rb') as f:
        fr = frames(f.read())
    bits = sum(8 * f[1] for f in fr)
    seconds = sum(f[2] / f[3] for f in fr)
    return bits / seconds / 1000, fr[0][3] if fr else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--tuvo', default='build/release/tuvo')
    ap.add_argument('--clips', default=DEFAULT_CLIPS)
    ap.add_argument('--repeat', type=int, default=3)
    ap.add_argument('--levels', default='0,2,4,6,9')
    ap.add_argument('--no-speed', action='store_true')
    args = ap.parse_args()
    clips = [c for c in CLIPS if os.path.exists(os.path.join(args.clips, c))]
    if not clips:
        sys.exit('no test clips found')
    settings = []
    for method in ('--vbr-old', '--vbr-new'):
        settings += [(f'{method} -V {v}', [method, '-V', v]) for v in args.levels.split(',')]
    settings += [(f'--abr {k}', ['--abr', str(k)]) for k in (96, 128, 192)]
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, 'out.mp3')
        names = [c.replace('.wav', '') for c in clips]
        print(f'{"setting":18}' + ''.join(f'{n:>22}' for n in names) + '   (kbps, output rate in kHz)')
        for name, opts in settings:
            row = f'{name:18}'
            for c in clips:
                subprocess.run([args.tuvo, '--silent', *opts, os.path.join(args.clips, c), out], check=True)
                kbps, rate = average_kbps(out)
                row += f'{kbps:15.1f} ({rate / 1000:g})'.rjust(22)
            print(row)
        if args.no_speed:
            return
        paths = [os.path.join(args.clips, c) for c in clips]
        audio = sum(clip_seconds(p) for p in paths) * args.repeat
        print(f'\n{"setting":18} {"x real time":>12} {"target":>8}')
        for name, opts, target in SPEED:
            cpu = 0.0
            for _ in range(args.repeat):
                for p in paths:
                    t, _, _ = run([args.tuvo, '--quiet', *opts, p, out])
                    cpu += t
            print(f'{name:18} {audio / max(cpu, 1e-9):12.1f} {target:>7}x')


if __name__ == '__main__':
    main()
