// Rate-control loops: inner and outer search, amplification, subblock gains,
// trimming, and the CBR/ABR/VBR frame loops checked from a decoder's view of
// what they produce.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "encoder/huffman.h"
#include "encoder/loops.h"
#include "encoder/quantize.h"
#include "encoder/reservoir.h"
#include "encoder/state.h"
#include "support/clip_digest.h"
#include "support/rate_settings.h"
#include "tables/standard_tables.h"
#include "tuvo/encoder.h"

using namespace tuvo;
using namespace tuvo::enc;

namespace {

struct Config {
    int rate = 44100, kbps = 128, quality = 5, rate_mode = kCbr, vbr_level = 4, channels = 2;
    int mode = kJointStereo;
    int min_kbps = 0, max_kbps = 0;
};

struct Encoder {
    EncoderParams* gfp = nullptr;
    explicit Encoder(const Config& s) {
        gfp = enc_create();
        enc_set_input_rate(*gfp, s.rate);
        enc_set_output_rate(*gfp, s.rate);
        enc_set_channel_count(*gfp, s.channels);
        enc_set_mode(*gfp, s.mode);
        enc_set_rate_mode(*gfp, s.rate_mode);
        if (s.rate_mode == kCbr)
            enc_set_bitrate_kbps(*gfp, s.kbps);
        else if (s.rate_mode == kAbr)
            enc_set_abr_target_kbps(*gfp, s.kbps);
        else
            enc_set_vbr_level(*gfp, s.vbr_level);
        enc_set_quality(*gfp, s.quality);
        enc_set_min_bitrate_kbps(*gfp, s.min_kbps);
        enc_set_max_bitrate_kbps(*gfp, s.max_kbps);
        EXPECT_EQ(enc_init_params(*gfp), 0);
    }
    ~Encoder() { enc_close(*gfp); }
    EncoderState& st() { return *gfp->state; }
};

// A music-like spectrum: a few tones over noise falling with frequency.
void fill_spectrum(GranuleInfo& gi, std::mt19937& rng, float level, int block_type) {
    std::normal_distribution<float> d(0.0f, 1.0f);
    gi.block_type = block_type;
    gi.mixed_block_flag = 0;
    for (int i = 0; i < 576; ++i) gi.xr[i] = level * d(rng) / (1.0f + i / 30.0f);
    std::uniform_int_distribution<int> line(2, 200);
    for (int k = 0; k < 5; ++k) gi.xr[line(rng)] += level * 20.0f * d(rng);
}

// The masking a model would report: allowed energy 1/30 of the band energy.
void fill_masking(const GranuleInfo& gi, const ScalefactorBandTable& bt, MaskingResult& m) {
    for (int b = 0; b < 22; ++b) {
        double e = 0;
        for (int i = bt.long_bounds[b]; i < bt.long_bounds[b + 1]; ++i) e += double(gi.xr[i]) * gi.xr[i];
        m.energy_l[b] = static_cast<float>(e);
        m.allowed_l[b] = static_cast<float>(e / 30.0);
    }
    for (int b = 0; b < 13; ++b)
        for (int w = 0; w < 3; ++w) {
            double e = 0;
            for (int l = bt.short_bounds[b]; l < bt.short_bounds[b + 1]; ++l)
                e += double(gi.xr[3 * l + w]) * gi.xr[3 * l + w];
            m.energy_s[b][w] = static_cast<float>(e);
            m.allowed_s[b][w] = static_cast<float>(e / 30.0);
        }
}

// Scalefactor of entry i as a decoder sees it (scfsi copies from granule 0).
int decoded_scalefac(const SideInfo& side, int gr, int ch, int i) {
    const int v = side.granules[gr][ch].scalefac[i];
    if (v == -1) return side.granules[0][ch].scalefac[i];
    return std::max(v, 0);
}

// Every coded line: its quantized value must be the rounding of the value the
// decoder's gains imply, |xr|^(3/4) * 2^(-3/16 (gain - 210)). A gain, scalefactor
// or subblock gain that disagrees with the quantization shows up here.
void expect_quantization_matches_gains(const SideInfo& side, int gr, int ch) {
    const GranuleInfo& gi = side.granules[gr][ch];
    const int covered = std::min(576, (gi.last_nonzero + 2) & ~1);
    int j = 0;
    int bad = 0;
    for (int i = 0; i < kSfbEntries && j < 576; ++i) {
        const int sf = i < gi.sfb_count ? decoded_scalefac(side, gr, ch, i) : 0;
        const int pre = (gi.preflag && i < 22) ? tables::pretab[i] : 0;
        const int s = gi.global_gain - ((sf + pre) << (gi.scalefac_scale + 1)) -
                      8 * gi.subblock_gain[gi.band_window[i]];
        for (int l = j; l < j + gi.band_width[i] && l < 576; ++l) {
            const double x = std::pow(std::fabs(double(gi.xr[l])), 0.75) * std::pow(2.0, -0.1875 * (s - 210));
            const int q = gi.quantized[l];
            if (l >= covered) {
                if (q != 0) ++bad;
                continue;
            }
            // Zero may also come from the half-step zeroing (x below 0.6345 * 2^(3/16)),
            // or from dropping bands of a granule that overran at the coarsest gain.
            const bool overran = gi.global_gain >= 254;
            const bool ok = q == 0 ? (x < 0.73 || overran) : (q > 0 && std::fabs(q - x) <= 0.61);
            if (!ok) {
                if (++bad < 5)
                    ADD_FAILURE() << "gr " << gr << " ch " << ch << " entry " << i << " line " << l << " q " << q
                                  << " x " << x;
            }
        }
        j += gi.band_width[i];
    }
    EXPECT_EQ(bad, 0);
}

// Frame-level accounting: granule sizes fit their fields and the reservoir closes.
void expect_frame_consistent(EncoderState& st) {
    const SideInfo& side = st.quant.l3_side;
    for (int gr = 0; gr < st.cfg.granules_per_frame; ++gr)
        for (int ch = 0; ch < st.cfg.coded_channels; ++ch) {
            const GranuleInfo& gi = side.granules[gr][ch];
            EXPECT_LE(gi.part2_3_length + gi.part2_length, 4095);
            EXPECT_GE(gi.part2_3_length, 0);
            GranuleInfo copy = gi;
            const int recount = count_quantized_bits(st, copy, nullptr);
            EXPECT_LE(gi.part2_3_length, recount);  // the region search may only improve
            EXPECT_LE(gi.big_values, gi.count1_end);
        }
    EXPECT_EQ(st.resv.held_bits % 8, 0);
    EXPECT_GE(st.resv.held_bits, 0);
    EXPECT_LE(st.resv.held_bits, st.resv.resv_max);
}

struct Prepared {
    GranuleInfo gi;
    float mag34[576] = {};
    float xmin[39] = {};
};

Prepared prepared_granule(Encoder& e, unsigned seed, int block_type = 0, float level = 2000.0f) {
    Prepared p;
    std::mt19937 rng(seed);
    fill_spectrum(p.gi, rng, level, block_type);
    MaskingResult m;
    fill_masking(p.gi, e.st().quant.band_table, m);
    init_granule(*e.gfp, e.st(), p.gi);
    p.gi.mag34_max = 0;
    compute_mag34(p.gi.xr.data(), p.mag34, 576, &p.gi.mag34_max);
    compute_allowed_noise(*e.gfp, e.st(), m, p.gi, p.xmin);
    return p;
}

}  // namespace

