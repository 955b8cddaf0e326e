// Default psychoacoustic model: time-domain attack detection for block
// switching, tonality-weighted spreading with masking addition.
#include <algorithm>
#include <array>
#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fast_log.h"
#include "fft.h"
#include "kernels.h"
#include "psy.h"
#include "tuvo/encoder.h"

namespace tuvo::enc {

namespace {

constexpr float kHpfCoef[10] = {
    -1.7303260184043527e-17f, -0.017031719908118248f, -1.3495279640235235e-17f, 0.04180720075964928f,
    -6.732779685849225e-17f,  -0.08763240277767181f,  -3.0835000291318875e-17f, 0.1863476037979126f,
    -1.1044240253100168e-16f, -0.6276379823684692f,
};

constexpr float kTonalityTab[9] = {1.0f, 0.79433f, 0.63096f, 0.63096f, 0.63096f,
                                   0.63096f, 0.63096f, 0.25119f, 0.11749f};

constexpr float kAddTable1[25] = {11.052965f, 10.48704f, 9.950050f, 9.024737f, 8.185493f, 7.044087f,
                                  6.061887f,  5.216656f, 4.489271f, 3.863269f, 3.324605f, 2.861037f,
                                  2.462106f,  2.150857f, 1.878928f, 1.717043f, 1.569107f, 1.455594f,
                                  1.350314f,  1.271595f, 1.197449f, 1.136143f, 1.077984f, 1.038259f,
                                  1.0f};
constexpr float kAddTable2[10] = {1.7782756f, 1.8463103f, 1.916951f,  1.9459413f, 1.975374f,
                                  1.8325037f, 1.6999466f, 1.4962428f, 1.3169398f, 1.0f};
constexpr float kAddTable3[14] = {5.539621f, 5.255969f, 4.986870f, 4.523066f, 4.102448f,
                                  3.530416f, 3.038154f, 2.614527f, 2.249970f, 1.936217f,
                                  1.666242f, 1.433910f, 1.233966f, 1.077984f};

constexpr float kPeWeightL[21] = {6.8f,  5.8f,  5.8f,  6.4f,  6.5f,  9.9f,  12.1f, 14.4f, 15.0f, 18.9f, 21.6f,
                                  26.9f, 34.2f, 40.2f, 46.8f, 56.5f, 60.7f, 73.9f, 85.7f, 93.4f, 126.1f};
constexpr float kPeWeightS[12] = {11.8f, 13.6f, 17.2f, 32.0f, 46.5f, 51.3f,
                                  57.5f, 67.1f, 71.5f, 84.6f, 97.6f, 130.0f};

constexpr float kSpreadScale = 0.15848932f;  // of the spread sums: -8 dB

// Exponential limiting of T towards prev: T*(prev/T)^e.
inline float limit_towards(float t, float prev, float e) {
    if (e == 1.0f) return prev;
    if (e == 0.0f) return t;
    if (t <= 0.0f) return 0.0f;
    return t * std::pow(prev / t, e);
}

inline float attack_ratio(float cur, float before) {
    if (cur > before) return cur / before;
    if (before > 10.0f * cur) return before / (10.0f * cur);
    return 0.0f;
}

// Combines the accumulated masking m1 of a partition with the contribution m2
// of a neighbour, boosting comparable maskers: near neighbours (at most 3
// partitions away) and far ones, whose boost depends on their level above the
// ATH energy a.
TUVO_KERNEL_BODY float mask_add_near(const PsyState& psy, float m1, float m2) {
    const float larger = std::max(m1, m2);
    const float smaller = std::min(m1, m2);
    const float m = m1 + m2;
    if (larger >= psy.addition_limit * smaller || larger >= psy.addition_limit_near * smaller) return m;
    const int i = std::min(fast_log10_sixteenths(larger / smaller), 9);
    return m * kAddTable2[std::max(i, 0)];
}

// A far neighbour's boost between the ATH energy a and addition_limit_ath * a
// fades towards the lower table with the level above a.
TUVO_KERNEL_BODY float mask_add_fading(float m, float a, int i) {
    const float t = i <= 13 ? kAddTable3[i] : 1.0f;
    return m * (t + (kAddTable1[i] - t) * 10.0f * fast_log10(m / a) * (1.0f / 15.0f));
}

TUVO_KERNEL_BODY float mask_add_far(const PsyState& psy, float m1, float m2, float a) {
    const float larger = std::max(m1, m2);
    const float smaller = std::min(m1, m2);
    const float m = m1 + m2;
    if (larger >= psy.addition_limit * smaller) return m;
    const int i = std::clamp(fast_log10_sixteenths(larger / smaller), 0, 24);
    if (m >= psy.addition_limit_ath * a) return m * kAddTable1[i];
    if (m <= a) return i <= 13 ? m * kAddTable3[i] : m;
    return mask_add_fading(m, a, i);
}

// One step of the spreading onto partition b: the contribution x of partition k.
TUVO_KERNEL_BODY float spread_step(const PsyState& psy, int b, int k, float c, float x, const float* ath_lf) {
    return (k >= b - 3 && k <= b + 3) ? mask_add_near(psy, c, x) : mask_add_far(psy, c, x, ath_lf[k]);
}

// The spread masking of partitions b .. b + N - 1: the contributions of each
// range in order, scaled. Each partition's sum is one chain of dependent
// steps; the N chains are stepped side by side so that they overlap.
template <int N>
TUVO_KERNEL_BODY void spread_group(const PsyState& psy, int b, const float* wt, const float* ath_lf, float* spread) {
    const float* row[N];
    int lo[N], n[N];
    float c[N];
    int both = kMaxPartitions;
    for (int j = 0; j < N; ++j) {
        row[j] = psy.spread_l + psy.spread_offset_l[b + j];
        lo[j] = psy.spread_range_l[b + j][0];
        n[j] = psy.spread_range_l[b + j][1] - lo[j];
        c[j] = row[j][0] * wt[lo[j]];
        both = std::min(both, n[j]);
    }
    int s = 1;
    // Unrolled, the chains' sums stay in registers.
    for (; s <= both; ++s)
#pragma GCC unroll 4
        for (int j = 0; j < N; ++j)
            c[j] = spread_step(psy, b + j, lo[j] + s, c[j], row[j][s] * wt[lo[j] + s], ath_lf);
    for (int j = 0; j < N; ++j)
        for (int t = s; t <= n[j]; ++t)
            c[j] = spread_step(psy, b + j, lo[j] + t, c[j], row[j][t] * wt[lo[j] + t], ath_lf);
    for (int j = 0; j < N; ++j) spread[b + j] = c[j] * kSpreadScale;
}

TUVO_KERNEL_BODY void spread_long_body(const PsyState& psy, int np, const float* wt, const float* ath_lf,
                                       float* spread) {
    int b = 0;
    for (; b + 4 <= np; b += 4) spread_group<4>(psy, b, wt, ath_lf, spread);
    for (; b < np; ++b) spread_group<1>(psy, b, wt, ath_lf, spread);
}

}  // namespace

void spread_long_portable(const PsyState& psy, int np, const float* wt, const float* ath_lf, float* spread) {
    spread_long_body(psy, np, wt, ath_lf, spread);
}

#ifdef TUVO_HAVE_X86_64_V3
namespace {

#define TUVO_LANES [[gnu::always_inline]] TUVO_TARGET_X86_64_V3 inline

// The addition tables as the lanes look them up: 16 or 32 entries, the third
// table's boost of 1 past its end.
template <size_t N, size_t M>
constexpr std::array<float, N> lane_table(const float (&t)[M], float past_end) {
    std::array<float, N> out{};
    for (size_t i = 0; i < N; ++i) out[i] = i < M ? t[i] : past_end;
    return out;
}
alignas(32) constexpr std::array<float, 32> kLaneAdd1 = lane_table<32>(kAddTable1, 1.0f);
alignas(32) constexpr std::array<float, 16> kLaneAdd2 = lane_table<16>(kAddTable2, 1.0f);
alignas(32) constexpr std::array<float, 16> kLaneAdd3 = lane_table<16>(kAddTable3, 1.0f);

// fast_log10_sixteenths of eight ratios of [1, 32): the index at the start of
// each one's octave plus the rises in it that the ratio reaches (and one at an
// early rise). Any other value gives some index of 0 .. 24.
TUVO_LANES __m256i sixteenths_lanes(__m256 r) {
    const SixteenthsRises& t = fast_log_sixteenths_rises;
    const __m256i slot = _mm256_srli_epi32(_mm256_castps_si256(r), 23);
    __m256i i = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.start)), slot);
    for (const auto& rise : t.rise) {
        const __m256 reached = _mm256_cmp_ps(r, _mm256_permutevar8x32_ps(_mm256_loadu_ps(rise), slot), _CMP_GE_OQ);
        i = _mm256_sub_epi32(i, _mm256_castps_si256(reached));
    }
    const __m256 early = _mm256_cmp_ps(r, _mm256_permutevar8x32_ps(_mm256_loadu_ps(t.early), slot), _CMP_EQ_OQ);
    return _mm256_sub_epi32(i, _mm256_castps_si256(early));
}

