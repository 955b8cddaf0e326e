// Bit reservoir: frame budget, granule allowance and end-of-frame stuffing.
#include <gtest/gtest.h>

#include <random>

#include "encoder/quantize.h"
#include "encoder/reservoir.h"
#include "encoder/state.h"
#include "tuvo/encoder.h"

using namespace tuvo;
using namespace tuvo::enc;

namespace {

struct Encoder {
    EncoderParams* gfp = nullptr;
    Encoder(int rate, int kbps, int strict = 0, int nores = 0) {
        gfp = enc_create();
        enc_set_input_rate(*gfp, rate);
        enc_set_output_rate(*gfp, rate);
        enc_set_bitrate_kbps(*gfp, kbps);
        enc_set_quality(*gfp, 9);
        enc_set_strictly_enforce_iso(*gfp, strict);
        enc_set_no_reservoir(*gfp, nores);
        EXPECT_EQ(enc_init_params(*gfp), 0);
    }
    ~Encoder() { enc_close(*gfp); }
    EncoderState& st() { return *gfp->state; }
};

GranuleInfo granule_of(int bits) {
    GranuleInfo gi;
    gi.part2_3_length = bits - bits / 10;
    gi.part2_length = bits / 10;
    return gi;
}

}  // namespace

struct BudgetCase {
    int rate, kbps, strict, padding;
    int frame_bits, resv_max;
};

TEST(ReservoirFrameBegin, MaximumFollowsBufferLimitsAndVersion) {
    const BudgetCase cases[] = {
        {44100, 128, 0, 0, 3336, 4088},  // MPEG-1: 511-byte main_data_begin limit
        {44100, 320, 0, 0, 8352, 3168},  // 11520-bit buffer
        {44100, 320, 0, 1, 8360, 3160},
        {44100, 320, 1, 0, 8352, 8},     // ISO buffer: one 320 kbps frame, 8360 bits
        {44100, 320, 1, 1, 8360, 0},
        {22050, 160, 0, 0, 4176, 2040},  // MPEG-2: 255 bytes at most
        {8000, 64, 0, 0, 4608, 2040},    // MPEG-2.5
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz " << c.kbps << " kbps strict " << c.strict
                                        << " pad " << c.padding);
        Encoder e(c.rate, c.kbps, c.strict);
        EncoderState& st = e.st();
        st.drv.frame.padding = c.padding;
        st.resv.held_bits = 96;
        int mean_bits = 0;
        const int most = resv_frame_begin(st, mean_bits);
        const int gpf = st.cfg.granules_per_frame;
        EXPECT_EQ(mean_bits, (c.frame_bits - 8 * st.cfg.side_info_bytes) / gpf);
        EXPECT_EQ(st.resv.resv_max, c.resv_max);
        const int buffer = c.strict ? 8360 : 11520;
        EXPECT_EQ(most, std::min(buffer, mean_bits * gpf + std::min(96, c.resv_max)));
    }
}

TEST(ReservoirFrameBegin, NoReservoirHoldsNothing) {
    Encoder e(44100, 128, 0, 1);
    int mean_bits = 0;
    resv_frame_begin(e.st(), mean_bits);
    EXPECT_EQ(e.st().resv.resv_max, 0);
    // Nothing to save for: the granule keeps its whole share.
    int target = 0, extra = 0;
    e.st().cfg.noise_shaping_refine = 0;
    resv_max_bits(e.st().cfg, e.st().resv, mean_bits, target, extra, 0);
    EXPECT_EQ(target, mean_bits);
    EXPECT_EQ(extra, 0);
    // A frame using half its bits stuffs the rest and keeps nothing.
    const GranuleInfo half = granule_of(mean_bits / 4);
    for (int k = 0; k < 4; ++k) resv_adjust(e.st().resv, half);
    resv_frame_end(e.st(), mean_bits);
    EXPECT_EQ(e.st().resv.held_bits, 0);
    EXPECT_EQ(e.st().quant.l3_side.resv_drain_post, 2 * mean_bits - 4 * (mean_bits / 4));
}

