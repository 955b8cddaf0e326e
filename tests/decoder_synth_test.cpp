// Synthesis filterbank: the fast DCT and the windowing against the direct
// formulas of the standard, and the 16-bit rounding and clipping rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "decoder/imdct.h"
#include "decoder/kernels.h"
#include "decoder/synth_kernels.h"
#include "tables/standard_tables.h"
#include "tuvo/decoder.h"

namespace {

// Each call gives a decoder with its own synthesis history, so tests that compare two decoders can
// feed both the same blocks. Tests that drop the result want only the side effect of the reset,
// which fills the shared tables.
std::unique_ptr<tuvo::DecoderState> new_decoder() {
    auto st = std::make_unique<tuvo::DecoderState>();
    tuvo::dec_state_reset(*st);
    return st;
}

// The standard's synthesis for one channel, in double precision: shift the
// 1024-value V, matrix, build U, window with D, sum; scaled to 16-bit units.
struct DirectSynth {
    // History carried from block to block, newest 64 values first. It starts at zero like a
    // decoder just reset, so the two agree from the first block on.
    std::vector<double> v = std::vector<double>(1024, 0.0);
    void block(const float* s, double* out) {
        // Runs from the top down so that each value is read before it is overwritten. Going
        // upwards would spread the first 64 values through the whole array.
        for (int i = 1023; i >= 64; --i) v[i] = v[i - 64];
        for (int i = 0; i < 64; ++i) {
            double sum = 0.0;
            // Every output takes all 32 sub-bands. At i = 16 the angle is (2k + 1) * pi / 2, so
            // v[16] is zero but for rounding.
            for (int k = 0; k < 32; ++k) sum += std::cos((16 + i) * (2 * k + 1) * M_PI / 64.0) * s[k];
            v[i] = sum;
        }
        double u[512];
        // Of every 128 values of V, U keeps the first 32 and the last 32. For i = 1, v[128..159]
        // goes to u[64..95] and v[224..255] to u[96..127].
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 32; ++j) {
                u[i * 64 + j] = v[i * 128 + j];
                u[i * 64 + 32 + j] = v[i * 128 + 96 + j];
            }
        for (int j = 0; j < 32; ++j) {
            double sum = 0.0;
            // Each output sample is the sum of 16 windowed values 32 apart: sample 0 uses u[0],
            // u[32] and so on up to u[480].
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
            // The transform carries no scale factor, not even for k = 0, where the cosine is 1 and
            // the result is the plain sum of the inputs.
            for (int n = 0; n < 32; ++n) ref += x[n] * std::cos(M_PI * (2 * n + 1) * k / 64.0);
            // The bound is absolute, 2e-5 for each of the 32 terms or 6.4e-4 in all, because a
            // coefficient near zero can still carry the rounding error of large terms.
            EXPECT_NEAR(X[k], ref, 2e-5 * 32) << "k " << k;
        }
    }
}

// Both channels over many blocks, so that every ring position and both halves
// of the window are used.
TEST(DecoderSynth, FloatOutputMatchesTheStandardFilterbank) {
    auto st = new_decoder();
    // One reference for each channel, since each keeps its own V.
    DirectSynth ref[2];
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
    std::vector<unsigned char> out(256);
    double max_err = 0.0, peak = 0.0;
    // V spans 16 blocks of 64 values, so 50 blocks replace the whole history three times over.
    for (int block = 0; block < 50; ++block) {
        float s[2][32];
        for (auto& ch : s)
            for (float& v : ch) v = dist(rng);
        // The routine advances pos by what it wrote: 32 samples * 2 channels * 4 bytes = 256. The
        // buffer holds just one block, so the position goes back to zero each time.
        int pos = 0;
        tuvo::synth_float(*st, s[0], s[1], out.data(), &pos);
        EXPECT_EQ(pos, 256);
        float got[64];
        std::memcpy(got, out.data(), sizeof got);
        for (int c = 0; c < 2; ++c) {
            double want[32];
            ref[c].block(s[c], want);
            for (int j = 0; j < 32; ++j) {
                // Samples are interleaved, left first: sample j of channel c is at 2 * j + c.
                max_err = std::max(max_err, std::fabs(got[2 * j + c] - want[j]));
                peak = std::max(peak, std::fabs(want[j]));
            }
        }
    }
    // Guards the error check below: if the signal were close to zero, a small error would prove
    // nothing.
    EXPECT_GT(peak, 1000.0);
    EXPECT_LT(max_err, 0.1) << "peak " << peak;  // well below one output step
}