// table[i] of a 16-entry table.
TUVO_LANES __m256 lookup16(const float* table, __m256i i) {
    const __m256 low = _mm256_permutevar8x32_ps(_mm256_load_ps(table), i);
    const __m256 high = _mm256_permutevar8x32_ps(_mm256_load_ps(table + 8), i);
    return _mm256_blendv_ps(low, high, _mm256_castsi256_ps(_mm256_slli_epi32(i, 28)));
}

// table[i] of a 32-entry table.
TUVO_LANES __m256 lookup32(const float* table, __m256i i) {
    return _mm256_blendv_ps(lookup16(table, i), lookup16(table + 16, i), _mm256_castsi256_ps(_mm256_slli_epi32(i, 27)));
}
// table[i] of a 16-entry table, `past` from entry 16 on.
TUVO_LANES __m256 lookup16_or(const float* table, __m256i i, __m256 past) {
    return _mm256_blendv_ps(lookup16(table, i), past, _mm256_castsi256_ps(_mm256_slli_epi32(i, 27)));
}

// The fading boost on the lanes that need it, each as the scalar step takes it.
[[gnu::noinline]] TUVO_TARGET_X86_64_V3 __m256 with_fading(__m256 m, __m256 a, __m256i i, __m256 sum, int lanes) {
    alignas(32) float mv[kLongSpreadLanes], av[kLongSpreadLanes], sv[kLongSpreadLanes];
    alignas(32) int32_t iv[kLongSpreadLanes];
    _mm256_store_ps(mv, m);
    _mm256_store_ps(av, a);
    _mm256_store_ps(sv, sum);
    _mm256_store_si256(reinterpret_cast<__m256i*>(iv), i);
    for (; lanes != 0; lanes &= lanes - 1) {
        const int j = __builtin_ctz(static_cast<unsigned>(lanes));
        sv[j] = mask_add_fading(mv[j], av[j], iv[j]);
    }
    return _mm256_load_ps(sv);
}

// Lane j: p[shift[j]] (shift up to 15; high has the lanes of 8 and more).
TUVO_LANES __m256 columns(const float* p, __m256i shift, __m256 high) {
    const __m256 low = _mm256_permutevar8x32_ps(_mm256_loadu_ps(p), shift);
    return _mm256_blendv_ps(low, _mm256_permutevar8x32_ps(_mm256_loadu_ps(p + 8), shift), high);
}

// Where a group's lanes read their columns: from `column` on, lane j at its
// shift.
struct LaneColumns {
    __m256i shift;
    __m256 high;
};

TUVO_LANES LaneColumns lane_columns(const PsyState& psy, int g) {
    const __m256i shift = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(psy.spread_l_lane_shift[g]));
    return LaneColumns{shift, _mm256_castsi256_ps(_mm256_slli_epi32(shift, 28))};
}

// What one step of a group's eight chains reads: the contributions x, which
// lanes add a near or a far neighbour (the others keep their sum), and
// where the columns' ATH energies are, read only by the steps that are not
// plain sums.
struct StepLanes {
    __m256 x, near, far;
    const float* ath;
    LaneColumns at;
};

// The inputs of group g's step s; wt and ath padded for the two vectors a
// step reads from its group's column on.
TUVO_LANES StepLanes step_lanes(const PsyState& psy, const float* wt, const float* ath, int groups, int g, int s) {
    const int at = (s * groups + g) * kLongSpreadLanes, column = psy.spread_l_group_column[g] + s;
    const LaneColumns lanes = lane_columns(psy, g);
    return StepLanes{
        _mm256_mul_ps(_mm256_loadu_ps(psy.spread_l_lanes + at), columns(wt + column, lanes.shift, lanes.high)),
        _mm256_loadu_ps(reinterpret_cast<const float*>(psy.spread_l_lane_near + at)),
        _mm256_loadu_ps(reinterpret_cast<const float*>(psy.spread_l_lane_far + at)), ath + column, lanes};
}

