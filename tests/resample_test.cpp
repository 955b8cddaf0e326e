// Resampler: filter set-up per rate pair, passband accuracy, alias
// rejection and independence from how the input is split into calls.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "encoder/resample.h"

using namespace tuvo::enc;

namespace {

constexpr double kPi = 3.14159265358979323846;

std::vector<float> tone(int rate, double hz, double amplitude, int n) {
    std::vector<float> x(n);
    for (int i = 0; i < n; ++i) x[i] = static_cast<float>(amplitude * std::sin(2 * kPi * hz * i / rate));
    return x;
}

// Feeds `in` in chunks of `chunk` inputs, asking for up to `want` outputs per call.
std::vector<float> run(ResamplerState& rs, const std::vector<float>& in, int chunk, int want) {
    std::vector<float> out;
    std::vector<float> buf(want);
    size_t pos = 0;
    while (pos < in.size()) {
        const int len = static_cast<int>(std::min<size_t>(chunk, in.size() - pos));
        int used = 0;
        const int n = resample_channel(rs, 0, buf.data(), want, in.data() + pos, len, &used);
        out.insert(out.end(), buf.begin(), buf.begin() + n);
        if (used == 0 && n == 0) break;
        pos += used;
    }
    return out;
}

struct SetupCase {
    int in_rate, out_rate;
    int bpc, filter_order;
};

TEST(Resampler, FilterSetPerRatePair) {
    const SetupCase cases[] = {
        {44100, 22050, 1, 32},    // ratio 2: integral, 33 taps
        {44100, 32000, 320, 31},  // out / gcd = 320
        {48000, 16000, 1, 32},    // ratio 3
        {32000, 44100, 320, 31},  // up: 441 limited to 320
        {44100, 48000, 160, 31},
        {22050, 8000, 160, 31},
    };
    for (const auto& c : cases) {
        ResamplerState rs;
        ASSERT_EQ(resampler_init(rs, c.in_rate, c.out_rate, static_cast<float>(c.in_rate) / c.out_rate), 0);
        EXPECT_EQ(rs.bpc, c.bpc) << c.in_rate << "->" << c.out_rate;
        EXPECT_EQ(rs.filter_order, c.filter_order) << c.in_rate << "->" << c.out_rate;
        const int taps = c.filter_order + 1;
        ASSERT_EQ(rs.tables.size(), static_cast<size_t>((2 * c.bpc + 1) * taps));
        // Each table has unit DC gain.
        for (int j = 0; j <= 2 * c.bpc; ++j) {
            double sum = 0;
            for (int i = 0; i < taps; ++i) sum += rs.tables[j * taps + i];
            EXPECT_NEAR(sum, 1.0, 1e-5);
        }
    }
    EXPECT_EQ(gcd_int(44100, 32000), 100);
    EXPECT_EQ(gcd_int(22050, 44100), 22050);
}

struct ToneCase {
    int in_rate, out_rate;
    double hz;
    bool passband;  // true: tone must come through; false: it must be rejected
};

TEST(Resampler, PassesTheBandAndRejectsAliases) {
    const ToneCase cases[] = {
        {44100, 32000, 1000, true},  {44100, 22050, 3000, true},  {48000, 16000, 2500, true},
        {32000, 44100, 1000, true},  {44100, 11025, 700, true},   {44100, 16000, 12000, false},
        {44100, 22050, 15000, false}, {48000, 8000, 10000, false},
    };
    for (const auto& c : cases) {
        ResamplerState rs;
        const float ratio = static_cast<float>(c.in_rate) / c.out_rate;
        ASSERT_EQ(resampler_init(rs, c.in_rate, c.out_rate, ratio), 0);
        const int n = c.in_rate;  // one second
        std::vector<float> in = tone(c.in_rate, c.hz, 10000.0, n);
        std::vector<float> out = run(rs, in, 1152, 1152);
        ASSERT_GT(out.size(), static_cast<size_t>(c.out_rate * 0.9));
        // Output k stands for input time k * ratio; skip the filter's start.
        double sig = 0, err = 0, pow_out = 0;
        for (size_t k = 200; k + 200 < out.size(); ++k) {
            const double want = 10000.0 * std::sin(2 * kPi * c.hz * (k * static_cast<double>(ratio)) / c.in_rate);
            sig += want * want;
            err += (out[k] - want) * (out[k] - want);
            pow_out += out[k] * out[k];
        }
        if (c.passband) {
            EXPECT_GT(10 * std::log10(sig / err), 40.0) << c.in_rate << "->" << c.out_rate << " " << c.hz << " Hz";
        } else {
            EXPECT_LT(10 * std::log10(pow_out / sig), -40.0)
                << c.in_rate << "->" << c.out_rate << " " << c.hz << " Hz";
        }
    }
}

TEST(Resampler, OutputDoesNotDependOnCallSizes) {
    const int pairs[][2] = {{44100, 32000}, {44100, 22050}, {16000, 44100}};
    for (const auto& p : pairs) {
        const float ratio = static_cast<float>(p[0]) / p[1];
        std::vector<float> in = tone(p[0], 440.0, 8000.0, 20000);
        for (size_t i = 0; i < in.size(); i += 97) in[i] += 3000.0f;  // some broadband content
        ResamplerState a, b, c;
        ASSERT_EQ(resampler_init(a, p[0], p[1], ratio), 0);
        ASSERT_EQ(resampler_init(b, p[0], p[1], ratio), 0);
        ASSERT_EQ(resampler_init(c, p[0], p[1], ratio), 0);
        // Whole input at once, frame-sized calls, and calls of 7 samples.
        const std::vector<float> big = run(a, in, 20000, 1 << 20);
        const std::vector<float> frames = run(b, in, 1152, 1152);
        const std::vector<float> tiny = run(c, in, 7, 576);
        const size_t n = std::min({big.size(), frames.size(), tiny.size()});
        ASSERT_GT(n, in.size() / ratio * 0.95);
        // The clocks are kept in single precision, so the fractional
        // position may round to a neighbouring table now and then (an error
        // of a few units here); a lost or repeated input sample at a call
        // boundary would be thousands.
        double worst = 0, sum = 0;
        for (size_t k = 0; k < n; ++k) {
            worst = std::max({worst, static_cast<double>(std::fabs(frames[k] - big[k])), static_cast<double>(std::fabs(tiny[k] - big[k]))});
            sum += std::fabs(frames[k] - big[k]) + std::fabs(tiny[k] - big[k]);
        }
        EXPECT_LT(worst, 50.0) << p[0] << "->" << p[1];
        EXPECT_LT(sum / n, 1.0) << p[0] << "->" << p[1];
    }
}

TEST(Resampler, OutputCountFollowsTheRatio) {
    ResamplerState rs;
    ASSERT_EQ(resampler_init(rs, 44100, 32000, 44100.0f / 32000.0f), 0);
    std::vector<float> in(44100 * 3, 100.0f);
    const std::vector<float> out = run(rs, in, 1152, 1152);
    // All but the filter's look-ahead of half a filter length comes out.
    EXPECT_NEAR(static_cast<double>(out.size()), 96000.0, 20.0);
    for (size_t k = 40; k < out.size(); ++k) ASSERT_NEAR(out[k], 100.0f, 0.01f) << k;
}

}  // namespace
