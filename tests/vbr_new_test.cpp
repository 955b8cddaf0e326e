// The per-band VBR quantizer: quality when bits are plenty, fitting when they are not.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "encoder/huffman.h"
#include "encoder/quantize.h"
#include "encoder/state.h"
#include "encoder/vbr_new.h"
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