// One step of a group's eight chains. When every lane keeps the plain sum
// (most steps of music) the step ends there; otherwise both additions are
// taken on every lane, in the scalar step's operations, the masks pick, and
// the rare fading boost is patched in.
TUVO_LANES __m256 spread_step_lanes(const PsyState& psy, __m256 c, const StepLanes& in) {
    const __m256 larger = _mm256_max_ps(in.x, c);   // std::max(c, x)
    const __m256 smaller = _mm256_min_ps(in.x, c);  // std::min(c, x)
    const __m256 m = _mm256_add_ps(c, in.x);
    const __m256 plain = _mm256_cmp_ps(larger, _mm256_mul_ps(_mm256_set1_ps(psy.addition_limit), smaller), _CMP_GE_OQ);
    // Where the far test holds, the near one does too.
    const __m256 plain_near =
        _mm256_cmp_ps(larger, _mm256_mul_ps(_mm256_set1_ps(psy.addition_limit_near), smaller), _CMP_GE_OQ);
    const __m256 active = _mm256_or_ps(in.near, in.far);
    if (_mm256_testc_ps(_mm256_blendv_ps(plain, plain_near, in.near), active)) return _mm256_blendv_ps(c, m, active);

    const __m256i i = sixteenths_lanes(_mm256_div_ps(larger, smaller));
    const __m256 near_boost = lookup16(kLaneAdd2.data(), _mm256_min_epi32(i, _mm256_set1_epi32(9)));
    const __m256 near_sum = _mm256_blendv_ps(_mm256_mul_ps(m, near_boost), m, plain_near);

    const __m256 a = columns(in.ath, in.at.shift, in.at.high);
    const __m256 over_ath = _mm256_cmp_ps(m, _mm256_mul_ps(_mm256_set1_ps(psy.addition_limit_ath), a), _CMP_GE_OQ);
    const __m256 under_ath = _mm256_cmp_ps(m, a, _CMP_LE_OQ);
    const __m256 far_boost = _mm256_blendv_ps(lookup16_or(kLaneAdd3.data(), i, _mm256_set1_ps(1.0f)),
                                              lookup32(kLaneAdd1.data(), i), over_ath);
    const __m256 far_sum = _mm256_blendv_ps(_mm256_mul_ps(m, far_boost), m, plain);
    const __m256 sum = _mm256_blendv_ps(_mm256_blendv_ps(c, far_sum, in.far), near_sum, in.near);
    const __m256 fading = _mm256_andnot_ps(_mm256_or_ps(plain, _mm256_or_ps(over_ath, under_ath)), in.far);
    if (const int lanes = _mm256_movemask_ps(fading); lanes != 0) [[unlikely]]
        return with_fading(m, a, i, sum, lanes);
    return sum;
}

}  // namespace

TUVO_TARGET_X86_64_V3 void fast_log10_sixteenths_x86_64_v3(const float* x, int32_t* out) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), sixteenths_lanes(_mm256_loadu_ps(x)));
}

// Eight partitions per vector, each lane doing what the scalar chain of its
// partition does, in the same order, from the lane layout of psy_init.
TUVO_TARGET_X86_64_V3 void spread_long_x86_64_v3(const PsyState& psy, int np, const float* wt, const float* ath_lf,
                                                 float* spread) {
    constexpr int L = kLongSpreadLanes;
    const int groups = (np + L - 1) / L, steps = psy.spread_l_lane_steps;
    // Room for the two vectors each step reads from its group's column on.
    alignas(32) float wt_pad[2 * kMaxPartitions + 16] = {}, ath_pad[2 * kMaxPartitions + 16] = {};
    std::copy_n(wt, np, wt_pad);
    std::copy_n(ath_lf, np, ath_pad);
    __m256 c[kLongSpreadGroups];
    for (int g = 0; g < groups; ++g) c[g] = step_lanes(psy, wt_pad, ath_pad, groups, g, 0).x;
    // The groups' chains are independent: stepped in turn, they overlap.
    for (int s = 1; s < steps; ++s)
        for (int g = 0; g < groups; ++g)
            if (s < psy.spread_l_group_steps[g])
                c[g] = spread_step_lanes(psy, c[g], step_lanes(psy, wt_pad, ath_pad, groups, g, s));
    for (int g = 0; g < groups; ++g) {
        const __m256i lanes =
            _mm256_cmpgt_epi32(_mm256_set1_epi32(np - g * L), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        _mm256_maskstore_ps(spread + g * L, lanes, _mm256_mul_ps(c[g], _mm256_set1_ps(kSpreadScale)));
    }
}
#undef TUVO_LANES
#endif

namespace {

TUVO_KERNEL_BODY void attack_high_pass_body(const float* x, float* h) {
    // The even taps are below 1e-16: at float precision they add nothing
    // to the peaks the detector looks at, so only the odd taps are applied,
    // in one pass that adds them in tap order.
    const float c1 = kHpfCoef[1], c3 = kHpfCoef[3], c5 = kHpfCoef[5], c7 = kHpfCoef[7], c9 = kHpfCoef[9];
    for (int i = 0; i < 576; ++i) {
        const float* y = x + i;
        h[i] = y[10] + c1 * (y[1] + y[20]) + c3 * (y[3] + y[18]) + c5 * (y[5] + y[16]) + c7 * (y[7] + y[14]) +
               c9 * (y[9] + y[12]);
    }
}

}  // namespace

void attack_high_pass_portable(const float* x, float* h) { attack_high_pass_body(x, h); }

#ifdef TUVO_HAVE_X86_64_V3
TUVO_TARGET_X86_64_V3 void attack_high_pass_x86_64_v3(const float* x, float* h) { attack_high_pass_body(x, h); }
#endif

float block_peak_portable(const float* h) {
    float m = 1.0f;
    for (int i = 0; i < 64; ++i) m = std::max(m, std::abs(h[i]));
    return m;
}

#ifdef TUVO_HAVE_SSE2
// Four lanes keep separate maxima: max(v, m) per lane keeps m against a NaN
// just as the scalar max(m, v), and the lane maxima combine to the same value.
float block_peak_sse2(const float* h) {
    const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 m = _mm_set1_ps(1.0f);
    for (int i = 0; i < 64; i += 4) m = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(h + i), abs_mask), m);
    alignas(16) float lane[4];
    _mm_store_ps(lane, m);
    return std::max(std::max(lane[0], lane[1]), std::max(lane[2], lane[3]));
}
#endif

