#!/usr/bin/env python3
"""Quality of --segments against a one-core encode, overall and around the cuts.

  bench/segments_quality.py [--build build/release] [--threads 8] [--seconds 600] [--clips DIR]
                            [--decoder tuvo|libmad] [--setting "-V 2" ...]

The music clips are joined into one input of --seconds; each setting is encoded once on one core and
once with `--threads N --segments`, both streams are decoded (the project's decoder, or libmad through
bench/mad_decode as a black box) and compared with the input in the encoder's passband:
  passband SNR  over the whole file (see bench/measure.py), one core and segments, and their difference
                (target: segments no more than 0.1 dB below one core);
  cut windows   the SNR of the 50 ms window centred on each cut of the segmented stream, against the
                median SNR of all 50 ms windows of the same stream (the issue's figure: no cut more than
                1 dB below the median), and against the one-core SNR of the same window (no cut more than
                1 dB below it). The music itself makes some windows hard, on one core as well: the first
                figure flags those too, so the verdict takes the second.
Windows whose input lies below -60 dBFS are left out of the median. The cuts are read from the
"Encoding in N parts of S s" line and fall every part_frames * samples_per_frame samples, less the
encoder delay of 576 samples.
"""
import argparse
import os
import re
import shlex
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import measure  # noqa: E402  (re-executes with an interpreter that has numpy)
from measure import np  # noqa: E402
from encode_speed import joined_input  # noqa: E402

DEFAULT_SETTINGS = ['', '-V 2', '--vbr-new -V 2', '--abr 160']
WINDOW_SECONDS = 0.05
ENCODER_DELAY = 576
PARTS_LINE = re.compile(r'Encoding in (\d+) parts of ([\d.]+) s on (\d+) threads')
SILENT_DBFS = -60.0
SNR_MARGIN_DB = 0.1
CUT_MARGIN_DB = 1.0


def window_snr(ref, dec, centre, half):
    lo = max(0, centre - half)
    return measure._snr_db(ref[lo:centre + half], dec[lo:centre + half])


