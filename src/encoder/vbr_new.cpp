#include "vbr_new.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "config.h"
#include "huffman.h"
#include "kernels.h"
#include "quantize.h"
#include "quantize_lines.h"
#include "tables/standard_tables.h"

namespace tuvo::enc {
namespace {

using BandGains = std::array<int, kSfbEntries>;

constexpr int kMaxCodable = 8206;
constexpr int kShortBlockMargin = 56;  // the largest subblock gain, 7 x 8
constexpr int kNoiseGroup = 8;         // lines the band noise adds before it compares with the limit

struct VbrGranuleContext;
using ConstrainFn = bool (*)(VbrGranuleContext&, BandGains&, const BandGains&, int);

// Working record of one granule.
struct VbrGranuleContext {
    const CodingView& coding;
    GranuleInfo& granule;
    const float* mag34;
    int min_gain_long = 0;
    std::array<int, 3> min_gain_short{};
    QuantizeKernel quantize = nullptr;  // rounding rule chosen by the quality
    BandNoiseKernel band_noise = nullptr;  // with the same rule
    ConstrainFn constrain = nullptr;
    std::array<int, kSfbEntries> band_start{};
};

// Largest scalefactor an entry can carry.
int scalefac_range(const VbrGranuleContext& ctx, int b, bool preflag) {
    const GranuleInfo& gi = ctx.granule;
    if (gi.block_type == 2 || !preflag || ctx.coding.cfg.version == 1)
        return b < gi.sfb_split ? 15 : (b < gi.sfb_count ? 7 : 0);
    return b < 6 ? 7 : (b < 11 ? 3 : 0);
}

int pretab_at(int b) { return b < 22 ? tables::pretab[b] : 0; }

// The band noise kernel's contract for any quantizer: the band quantized in one
// call, its errors summed group by group.
template <QuantizeKernel quantize>
TUVO_KERNEL_BODY float band_noise_by(const float* xr, const float* mag34, int n, float quant, float step, float limit) {
    std::array<int, kGranuleLines> ix;
    quantize(n, mag34, ix.data(), quant);
    float noise = 0.0f;
    for (int i = 0; i < n && !(noise > limit); i += kNoiseGroup) {
        for (int k = i; k < std::min(i + kNoiseGroup, n); ++k) {
            const float d = std::fabs(xr[k]) - step * pow_4_3_table[std::min(ix[k], kPow43Size - 1)];
            noise += d * d;
        }
    }
    return noise;
}

// The ISO rule has no faster form.
float band_noise_iso(const float* xr, const float* mag34, int n, float quant, float step, float limit) {
    return band_noise_by<quantize_iso>(xr, mag34, n, quant, step, limit);
}

// A band's lines as the gain search reads them.
struct SearchBand {
    const float* xr;
    const float* mag34;
    int n;
    float largest_mag34;
    float energy;  // of its lines
    float xmin;
};

// Sum of squares of n lines, in any order (four sums side by side).
float energy_of(const float* xr, int n) {
    float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    int i = 0;
    for (; i + 4 <= n; i += 4)
        for (int k = 0; k < 4; ++k) sum[k] += xr[i + k] * xr[i + k];
    for (; i < n; ++i) sum[0] += xr[i] * xr[i];
    return (sum[0] + sum[1]) + (sum[2] + sum[3]);
}

// Noise energy of one band by gain, each gain quantized once: the gain search
// asks for d + 1, d and d - 1 at every step, and its steps overlap. Far below
// the answer the bound alone shows the noise within xmin, and the lines are
// not quantized.
class BandNoiseByGain {
public:
    BandNoiseByGain(const VbrGranuleContext& ctx, const SearchBand& band) : ctx_(ctx), band_(band) {}