TEST(InnerIteration, FindsTheFinestGainWithinTarget) {
    Encoder e(Config{});
    for (int target : {300, 800, 1500, 3000}) {
        Prepared p = prepared_granule(e, 7);
        e.st().quant.start_gain[0] = 180;
        e.st().quant.step_size[0] = 4;
        const int bits = inner_iteration(rate_control_view(e.st()), p.gi, target, 0, p.mag34);
        EXPECT_EQ(bits, p.gi.part2_3_length);
        EXPECT_LE(bits, target) << target;
        EXPECT_GT(p.gi.global_gain, 0);
        EXPECT_LT(p.gi.global_gain, 255);
        // The search narrows to a step of 1: a few steps finer no longer fits.
        GranuleInfo finer = p.gi;
        finer.global_gain -= 4;
        EXPECT_GT(quantize_and_count(e.st(), p.mag34, finer, nullptr), target) << target;
        EXPECT_EQ(e.st().quant.start_gain[0], p.gi.global_gain);
        EXPECT_EQ(e.st().quant.step_size[0], 180 - p.gi.global_gain < 4 ? 2 : 4);
    }
}

TEST(InnerIteration, ClampsAtTheGainRange) {
    Encoder e(Config{});
    Prepared p = prepared_granule(e, 8);
    // No bits at all: the gain runs to its top.
    inner_iteration(rate_control_view(e.st()), p.gi, 0, 0, p.mag34);
    EXPECT_EQ(p.gi.global_gain, 255);
    // Silence fits with any gain: it runs to the bottom.
    Prepared quiet = prepared_granule(e, 8, 0, 0.0f);
    e.st().quant.start_gain[0] = 10;
    inner_iteration(rate_control_view(e.st()), quiet.gi, 4000, 0, quiet.mag34);
    EXPECT_EQ(quiet.gi.global_gain, 0);
}

TEST(OuterIteration, WithoutNoiseShapingIsTheInnerResult) {
    Encoder e(Config{.quality = 7});
    ASSERT_EQ(e.st().cfg.noise_shaping, 0);
    Prepared a = prepared_granule(e, 9);
    Prepared b = prepared_granule(e, 9);
    e.st().quant.start_gain[0] = 180;
    e.st().quant.step_size[0] = 4;
    const int inner_bits = inner_iteration(rate_control_view(e.st()), a.gi, 1200, 0, a.mag34);
    e.st().quant.start_gain[0] = 180;
    e.st().quant.step_size[0] = 4;
    EXPECT_EQ(outer_iteration(rate_control_view(e.st()), b.gi, b.xmin, b.mag34, 0, 1200), 100);
    EXPECT_EQ(b.gi.part2_3_length, inner_bits);
    EXPECT_EQ(b.gi.global_gain, a.gi.global_gain);
    EXPECT_TRUE(std::equal(a.gi.quantized.begin(), a.gi.quantized.end(), b.gi.quantized.begin()));
}