TEST(DecoderSynth, SilenceStaysSilent) {
    auto st = new_decoder();
    const float zero[32] = {};
    // A nonzero fill, so that a byte the first call fails to write shows up as a mismatch.
    std::vector<unsigned char> out(256, 0xAB);
    for (int block = 0; block < 40; ++block) {
        int pos = 0;
        // The return value is the number of clipped samples. 32 stereo frames of 16-bit samples
        // take 128 bytes.
        EXPECT_EQ(tuvo::synth_16(*st, zero, zero, out.data(), &pos), 0);
        EXPECT_EQ(pos, 128);
        for (int i = 0; i < 128; ++i) ASSERT_EQ(out[i], 0);
        pos = 0;
        // Runs on the same state as the 16-bit call, so the two routines take turns on one
        // history. One channel of 32 floats takes 128 bytes as well.
        EXPECT_EQ(tuvo::synth_float_mono(*st, zero, out.data(), &pos), 0);
        EXPECT_EQ(pos, 128);
        for (int i = 0; i < 128; ++i) ASSERT_EQ(out[i], 0);
    }
}

// Rounds halves away from zero and clips to the 16-bit range, counting clips.
int16_t round_clip(float v, int* clips) {
    // The limit is tested before rounding, so 32767.4 counts as a clip although it would round to
    // 32767 anyway. Exactly 32767.0 passes without a count.
    if (v > 32767.0f) return ++*clips, int16_t(32767);
    if (v < -32768.0f) return ++*clips, int16_t(-32768);
    // The cast truncates toward zero, so half is added on the side of the sign: 1.5 becomes
    // int(2.0) = 2 and -1.5 becomes -2, while 0.4 becomes int(0.9) = 0. At the lower limit,
    // -32768.0 becomes int(-32768.5) = -32768 and still fits.
    return int16_t(v > 0.0f ? int(v + 0.5f) : int(v - 0.5f));
}

// Two decoders fed the same loud input: one with 16-bit, one with float output.
TEST(DecoderSynth, SixteenBitOutputIsTheRoundedAndClippedFloatOutput) {
    // Two decoders are needed because each synthesis call moves the history on; a single one would
    // take in every block twice.
    auto a = new_decoder(), b = new_decoder();
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-2.5f, 2.5f);
    int clips_seen = 0;
    for (int block = 0; block < 60; ++block) {
        float s[2][32];
        for (auto& ch : s)
            for (float& v : ch) v = dist(rng);
        unsigned char o16[128], of[256];
        int pos = 0;
        const int clips = tuvo::synth_16(*a, s[0], s[1], o16, &pos);
        // The float routine writes to its own buffer, so it must start at zero again and not where
        // the 16-bit call stopped.
        pos = 0;
        tuvo::synth_float(*b, s[0], s[1], of, &pos);
        int16_t got[64];
        float f[64];
        std::memcpy(got, o16, sizeof got);
        std::memcpy(f, of, sizeof f);
        int want_clips = 0;
        // The expected clips add up over both channels, 64 samples in all, because synth_16
        // returns one count for the pair.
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
        // The right channel gets noise of its own, so any of it leaking into the left would break
        // the match with the mono output.
        for (float& v : other) v = dist(rng);
        unsigned char mono[64], stereo[128];
        int pm = 0, pos = 0;
        tuvo::synth_16_mono(*a, s, mono, &pm);
        tuvo::synth_16(*b, s, other, stereo, &pos);
        EXPECT_EQ(pm, 64);
        int16_t m[32], st[64];
        std::memcpy(m, mono, sizeof m);
        std::memcpy(st, stereo, sizeof st);
        for (int j = 0; j < 32; ++j) ASSERT_EQ(m[j], st[2 * j]);
    }
}

// ---- Every kernel form against the portable one: bit-identical results ----

// Runs check(form, portable) for every form but the portable one, naming it.
template <class Check>
void for_each_vector_form(Check check) {
    new_decoder();  // builds the tables
    const auto forms = tuvo::dec::dsp_variants();
    // Has to be fatal: forms[0] is read right after it.
    ASSERT_GE(forms.size(), 1u);
    EXPECT_STREQ(forms[0].name, "portable");
    // With the portable form alone, the loop body does not run and check is never called.
    for (size_t f = 1; f < forms.size(); ++f) {
        std::printf("kernel form %s against portable\n", forms[f].name);
        // Adds the form's name to each failure reported inside check. A fatal failure there leaves
        // only the callback, so the remaining forms are still run.
        SCOPED_TRACE(forms[f].name);
        check(forms[f], forms[0]);
    }
}

