// Quantizer kernels, granule preparation, allowed noise, noise measurement
// with its cache, and bit targets.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "encoder/fast_log.h"
#include "encoder/huffman.h"
#include "encoder/loops.h"
#include "encoder/quantize.h"
#include "encoder/state.h"
#include "tables/standard_tables.h"
#include "tuvo/encoder.h"

using namespace tuvo;
using namespace tuvo::enc;

namespace {

struct Encoder {
    EncoderParams* gfp = nullptr;
    explicit Encoder(int rate = 44100, int kbps = 128, int quality = 5) {
        gfp = enc_create();
        enc_set_input_rate(*gfp, rate);
        enc_set_output_rate(*gfp, rate);
        enc_set_bitrate_kbps(*gfp, kbps);
        enc_set_quality(*gfp, quality);
        EXPECT_EQ(enc_init_params(*gfp), 0);
    }
    ~Encoder() { enc_close(*gfp); }
    EncoderState& st() { return *gfp->state; }
};

// Dequantized magnitude the decoder reconstructs for entry i of gi.
double dequant(const GranuleInfo& gi, int i, int q) {
    const int s = effective_gain(gi, i);
    return std::pow(q, 4.0 / 3.0) * std::pow(2.0, 0.25 * (s - 210));
}

}  // namespace

TEST(QuantizerTables, MatchTheirFormulas) {
    build_quantizer_tables();
    for (int i : {0, 1, 2, 100, 8206, 8207})
        EXPECT_FLOAT_EQ(pow_4_3_table[i], static_cast<float>(std::pow(i, 4.0 / 3.0))) << i;
    EXPECT_FLOAT_EQ(inv_gain_table[210], 1.0f);
    EXPECT_FLOAT_EQ(inv_gain_table[0], static_cast<float>(std::pow(2.0, 0.1875 * 210)));
    EXPECT_FLOAT_EQ(gain_table[326], 1.0f);
    EXPECT_FLOAT_EQ(gain_table[116 + 210], 1.0f);  // band gain 210 dequantizes by 1
    EXPECT_FLOAT_EQ(round_adjust_table[0], 0.0f);
}

TEST(QuantizeKernels, IsoRoundsNearestAfterOffset) {
    build_quantizer_tables();
    // Explicit half-way points: x - 0.0946 exactly at .5 rounds to even.
    const float mags[] = {0.5f, 0.5945f, 0.5947f, 1.0f, 1.5945f, 1.5947f, 0.0f};
    const int expect[] = {0, 0, 1, 1, 1, 2, 0};
    int out[8] = {};
    quantize_iso(7, mags, out, 1.0f);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(out[i], expect[i]) << mags[i];
    }

    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(0.0f, 8000.0f);
    std::vector<float> m(1000);
    std::vector<int> q(1000);
    for (auto& v : m) v = d(rng);
    quantize_iso(998, m.data(), q.data(), 0.75f);  // not a multiple of the block size
    for (int i = 0; i < 998; ++i) {
        const double x = static_cast<double>(0.75f * m[i]);
        EXPECT_NEAR(q[i], std::nearbyint(x - 0.0946), 0.0) << x;
    }
}

// The table rule picks the level nearest in the reconstructed (x^(4/3)) domain.
TEST(QuantizeKernels, TableRoundsToNearestReconstruction) {
    build_quantizer_tables();
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> d(0.0f, 3000.0f);
    int differ_from_iso = 0;
    for (int k = 0; k < 20000; ++k) {
        const float m = d(rng) * (k < 10000 ? 0.001f : 1.0f);  // many small values too
        int t = 0, iso = 0;
        quantize_table(1, &m, &t, 1.0f);
        quantize_iso(1, &m, &iso, 1.0f);
        const double x43 = std::pow(static_cast<double>(m), 4.0 / 3.0);
        const int lo = static_cast<int>(std::floor(m));
        const double mid = 0.5 * (std::pow(lo, 4.0 / 3.0) + std::pow(lo + 1, 4.0 / 3.0));
        const int expect = x43 >= mid ? lo + 1 : lo;
        // Only where x^(4/3) sits on the midpoint within float precision may they differ.
        if (t != expect) {
            EXPECT_NEAR(x43, mid, 1e-4 * mid) << m;
        }
        differ_from_iso += t != iso;
    }
    EXPECT_GT(differ_from_iso, 0);  // the two rules really are different
}

// The kernel picked for this processor must round exactly as the portable one,
// also next to the rounding midpoints and for block sizes that leave a remainder.
TEST(QuantizeKernels, SelectedTableKernelEqualsThePortableOne) {
    build_quantizer_tables();
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(0.0f, 1.0f);
    std::vector<float> m(4096);
    for (int round = 0; round < 50; ++round) {
        for (size_t i = 0; i < m.size(); ++i) {
            const int n = static_cast<int>(d(rng) * 200);
            const double mid = std::pow(0.5 * (std::pow(n, 4.0 / 3.0) + std::pow(n + 1, 4.0 / 3.0)), 0.75);
            // A quarter exactly beside a midpoint, a quarter in the zero region, the rest anywhere.
            m[i] = i % 4 == 0 ? std::nextafter(static_cast<float>(mid), i % 8 ? 0.0f : 1e9f)
                 : i % 4 == 1 ? d(rng) * 0.6f
                              : d(rng) * 300.0f;
        }
        const float step = round % 2 ? 1.0f : 0.5f + d(rng);  // 1: the midpoints stay midpoints
        for (int count : {4096, 4094, 18, 8, 6}) {
            std::vector<int> fast(count), portable(count);
            quantize_table(count, m.data(), fast.data(), step);
            quantize_table_portable(count, m.data(), portable.data(), step);
            ASSERT_EQ(fast, portable) << "round " << round << " count " << count;
        }
    }
}