TEST(OuterIteration, ShapesNoiseWithinTheTarget) {
    int amplified = 0;
    for (int quality : {0, 2, 3, 5}) {
        for (int block_type : {0, 2}) {
            SCOPED_TRACE(testing::Message() << "quality " << quality << " block " << block_type);
            Encoder e(Config{.quality = quality});
            EncoderState& st = e.st();
            st.cfg.noise_shaping_refine &= ~1;  // no trimming: every line stays checkable
            Prepared p = prepared_granule(e, 21 + quality, block_type);
            float dist[39];
            st.quant.start_gain[0] = 180;
            st.quant.step_size[0] = 4;
            const int over = outer_iteration(rate_control_view(st), p.gi, p.xmin, p.mag34, 0, 1400);
            NoiseResult outer_noise;
            measure_noise(p.gi, p.xmin, dist, outer_noise, nullptr);
            EXPECT_EQ(over, outer_noise.bands_over);
            EXPECT_LE(p.gi.part2_3_length + p.gi.part2_length, 1400);
            ASSERT_GT(st.cfg.noise_shaping, 0);
            GranuleInfo sf = p.gi;
            EXPECT_EQ(count_scalefactor_bits(sf), 0);  // what was found can be coded
            for (int i = 0; i < p.gi.sfb_count; ++i) amplified += p.gi.scalefac[i] > 0;
            SideInfo side;
            side.granules[0][0] = p.gi;
            expect_quantization_matches_gains(side, 0, 0);
        }
    }
    EXPECT_GT(amplified, 0);
}

struct AmplifyCase {
    int amplification, refine;
    std::vector<float> dist;   // distortion of the first entries, rest 0
    std::vector<int> amplified;
};

TEST(AmplifyBands, TriggerByMode) {
    Encoder e(Config{});
    EncoderState& st = e.st();
    const AmplifyCase cases[] = {
        {0, 0, {4.0f, 1.5f, 0.9f, 1.0f}, {0, 1, 3}},  // above 1.0: everything at or over 1.0
        {0, 0, {0.5f, 0.49f, 0.46f}, {0, 1}},         // below: 0.95 of the largest
        {1, 0, {4.0f, 2.0f, 1.9f}, {0, 1}},           // square root of the largest
        {2, 0, {4.0f, 3.9f, 4.0f}, {0, 2}},           // the largest only
        {3, 0, {4.0f, 2.0f, 1.9f}, {0, 1}},           // before refining: as mode 1
        {3, 1, {4.0f, 2.0f, 1.9f}, {0}},              // while refining: as mode 2
        // A NaN is neither the largest nor over it, wherever it lies.
        {2, 0, {std::nanf(""), 1.0f, 3.0f}, {2}},
        {2, 0, {0, 3.0f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, std::nanf(""), 1.0f}, {1}},
        {0, 0, {0.5f, std::nanf(""), 0.48f}, {0, 2}},
        // The largest twice, the second time in the last coded entry.
        {2, 0, {0, 0, 0, 0, 0, 7.0f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7.0f}, {5, 20}},
        // Nothing distorted: every entry reaches the trigger 0.
        {2, 0, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}},
    };
    for (const auto& c : cases) {
        st.cfg.noise_shaping_amplification = c.amplification;
        st.cfg.noise_shaping_refine = 0;
        Prepared p = prepared_granule(e, 30);
        const std::vector<float> before(p.mag34, p.mag34 + 576);
        float dist[39] = {};
        std::copy(c.dist.begin(), c.dist.end(), dist);
        amplify_bands(rate_control_view(st), p.gi, dist, p.mag34, c.refine);
        int j = 0;
        for (int i = 0; i < p.gi.sfb_count; ++i) {
            const bool want = std::find(c.amplified.begin(), c.amplified.end(), i) != c.amplified.end();
            EXPECT_EQ(p.gi.scalefac[i], want ? 1 : 0) << "mode " << c.amplification << " entry " << i;
            if (p.gi.band_width[i] > 0 && before[j] > 0) {
                EXPECT_NEAR(p.mag34[j] / before[j], want ? 1.2968396 : 1.0, 1e-5);
            }
            j += p.gi.band_width[i];
        }
    }
}

TEST(AmplifyBands, HalfStepFlagsAlternate) {
    Encoder e(Config{});
    EncoderState& st = e.st();
    st.cfg.noise_shaping_amplification = 2;
    st.cfg.noise_shaping_refine = 2;
    Prepared p = prepared_granule(e, 31);
    st.quant.search[0].half_step_bands = kEveryEntry;
    float dist[39] = {3.0f, 3.0f};
    // Flags go 1 -> 0: with amplification mode 2 the pass stops at the first band.
    amplify_bands(rate_control_view(st), p.gi, dist, p.mag34, 0);
    EXPECT_EQ(st.quant.search[0].half_step_bands & 1, 0u);
    EXPECT_EQ(p.gi.scalefac[0], 0);
    EXPECT_EQ(p.gi.scalefac[1], 0);
    // Then 0 -> 1: both bands amplified.
    st.quant.search[0].half_step_bands &= ~uint64_t{2};
    amplify_bands(rate_control_view(st), p.gi, dist, p.mag34, 0);
    EXPECT_EQ(p.gi.scalefac[0], 1);
    EXPECT_EQ(p.gi.scalefac[1], 1);
}