namespace {

float pe_of(const MaskingResult& r, bool short_block, float mask_lowering) {
    float pe = 0.0f;
    auto term = [&](float weight, float e, float t) {
        const float tm = t * mask_lowering;
        if (t > 0.0f && e > tm) {
            pe += weight * (e > 1e10f * tm ? 23.02585092994046f : fast_log10(e / tm));
        }
    };
    if (short_block) {
        pe = 309.07f;
        for (int sb = 0; sb < 12; ++sb)
            for (int w = 0; w < 3; ++w) term(kPeWeightS[sb], r.energy_s[sb][w], r.allowed_s[sb][w]);
    } else {
        pe = 281.0574951171875f;
        for (int sb = 0; sb < 21; ++sb) term(kPeWeightL[sb], r.energy_l[sb], r.allowed_l[sb]);
    }
    return pe;
}

// The tuning file supplies, per call and channel, its letter and one
// weighting factor per long partition.
int read_tuning(PsyState& psy, std::FILE* f, int chn, int npart, const float* eb, float* w) {
    static const char kLetters[4] = {'L', 'R', 'M', 'S'};
    char c = 0;
    psy.tuning_expected = kLetters[chn];
    if (std::fscanf(f, " %c", &c) != 1) return kPsyTuningEnded;
    psy.tuning_found = c;
    if (c != kLetters[chn]) return kPsyTuningBadChannel;
    for (int b = 0; b < npart; ++b) {
        float v = 0.0f;
        if (std::fscanf(f, "%f", &v) != 1) return kPsyTuningEnded;
        w[b] = eb[b] * v;
    }
    return 0;
}

// The tonality index of a partition's window: s the sum of the window's
// averages, m its largest line, n its partitions, lines its line count.
inline float tonality_index(int n, float m, float s, int lines) { return 20.0f * (n * m - s) / (s * (lines - 1)); }

// The weight of one partition as the tonality index k gives it (a NaN index
// counts as out of range).
inline float tonality_weight(float eb, float s, int lines, float q) {
    if (s == 0.0f || lines < 2) return s == 0.0f ? 0.0f : eb;
    const int k = (q >= 0.0f && q <= 8.0f) ? static_cast<int>(q) : 8;
    return eb * kTonalityTab[k];
}

void tonality_weighting_of(const PsyState& psy, int b, const float* eb, const float* emax, const float* avg, float* w) {
    const int np = psy.partitions_long;
    const int lo = b == 0 ? 0 : b - 1;
    const int hi = b == np - 1 ? np - 1 : b + 1;
    float s = 0.0f, m = 0.0f;
    int lines = 0;
    for (int k = lo; k <= hi; ++k) {
        s += avg[k];
        m = std::max(m, emax[k]);
        lines += psy.partition_lines_l[k];
    }
    w[b] = tonality_weight(eb[b], s, lines, s == 0.0f || lines < 2 ? 0.0f : tonality_index(hi - lo + 1, m, s, lines));
}

void tonality_weighting(const PsyState& psy, const float* eb, const float* emax, const float* avg, float* w) {
    const int np = psy.partitions_long;
    int b = 0;
#ifdef TUVO_HAVE_SSE2
    // The partitions with both neighbours four at a time, each lane the
    // scalar operations in their order; the division of a window without
    // energy is taken and then passed over.
    if (np >= 3) {
        tonality_weighting_of(psy, 0, eb, emax, avg, w);
        const int* lines_l = psy.partition_lines_l;
        for (b = 1; b + 4 <= np - 1; b += 4) {
            __m128 s = _mm_setzero_ps(), m = _mm_setzero_ps();
            __m128i lines = _mm_setzero_si128();
            for (int k = b - 1; k <= b + 1; ++k) {
                s = _mm_add_ps(s, _mm_loadu_ps(avg + k));
                m = _mm_max_ps(_mm_loadu_ps(emax + k), m);  // std::max(m, emax[k])
                lines = _mm_add_epi32(lines, _mm_loadu_si128(reinterpret_cast<const __m128i*>(lines_l + k)));
            }
            const __m128 num = _mm_mul_ps(_mm_set1_ps(20.0f), _mm_sub_ps(_mm_mul_ps(_mm_set1_ps(3.0f), m), s));
            const __m128 den = _mm_mul_ps(s, _mm_cvtepi32_ps(_mm_sub_epi32(lines, _mm_set1_epi32(1))));
            const __m128 q = _mm_div_ps(num, den);
            const __m128i in_range =
                _mm_castps_si128(_mm_and_ps(_mm_cmpge_ps(q, _mm_setzero_ps()), _mm_cmple_ps(q, _mm_set1_ps(8.0f))));
            alignas(16) int32_t k[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(k), _mm_or_si128(_mm_and_si128(in_range, _mm_cvttps_epi32(q)),
                                                                        _mm_andnot_si128(in_range, _mm_set1_epi32(8))));
            const __m128 e = _mm_loadu_ps(eb + b);
            const __m128 weighted = _mm_mul_ps(
                e, _mm_setr_ps(kTonalityTab[k[0]], kTonalityTab[k[1]], kTonalityTab[k[2]], kTonalityTab[k[3]]));
            const __m128 few = _mm_castsi128_ps(_mm_cmplt_epi32(lines, _mm_set1_epi32(2)));
            const __m128 kept = _mm_or_ps(_mm_and_ps(few, e), _mm_andnot_ps(few, weighted));
            _mm_storeu_ps(w + b, _mm_andnot_ps(_mm_cmpeq_ps(s, _mm_setzero_ps()), kept));
        }
    }
#endif
    for (; b < np; ++b) tonality_weighting_of(psy, b, eb, emax, avg, w);
}

}  // namespace

float pre_echo_decay(int rate_mode, int resv_size, int resv_max) {
    switch (rate_mode) {
        case kVbrMt:
        case kVbrRh:
        case kVbrMtrh: return 0.6f;
        case kAbr: return 1.0f;
        default: return resv_max > 0 ? 0.5f * static_cast<float>(resv_size) / static_cast<float>(resv_max) : 0.0f;
    }
}

namespace {

#ifdef __SSE2__
// One group's four sums of the short spreading, one column at a time.
struct ShortSpreadChain {
    const float* coef;
    const uint32_t* mask;
    int first, steps;
    __m128 c = _mm_setzero_ps();
    ShortSpreadChain(const PsyState& psy, int g)
        : coef(psy.spread_s_lanes + psy.spread_s_group_offset[g]),
          mask(psy.spread_s_lane_mask + psy.spread_s_group_offset[g]),
          first(psy.spread_s_group_columns[g][0]),
          steps(psy.spread_s_group_columns[g][1] - first + 1) {}
    [[gnu::always_inline]] void step(const float* eb, int t) {
        const __m128 term = _mm_mul_ps(_mm_loadu_ps(coef + t * kShortSpreadLanes), _mm_set1_ps(eb[first + t]));
        const __m128 in_row =
            _mm_castsi128_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + t * kShortSpreadLanes)));
        c = _mm_add_ps(c, _mm_and_ps(term, in_row));
    }
};
#endif

