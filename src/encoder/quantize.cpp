// Quantization support: tables, kernels, band ATH, allowed noise and bit
// targets.
#include "quantize.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "config.h"
#include "fast_log.h"
#include "huffman.h"
#include "kernels.h"
#include "psy.h"
#include "quantize_lines.h"
#include "reservoir.h"
#include "tables/standard_tables.h"

namespace tuvo::enc {

// Turns a granule's spectrum into integer magnitudes and works out the noise limits and bit
// budgets that steer the choice of step. quantizer_init comes first: it fills the global tables
// here, the ATH values per band and the kernel pointers that later calls read. For each granule,
// init_granule resets the coding fields and puts short blocks into band order, then
// compute_allowed_noise derives xmin and last_nonzero from that spectrum. quantize_bands relies on
// last_nonzero and works on |xr|^(3/4), reusing entries its cache shows unchanged. targets_from_pe
// and split_ms_bits deal in bit counts only.
float pow_4_3_table[kPow43Size];
float round_adjust_table[kPow43Size];
// The exponent is 3/4 of the dequantizer's 1/4 per gain step, because this multiplier is applied
// to |xr|^(3/4). Gain 210 gives 1; gain 226 gives 2^-3 = 1/8, matching a dequantization step of
// 16, since 16^(3/4) = 8.
float inv_gain_table[257];
// Index 326 holds 1.0, which is band gain 210 after the offset of 116.
float gain_table[374];

void build_quantizer_tables() {
    static std::once_flag once;
    // A second thread that arrives during the build waits for it to finish, so the tables are
    // complete whenever this function returns.
    std::call_once(once, [] {
        for (int i = 0; i < kPow43Size; ++i)
            pow_4_3_table[i] = static_cast<float>(std::pow(static_cast<double>(i), 4.0 / 3.0));
        // Entry 0 has no lower neighbour to take a midpoint with; its zero correction keeps values
        // that round to 0 at 0.
        round_adjust_table[0] = 0.0f;
        for (int i = 1; i < kPow43Size; ++i) {
            const double mid = 0.5 * (static_cast<double>(pow_4_3_table[i - 1]) + pow_4_3_table[i]);
            // Shifts x so that plain rounding at i - 0.5 switches exactly where x^(4/3) crosses
            // the midpoint of levels i - 1 and i. For i = 1 the midpoint is 0.5, reached at x =
            // 0.5^0.75 = 0.5946, so the entry is 0.5 - 0.5946 = -0.0946.
            round_adjust_table[i] = static_cast<float>((i - 0.5) - std::pow(mid, 0.75));
        }
        for (int g = 0; g < 257; ++g)
            inv_gain_table[g] = static_cast<float>(std::pow(2.0, -0.1875 * (g - 210)));
        for (int i = 0; i < 374; ++i)
            gain_table[i] = static_cast<float>(std::pow(2.0, 0.25 * (i - 326)));
    });
}

// ---------------------------------------------------------------- kernels

// Integer part of a float in [2^23, 2^24): its mantissa bits.
static inline int mantissa_int(float t) { return std::bit_cast<int32_t>(t) - 0x4B000000; }

// Nearest integer to x - 0.0946: the double addition puts the rounding point
// there, the single-precision result holds the integer in its mantissa.
static inline int iso_round(float x) {
    // The constant is 2^23 - 0.0946. For x = 0.5 the sum 8388608.4054 narrows to 8388608 and gives
    // 0; for x = 0.6 the sum 8388608.5054 narrows to 8388609 and gives 1. Doing the addition in
    // single precision would round the constant itself and lose the offset.
    return mantissa_int(static_cast<float>(static_cast<double>(x) + 8388607.9054));
}

void quantize_iso(int count, const float* mag34, int* out, float step) {
    int i = 0;
    for (; i + 8 <= count; i += 8)
        for (int k = 0; k < 8; ++k) out[i + k] = iso_round(step * mag34[i + k]);
    for (; i < count; ++i) out[i] = iso_round(step * mag34[i]);
}

// Decides between n and n - 1 by where x^(4/3) lies against the midpoint of
// their reconstruction levels.
static inline int table_round(float x) {
    // Adding 2^23 leaves no fraction bits in a float, so the addition itself rounds to the nearest
    // integer. This first guess can be one too high: x = 1.52 gives n = 2.
    const unsigned n = static_cast<unsigned>(mantissa_int(x + 8388608.0f));
    // The correction is about -0.028 for n = 2, so x = 1.52 becomes 1.492 and the second rounding
    // yields 1. The index is clamped so that large values use the last table entry instead of
    // reading past it.
    const float adjusted = x + round_adjust_table[std::min(n, static_cast<unsigned>(kPow43Size - 1))];
    return mantissa_int(adjusted + 8388608.0f);
}

void quantize_table_portable(int count, const float* mag34, int* out, float step) {
    int i = 0;
    for (; i + 8 <= count; i += 8)
        for (int k = 0; k < 8; ++k) out[i + k] = table_round(step * mag34[i + k]);
    for (; i < count; ++i) out[i] = table_round(step * mag34[i]);
}

#ifdef TUVO_HAVE_X86_64_V3
// The same operations eight lines at a time; the correction table is read by
// a lookup the portable build cannot assume.
TUVO_TARGET_X86_64_V3 void quantize_table_avx2(int count, const float* mag34, int* out, float step) {
    const __m256 vstep = _mm256_set1_ps(step);
    const __m256 magic = _mm256_set1_ps(8388608.0f);
    const __m256i bias = _mm256_set1_epi32(0x4B000000);
    const __m256i top = _mm256_set1_epi32(kPow43Size - 1);
    const SmallFirstLookup correction(round_adjust_table);
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 x = _mm256_mul_ps(vstep, _mm256_loadu_ps(mag34 + i));
        __m256i n = _mm256_sub_epi32(_mm256_castps_si256(_mm256_add_ps(x, magic)), bias);
        // Lines rounding to 0 stay 0 (the correction of 0 is 0): runs of
        // them, common in the upper bands, need no gather.
        if (_mm256_testz_si256(n, n)) {
            // n is already all zeros here, so it doubles as the result for these eight lines.
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), n);
            continue;
        }
        // The unsigned minimum is the same index clamp as in table_round; both have to change
        // together or the two kernels would give different results.
        n = _mm256_min_epu32(n, top);
        const __m256 adjusted = _mm256_add_ps(x, correction(n));
        const __m256i r = _mm256_sub_epi32(_mm256_castps_si256(_mm256_add_ps(adjusted, magic)), bias);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), r);
    }
    // Up to seven leftover lines go through the scalar form, so nothing is read or written past
    // count.
    for (; i < count; ++i) out[i] = table_round(step * mag34[i]);
}
#endif