TEST(RaiseSubblockGain, TradesScalefactorsForWindowGain) {
    Encoder e(Config{});
    Prepared p = prepared_granule(e, 40, 2);
    GranuleInfo& gi = p.gi;
    ASSERT_EQ(gi.long_band_limit, 0);
    // Window 1 has a scalefactor too big for slen1: raise its subblock gain.
    gi.scalefac[1] = 17;       // band 0 window 1
    gi.scalefac[3 * 8 + 1] = 2;  // band 8 window 1: goes negative
    const std::vector<float> before(p.mag34, p.mag34 + 576);
    EXPECT_EQ(raise_subblock_gain(gi, p.mag34), 0);
    EXPECT_EQ(gi.subblock_gain[0], 0);
    EXPECT_EQ(gi.subblock_gain[1], 1);
    EXPECT_EQ(gi.subblock_gain[2], 0);
    EXPECT_EQ(gi.scalefac[1], 13);
    EXPECT_EQ(gi.scalefac[3 * 8 + 1], 0);
    // Band 8 window 1 wanted -2: amplified by two scalefactor steps instead.
    int start = 0;
    for (int i = 0; i < 3 * 8 + 1; ++i) start += gi.band_width[i];
    if (before[start] > 0) {
        EXPECT_NEAR(p.mag34[start] / before[start], std::pow(2.0, 0.1875 * 4), 1e-4);
    }
    // Window 0's lines are untouched.
    if (before[0] > 0) {
        EXPECT_EQ(p.mag34[0], before[0]);
    }

    gi.subblock_gain[1] = 7;
    gi.scalefac[1] = 17;
    EXPECT_NE(raise_subblock_gain(gi, p.mag34), 0);  // already at the largest gain
}

TEST(TrimSmallValues, DropsIsolatedSmallLinesWithinTheAllowedNoise) {
    Encoder e(Config{});
    EncoderState& st = e.st();
    st.cfg.noise_shaping_refine = 1;
    Prepared p = prepared_granule(e, 50);
    GranuleInfo& gi = p.gi;
    st.quant.start_gain[0] = 180;
    st.quant.step_size[0] = 4;
    inner_iteration(rate_control_view(st), gi, 2500, 0, p.mag34);
    for (auto& x : p.xmin) x *= 3.0f;  // generous allowance: something can go
    float before_dist[39];
    NoiseResult before;
    measure_noise(gi, p.xmin, before_dist, before, nullptr);
    const int bits_before = gi.part2_3_length;
    const std::vector<int> q(gi.quantized.begin(), gi.quantized.end());
    trim_small_values(rate_control_view(st), gi, p.xmin, p.mag34);
    float dist[39];
    NoiseResult after;
    measure_noise(gi, p.xmin, dist, after, nullptr);
    int removed = 0;
    for (int i = 0; i < 576; ++i) {
        EXPECT_TRUE(gi.quantized[i] == q[i] || gi.quantized[i] == 0);
        removed += gi.quantized[i] != q[i];
    }
    EXPECT_GT(removed, 0);
    EXPECT_LT(gi.part2_3_length, bits_before);
    // Bands that were within their allowance stay within it (from entry 8 up).
    for (int i = 8; i < gi.psy_band_limit; ++i)
        if (before_dist[i] < 1.0f) {
            EXPECT_LT(dist[i], 1.0f + 1e-3f) << i;
        }

    // Reservoir nearly full: no trimming.
    Prepared p2 = prepared_granule(e, 50);
    inner_iteration(rate_control_view(st), p2.gi, 2500, 0, p2.mag34);
    const std::vector<int> q2(p2.gi.quantized.begin(), p2.gi.quantized.end());
    st.cfg.noise_shaping_refine = 1;
    st.resv.nearly_full = true;
    trim_small_values(rate_control_view(st), p2.gi, p.xmin, p2.mag34);
    EXPECT_TRUE(std::equal(q2.begin(), q2.end(), p2.gi.quantized.begin()));
}

TEST(MsConversion, RotatesChannelsAndSparsingOnlyWhenTuned) {
    Encoder e(Config{});
    EncoderState& st = e.st();
    auto& g = st.quant.l3_side.granules[0];
    g[0].xr.fill(0);
    g[1].xr.fill(0);
    g[0].xr[10] = 3.0f;
    g[1].xr[10] = 1.0f;
    ms_convert(rate_control_view(st), 0);
    EXPECT_NEAR(g[0].xr[10], 4.0f * 0.70710677f, 1e-6);
    EXPECT_NEAR(g[1].xr[10], 2.0f * 0.70710677f, 1e-6);

    // With the tuning on, a side pair far below mid folds into mid.
    st.cfg.quant_tuning_mode = 1;
    st.cfg.quant_tuning_level = 9.0f;
    st.cfg.quant_tuning_span = 6.0f;
    g[0].block_type = g[1].block_type = 0;
    g[0].xr.fill(0);
    g[1].xr.fill(0);
    g[0].xr[20] = g[0].xr[21] = 1000.0f;
    g[1].xr[20] = g[1].xr[21] = 1.0f;
    ms_sparsing(rate_control_view(st), 0);
    EXPECT_EQ(g[1].xr[20], 0.0f);
    EXPECT_EQ(g[1].xr[21], 0.0f);
    EXPECT_EQ(g[0].xr[20], 1001.0f);
    st.cfg.quant_tuning_mode = 0;
}