// Spread energy of each short partition: its row times the energies, summed
// in column order from 0.
void short_spread_sums(const PsyState& psy, const float* eb, float* spread) {
#ifdef __SSE2__
    // Every lane adds, in its row's order; outside the row the mask makes the
    // term +0, which leaves the sum as it is (it is never -0) even when an
    // energy is not finite. Two groups' chains are stepped side by side so
    // that they overlap.
    const int groups = (psy.partitions_short + kShortSpreadLanes - 1) / kShortSpreadLanes;
    int g = 0;
    for (; g + 2 <= groups; g += 2) {
        ShortSpreadChain a(psy, g), b(psy, g + 1);
        const int both = std::min(a.steps, b.steps);
        int t = 0;
        for (; t < both; ++t) {
            a.step(eb, t);
            b.step(eb, t);
        }
        for (int u = t; u < a.steps; ++u) a.step(eb, u);
        for (int u = t; u < b.steps; ++u) b.step(eb, u);
        _mm_storeu_ps(spread + g * kShortSpreadLanes, a.c);
        _mm_storeu_ps(spread + (g + 1) * kShortSpreadLanes, b.c);
    }
    for (; g < groups; ++g) {
        ShortSpreadChain a(psy, g);
        for (int t = 0; t < a.steps; ++t) a.step(eb, t);
        _mm_storeu_ps(spread + g * kShortSpreadLanes, a.c);
    }
#else
    for (int b = 0; b < psy.partitions_short; ++b) {
        const float* row = psy.spread_s + psy.spread_offset_s[b];
        const int lo = psy.spread_range_s[b][0], hi = psy.spread_range_s[b][1];
        float c = 0.0f;
        for (int k = lo; k <= hi; ++k) c += row[k - lo] * eb[k];
        spread[b] = c;
    }
#endif
}

#ifdef TUVO_HAVE_SSE2
inline bool single_lines(const int* lines) {
    const __m128i one = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lines)), _mm_set1_epi32(1));
    return _mm_movemask_epi8(one) == 0xffff;
}
#endif

// The energy of each partition: its lines summed in order from 0.
void partition_energies(const int* lines, int np, const float* x, float* eb) {
    int b = 0;
#ifdef TUVO_HAVE_SSE2
    // The partitions of one line lead (0 + x as the sum takes it).
    for (; b + 4 <= np && single_lines(lines + b); b += 4, x += 4)
        _mm_storeu_ps(eb + b, _mm_add_ps(_mm_setzero_ps(), _mm_loadu_ps(x)));
#endif
    for (; b < np; ++b) {
        const int n = lines[b];
        float e = 0.0f;
#pragma GCC unroll 4
        for (int i = 0; i < n; ++i) e += x[i];
        eb[b] = e;
        x += n;
    }
}

}  // namespace

float short_ath_scale(const PsyModelConfig& cfg) {
    return std::pow(10.0f, cfg.ath_level_adjust) * cfg.ath_level * 0.25f;
}

void short_partition_thresholds(PsyState& psy, float ath_scale, int chn, const float* es, float* eb, float* thr) {
    const int np = psy.partitions_short;
    partition_energies(psy.partition_lines_s, np, es, eb);
    const bool was_short = psy.pending_block_type[chn & 1] == 2;
    float spread[kMaxPartitions];
    short_spread_sums(psy, eb, spread);
    float* prev1 = psy.short_spread_prev1[chn];
    float* prev2 = psy.short_spread_prev2[chn];
    int b = 0;
#ifdef __SSE2__
    // Four partitions at a time, each lane as the scalar loop below.
    for (; b + 4 <= np; b += 4) {
        const __m128 c = _mm_loadu_ps(spread + b), p1 = _mm_loadu_ps(prev1 + b);
        __m128 t = _mm_min_ps(_mm_mul_ps(_mm_set1_ps(2.0f), p1), c);  // std::min(c, 2 p1)
        if (was_short) t = _mm_min_ps(_mm_mul_ps(_mm_set1_ps(16.0f), _mm_loadu_ps(prev2 + b)), t);
        const __m128 a = _mm_mul_ps(_mm_loadu_ps(psy.ath.partition_s + b), _mm_set1_ps(ath_scale));
        const __m128 over = _mm_cmpge_ps(a, t);
        const __m128 raised = _mm_min_ps(a, _mm_mul_ps(_mm_set1_ps(2.0f), t));  // std::min(2 t, a)
        t = _mm_or_ps(_mm_and_ps(over, raised), _mm_andnot_ps(over, t));
        _mm_storeu_ps(prev2 + b, p1);
        _mm_storeu_ps(prev1 + b, c);
        _mm_storeu_ps(thr + b, t);
    }
#endif
    for (; b < np; ++b) {
        const float c = spread[b];
        float t = std::min(c, 2.0f * prev1[b]);
        if (was_short) t = std::min(t, 16.0f * prev2[b]);
        const float a = psy.ath.partition_s[b] * ath_scale;
        if (a >= t) t = std::min(2.0f * t, a);
        prev2[b] = prev1[b];
        prev1[b] = c;
        thr[b] = t;
    }
}

void sum_long_bands(const PsyState& psy, const float* eb, const float* thr, MaskingResult& out) {
    int b = 0;
    float carry_e = 0.0f, carry_t = 0.0f;  // half of the boundary partition below the band
    for (int sb = 0; sb < kLongBands - 1; ++sb) {
        const int top = psy.band_partition_l[sb];
        float e = carry_e, t = carry_t;
        for (; b < top; ++b) {
            e += eb[b];
            t += thr[b];
        }
        carry_e = 0.5f * eb[top];
        carry_t = 0.5f * thr[top];
        out.energy_l[sb] = e + carry_e;
        out.allowed_l[sb] = t + carry_t;
        b = std::max(b, top + 1);
    }
    out.energy_l[kLongBands - 1] = carry_e;
    out.allowed_l[kLongBands - 1] = carry_t;
}

void sum_short_bands(const PsyState& psy, int w, const float* eb, const float* thr, float factor,
                     MaskingResult& out) {
    int b = 0;
    float carry_e = 0.0f, carry_t = 0.0f;
    for (int sb = 0; sb < kShortBands; ++sb) {
        const int top = psy.band_partition_s[sb];
        float e = carry_e, t = carry_t;
        for (; b < top; ++b) {
            e += eb[b];
            t += thr[b];
        }
        carry_e = 0.5f * eb[top];
        carry_t = 0.5f * thr[top];
        out.energy_s[sb][w] = e + carry_e;
        out.allowed_s[sb][w] = (t + carry_t) * factor;
        b = std::max(b, top + 1);
    }
}

