#!/usr/bin/env python3
"""Passband SNR against bitrate: 8, 16, 22.05 and 44.1 kHz stereo, joint and simple, every bitrate of
the rate's MPEG version, on the test clips and generated signals.

  bench/bitrate_sweep.py [--tuvo build/release/tuvo] [--mad build/release/bench/mad_decode]
                         [--json sweep.json] [--compare BEFORE.json] [--rates 8000,44100] [--jobs N]
  bench/bitrate_sweep.py --from AFTER.json --compare BEFORE.json

Each stream is decoded with libmad (the same decoder for every binary compared) and measured as
bench/measure.py describes; the passband is the one the encoder reports for the setting. The table
gives the mean over the signals; the JSON keeps every signal. --compare prints before, after and the
change of the mean, the smallest change of any signal, and flags any signal whose SNR fell, with its
segmental SNR change and, from the error of each granule (bench/measure.py), the granule that added most
to it and the fall without that granule.
"""
import argparse
import concurrent.futures
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import measure  # noqa: E402
from measure import np  # noqa: E402

KBPS = {'mpeg1': [32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320],
        'mpeg2': [8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160]}
RATES = [8000, 16000, 22050, 44100]
MODES = {'joint': ['-m', 'j'], 'simple': ['-m', 's']}
CLIPS_44K = ['orchestral_full.wav', 'drum_loop.wav', 'piano_solo.wav']
RESAMPLED_CLIPS = ['drum_loop.wav', 'piano_solo.wav']  # first seconds, resampled for the lower rates
SECONDS = 4.0
FALL_DB = 0.01


def fade(x, rate, ms=10):
    n = int(rate * ms / 1000)
    ramp = np.linspace(0, 1, n)[:, None]
    x = x.copy()
    x[:n] *= ramp
    x[-n:] *= ramp[::-1]
    return x


def generated(rate, rng):
    """Two stereo test signals: partly correlated pink noise, and a chord of slowly beating tones."""
    n = int(rate * SECONDS)
    spec = np.fft.rfft(rng.standard_normal((n, 3)), axis=0)
    f = np.fft.rfftfreq(n, 1.0 / rate)
    spec /= np.sqrt(np.maximum(f, 20.0))[:, None]
    pink = np.fft.irfft(spec, n, axis=0)
    noise = np.stack([pink[:, 0] + 0.4 * pink[:, 1], pink[:, 0] + 0.4 * pink[:, 2]], axis=1)
    noise *= 32768 * 10 ** (-18 / 20) / np.sqrt(np.mean(noise ** 2))
    t = np.arange(n) / rate
    tones = np.zeros((n, 2))
    for freq in np.geomspace(110, 0.42 * rate, 16):
        am = 1 + 0.5 * np.sin(2 * np.pi * rng.uniform(0.2, 2) * t)
        for ch in range(2):
            tones[:, ch] += am * np.sin(2 * np.pi * freq * t + rng.uniform(0, 2 * np.pi)) / np.sqrt(freq / 110)
    tones *= 32768 * 10 ** (-6 / 20) / np.max(np.abs(tones))
    return {'pink_noise': fade(noise, rate), 'tone_chord': fade(tones, rate)}


def make_signals(clips_dir, tmp):
    """{rate: [(name, path)]}: the clips at 44.1 kHz, the resampled clips below, generated ones at each."""
    rng = np.random.default_rng(17)
    out = {}
    for rate in RATES:
        sigs = []
        if rate == 44100:
            sigs += [(c[:-4], os.path.join(clips_dir, c)) for c in CLIPS_44K]
        else:
            sigs.append(('orch3s', os.path.join(clips_dir, f'orch3s_{rate}.wav')))
            for c in RESAMPLED_CLIPS:
                src_rate, x = measure.read_wav(os.path.join(clips_dir, c))
                x = fade(measure.resample(x[:int(src_rate * SECONDS)], src_rate, rate), rate)
                path = os.path.join(tmp, f'{c[:-4]}_{rate}.wav')
                measure.write_wav(path, rate, x)
                sigs.append((c[:-4], path))
        for name, x in generated(rate, rng).items():
            path = os.path.join(tmp, f'{name}_{rate}.wav')
            measure.write_wav(path, rate, x)
            sigs.append((name, path))
        out[rate] = [(n, p) for n, p in sigs if os.path.exists(p)]
    return out


def one(tuvo, mad, path, opts, tmp):
    stem = os.path.join(tmp, os.path.basename(path) + '_'.join(opts))
    try:
        band, _ = measure.encode(tuvo, opts, path, stem + '.mp3')
    except RuntimeError:
        return None  # a bitrate the encoder refuses at this rate
    measure.decode(('libmad', mad), stem + '.mp3', stem + '.wav')
    src_rate, source = measure.read_wav(path)
    kbps, rate = measure.average_kbps(stem + '.mp3')
    figures = measure.measure(source, src_rate, stem + '.wav', band, per_granule=True)
    for ext in ('.mp3', '.wav'):
        os.remove(stem + ext)
    return {**figures, 'kbps': round(kbps, 1), 'output_rate': rate}


