#!/usr/bin/env python3
"""Fault injection test: encodes and decodes with tuvo_fault (a build of tuvo whose allocations, reads
and writes fail on demand, see fault_layer.cpp) and makes the Nth call of each kind fail, for
N = 1, 2, ... until the run gets through with no fault injected (or up to --cap, then also the last
--tail calls: what a run does last, flushing, tagging, closing, is as likely to go wrong as its start).

Every run must either succeed with the output of the run without faults, byte for byte, or fail with a
message on stderr and a non-zero status; never end on a signal, hang (--timeout), leave a sanitizer
report (build with -DTUVO_SANITIZE=ON to catch leaks and memory errors), or change its input.

  tests/fault/run_faults.py --tuvo build/fault/tuvo_fault [--clips ../shared/testaudio] [--cap N] [--tail N]
                            [--only encode_cbr,decode] [--kinds alloc,read] [--jobs N] [--known FILE]

Findings that match an entry of known_faults.txt are listed but do not fail the test; any other
finding does (exit status 1), with the command that reproduces it.
"""
import argparse
import concurrent.futures
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = '{out}'  # where a scenario's output path goes when it is not the last argument
FROM = '<'  # in a scenario's arguments: the next one is the file read as standard input
OPTIONAL = {'batch', 'encode_segments'}  # scenarios of options the binary may not have yet
# Scenarios that run threads: which call is the Nth varies from run to run, and a run may make fewer.
THREADED = {'batch', 'encode_segments', 'encode_threads'}
KINDS = {'alloc': 'TUVO_FAIL_ALLOC', 'read': 'TUVO_FAIL_READ', 'write': 'TUVO_FAIL_WRITE'}
SANITIZER = re.compile(r'ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: \w+Sanitizer')
# Progress and report lines are not messages about a failure; nor is a line without a word (the
# histogram). A message printed behind a status, decode or histogram line, on the same line, is kept.
NOISE = re.compile(r'^\s*$|^\s*to /|^input:|^output:|^\s*Frame|^\s*kbps|^-+|^\s*\d+/\d+|^Encoding|^TUVO|^Using|^Writing|^done')
STATUS_LINE = re.compile(r'^(?:\x1b\[A)*\s*\d+/\s*\d*\s*\(\s*\d+%\)\|(?:[^|]*\|){3}\s*[\d:]*(?: h)?\s?|^Frame#[^\x08]*\x08*|^-+(?:\d\d:\d\d)?-* ?')
WORD = re.compile(r'[A-Za-z]{3}')


def scenarios(clips, work, tuvo):
    """name -> (arguments, output name): an encode of each input kind (and of a WAV whose tags follow
    its sound), a resampled and a verified one, decodes of our stream (a file, and standard input told
    by its content) and of Layer I, Layer II and free-format compliance streams (copied under a name
    that says their kind)."""
    wav = os.path.join(clips, 'orch3s_48000.wav')
    mp3 = os.path.join(work, 'in.mp3')
    subprocess.run([tuvo, '--quiet', wav, mp3], check=True)
    vectors = os.path.join(clips, '..', 'mpeg-vectors')
    layer1, layer2 = os.path.join(work, 'l1-fl1.mp1'), os.path.join(work, 'l2-fl10.mp2')
    free = os.path.join(work, 'l3-he_free.mp3')
    long_wav = os.path.join(work, 'long.wav')
    with wave.open(os.path.join(clips, 'orchestral_full.wav'), 'rb') as w, wave.open(long_wav, 'wb') as out:
        # Long enough for --segments to cut it in two.
        out.setparams(w.getparams())
        out.writeframes(w.readframes(w.getnframes()) * 3)
    shutil.copyfile(os.path.join(vectors, 'l1-fl1.bit'), layer1)
    shutil.copyfile(os.path.join(vectors, 'l2-fl10.bit'), layer2)
    shutil.copyfile(os.path.join(vectors, 'l3-he_free.bit'), free)
    return {
        'encode_cbr': ([wav], 'out.mp3'),
        'encode_vbr': (['-V', '2', wav], 'out.mp3'),
        'encode_aiff_mono': (['-m', 'm', '-b', '64', os.path.join(clips, 'orch2s.aiff')], 'out.mp3'),
        'encode_tags': (['--add-id3v2', '--tt', 'Title', '--ta', 'Artist', '--tc', 'x' * 200, wav], 'out.mp3'),
        'encode_tags_after_data': ([os.path.join(clips, 'orch2s_list_after_data.wav')], 'out.mp3'),
        'transcode_mp3': (['-b', '64', mp3], 'out.mp3'),
        'encode_resampled': (['-b', '32', wav], 'out.mp3'),
        'encode_verify': (['--verify', wav], 'out.mp3'),
        'encode_segments': (['-V', '2', '--threads', '3', '--segments', long_wav], 'out.mp3'),
        'encode_threads': (['--threads', '3', wav], 'out.mp3'),
        'decode': (['--decode', mp3], 'out.wav'),
        'decode_stdin': (['--decode', '-', FROM, mp3], 'out.wav'),
        'decode_layer1': (['--decode', layer1], 'out.wav'),
        'decode_layer2': (['--decode', layer2], 'out.wav'),
        'decode_free_format': (['--decode', free], 'out.wav'),
        'batch': (['--quiet', '--jobs', '2', '--out-dir', OUT, '--batch', wav, os.path.join(clips, 'orch2s.aiff')],
                  'out'),
    }