def audible_window_snrs(ref, dec, size):
    """SNR of every window of `size` samples whose input is above SILENT_DBFS."""
    floor = (32768 * 10 ** (SILENT_DBFS / 20)) ** 2
    starts = range(0, ref.shape[0] - size + 1, size)
    return np.array([window_snr(ref, dec, s + size // 2, size // 2) for s in starts
                     if np.mean(ref[s:s + size] ** 2) >= floor])


def decoded_passband(decoder, mp3, wav, ref_pb, band, rate):
    measure.decode(decoder, mp3, wav)
    _, dec = measure.read_wav(wav)
    return measure.align(ref_pb, measure.passband(dec, rate, *band), fractional=False)


def run_setting(args, decoder, setting, wav, source, source_rate, tmp):
    opts = shlex.split(setting)
    one_mp3, seg_mp3 = os.path.join(tmp, 'one.mp3'), os.path.join(tmp, 'seg.mp3')
    band, rate = measure.encode(args.tuvo, opts, wav, one_mp3)
    proc = measure.subprocess.run([args.tuvo, '--nohist', '--threads', str(args.threads), '--segments', *opts,
                                   wav, seg_mp3], stdout=measure.subprocess.DEVNULL,
                                  stderr=measure.subprocess.PIPE, text=True, errors='replace')
    if proc.returncode != 0:
        raise RuntimeError(f'--segments {setting}: {proc.stderr[-300:]}')
    parts = PARTS_LINE.search(proc.stderr)
    if not parts:
        raise RuntimeError(f'--segments {setting} was not cut: {proc.stderr[-300:]}')
    ref = measure.reference_for(source, source_rate, rate, source.shape[1])
    ref_pb = measure.passband(ref, rate, *band)
    one = decoded_passband(decoder, one_mp3, os.path.join(tmp, 'one.wav'), ref_pb, band, rate)
    seg = decoded_passband(decoder, seg_mp3, os.path.join(tmp, 'seg.wav'), ref_pb, band, rate)

    frame_samples = 1152 if rate >= 32000 else 576
    part_frames = round(float(parts.group(2)) * rate / frame_samples)
    count = int(parts.group(1))
    size = int(round(WINDOW_SECONDS * rate))
    cuts = [k * part_frames * frame_samples - ENCODER_DELAY for k in range(1, count)]
    median = float(np.median(audible_window_snrs(ref_pb, seg, size)))
    cut_rows = [(c / rate, window_snr(ref_pb, seg, c, size // 2), window_snr(ref_pb, one, c, size // 2))
                for c in cuts]
    return {
        'setting': setting or 'default (CBR 128)',
        'parts': count,
        'snr_one': measure._snr_db(ref_pb, one),
        'snr_seg': measure._snr_db(ref_pb, seg),
        'median': median,
        'cuts': cut_rows,
        'kbps_one': os.path.getsize(one_mp3) * 8 / (ref.shape[0] / rate) / 1000,
        'kbps_seg': os.path.getsize(seg_mp3) * 8 / (ref.shape[0] / rate) / 1000,
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--build', default='build/release')
    ap.add_argument('--threads', type=int, default=8)
    ap.add_argument('--seconds', type=float, default=600)
    ap.add_argument('--clips', default=measure.DEFAULT_CLIPS)
    ap.add_argument('--decoder', choices=['tuvo', 'libmad'], default='tuvo')
    ap.add_argument('--setting', action='append', help='encoder options of one setting (repeatable)')
    ap.add_argument('--cuts', action='store_true', help='print every cut, not only the worst')
    args = ap.parse_args()
    args.tuvo = os.path.join(args.build, 'tuvo')
    if not os.path.exists(args.tuvo):
        sys.exit(f'{args.tuvo} is not built')
    decoder = ('tuvo', args.tuvo)
    if args.decoder == 'libmad':
        mad = measure.find_tool(args.build, 'mad_decode')
        if not mad:
            sys.exit('bench/mad_decode is not built (libmad missing?)')
        decoder = ('libmad', mad)
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, 'music.wav')
        length = joined_input(args.clips, args.seconds, wav)
        source_rate, source = measure.read_wav(wav)
        print(f'{length:.1f} s of music, --threads {args.threads} --segments, decoded by {args.decoder}; '
              f'passband SNR in dB')
        print(f'{"setting":20} {"parts":>5} {"kbps 1":>7} {"kbps s":>7} {"SNR 1":>7} {"SNR s":>7} {"s - 1":>6} '
              f'{"median":>7} {"low cut":>7} {"-median":>7} {"1 there":>7} {"worst vs 1":>10}')
        for setting in args.setting or DEFAULT_SETTINGS:
            r = run_setting(args, decoder, setting, wav, source, source_rate, tmp)
            lowest = min(r['cuts'], key=lambda c: c[1])
            worst_drop = min(c[1] - c[2] for c in r['cuts'])
            delta = r['snr_seg'] - r['snr_one']
            bad = delta < -SNR_MARGIN_DB or worst_drop < -CUT_MARGIN_DB
            failures += bad
            print(f'{r["setting"]:20} {r["parts"]:5} {r["kbps_one"]:7.1f} {r["kbps_seg"]:7.1f} {r["snr_one"]:7.2f} '
                  f'{r["snr_seg"]:7.2f} {delta:+6.2f} {r["median"]:7.2f} {lowest[1]:7.2f} '
                  f'{lowest[1] - r["median"]:+7.2f} {lowest[2]:7.2f} {worst_drop:+10.2f}'
                  + ('   <-- outside the target' if bad else ''))
            if args.cuts:
                for at, snr_seg, snr_one in r['cuts']:
                    print(f'{"":20}   cut at {at:7.2f} s: {snr_seg:6.2f} dB (one core {snr_one:6.2f})')
    print(f'\nlow cut: the lowest cut window of the segmented stream, -median: its distance to the median window, '
          f'1 there: one core in the same window; worst vs 1: the largest fall of a cut window below one core.')
    print(f'targets: SNR s - 1 >= -{SNR_MARGIN_DB} dB; worst vs 1 >= -{CUT_MARGIN_DB} dB. '
          f'{failures} setting(s) outside.')


if __name__ == '__main__':
    main()