void quantize_table(int count, const float* mag34, int* out, float step) {
    kernels().quantize_table(count, mag34, out, step);
}

void quantize_01(int count, const float* mag34, int* out, float step) {
    // Comparing against 0.5946 / step is the test step * mag34 >= 0.5946 with the division done
    // once; with step 0.5 the threshold is 1.1892. It is the same 0-to-1 switching point as in the
    // rounding table. Larger values also come out as 1, so this fits only lines known not to
    // exceed 1.
    const float threshold = 0.5946f / step;
    for (int i = 0; i < count; ++i) out[i] = mag34[i] >= threshold ? 1 : 0;
}

namespace {

// Lines [from, count) one at a time, continuing the running sum and maximum.
TUVO_KERNEL_BODY float mag34_lines(const float* xr, float* mag34, int from, int count, float sum, float* mx) {
    for (int i = from; i < count; ++i) {
        const float t = std::fabs(xr[i]);
        sum += t;
        // Two square roots give the 3/4 power without pow: sqrt(t * sqrt(t)) = (t^1.5)^0.5. For t
        // = 16 that is sqrt(16 * 4) = 8.
        const float v = std::sqrt(t * std::sqrt(t));
        mag34[i] = v;
        // The maximum is only ever raised, so the caller must set its start value; init_granule
        // sets mag34_max to 0 for a new granule.
        if (v > *mx) *mx = v;
    }
    return sum;
}

}  // namespace

float mag34_portable(const float* xr, float* mag34, int count, float* mag34_max) {
    return mag34_lines(xr, mag34, 0, count, 0.0f, mag34_max);
}

#ifdef TUVO_HAVE_SSE2
// Square roots four at a time (correctly rounded like the scalar ones); the
// sum keeps its line order, the maximum is the same in any order.
float mag34_sse2(const float* xr, float* mag34, int count, float* mag34_max) {
    float sum = 0.0f;
    float mx = *mag34_max;
    int i = 0;
    if (count >= 4) {
        const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
        __m128 m = _mm_set1_ps(mx);
        alignas(16) float t[4];
        for (; i + 4 <= count; i += 4) {
            const __m128 a = _mm_and_ps(_mm_loadu_ps(xr + i), abs_mask);
            const __m128 v = _mm_sqrt_ps(_mm_mul_ps(a, _mm_sqrt_ps(a)));
            _mm_storeu_ps(mag34 + i, v);
            // With the old maximum as second operand, a NaN in v leaves it in place, just as the
            // scalar test v > *mx does.
            m = _mm_max_ps(v, m);
            _mm_store_ps(t, a);
            // Float addition depends on its order, so the lanes are added one by one; adding four
            // partial sums could differ from the portable kernel in the last bits.
            sum += t[0];
            sum += t[1];
            sum += t[2];
            sum += t[3];
        }
        alignas(16) float lane[4];
        _mm_store_ps(lane, m);
        mx = std::max(std::max(lane[0], lane[1]), std::max(lane[2], lane[3]));
    }
    // The remaining lines, or all of them when count is below 4, continue from the sum and maximum
    // reached so far.
    sum = mag34_lines(xr, mag34, i, count, sum, &mx);
    *mag34_max = mx;
    return sum;
}
#endif