def digest(path):
    """Of a file, or of every file (name and bytes) in a folder; None when there is nothing."""
    if os.path.isdir(path):
        h = hashlib.sha256()
        for name in sorted(os.listdir(path)):
            h.update(name.encode() + b'\0' + (digest(os.path.join(path, name)) or '').encode())
        return h.hexdigest()
    if not os.path.exists(path):
        return None
    with open(path, 'rb') as f:
        return hashlib.sha256(f.read()).hexdigest()


def stdin_file(args):
    return args[args.index(FROM) + 1] if FROM in args else None


def command(tuvo, args, out):
    """The arguments with OUT replaced by the output path, or the output path last (without the
    standard input's file)."""
    if FROM in args:
        args = args[:args.index(FROM)] + args[args.index(FROM) + 2:]
    return [tuvo, *(out if a == OUT else a for a in args)] + ([] if OUT in args else [out])


def shell_command(tuvo, args, out):
    source = stdin_file(args)
    return ' '.join(command(tuvo, args, out)) + (f' < {source}' if source else '')


def run(tuvo, args, out_name, env_extra, timeout):
    """One run in its own folder: (status or 'hang', stderr, output digest, counts, fired kinds)."""
    work = tempfile.mkdtemp(prefix='fault_')
    try:
        report = os.path.join(work, 'report')
        env = dict(os.environ, TUVO_FAULT_REPORT=report, **env_extra)
        env.setdefault('ASAN_OPTIONS', 'detect_leaks=1')
        out = os.path.join(work, out_name)
        try:
            # The output named relative to an empty folder, so that the printed command reproduces the
            # run exactly (a path's length changes the allocations).
            source = stdin_file(args)
            with open(source, 'rb') if source else open(os.devnull, 'rb') as stdin:
                proc = subprocess.run(command(tuvo, args, out_name), cwd=work, env=env, stdin=stdin,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=timeout)
            status, err = proc.returncode, proc.stderr.decode(errors='replace')
        except subprocess.TimeoutExpired as e:
            status, err = 'hang', (e.stderr or b'').decode(errors='replace')
        counts, fired = {}, set()
        if os.path.exists(report):
            with open(report) as f:
                for line in f:
                    word, value = line.split()
                    if word == 'fired':
                        fired.add(value)
                    else:
                        counts[word] = int(value)
        return status, err, digest(out), counts, fired
    finally:
        shutil.rmtree(work, ignore_errors=True)


def message_lines(err):
    lines = (STATUS_LINE.sub('', ln, count=1) for ln in err.replace('\r', '\n').splitlines())
    return [ln for ln in lines if WORD.search(ln) and not NOISE.search(ln) and not SANITIZER.search(ln)]


def judge(status, err, out_digest, clean_digest):
    """None when the run behaved, else (finding class, detail)."""
    if status == 'hang':
        return 'hang', 'no exit within the time limit'
    if status < 0:
        return 'crash', f'ended by signal {signal.Signals(-status).name}'
    if SANITIZER.search(err):
        line = next(ln for ln in err.splitlines() if SANITIZER.search(ln))
        return 'sanitizer', line.strip()
    if status == 0:
        if out_digest != clean_digest:
            return 'wrong-output', 'exit status 0 but the output differs from the run without faults'
        return None
    if not message_lines(err):
        return 'silent-failure', f'exit status {status} without a message'
    return None


def signature(err):
    """The stderr line that tells runs apart: the abort or sanitizer line, else the last message."""
    for pattern in (r'terminate called.*', r'SUMMARY: .*'):
        m = re.search(pattern, err)
        if m:
            return m.group(0).strip()
    lines = message_lines(err)
    return re.sub(r'/tmp/\S*', 'PATH', lines[-1].strip()) if lines else ''


def load_known(path):
    known = []
    if path and os.path.exists(path):
        with open(path) as f:
            for line in f:
                if line.strip() and not line.startswith('#'):
                    scenario, kind, finding, pattern, note = line.rstrip('\n').split('\t')
                    known.append({'scenario': re.compile(scenario), 'kind': kind, 'finding': finding,
                                  're': re.compile(pattern), 'note': note, 'seen': 0})
    return known


def ranges(numbers):
    out, first, prev = [], None, None
    for n in sorted(numbers):
        if prev is not None and n == prev + 1:
            prev = n
            continue
        if first is not None:
            out.append(f'{first}' if first == prev else f'{first}-{prev}')
        first = prev = n
    if first is not None:
        out.append(f'{first}' if first == prev else f'{first}-{prev}')
    return ','.join(out)


def known_match(known, name, kind, finding, err):
    for k in known:
        if k['kind'] == kind and k['finding'] == finding and k['scenario'].fullmatch(name) and k['re'].search(err):
            k['seen'] += 1
            return k
    return None


