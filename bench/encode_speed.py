#!/usr/bin/env python3
"""Whole-process speed of the encoder and decoder: x real time and peak RSS.

  bench/encode_speed.py [--tuvo build/release/tuvo] [--old OTHER/tuvo] [--threads 2,4] [--segments]
                        [--rounds 5] [--seconds 60] [--clips DIR]

The music clips are joined into one input of at least --seconds; every setting runs once per round,
settings (and binaries, and thread counts) interleaved, and the figure is the input's length over the
smallest CPU time (user + system, whole process) of the rounds, so a busy moment of the shared machine
costs one round, not the figure. With --old the table gives both binaries and the speed-up (old CPU
time / new CPU time). With --threads the table adds wall-time figures for `--threads N` and their
speed-up over `--threads 1` for the first binary; they are left out when it refuses the option. With
--segments as well, each thread count of 2 or more also runs as `--threads N --segments` (parts of at
least 10 s encoded at once: give --seconds 600 for the ten-minute figure); those columns give the wall
time and its speed-up over the one-core run without the option. The machine's load average is printed
before and after: on a shared machine, read the ratios, not the absolute figures.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time
import wave

SETTINGS = [  # name, options, target x real time (one core)
    ('default (CBR 128)', [], 150),
    ('-q 9', ['-q', '9'], 500),
    ('-V 2', ['-V', '2'], 100),
    ('--vbr-new -V 2', ['--vbr-new', '-V', '2'], 160),
    ('-q 0', ['-q', '0'], 50),
    ('--decode to a file', None, 900),
]
MUSIC = ['orchestral_full.wav', 'drum_loop.wav', 'piano_solo.wav']
DEFAULT_CLIPS = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'shared',
                             'testaudio')


def clip_seconds(path):
    with wave.open(path) as w:
        return w.getnframes() / w.getframerate()


GNU_TIME = '/usr/bin/time'


def run(cmd):
    """(CPU seconds, wall seconds, peak RSS in KiB or None) of one whole process; raises when it fails.

    CPU time is the child's own (os.wait4). The peak RSS comes from GNU time when it is installed: a
    child forked from this interpreter starts with the interpreter's peak, so its own figure is useless.
    """
    with tempfile.NamedTemporaryFile('r') as rss_file:
        wrapped = [GNU_TIME, '-f', '%M', '-o', rss_file.name, *cmd] if os.path.exists(GNU_TIME) else cmd
        start = time.perf_counter()
        proc = subprocess.Popen(wrapped, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        err = proc.stderr.read()
        proc.stderr.close()
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            raise RuntimeError(f'{" ".join(cmd)} failed: {err.decode(errors="replace")[-400:]}')
        text = rss_file.read().split()
        rss = int(text[-1]) if wrapped is not cmd and text and text[-1].isdigit() else None
    return usage.ru_utime + usage.ru_stime, wall, rss


def joined_input(clips_dir, seconds, path):
    """Writes the music clips, repeated, as one WAV of at least `seconds`; returns its length."""
    frames = []
    params = None
    for name in MUSIC:
        with wave.open(os.path.join(clips_dir, name)) as w:
            if params is None:
                params = w.getparams()
            frames.append(w.readframes(w.getnframes()))
    total = b''
    while len(total) < seconds * params.framerate * params.nchannels * params.sampwidth:
        for f in frames:
            total += f
    with wave.open(path, 'wb') as w:
        w.setparams(params)
        w.writeframes(total)
    return clip_seconds(path)


def accepts_threads(tuvo, wav, tmp):
    proc = subprocess.run([tuvo, '--quiet', '--threads', '2', wav, os.path.join(tmp, 'probe.mp3')],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return proc.returncode == 0


def command(tuvo, opts, threads, segments, wav, mp3, tmp):
    if opts is None:
        return [tuvo, '--quiet', '--decode', mp3, os.path.join(tmp, 'decoded.wav')]
    extra = ['--threads', str(threads)] if threads else []
    if segments:
        extra.append('--segments')
    return [tuvo, '--quiet', *extra, *opts, wav, os.path.join(tmp, 'out.mp3')]


def output_bytes(tmp):
    with open(os.path.join(tmp, 'out.mp3'), 'rb') as f:
        return f.read()


def variants(binary, binaries, opts, threads, segment_threads):
    """(threads, segments) runs of one setting: threads 0 = option not given."""
    if opts is None or binary != binaries[0]:
        return [(0, False)]
    return [(0, False)] + [(t, False) for t in threads] + [(t, True) for t in segment_threads]


def measure_all(binaries, threads, segment_threads, rounds, wav, tmp):
    """({(binary, setting, threads, segments): (min CPU, min wall, max RSS)}, settings whose
    --threads output differed from the run without the option)."""
    mp3 = os.path.join(tmp, 'in.mp3')
    subprocess.run([binaries[0], '--quiet', wav, mp3], check=True)
    best = {}
    differing = set()
    for _ in range(rounds):
        for name, opts, _ in SETTINGS:
            for b in binaries:
                for t, seg in variants(b, binaries, opts, threads, segment_threads):
                    cpu, wall, rss = run(command(b, opts, t, seg, wav, mp3, tmp))
                    if opts is not None and not seg:
                        if t == 0:
                            single = output_bytes(tmp)
                        elif output_bytes(tmp) != single:
                            differing.add(f'{name} --threads {t}')
                    key = (b, name, t, seg)
                    old = best.get(key, (cpu, wall, rss))
                    peak = None if rss is None else max(rss, old[2] or 0)
                    best[key] = (min(old[0], cpu), min(old[1], wall), peak)
    return best, differing


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--tuvo', default='build/release/tuvo')
    ap.add_argument('--old', help='a second binary to compare with')
    ap.add_argument('--threads', default='', help='comma-separated thread counts for --threads columns')
    ap.add_argument('--segments', action='store_true', help='also run the thread counts with --segments')
    ap.add_argument('--rounds', type=int, default=5)
    ap.add_argument('--seconds', type=float, default=60)
    ap.add_argument('--clips', default=DEFAULT_CLIPS)
    args = ap.parse_args()
    binaries = [args.tuvo] + ([args.old] if args.old else [])
    for b in binaries:
        if not os.path.exists(b):
            sys.exit(f'{b} is not built')
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, 'music.wav')
        length = joined_input(args.clips, args.seconds, wav)
        threads = [int(t) for t in args.threads.split(',') if t]
        if threads and not accepts_threads(args.tuvo, wav, tmp):
            print('note: --threads refused by the binary; its columns are left out\n')
            threads = []
        segment_threads = [t for t in threads if t >= 2] if args.segments else []
        if threads:
            threads = [1] + [t for t in threads if t != 1]
        load_before = os.getloadavg()
        best, differing = measure_all(binaries, threads, segment_threads, args.rounds, wav, tmp)
        load_after = os.getloadavg()

    print(f'{length:.1f} s of 44.1 kHz stereo music, minimum of {args.rounds} interleaved rounds, '
          f'{os.cpu_count()} cores online, load average {load_before[0]:.1f} before, {load_after[0]:.1f} after')
    new = args.tuvo
    old = args.old
    head = f'{"setting":20} {"x real time":>11} {"target":>7} {"RSS MB":>7}'
    if old:
        head += f' {"old x":>8} {"speed-up":>9}'
    for t in threads:
        head += f' {f"wall x -t{t}":>12}' + (f' {f"-t{t}/-t1":>9}' if t != 1 else '')
    for t in segment_threads:
        head += f' {f"wall x -t{t}s":>13} {f"-t{t}s/one":>10}'
    print(head)
    for name, opts, target in SETTINGS:
        cpu, _, rss = best[(new, name, 0, False)]
        shown_rss = '-' if rss is None else f'{rss / 1024:.1f}'
        row = f'{name:20} {length / cpu:11.1f} {target:>6}x {shown_rss:>7}'
        if old:
            old_cpu = best[(old, name, 0, False)][0]
            row += f' {length / old_cpu:8.1f} {old_cpu / cpu:8.2f}x'
        if opts is not None:
            for t in threads:
                wall = best[(new, name, t, False)][1]
                row += f' {length / wall:12.1f}'
                if t != 1:
                    row += f' {best[(new, name, 1, False)][1] / wall:8.2f}x'
            for t in segment_threads:
                wall = best[(new, name, t, True)][1]
                row += f' {length / wall:13.1f} {best[(new, name, 0, False)][1] / wall:9.2f}x'
        print(row)
    print('\nx real time: input length / CPU time of the process (one core); speed-up: old CPU / new CPU.')
    if threads:
        print('wall x -tN: input length / wall time with --threads N; -tN/-t1: wall-time speed-up.')
    if segment_threads:
        print('wall x -tNs: the same with --threads N --segments; -tNs/one: wall time of the run without '
              '--threads over it (output not byte-identical by design).')
    if differing:
        print('WARNING: output not byte-identical to the run without --threads: ' + '; '.join(sorted(differing)))


if __name__ == '__main__':
    main()