TEST(QuantizeKernels, ZeroOneAgreesWithIsoBelowOneAndAHalf) {
    build_quantizer_tables();
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(0.0f, 1.2f);
    for (int k = 0; k < 5000; ++k) {
        const float m = d(rng);
        int a = 0, b = 0;
        quantize_01(1, &m, &a, 0.9f);
        quantize_iso(1, &m, &b, 0.9f);
        if (std::fabs(0.9f * m - 0.5946f) > 1e-5f) {
            EXPECT_EQ(a, b) << m;
        }
    }
}

TEST(Mag34, SumAndMaximum) {
    const float xr[5] = {-16.0f, 1.0f, 0.0f, 81.0f, -0.5f};
    float mag[5];
    float mx = 0.0f;
    const float sum = compute_mag34(xr, mag, 5, &mx);
    EXPECT_FLOAT_EQ(sum, 98.5f);
    EXPECT_FLOAT_EQ(mag[0], 8.0f);
    EXPECT_FLOAT_EQ(mag[3], 27.0f);
    EXPECT_FLOAT_EQ(mx, 27.0f);
}

TEST(AthAdjustLevel, FactorOneShiftsByFixedOffsetAndZeroGivesFloor) {
    fast_log_init();
    const float floor_db = -10.0f;
    // k = 1: the band value keeps its level, shifted by 90.30873 - 94.82445 dB.
    EXPECT_NEAR(ath_adjust_level(1.0f, 1e-3f, floor_db), 1e-3 * std::pow(10.0, -0.451572), 1e-8);
    // k = 0 (factor 0, or so small that k goes negative): the floor only.
    const double floor_only = std::pow(10.0, 0.1 * (floor_db - 4.51572));
    EXPECT_NEAR(ath_adjust_level(0.0f, 5.0f, floor_db), floor_only, 1e-6 * floor_only);
    EXPECT_NEAR(ath_adjust_level(1e-8f, 5.0f, floor_db), floor_only, 1e-6 * floor_only);
    // In between the level is pulled towards the floor.
    const float half = ath_adjust_level(0.1f, 1e-3f, floor_db);
    EXPECT_GT(half, 1e-3 * std::pow(10.0, -0.451572));
    EXPECT_LT(half, floor_only);
}

TEST(BandAth, ComputedPerBandAndDisabledGivesTiny) {
    Encoder e;
    const AthRecord& ath = e.st().psy.ath;
    // Band values are minima of the curve: the 3-4 kHz dip is the lowest long band.
    float lowest = 1e30f;
    int at = -1;
    for (int b = 0; b < 22; ++b)
        if (ath.long_band_ath[b] < lowest) lowest = ath.long_band_ath[b], at = b;
    const auto& lb = e.st().quant.band_table.long_bounds;
    const double f_lo = lb[at] * 44100.0 / 1152, f_hi = lb[at + 1] * 44100.0 / 1152;
    EXPECT_LT(f_lo, 4500.0);
    EXPECT_GT(f_hi, 2500.0);
    // Short band values carry the band width.
    EXPECT_GT(ath.short_band_ath[5], 0.0f);
    EXPECT_LT(ath.floor_db, 10.0f * std::log10(lowest) + 1.0f);

    EncoderParams* g = enc_create();
    enc_set_bitrate_kbps(*g, 128);
    enc_set_ath_disabled(*g, 1);
    ASSERT_EQ(enc_init_params(*g), 0);
    for (float v : g->state->psy.ath.long_band_ath) {
        EXPECT_EQ(v, 1e-37f);
    }
    for (float v : g->state->psy.ath.psfb12_ath) {
        EXPECT_EQ(v, 1e-37f);
    }
    enc_close(*g);
}

TEST(BandMaskFactors, FromTuningBitFields) {
    EncoderParams* g = enc_create();
    enc_set_bitrate_kbps(*g, 128);
    // bass +4 (1 dB), alto -8 (-2 dB), treble +2, sfb21 -2 quarter decibels.
    const int bits = (4 << 2) | ((64 - 8) << 8) | (2 << 14) | ((64 - 2) << 20);
    enc_set_kp_tuning_bits(*g, bits);
    ASSERT_EQ(enc_init_params(*g), 0);
    const QuantState& q = g->state->quant;
    if (g->psy_model_kind == 2) {
        EXPECT_NEAR(q.band_mask_factor_long[0], std::pow(10.0, 0.1), 1e-5);
        EXPECT_NEAR(q.band_mask_factor_long[7], std::pow(10.0, -0.2), 1e-5);
        EXPECT_NEAR(q.band_mask_factor_long[20], std::pow(10.0, 0.05), 1e-5);
        EXPECT_NEAR(q.band_mask_factor_long[21], std::pow(10.0, 0.05 - 0.05), 1e-5);
        EXPECT_NEAR(q.band_mask_factor_short[5], std::pow(10.0, 0.1), 1e-5);
        EXPECT_NEAR(q.band_mask_factor_short[6], std::pow(10.0, -0.2), 1e-5);
        EXPECT_NEAR(q.band_mask_factor_short[12], 1.0, 1e-5);
    }
    enc_close(*g);
}

