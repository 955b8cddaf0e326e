// Synthesis filterbank: the fast DCT and the windowing against the direct
// formulas of the standard, and the 16-bit rounding and clipping rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "decoder/synth_kernels.h"
#include "tables/standard_tables.h"
#include "tuvo/decoder.h"

namespace {

std::unique_ptr<tuvo::DecoderState> new_decoder() {
    auto st = std::make_unique<tuvo::DecoderState>();
    tuvo::dec_state_reset(*st);
    return st;
}

// The standard's synthesis for one channel, in double precision: shift the
// 1024-value V, matrix, build U, window with D, sum; scaled to 16-bit units.
struct DirectSynth {
    std::vector<double> v = std::vector<double>(1024, 0.0);
    void block(const float* s, double* out) {
        for (int i = 1023; i >= 64; --i) v[i] = v[i - 64];
        for (int i = 0; i < 64; ++i) {
            double sum = 0.0;
            for (int k = 0; k < 32; ++k) sum += std::cos((16 + i) * (2 * k + 1) * M_PI / 64.0) * s[k];
            v[i] = sum;
        }
        double u[512];
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 32; ++j) {
                u[i * 64 + j] = v[i * 128 + j];
                u[i * 64 + 32 + j] = v[i * 128 + 96 + j];
            }
        for (int j = 0; j < 32; ++j) {
            double sum = 0.0;
            for (int i = 0; i < 16; ++i) sum += u[j + 32 * i] * tuvo::tables::synthesis_window[j + 32 * i];
            out[j] = sum * 32768.0;
        }
    }
};

TEST(DecoderSynth, FastDctMatchesTheDirectSum) {
    new_decoder();  // builds the tables
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int round = 0; round < 20; ++round) {
        float x[32], X[32];
        for (float& v : x) v = dist(rng);
        tuvo::dec::dct32(x, X, tuvo::dec::g_synth.dct_cos);
        for (int k = 0; k < 32; ++k) {
            double ref = 0.0;
            for (int n = 0; n < 32; ++n) ref += x[n] * std::cos(M_PI * (2 * n + 1) * k / 64.0);
            EXPECT_NEAR(X[k], ref, 2e-5 * 32) << "k " << k;
        }
    }
}

// Both channels over many blocks, so that every ring position and both halves
// of the window are used.
TEST(DecoderSynth, FloatOutputMatchesTheStandardFilterbank) {
    auto st = new_decoder();
    DirectSynth ref[2];
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
    std::vector<unsigned char> out(256);
    double max_err = 0.0, peak = 0.0;
    for (int block = 0; block < 50; ++block) {
        float s[2][32];
        for (auto& ch : s)
            for (float& v : ch) v = dist(rng);
        int pos = 0, p = 0;
        tuvo::synth_float(*st, s[0], 0, out.data(), &p);
        tuvo::synth_float(*st, s[1], 1, out.data(), &pos);
        EXPECT_EQ(pos, 256);
        float got[64];
        std::memcpy(got, out.data(), sizeof got);
        for (int c = 0; c < 2; ++c) {
            double want[32];
            ref[c].block(s[c], want);
            for (int j = 0; j < 32; ++j) {
                max_err = std::max(max_err, std::fabs(got[2 * j + c] - want[j]));
                peak = std::max(peak, std::fabs(want[j]));
            }
        }
    }
    EXPECT_GT(peak, 1000.0);
    EXPECT_LT(max_err, 0.1) << "peak " << peak;  // well below one output step
}

TEST(DecoderSynth, SilenceStaysSilent) {
    auto st = new_decoder();
    const float zero[32] = {};
    std::vector<unsigned char> out(256, 0xAB);
    for (int block = 0; block < 40; ++block) {
        int pos = 0, p = 0;
        EXPECT_EQ(tuvo::synth_16(*st, zero, 0, out.data(), &p), 0);
        EXPECT_EQ(tuvo::synth_16(*st, zero, 1, out.data(), &pos), 0);
        EXPECT_EQ(pos, 128);
        for (int i = 0; i < 128; ++i) ASSERT_EQ(out[i], 0);
        pos = 0;
        EXPECT_EQ(tuvo::synth_float_mono(*st, zero, out.data(), &pos), 0);
        EXPECT_EQ(pos, 128);
        for (int i = 0; i < 128; ++i) ASSERT_EQ(out[i], 0);
    }
}

// Rounds halves away from zero and clips to the 16-bit range, counting clips.
int16_t round_clip(float v, int* clips) {
    if (v > 32767.0f) return ++*clips, int16_t(32767);
    if (v < -32768.0f) return ++*clips, int16_t(-32768);
    return int16_t(v > 0.0f ? int(v + 0.5f) : int(v - 0.5f));
}

// Two decoders fed the same loud input: one with 16-bit, one with float output.
TEST(DecoderSynth, SixteenBitOutputIsTheRoundedAndClippedFloatOutput) {
    auto a = new_decoder(), b = new_decoder();
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-2.5f, 2.5f);
    int clips_seen = 0;
    for (int block = 0; block < 60; ++block) {
        float s[2][32];
        for (auto& ch : s)
            for (float& v : ch) v = dist(rng);
        unsigned char o16[128], of[256];
        int p = 0, pos = 0;
        int clips = tuvo::synth_16(*a, s[0], 0, o16, &p);
        clips += tuvo::synth_16(*a, s[1], 1, o16, &pos);
        p = pos = 0;
        tuvo::synth_float(*b, s[0], 0, of, &p);
        tuvo::synth_float(*b, s[1], 1, of, &pos);
        int16_t got[64];
        float f[64];
        std::memcpy(got, o16, sizeof got);
        std::memcpy(f, of, sizeof f);
        int want_clips = 0;
        for (int i = 0; i < 64; ++i) ASSERT_EQ(got[i], round_clip(f[i], &want_clips)) << "block " << block << " i " << i;
        EXPECT_EQ(clips, want_clips);
        clips_seen += clips;
    }
    EXPECT_GT(clips_seen, 0);  // the input was loud enough to clip
}

TEST(DecoderSynth, MonoOutputIsTheLeftChannelOfTheStereoRoutine) {
    auto a = new_decoder(), b = new_decoder();
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int block = 0; block < 40; ++block) {
        float s[32], other[32];
        for (float& v : s) v = dist(rng);
        for (float& v : other) v = dist(rng);
        unsigned char mono[64], stereo[128];
        int pm = 0, p = 0, pos = 0;
        tuvo::synth_16_mono(*a, s, mono, &pm);
        tuvo::synth_16(*b, s, 0, stereo, &p);
        tuvo::synth_16(*b, other, 1, stereo, &pos);
        EXPECT_EQ(pm, 64);
        int16_t m[32], st[64];
        std::memcpy(m, mono, sizeof m);
        std::memcpy(st, stereo, sizeof st);
        for (int j = 0; j < 32; ++j) ASSERT_EQ(m[j], st[2 * j]);
    }
}

}  // namespace