namespace {

struct FrameCase {
    Config setup;
    bool short_blocks;
    const char* name;
};

// Runs `frames` frames of synthetic spectra through the frame loop of the
// configured mode and checks every frame from the decoder's side.
void run_frames(const FrameCase& c, int frames) {
    SCOPED_TRACE(c.name);
    Encoder e(c.setup);
    EncoderState& st = e.st();
    st.cfg.noise_shaping_refine &= ~1;  // keep every line checkable
    std::mt19937 rng(99);
    const int gpf = st.cfg.granules_per_frame;
    const int nch = st.cfg.coded_channels;
    const int lowest = st.cfg.vbr_lowest_index, highest = st.cfg.vbr_highest_index;
    for (int f = 0; f < frames; ++f) {
        MaskingResult ratio[2][2];
        float pe[2][2];
        float ser[2] = {0.3f, 0.3f};
        st.drv.frame.padding = 0;
        const float level = f % 7 == 6 ? 0.0f : 500.0f * (1 + f % 5);  // includes silent frames
        for (int gr = 0; gr < gpf; ++gr)
            for (int ch = 0; ch < nch; ++ch) {
                GranuleInfo& gi = st.quant.l3_side.granules[gr][ch];
                fill_spectrum(gi, rng, level, c.short_blocks && f % 2 ? 2 : 0);
                fill_masking(gi, st.quant.band_table, ratio[gr][ch]);
                pe[gr][ch] = 400.0f + 300.0f * (f % 4);
            }
        st.drv.frame.mode_extension = (nch == 2 && f % 3 == 0) ? 2 : 0;
        const int resv_before = st.resv.held_bits;
        if (c.setup.rate_mode == kCbr) cbr_frame_loop(rate_control_view(st), pe, ser, ratio);
        else if (c.setup.rate_mode == kAbr) abr_frame_loop(rate_control_view(st), pe, ser, ratio);
        else vbr_frame_loop(rate_control_view(st), pe, ser, ratio);
        expect_frame_consistent(st);
        if (c.setup.rate_mode != kCbr) {
            EXPECT_LE(st.drv.frame.bitrate_index, highest);
            EXPECT_GE(st.drv.frame.bitrate_index, level == 0.0f ? 1 : lowest);
        }
        // Bits spent + fill = what the frame and the reservoir provided.
        int mean_bits = 0;
        const int keep_size = st.resv.held_bits;
        resv_frame_begin(st, mean_bits);
        st.resv.held_bits = keep_size;
        int used = 0;
        for (int gr = 0; gr < gpf; ++gr)
            for (int ch = 0; ch < nch; ++ch) {
                const GranuleInfo& gi = st.quant.l3_side.granules[gr][ch];
                used += gi.part2_3_length + gi.part2_length;
                if (level == 0.0f) {
                    EXPECT_EQ(gi.part2_3_length, 0);
                }
                expect_quantization_matches_gains(st.quant.l3_side, gr, ch);
            }
        EXPECT_EQ(resv_before + mean_bits * gpf - used - st.quant.l3_side.resv_drain_post, st.resv.held_bits)
            << "frame " << f;
        if (testing::Test::HasFailure()) return;
    }
}

}  // namespace

TEST(FrameLoops, CbrAcrossVersionsAndQualities) {
    const FrameCase cases[] = {
        {{.rate = 44100, .kbps = 128, .quality = 9}, false, "MPEG-1 128 q9"},
        {{.rate = 44100, .kbps = 128, .quality = 5}, true, "MPEG-1 128 q5 short"},
        {{.rate = 44100, .kbps = 320, .quality = 2}, true, "MPEG-1 320 q2 short"},
        {{.rate = 48000, .kbps = 32, .quality = 3}, false, "MPEG-1 32 q3"},
        {{.rate = 22050, .kbps = 64, .quality = 3}, true, "MPEG-2 64 q3 short"},
        {{.rate = 8000, .kbps = 8, .quality = 5, .channels = 1, .mode = kMono}, false, "MPEG-2.5 8 mono"},
        {{.rate = 44100, .kbps = 128, .quality = 0}, true, "MPEG-1 128 q0 short"},
    };
    for (const auto& c : cases) run_frames(c, 12);
}

TEST(FrameLoops, AbrAndVbr) {
    const FrameCase cases[] = {
        {{.rate = 44100, .kbps = 128, .quality = 3, .rate_mode = kAbr}, true, "ABR 128"},
        {{.rate = 22050, .kbps = 64, .quality = 3, .rate_mode = kAbr}, false, "ABR 64 MPEG-2"},
        {{.rate = 44100, .quality = 3, .rate_mode = kVbrRh, .vbr_level = 2}, true, "VBR old -V2"},
        {{.rate = 44100, .quality = 5, .rate_mode = kVbrRh, .vbr_level = 9}, false, "VBR old -V9"},
        {{.rate = 16000, .quality = 3, .rate_mode = kVbrRh, .vbr_level = 4}, false, "VBR old MPEG-2"},
        // Maxima far below what the material asks for: the loops must still close every frame.
        {{.rate = 44100, .quality = 3, .rate_mode = kVbrRh, .vbr_level = 0, .max_kbps = 64}, true, "VBR old capped"},
        {{.rate = 44100, .kbps = 192, .quality = 3, .rate_mode = kAbr, .max_kbps = 64}, false, "ABR capped"},
        {{.rate = 44100, .quality = 5, .rate_mode = kVbrMtrh, .vbr_level = 2}, true, "VBR new -V2"},
    };
    for (const auto& c : cases) run_frames(c, 10);
}

