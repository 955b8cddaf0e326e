// Helpers for checking tuvo's MP3 output from the outside: run the command
// line, load the test clips, and compare a decoded signal with the input.
// The stream walker and the libmad decoder they go with are in support/.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/mad_decode.h"
#include "support/mp3_stream.h"
#include "support/process.h"
#include "support/wav.h"

namespace mp3check {

using tuvo::test::Pcm;

inline const std::string kAudioDir = std::string(TUVO_SHARED_DIR) + "/testaudio/";

// A clip of testaudio/, at most `max_seconds` of it; a missing clip fails the
// test and gives no samples.
inline Pcm load_clip(const std::string& name, double max_seconds = std::numeric_limits<double>::infinity()) {
    Pcm pcm;
    if (!tuvo::test::read_wav16(kAudioDir + name, pcm, max_seconds))
        ADD_FAILURE() << "test clip missing or unreadable: " << kAudioDir + name;
    return pcm;
}

// Runs `tuvo --silent <options> <in> <out>` (options split at spaces) and
// returns the bytes written; empty when the program failed (the failure is
// reported through `error`).
inline std::vector<uint8_t> run_tuvo(const std::string& options, const std::string& in_path,
                                     const std::string& out_path, std::string* error) {
    std::remove(out_path.c_str());
    std::vector<std::string> argv{"tuvo", "--silent"};
    for (const std::string& w : tuvo::test::words(options)) argv.push_back(w);
    argv.push_back(in_path);
    argv.push_back(out_path);
    const int status = tuvo::test::run_program(TUVO_BINARY, argv);
    const std::string cmd = "tuvo --silent " + options + " " + in_path + " " + out_path;
    if (status != 0) {
        if (error) *error = cmd + " exited with status " + std::to_string(status);
        return {};
    }
    std::vector<uint8_t> bytes = tuvo::test::read_bytes(out_path);
    std::remove(out_path.c_str());
    if (bytes.empty() && error) *error = cmd + " wrote nothing";
    return bytes;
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
// ref, from Hann-windowed 2048-point spectra `hop` samples apart.
inline double passband_snr(const std::vector<float>& ref, const std::vector<float>& dec, size_t delay, int rate,
                           double f_lo, double f_hi, size_t hop = 2048) {
    const size_t n = 2048;
    const size_t lo = std::max<size_t>(1, static_cast<size_t>(f_lo * n / rate));
    const size_t hi = std::min<size_t>(n / 2 - 1, static_cast<size_t>(f_hi * n / rate));
    double sig = 0, noise = 0;
    std::vector<std::complex<double>> a(n), b(n);
    for (size_t start = 0; start + n <= ref.size() && start + delay + n <= dec.size(); start += hop) {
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

// Delay of dec against ref with the largest correlation, searched in [lo, hi]
// (negative: dec ahead), over `count` samples of ref from `from` on.
inline int best_delay(const std::vector<float>& ref, const std::vector<float>& dec, int lo, int hi, size_t from = 0,
                      size_t count = 30000) {
    double best = -1e300;
    int arg = lo;
    const size_t to = std::min(ref.size(), from + count);
    for (int d = lo; d <= hi; ++d) {
        double s = 0;
        for (size_t i = from; i < to && i + d < dec.size(); ++i) s += double(ref[i]) * dec[i + d];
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