float compute_mag34(const float* xr, float* mag34, int count, float* mag34_max) {
    return kernels().mag34(xr, mag34, count, mag34_max);
}

// ---------------------------------------------------------------- ATH per band

float ath_adjust_level(float adjust, float ath, float floor_db) {
    const float a2 = adjust * adjust;
    double k = 0.0;
    // For a zero or tiny adjust the logarithm is skipped and k stays 0, which is also where the
    // clamp below would end up.
    if (a2 > 1e-20f) {
        // k falls in a straight line with the logarithm of adjust: about 1 for adjust = 1, 0.5 for
        // adjust = 2^-7.5, and 0 from 2^-15 downwards.
        k = 1.0 + 0.033333432113037714 * fast_log2(a2);
        if (k < 0.0) k = 0.0;
    }
    // k scales the distance of this ATH value from floor_db, so a falling adjust flattens the
    // curve towards the floor instead of lowering it evenly. At k = 1 the floor cancels and the
    // result is ath lowered by 4.516 dB; at k = 0 ath no longer matters.
    const double db = (10.0 * fast_log10(ath) - floor_db) * k + (floor_db + 90.30873 - 94.82445);
    return static_cast<float>(std::pow(10.0, 0.1 * db));
}

void compute_band_ath(const EncoderConfig& cfg, const ScalefactorBandTable& bt, AthRecord& ath) {
    const double offset = cfg.psy_model_kind == 2 ? 100.0 : 114.0;
    const double rate = cfg.output_rate;
    auto level = [&](double f_hz) {
        // ath_level_adjust is added after the division by 10, so one unit of it is a factor of ten
        // in power, or 10 dB.
        return std::pow(10.0, (ath_formula(static_cast<float>(f_hz), cfg) - offset) / 10.0 + cfg.ath_level_adjust);
    };
    // Smallest ATH over lines [lo, hi); line i lies at i * rate / divisor Hz.
    auto band_min = [&](int lo, int hi, double divisor) {
        double m = 1e99;
        for (int i = lo; i < hi; ++i) m = std::min(m, level(i * rate / divisor));
        return m;
    };

    for (int b = 0; b < kLongBands; ++b) {
        const int lo = bt.long_bounds[b], hi = bt.long_bounds[b + 1];
        double v = band_min(lo, hi, 1152.0);
        if (cfg.psy_model_kind == 1) v *= (hi - lo);
        ath.long_band_ath[b] = static_cast<float>(v);
    }
    for (int p = 0; p < kPsfbParts; ++p)
        ath.psfb21_ath[p] = static_cast<float>(band_min(bt.band21_parts[p], bt.band21_parts[p + 1], 1152.0));
    for (int b = 0; b < kShortBands; ++b) {
        const int lo = bt.short_bounds[b], hi = bt.short_bounds[b + 1];
        // The minimum is a value per line; multiplying by the width makes it comparable with the
        // band energy that compute_allowed_noise sums over all lines of one window.
        ath.short_band_ath[b] = static_cast<float>(band_min(lo, hi, 384.0) * (hi - lo));
    }
    // Every part of short band 12 is scaled by the width of the whole band, not by its own.
    const int width12 = bt.short_bounds[13] - bt.short_bounds[12];
    for (int p = 0; p < kPsfbParts; ++p)
        ath.psfb12_ath[p] = static_cast<float>(
            band_min(bt.short_band12_parts[p], bt.short_band12_parts[p + 1], 384.0) * width12);

    // The disabled ATH is a tiny positive number rather than zero because ath_adjust_level takes
    // its logarithm. floor_db is still computed from the curve below.
    if (cfg.ath_disabled) {
        std::fill(std::begin(ath.long_band_ath), std::end(ath.long_band_ath), 1e-37f);
        std::fill(std::begin(ath.short_band_ath), std::end(ath.short_band_ath), 1e-37f);
        std::fill(std::begin(ath.psfb21_ath), std::end(ath.psfb21_ath), 1e-37f);
        std::fill(std::begin(ath.psfb12_ath), std::end(ath.psfb12_ath), 1e-37f);
    }
    ath.floor_db = static_cast<float>(10.0 * std::log10(level(-1.0)));
}

