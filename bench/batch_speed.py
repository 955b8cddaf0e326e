#!/usr/bin/env python3
"""Batch mode on many cores: wall time of `tuvo --batch --jobs N` over 24 files, and the speed-up.

  bench/batch_speed.py [--tuvo build/release/tuvo] [--jobs 1,2,4,8] [--files 24] [--rounds 3]
                       [-- extra tuvo options]

The music clips are copied to make --files inputs in a temporary folder; each round runs every job
count once (interleaved), writing into a fresh --out-dir, and the figure is the smallest wall time of
the rounds. The speed-up is the wall time with --jobs 1 over that with --jobs N; the files are
independent, so the target is at least 0.8 x N for N up to the number of cores. On a shared machine
the cores may not be free: each round also encodes the same files as N separate one-file processes at
a time, and "vs processes" is their wall time over the batch's (1.0: the batch scales as well as the
machine lets anything scale).
"""
import argparse
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from encode_speed import DEFAULT_CLIPS, clip_seconds  # noqa: E402

CLIPS = ['orchestral_full.wav', 'drum_loop.wav', 'piano_solo.wav', 'sweep_log_20-20k.wav',
         'noise_white_-10dBFS.wav', 'speech_mono_48k.wav']
TARGET_EFFICIENCY = 0.8


def make_inputs(clips_dir, count, folder):
    paths = []
    sources = [os.path.join(clips_dir, c) for c in CLIPS if os.path.exists(os.path.join(clips_dir, c))]
    if not sources:
        sys.exit(f'no test clips found in {clips_dir}')
    for i in range(count):
        src = sources[i % len(sources)]
        dst = os.path.join(folder, f'{i:02d}_{os.path.basename(src)}')
        shutil.copyfile(src, dst)
        paths.append(dst)
    return paths


def batch_wall(tuvo, jobs, inputs, out_dir, extra):
    shutil.rmtree(out_dir, ignore_errors=True)
    cmd = [tuvo, '--quiet', *extra, '--out-dir', out_dir, '--jobs', str(jobs), '--batch', *inputs]
    start = time.perf_counter()
    proc = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, errors='replace')
    wall = time.perf_counter() - start
    if proc.returncode != 0:
        raise RuntimeError(f'--jobs {jobs}: exit {proc.returncode}: {proc.stderr[-400:]}')
    made = [f for f in os.listdir(out_dir) if f.endswith('.mp3')]
    if len(made) != len(inputs):
        raise RuntimeError(f'--jobs {jobs}: {len(made)} outputs for {len(inputs)} inputs')
    return wall


def processes_wall(tuvo, jobs, inputs, out_dir, extra):
    """The same encodes as one-file processes, `jobs` at a time."""
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    def one(path):
        out = os.path.join(out_dir, os.path.basename(path)[:-4] + '.mp3')
        return subprocess.run([tuvo, '--quiet', *extra, path, out], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode
    start = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        codes = list(pool.map(one, inputs))
    wall = time.perf_counter() - start
    if any(codes):
        raise RuntimeError(f'{sum(1 for c in codes if c)} one-file encodes failed')
    return wall


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--tuvo', default='build/release/tuvo')
    ap.add_argument('--jobs', default='1,2,4,8', help='comma-separated job counts (1 is always measured)')
    ap.add_argument('--files', type=int, default=24)
    ap.add_argument('--rounds', type=int, default=3)
    ap.add_argument('--clips', default=DEFAULT_CLIPS)
    ap.add_argument('extra', nargs='*', help='tuvo options for every file (after --)')
    args = ap.parse_args()
    jobs = sorted({1, *(int(j) for j in args.jobs.split(','))})
    with tempfile.TemporaryDirectory() as tmp:
        inputs = make_inputs(args.clips, args.files, tmp)
        audio = sum(clip_seconds(p) for p in inputs)
        out_dir = os.path.join(tmp, 'out')
        try:
            batch_wall(args.tuvo, 1, inputs[:1], out_dir, args.extra)
        except RuntimeError as e:
            sys.exit(f'{args.tuvo} has no working --batch mode: {e}')
        best, alone = {}, {}
        for _ in range(args.rounds):
            for j in jobs:
                wall = batch_wall(args.tuvo, j, inputs, out_dir, args.extra)
                best[j] = min(best.get(j, wall), wall)
                wall = processes_wall(args.tuvo, j, inputs, out_dir, args.extra)
                alone[j] = min(alone.get(j, wall), wall)
    cores = os.cpu_count()
    print(f'{args.files} files, {audio:.1f} s of audio, minimum wall time of {args.rounds} interleaved rounds, '
          f'{cores} cores online')
    print(f'{"--jobs":>6} {"wall s":>8} {"x real time":>12} {"speed-up":>9} {"per job":>8} {"processes":>10} '
          f'{"vs processes":>13}')
    for j in jobs:
        speedup = best[1] / best[j]
        flag = '' if speedup >= TARGET_EFFICIENCY * j or j > cores else f'   below {TARGET_EFFICIENCY} x N'
        print(f'{j:>6} {best[j]:8.2f} {audio / best[j]:12.1f} {speedup:8.2f}x {speedup / j:8.2f} '
              f'{alone[1] / alone[j]:9.2f}x {alone[j] / best[j]:12.2f}{flag}')
    print('\nspeed-up: wall time with --jobs 1 / wall time with --jobs N; per job: speed-up / N; processes: the\n'
          'speed-up of N one-file processes at a time; vs processes: their wall time / the batch\'s.')
    print(f'load average at the end: {", ".join(f"{x:.1f}" for x in os.getloadavg())}')


if __name__ == '__main__':
    main()