    // Above xmin when the noise is, within when it is.
    float at(int g) {
        g = std::clamp(g, 0, 255);
        if (!known_[g]) {
            const float bound = band_noise_bound(band_.n, band_.energy, band_.largest_mag34, g);
            noise_[g] = bound <= band_.xmin ? bound
                                            : ctx_.band_noise(band_.xr, band_.mag34, band_.n, inv_gain_table[g],
                                                              gain_table[g + 116], band_.xmin);
            known_[g] = true;
        }
        return noise_[g];
    }

private:
    const VbrGranuleContext& ctx_;
    const SearchBand& band_;
    std::bitset<256> known_;
    std::array<float, 256> noise_;
};

// Largest gain at or above min_gain whose noise (and its neighbours') stays within xmin.
int find_gain(const VbrGranuleContext& ctx, const SearchBand& band, int min_gain) {
    BandNoiseByGain noise(ctx, band);
    const float xmin = band.xmin;
    int d = 128;
    int best = -1;
    for (int step = 64;; step >>= 1) {
        if (d <= min_gain) {
            d += step;
        } else if ((d <= 254 && noise.at(d + 1) > xmin) || noise.at(d) > xmin || !(noise.at(d - 1) <= xmin)) {
            d -= step;
        } else {
            best = d;
            d += step;
        }
        if (step == 0) break;
    }
    return best >= 0 ? best : d;
}

// Smallest gain at which the band's largest value still fits the largest codable value.
int find_min_gain(float max_mag34) {
    int e = 128;
    int candidate = -1;
    for (int step = 64;; step >>= 1) {
        if (inv_gain_table[e] * max_mag34 > kMaxCodable) {
            e += step;
        } else {
            candidate = e;
            e -= step;
        }
        if (step == 0) break;
    }
    return (candidate < 0 || candidate >= 255) ? e : candidate;
}

// Wanted and minimum gain per entry; returns the largest wanted gain.
int compute_band_gains(VbrGranuleContext& ctx, const float* xmin, BandGains& band_gain,
                       BandGains& band_min_gain) {
    GranuleInfo& gi = ctx.granule;
    ctx.min_gain_long = 0;
    ctx.min_gain_short = {0, 0, 0};
    int g_max = 0;
    int b = 0;
    int start = 0;
    for (; b < kSfbEntries; ++b) {
        ctx.band_start[b] = start;
        const int width = gi.band_width[b];
        if (start > gi.last_nonzero || width <= 0) break;
        const int n = std::min(gi.last_nonzero - start + 1, width);
        const float m = *std::max_element(ctx.mag34 + start, ctx.mag34 + start + n);
        band_min_gain[b] = find_min_gain(m);
        ctx.min_gain_long = std::max(ctx.min_gain_long, band_min_gain[b]);
        ctx.min_gain_short[b % 3] = std::max(ctx.min_gain_short[b % 3], band_min_gain[b]);
        if (b < gi.psy_band_limit) {
            const float* xr = gi.xr.data() + start;
            const SearchBand band{xr, ctx.mag34 + start, n, m, energy_of(xr, n), xmin[b]};
            band_gain[b] = find_gain(ctx, band, band_min_gain[b]);
            g_max = std::max(g_max, band_gain[b]);
        } else {
            band_gain[b] = std::max(g_max, band_min_gain[b]);
            g_max = band_gain[b];
        }
        start += width;
    }
    for (; b < kSfbEntries; ++b) {
        ctx.band_start[b] = start;
        band_gain[b] = g_max;
        band_min_gain[b] = 0;
    }
    return g_max;
}

// Scalefactors from what each entry still wants reduced (gain < 0 after the global gain).
void set_scalefactors(VbrGranuleContext& ctx, BandGains& gain, const BandGains& min_gain) {
    GranuleInfo& gi = ctx.granule;
    const int s = gi.scalefac_scale + 1;
    if (gi.preflag)
        for (int b = 11; b < gi.sfb_count; ++b) gain[b] += pretab_at(b) << s;
    for (int b = 0; b < gi.sfb_count; ++b) {
        int sf = 0;
        if (gain[b] < 0) {
            sf = std::min(((1 << s) - gain[b] - 1) >> s, scalefac_range(ctx, b, gi.preflag));
            if (sf > 0) {
                const int entry_gain = gi.global_gain - 8 * gi.subblock_gain[gi.band_window[b]] -
                                       (gi.preflag ? pretab_at(b) << s : 0);
                const int room = entry_gain - min_gain[b];
                if (room < (sf << s)) sf = std::max(0, room >> s);
            }
        }
        gi.scalefac[b] = sf;
    }
    for (int b = gi.sfb_count; b < kSfbEntries; ++b) gi.scalefac[b] = 0;
}

// Whether every measured entry keeps a gain at or above its minimum.
bool gains_reachable(const VbrGranuleContext& ctx, const BandGains& min_gain) {
    const GranuleInfo& gi = ctx.granule;
    for (int b = 0; b < gi.psy_band_limit; ++b) {
        const int sf = gi.scalefac[b] + (gi.preflag ? pretab_at(b) : 0);
        const int g = gi.global_gain - 8 * gi.subblock_gain[gi.band_window[b]] - (sf << (gi.scalefac_scale + 1));
        if (g < min_gain[b]) return false;
    }
    return true;
}

// Preflag may be used with scale s only when no band is driven below its minimum gain.
bool preflag_admissible(const VbrGranuleContext& ctx, const BandGains& min_gain, int g_max, int over_p,
                        int s) {
    const int gain = std::max(g_max - over_p, ctx.min_gain_long);
    for (int b = 0; b < ctx.granule.psy_band_limit; ++b)
        if (gain - (pretab_at(b) << (s + 1)) < min_gain[b]) return false;
    return true;
}

bool constrain_long(VbrGranuleContext& ctx, BandGains& gain, const BandGains& min_gain, int g_max) {
    GranuleInfo& gi = ctx.granule;
    int over = 0, over0 = 0, over1 = 0, over0p = 0, over1p = 0;
    for (int b = 0; b < gi.psy_band_limit; ++b) {
        const int d = g_max - gain[b];
        const int range = scalefac_range(ctx, b, false);
        const int range_p = scalefac_range(ctx, b, true);
        const int pt = pretab_at(b);
        over = std::max(over, d);
        over0 = std::max(over0, d - 2 * range);
        over1 = std::max(over1, d - 4 * range);
        over0p = std::max(over0p, d - 2 * pt - 2 * range_p);
        over1p = std::max(over1p, d - 4 * pt - 4 * range_p);
    }
    const bool pre0 = preflag_admissible(ctx, min_gain, g_max, over0p, 0);
    const bool pre1 = preflag_admissible(ctx, min_gain, g_max, over1p, 1);
    const int v = pre0 ? over0p : over0;
    int m, c;
    if (ctx.coding.cfg.noise_shaping == 2) {
        c = pre1 ? over1p : over1;
        m = over1;
    } else {
        m = over0;
        c = v;
    }
    const int w = std::min({(pre0 && over0 >= v) ? over0p : over0, m, c});
    gi.global_gain = std::clamp(std::max(g_max - std::min(w, over), ctx.min_gain_long), 0, 255);
    if (over0 == w) {
        gi.preflag = 0, gi.scalefac_scale = 0;
    } else if (v == w) {
        gi.preflag = 1, gi.scalefac_scale = 0;
    } else if (m == w) {
        gi.preflag = 0, gi.scalefac_scale = 1;
    } else {
        gi.preflag = 1, gi.scalefac_scale = 1;
    }
    gi.subblock_gain = {0, 0, 0, 0};
    for (int& g : gain) g -= gi.global_gain;
    set_scalefactors(ctx, gain, min_gain);
    return gains_reachable(ctx, min_gain);
}

// Per window: a subblock gain that takes over the reduction its entries share.
void set_subblock_gains(VbrGranuleContext& ctx, BandGains& gain) {
    GranuleInfo& gi = ctx.granule;
    const int s = gi.scalefac_scale + 1;
    for (int w = 0; w < 3; ++w) {
        int m1 = 0, m2 = 0, lo = 1000;
        for (int b = 0; b < kSfbEntries; ++b) {
            if (gi.band_window[b] != w || gi.band_width[b] <= 0) continue;
            const int need = -gain[b];
            if (b < 18) {
                if (b >= gi.psy_band_limit) continue;
                m1 = std::max(m1, need);
            } else {
                m2 = std::max(m2, need);
            }
            lo = std::min(lo, need);
        }
        m2 -= 7 << s;
        m1 -= 15 << s;
        int sbg = lo <= 0 ? 0 : lo / 8;
        const int mx = std::max(m1, m2);
        if (mx > 0) sbg = std::max(sbg, (mx + 7) / 8);
        if (gi.global_gain - 8 * sbg < ctx.min_gain_short[w])
            sbg = std::max(0, (gi.global_gain - ctx.min_gain_short[w]) / 8);
        sbg = std::min(sbg, 7);
        gi.subblock_gain[w] = sbg;
        for (int b = 0; b < kSfbEntries; ++b)
            if (gi.band_window[b] == w) gain[b] += 8 * sbg;
    }
}

bool constrain_short(VbrGranuleContext& ctx, BandGains& gain, const BandGains& min_gain, int g_max) {
    GranuleInfo& gi = ctx.granule;
    int over = 0, over0 = 0, over1 = 0;
    for (int b = 0; b < gi.psy_band_limit; ++b) {
        const int d = g_max - gain[b];
        const int range = scalefac_range(ctx, b, false);
        over = std::max(over, d);
        over0 = std::max(over0, d - 2 * range - kShortBlockMargin);
        over1 = std::max(over1, d - 4 * range - kShortBlockMargin);
    }
    const int f = (ctx.coding.cfg.noise_shaping == 2 && over0 >= over1) ? over1 : over0;
    gi.global_gain = std::clamp(std::max(g_max - std::min(f, over), ctx.min_gain_long), 0, 255);
    gi.scalefac_scale = over0 == f ? 0 : 1;
    gi.preflag = 0;
    gi.subblock_gain = {0, 0, 0, 0};
    for (int& g : gain) g -= gi.global_gain;
    set_subblock_gains(ctx, gain);
    set_scalefactors(ctx, gain, min_gain);
    return gains_reachable(ctx, min_gain);
}

// Quantize with each entry's own effective gain (mag34 carries no scalefactor amplification here).
void quantize_granule(VbrGranuleContext& ctx) {
    GranuleInfo& gi = ctx.granule;
    const int last = gi.last_nonzero;
    std::fill(gi.quantized.begin() + last, gi.quantized.end(), 0);
    for (int b = 0; b < kSfbEntries; ++b) {
        const int start = ctx.band_start[b];
        const int width = gi.band_width[b];
        if (start > last || width <= 0) break;
        const int n = std::min(width, ((last - start + 2) / 2) * 2);
        const int gain = std::clamp(effective_gain(gi, b), 0, 256);
        ctx.quantize(n, ctx.mag34 + start, gi.quantized.data() + start, inv_gain_table[gain]);
    }
}

int scalefactor_bits_fail(VbrGranuleContext& ctx) {
    return ctx.coding.cfg.version == 1 ? count_scalefactor_bits(ctx.granule)
                                       : count_scalefactor_bits_mpeg2(ctx.coding, ctx.granule);
}

// Constrain to `wanted`, quantize and count; kLargeBits when the trial cannot be coded.
int try_gains(VbrGranuleContext& ctx, const BandGains& wanted, const BandGains& min_gain) {
    BandGains work = wanted;
    const int g_max = *std::max_element(wanted.begin(), wanted.end());
    GranuleInfo& gi = ctx.granule;
    if (!ctx.constrain(ctx, work, min_gain, g_max) || scalefactor_bits_fail(ctx)) {
        gi.part2_3_length = kLargeBits;
        return kLargeBits;
    }
    quantize_granule(ctx);
    gi.part2_3_length = count_quantized_bits(ctx.coding, gi, nullptr);
    return gi.part2_3_length;
}

// First search: blend the wanted gains towards the largest one until the granule fits.
void flatten_scalefactors(VbrGranuleContext& ctx, const BandGains& wanted, const BandGains& min_gain,
                          int max_bits, BandGains& applied) {
    const GranuleInfo& gi = ctx.granule;
    int lo = 255, hi = 0;
    for (int b = 0; b < gi.psy_band_limit; ++b) {
        lo = std::min(lo, std::clamp(wanted[b], 0, 255));
        hi = std::max(hi, std::clamp(wanted[b], 0, 255));
    }
    if (gi.psy_band_limit <= 0 || lo >= hi) return;
    const int span = hi - lo;
    auto blend = [&](int k) {
        BandGains g;
        for (int b = 0; b < kSfbEntries; ++b) g[b] = std::max(hi + (wanted[b] - hi) * k / span, min_gain[b]);
        return g;
    };
    int lo_k = 0, hi_k = span, k = span / 2, best = -1, last = -1;
    while (lo_k <= hi_k) {
        const BandGains g = blend(k);
        const int bits = try_gains(ctx, g, min_gain);
        last = k;
        if (bits < max_bits) {
            best = k;
            applied = g;
            lo_k = k + 1;
        } else {
            hi_k = k - 1;
        }
        k = (lo_k + hi_k) / 2;
    }
    if (best != last) {
        applied = blend(std::max(best, 0));
        try_gains(ctx, applied, min_gain);
    }
}

// Second search: raise every gain together until the granule fits.
void raise_all_gains(VbrGranuleContext& ctx, const BandGains& applied, const BandGains& min_gain,
                     int max_bits) {
    GranuleInfo& gi = ctx.granule;
    const int base = gi.global_gain;
    auto raised = [&](int mid) {
        BandGains g;
        for (int b = 0; b < kSfbEntries; ++b) g[b] = std::min(std::max(applied[b] + mid - base, min_gain[b]), 255);
        return g;
    };
    int lo = base, hi = 512, chosen = -1, last = -1;
    bool fitted = false;
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        const int bits = try_gains(ctx, raised(mid), min_gain);
        last = mid;
        if (bits >= kLargeBits || bits + gi.part2_length >= max_bits) {
            lo = mid + 1;
            if (!fitted) chosen = mid;
        } else {
            hi = mid - 1;
            chosen = mid;
            fitted = true;
        }
    }
    if (chosen >= 0 && chosen != last) try_gains(ctx, raised(chosen), min_gain);
}

}  // namespace

