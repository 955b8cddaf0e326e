"""Shared measuring code of the quality benchmarks: WAV input and output, resampling, alignment of a
decoded stream to its source, passband and segmental SNR, and running the encoder and decoders.

SNR conventions (both figures over all channels):
  passband SNR   source power / error power, both band-limited to the encoder's passband (from its
                 highpass to the start of its lowpass transition band), after the decoded signal is
                 aligned to the source (cross-correlation; sub-sample when the encoder resampled).
  segmental SNR  mean of the passband SNR of 1152-sample segments, each clamped to [-10, 80] dB;
                 segments whose source is below -60 dBFS are left out.
  granule error  the passband error energy of each 576-sample stretch (one granule), so that a
                 change of the passband SNR can be traced to the granules that made it.
"""
import math
import os
import re
import subprocess
import sys
import wave

try:
    import numpy as np
except ImportError:  # the Debian interpreter carries python3-numpy when another python3 is first in PATH
    if os.path.exists('/usr/bin/python3') and os.path.realpath(sys.executable) != '/usr/bin/python3' \
            and not os.environ.get('TUVO_BENCH_REEXEC'):
        os.environ['TUVO_BENCH_REEXEC'] = '1'
        os.execv('/usr/bin/python3', ['/usr/bin/python3', *sys.argv])
    sys.exit('this benchmark needs numpy (Debian: apt-get install python3-numpy)')

HERE = os.path.dirname(os.path.abspath(__file__))
SEGMENT = 1152
GRANULE = 576  # samples of one coded granule at the output rate
SEGMENT_FLOOR_DBFS = -60.0
SEGMENT_CLAMP = (-10.0, 80.0)
MAX_LAG = 8192

sys.path.insert(0, HERE)
from encode_speed import DEFAULT_CLIPS  # noqa: E402,F401  (re-exported for the scripts)
from vbr_table import average_kbps  # noqa: E402,F401


def read_wav(path):
    """(rate, float64 samples of shape (frames, channels) on the 16-bit scale)."""
    with wave.open(path) as w:
        if w.getsampwidth() != 2:
            raise ValueError(f'{path}: only 16-bit WAV is measured')
        data = np.frombuffer(w.readframes(w.getnframes()), dtype='<i2')
        return w.getframerate(), data.reshape(-1, w.getnchannels()).astype(np.float64)


def write_wav(path, rate, samples):
    pcm = np.clip(np.round(samples), -32768, 32767).astype('<i2')
    with wave.open(path, 'wb') as w:
        w.setnchannels(pcm.shape[1])
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())


def _fft_size(n):
    return 1 << int(np.ceil(np.log2(max(n, 2))))