namespace {

// What the mid/side thresholds of n bands read and write: the left, right,
// mid and side thresholds, the mid and side energies, the level differences
// and the ATH energies.
struct MidSideBands {
    const float *tl, *tr;
    float *tm, *ts;
    const float *em, *es, *d, *a;
};

// Mid/side thresholds of band i: raised towards each other when left and
// right are alike, and with ms_fix kept below the left/right bound.
void mid_side_band(const MidSideBands& x, int i, float ms_fix) {
    const float tl = x.tl[i], tr = x.tr[i], a = x.a[i];
    float& tm = x.tm[i];
    float& ts = x.ts[i];
    if (std::max(tl, tr) <= 1.58f * std::min(tl, tr)) {
        const float m = tm, s = ts;
        tm = std::max(m, std::min(s, x.d[i] * x.es[i]));
        ts = std::max(s, std::min(m, x.d[i] * x.em[i]));
    }
    if (ms_fix != 0.0f) {
        const float lr = std::min(std::max(tl, a), std::max(tr, a));
        float m = std::max(tm, a), s = std::max(ts, a);
        if (2.0f * ms_fix * lr < m + s) {
            const float k = 2.0f * ms_fix * lr / (m + s);
            m *= k;
            s *= k;
        }
        tm = std::min(tm, m);
        ts = std::min(ts, s);
    }
}

void mid_side_thresholds(const MidSideBands& x, int n, float ms_fix) {
    int i = 0;
#ifdef TUVO_HAVE_SSE2
    // Four bands at a time, each lane as mid_side_band: std::max(p, q) is
    // _mm_max_ps(q, p) and std::min(p, q) _mm_min_ps(q, p), also for NaN.
    for (; i + 4 <= n; i += 4) {
        const __m128 tl = _mm_loadu_ps(x.tl + i), tr = _mm_loadu_ps(x.tr + i), a = _mm_loadu_ps(x.a + i);
        const __m128 d = _mm_loadu_ps(x.d + i);
        __m128 tm = _mm_loadu_ps(x.tm + i), ts = _mm_loadu_ps(x.ts + i);
        const __m128 alike = _mm_cmple_ps(_mm_max_ps(tr, tl), _mm_mul_ps(_mm_set1_ps(1.58f), _mm_min_ps(tr, tl)));
        const __m128 raised_m = _mm_max_ps(_mm_min_ps(_mm_mul_ps(d, _mm_loadu_ps(x.es + i)), ts), tm);
        const __m128 raised_s = _mm_max_ps(_mm_min_ps(_mm_mul_ps(d, _mm_loadu_ps(x.em + i)), tm), ts);
        tm = _mm_or_ps(_mm_and_ps(alike, raised_m), _mm_andnot_ps(alike, tm));
        ts = _mm_or_ps(_mm_and_ps(alike, raised_s), _mm_andnot_ps(alike, ts));
        if (ms_fix != 0.0f) {
            const __m128 lr = _mm_min_ps(_mm_max_ps(a, tr), _mm_max_ps(a, tl));
            __m128 m = _mm_max_ps(a, tm), s = _mm_max_ps(a, ts);
            const __m128 bound = _mm_mul_ps(_mm_set1_ps(2.0f * ms_fix), lr);
            const __m128 ms = _mm_add_ps(m, s);
            const __m128 over = _mm_cmplt_ps(bound, ms);
            const __m128 k = _mm_div_ps(bound, ms);
            m = _mm_or_ps(_mm_and_ps(over, _mm_mul_ps(m, k)), _mm_andnot_ps(over, m));
            s = _mm_or_ps(_mm_and_ps(over, _mm_mul_ps(s, k)), _mm_andnot_ps(over, s));
            tm = _mm_min_ps(m, tm);
            ts = _mm_min_ps(s, ts);
        }
        _mm_storeu_ps(x.tm + i, tm);
        _mm_storeu_ps(x.ts + i, ts);
    }
#endif
    for (; i < n; ++i) mid_side_band(x, i, ms_fix);
}

}  // namespace

void stereo_thresholds(PsyState& psy, const PsyModelConfig& cfg) {
    if (cfg.coded_channels == 2 && cfg.interchannel_ratio != 0.0f) {
        const float r = cfg.interchannel_ratio;
        MaskingResult& L = psy.pending_masking[0];
        MaskingResult& R = psy.pending_masking[1];
        for (int sb = 0; sb < kLongBands; ++sb) {
            const float l = L.allowed_l[sb], rr = R.allowed_l[sb];
            L.allowed_l[sb] = l + r * rr;
            R.allowed_l[sb] = rr + r * l;
        }
        for (int sb = 0; sb < kShortBands; ++sb)
            for (int w = 0; w < 3; ++w) {
                const float l = L.allowed_s[sb][w], rr = R.allowed_s[sb][w];
                L.allowed_s[sb][w] = l + r * rr;
                R.allowed_s[sb][w] = rr + r * l;
            }
    }
    if (!cfg.joint_stereo) return;
    MaskingResult& L = psy.pending_masking[0];
    MaskingResult& R = psy.pending_masking[1];
    MaskingResult& M = psy.pending_masking[2];
    MaskingResult& S = psy.pending_masking[3];
    const float f = std::pow(10.0f, cfg.ath_level_adjust * cfg.ath_level);
    float a[kShortBands * kShortWindows], d[kShortBands * kShortWindows];
    for (int sb = 0; sb < kLongBands; ++sb) a[sb] = psy.ath.partition_l[psy.band_mid_partition_l[sb]] * f;
    mid_side_thresholds(MidSideBands{L.allowed_l, R.allowed_l, M.allowed_l, S.allowed_l, M.energy_l, S.energy_l,
                                     psy.ms_level_diff_l, a},
                        kLongBands, cfg.kp_ms_fix);
    for (int sb = 0; sb < kShortBands; ++sb)
        for (int w = 0; w < kShortWindows; ++w) {
            a[sb * kShortWindows + w] = psy.ath.partition_s[psy.band_mid_partition_s[sb]] * f * 0.25f;
            d[sb * kShortWindows + w] = psy.ms_level_diff_s[sb];
        }
    mid_side_thresholds(MidSideBands{L.allowed_s[0], R.allowed_s[0], M.allowed_s[0], S.allowed_s[0], M.energy_s[0],
                                     S.energy_s[0], d, a},
                        kShortBands * kShortWindows, cfg.kp_ms_fix);
}

