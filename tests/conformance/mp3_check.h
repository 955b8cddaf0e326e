// Helpers for checking tuvo's MP3 output from the outside: run the command
// line, walk the frame headers, decode with libmad (a black box) and compare
// the decoded signal with the input.
#pragma once

#include <mad.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace mp3check {

inline const std::string kAudioDir = std::string(TUVO_SHARED_DIR) + "/testaudio/";

struct Pcm {
    int rate = 0;
    int channels = 0;
    std::vector<float> ch[2];  // 16-bit scale
    size_t frames() const { return ch[0].size(); }
};

inline std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// 16-bit PCM WAV only; false when the file is missing or of another kind.
inline bool read_wav(const std::string& path, Pcm& pcm) {
    const std::vector<uint8_t> d = read_file(path);
    auto le32 = [&](size_t p) { return d[p] | (d[p + 1] << 8) | (d[p + 2] << 16) | (uint32_t(d[p + 3]) << 24); };
    auto le16 = [&](size_t p) { return static_cast<uint16_t>(d[p] | (d[p + 1] << 8)); };
    if (d.size() < 12 || std::memcmp(d.data(), "RIFF", 4) != 0 || std::memcmp(d.data() + 8, "WAVE", 4) != 0)
        return false;
    int bits = 0;
    for (size_t p = 12; p + 8 <= d.size();) {
        const uint32_t size = le32(p + 4);
        if (std::memcmp(&d[p], "fmt ", 4) == 0 && p + 24 <= d.size()) {
            pcm.channels = le16(p + 10);
            pcm.rate = static_cast<int>(le32(p + 12));
            bits = le16(p + 22);
        } else if (std::memcmp(&d[p], "data", 4) == 0) {
            if (bits != 16 || pcm.channels < 1 || pcm.channels > 2) return false;
            const size_t n = std::min<size_t>(size, d.size() - p - 8) / (2 * pcm.channels);
            for (int c = 0; c < pcm.channels; ++c) pcm.ch[c].resize(n);
            for (size_t i = 0; i < n; ++i)
                for (int c = 0; c < pcm.channels; ++c)
                    pcm.ch[c][i] = static_cast<int16_t>(le16(p + 8 + 2 * (i * pcm.channels + c)));
            return true;
        }
        p += 8 + size + (size & 1);
    }
    return false;
}

// Runs `tuvo <options> <clip> <out>` and returns the bytes written; empty when
// the program failed (the failure is reported through `error`).
inline std::vector<uint8_t> run_tuvo(const std::string& options, const std::string& in_path,
                                     const std::string& out_path, std::string* error) {
    std::remove(out_path.c_str());
    const std::string cmd =
        std::string(TUVO_BINARY) + " --silent " + options + " \"" + in_path + "\" \"" + out_path + "\"";
    const int status = std::system(cmd.c_str());
    if (status != 0) {
        if (error) *error = cmd + " exited with status " + std::to_string(status);
        return {};
    }
    std::vector<uint8_t> bytes = read_file(out_path);
    std::remove(out_path.c_str());
    if (bytes.empty() && error) *error = cmd + " wrote nothing";
    return bytes;
}

struct Frame {
    size_t offset = 0;
    int bytes = 0;
    int version = 0;  // 1 MPEG-1, 2 MPEG-2, 25 MPEG-2.5
    int bitrate_index = 0;
    int kbps = 0;
    int rate = 0;
    int samples = 0;  // per frame
    bool info_tag = false;
};

struct Stream {
    std::vector<Frame> frames;
    std::string error;  // first inconsistency found while walking the headers
    // Frames that carry audio (the info tag frame left out).
    std::vector<Frame> audio() const {
        std::vector<Frame> a;
        for (const Frame& f : frames)
            if (!f.info_tag) a.push_back(f);
        return a;
    }
};

// Walks the frames header by header from the first byte (after an ID3v2 tag),
// using the frame length rule; the walk must land exactly on the end of the
// audio (an ID3v1 tag may follow).
inline Stream parse_frames(const std::vector<uint8_t>& d) {
    static const int kbps1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, -1};
    static const int kbps2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1};
    static const int rates[3] = {44100, 48000, 32000};
    Stream s;
    size_t p = 0;
    if (d.size() >= 10 && std::memcmp(d.data(), "ID3", 3) == 0)
        p = 10 + ((d[6] & 0x7f) << 21 | (d[7] & 0x7f) << 14 | (d[8] & 0x7f) << 7 | (d[9] & 0x7f));
    while (p + 4 <= d.size()) {
        if (d.size() - p == 128 && std::memcmp(&d[p], "TAG", 3) == 0) return s;
        const uint8_t* h = &d[p];
        const int ver_bits = (h[1] >> 3) & 3;
        const int layer = (h[1] >> 1) & 3;
        const int idx = h[2] >> 4;
        const int sr = (h[2] >> 2) & 3;
        if (h[0] != 0xff || (h[1] & 0xe0) != 0xe0 || ver_bits == 1 || layer != 1 || idx == 0 || idx == 15 ||
            sr == 3) {
            s.error = "no valid Layer III header at byte " + std::to_string(p) + " (frame " +
                      std::to_string(s.frames.size()) + ")";
            return s;
        }
        Frame f;
        f.offset = p;
        f.version = ver_bits == 3 ? 1 : (ver_bits == 2 ? 2 : 25);
        f.bitrate_index = idx;
        f.kbps = f.version == 1 ? kbps1[idx] : kbps2[idx];
        f.rate = rates[sr] >> (f.version == 1 ? 0 : (f.version == 2 ? 1 : 2));
        f.samples = f.version == 1 ? 1152 : 576;
        f.bytes = (f.version == 1 ? 144000 : 72000) * f.kbps / f.rate + ((h[2] >> 1) & 1);
        if (p + static_cast<size_t>(f.bytes) > d.size()) {
            s.error = "frame " + std::to_string(s.frames.size()) + " runs past the end of the file";
            return s;
        }
        if (s.frames.empty()) {
            const std::string body(d.begin() + p, d.begin() + p + f.bytes);
            f.info_tag = body.find("Xing") != std::string::npos || body.find("Info") != std::string::npos;
        }
        s.frames.push_back(f);
        p += static_cast<size_t>(f.bytes);
    }
    if (p != d.size()) s.error = "trailing bytes after the last frame";
    return s;
}