def resample(x, src_rate, dst_rate):
    """Band-limited resampling in the frequency domain (zero-padded, so the ends do not wrap)."""
    if src_rate == dst_rate:
        return x
    n = x.shape[0]
    step = src_rate // math.gcd(src_rate, dst_rate)  # a length both rates divide exactly
    size = -(-2 * n // step) * step
    out_size = size * dst_rate // src_rate
    spec = np.fft.rfft(x, size, axis=0)
    bins = out_size // 2 + 1
    if bins <= spec.shape[0]:
        spec = spec[:bins]
    else:
        spec = np.concatenate([spec, np.zeros((bins - spec.shape[0], x.shape[1]))])
    y = np.fft.irfft(spec, out_size, axis=0) * (out_size / size)
    return y[:int(round(n * dst_rate / src_rate))]


def passband(x, rate, low_hz, high_hz):
    """x with everything outside [low_hz, high_hz] removed (a brick-wall filter, zero-padded)."""
    size = _fft_size(x.shape[0] + MAX_LAG)
    spec = np.fft.rfft(x, size, axis=0)
    freqs = np.fft.rfftfreq(size, 1.0 / rate)
    spec[(freqs < low_hz) | (freqs > high_hz)] = 0
    return np.fft.irfft(spec, size, axis=0)[:x.shape[0]]


def _shift(x, lag, length):
    """x delayed by -lag samples (x[lag + i] at i), cut or zero-padded to `length`."""
    out = np.zeros((length, x.shape[1]))
    start = max(0, -lag)
    src = x[max(0, lag):max(0, lag) + length - start]
    out[start:start + src.shape[0]] = src
    return out


def _fractional_shift(x, frac):
    size = _fft_size(x.shape[0] + 64)
    spec = np.fft.rfft(x, size, axis=0)
    phase = np.exp(2j * np.pi * np.fft.rfftfreq(size) * frac)
    return np.fft.irfft(spec * phase[:, None], size, axis=0)[:x.shape[0]]


def _snr_db(ref, dec):
    signal = float(np.sum(ref * ref))
    noise = float(np.sum((ref - dec) ** 2))
    if signal == 0:
        return float('nan')
    return 10 * np.log10(signal / max(noise, 1e-20))


def align(ref, dec, fractional):
    """dec delayed or advanced to line up with ref, as the same number of frames."""
    a = ref.sum(axis=1)
    b = dec.sum(axis=1)
    size = _fft_size(len(a) + len(b))
    corr = np.fft.irfft(np.fft.rfft(b, size) * np.conj(np.fft.rfft(a, size)), size)
    lags = np.concatenate([np.arange(0, MAX_LAG + 1), np.arange(-MAX_LAG, 0)])
    lag = int(lags[np.argmax(corr[lags])])
    out = _shift(dec, lag, ref.shape[0])
    if not fractional:
        return out
    # Golden-section search of the sub-sample offset that gives the smallest error.
    wide = _shift(dec, lag - 1, ref.shape[0] + 2)
    def shifted(frac):
        return _fractional_shift(wide, frac)[1:1 + ref.shape[0]]
    lo, hi = -0.6, 0.6
    g = (np.sqrt(5) - 1) / 2
    c, d = hi - g * (hi - lo), lo + g * (hi - lo)
    fc, fd = -_snr_db(ref, shifted(c)), -_snr_db(ref, shifted(d))
    for _ in range(24):
        if fc < fd:
            hi, d, fd = d, c, fc
            c = hi - g * (hi - lo)
            fc = -_snr_db(ref, shifted(c))
        else:
            lo, c, fc = c, d, fd
            d = lo + g * (hi - lo)
            fd = -_snr_db(ref, shifted(d))
    return shifted((lo + hi) / 2)


def segmental_snr_db(ref, dec):
    floor = (32768 * 10 ** (SEGMENT_FLOOR_DBFS / 20)) ** 2
    values = []
    for start in range(0, ref.shape[0] - SEGMENT + 1, SEGMENT):
        r = ref[start:start + SEGMENT]
        if np.mean(r * r) < floor:
            continue
        values.append(np.clip(_snr_db(r, dec[start:start + SEGMENT]), *SEGMENT_CLAMP))
    return float(np.mean(values)) if values else float('nan')


def reference_for(source, source_rate, out_rate, out_channels):
    """The source as the encoder was asked to code it: downmixed for mono, at the output rate."""
    ref = source
    if out_channels == 1 and ref.shape[1] == 2:
        ref = ref.mean(axis=1, keepdims=True)
    return resample(ref, source_rate, out_rate)


def granule_errors(ref, dec):
    """Error energy of each granule-long stretch (the last, shorter one included), 4 digits."""
    err = np.sum((ref - dec) ** 2, axis=1)
    per = np.add.reduceat(err, np.arange(0, len(err), GRANULE)) if len(err) else err
    return [float(f'{e:.4g}') for e in per]


def _aligned(source, source_rate, decoded_path, band):
    """(source, decoded) at the decoded rate, both band-limited to `band` and lined up."""
    rate, dec = read_wav(decoded_path)
    ref = reference_for(source, source_rate, rate, dec.shape[1])
    if dec.shape[1] != ref.shape[1]:
        raise ValueError(f'{decoded_path}: {dec.shape[1]} channels, source {ref.shape[1]}')
    ref_pb = passband(ref, rate, *band)
    dec_pb = passband(dec, rate, *band)
    return ref_pb, align(ref_pb, dec_pb, fractional=rate != source_rate)


def measure(source, source_rate, decoded_path, band, per_granule=False):
    """{'snr', 'seg_snr'} of a decoded WAV against its source; band = (low_hz, high_hz).
    per_granule adds 'granule_error' (granule_errors)."""
    ref_pb, aligned = _aligned(source, source_rate, decoded_path, band)
    out = {'snr': round(float(_snr_db(ref_pb, aligned)), 3),
           'seg_snr': round(segmental_snr_db(ref_pb, aligned), 3)}
    if per_granule:
        out['granule_error'] = granule_errors(ref_pb, aligned)
    return out


BAND_LINE = re.compile(r'polyphase (low|high)pass filter, transition band:\s*([\d.]+) Hz -\s*([\d.]+) Hz')
RATE_LINE = re.compile(r'Encoding as ([\d.]+) kHz')


def passband_from_messages(stderr, output_rate):
    """(low_hz, high_hz) from the filter lines the encoder prints at start."""
    low, high = 0.0, output_rate / 2
    for kind, start, end in BAND_LINE.findall(stderr):
        if kind == 'low':
            high = float(start)
        else:
            low = float(end)
    return low, high


def encode(tuvo, opts, src, out):
    """Encodes with the executable; returns (passband, output rate) from its messages."""
    proc = subprocess.run([tuvo, '--nohist', *opts, src, out], stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True, errors='replace')
    if proc.returncode != 0:
        raise RuntimeError(f'{tuvo} {" ".join(opts)} {src}: exit {proc.returncode}: {proc.stderr[-300:]}')
    m = RATE_LINE.search(proc.stderr)
    if not m:
        raise RuntimeError(f'{tuvo} printed no "Encoding as" line')
    rate = int(round(float(m.group(1)) * 1000))
    return passband_from_messages(proc.stderr, rate), rate


def decode(decoder, mp3, wav):
    """decoder = ('tuvo', path) or ('libmad', path of bench/mad_decode)."""
    kind, path = decoder
    cmd = [path, '--quiet', '--decode', mp3, wav] if kind == 'tuvo' else [path, mp3, wav]
    proc = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, errors='replace')
    if proc.returncode != 0:
        raise RuntimeError(f'{" ".join(cmd)}: exit {proc.returncode}: {proc.stderr[-300:]}')


def find_tool(build, name):
    for p in (os.path.join(build, 'bench', name), os.path.join(build, name)):
        if os.path.exists(p):
            return p
    return None