void decide_block_types(PsyState& psy, const PsyModelConfig& cfg, const int long_allowed_in[2],
                        int block_type[2]) {
    const int channels = cfg.coded_channels;
    int long_allowed[2] = {long_allowed_in[0], long_allowed_in[1]};
    if (cfg.short_block_policy == 1 && channels == 2 && !(long_allowed[0] && long_allowed[1]))
        long_allowed[0] = long_allowed[1] = 0;
    if (cfg.short_block_policy == 2) long_allowed[0] = long_allowed[1] = 1;
    if (cfg.short_block_policy == 3) long_allowed[0] = long_allowed[1] = 0;
    for (int ch = 0; ch < channels; ++ch) {
        int prev = psy.pending_block_type[ch];
        int next;
        if (!long_allowed[ch]) {
            next = 2;
            if (prev == 0) prev = 1;
            if (prev == 3) prev = 2;
        } else {
            next = prev == 2 ? 3 : 0;
        }
        block_type[ch] = prev;
        psy.pending_block_type[ch] = next;
    }
}

namespace {

// High-pass filtered look-ahead of each channel for the attack detector.
void high_pass_lookahead(PsyState& psy, const float* const buffer[2], int channels) {
    const KernelTable& k = kernels();
    for (int ch = 0; ch < channels; ++ch) k.attack_high_pass(buffer[ch] + 397, psy.attack_hpf[ch]);
}

// Attacks of one channel: sub-block peaks (three of the last granule, nine
// of this one) and the attack position in each third of a short window.
struct Attacks {
    float peak[12];
    int pos[4] = {0, 0, 0, 0};
    bool wants_short = false;
};

Attacks detect_attacks(PsyState& psy, const PsyModelConfig& cfg, int chn) {
    const float* h = psy.attack_hpf[chn & 1];
    float* prev_peaks = psy.prev_subblock_peaks[chn];
    Attacks at;
    float attack[12];
    at.peak[0] = prev_peaks[6];
    at.peak[1] = prev_peaks[7];
    at.peak[2] = prev_peaks[8];
    attack[0] = attack_ratio(prev_peaks[6], prev_peaks[4]);
    attack[1] = attack_ratio(prev_peaks[7], prev_peaks[5]);
    attack[2] = attack_ratio(prev_peaks[8], prev_peaks[6]);
    for (int k = 0; k < 9; ++k) {
        const float m = kernels().block_peak(h + 64 * k);
        at.peak[k + 3] = m;
        prev_peaks[k] = m;
        attack[k + 3] = attack_ratio(at.peak[k + 3], at.peak[k + 1]);
    }
    for (int i = 0; i < 12; ++i) psy.last_attack_ratio[chn][i] = attack[i];
    const float threshold = chn == 3 ? cfg.attack_threshold_side : cfg.attack_threshold_lr;
    int* pos = at.pos;
    for (int i = 0; i < 12; ++i)
        if (pos[i / 3] == 0 && attack[i] > threshold) pos[i / 3] = i % 3 + 1;
    if (pos[0] && psy.prev_attack[chn]) pos[0] = 0;
    at.wants_short = psy.prev_attack[chn] == 3 || (pos[0] | pos[1] | pos[2] | pos[3]) != 0;
    if (at.wants_short) {
        if (pos[0]) pos[1] = 0;
        if (pos[1]) pos[2] = 0;
        if (pos[2]) pos[3] = 0;
    }
    return at;
}

// Short-window band thresholds of channel chn before the pre-echo limits,
// and what the limits read of the attacks.
void short_window_analysis(PsyState& psy, const PsyModelConfig& cfg, int chn, const float (*e_short)[129],
                           const Attacks& at, KpChannelAnalysis& out) {
    float es_b[kMaxPartitions], ts_b[kMaxPartitions];
    const float ath_scale = short_ath_scale(cfg);
    for (int w = 0; w < 3; ++w) {
        short_partition_thresholds(psy, ath_scale, chn, e_short[w], es_b, ts_b);
        sum_short_bands(psy, w, es_b, ts_b, 0.8f, out.bands);
        const float* peak = at.peak;
        const float s = peak[3 * w + 3] + peak[3 * w + 4] + peak[3 * w + 5];
        float damp = 1.0f;
        if (6.0f * peak[3 * w + 5] < s) {
            damp = 0.5f;
            if (6.0f * peak[3 * w + 4] < s) damp = 0.25f;
        }
        out.damp[w] = damp;
    }
    for (int i = 0; i < 4; ++i) out.attack_pos[i] = at.pos[i];
    out.attack_before = psy.prev_attack[chn];
}

// Pre-echo control of the short windows around the attacks. Each window's
// limit reads the stored, limited thresholds of its neighbours (the previous
// granule's for those not done yet), so the records chain from granule to granule.
void short_window_limits(const KpChannelAnalysis& a, float decay, MaskingResult& out) {
    const int* pos = a.attack_pos;
    for (int w = 0; w < 3; ++w) {
        const int pw = w == 0 ? 2 : w - 1;
        const int qw = w < 2 ? w + 1 : 0;
        const int attack_before = w == 0 ? a.attack_before : pos[w - 1];
        for (int sb = 0; sb < kShortBands; ++sb) {
            float t = a.bands.allowed_s[sb][w];
            const float p = out.allowed_s[sb][pw];
            if (pos[w] > 1 || pos[w + 1] == 1) t = std::min(t, limit_towards(t, p, 0.6f * decay));
            if (pos[w] == 1) {
                t = std::min(t, limit_towards(t, p, 0.3f * decay));
            } else if (attack_before == 3) {
                t = std::min(t, limit_towards(t, out.allowed_s[sb][qw], 0.3f * decay));
            }
            out.allowed_s[sb][w] = t * a.damp[w];
            out.energy_s[sb][w] = a.bands.energy_s[sb][w];
        }
    }
}

// The largest of x[0 .. n), at least 0, passing over NaN.
inline float largest_line(const float* x, int n) {
#ifdef TUVO_HAVE_SSE2
    // The largest does not depend on the order, so the last vector may
    // overlap the one before it.
    if (n >= 4) {
        __m128 m = _mm_setzero_ps();
        for (int i = 0; i < n - 4; i += 4) m = _mm_max_ps(_mm_loadu_ps(x + i), m);  // std::max(m, x[i])
        m = _mm_max_ps(_mm_loadu_ps(x + n - 4), m);
        m = _mm_max_ps(m, _mm_movehl_ps(m, m));
        m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
        return _mm_cvtss_f32(m);
    }
#endif
    float m = 0.0f;
    for (int i = 0; i < n; ++i) m = std::max(m, x[i]);
    return m;
}

// Long-partition analysis of channel chn: tonality weighting (or the tuning
// file's factors), spreading with masking addition, and the bound of the
// pre-echo control. 0, or the tuning file's error.
int long_partition_analysis(PsyState& psy, const PsyModelConfig& cfg, int chn, const float* e_line, const float* ath_lf,
                            KpChannelAnalysis& out) {
    const int np = psy.partitions_long;
    float* eb = out.partition_energy;
    float emax[kMaxPartitions], avg[kMaxPartitions], wt[kMaxPartitions];
    partition_energies(psy.partition_lines_l, np, e_line, eb);
    const float* x = e_line;
    for (int b = 0; b < np; ++b) {
        emax[b] = largest_line(x, psy.partition_lines_l[b]);
        avg[b] = eb[b] * psy.partition_lines_inv[b];
        x += psy.partition_lines_l[b];
    }
    if (cfg.tuning_file) {
        const int r = read_tuning(psy, cfg.tuning_file, chn, np, eb, wt);
        if (r != 0) return r;
    } else {
        tonality_weighting(psy, eb, emax, avg, wt);
    }
    out.was_short = psy.pending_block_type[chn & 1] == 2;
    kernels().spread_long(psy, np, wt, ath_lf, out.spread);
    for (int b = 0; b < np; ++b) {
        const float c = out.spread[b];
        out.spread_limit[b] = std::min({c, 2.0f * psy.spread_prev1[chn][b], 16.0f * psy.spread_prev2[chn][b]});
        psy.spread_prev2[chn][b] = psy.spread_prev1[chn][b];
        psy.spread_prev1[chn][b] = c;
    }
    return 0;
}

// Long-band thresholds of a channel: the spread masking pulled towards its
// bound by the pre-echo exponent (not after a short granule).
void long_partition_limits(const PsyState& psy, const KpChannelAnalysis& a, float decay, MaskingResult& out) {
    float thr[kMaxPartitions];
    for (int b = 0; b < psy.partitions_long; ++b) {
        const float c = a.spread[b];
        const float x = a.spread_limit[b];
        float t;
        if (a.was_short) t = c;
        else if (c <= 0.0f) t = 0.0f;
        else if (x >= c || decay == 0.0f) t = c;
        else if (decay == 1.0f) t = x;
        else t = c * std::pow(x / c, decay);
        thr[b] = t;
    }
    sum_long_bands(psy, a.partition_energy, thr, out);
}

}  // namespace