def call_numbers(total, cap, tail):
    """The calls to fail: all (and one past the last), or 1..cap and the last `tail` ones."""
    if not cap:
        return list(range(1, total + 2))
    return sorted(set(range(1, min(total + 1, cap) + 1)) | set(range(max(1, total - tail + 1), total + 1)))


def sweep(pool, tuvo, name, case_args, out_name, kind, numbers, total, timeout, clean, known):
    """Fails each listed call of `kind` (of `total` in the run without faults); returns
    (tally, {(finding, detail, signature): [(n, stderr)]}) of the runs that are not known faults."""
    futures = {n: pool.submit(run, tuvo, case_args, out_name, {KINDS[kind]: str(n)}, timeout) for n in numbers}
    tally = {'succeeded': 0, 'failed with a message': 0, 'known fault': 0}
    groups = {}
    for n, fut in futures.items():
        status, err, out_digest, _, fired = fut.result()
        verdict = judge(status, err, out_digest, clean)
        if verdict is None and kind not in fired and n <= total and name not in THREADED:
            verdict = ('not-injected', 'the call was not reached: the run is not deterministic')
        if verdict is None:
            tally['succeeded' if status == 0 else 'failed with a message'] += 1
        elif known_match(known, name, kind, verdict[0], err):
            tally['known fault'] += 1
        else:
            key = (*verdict, '' if verdict[0] == 'wrong-output' else signature(err))
            groups.setdefault(key, []).append((n, err))
    return tally, groups


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--tuvo', required=True, help='the tuvo_fault executable')
    ap.add_argument('--clips', default=os.path.join(HERE, '..', '..', '..', 'shared', 'testaudio'))
    ap.add_argument('--cap', type=int, default=0, help='highest call number to fail (0: all)')
    ap.add_argument('--tail', type=int, default=0, help='with --cap, the last calls to fail as well')
    ap.add_argument('--only', help='comma-separated scenario names')
    ap.add_argument('--kinds', default=','.join(KINDS))
    ap.add_argument('--timeout', type=float, default=60)
    ap.add_argument('--jobs', type=int, default=min(6, os.cpu_count() or 1))
    ap.add_argument('--known', default=os.path.join(HERE, 'known_faults.txt'))
    ap.add_argument('--work', help='folder for the made inputs (default: a new temporary one, kept when '
                    'something is found)')
    args = ap.parse_args()
    tuvo = os.path.abspath(args.tuvo)
    known = load_known(args.known)
    work = args.work or tempfile.mkdtemp(prefix='tuvo_faults_')
    os.makedirs(work, exist_ok=True)
    cases = scenarios(os.path.abspath(args.clips), work, tuvo)
    if args.only:
        cases = {k: v for k, v in cases.items() if k in args.only.split(',')}
    inputs = {p: digest(p) for a, _ in cases.values() for p in a if p != OUT and os.path.isfile(p)}
    new_findings = []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for name, (case_args, out_name) in cases.items():
            status, err, clean, counts, _ = run(tuvo, case_args, out_name, {}, args.timeout)
            if status != 0 and name in OPTIONAL:
                print(f'{name:18} skipped: the run without faults failed (option not there yet?)')
                continue
            if status != 0 or not counts:
                sys.exit(f'{name}: the run without faults failed ({status}): {err[-400:]}')
            for kind in args.kinds.split(','):
                total = counts[kind]
                numbers = call_numbers(total, args.cap, args.tail)
                tally, groups = sweep(pool, tuvo, name, case_args, out_name, kind, numbers, total, args.timeout,
                                      clean, known)
                for (finding, detail, sig), runs in groups.items():
                    new_findings.append(f'{name} {kind} #{ranges(r[0] for r in runs)}: {finding}: {detail}'
                                        f'\n    stderr: {sig or signature(runs[0][1]) or "(nothing)"}'
                                        f'\n    cd "$(mktemp -d)" && {KINDS[kind]}={runs[0][0]} {shell_command(tuvo, case_args, out_name)}')
                shown = ', '.join(f'{v} {k}' for k, v in tally.items() if v)
                print(f'{name:18} {kind:6} {total:5} calls, #{ranges(n for n in numbers if n <= total)} failed: '
                      f'{shown}', flush=True)
    changed = [p for p, d in inputs.items() if digest(p) != d]
    for k in known:
        if k['seen']:
            print(f'known fault ({k["seen"]} runs): {k["kind"]} {k["finding"]}: {k["note"]}')
        elif not args.only and not args.cap and args.kinds == ','.join(KINDS):
            print(f'note: known fault not seen in these runs (fixed? then remove it from {args.known}): '
                  f'{k["kind"]} {k["finding"]}: {k["note"]}')
    new_findings += [f'input changed by the runs: {p}' for p in changed]
    if new_findings:
        print(f'\n{len(new_findings)} new finding(s) (inputs kept in {work}):')
        print('\n'.join(new_findings))
        sys.exit(1)
    if not args.work:
        shutil.rmtree(work, ignore_errors=True)
    print('\nno new finding')


if __name__ == '__main__':
    main()