// Per-band masking tweaks of the second model: four signed 6-bit fields in
// quarter decibels (bass, alto, treble, band 21).
static void compute_band_mask_factors(const EncoderConfig& cfg, QuantState& q) {
    // Neutral factors are set first, so every other model kind leaves xmin unscaled.
    q.band_mask_factor_long.fill(1.0f);
    q.band_mask_factor_short.fill(1.0f);
    if (cfg.psy_model_kind != 2) return;
    auto field = [&](int pos) {
        int v = (cfg.kp_tuning_bits >> pos) & 63;
        // Undoes the sign of a 6-bit two's complement field: 40 becomes -24, which is -6 dB or a
        // factor of about 0.25. The range is -8 to +7.75 dB.
        if (v >= 32) v -= 64;
        return static_cast<float>(std::pow(10.0, 0.025 * v));
    };
    const float bass = field(2), alto = field(8), treble = field(14), sfb21 = field(20);
    for (int b = 0; b <= 6; ++b) q.band_mask_factor_long[b] = bass;
    for (int b = 7; b <= 13; ++b) q.band_mask_factor_long[b] = alto;
    for (int b = 14; b <= 20; ++b) q.band_mask_factor_long[b] = treble;
    // The last field is relative to treble: +1 dB of treble and -2 dB here leave band 21 at -1 dB.
    q.band_mask_factor_long[21] = treble * sfb21;
    for (int b = 0; b <= 5; ++b) q.band_mask_factor_short[b] = bass;
    for (int b = 6; b <= 10; ++b) q.band_mask_factor_short[b] = alto;
    q.band_mask_factor_short[11] = treble;
    q.band_mask_factor_short[12] = treble * sfb21;
}

void quantizer_init(const EncoderConfig& cfg, QuantState& q, AthRecord& ath, RegionSplitTable& region_split) {
    // A second call returns without reading cfg, so a changed configuration has no effect on a
    // state that is already initialised.
    if (q.initialised) return;
    q.initialised = 1;
    q.l3_side.main_data_begin = 0;
    compute_band_ath(cfg, q.band_table, ath);
    build_quantizer_tables();
    build_region_table(q.band_table, region_split);
    // quantize_bands calls the quantizer through this pointer, so it must be set before the first
    // granule is quantized.
    q.quantize_kernel = cfg.quantization == 1 ? kernels().quantize_table : quantize_iso;
    q.mag34_kernel = kernels().mag34;
    for (ChannelSearch& search : q.search) search.code_band21 = cfg.code_band21_vbr;
    compute_band_mask_factors(cfg, q);
}

// ---------------------------------------------------------------- granule preparation

// Lowest lines of a granule below the ATH are cleared from the top of band 21
// (or short band 12 per window) downwards, up to the first audible line.
static void clear_inaudible_tail(const RateControlView& rc, GranuleInfo& gi) {
    const AthRecord& ath = rc.psy.ath;
    const ScalefactorBandTable& bt = rc.quant.band_table;
    const float lf = ath.level_factor;
    if (gi.block_type != 2) {
        const float factor = rc.quant.band_mask_factor_long[21];
        for (int p = kPsfbParts - 1; p >= 0; --p) {
            float thr = ath_adjust_level(lf, ath.psfb21_ath[p], ath.floor_db);
            if (factor != 0.0f) thr *= factor;
            for (int j = bt.band21_parts[p + 1] - 1; j >= bt.band21_parts[p]; --j) {
                // The first line that reaches the threshold ends the whole function. Quiet lines
                // below it are kept, because only an unbroken run at the top may be cleared.
                if (std::fabs(gi.xr[j]) < thr)
                    gi.xr[j] = 0.0f;
                else
                    return;
            }
        }
        return;
    }
    const float factor = rc.quant.band_mask_factor_short[12];
    const int s12 = bt.short_bounds[12];
    const int width = bt.short_bounds[13] - s12;
    for (int w = 0; w < 3; ++w) {
        const int base = 3 * s12 + w * width - s12;  // xr index of short line l is base + l
        bool done = false;
        for (int p = kPsfbParts - 1; p >= 0 && !done; --p) {
            float thr = ath_adjust_level(lf, ath.psfb12_ath[p], ath.floor_db);
            if (factor != 0.0f) thr *= factor;
            for (int l = bt.short_band12_parts[p + 1] - 1; l >= bt.short_band12_parts[p]; --l) {
                float& x = gi.xr[base + l];
                if (std::fabs(x) < thr) {
                    x = 0.0f;
                } else {
                    // Ends the scan for this window only; the next window starts again from its
                    // own top line.
                    done = true;
                    break;
                }
            }
        }
    }
}

