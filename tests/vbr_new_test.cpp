// The per-band VBR quantizer: quality when bits are plenty, fitting when they are not.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "encoder/huffman.h"
#include "encoder/kernels.h"
#include "encoder/quantize.h"
#include "encoder/state.h"
#include "encoder/vbr_new.h"
#include "support/clip_digest.h"
#include "support/rate_settings.h"
#include "tuvo/encoder.h"

using namespace tuvo;
using namespace tuvo::enc;

namespace {

struct VbrEncoder {
    EncoderParams* gfp = nullptr;
    explicit VbrEncoder(int rate, int quality) {
        gfp = enc_create();
        enc_set_input_rate(*gfp, rate);
        enc_set_output_rate(*gfp, rate);
        enc_set_rate_mode(*gfp, 4);
        enc_set_vbr_level(*gfp, 2);
        enc_set_quality(*gfp, quality);
        EXPECT_EQ(enc_init_params(*gfp), 0);
    }
    ~VbrEncoder() { enc_close(*gfp); }
    EncoderState& st() { return *gfp->state; }
};

struct PreparedGranule {
    std::array<float, kGranuleLines> mag34{};
    std::array<float, kSfbEntries> xmin{};
};

// A music-like spectrum: noise falling with frequency, silent above `top`.
PreparedGranule prepare(VbrEncoder& enc, int block_type, float masking_ratio, int top = 576) {
    EncoderState& st = enc.st();
    GranuleInfo& gi = st.quant.l3_side.granules[0][0];
    gi = GranuleInfo{};
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    for (int i = 0; i < kGranuleLines; ++i)
        gi.xr[i] = i < top ? 3000.0f * noise(rng) / (1.0f + i / 24.0f) : 0.0f;
    gi.block_type = block_type;
    init_granule(*enc.gfp, st, gi);
    PreparedGranule p;
    gi.mag34_max = 0;
    compute_mag34(gi.xr.data(), p.mag34.data(), gi.last_nonzero + 1, &gi.mag34_max);
    MaskingResult ratio;
    for (int b = 0; b < kLongBands; ++b) ratio.energy_l[b] = 1.0f, ratio.allowed_l[b] = masking_ratio;
    for (int b = 0; b < kShortBands; ++b)
        for (int w = 0; w < kShortWindows; ++w) ratio.energy_s[b][w] = 1.0f, ratio.allowed_s[b][w] = masking_ratio;
    compute_allowed_noise(*enc.gfp, st, ratio, gi, p.xmin.data());
    return p;
}

// Largest noise / allowed noise over the entries that carry a scalefactor.
float worst_coded_distortion(const GranuleInfo& gi, const PreparedGranule& p) {
    std::array<float, kSfbEntries> distortion{};
    NoiseResult res;
    measure_noise(gi, p.xmin.data(), distortion.data(), res, nullptr);
    float worst = 0.0f;
    for (int b = 0; b < gi.sfb_count; ++b) worst = std::max(worst, distortion[b]);
    return worst;
}

}  // namespace

TEST(VbrNew, PlentyOfBitsKeepsTheNoiseWithinTheAllowedLevel) {
    // 22.05 kHz codes MPEG-2 scalefactors, with their own preflag ranges.
    for (int rate : {44100, 22050})
    for (int block_type : {0, 2}) {
        SCOPED_TRACE(rate);
        VbrEncoder enc(rate, 2);
        PreparedGranule p = prepare(enc, block_type, 0.001f);
        GranuleInfo& gi = enc.st().quant.l3_side.granules[0][0];
        ASSERT_EQ(vbr_new_encode_granule(enc.st(), enc.st().quant.l3_side.granules[0][0], p.mag34.data(), p.xmin.data(),
                                         4095),
                  0);
        EXPECT_LE(gi.part2_3_length + gi.part2_length, 4095) << block_type;
        EXPECT_GT(gi.part2_3_length, 0);
        EXPECT_LE(worst_coded_distortion(gi, p), 1.0f) << "block type " << block_type;
    }
}

TEST(VbrNew, TightBudgetIsMetByCoarserQuantization) {
    // Budgets well below what the granule wants: the scalefactors are
    // flattened and, when that is not enough, every gain is raised.
    for (int rate : {44100, 22050})
    for (int block_type : {0, 2})
    for (int divisor : {3, 25}) {
        SCOPED_TRACE(std::to_string(rate) + " Hz, block type " + std::to_string(block_type) + ", budget 1/" +
                     std::to_string(divisor));
        VbrEncoder enc(rate, 2);
        PreparedGranule p = prepare(enc, block_type, 1e-5f);
        GranuleInfo& gi = enc.st().quant.l3_side.granules[0][0];
        ASSERT_EQ(vbr_new_encode_granule(enc.st(), enc.st().quant.l3_side.granules[0][0], p.mag34.data(), p.xmin.data(),
                                         4095),
                  0);
        const int generous = gi.part2_3_length + gi.part2_length;
        const int budget = generous / divisor;
        ASSERT_EQ(vbr_new_encode_granule(enc.st(), enc.st().quant.l3_side.granules[0][0], p.mag34.data(), p.xmin.data(),
                                         budget),
                  0);
        EXPECT_LE(gi.part2_3_length + gi.part2_length, budget);
        EXPECT_GT(gi.part2_3_length, 0);
        // The bits counted are the bits of the values left in the granule.
        EXPECT_EQ(gi.part2_3_length, count_quantized_bits(enc.st(), gi, nullptr));
    }
}

