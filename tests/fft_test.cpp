/*
 * Checks the encoder's windowed long and short transforms, and the spectra built on them, against
 * slow direct sums. The transform tests window the fixture's noise in double precision, pass it
 * through direct_dht and compare by snr_db. The other tests call compute_spectrum and look at its
 * energies and at what it leaves in PsyState, which carries data between calls, so the order of
 * calls within a test matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "encoder/fft.h"

using namespace tuvo::enc;

namespace {

// Direct O(N^2) Hartley transform in double precision.
std::vector<double> direct_dht(const std::vector<double>& y) {
    const size_t n = y.size();
    std::vector<double> h(n);
    for (size_t k = 0; k < n; ++k) {
        double s = 0;
        for (size_t t = 0; t < n; ++t) {
            // Both functions repeat after a full turn, so t * k is reduced modulo n first; an
            // angle built from a product near 1023 * 1023 would cost the reference digits.
            const double ph = 2 * M_PI * static_cast<double>((t * k) % n) / n;
            s += y[t] * (std::cos(ph) + std::sin(ph));
        }
        h[k] = s;
    }
    return h;
}

// The tiny term keeps an exact match from dividing by zero. A silent reference gives minus
// infinity and so fails the threshold.
double snr_db(const std::vector<double>& ref, const float* got) {
    double sig = 0, err = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
        sig += ref[i] * ref[i];
        err += (ref[i] - got[i]) * (ref[i] - got[i]);
    }
    return 10 * std::log10(sig / (err + 1e-300));
}

struct Fixture : ::testing::Test {
    std::unique_ptr<PsyState> psy = std::make_unique<PsyState>();
    std::vector<float> x = std::vector<float>(1024);
    void SetUp() override {
        fft_init(*psy);
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> d(-32768.0f, 32767.0f);
        for (auto& v : x) v = d(rng);
    }
};

}  // namespace

TEST_F(Fixture, LongTransformMatchesDirectHartley) {
    std::vector<double> y(1024);
    for (int i = 0; i < 1024; ++i) {
        const double w = 0.42 - 0.5 * std::cos(2 * M_PI * (i + 0.5) / 1024) +
                         0.08 * std::cos(4 * M_PI * (i + 0.5) / 1024);
        y[i] = w * x[i];
    }
    float out[1024];
    spectrum_long(*psy, out, x.data());
    EXPECT_GT(snr_db(direct_dht(y), out), 100.0);
}

TEST_F(Fixture, ShortTransformsMatchDirectHartley) {
    float out[3][256];
    spectrum_short(*psy, out, x.data());
    for (int b = 0; b < 3; ++b) {
        std::vector<double> y(256);
        for (int j = 0; j < 256; ++j) {
            const double w = 0.5 * (1 - std::cos(2 * M_PI * (j + 0.5) / 256));
            // The blocks start at samples 192, 384 and 576, so neighbours share 64 samples and the
            // last one ends at 831.
            y[j] = w * x[192 * (b + 1) + j];
        }
        EXPECT_GT(snr_db(direct_dht(y), out[b]), 100.0) << "block " << b;
    }
}

TEST_F(Fixture, PowerSpectrumIsDftMagnitudeSquared) {
    // A 1 kHz-ish sine at 44.1 kHz: energy[j] must be |DFT_j|^2 of the windowed input.
    for (int i = 0; i < 1024; ++i) x[i] = 8000.0f * std::sin(2 * M_PI * 23.3 * i / 1024);
    const float* buf[2] = {x.data(), x.data()};
    float e[513], es[3][129];
    compute_spectrum(*psy, false, e, es, 0, 0, buf);
    int peak = 0;
    for (int j = 0; j <= 512; ++j) {
        double re = 0, im = 0;
        for (int t = 0; t < 1024; ++t) {
            const double w = 0.42 - 0.5 * std::cos(2 * M_PI * (t + 0.5) / 1024) +
                             0.08 * std::cos(4 * M_PI * (t + 0.5) / 1024);
            re += w * x[t] * std::cos(2 * M_PI * j * t / 1024);
            im += w * x[t] * std::sin(2 * M_PI * j * t / 1024);
        }
        const double p = re * re + im * im;
        // The fixed 1e3 covers lines far from the peak, where p is tiny and float rounding of the
        // large input outweighs any relative bound.
        EXPECT_NEAR(e[j], p, 1e-4 * p + 1e3) << "line " << j;
        if (e[j] > e[peak]) peak = j;
    }
    EXPECT_EQ(peak, 23);
}

TEST_F(Fixture, DcGoesToLineZeroAndIsExcludedFromSpectrumEnergy) {
    std::vector<float> dc(1024, 1000.0f);
    const float* buf[2] = {dc.data(), dc.data()};
    float e[513], es[3][129];
    compute_spectrum(*psy, false, e, es, 0, 0, buf);
    double total = 0;
    for (int j = 0; j <= 512; ++j) total += e[j];
    EXPECT_GT(e[0], 0.9 * total * 0.5);  // the Blackman main lobe spans lines 0..2
    EXPECT_LT(psy->spectrum_energy[0], 1e-6 * total);
    for (int b = 0; b < 3; ++b) {
        double ts = 0;
        for (int j = 0; j <= 128; ++j) ts += es[b][j];
        EXPECT_GT(es[b][0], 0.3 * ts);
    }
}

TEST_F(Fixture, IdenticalChannelsGiveZeroSideAndDoubleMid) {
    const float* buf[2] = {x.data(), x.data()};
    float el[513], es_l[3][129], e[513], es[3][129];
    compute_spectrum(*psy, false, el, es_l, 0, 0, buf);
    compute_spectrum(*psy, false, e, es, 0, 1, buf);
    // This overwrites the energies of channel 1 unread; that call counts only for what it leaves
    // in psy. Mid is (L + R) / sqrt(2), so equal channels double the energy.
    compute_spectrum(*psy, false, e, es, 0, 2, buf);
    for (int j = 0; j <= 512; ++j) ASSERT_NEAR(e[j], 2 * el[j], 1e-4f * el[j] + 1e-3f);
    for (int j = 0; j <= 128; ++j) ASSERT_NEAR(es[1][j], 2 * es_l[1][j], 1e-4f * es_l[1][j] + 1e-3f);
    compute_spectrum(*psy, false, e, es, 0, 3, buf);
    for (int j = 0; j <= 512; ++j) ASSERT_EQ(e[j], 0.0f);
    EXPECT_EQ(psy->spectrum_energy[3], 0.0f);
}

TEST_F(Fixture, LoudnessLagsOneGranule) {
    for (int j = 0; j < 512; ++j) psy->ath.loudness_weight[j] = 1.0f / 512;
    const float* buf[2] = {x.data(), x.data()};
    float e[513], es[3][129];
    compute_spectrum(*psy, true, e, es, 0, 0, buf);
    EXPECT_EQ(psy->loudness_power[0][0], 0.0f);  // nothing saved before the first call
    std::vector<float> zero(1024, 0.0f);
    const float* zb[2] = {zero.data(), zero.data()};
    // Silence goes in, so a non-zero loudness can only come from state kept since the previous
    // call.
    compute_spectrum(*psy, true, e, es, 1, 0, zb);
    EXPECT_GT(psy->loudness_power[1][0], 0.0f);  // the noise of the previous call
    compute_spectrum(*psy, true, e, es, 0, 0, zb);
    EXPECT_EQ(psy->loudness_power[0][0], 0.0f);
}
