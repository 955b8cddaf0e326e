#!/usr/bin/env python3
"""Times whole encodes (and decodes) of the test clips and reports x real time and peak RSS.

  bench/encode_speed.py [--tuvo build/release/tuvo] [--clips DIR] [--repeat N] [-- extra settings]
Each setting runs over every music clip; the figure is total audio seconds / total CPU seconds
of the encoder process (one core).
"""
import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time
import wave

SETTINGS = [
    ('-q 9 CBR 128', ['-q', '9', '-b', '128']),
    ('default (-q 3 CBR 128)', []),
    ('-q 2 CBR 128', ['-q', '2']),
    ('-q 0 CBR 128', ['-q', '0']),
    ('-V 2 (old VBR)', ['-V', '2', '--vbr-old']),
    ('--vbr-new -V 2', ['-V', '2', '--vbr-new']),
    ('--abr 128', ['--abr', '128']),
]
CLIPS = ['orchestral_full.wav', 'drum_loop.wav', 'piano_solo.wav', 'sweep_log_20-20k.wav']


def clip_seconds(path):
    with wave.open(path) as w:
        return w.getnframes() / w.getframerate()


def run(cmd):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    proc = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    if proc.returncode != 0:
        raise RuntimeError(f'{" ".join(cmd)} failed: {proc.stderr.decode(errors="replace")[-400:]}')
    return cpu, wall, after.ru_maxrss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--tuvo', default='build/release/tuvo')
    ap.add_argument('--clips', default=os.path.join(os.path.dirname(__file__), '..', '..', 'shared', 'testaudio'))
    ap.add_argument('--repeat', type=int, default=3)
    args = ap.parse_args()
    clips = [os.path.join(args.clips, c) for c in CLIPS if os.path.exists(os.path.join(args.clips, c))]
    if not clips:
        sys.exit('no test clips found')
    audio = sum(clip_seconds(c) for c in clips) * args.repeat
    with tempfile.TemporaryDirectory() as tmp:
        print(f'{"setting":28} {"x real time":>12} {"peak RSS MB":>12}')
        for name, opts in SETTINGS:
            cpu = 0.0
            rss = 0
            try:
                for _ in range(args.repeat):
                    for c in clips:
                        out = os.path.join(tmp, os.path.basename(c) + '.mp3')
                        t, _, r = run([args.tuvo, '--quiet', *opts, c, out])
                        cpu += t
                        rss = max(rss, r)
                print(f'{name:28} {audio / max(cpu, 1e-9):12.1f} {rss / 1024:12.1f}')
            except RuntimeError as e:
                print(f'{name:28} failed: {e}')
        mp3 = os.path.join(tmp, 'dec.mp3')
        run([args.tuvo, '--quiet', clips[0], mp3])
        cpu = 0.0
        for _ in range(args.repeat * 4):
            t, _, _ = run([args.tuvo, '--quiet', '--decode', mp3, os.path.join(tmp, 'dec.wav')])
            cpu += t
        print(f'{"--decode (128 kbps)":28} {clip_seconds(clips[0]) * args.repeat * 4 / max(cpu, 1e-9):12.1f}')


if __name__ == '__main__':
    main()