// Non-finite and absurdly large lines (float input far beyond full scale)
// still give frames that fit and decode.
TEST(FrameLoops, NonFiniteAndHugeSpectraStayCodable) {
    for (int quality : {9, 3}) {
        Encoder e(Config{.quality = quality});
        EncoderState& st = e.st();
        MaskingResult ratio[2][2];
        const float nan = std::numeric_limits<float>::quiet_NaN();
        float pe[2][2] = {{nan, 1e30f}, {-5.0f, 700}};  // the model's figures may be broken too
        float ser[2] = {nan, 2.0f};
        st.drv.frame.mode_extension = 0;  // left/right: both channels carry the signal
        for (int f = 0; f < 4; ++f) {
            for (int gr = 0; gr < 2; ++gr)
                for (int ch = 0; ch < 2; ++ch) {
                    GranuleInfo& gi = st.quant.l3_side.granules[gr][ch];
                    gi.block_type = 0;
                    for (int i = 0; i < 576; ++i) gi.xr[i] = (i % 2 ? 1e12f : -3e9f) / (1 + i);
                    gi.xr[5] = std::numeric_limits<float>::quiet_NaN();
                    gi.xr[6] = std::numeric_limits<float>::infinity();
                    gi.xr[7] = -std::numeric_limits<float>::infinity();
                }
            cbr_frame_loop(rate_control_view(st), pe, ser, ratio);
            expect_frame_consistent(st);
            for (int gr = 0; gr < 2; ++gr)
                for (int ch = 0; ch < 2; ++ch) {
                    const GranuleInfo& gi = st.quant.l3_side.granules[gr][ch];
                    EXPECT_EQ(gi.quantized[5], 0);
                    EXPECT_GT(gi.part2_3_length, 0) << "a loud granule is coded, not dropped";
                    for (int q : gi.quantized) ASSERT_LE(q, 8206);
                }
        }
    }
}

// With a full reservoir at 320 kbit/s a demanding two-channel granule may carry
// more than one channel's 4095 bits, whether it is coded as mid/side or as
// left/right: the granule's ceiling is two channels' worth, each channel keeps
// its own 4095.
TEST(FrameLoops, TwoChannelGranuleDrawsOnAFullReservoirInEitherStereoCoding) {
    for (int mode_extension : {0, 2}) {
        SCOPED_TRACE(mode_extension);
        Encoder e(Config{.kbps = 320, .quality = 5});
        EncoderState& st = e.st();
        st.drv.frame.padding = 0;
        int mean_bits = 0;
        resv_frame_begin(st, mean_bits);
        st.resv.held_bits = st.resv.resv_max;
        std::mt19937 rng(7);
        MaskingResult ratio[2][2];
        const float pe[2][2] = {{3000, 3000}, {3000, 3000}};
        const float ser[2] = {0.5f, 0.5f};  // nothing moves from side to mid
        for (int gr = 0; gr < 2; ++gr)
            for (int ch = 0; ch < 2; ++ch) {
                GranuleInfo& gi = st.quant.l3_side.granules[gr][ch];
                fill_spectrum(gi, rng, 4000.0f, 0);
                fill_masking(gi, st.quant.band_table, ratio[gr][ch]);
                for (float& a : ratio[gr][ch].allowed_l) a *= 1e-4f;  // far more than the mean to mask
            }
        st.drv.frame.mode_extension = mode_extension;
        cbr_frame_loop(rate_control_view(st), pe, ser, ratio);
        expect_frame_consistent(st);
        const auto& g = st.quant.l3_side.granules[0];
        const int granule_bits = g[0].part2_3_length + g[0].part2_length + g[1].part2_3_length + g[1].part2_length;
        EXPECT_GT(granule_bits, kMaxChannelGranuleBits);
        EXPECT_LE(granule_bits, granule_bit_ceiling(2));
    }
}

struct CompareCase {
    int method;
    // best, then candidate: bands_over, over_sum, total, max, over_square_sum, bits
    int b_over;
    float b_sum, b_total, b_max;
    int b_sq, b_bits;
    int n_over;
    float n_sum, n_total, n_max;
    int n_sq, n_bits;
    bool better;
};