struct LayoutCase {
    int block_type, mixed, band21;
    int long_band_limit, short_band_start, psy_long_limit, sfb_count, psy_band_limit, sfb_split;
};

TEST(InitGranule, LayoutByBlockType) {
    Encoder e;  // MPEG-1: two granules per frame
    const LayoutCase cases[] = {
        {0, 0, 0, 21, 12, 21, 21, 21, 11},  {0, 0, 1, 21, 12, 22, 21, 22, 11},
        {1, 0, 0, 21, 12, 21, 21, 21, 11},  {3, 0, 1, 21, 12, 22, 21, 22, 11},
        {2, 0, 0, 0, 0, 0, 36, 36, 18},     {2, 0, 1, 0, 0, 0, 36, 39, 18},
        {2, 1, 0, 8, 3, 8, 35, 35, 17},     {2, 1, 1, 8, 3, 8, 35, 38, 17},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "block " << c.block_type << " mixed " << c.mixed << " band21 " << c.band21);
        e.st().quant.search[0].code_band21 = c.band21;
        GranuleInfo gi;
        gi.block_type = c.block_type;
        gi.mixed_block_flag = c.mixed;
        gi.scalefac[4] = 9;
        gi.global_gain = 17;
        init_granule(*e.gfp, e.st(), gi);
        EXPECT_EQ(gi.long_band_limit, c.long_band_limit);
        EXPECT_EQ(gi.short_band_start, c.short_band_start);
        EXPECT_EQ(gi.psy_long_limit, c.psy_long_limit);
        EXPECT_EQ(gi.sfb_count, c.sfb_count);
        EXPECT_EQ(gi.psy_band_limit, c.psy_band_limit);
        EXPECT_EQ(gi.sfb_split, c.sfb_split);
        EXPECT_EQ(gi.global_gain, 210);
        EXPECT_EQ(gi.scalefac[4], 0);
        EXPECT_EQ(gi.last_nonzero, 575);
        int total = 0;
        for (int w : gi.band_width) total += w;
        EXPECT_EQ(total, 576);
    }
    e.st().quant.search[0].code_band21 = 0;
}

TEST(InitGranule, ShortSpectrumReorderedByBandAndWindow) {
    Encoder e;
    const auto& sb = e.st().quant.band_table.short_bounds;
    for (int mixed : {0, 1}) {
        GranuleInfo gi;
        gi.block_type = 2;
        gi.mixed_block_flag = mixed;
        // Interleaved input: line l of window w at 3l + w; loud, so nothing is cleared.
        for (int l = 0; l < 192; ++l)
            for (int w = 0; w < 3; ++w) gi.xr[3 * l + w] = 1e6f + 1000.0f * w + l;
        init_granule(*e.gfp, e.st(), gi);
        const int first_band = mixed ? 3 : 0;
        if (mixed)
            for (int i = 0; i < 36; ++i) {
                EXPECT_EQ(gi.xr[i], 1e6f + 1000.0f * (i % 3) + i / 3) << i;
            }
        int e_idx = gi.long_band_limit;
        for (int b = first_band; b < 13; ++b) {
            const int width = sb[b + 1] - sb[b];
            for (int w = 0; w < 3; ++w, ++e_idx) {
                EXPECT_EQ(gi.band_width[e_idx], width);
                EXPECT_EQ(gi.band_window[e_idx], w);
                for (int l = 0; l < width; ++l)
                    ASSERT_EQ(gi.xr[3 * sb[b] + w * width + l], 1e6f + 1000.0f * w + sb[b] + l)
                        << "band " << b << " window " << w;
            }
        }
    }
}

TEST(InitGranule, InaudibleTailClearedDownToFirstAudibleLine) {
    Encoder e;
    EncoderState& st = e.st();
    st.psy.ath.level_factor = 1.0f;
    const auto& parts = st.quant.band_table.band21_parts;
    GranuleInfo gi;
    gi.block_type = 0;
    for (int i = 0; i < 576; ++i) gi.xr[i] = 1e-12f;  // inaudible everywhere
    const int loud = parts[3] + 1;                    // one audible line inside part 3
    gi.xr[loud] = 1e6f;
    gi.xr[parts[0] - 1] = 1e-12f;
    init_granule(*e.gfp, st, gi);
    for (int i = loud + 1; i < 576; ++i) {
        EXPECT_EQ(gi.xr[i], 0.0f) << i;
    }
    EXPECT_EQ(gi.xr[loud], 1e6f);
    for (int i = parts[0]; i < loud; ++i) EXPECT_EQ(gi.xr[i], 1e-12f) << i;  // below the stop: kept
}