def sweep(tuvo, mad, clips_dir, rates, jobs, signals_dir):
    results = {}
    with tempfile.TemporaryDirectory() as tmp, concurrent.futures.ProcessPoolExecutor(jobs) as pool:
        if signals_dir:
            os.makedirs(signals_dir, exist_ok=True)
        signals = make_signals(clips_dir, signals_dir or tmp)
        futures = {}
        for rate in rates:
            for kbps in KBPS['mpeg1' if rate > 24000 else 'mpeg2']:
                for mode, mode_opts in MODES.items():
                    for name, path in signals[rate]:
                        opts = [*mode_opts, '-b', str(kbps)]
                        futures[(rate, mode, kbps, name)] = pool.submit(one, tuvo, mad, path, opts, tmp)
        for (rate, mode, kbps, name), fut in futures.items():
            r = fut.result()
            if r is not None:
                results.setdefault(str(rate), {}).setdefault(mode, {}).setdefault(str(kbps), {})[name] = r
    return results


def mean_snr(cell):
    return float(np.mean([v['snr'] for v in cell.values()])) if cell else float('nan')


def print_table(results):
    for rate, modes in results.items():
        signals = len(next(iter(next(iter(modes.values())).values())))
        print(f'\n{int(rate) / 1000:g} kHz stereo: passband SNR (dB), mean over {signals} signals')
        print(f'{"kbps":>6} ' + ''.join(f'{m:>9}' for m in modes))
        for kbps in next(iter(modes.values())):
            print(f'{kbps:>6} ' + ''.join(f'{mean_snr(modes[m].get(kbps, {})):9.2f}' for m in modes))


def compare(before, after):
    falls = []
    for rate, modes in after.items():
        print(f'\n{int(rate) / 1000:g} kHz stereo: passband SNR (dB), mean over signals; '
              f'min = smallest change of any signal')
        print(f'{"kbps":>6} ' + ''.join(f'{m + " before":>15}{"after":>8}{"change":>8}{"min":>7}' for m in modes))
        for kbps in next(iter(modes.values())):
            row = f'{kbps:>6} '
            for mode in modes:
                new = modes[mode].get(kbps, {})
                old = before.get(rate, {}).get(mode, {}).get(kbps, {})
                common = [s for s in new if s in old]
                if not common:
                    row += f'{"-":>15}{mean_snr(new):8.2f}{"":8}{"":7}'
                    continue
                changes = [new[s]['snr'] - old[s]['snr'] for s in common]
                falls += [f'{rate} Hz {mode} {kbps} kbps {s}: {fall_details(old[s], new[s])}'
                          for s in common if new[s]['snr'] - old[s]['snr'] < -FALL_DB]
                row += (f'{mean_snr({s: old[s] for s in common}):15.2f}{mean_snr({s: new[s] for s in common}):8.2f}'
                        f'{float(np.mean(changes)):+8.2f}{min(changes):+7.2f}')
            print(row)
    print('\nSNR fell for:\n  ' + '\n  '.join(falls) if falls else '\nSNR fell nowhere.')
    return falls


def fall_details(old, new):
    """The fall of one signal, with its segmental SNR change and, when both sweeps kept the error of
    each granule, the granule whose error grew most: its share of the added error and the fall
    without it (the source and passband are the same in both). A fall that one granule decides is
    told from a broad one."""
    text = f'{new["snr"] - old["snr"]:+.2f} dB'
    if 'seg_snr' in old and 'seg_snr' in new:
        text += f', segmental {new["seg_snr"] - old["seg_snr"]:+.2f} dB'
    a, b = np.array(old.get('granule_error', [])), np.array(new.get('granule_error', []))
    if len(a) == 0 or len(a) != len(b) or b.sum() <= a.sum():
        return text
    worst = int(np.argmax(b - a))
    without = 10 * np.log10((a.sum() - a[worst]) / (b.sum() - b[worst]))
    return text + (f'; the granule at {worst * measure.GRANULE / new["output_rate"]:.2f} s adds '
                   f'{100 * (b[worst] - a[worst]) / (b.sum() - a.sum()):.0f} % of the added error, '
                   f'without it {without:+.2f} dB')


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--tuvo', default='build/release/tuvo')
    ap.add_argument('--mad', default='build/release/bench/mad_decode')
    ap.add_argument('--clips', default=measure.DEFAULT_CLIPS)
    ap.add_argument('--rates', default=','.join(map(str, RATES)))
    ap.add_argument('--json', default='sweep.json')
    ap.add_argument('--compare', metavar='BEFORE.json')
    ap.add_argument('--from', dest='from_json', metavar='AFTER.json', help='compare this sweep instead of running')
    ap.add_argument('--jobs', type=int, default=min(6, os.cpu_count() or 1))
    ap.add_argument('--signals-dir', help='keep the resampled and generated inputs here (to reproduce a case)')
    args = ap.parse_args()
    if args.from_json:
        with open(args.from_json) as f:
            results = json.load(f)['results']
    else:
        for tool in (args.tuvo, args.mad):
            if not os.path.exists(tool):
                sys.exit(f'{tool} is not built (configure with -DTUVO_BENCH=ON for bench/mad_decode)')
        rates = [int(r) for r in args.rates.split(',')]
        results = sweep(args.tuvo, args.mad, args.clips, rates, args.jobs, args.signals_dir)
        with open(args.json, 'w') as f:
            json.dump({'tuvo': os.path.abspath(args.tuvo), 'results': results}, f, indent=1)
        print(f'figures written to {args.json}')
    if args.compare:
        with open(args.compare) as f:
            before = json.load(f)['results']
        if compare(before, results):
            sys.exit(1)
    else:
        print_table(results)


if __name__ == '__main__':
    main()
