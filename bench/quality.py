#!/usr/bin/env python3
"""Quality report: every change to the encoder can be held against it.

  bench/quality.py [--build build/release] [--clips DIR] [--json quality.json] [--compare OLD.json]
                   [--only-clips a,b] [--only-settings '-b 128,-V 2'] [--jobs N]
  bench/quality.py --from NEW.json --compare OLD.json      (compare two saved reports, no encoding)

Encodes the test clips with a fixed set of settings (with bench/quality_probe, which writes the bytes
the tuvo executable writes and reports the encoder's mean count per granule of scalefactor bands whose
noise exceeds the allowed masking), decodes each stream with tuvo --decode and with libmad
(bench/mad_decode), and prints per clip and setting: bitrate, passband SNR and segmental SNR for each
decoder (see bench/measure.py for the definitions), and the bands over masking. The figures go to a
JSON file as well; --compare prints the differences to an earlier report and flags a fall of more than
0.2 dB in either SNR figure or a rise of more than 0.2 bands over masking (exit status 1 then).
"""
import argparse
import concurrent.futures
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import measure  # noqa: E402

SETTINGS = [
    ('CBR 96', ['-b', '96']),
    ('CBR 128', ['-b', '128']),
    ('CBR 192', ['-b', '192']),
    ('CBR 320', ['-b', '320']),
    ('-V 0', ['-V', '0']),
    ('-V 2', ['-V', '2']),
    ('-V 5', ['-V', '5']),
    ('-V 9', ['-V', '9']),
    ('--vbr-new -V 2', ['--vbr-new', '-V', '2']),
    ('--abr 128', ['--abr', '128']),
    ('mono', ['-m', 'm']),
    ('22.05 kHz', ['--resample', '22.05']),
]
CLIPS = ['orchestral_full.wav', 'drum_loop.wav', 'piano_solo.wav', 'speech_mono_48k.wav',
         'sweep_log_20-20k.wav', 'sine_1k_-20dBFS.wav', 'noise_white_-10dBFS.wav']
DECODERS = ('tuvo', 'libmad')
SNR_FALL_DB = 0.2
MASK_RISE_BANDS = 0.2


def measure_case(tools, clip_path, opts, tmp):
    """Figures of one clip and setting."""
    base = os.path.join(tmp, f'{os.path.basename(clip_path)}{"_".join(opts)}')
    probe_mp3, product_mp3 = base + '.probe.mp3', base + '.mp3'
    probe = subprocess.run([tools['probe'], *opts, clip_path, probe_mp3], capture_output=True, text=True)
    if probe.returncode != 0:
        raise RuntimeError(f'quality_probe {" ".join(opts)} {clip_path}: {probe.stderr[-300:]}')
    figures = json.loads(probe.stdout)
    band, rate = measure.encode(tools['tuvo'], opts, clip_path, product_mp3)
    with open(probe_mp3, 'rb') as a, open(product_mp3, 'rb') as b:
        same_bytes = a.read() == b.read()
    kbps, _ = measure.average_kbps(product_mp3)
    src_rate, source = measure.read_wav(clip_path)
    row = {'kbps': round(kbps, 2), 'output_rate': rate, 'passband_hz': list(band),
           'bands_over_mask': figures['mean_bands_over_mask'], 'probe_matches_product': same_bytes}
    for name in DECODERS:
        wav = f'{base}.{name}.wav'
        measure.decode((name, tools[name]), product_mp3, wav)
        for key, value in measure.measure(source, src_rate, wav, band).items():
            row[f'{key}_{name}'] = value
        os.remove(wav)
    for p in (probe_mp3, product_mp3):
        os.remove(p)
    return row


def run_all(tools, clips, settings, jobs):
    results = {}
    with tempfile.TemporaryDirectory() as tmp, concurrent.futures.ProcessPoolExecutor(jobs) as pool:
        futures = {(clip, name): pool.submit(measure_case, tools, path, opts, tmp)
                   for clip, path in clips for name, opts in settings}
        for (clip, name), fut in futures.items():
            results.setdefault(clip, {})[name] = fut.result()
    return results


def print_table(results):
    head = (f'{"clip":24} {"setting":15} {"kbps":>7} {"SNR tuvo":>9} {"SNR mad":>8} {"seg tuvo":>9} '
            f'{"seg mad":>8} {">mask":>7}')
    print(head)
    print('-' * len(head))
    mismatched = []
    for clip, rows in results.items():
        for name, r in rows.items():
            bands = r['bands_over_mask']
            print(f'{clip:24} {name:15} {r["kbps"]:7.1f} {r["snr_tuvo"]:9.2f} {r["snr_libmad"]:8.2f} '
                  f'{r["seg_snr_tuvo"]:9.2f} {r["seg_snr_libmad"]:8.2f} '
                  f'{"-" if bands < 0 else f"{bands:.2f}":>7}')
            if not r['probe_matches_product']:
                mismatched.append(f'{clip} {name}')
    print('\nSNR: passband (encoder highpass to lowpass transition), dB; seg: segmental SNR, dB;\n'
          '>mask: mean scalefactor bands per granule whose noise exceeds the allowed masking.')
    if mismatched:
        print('WARNING: quality_probe wrote other bytes than tuvo for: ' + '; '.join(mismatched))