TEST(AllowedNoise, MaskingScaledByEnergyAndFloorAtAth) {
    Encoder e;
    EncoderState& st = e.st();
    st.psy.ath.level_factor = 1.0f;
    st.quant.search[0].mask_lowering = 2.0f;
    GranuleInfo gi;
    gi.block_type = 0;
    std::mt19937 rng(5);
    std::normal_distribution<float> d(0.0f, 100.0f);
    for (int i = 0; i < 300; ++i) gi.xr[i] = d(rng);
    init_granule(*e.gfp, st, gi);
    MaskingResult ratio;
    for (int b = 0; b < 22; ++b) {
        ratio.energy_l[b] = 1000.0f;
        ratio.allowed_l[b] = b == 3 ? 0.0f : 10.0f;  // band 3: no masking, ATH only
    }
    float xmin[39];
    const int above = compute_allowed_noise(*e.gfp, st, ratio, gi, xmin);
    const auto& lb = st.quant.band_table.long_bounds;
    int count = 0;
    for (int b = 0; b < 21; ++b) {
        double en = 0;
        for (int i = lb[b]; i < lb[b + 1]; ++i) en += double(gi.xr[i]) * gi.xr[i];
        const double a = st.psy.ath.long_band_ath[b];
        count += en > a;
        const double m = b == 3 ? 0.0 : en * 10.0 / 1000.0 * 2.0;
        EXPECT_NEAR(xmin[b], std::max(a, m) * st.quant.band_mask_factor_long[b], 1e-4 * std::max(a, m)) << b;
    }
    EXPECT_EQ(above, count);
    EXPECT_GT(above, 0);
    EXPECT_EQ(gi.last_nonzero, 299);
}

TEST(AllowedNoise, TemporalMaskingCarriesIntoLaterWindows) {
    Encoder e;
    EncoderState& st = e.st();
    st.psy.ath.level_factor = 1.0f;
    GranuleInfo gi;
    gi.block_type = 2;
    for (int i = 0; i < 576; ++i) gi.xr[i] = (i % 3 == 0) ? 3000.0f : 1.0f;  // window 0 loud
    init_granule(*e.gfp, st, gi);
    MaskingResult ratio;
    for (int b = 0; b < 13; ++b)
        for (int w = 0; w < 3; ++w) {
            ratio.energy_s[b][w] = 1.0f;
            ratio.allowed_s[b][w] = 0.01f;
        }
    float xmin[39];
    compute_allowed_noise(*e.gfp, st, ratio, gi, xmin);
    EXPECT_EQ(gi.last_nonzero, 575);
    ASSERT_EQ(e.gfp->temporal_masking, 1);
    const float decay = st.psy.decay_step;
    ASSERT_GT(decay, 0.0f);
    for (int b = 0; b < 12; ++b) {
        const float x0 = xmin[3 * b], x1 = xmin[3 * b + 1];
        EXPECT_GT(x0, x1);
        // Window 1 alone would be max(ath, e1 * 0.01); the decay lifts it towards window 0.
        double e1 = 0;
        for (int l = 0; l < gi.band_width[3 * b]; ++l) e1 += 1.0;
        const double own = std::max<double>(st.psy.ath.short_band_ath[b], e1 * 0.01) *
                           st.quant.band_mask_factor_short[b];
        EXPECT_NEAR(x1, own + (x0 - own) * decay, 1e-3 * x1) << b;
    }
}

namespace {

// A granule prepared for measurement: random spectrum, quantized at `gain`.
struct Prepared {
    GranuleInfo gi;
    float mag34[576] = {};
    float xmin[39] = {};
};

Prepared prepare(Encoder& e, int block_type, int gain, unsigned seed) {
    Prepared p;
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 300.0f);
    p.gi.block_type = block_type;
    for (int i = 0; i < 400; ++i) p.gi.xr[i] = d(rng) / (1.0f + i / 40.0f);
    init_granule(*e.gfp, e.st(), p.gi);
    compute_mag34(p.gi.xr.data(), p.mag34, 576, &p.gi.mag34_max);
    EXPECT_LE(p.gi.mag34_max * inv_gain_table[gain], 8206.0f) << "gain too fine to code";
    for (auto& x : p.xmin) x = 50.0f;
    p.gi.last_nonzero = 575;
    int k = 575;
    while (k > 0 && p.gi.xr[k] == 0.0f) --k;
    if (block_type != 2) p.gi.last_nonzero = k;
    p.gi.global_gain = gain;
    quantize_bands(e.st(), p.mag34, p.gi, nullptr);
    count_quantized_bits(e.st(), p.gi, nullptr);
    return p;
}

}  // namespace