// The generator is taken by reference, so successive calls continue one sequence and give
// different data.
std::vector<float> random_floats(std::mt19937& rng, size_t n, float range) {
    std::uniform_real_distribution<float> dist(-range, range);
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng);
    return v;
}

// Signed zeros too: the forms must not lose the sign of a zero.
TEST(DecoderKernels, MatrixIsBitIdentical) {
    for_each_vector_form([](const tuvo::dec::DspKernels& form, const tuvo::dec::DspKernels& portable) {
        // Seeded inside the callback, so every form is tested on the same inputs.
        std::mt19937 rng(9);
        std::uniform_int_distribution<int> coin(0, 3);
        for (int round = 0; round < 200; ++round) {
            std::vector<float> x = random_floats(rng, 32, round < 100 ? 1.0f : 1e5f);
            // In odd rounds about a quarter of the inputs become zeros, and a second draw picks
            // the sign. The comparison has to be memcmp, since == takes 0.0f and -0.0f as equal.
            if (round & 1)
                for (float& v : x)
                    if (coin(rng) == 0) v = coin(rng) & 1 ? 0.0f : -0.0f;
            alignas(16) float want[64], got[64];
            portable.matrix(x.data(), want, tuvo::dec::g_synth.dct_cos);
            form.matrix(x.data(), got, tuvo::dec::g_synth.dct_cos);
            ASSERT_EQ(std::memcmp(want, got, sizeof want), 0) << "round " << round;
            // The pair form: each channel as the one-channel form makes it.
            const std::vector<float> other = random_floats(rng, 32, 1e3f);
            alignas(16) float want_other[64], got_pair[2][64];
            portable.matrix(other.data(), want_other, tuvo::dec::g_synth.dct_cos);
            form.matrix_pair(x.data(), other.data(), got_pair[0], got_pair[1], tuvo::dec::g_synth.dct_cos);
            ASSERT_EQ(std::memcmp(want, got_pair[0], sizeof want), 0) << "round " << round;
            ASSERT_EQ(std::memcmp(want_other, got_pair[1], sizeof want), 0) << "round " << round;
        }
    });
}

TEST(DecoderKernels, WindowIsBitIdentical) {
    for_each_vector_form([](const tuvo::dec::DspKernels& form, const tuvo::dec::DspKernels& portable) {
        std::mt19937 rng(5);
        for (int round = 0; round < 64; ++round) {
            alignas(16) float ring[16][64];
            const std::vector<float> r = random_floats(rng, 16 * 64, 3000.0f);
            std::memcpy(ring, r.data(), sizeof ring);
            // Random coefficients have none of the symmetry of a real window, so a form that reads
            // the wrong entry cannot get the right sum by luck.
            const std::vector<float> window = random_floats(rng, 512, 2.0f);
            alignas(32) float want[32], got[32];
            // The low four bits of round step through all 16 ring positions, four times in 64
            // rounds.
            portable.window(ring, round & 15, window.data(), want);
            form.window(ring, round & 15, window.data(), got);
            ASSERT_EQ(std::memcmp(want, got, sizeof want), 0) << "round " << round;
            // The pair form: each channel as the one-channel form makes it.
            alignas(16) float other[16][64];
            const std::vector<float> o = random_floats(rng, 16 * 64, 3000.0f);
            std::memcpy(other, o.data(), sizeof other);
            alignas(32) float want_other[32], got_pair[2][32];
            portable.window(other, round & 15, window.data(), want_other);
            // Both rings share one position and one window; only the samples differ.
            form.window_pair(ring, other, round & 15, window.data(), got_pair[0], got_pair[1]);
            ASSERT_EQ(std::memcmp(want, got_pair[0], sizeof want), 0) << "round " << round;
            ASSERT_EQ(std::memcmp(want_other, got_pair[1], sizeof want), 0) << "round " << round;
        }
    });
}