TEST(ReservoirMaxBits, SavesTenPercentUntilNearlyFull) {
    Encoder e(44100, 128);
    EncoderState& st = e.st();
    st.cfg.noise_shaping_refine = 0;
    int mean_bits = 0;
    resv_frame_begin(st, mean_bits);
    const int resv_max = st.resv.resv_max;
    int target = 0, extra = 0;

    st.resv.held_bits = 800;
    resv_max_bits(st.cfg, st.resv, mean_bits, target, extra, 0);
    EXPECT_EQ(target, static_cast<int>(mean_bits - 0.1 * mean_bits));
    EXPECT_EQ(extra, std::min(800, 6 * resv_max / 10));
    EXPECT_FALSE(st.resv.nearly_full);

    // The CBR flag counts this granule's own mean bits as available.
    st.resv.held_bits = resv_max;
    resv_max_bits(st.cfg, st.resv, mean_bits, target, extra, 1);
    const int size = resv_max + mean_bits;
    const int add = size - 9 * resv_max / 10;
    EXPECT_EQ(target, mean_bits + add);
    EXPECT_EQ(extra, std::max(0, std::min(size, 6 * resv_max / 10) - add));
    EXPECT_TRUE(st.resv.nearly_full);

    // Bit 0 of the refinement: lower ceiling, no saving; the full mark cleared again.
    st.cfg.noise_shaping_refine = 1;
    st.resv.held_bits = 800;
    resv_max_bits(st.cfg, st.resv, mean_bits, target, extra, 0);
    EXPECT_EQ(target, mean_bits);
    EXPECT_FALSE(st.resv.nearly_full);
    EXPECT_EQ(st.cfg.noise_shaping_refine, 1);  // the configuration stays as settled
}

// Over many frames of random granule sizes the reservoir stays byte aligned,
// within its maximum, and every bit is accounted for.
TEST(ReservoirFrames, InvariantsHoldOverAStream) {
    for (int rate : {44100, 22050}) {
        Encoder e(rate, rate == 44100 ? 128 : 64);
        EncoderState& st = e.st();
        std::mt19937 rng(rate);
        const int gpf = st.cfg.granules_per_frame;
        const int nch = st.cfg.coded_channels;
        for (int frame = 0; frame < 500; ++frame) {
            st.drv.frame.padding = frame % 3 == 0;
            const int before = st.resv.held_bits;
            int mean_bits = 0;
            const int most = resv_frame_begin(st, mean_bits);
            ASSERT_EQ(before % 8, 0);
            // Spend between a quarter and all of what the frame may use.
            std::uniform_int_distribution<int> share(most / 4 / (gpf * nch), most / (gpf * nch));
            int used = 0;
            for (int gr = 0; gr < gpf; ++gr)
                for (int ch = 0; ch < nch; ++ch) {
                    const GranuleInfo gi = granule_of(share(rng));
                    used += gi.part2_3_length + gi.part2_length;
                    resv_adjust(st.resv, gi);
                }
            resv_frame_end(st, mean_bits);
            const SideInfo& side = st.quant.l3_side;
            ASSERT_EQ(st.resv.held_bits % 8, 0) << frame;
            ASSERT_GE(st.resv.held_bits, 0) << frame;
            ASSERT_LE(st.resv.held_bits, st.resv.resv_max) << frame;
            ASSERT_GE(side.resv_drain_post, 0);
            ASSERT_EQ(side.resv_drain_pre, 0);
            ASSERT_EQ(before + mean_bits * gpf - used - side.resv_drain_post, st.resv.held_bits) << frame;
        }
    }
}

TEST(ReservoirFrameEnd, ExcessOverMaximumBecomesFill) {
    Encoder e(44100, 128);
    EncoderState& st = e.st();
    int mean_bits = 0;
    resv_frame_begin(st, mean_bits);
    st.resv.held_bits = st.resv.resv_max - 3;  // nearly full, and not byte aligned after adding
    resv_frame_end(st, mean_bits);
    EXPECT_EQ(st.resv.held_bits, st.resv.resv_max);
    EXPECT_EQ(st.quant.l3_side.resv_drain_post, 2 * mean_bits - 3);
}