TEST(MeasureNoise, MatchesDirectReconstruction) {
    Encoder e;
    for (int block_type : {0, 2}) {
        Prepared p = prepare(e, block_type, 200, 11);
        float dist[39];
        NoiseResult r;
        measure_noise(p.gi, p.xmin, dist, r, nullptr);
        // Reference from the decoder's view of every line.
        double total = 0, over = 0, mx = -20;
        int bands_over = 0, sq = 0, j = 0;
        for (int i = 0; i < p.gi.psy_band_limit; ++i) {
            double en = 0;
            for (int l = j; l < j + p.gi.band_width[i]; ++l) {
                double rec = l < p.gi.count1_end ? dequant(p.gi, i, p.gi.quantized[l]) : 0.0;
                if (l > p.gi.last_nonzero) rec = 0.0;
                const double diff = std::fabs(p.gi.xr[l]) - rec;
                en += diff * diff;
            }
            j += p.gi.band_width[i];
            const double noise = std::log10(std::max(en / p.xmin[i], 1e-20));
            EXPECT_NEAR(dist[i], en / p.xmin[i], 1e-3 * (en / p.xmin[i]) + 1e-6) << i;
            total += noise;
            if (noise > 0) {
                over += noise;
                ++bands_over;
                const int t = std::max(1, int(std::floor(10 * noise + 0.5)));
                sq += t * t;
            }
            mx = std::max(mx, noise);
        }
        EXPECT_NEAR(r.total, total, 1e-3 * std::fabs(total) + 1e-3);
        EXPECT_NEAR(r.over_sum, over, 1e-3 * over + 1e-3);
        EXPECT_NEAR(r.max, mx, 1e-3);
        EXPECT_EQ(r.bands_over, bands_over);
        EXPECT_NEAR(r.over_square_sum, sq, 2);
    }
}

TEST(MeasureNoise, SilentGranuleGivesFloorNoise) {
    Encoder e;
    GranuleInfo gi;
    init_granule(*e.gfp, e.st(), gi);
    float xmin[39];
    for (auto& x : xmin) x = 1.0f;
    MaskingResult ratio;
    compute_allowed_noise(*e.gfp, e.st(), ratio, gi, xmin);
    EXPECT_EQ(gi.last_nonzero, 0);
    float dist[39];
    NoiseResult r;
    measure_noise(gi, xmin, dist, r, nullptr);
    EXPECT_FLOAT_EQ(r.max, -20.0f);
    EXPECT_EQ(r.bands_over, 0);
    EXPECT_FLOAT_EQ(r.total, -20.0f * gi.psy_band_limit);
}

TEST(MeasureNoise, CacheReusesBandsWhoseGainDidNotChange) {
    Encoder e;
    Prepared p = prepare(e, 0, 200, 12);
    QuantCache cache{};
    float dist[39];
    NoiseResult first;
    measure_noise(p.gi, p.xmin, dist, first, &cache);
    EXPECT_EQ(cache.cached_gain, 200);
    // Poison band 2's cached energy; a second pass with unchanged gains must use it.
    cache.band_noise[2] = 12345.0f;
    NoiseResult again;
    measure_noise(p.gi, p.xmin, dist, again, &cache);
    EXPECT_FLOAT_EQ(dist[2], 12345.0f / p.xmin[2]);
    // Band 2 amplified: its step changes, so it is measured afresh.
    p.gi.scalefac[2] = 1;
    measure_noise(p.gi, p.xmin, dist, again, &cache);
    EXPECT_NE(dist[2], 12345.0f / p.xmin[2]);
    EXPECT_EQ(cache.band_step[2], effective_gain(p.gi, 2));
}

TEST(QuantizeBands, CacheKeepsUnchangedBandsAndCountOneShortcut) {
    Encoder e;
    Prepared p = prepare(e, 0, 200, 13);
    const auto& lb = e.st().quant.band_table.long_bounds;
    QuantCache cache{};
    float dist[39];
    NoiseResult r;
    count_quantized_bits(e.st(), p.gi, &cache);
    measure_noise(p.gi, p.xmin, dist, r, &cache);
    // Poison band 1; unchanged gain keeps it, a changed scalefactor re-quantizes.
    const std::vector<int> before(p.gi.quantized.begin(), p.gi.quantized.end());
    for (int i = lb[1]; i < lb[2]; ++i) p.gi.quantized[i] = 77;
    quantize_bands(e.st(), p.mag34, p.gi, &cache);
    for (int i = lb[1]; i < lb[2]; ++i) {
        EXPECT_EQ(p.gi.quantized[i], 77);
    }
    p.gi.scalefac[1] = 1;  // step differs from the cache now (mag34 not amplified: fine for this check)
    quantize_bands(e.st(), p.mag34, p.gi, &cache);
    for (int i = lb[1]; i < lb[2]; ++i) {
        EXPECT_EQ(p.gi.quantized[i], before[i]) << i;
    }
    p.gi.scalefac[1] = 0;

    // A coarser global gain: bands at and above count1_band go through the 0/1 rule.
    if (cache.count1_band > 0 && cache.count1_band < 21) {
        p.gi.global_gain = 210;
        quantize_bands(e.st(), p.mag34, p.gi, &cache);
        const float thr = 0.5946f / inv_gain_table[210];
        for (int i = lb[cache.count1_band]; i <= p.gi.last_nonzero; ++i)
            EXPECT_EQ(p.gi.quantized[i], p.mag34[i] >= thr ? 1 : 0) << i;
    }
}