// Average bitrate of the audio frames in kbps (total bits over playing time).
inline double average_kbps(const Stream& s) {
    double bits = 0, seconds = 0;
    for (const Frame& f : s.audio()) {
        bits += 8.0 * f.bytes;
        seconds += static_cast<double>(f.samples) / f.rate;
    }
    return seconds > 0 ? bits / seconds / 1000.0 : 0.0;
}

struct Decoded {
    std::vector<float> ch[2];
    int frames = 0;
    int errors = 0;
    std::string first_error;
    int channels = 0;
    int rate = 0;
};

inline Decoded decode_mad(std::vector<uint8_t> bytes) {
    Decoded d;
    const size_t len = bytes.size();
    bytes.resize(len + MAD_BUFFER_GUARD, 0);
    mad_stream stream;
    mad_frame frame;
    mad_synth synth;
    mad_stream_init(&stream);
    mad_frame_init(&frame);
    mad_synth_init(&synth);
    mad_stream_buffer(&stream, bytes.data(), len + MAD_BUFFER_GUARD);
    for (;;) {
        if (mad_frame_decode(&frame, &stream) == -1) {
            if (stream.error == MAD_ERROR_BUFLEN) break;
            if (stream.this_frame >= bytes.data() + len) break;  // the guard bytes
            // An ID3 tag in front of the frames is not a decoding error.
            if (stream.error == MAD_ERROR_LOSTSYNC && d.frames == 0 && stream.this_frame == bytes.data()) continue;
            if (d.errors++ == 0)
                d.first_error = std::string(mad_stream_errorstr(&stream)) + " at byte " +
                                std::to_string(stream.this_frame - bytes.data()) + ", frame " +
                                std::to_string(d.frames);
            if (!MAD_RECOVERABLE(stream.error)) break;
            continue;
        }
        ++d.frames;
        mad_synth_frame(&synth, &frame);
        d.channels = synth.pcm.channels;
        d.rate = static_cast<int>(synth.pcm.samplerate);
        for (int c = 0; c < synth.pcm.channels && c < 2; ++c)
            for (int i = 0; i < synth.pcm.length; ++i)
                d.ch[c].push_back(static_cast<float>(synth.pcm.samples[c][i]) /
                                  static_cast<float>(1L << MAD_F_FRACBITS) * 32768.0f);
    }
    mad_synth_finish(&synth);
    mad_frame_finish(&frame);
    mad_stream_finish(&stream);
    return d;
}

inline void fft(std::vector<std::complex<double>>& a) {
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double ang = -2 * M_PI / static_cast<double>(len);
        const std::complex<double> wl(std::cos(ang), std::sin(ang));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w(1);
            for (size_t k = 0; k < len / 2; ++k) {
                const auto u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= wl;
            }
        }
    }
}

// SNR in dB over [f_lo, f_hi] of dec (starting `delay` samples late) against
// ref, from Hann-windowed 2048-point spectra side by side.
inline double passband_snr(const std::vector<float>& ref, const std::vector<float>& dec, size_t delay, int rate,
                           double f_lo, double f_hi) {
    const size_t n = 2048;
    const size_t lo = std::max<size_t>(1, static_cast<size_t>(f_lo * n / rate));
    const size_t hi = std::min<size_t>(n / 2 - 1, static_cast<size_t>(f_hi * n / rate));
    double sig = 0, noise = 0;
    std::vector<std::complex<double>> a(n), b(n);
    for (size_t start = 0; start + n <= ref.size() && start + delay + n <= dec.size(); start += n) {
        for (size_t i = 0; i < n; ++i) {
            const double w = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / n);
            a[i] = w * ref[start + i];
            b[i] = w * dec[start + delay + i];
        }
        fft(a);
        fft(b);
        for (size_t k = lo; k <= hi; ++k) {
            sig += std::norm(a[k]);
            noise += std::norm(a[k] - b[k]);
        }
    }
    if (sig <= 0) return 0;
    return 10 * std::log10(sig / std::max(noise, 1e-30));
}

// Delay of dec against ref with the largest correlation, searched in [lo, hi].
inline int best_delay(const std::vector<float>& ref, const std::vector<float>& dec, int lo, int hi) {
    double best = -1e300;
    int arg = lo;
    const size_t len = std::min<size_t>(ref.size(), 30000);
    for (int d = lo; d <= hi; ++d) {
        double s = 0;
        for (size_t i = 0; i < len && i + d < dec.size(); ++i) s += double(ref[i]) * dec[i + d];
        if (s > best) {
            best = s;
            arg = d;
        }
    }
    return arg;
}

// Encoder delay plus the decoder's synthesis delay, in samples.
constexpr int kCodecDelay = 576 + 529;

}  // namespace mp3check