TEST(VbrNew, SilentTailNeverForcesFinerQuantization) {
    VbrEncoder enc(44100, 2);
    PreparedGranule full = prepare(enc, 0, 0.001f, 200);
    GranuleInfo& gi = enc.st().quant.l3_side.granules[0][0];
    ASSERT_EQ(vbr_new_encode_granule(enc.st(), enc.st().quant.l3_side.granules[0][0], full.mag34.data(),
                                     full.xmin.data(), 4095),
              0);
    for (int i = 200; i < kGranuleLines; ++i) ASSERT_EQ(gi.quantized[i], 0) << i;
    EXPECT_LE(worst_coded_distortion(gi, full), 1.0f);
}

// One window of a short block that needs far finer quantization than the
// others gets a subblock gain; the others keep none, and all stay within the
// allowed noise.
TEST(VbrNew, QuietWindowGetsItsOwnSubblockGain) {
    VbrEncoder enc(44100, 2);
    PreparedGranule p = prepare(enc, 2, 1.0f);
    GranuleInfo& gi = enc.st().quant.l3_side.granules[0][0];
    for (int b = 0; b < gi.psy_band_limit; ++b)
        if (gi.band_window[b] == 1) p.xmin[b] *= 1e-3f;
    ASSERT_EQ(
        vbr_new_encode_granule(enc.st(), enc.st().quant.l3_side.granules[0][0], p.mag34.data(), p.xmin.data(), 4095),
        0);
    ASSERT_LT(gi.part2_3_length + gi.part2_length, 4000) << "the fixture needs the whole budget";
    EXPECT_GT(gi.subblock_gain[1], 0);
    EXPECT_EQ(gi.subblock_gain[0], 0);
    EXPECT_EQ(gi.subblock_gain[2], 0);
    EXPECT_LE(worst_coded_distortion(gi, p), 1.0f);
}

// High bands that want more reduction than their scalefactors can hold: the
// global gain, the preflag and the scalefactor scale together must still
// bring every band within its allowed noise.
TEST(VbrNew, HighBandsBeyondTheScalefactorRangeStillMeetTheirNoise) {
    VbrEncoder enc(44100, 2);
    PreparedGranule p = prepare(enc, 0, 1.0f);
    GranuleInfo& gi = enc.st().quant.l3_side.granules[0][0];
    for (int b = 11; b < 21; ++b) p.xmin[b] *= 1e-3f;
    ASSERT_EQ(
        vbr_new_encode_granule(enc.st(), enc.st().quant.l3_side.granules[0][0], p.mag34.data(), p.xmin.data(), 4095),
        0);
    ASSERT_LT(gi.part2_3_length + gi.part2_length, 4000) << "the fixture needs the whole budget";
    EXPECT_TRUE(gi.preflag == 1 || gi.scalefac_scale == 1);
    EXPECT_LE(worst_coded_distortion(gi, p), 1.0f);
}

// The band noise kernel against quantizing the band first and summing its
// errors after: exact whenever the noise is within the limit, and above the
// limit whenever the full sum is.
namespace {

float unfused_noise(const float* xr, const float* mag34, int n, int g, QuantizeKernel quantize = quantize_table) {
    std::vector<int> ix(size_t(n) + 1);
    quantize(n, mag34, ix.data(), inv_gain_table[g]);
    float noise = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float d = std::fabs(xr[i]) - gain_table[g + 116] * pow_4_3_table[std::min(ix[size_t(i)], kPow43Size - 1)];
        noise += d * d;
    }
    return noise;
}

struct NoiseBand {
    const char* name;
    float largest;  // largest quantized value wanted, 0 for a silent band
    int gain;
};

}  // namespace

TEST(VbrNew, BandNoiseKernelMatchesQuantizingFirst) {
    build_quantizer_tables();
    // Values read from registers (below 16), by the gather, past the table's
    // end, at both ends of the gain range; every fifth line is the band's
    // largest, the others far smaller, so zero and nonzero groups mix.
    const NoiseBand cases[] = {
        {"silent", 0.0f, 150},         {"small values", 12.0f, 180}, {"gather", 500.0f, 150},
        {"past the table", 1e5f, 100}, {"finest gain", 3000.0f, 0},  {"coarsest gain", 5.0f, 255},
    };
    const float inf = std::numeric_limits<float>::infinity();
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (const KernelTable& form : kernel_variants()) {
        for (const NoiseBand& c : cases) {
            const float quant = inv_gain_table[c.gain], step = gain_table[c.gain + 116];
            const float level = std::pow(c.largest / quant, 4.0f / 3.0f);
            for (int n = 0; n <= 80; ++n) {
                SCOPED_TRACE(std::string(form.name) + ", " + c.name + ", width " + std::to_string(n));
                std::vector<float> xr(size_t(n) + 1), mag34(size_t(n) + 1);
                for (int i = 0; i < n; ++i) {
                    xr[size_t(i)] = level * unit(rng) * (i % 5 == 0 ? 1.0f : 0.01f);
                    mag34[size_t(i)] = std::pow(std::fabs(xr[size_t(i)]), 0.75f);
                }
                const float full = unfused_noise(xr.data(), mag34.data(), n, c.gain);
                ASSERT_EQ(form.band_noise(xr.data(), mag34.data(), n, quant, step, inf), full);
                ASSERT_EQ(form.band_noise(xr.data(), mag34.data(), n, quant, step, full), full);
                if (full > 0.0f) {
                    const float below = full * 0.5f;
                    ASSERT_GT(form.band_noise(xr.data(), mag34.data(), n, quant, step, below), below);
                }
            }
        }
    }
}