namespace {

// The layouts a granule search meets: block types, mixed blocks, both versions.
struct SearchLayout {
    int rate, kbps, block_type, mixed;
};
constexpr SearchLayout kLayouts[] = {
    {44100, 128, 0, 0}, {44100, 128, 1, 0}, {44100, 128, 2, 0}, {44100, 128, 2, 1},
    {22050, 64, 0, 0},  {22050, 64, 2, 0},  {22050, 64, 2, 1},
};

// A music-like granule of the layout with its mag34, prepared as the loops do.
// Every other line quantizes to about 1 at gain 200, where the half-step
// threshold decides.
Prepared layout_granule(Encoder& e, const SearchLayout& c, std::mt19937& rng) {
    Prepared p;
    std::normal_distribution<float> d(0.0f, 1.0f);
    std::uniform_real_distribution<float> near_one(std::log(0.3f), std::log(3.0f));
    const int top = 200 + static_cast<int>(rng() % 376);
    for (int i = 0; i < top; ++i) {
        const float small = std::pow(std::exp(near_one(rng)) / inv_gain_table[200], 4.0f / 3.0f);
        p.gi.xr[i] = rng() % 2 ? 2000.0f * d(rng) / (1.0f + i / 30.0f) : (rng() % 2 ? small : -small);
    }
    p.gi.block_type = c.block_type;
    p.gi.mixed_block_flag = c.mixed;
    init_granule(*e.gfp, e.st(), p.gi);
    compute_mag34(p.gi.xr.data(), p.mag34, 576, &p.gi.mag34_max);
    for (auto& x : p.xmin) x = 50.0f + static_cast<float>(rng() % 2000);
    int k = 575;
    while (k > 0 && p.gi.xr[k] == 0.0f) --k;
    p.gi.last_nonzero = c.block_type == 2 ? 575 : k;
    p.gi.global_gain = 200;
    return p;
}

// quantize_bands with a cache, entry by entry: an entry whose step the cache
// measured at this gain keeps its values; a long block's entry from the count1
// band up whose step is not finer takes the 0/1 rule; the others the kernel.
// The entry holding line last ends at last's pair, with zeros above unless kept.
std::array<int, 576> reference_bands(const EncoderState& st, const float* mag34, const GranuleInfo& gi,
                                     const QuantCache& cache, uint64_t& kept) {
    std::array<int, 576> out = gi.quantized;
    const float step = inv_gain_table[std::clamp(gi.global_gain, 0, 256)];
    const bool same_gain = cache.cached_gain == gi.global_gain;
    const bool steps_compared = gi.block_type != 2 || same_gain;
    const int last = gi.last_nonzero;
    kept = 0;
    for (int i = 0, j = 0; j < 576; j += gi.band_width[i++]) {
        const int s = effective_gain(gi, i);
        const int measured = cache.band_step[i];
        const bool past = j + gi.band_width[i] > last;
        if (same_gain && measured == s) {
            kept |= uint64_t{1} << i;
            if (past) break;
            continue;
        }
        const bool zero_one =
            steps_compared && cache.count1_band > 0 && i >= cache.count1_band && measured > 0 && s >= measured;
        int n = gi.band_width[i];
        if (past) {
            std::fill(out.begin() + last, out.end(), 0);
            n = std::min((last - j + 2) & ~1, 576 - j);
        }
        for (int l = j; l < j + n; ++l) {
            if (zero_one) quantize_01(1, mag34 + l, &out[l], step);
            else st.quant.quantize_kernel(1, mag34 + l, &out[l], step);
        }
        if (past) break;
    }
    return out;
}

}  // namespace

// Runs of kept, 0/1 and kernel entries in every layout, against the rule
// applied entry by entry; the lines of kept entries hold poison, so a write
// to them shows. One cache serves granules of different highest lines.
TEST(QuantizeBands, CachedRunsFollowTheEntryRule) {
    std::mt19937 rng(77);
    for (const SearchLayout& c : kLayouts) {
        Encoder e(c.rate, c.kbps, 0);
        QuantCache cache{};
        for (int trial = 0; trial < 400; ++trial) {
            Prepared p = layout_granule(e, c, rng);
            GranuleInfo& gi = p.gi;
            for (int i = 0; i < gi.sfb_count; ++i) gi.scalefac[i] = static_cast<int>(rng() % 4);
            gi.scalefac_scale = static_cast<int>(rng() % 2);
            gi.preflag = c.block_type != 2 && rng() % 3 == 0;
            if (c.block_type == 2)
                for (int w = 0; w < 3; ++w) gi.subblock_gain[w] = static_cast<int>(rng() % 2);
            if (c.block_type != 2 && rng() % 2) gi.last_nonzero = static_cast<int>(rng() % 576);
            cache.cached_gain = gi.global_gain + (rng() % 2 ? 0 : -1 - static_cast<int>(rng() % 8));
            for (int i = 0; i < kSfbEntries; ++i) {
                const int s = effective_gain(gi, i);
                cache.band_step[i] = rng() % 3 == 0 ? s : s - 2 + static_cast<int>(rng() % 5);
            }
            cache.count1_band = c.block_type == 0 ? static_cast<int>(rng() % 23) : 0;
            for (int& q : gi.quantized) q = 12345;
            uint64_t want_kept = 0;
            const auto want = reference_bands(e.st(), p.mag34, gi, cache, want_kept);
            const uint64_t kept = quantize_bands(e.st(), p.mag34, gi, &cache);
            ASSERT_EQ(kept, want_kept) << c.rate << " block " << c.block_type << " trial " << trial;
            for (int l = 0; l < 576; ++l)
                ASSERT_EQ(gi.quantized[l], want[l])
                    << c.rate << " block " << c.block_type << " trial " << trial << " line " << l;
        }
    }
}