// Sums around every rounding and clipping edge, and values no decode should
// give (infinities, NaN) so that the forms agree on those too.
TEST(DecoderKernels, Pcm16IsBitIdenticalAndKeepsTheOtherChannel) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // By the rule of round_clip, 2.4999998 gives 2, 32766.5 gives 32767 without a clip, and
    // 32767.4 is a clip. The lower side mirrors this: -32768.0 passes and -32768.4 is a clip.
    const float edges[] = {0.0f,      -0.0f,    0.5f,     -0.5f,    1.5f,      -1.5f,     2.4999998f, 32766.5f,
                           32767.0f,  32767.4f, 32767.5f, 32768.0f, -32767.5f, -32768.0f, -32768.4f,  -32768.5f,
                           -32769.0f, 1e10f,    -1e10f,   inf,      -inf,      nan,       3e38f,      -3e38f};
    for_each_vector_form([&](const tuvo::dec::DspKernels& form, const tuvo::dec::DspKernels& portable) {
        std::mt19937 rng(6);
        // Both bounds of the distribution are inclusive, hence the size less one.
        std::uniform_int_distribution<int> byte(0, 255), pick(0, int(std::size(edges)) - 1);
        int clips_seen = 0;
        for (int round = 0; round < 200; ++round) {
            std::vector<float> sum = random_floats(rng, 32, 40000.0f);
            // 64 of the 256 byte values, so about one sum in four is replaced by an edge value.
            for (float& v : sum)
                if (byte(rng) < 64) v = edges[pick(rng)];
            // Covers mono, then the left and the right channel of a stereo buffer.
            for (const int channels : {1, 2})
                for (int channel = 0; channel < channels; ++channel) {
                    unsigned char want[128], got[128];
                    // Both buffers start with the same random bytes and are compared over all 128.
                    // A form that touches the other channel's samples, or writes past the 64 bytes
                    // of a mono block, then differs.
                    for (unsigned char& b : want) b = static_cast<unsigned char>(byte(rng));
                    std::memcpy(got, want, sizeof got);
                    const int want_clips = portable.pcm16(sum.data(), want, channels, channel);
                    const int got_clips = form.pcm16(sum.data(), got, channels, channel);
                    ASSERT_EQ(got_clips, want_clips) << "round " << round;
                    ASSERT_EQ(std::memcmp(want, got, sizeof want), 0)
                        << "round " << round << " channels " << channels << " channel " << channel;
                    clips_seen += want_clips;
                }
            // The pair form: the frames both one-channel calls make.
            std::vector<float> other = random_floats(rng, 32, 40000.0f);
            for (float& v : other)
                if (byte(rng) < 64) v = edges[pick(rng)];
            // No fill is needed here, since the two channels together cover all 128 bytes.
            unsigned char want[128], got[128];
            // The two calls write alternate samples, so the order in which the operands of + are
            // evaluated does not matter.
            const int want_clips = portable.pcm16(sum.data(), want, 2, 0) + portable.pcm16(other.data(), want, 2, 1);
            ASSERT_EQ(form.pcm16_pair(sum.data(), other.data(), got), want_clips) << "round " << round;
            ASSERT_EQ(std::memcmp(want, got, sizeof want), 0) << "round " << round;
        }
        EXPECT_GT(clips_seen, 0);
    });
}

// Every block type's window, ranges starting on odd and even sub-bands and
// shorter than a vector.
TEST(DecoderKernels, HybridIsBitIdentical) {
    for_each_vector_form([](const tuvo::dec::DspKernels& form, const tuvo::dec::DspKernels& portable) {
        std::mt19937 rng(7);
        // Both ends are inclusive, so a range may reach 32 and may also be empty when the two
        // draws are equal.
        std::uniform_int_distribution<int> sub_band(0, 32);
        for (int round = 0; round < 120; ++round) {
            int begin = sub_band(rng), end = sub_band(rng);
            if (begin > end) std::swap(begin, end);
            // Cycles through the block types 0, 1 and 3. Type 2 has its own kernel and is run
            // further down.
            const int bt = (round % 3 == 0) ? 0 : (round % 3 == 1) ? 1 : 3;
            const std::vector<float> xr = random_floats(rng, 576, 1e4f);
            const std::vector<float> ov = random_floats(rng, 32 * 18, 1e4f);
            const std::vector<float> out = random_floats(rng, 18 * 32, 1e4f);
            // Indexed by time slot, then sub-band. The outputs are filled with random values too
            // and compared whole, so a write outside begin..end shows up.
            float ov_want[18][32], ov_got[18][32], out_want[18][32], out_got[18][32];
            std::memcpy(ov_want, ov.data(), sizeof ov_want);
            std::memcpy(ov_got, ov.data(), sizeof ov_got);
            std::memcpy(out_want, out.data(), sizeof out_want);
            std::memcpy(out_got, out.data(), sizeof out_got);
            const float* window = tuvo::dec::imdct_window(bt);
            portable.hybrid_long(xr.data(), window, ov_want, out_want, begin, end);
            form.hybrid_long(xr.data(), window, ov_got, out_got, begin, end);
            ASSERT_EQ(std::memcmp(ov_want, ov_got, sizeof ov_want), 0) << "round " << round;
            ASSERT_EQ(std::memcmp(out_want, out_got, sizeof out_want), 0) << "round " << round;
            // Short blocks on the same values and what the long ones left.
            const float* short_window = tuvo::dec::imdct_window(2);
            // The overlap left by the long blocks is the input here. The checks above have just
            // shown it to be the same for both forms, so a mismatch now comes from the short
            // kernel.
            portable.hybrid_short(xr.data(), short_window, ov_want, out_want, begin, end);
            form.hybrid_short(xr.data(), short_window, ov_got, out_got, begin, end);
            ASSERT_EQ(std::memcmp(ov_want, ov_got, sizeof ov_want), 0) << "round " << round << " short";
            ASSERT_EQ(std::memcmp(out_want, out_got, sizeof out_want), 0) << "round " << round << " short";
        }
    });
}