// Either rounding rule leaves each line's error below its magnitude and below
// 0.62 of the gap between the reconstruction levels around its value, the
// widest gap being the one above the band's largest value; the margins (0.75
// for 0.62, and the factors) cover the rounding of the noise and of the bound.
float band_noise_bound(int n, float energy, float largest_mag34, int gain) {
    const float largest = inv_gain_table[gain] * largest_mag34;
    if (!(largest < kMaxCodable)) return std::numeric_limits<float>::infinity();
    const int k = static_cast<int>(largest) + 1;
    const float half_gap = 0.75f * gain_table[gain + 116] * (pow_4_3_table[k + 1] - pow_4_3_table[k]);
    return 1.02f * std::min(1.1f * energy, static_cast<float>(n) * half_gap * half_gap);
}

float band_noise_portable(const float* xr, const float* mag34, int n, float quant, float step, float limit) {
    return band_noise_by<quantize_table_portable>(xr, mag34, n, quant, step, limit);
}

#ifdef TUVO_HAVE_X86_64_V3
// Eight lines at a time: the table rule's operations, then the error, with
// both tables read from registers while the values stay small. Lines past n
// load as zero and are not added.
TUVO_TARGET_X86_64_V3 float band_noise_x86_64_v3(const float* xr, const float* mag34, int n, float quant, float step,
                                                 float limit) {
    const __m256 vquant = _mm256_set1_ps(quant);
    const __m256 vstep = _mm256_set1_ps(step);
    const __m256 magic = _mm256_set1_ps(8388608.0f);
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256i bias = _mm256_set1_epi32(0x4B000000);
    const __m256i top = _mm256_set1_epi32(kPow43Size - 1);
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const SmallFirstLookup correction(round_adjust_table);
    const SmallFirstLookup pow_4_3(pow_4_3_table);
    float noise = 0.0f;
    for (int i = 0; i < n && !(noise > limit); i += kNoiseGroup) {
        const int count = std::min(kNoiseGroup, n - i);
        __m256 a, m;
        if (count == kNoiseGroup) {
            a = _mm256_loadu_ps(xr + i);
            m = _mm256_loadu_ps(mag34 + i);
        } else {
            const __m256i inside = _mm256_cmpgt_epi32(_mm256_set1_epi32(count), lane);
            a = _mm256_maskload_ps(xr + i, inside);
            m = _mm256_maskload_ps(mag34 + i, inside);
        }
        a = _mm256_and_ps(a, abs_mask);
        const __m256 x = _mm256_mul_ps(vquant, m);
        const __m256i q = _mm256_sub_epi32(_mm256_castps_si256(_mm256_add_ps(x, magic)), bias);
        __m256 err;
        if (_mm256_testz_si256(q, q)) {
            err = _mm256_mul_ps(a, a);  // every line quantized to 0 (whose x^(4/3) is 0)
        } else {
            const __m256 adjusted = _mm256_add_ps(x, correction(_mm256_min_epu32(q, top)));
            const __m256i ix = _mm256_sub_epi32(_mm256_castps_si256(_mm256_add_ps(adjusted, magic)), bias);
            const __m256 d = _mm256_sub_ps(a, _mm256_mul_ps(vstep, pow_4_3(_mm256_min_epi32(ix, top))));
            err = _mm256_mul_ps(d, d);
        }
        alignas(32) float e[kNoiseGroup];
        _mm256_store_ps(e, err);
        for (int k = 0; k < count; ++k) noise += e[k];
    }
    return noise;
}
#endif