namespace {

// quantize_and_count as it was before the pass skipped anything: every marked
// entry's lines below the half-step threshold cleared.
int count_with_full_pass(const CodingView& st, const float* mag34, GranuleInfo& gi, QuantCache& cache) {
    const float step = inv_gain_table[std::clamp(gi.global_gain, 0, 256)];
    if (gi.mag34_max > static_cast<float>(kMaxQuantValue) / step) return kLargeBits;
    quantize_bands(st, mag34, gi, &cache);
    const float threshold = 0.634521682242439f / inv_gain_table[std::clamp(gi.global_gain + gi.scalefac_scale, 0, 256)];
    const uint64_t marked = st.quant.search[st.channel].half_step_bands;
    for (int sfb = 0, j = 0; sfb < gi.sfb_count; j += gi.band_width[sfb++])
        if ((marked >> sfb) & 1)
            for (int k = j; k < std::min(j + gi.band_width[sfb], 576); ++k)
                if (mag34[k] < threshold) gi.quantized[k] = 0;
    return count_quantized_bits(st, gi, &cache);
}

// One side of the comparison: a granule under search with its own channel's marks.
struct Search {
    Prepared p;
    QuantCache cache{};
    int channel;
};

}  // namespace

// The outer loop's steps with half steps on (amplification by the largest
// distortion, coarser gains, the switch to the coarser scalefactor scale that
// clears the marks, a return to an earlier best), and a band amplified with its
// mark left as it is: the count that skips entries it cleared already, and
// takes regions the last count found unchanged without comparing them, gives
// the values, tables and bits of the full pass and a full count.
TEST(QuantizeAndCount, HalfStepPassSkipsOnlyWhatItClearedBefore) {
    std::mt19937 rng(99);
    for (const SearchLayout& c : kLayouts) {
        Encoder e(c.rate, c.kbps, 0);
        EncoderState& st = e.st();
        ASSERT_EQ(st.cfg.noise_shaping_refine & 2, 2);
        ASSERT_EQ(st.cfg.noise_shaping_amplification, 2);
        for (int granule = 0; granule < 12; ++granule) {
            Search fast{layout_granule(e, c, rng), {}, 0};
            Search full{fast.p, {}, 1};
            for (ChannelSearch& s : st.quant.search) s.half_step_bands = kEveryEntry;
            Prepared best_fast = fast.p, best_full = full.p;
            for (int step = 0; step < 60; ++step) {
                const int what = static_cast<int>(rng() % 11);
                const int band = static_cast<int>(rng() % fast.p.gi.sfb_count);
                float distortion[kSfbEntries];
                for (float& d : distortion) d = static_cast<float>(rng() % 8);
                for (Search* s : {&fast, &full}) {
                    const RateControlView rc = rate_control_view(st).for_channel(s->channel);
                    GranuleInfo& gi = s->p.gi;
                    if (what < 6) {
                        amplify_bands(rc, gi, distortion, s->p.mag34, 0);
                    } else if (what < 8) {
                        gi.global_gain = std::min(gi.global_gain + 1, 255);
                    } else if (what == 8 && gi.scalefac_scale == 0) {
                        rc.search().half_step_bands = 0;
                        for (int i = 0, j = 0; i < gi.sfb_count; j += gi.band_width[i++]) {
                            if (gi.scalefac[i] & 1)
                                for (int l = j; l < std::min(j + gi.band_width[i], 576); ++l)
                                    s->p.mag34[l] *= 1.29683955465100964055f;
                            gi.scalefac[i] = (gi.scalefac[i] + 1) >> 1;
                        }
                        gi.scalefac_scale = 1;
                    } else if (what == 9) {
                        // The cache stays the search's; the values are the best's.
                        s->p = s == &fast ? best_fast : best_full;
                        if (s == &fast) s->cache.forget_values();
                    } else if (what == 10) {
                        // A band amplified with its mark left as it is.
                        int j = 0;
                        for (int i = 0; i < band; ++i) j += gi.band_width[i];
                        for (int l = j; l < std::min(j + gi.band_width[band], 576); ++l)
                            s->p.mag34[l] *= 1.29683955465100964055f;
                        gi.scalefac[band] += 1;
                    }
                }
                CodingView fast_view(st), full_view(st);
                fast_view.channel = fast.channel;
                full_view.channel = full.channel;
                const int bits = quantize_and_count(fast_view, fast.p.mag34, fast.p.gi, &fast.cache);
                const int want = count_with_full_pass(full_view, full.p.mag34, full.p.gi, full.cache);
                ASSERT_EQ(bits, want) << c.rate << " block " << c.block_type << " step " << step;
                ASSERT_EQ(fast.p.gi.quantized, full.p.gi.quantized) << c.rate << " block " << c.block_type;
                ASSERT_EQ(fast.p.gi.table_select, full.p.gi.table_select);
                ASSERT_EQ(fast.p.gi.big_values, full.p.gi.big_values);
                NoiseResult r;
                measure_noise(fast.p.gi, fast.p.xmin, distortion, r, &fast.cache);
                measure_noise(full.p.gi, full.p.xmin, distortion, r, &full.cache);
                if (rng() % 4 == 0) {
                    best_fast = fast.p;
                    best_full = full.p;
                }
            }
        }
    }
}