// Everything the coding loops choose is reset here, while block_type and mixed_block_flag are read
// and kept. xr is changed in place: a second call on the same short granule would reorder it again
// and scramble it.
void init_granule(const RateControlView& rc, GranuleInfo& gi) {
    const ScalefactorBandTable& bt = rc.quant.band_table;
    const int granules = rc.cfg.granules_per_frame;
    const bool band21 = rc.search().code_band21 != 0;

    gi.part2_3_length = 0;
    gi.big_values = 0;
    gi.count1_end = 0;
    gi.global_gain = 210;
    gi.scalefac_compress = 0;
    gi.table_select = {};
    gi.subblock_gain = {};
    gi.region0_count = 0;
    gi.region1_count = 0;
    gi.preflag = 0;
    gi.scalefac_scale = 0;
    gi.count1table_select = 0;
    gi.part2_length = 0;
    gi.count1_cost = 0;
    gi.slen = {};
    gi.scalefac = {};
    gi.mag34_max = 0.0f;
    gi.sfb_partition = tables::mpeg2_nsfb[0][0];
    // Until compute_allowed_noise has looked at the spectrum, any line may be nonzero.
    gi.last_nonzero = 575;
    gi.band_width = {};
    gi.band_window = {};
    for (int b = 0; b < kLongBands; ++b) {
        gi.band_width[b] = bt.long_bounds[b + 1] - bt.long_bounds[b];
        gi.band_window[b] = 3;
    }

    if (gi.block_type != 2) {
        gi.long_band_limit = 21;
        gi.short_band_start = 12;
        // Coding band 21 widens only the range that gets an allowed noise; sfb_count stays at 21
        // because that band has no scalefactor of its own.
        gi.psy_long_limit = band21 ? 22 : 21;
        gi.sfb_count = 21;
        gi.psy_band_limit = gi.psy_long_limit;
        gi.sfb_split = 11;
    } else {
        // A mixed block has 8 long bands with two granules per frame and 6 with one. With 8,
        // entries run 8 + 36 - 9 = 35 for sfb_count and 8 + 39 - 9 = 38 for psy_band_limit when
        // the top band is coded; an unmixed block gives 36 and 39.
        gi.long_band_limit = gi.mixed_block_flag ? 2 * granules + 4 : 0;
        gi.short_band_start = gi.mixed_block_flag ? 3 : 0;
        gi.psy_long_limit = gi.long_band_limit;
        gi.sfb_count = gi.long_band_limit + 36 - 3 * gi.short_band_start;
        gi.psy_band_limit = gi.long_band_limit + 39 - 3 * gi.short_band_start - (band21 ? 0 : 3);
        gi.sfb_split = gi.long_band_limit + 18 - 3 * gi.short_band_start;

        // Short entries and the band order of the short spectrum: the
        // filterbank interleaves the windows line by line.
        int e = gi.long_band_limit;
        for (int b = gi.short_band_start; b < kShortBands; ++b) {
            const int w = bt.short_bounds[b + 1] - bt.short_bounds[b];
            for (int win = 0; win < 3; ++win, ++e) {
                gi.band_width[e] = w;
                gi.band_window[e] = win;
            }
        }
        for (int i = e; i < kSfbEntries; ++i) {
            gi.band_width[i] = 0;
            gi.band_window[i] = 0;
        }
        const int start = bt.long_bounds[gi.long_band_limit];
        // The reordering overwrites lines it still has to read, so it works from a copy. Only
        // lines from start on are filled, so the first short band must not begin below that line.
        float tmp[kGranuleLines];
        std::copy(gi.xr.begin() + start, gi.xr.end(), tmp + start);
        for (int b = gi.short_band_start; b < kShortBands; ++b) {
            const int lo = bt.short_bounds[b];
            const int w = bt.short_bounds[b + 1] - lo;
            float* dst = gi.xr.data() + 3 * lo;
            for (int win = 0; win < 3; ++win)
                for (int l = 0; l < w; ++l) *dst++ = tmp[3 * (lo + l) + win];
        }
    }
    // This has to follow the reordering, since it addresses short band 12 by window in band order.
    clear_inaudible_tail(rc, gi);
}

// ---------------------------------------------------------------- allowed noise