// Every count of boundaries, on values of every sign and size.
TEST(DecoderKernels, AliasReductionIsBitIdentical) {
    for_each_vector_form([](const tuvo::dec::DspKernels& form, const tuvo::dec::DspKernels& portable) {
        std::mt19937 rng(12);
        // Arbitrary coefficients will do, because the test asks only whether the forms agree, not
        // whether the result is a correct alias reduction.
        const std::vector<float> cs = random_floats(rng, 8, 1.0f), ca = random_floats(rng, 8, 1.0f);
        // 32 sub-bands have 31 boundaries between them; zero covers the call with nothing to do.
        for (int boundaries = 0; boundaries <= 31; ++boundaries) {
            std::vector<float> want = random_floats(rng, 576, boundaries & 1 ? 1e5f : 1.0f);
            // The kernel works in place, so the copy must be taken before the first call changes
            // the values.
            std::vector<float> got = want;
            portable.alias_reduce(want.data(), boundaries, cs.data(), ca.data());
            form.alias_reduce(got.data(), boundaries, cs.data(), ca.data());
            // Compares all 576 values, including those above the last boundary asked for.
            ASSERT_EQ(std::memcmp(want.data(), got.data(), 576 * sizeof(float)), 0) << boundaries << " boundaries";
        }
    });
}

// The portable hybrid is the plain IMDCT, window and overlap of one sub-band.
TEST(DecoderKernels, PortableHybridLongIsTheWindowedImdct) {
    new_decoder();
    std::mt19937 rng(8);
    const std::vector<float> xr = random_floats(rng, 576, 100.0f);
    float overlap[18][32], out[18][32] = {};
    const std::vector<float> ov = random_floats(rng, 32 * 18, 100.0f);
    // The kernel overwrites overlap, so ov keeps the old values for the expected sums below.
    std::memcpy(overlap, ov.data(), sizeof overlap);
    const float* window = tuvo::dec::imdct_window(0);
    tuvo::dec::hybrid_long_portable(xr.data(), window, overlap, out, 0, 32);
    for (int sb = 0; sb < 32; ++sb) {
        float raw[36];
        // 18 frequency lines give 36 samples: the first half goes out now, the second is kept for
        // the next call.
        tuvo::dec::imdct36(xr.data() + 18 * sb, raw);
        for (int i = 0; i < 18; ++i) {
            // ov is the flat form of overlap, so slot i of sub-band sb is at 32 * i + sb.
            const float first = raw[i] * window[i] + ov[32 * i + sb];
            // Odd slots of odd sub-bands change sign: sub-band 1 is negated at slot 3 but not at
            // slot 2. The comparison is exact, so the kernel must round just as this expression
            // does.
            ASSERT_EQ(out[i][sb], (sb & 1) && (i & 1) ? -first : first) << "sb " << sb << " i " << i;
            // The saved half is windowed but keeps its sign; the sign change is applied only after
            // the overlap has been added.
            ASSERT_EQ(overlap[i][sb], raw[18 + i] * window[18 + i]);
        }
    }
}

}  // namespace