TEST(NoiseMeasures, EachMeasureDecidesAsDefined) {
    const CompareCase cases[] = {
        // 0: bands over, then over sum, then total
        {0, 3, 1.0f, -5, 0.5f, 0, 0, 2, 9.0f, 9, 2.0f, 0, 0, true},
        {0, 3, 1.0f, -5, 0.5f, 0, 0, 3, 0.9f, 9, 2.0f, 0, 0, true},
        {0, 3, 1.0f, -5, 0.5f, 0, 0, 3, 1.0f, -6, 2.0f, 0, 0, true},
        {0, 3, 1.0f, -5, 0.5f, 0, 0, 3, 1.0f, -5, 0.1f, 0, 0, false},
        // 1 max, 2 total, 3 both
        {1, 0, 0, -5, 0.5f, 0, 0, 9, 9, 9, 0.4f, 0, 0, true},
        {2, 0, 0, -5, 0.5f, 0, 0, 9, 9, -6, 9.0f, 0, 0, true},
        {3, 0, 0, -5, 0.5f, 0, 0, 0, 0, -6, 0.6f, 0, 0, false},
        {3, 0, 0, -5, 0.5f, 0, 0, 0, 0, -6, 0.4f, 0, 0, true},
        // 4, candidate within its allowance
        {4, 0, 0, -5, 0.3f, 0, 0, 0, 0, 9, -0.5f, 0, 0, true},     // best clearly over
        {4, 0, 0, -5, -0.4f, 0, 0, 0, 0, -6, -0.5f, 0, 0, true},   // both under, less total
        {4, 0, 0, -5, -0.4f, 0, 0, 0, 0, -4, -0.5f, 0, 0, false},
        {4, 0, 1, -5, 0.1f, 0, 0, 0, 0, -4.5f, -0.1f, 0, 0, true},  // best slightly over
        // 4, candidate over its allowance
        {4, 0, 1, -5, 0.25f, 0, 0, 0, 0.5f, -5.6f, 0.3f, 0, 0, true},
        {4, 0, 1, -5, 0.18f, 0, 0, 0, 0.7f, -6.5f, 0.3f, 0, 0, true},   // second rule: -5.1 < -3
        {4, 0, 1, -5, 0.18f, 0, 0, 0, 1.3f, -5.5f, 0.3f, 0, 0, false},  // -2.9 not below -3
        {4, 0, 1, -5, 0.1f, 0, 0, 0, 0, -9, 0.3f, 0, 0, false},
        // 5 over sum then total; 6 over sum, max, total (ties count as better)
        {5, 0, 1.0f, -5, 0, 0, 0, 0, 1.0f, -6, 0, 0, 0, true},
        {5, 0, 1.0f, -5, 0, 0, 0, 0, 1.1f, -9, 0, 0, 0, false},
        {6, 0, 1.0f, -5, 0.2f, 0, 0, 0, 1.0f, -5, 0.2f, 0, 0, true},
        {6, 0, 1.0f, -5, 0.2f, 0, 0, 0, 1.0f, -9, 0.3f, 0, 0, false},
        // 7 either fewer bands over or less over sum
        {7, 2, 1.0f, -5, 0, 0, 0, 3, 0.5f, 0, 0, 0, 0, true},
        {7, 2, 1.0f, -5, 0, 0, 0, 3, 1.5f, 0, 0, 0, 0, false},
        // 9: best within allowance: noise and bits weighed together; else squares then bits
        {9, 0, 0, -5, -0.5f, 0, 100, 0, 0, -5, -0.6f, 0, 101, true},
        {9, 0, 0, -5, -0.5f, 0, 100, 0, 0, -5, -0.4f, 0, 90, true},    // 86 <= 95
        {9, 0, 0, -5, -0.5f, 0, 100, 0, 0, -5, -0.4f, 0, 100, false},  // 96 > 95
        {9, 0, 0, -5, -0.5f, 0, 100, 0, 0, -5, 0.1f, 0, 10, false},    // over its allowance
        {9, 2, 0, -5, 0.5f, 40, 100, 2, 0, -5, 0.5f, 40, 99, true},
        {9, 2, 0, -5, 0.5f, 40, 100, 1, 0, -5, 0.1f, 41, 10, false},
        {12, 2, 0, -5, 0.5f, 40, 100, 2, 0, -5, 0.5f, 39, 200, true},  // unknown: as 9
    };
    GranuleInfo gi;
    float distortion[39] = {};
    for (const auto& c : cases) {
        NoiseResult b, n;
        b.bands_over = c.b_over, b.over_sum = c.b_sum, b.total = c.b_total, b.max = c.b_max;
        b.over_square_sum = c.b_sq, b.bits = c.b_bits;
        n.bands_over = c.n_over, n.over_sum = c.n_sum, n.total = c.n_total, n.max = c.n_max;
        n.over_square_sum = c.n_sq, n.bits = c.n_bits;
        EXPECT_EQ(quant_compare(c.method, b, n, gi, distortion), c.better)
            << "measure " << c.method << " best max " << c.b_max << " candidate max " << c.n_max;
    }
}

TEST(NoiseMeasures, MeasureEightRatesTheDistortionShape) {
    GranuleInfo gi;
    gi.psy_band_limit = 3;
    NoiseResult b, n;
    b.max = 0.5f;
    // Distortions of exactly 1 give log10(1) = 0 each: the floor 1e-20 remains.
    float at_limit[39] = {1.0f, 1.0f, 1.0f};
    EXPECT_TRUE(quant_compare(8, b, n, gi, at_limit));
    EXPECT_FLOAT_EQ(n.max, 1e-20f);
    // One band four times over: log10(0.632 * 64 + 0.368) ~ 1.61, no longer better.
    float over[39] = {4.0f, 1.0f, 1.0f};
    EXPECT_FALSE(quant_compare(8, b, n, gi, over));
    EXPECT_NEAR(n.max, std::log10(0.632 * 64 + 0.368), 1e-5);
}