int compute_allowed_noise(const RateControlView& rc, const MaskingResult& ratio, GranuleInfo& gi, float* xmin) {
    const AthRecord& ath = rc.psy.ath;
    const QuantState& q = rc.quant;
    const float mask_lowering = rc.search().mask_lowering;
    const bool vbr_ath = rc.cfg.rate_mode == 2 || rc.cfg.rate_mode == 4;
    const float lf = ath.level_factor;
    auto ath_value = [&](float band_ath) {
        // Rate modes 2 and 4 reshape the ATH through ath_adjust_level; the others multiply it by
        // the level factor.
        return vbr_ath ? ath_adjust_level(lf, band_ath, ath.floor_db) : lf * band_ath;
    };
    int above = 0;
    int j = 0;
    int e_idx = 0;
    for (int b = 0; b < gi.psy_long_limit; ++b, ++e_idx) {
        const float a = ath_value(ath.long_band_ath[b]);
        const int width = gi.band_width[b];
        float en = 0.0f;
        for (int l = 0; l < width; ++l, ++j) en += gi.xr[j] * gi.xr[j];
        if (en > a) ++above;
        float x = a;
        if (!rc.cfg.ath_exclusive && ratio.energy_l[b] > 0.0f) {
            // The model's ratio of allowed noise to energy is applied to the energy of this
            // spectrum: en = 200 with allowed 5 and energy 100 permits 10, before mask_lowering.
            // The check for positive energy above protects the division.
            const float m = en * ratio.allowed_l[b] / ratio.energy_l[b] * mask_lowering;
            x = std::max(a, m);
        }
        // The band factor comes after the maximum with the ATH, so a factor below 1 can put xmin
        // under the ATH value.
        xmin[e_idx] = x * q.band_mask_factor_long[b];
    }

    if (gi.block_type != 2) {
        int k = kGranuleLines - 1;
        while (k > 0 && gi.xr[k] == 0.0f) --k;
        // An all-zero granule ends with 0 here, not -1, so users of last_nonzero always have a
        // valid index.
        gi.last_nonzero = k;
    } else {
        gi.last_nonzero = kGranuleLines - 1;
    }

    if (gi.block_type == 2) {
        // Short entries start at the long boundary of the last long band coded.
        j = 3 * rc.quant.band_table.short_bounds[gi.short_band_start];
        // psy_band_limit is three entries lower when the top band is not coded, which leaves short
        // band 12 without an xmin.
        for (int b = gi.short_band_start; b < kShortBands && e_idx < gi.psy_band_limit; ++b) {
            const float a = ath_value(ath.short_band_ath[b]);
            const int width = gi.band_width[e_idx];
            const int first = e_idx;
            for (int w = 0; w < 3; ++w, ++e_idx) {
                float en = 0.0f;
                for (int l = 0; l < width; ++l, ++j) en += gi.xr[j] * gi.xr[j];
                if (en > a) ++above;
                float x = a;
                if (!rc.cfg.ath_exclusive && !rc.cfg.ath_exclusive_short && ratio.energy_s[b][w] > 0.0f) {
                    const float m = en * ratio.allowed_s[b][w] / ratio.energy_s[b][w] * mask_lowering;
                    x = std::max(a, m);
                }
                xmin[e_idx] = x * q.band_mask_factor_short[b];
            }
            if (rc.cfg.temporal_masking) {
                // A window stricter than the one before it is raised part of the way towards it,
                // never lowered. The second step uses the value already raised: 10, 2, 1 with a
                // decay of 0.5 becomes 10, 6, 3.5.
                const float d = rc.psy.decay_step;
                if (xmin[first + 1] < xmin[first])
                    xmin[first + 1] += (xmin[first] - xmin[first + 1]) * d;
                if (xmin[first + 2] < xmin[first + 1])
                    xmin[first + 2] += (xmin[first + 1] - xmin[first + 2]) * d;
            }
        }
    }
    return above;
}

// ---------------------------------------------------------------- band-wise quantization

const std::array<int, kSfbEntries>& pretab_by_entry() {
    // Entries past the end of pretab are zero, so the table can be indexed with any entry number.
    static const std::array<int, kSfbEntries> table = [] {
        std::array<int, kSfbEntries> t{};
        std::copy(std::begin(tables::pretab), std::end(tables::pretab), t.begin());
        return t;
    }();
    return table;
}

int effective_gain(const GranuleInfo& gi, int i) {
    // Larger scalefactors lower the gain and so refine the step. Global gain 210 with scalefactor
    // 3 and pretab 2 gives 210 - (5 << 1) = 200, or 190 when scalefac_scale is 1; each unit of
    // subblock gain takes off another 8.
    const int pre = (gi.preflag && i < kLongBands) ? tables::pretab[i] : 0;
    return gi.global_gain - ((gi.scalefac[i] + pre) << (gi.scalefac_scale + 1)) -
           8 * gi.subblock_gain[gi.band_window[i]];
}