// The bound the gain search takes instead of the noise far below its answer
// is above the noise with either rounding rule: on bands of one value swept
// across the gaps between reconstruction levels (the largest errors), and on
// mixed bands, at every gain.
TEST(VbrNew, BandNoiseBoundIsAboveTheNoise) {
    build_quantizer_tables();
    auto mag34_of = [](float x) { return std::sqrt(std::fabs(x) * std::sqrt(std::fabs(x))); };
    auto check = [](const std::vector<float>& xr, const std::vector<float>& mag34, int g) {
        double energy = 0.0;
        for (float x : xr) energy += double(x) * x;
        const int n = int(xr.size());
        const float bound = band_noise_bound(n, float(energy), *std::max_element(mag34.begin(), mag34.end()), g);
        for (QuantizeKernel rule : {quantize_table, quantize_iso})
            ASSERT_GE(bound, unfused_noise(xr.data(), mag34.data(), n, g, rule)) << "gain " << g;
    };
    std::vector<double> values;  // quantizer inputs
    for (double t = 0.0; t < 20.0; t += 0.01) values.push_back(t);
    for (double t : {99.5, 100.49, 1000.5, 4095.6, 8000.3, 8205.9}) values.push_back(t);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int g = 0; g < 256; g += 3) {
        SCOPED_TRACE(g);
        const double quant = inv_gain_table[g];
        for (double t : values) {
            const float x = float(std::pow(t / quant, 4.0 / 3.0));
            const std::vector<float> xr(4, x);
            check(xr, std::vector<float>(4, mag34_of(x)), g);
        }
        for (int width : {1, 7, 76}) {
            const double top = values[size_t(rng() % values.size())];
            std::vector<float> xr(static_cast<size_t>(width)), mag34(static_cast<size_t>(width));
            for (int i = 0; i < width; ++i) {
                xr[size_t(i)] = float(std::pow(top * unit(rng) / quant, 4.0 / 3.0)) * (i % 2 ? -1.0f : 1.0f);
                mag34[size_t(i)] = mag34_of(xr[size_t(i)]);
            }
            check(xr, mag34, g);
        }
    }
}

// Whole encodes of real clips, pinned from before the gain searches had their
// shortcuts: every byte is kept, with both rounding rules and both sample-rate
// families.
namespace {

struct VbrNewCase {
    const char* name;
    const char* clip;
    int level;
    int quality;  // -1: the level's own
    const char* digest;
};

void PrintTo(const VbrNewCase& c, std::ostream* os) { *os << c.name; }

class VbrNewEncode : public ::testing::TestWithParam<VbrNewCase> {};

TEST_P(VbrNewEncode, KeepsItsBytes) {
    const VbrNewCase& c = GetParam();
    const std::string digest = tuvo::test::clip_encode_digest(c.clip, 3.0, [&c](EncoderParams& g) {
        tuvo::test::vbr(g, kVbrMtrh, c.level);
        if (c.quality >= 0) enc_set_quality(g, c.quality);
    });
    EXPECT_EQ(digest, c.digest) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Clips, VbrNewEncode,
    ::testing::Values(VbrNewCase{"orchestra_v2", "orchestral_full.wav", 2, -1,
                                 "0f99e1c27c05738da6eb3a92bb104bf92dd3871b91bcfafbea92801e518578b3"},
                      VbrNewCase{"drums_v0_q0", "drum_loop.wav", 0, 0,
                                 "46138657e0c876a823974465b4980d5f2586ca2bb863b8754b6a1418480a0219"},
                      VbrNewCase{"piano_v5_iso", "piano_solo.wav", 5, 7,
                                 "058b8747ffcce792145198841e6114bbe2afcc704b3fd7c08e86a27192f071bc"},
                      VbrNewCase{"speech_v9", "speech_mono_48k.wav", 9, -1,
                                 "11d2499dae348a6aace3b5378120b792b833cd90e46f88a7a28a09c52a52110d"},
                      VbrNewCase{"orchestra_22k_v4", "orch3s_22050.wav", 4, -1,
                                 "ffc71e0b774c67759df7969e3e3ba1f498b9b4ff53bd08c8ed92ac90801344bd"}),
    [](const ::testing::TestParamInfo<VbrNewCase>& info) { return info.param.name; });

}  // namespace
