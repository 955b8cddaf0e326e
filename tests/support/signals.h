// Deterministic test signals on the 16-bit scale: the same samples on every
// machine and build (integer noise, sines from double arithmetic, clicks).
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace tuvo::test {

// Linear congruential generator: reproducible noise without <random>'s
// implementation-defined distributions.
class Lcg {
public:
    explicit Lcg(uint32_t seed) : state_(seed) {}
    uint32_t next() { return state_ = state_ * 1664525u + 1013904223u; }
    // Uniform in [-1, 1).
    double uniform() { return double(int32_t(next())) / 2147483648.0; }

private:
    uint32_t state_;
};

enum class Signal {
    tones,       // two sines per channel at different levels
    noise,       // white noise with a slow level swing
    transients,  // decaying noise bursts on a quiet tone (attacks for the block switch)
    mix,         // tones + noise + bursts, left and right differing
};

struct StereoPcm {
    std::vector<int16_t> left, right;
    int frames() const { return int(left.size()); }
};

inline int16_t clip16(double v) { return int16_t(std::lround(std::fmax(-32768.0, std::fmin(32767.0, v)))); }

inline StereoPcm make_signal(Signal kind, int rate, double seconds, uint32_t seed = 1) {
    const int n = int(seconds * rate);
    StereoPcm pcm;
    pcm.left.resize(size_t(n));
    pcm.right.resize(size_t(n));
    Lcg rng(seed);
    const double two_pi = 6.283185307179586;
    const int burst_period = rate / 3;
    for (int i = 0; i < n; ++i) {
        const double t = double(i) / rate;
        const double tone_l = 7000.0 * std::sin(two_pi * 440.0 * t) + 2500.0 * std::sin(two_pi * 3150.0 * t);
        const double tone_r = 6000.0 * std::sin(two_pi * 554.37 * t) + 2000.0 * std::sin(two_pi * 5200.0 * t);
        const double swing = 0.5 + 0.5 * std::sin(two_pi * 0.7 * t);
        const double noise_l = rng.uniform(), noise_r = rng.uniform();
        const int since_burst = i % burst_period;
        const double burst = since_burst < rate / 50 ? std::exp(-double(since_burst) * 200.0 / rate) : 0.0;
        double l = 0, r = 0;
        switch (kind) {
            case Signal::tones:
                l = tone_l;
                r = tone_r;
                break;
            case Signal::noise:
                l = 9000.0 * swing * noise_l;
                r = 9000.0 * swing * (0.6 * noise_l + 0.4 * noise_r);
                break;
            case Signal::transients:
                l = 800.0 * std::sin(two_pi * 220.0 * t) + 24000.0 * burst * noise_l;
                r = 800.0 * std::sin(two_pi * 330.0 * t) + 20000.0 * burst * noise_r;
                break;
            case Signal::mix:
                l = 0.6 * tone_l + 2500.0 * swing * noise_l + 15000.0 * burst * noise_r;
                r = 0.5 * tone_r + 2000.0 * swing * noise_r + 12000.0 * burst * noise_l;
                break;
        }
        pcm.left[size_t(i)] = clip16(l);
        pcm.right[size_t(i)] = clip16(r);
    }
    return pcm;
}

}  // namespace tuvo::test