def compare(old, new):
    """Prints the differences; returns the number of flagged regressions."""
    flagged = 0
    print(f'\n{"clip":24} {"setting":15} {"d kbps":>7} {"d SNR tuvo":>10} {"d SNR mad":>9} {"d seg tuvo":>10} '
          f'{"d seg mad":>9} {"d >mask":>8}')
    for clip, rows in new.items():
        for name, r in rows.items():
            o = old.get(clip, {}).get(name)
            if o is None:
                print(f'{clip:24} {name:15} (not in the old report)')
                continue
            snr_keys = [f'{k}_{d}' for k in ('snr', 'seg_snr') for d in DECODERS]
            deltas = {k: r[k] - o[k] for k in snr_keys}
            notes = [f'{k} fell {-v:.2f} dB' for k, v in deltas.items() if v < -SNR_FALL_DB]
            d_mask = None
            if r['bands_over_mask'] >= 0 and o['bands_over_mask'] >= 0:
                d_mask = r['bands_over_mask'] - o['bands_over_mask']
                if d_mask > MASK_RISE_BANDS:
                    notes.append(f'bands over masking rose {d_mask:.2f}')
            flagged += len(notes)
            print(f'{clip:24} {name:15} {r["kbps"] - o["kbps"]:+7.1f} {deltas["snr_tuvo"]:+10.2f} '
                  f'{deltas["snr_libmad"]:+9.2f} {deltas["seg_snr_tuvo"]:+10.2f} {deltas["seg_snr_libmad"]:+9.2f} '
                  f'{"-" if d_mask is None else f"{d_mask:+.2f}":>8}'
                  + ('   <-- ' + '; '.join(notes) if notes else ''))
    missing = [f'{c} {n}' for c, rows in old.items() for n in rows if n not in new.get(c, {})]
    if missing:
        print('not measured this time: ' + '; '.join(missing))
    print(f'\n{flagged} regression(s) flagged (SNR fall > {SNR_FALL_DB} dB, bands over masking rise > '
          f'{MASK_RISE_BANDS})')
    return flagged


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--build', default='build/release', help='build tree with tuvo, bench/quality_probe and '
                    'bench/mad_decode')
    ap.add_argument('--clips', default=measure.DEFAULT_CLIPS)
    ap.add_argument('--json', default='quality.json', help='where the figures are written')
    ap.add_argument('--compare', metavar='OLD.json')
    ap.add_argument('--from', dest='from_json', metavar='NEW.json', help='compare this report instead of running')
    ap.add_argument('--only-clips', help='comma-separated clip names')
    ap.add_argument('--only-settings', help='comma-separated setting names as printed')
    ap.add_argument('--jobs', type=int, default=min(6, os.cpu_count() or 1))
    args = ap.parse_args()

    if args.from_json:
        with open(args.from_json) as f:
            report = json.load(f)
    else:
        tools = {'tuvo': measure.find_tool(args.build, 'tuvo'), 'probe': measure.find_tool(args.build, 'quality_probe'),
                 'libmad': measure.find_tool(args.build, 'mad_decode')}
        missing = [k for k, v in tools.items() if not v]
        if missing:
            sys.exit(f'not built in {args.build}: {", ".join(missing)} (configure with -DTUVO_BENCH=ON)')
        names = args.only_clips.split(',') if args.only_clips else CLIPS
        clips = [(c, os.path.join(args.clips, c)) for c in names if os.path.exists(os.path.join(args.clips, c))]
        if not clips:
            sys.exit(f'no test clips found in {args.clips}')
        settings = SETTINGS
        if args.only_settings:
            wanted = args.only_settings.split(',')
            settings = [s for s in SETTINGS if s[0] in wanted]
        report = {'tuvo': os.path.abspath(tools['tuvo']), 'results': run_all(tools, clips, settings, args.jobs)}
        with open(args.json, 'w') as f:
            json.dump(report, f, indent=1)
    print_table(report['results'])
    if not args.from_json:
        print(f'figures written to {args.json}')
    if args.compare:
        with open(args.compare) as f:
            old = json.load(f)
        if compare(old['results'], report['results']):
            sys.exit(1)


if __name__ == '__main__':
    main()