namespace {

// effective_gain of the entries of a long block: every window term is that of
// the long bands, so the loop vectorises.
void long_entry_gains(const GranuleInfo& gi, int* gains) {
    const int* pre = pretab_by_entry().data();
    const int* sf = gi.scalefac.data();
    const int shift = gi.scalefac_scale + 1;
    const int g = gi.global_gain - 8 * gi.subblock_gain[3];
    // As a mask, -1 keeps every pretab value and 0 removes it, so the loop needs no branch.
    const int with_pretab = gi.preflag ? -1 : 0;
    for (int i = 0; i < kLongBands; ++i) gains[i] = g - ((sf[i] + (pre[i] & with_pretab)) << shift);
}

// Entries of [0, n) by their gain against the step last measured: equal, and
// not finer than a measured (positive) step. Bit i for entry i.
struct StepMasks {
    uint64_t equal = 0, not_finer = 0;
};

StepMasks step_masks(const int* gains, const int* measured, int n) {
    StepMasks m;
    int i = 0;
#ifdef TUVO_HAVE_SSE2
    const __m128i zero = _mm_setzero_si128();
    auto bits = [](__m128i lanes) { return static_cast<uint64_t>(_mm_movemask_ps(_mm_castsi128_ps(lanes))); };
    for (; i + 4 <= n; i += 4) {
        const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(gains + i));
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(measured + i));
        m.equal |= bits(_mm_cmpeq_epi32(g, s)) << i;
        // Reads as "measured is positive and not greater than the gain", the same test as in the
        // scalar loop.
        m.not_finer |= bits(_mm_andnot_si128(_mm_cmpgt_epi32(s, g), _mm_cmpgt_epi32(s, zero))) << i;
    }
#endif
    // Finishes what the groups of four leave, such as the last 3 of 39 entries, or does all
    // entries when SSE2 is not available.
    for (; i < n; ++i) {
        m.equal |= static_cast<uint64_t>(gains[i] == measured[i]) << i;
        m.not_finer |= static_cast<uint64_t>(measured[i] > 0 && gains[i] >= measured[i]) << i;
    }
    return m;
}

// run(first line, line count) for each run of consecutive entries set in mask.
template <class Run>
void for_each_run(uint64_t mask, const int* start, Run&& run) {
    while (mask != 0) {
        const int first = std::countr_zero(mask);
        // last is one past the run, so start must hold a valid offset there too. Mask 11011 in
        // binary gives the runs 0 to 1 and 3 to 4, each handed over as one stretch of lines.
        const int last = first + std::countr_one(mask >> first);
        run(start[first], start[last] - start[first]);
        // Shifting a 64-bit value by 64 is undefined, so a run that reaches the top bit ends the
        // loop with an explicit zero.
        mask &= last < 64 ? ~uint64_t{0} << last : 0;
    }
}

}  // namespace

uint64_t quantize_bands(const CodingView& coding, const float* mag34, GranuleInfo& gi, QuantCache* cache) {
    const QuantizeKernel kernel = coding.quant.quantize_kernel;
    // One multiplier from the global gain serves every line; the gains of single bands are not
    // applied here.
    const float step = inv_gain_table[std::clamp(gi.global_gain, 0, 256)];
    const int last = gi.last_nonzero;
    int* out = gi.quantized.data();

    if (!cache) {
        // Everything up to last_nonzero with the main kernel, in whole pairs.
        std::fill(out + last, out + kGranuleLines, 0);
        // The clearing starts at line last itself, so it has to come before this call, which
        // writes that line again.
        kernel(pairs_through(last, 0), mag34, out, step);
        return 0;
    }

    const bool is_short = gi.block_type == 2;
    const bool same_gain = cache->cached_gain == gi.global_gain;
    const int entries = is_short ? kSfbEntries : kLongBands;

    const int top = cached_entry_offsets(gi, *cache);
    const int* start = cache->layout_start.data();
    const int top_lines = start[top + 1] - start[top];

    // An entry whose step the cache measured at this gain keeps its values;
    // one at or above the count1 band whose step did not get finer takes the
    // 0/1 shortcut (a short block's steps are only compared at the same gain).
    uint64_t keep = 0, zero_one = 0;
    if (!is_short || same_gain) {
        int gains[kSfbEntries];
        if (is_short) entry_gains(gi, entries, gains);
        else long_entry_gains(gi, gains);
        const StepMasks m = step_masks(gains, cache->band_step.data(), entries);
        // Sets bits 0 to top inclusive: top = 5 gives 63. below_top further down leaves the top
        // entry out and gives 31.
        const uint64_t through_top = (uint64_t{2} << top) - 1;
        if (same_gain) keep = m.equal & through_top;
        // Values of at most 1 cannot grow while the step gets no finer, which is what makes the
        // 0/1 kernel sufficient. Kept entries are excluded, and a count1_band of 0 switches the
        // shortcut off.
        if (cache->count1_band > 0) zero_one = m.not_finer & through_top & ~keep & (~uint64_t{0} << cache->count1_band);
    }
    const uint64_t below_top = (uint64_t{1} << top) - 1;
    const uint64_t main = ~(keep | zero_one) & below_top;
    for_each_run(main, start, [&](int lo, int n) { kernel(n, mag34 + lo, out + lo, step); });
    for_each_run(zero_one & below_top, start, [&](int lo, int n) { quantize_01(n, mag34 + lo, out + lo, step); });
    const uint64_t top_bit = uint64_t{1} << top;
    // The top entry is handled apart because last_nonzero lies inside it: the lines from there on
    // are cleared first and the entry is quantized over them. When it is kept, neither happens, so
    // gi.quantized must still hold the values the cache describes.
    if ((keep & top_bit) == 0) {
        std::fill(out + last, out + kGranuleLines, 0);
        const int lo = start[top];
        if (zero_one & top_bit) quantize_01(top_lines, mag34 + lo, out + lo, step);
        else kernel(top_lines, mag34 + lo, out + lo, step);
    }
    return keep;
}