int vbr_new_encode_granule(const CodingView& coding, GranuleInfo& gi, const float* mag34, const float* xmin,
                           int max_bits) {
    VbrGranuleContext ctx{coding, gi, mag34};
    // The kernel itself, not its dispatching wrapper: the gain searches call it
    // some four hundred times per granule.
    ctx.quantize = coding.cfg.quantization == 1 ? kernels().quantize_table : quantize_iso;
    ctx.band_noise = coding.cfg.quantization == 1 ? kernels().band_noise : band_noise_iso;
    ctx.constrain = gi.block_type == 2 ? constrain_short : constrain_long;

    gi.quantized.fill(0);
    BandGains wanted{}, min_gain{};
    const int g_max = compute_band_gains(ctx, xmin, wanted, min_gain);
    BandGains work = wanted;
    ctx.constrain(ctx, work, min_gain, g_max);
    if (scalefactor_bits_fail(ctx)) {
        gi.part2_3_length = kLargeBits;
        return -1;
    }
    quantize_granule(ctx);
    gi.part2_3_length = count_quantized_bits(coding, gi, nullptr);

    if (max_bits - gi.part2_length < gi.part2_3_length) {
        BandGains applied = wanted;
        flatten_scalefactors(ctx, wanted, min_gain, max_bits, applied);
        if (max_bits - gi.part2_length < gi.part2_3_length) raise_all_gains(ctx, applied, min_gain, max_bits);
    }
    if (coding.cfg.huffman_search == 2) search_region_split(coding, gi);
    if (gi.part2_3_length + gi.part2_length <= 99999) return 0;
    gi.part2_3_length = kLargeBits;
    return -2;
}

}  // namespace tuvo::enc