int psy_kp_analyse(PsyState& psy, const PsyModelConfig& cfg, const float* const buffer[2], int gr,
                   KpGranuleAnalysis& out) {
    const int channels = cfg.coded_channels;
    const int numchn = cfg.joint_stereo ? 4 : channels;
    high_pass_lookahead(psy, buffer, channels);

    float ath_lf[kMaxPartitions];
    for (int b = 0; b < psy.partitions_long; ++b) ath_lf[b] = psy.ath.partition_l[b] * cfg.ath_level;

    int long_allowed[2] = {1, 1};
    float e_line[513], e_short[3][129];
    for (int chn = 0; chn < numchn; ++chn) {
        // The mid/side attacks are detected on the sum and difference of the channels.
        if (chn == 2) {
            for (int i = 0; i < 576; ++i) {
                const float l = psy.attack_hpf[0][i], r = psy.attack_hpf[1][i];
                psy.attack_hpf[0][i] = l + r;
                psy.attack_hpf[1][i] = l - r;
            }
        }
        const Attacks at = detect_attacks(psy, cfg, chn);
        if (chn < 2) {
            long_allowed[chn] = !at.wants_short;
        } else if (at.wants_short) {
            long_allowed[0] = long_allowed[1] = 0;
        }
        out.energy[chn] = psy.pending_energy[chn];

        compute_spectrum(psy, cfg.loudness && chn < 2, e_line, e_short, gr, chn, buffer);
        psy.pending_energy[chn] = psy.spectrum_energy[chn];
        KpChannelAnalysis& a = out.chn[chn];
        short_window_analysis(psy, cfg, chn, e_short, at, a);
        psy.prev_attack[chn] = at.pos[2];
        if (const int r = long_partition_analysis(psy, cfg, chn, e_line, ath_lf, a); r != 0) return r;
    }
    decide_block_types(psy, cfg, long_allowed, out.block_type);
    return 0;
}

void psy_kp_finish(PsyState& psy, const PsyModelConfig& cfg, const KpGranuleAnalysis& a, int gr,
                   MaskingResult masking_lr[2][2], MaskingResult masking_ms[2][2], float pe[2], float pe_ms[2]) {
    const int channels = cfg.coded_channels;
    const int numchn = cfg.joint_stereo ? 4 : channels;
    // Hand out what the previous granule computed.
    for (int ch = 0; ch < channels; ++ch) {
        masking_lr[gr][ch] = psy.pending_masking[ch];
        if (numchn == 4) masking_ms[gr][ch] = psy.pending_masking[ch + 2];
    }
    for (int ch = 0; ch < numchn; ++ch) psy.handed_out[gr & 1][ch] = psy.pending_masking[ch];

    for (int chn = 0; chn < numchn; ++chn) {
        MaskingResult& out = psy.pending_masking[chn];
        short_window_limits(a.chn[chn], cfg.decay, out);
        long_partition_limits(psy, a.chn[chn], cfg.decay, out);
    }
    stereo_thresholds(psy, cfg);
    // Perceptual entropy of the records handed out.
    const int* block_type = a.block_type;
    for (int ch = 0; ch < channels; ++ch) pe[ch] = pe_of(masking_lr[gr][ch], block_type[ch] == 2, cfg.mask_lowering);
    if (numchn == 4) {
        const bool any_short = block_type[0] == 2 || block_type[1] == 2;
        for (int ch = 0; ch < 2; ++ch) pe_ms[ch] = pe_of(masking_ms[gr][ch], any_short, cfg.mask_lowering);
    }
}

int psy_model_kp_run(PsyState& psy, const PsyModelConfig& cfg, const float* const buffer[2], int gr,
                     MaskingResult masking_lr[2][2], MaskingResult masking_ms[2][2], float pe[2], float pe_ms[2],
                     float energy[4], int block_type[2]) {
    KpGranuleAnalysis a;
    if (const int r = psy_kp_analyse(psy, cfg, buffer, gr, a); r != 0) return r;
    psy_kp_finish(psy, cfg, a, gr, masking_lr, masking_ms, pe, pe_ms);
    const int numchn = cfg.joint_stereo ? 4 : cfg.coded_channels;
    for (int ch = 0; ch < numchn; ++ch) energy[ch] = a.energy[ch];
    for (int ch = 0; ch < cfg.coded_channels; ++ch) block_type[ch] = a.block_type[ch];
    return 0;
}

}  // namespace tuvo::enc