// ---------------------------------------------------------------- bit targets

int targets_from_pe(const RateControlView& rc, const float* pe, int* targets, int mean_bits, int gr, int cbr) {
    int tbits = 0, extra = 0;
    resv_max_bits(rc.cfg, rc.resv, mean_bits, tbits, extra, cbr);
    const int channels = rc.cfg.coded_channels;
    const int max_bits = std::min(tbits + extra, granule_bit_ceiling(channels));
    int wish[2] = {0, 0};
    int wish_sum = 0;
    for (int ch = 0; ch < channels; ++ch) {
        // Every channel starts from an equal share of tbits; the perceptual entropy can only add
        // to it, as negative additions are cut to 0 below.
        targets[ch] = std::min(kMaxChannelGranuleBits, tbits / channels);
        int add;
        if (rc.cfg.psy_model_kind == 2) {
            // Grows in proportion to the entropy: a target of 1000 at 1.2 times the neutral value
            // asks for about 200 more bits.
            add = static_cast<int>(targets[ch] * (pe[ch] / kNeutralPe) - targets[ch]);
        } else {
            add = static_cast<int>((pe[ch] - kNeutralPeVeltro) / kPePerExtraBit);
            if (rc.quant.l3_side.granules[gr][ch].block_type == 2 && add < mean_bits / 4) add = mean_bits / 4;
        }
        if (add > mean_bits * 3 / 4) add = mean_bits * 3 / 4;
        if (add < 0) add = 0;
        // Keeps base plus addition within the limit for one channel.
        if (add + targets[ch] > kMaxChannelGranuleBits) add = std::max(0, kMaxChannelGranuleBits - targets[ch]);
        wish[ch] = add;
        wish_sum += add;
    }
    // When the channels ask for more than the reservoir offers, it is shared by their wishes: 300
    // extra bits for wishes of 400 and 200 give 200 and 100. Integer division rounds down, so the
    // sum does not exceed extra.
    if (wish_sum > extra && wish_sum > 0)
        for (int ch = 0; ch < channels; ++ch) wish[ch] = extra * wish[ch] / wish_sum;
    for (int ch = 0; ch < channels; ++ch) targets[ch] += wish[ch];
    return max_bits;
}

void split_ms_bits(int* targets, int mean_bits_channels, int limit, float side_energy_ratio) {
    // The shift shrinks as the side channel gains energy: a ratio of 0 gives f = 0.33, and 0.5 or
    // more gives 0. Half of f is the share of the total that moves, so about 330 of 2000 bits at a
    // ratio of 0.
    float f = 2.0f * 0.33f * (0.5f - side_energy_ratio);
    f = std::clamp(f, 0.0f, 0.5f);
    int& mid = targets[0];
    int& side = targets[1];
    if (side >= kMinSideChannelBits) {
        int move = static_cast<int>(f * 0.5f * (mid + side));
        if (move > kMaxChannelGranuleBits - mid) move = kMaxChannelGranuleBits - mid;
        if (move < 0) move = 0;
        if (side - move > kMinSideChannelBits) {
            // A mid channel already at mean_bits_channels gains nothing, yet the side channel
            // still gives up the bits, so the total drops.
            if (mid < mean_bits_channels) mid += move;
            side -= move;
        } else {
            // The side channel stops at its minimum and hands over only the difference. That is at
            // most move, so mid stays within the channel limit.
            mid += side - kMinSideChannelBits;
            side = kMinSideChannelBits;
        }
    }
    const int sum = mid + side;
    if (sum > limit) {
        // sum was taken before either value changes, so both are scaled by the same ratio: 3000
        // and 1000 under a limit of 3000 become 2250 and 750.
        mid = limit * mid / sum;
        side = limit * side / sum;
    }
}

}  // namespace tuvo::enc