TEST(QuantizeBands, LastNonzeroLimitsPairs) {
    Encoder e;
    GranuleInfo gi;
    gi.block_type = 0;
    init_granule(*e.gfp, e.st(), gi);
    float mag34[576];
    for (auto& m : mag34) m = 10.0f;
    gi.global_gain = 210;
    // Odd and even highest lines: both are coded, in whole pairs, nothing above.
    for (int last : {101, 100, 575}) {
        for (bool cached : {false, true}) {
            QuantCache cache{};
            cache.cached_gain = -1;
            gi.quantized.fill(9);
            gi.last_nonzero = last;
            quantize_bands(e.st(), mag34, gi, cached ? &cache : nullptr);
            const int end = std::min(576, (last + 2) & ~1);
            for (int i = 0; i < end; ++i) ASSERT_EQ(gi.quantized[i], 10) << last << " " << i;
            for (int i = end; i < 576; ++i) ASSERT_EQ(gi.quantized[i], 0) << last << " " << i;
        }
    }
}

TEST(MeasureNoise, HighestLineCountsEvenAtAnEvenIndex) {
    Encoder e;
    GranuleInfo gi;
    gi.block_type = 0;
    init_granule(*e.gfp, e.st(), gi);
    gi.xr[100] = 1000.0f;  // the only line, uncoded: all its energy is noise
    gi.last_nonzero = 100;
    float xmin[39];
    for (auto& x : xmin) x = 1.0f;
    float dist[39];
    NoiseResult r;
    measure_noise(gi, xmin, dist, r, nullptr);
    int band = 0;
    while (e.st().quant.band_table.long_bounds[band + 1] <= 100) ++band;
    EXPECT_FLOAT_EQ(dist[band], 1e6f);
}

struct SplitCase {
    int mid, side, mean, limit;
    float ratio;
    int want_mid, want_side;
};

TEST(SplitMsBits, MovesBitsFromSideToMid) {
    const SplitCase cases[] = {
        {1000, 1000, 2000, 4095, 0.5f, 1000, 1000},  // balanced energy: nothing moves
        {1000, 1000, 2000, 4095, 0.0f, 1330, 670},   // f = 0.33: move 330
        {1000, 1000, 2000, 4095, -1.0f, 1500, 500},  // f clamped to 0.5
        {1000, 200, 2000, 4095, 0.0f, 1075, 125},    // side would drop below 125
        {1000, 100, 2000, 4095, 0.0f, 1000, 100},    // side below 125: untouched
        {2500, 1000, 2000, 4095, 0.0f, 2500, 423},   // mid above the mean: side still loses
        {3000, 1000, 8000, 2000, 0.5f, 1500, 500},   // scaled to the limit
        // A two-channel granule may pass one channel's 4095; mid stays within it.
        {4000, 3000, 8000, 7680, 0.0f, 4095, 2905},
    };
    for (const auto& c : cases) {
        int t[2] = {c.mid, c.side};
        split_ms_bits(t, c.mean, c.limit, c.ratio);
        EXPECT_EQ(t[0], c.want_mid) << c.mid << "/" << c.side << " r " << c.ratio;
        EXPECT_EQ(t[1], c.want_side) << c.mid << "/" << c.side << " r " << c.ratio;
    }
}

TEST(GranuleBitCeiling, ChannelsTimesTheChannelLimitUpToWhatAFrameHolds) {
    EXPECT_EQ(granule_bit_ceiling(1), 4095);
    EXPECT_EQ(granule_bit_ceiling(2), 7680);
}

TEST(TargetsFromPe, ExtraBitsFollowEntropyWithinTheReservoir) {
    Encoder e;
    EncoderState& st = e.st();
    const int model = e.gfp->psy_model_kind;
    st.cfg.noise_shaping_refine = 0;
    st.resv.resv_max = 4000;
    st.resv.held_bits = 2000;
    const int mean_bits = 3000;
    int targets[2];
    const float low[2] = {700.0f, 700.0f};
    int max = targets_from_pe(rate_control_view(st), low, targets, mean_bits, 0, 0);
    // Saving 10 % for the reservoir: 2700 over two channels.
    EXPECT_EQ(targets[0], 1350);
    EXPECT_EQ(targets[1], 1350);
    // Two channels: the granule may carry more than one channel's 4095 bits.
    EXPECT_EQ(max, 2700 + std::min(2000, 2400));

    const float high[2] = {2100.0f, 700.0f};
    max = targets_from_pe(rate_control_view(st), high, targets, mean_bits, 0, 0);
    // Wish: 1350 * 3 - 1350 (second model) or (2100 - 750) / 1.4, capped at 3/4 of
    // the mean, then at the 2000 extra bits the reservoir offers.
    const int wish0 = std::min(std::min(model == 2 ? 2700 : 964, mean_bits * 3 / 4), 2000);
    EXPECT_EQ(targets[0], 1350 + wish0);
    EXPECT_EQ(targets[1], 1350);
    EXPECT_LE(targets[0] + targets[1], 2700 + 2000);  // never more than target plus extra
}