// A target the scalefactors alone would exceed: the shaping stops at once and
// the inner loop's result stands.
TEST(OuterIteration, TargetBelowScalefactorCostKeepsInnerResult) {
    Encoder e(Config{.quality = 3});
    EncoderState& st = e.st();
    Prepared a = prepared_granule(e, 60);
    Prepared b = prepared_granule(e, 60);
    st.quant.start_gain[0] = 200;
    st.quant.step_size[0] = 4;
    const int inner_bits = inner_iteration(rate_control_view(st), a.gi, 12, 0, a.mag34);
    st.quant.start_gain[0] = 200;
    st.quant.step_size[0] = 4;
    st.cfg.noise_shaping_refine = 0;
    outer_iteration(rate_control_view(st), b.gi, b.xmin, b.mag34, 0, 12);
    EXPECT_EQ(b.gi.part2_3_length, inner_bits);
    EXPECT_EQ(b.gi.global_gain, a.gi.global_gain);
    EXPECT_EQ(b.gi.part2_length, 0);
    for (int sf : b.gi.scalefac) EXPECT_EQ(sf, 0);
}

// Amplification mode 3 searches twice (square-root trigger, then refining from
// the best with the plain trigger); the result must still fit and match its gains.
TEST(OuterIteration, RefiningModeStaysConsistent) {
    for (int refine_bits : {0, 2}) {
        Encoder e(Config{.quality = 2});
        EncoderState& st = e.st();
        st.cfg.noise_shaping_amplification = 3;
        st.cfg.noise_shaping_refine = refine_bits;
        for (int block_type : {0, 2}) {
            Prepared p = prepared_granule(e, 70 + block_type, block_type);
            st.quant.start_gain[0] = 180;
            st.quant.step_size[0] = 4;
            outer_iteration(rate_control_view(st), p.gi, p.xmin, p.mag34, 0, 1000);
            EXPECT_LE(p.gi.part2_3_length + p.gi.part2_length, 1000);
            SideInfo side;
            side.granules[0][0] = p.gi;
            expect_quantization_matches_gains(side, 0, 0);
        }
    }
}

// The old VBR search keeps the bit counts of its trials' gain searches; the
// bytes are those it wrote when it counted every gain again. The sweep, the
// drums and the speech leave granules without big values at these levels,
// whose region split the kept counts must leave as a count would have.
namespace {

struct OldVbrCase {
    const char* name;
    const char* clip;
    int level;
    const char* digest;
    int quality = -1;  // -1: the level's own
};

void PrintTo(const OldVbrCase& c, std::ostream* os) { *os << c.name; }

class OldVbrSearch : public ::testing::TestWithParam<OldVbrCase> {};

TEST_P(OldVbrSearch, KeepsTheBytesOfCountingEveryGain) {
    const OldVbrCase& c = GetParam();
    const std::string digest = tuvo::test::clip_encode_digest(c.clip, 4.0, [&c](EncoderParams& g) {
        tuvo::test::vbr(g, kVbrRh, c.level);
        if (c.quality >= 0) enc_set_quality(g, c.quality);
    });
    EXPECT_EQ(digest, c.digest) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Levels, OldVbrSearch,
    ::testing::Values(
        OldVbrCase{"sweep_v5", "sweep_log_20-20k.wav", 5,
                   "2408f61bc56e4115b0a25d48885a99270c86f563d218d7d7bb9c18cdd1b11dd5"},
        OldVbrCase{"sweep_v9", "sweep_log_20-20k.wav", 9,
                   "e057b25e465fa6db8518f2be7cd11b704e5653c10cfbef8e02da669ca7da4f12"},
        OldVbrCase{"drums_v9", "drum_loop.wav", 9, "9b6bc6f66fcb3a31960aa3b02f66099508d46612c42ef15352b4d6ba616e4bd3"},
        OldVbrCase{"speech_v5", "speech_mono_48k.wav", 5,
                   "a0f1dd2c7023b6744fd543220c6c1d23ae066145bfca31593e4a5a694eafe678"},
        OldVbrCase{"piano_v0", "piano_solo.wav", 0, "24c8e27521e687501b8fd525666c4575f4514dd7f5b81b4857ee1334130d5edd"},
        // Half steps, amplification of the worst band and the
        // region cache: the searches of -q 0 and -q 1.
        OldVbrCase{"piano_v2_q0", "piano_solo.wav", 2,
                   "b2dd3b1377d926f3e3ed75a6e9d615de64d36ed33535f04fb9dac0f70dd32f40", 0},
        OldVbrCase{"drums_v4_q1", "drum_loop.wav", 4,
                   "96a5f86b0f04376f64d6839aa74207128dd129524f0d0545f3bcdb2deeb2dcd6", 1}),
    [](const ::testing::TestParamInfo<OldVbrCase>& info) { return info.param.name; });

}  // namespace
