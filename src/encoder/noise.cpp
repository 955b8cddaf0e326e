// Noise measurement: the quantization noise of each band against its
// allowed noise.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "config.h"
#include "fast_log.h"
#include "kernels.h"
#include "quantize.h"
#include "quantize_lines.h"

namespace tuvo::enc {

namespace {

// A band whose quantization error is to be summed: lines [lo, lo + n).
struct NoiseJob {
    int band, lo, n;
};

// Squared error per line of one band, written at the line's own index.
TUVO_KERNEL_BODY void band_errors(const GranuleInfo& gi, int lo, int n, float q, float* err) {
    const float* xr = gi.xr.data();
    const int* ix = gi.quantized.data();
    const int end = lo + n;
    const int big_end = std::clamp(gi.big_values, lo, end);
    const int c1_end = std::clamp(gi.count1_end, big_end, end);
    for (int l = lo; l < big_end; ++l) {
        const unsigned v = std::min(static_cast<unsigned>(ix[l]), static_cast<unsigned>(kPow43Size - 1));
        const float d = std::fabs(xr[l]) - pow_4_3_table[v] * q;
        err[l] = d * d;
    }
    for (int l = big_end; l < c1_end; ++l) {
        const float d = std::fabs(xr[l]) - static_cast<float>(ix[l]) * q;
        err[l] = d * d;
    }
    for (int l = c1_end; l < end; ++l) err[l] = xr[l] * xr[l];
}

// Sums every job's errors in line order. Each band's sum is one chain of
// dependent additions, so four bands are summed side by side to overlap them.
TUVO_KERNEL_BODY void sum_band_errors(const NoiseJob* jobs, int count, const float* err, float* energy) {
    int k = 0;
    for (; k + 4 <= count; k += 4) {
        const float* e[4];
        float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        int all = kGranuleLines;
        for (int j = 0; j < 4; ++j) {
            e[j] = err + jobs[k + j].lo;
            all = std::min(all, jobs[k + j].n);
        }
        for (int l = 0; l < all; ++l)
            for (int j = 0; j < 4; ++j) sum[j] += e[j][l];
        for (int j = 0; j < 4; ++j) {
            for (int l = all; l < jobs[k + j].n; ++l) sum[j] += e[j][l];
            energy[jobs[k + j].band] = sum[j];
        }
    }
    for (; k < count; ++k) {
        float sa = 0.0f;
        for (int l = 0; l < jobs[k].n; ++l) sa += err[jobs[k].lo + l];
        energy[jobs[k].band] = sa;
    }
}

// The totals of the band noise values, in band order.
TUVO_KERNEL_BODY void add_up_noise(const float* noise, int bands, NoiseResult& res) {
    // Summed in locals: the stores through res could alias noise.
    float over_sum = 0.0f, total = 0.0f, max = -20.0f;
    int bands_over = 0, over_square_sum = 0;
    for (int i = 0; i < bands; ++i) {
        total += noise[i];
        if (noise[i] > 0.0f) {
            over_sum += noise[i];
            bands_over += 1;
            // Capped so that the sum of squares stays in range for absurd noise.
            const float tn = std::min(std::floor(noise[i] * 10.0f + 0.5f), 7000.0f);
            const int t = std::max(1, static_cast<int>(tn));
            over_square_sum += t * t;
        }
        max = std::max(max, noise[i]);
    }
    res.over_sum = over_sum;
    res.total = total;
    res.max = max;
    res.bands_over = bands_over;
    res.over_square_sum = over_square_sum;
}

// A band's noise value from its noise energy over the allowed noise.
TUVO_KERNEL_BODY float band_noise_value(float distortion) { return fast_log10(std::max(distortion, 1e-20f)); }

// The lines of band i measured from line j: up to the last nonzero one in
// whole pairs, and never past the granule.
TUVO_KERNEL_BODY int measured_lines(const GranuleInfo& gi, int i, int j) {
    int n = gi.band_width[i];
    if (j + n > gi.last_nonzero) n = pairs_through(gi.last_nonzero, j);
    if (j + n > kGranuleLines) n = kGranuleLines - j;
    return n;
}

// A band gain's dequantization step.
TUVO_KERNEL_BODY float band_step_size(int gain) { return gain_table[std::clamp(gain + 116, 0, 373)]; }

void measure_noise_body(const GranuleInfo& gi, const float* xmin, float* distortion, NoiseResult& res,
                        QuantCache* cache) {
    const int bands = gi.psy_band_limit;

    // Bands whose step is unchanged keep their cached noise; the others are
    // measured first, then everything is accumulated in band order.
    float err[kGranuleLines];
    float energy[kSfbEntries];
    bool cached[kSfbEntries];
    NoiseJob jobs[kSfbEntries];
    int job_count = 0;
    int gains[kSfbEntries];
    entry_gains(gi, bands, gains);
    int j = 0;
    for (int i = 0; i < bands; ++i) {
        const int s = gains[i];
        cached[i] = cache && cache->band_step[i] == s;
        if (cached[i]) {
            energy[i] = cache->band_noise[i];
        } else {
            const int n = measured_lines(gi, i, j);
            band_errors(gi, j, n, band_step_size(s), err);
            jobs[job_count++] = {i, j, n};
            if (cache) cache->band_step[i] = s;
        }
        j += gi.band_width[i];
    }
    sum_band_errors(jobs, job_count, err, energy);

    float noise[kSfbEntries];
    for (int i = 0; i < bands; ++i) {
        const float d = energy[i] / xmin[i];
        distortion[i] = d;
        if (cached[i]) {
            noise[i] = cache->band_noise_log[i];
        } else {
            noise[i] = band_noise_value(d);
            if (cache) {
                cache->band_noise[i] = energy[i];
                cache->band_noise_log[i] = noise[i];
            }
        }
    }
    add_up_noise(noise, bands, res);
    if (cache) cache->cached_gain = gi.global_gain;
}

#ifdef TUVO_HAVE_X86_64_V3
// band_errors eight lines at a time, the same operations per line. A band's
// last group of lines may run past it: those lines are written too, at their
// own index, and are either measured again with their own band (bands go in
// line order) or never read. The regions are lane masks: a count1 line takes
// its value as the level and a line past them the level 0, so that its error
// is |xr|^2, the same as xr^2.
class LineErrors {
public:
    TUVO_TARGET_X86_64_V3 explicit LineErrors(const GranuleInfo& gi)
        : gi_(gi),
          pow_4_3_(pow_4_3_table),
          big_end_(_mm256_set1_epi32(gi.big_values)),
          coded_end_(_mm256_set1_epi32(std::max(gi.count1_end, gi.big_values))),
          abs_mask_(_mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff))),
          top_(_mm256_set1_epi32(kPow43Size - 1)) {}

    TUVO_TARGET_X86_64_V3 void operator()(int lo, int n, float q, float* err) const {
        const int* ix = gi_.quantized.data();
        const int end = lo + n;
        const __m256 vq = _mm256_set1_ps(q);
        // Groups of eight up to the band's end, and within the granule.
        const int group_end = std::min(end, kGranuleLines - 7);
        int l = lo;
        for (const int big_end = std::min(group_end, gi_.big_values - 7); l < big_end; l += 8) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ix + l));
            store_error(l, pow_4_3_(_mm256_min_epu32(v, top_)), vq, err);
        }
        for (; l < group_end; l += 8) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ix + l));
            const __m256i at = _mm256_add_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(l));
            const __m256 in_big = _mm256_castsi256_ps(_mm256_cmpgt_epi32(big_end_, at));
            const __m256 coded = _mm256_castsi256_ps(_mm256_cmpgt_epi32(coded_end_, at));
            const __m256 big_level = pow_4_3_(_mm256_min_epu32(v, top_));
            store_error(l, _mm256_and_ps(_mm256_blendv_ps(_mm256_cvtepi32_ps(v), big_level, in_big), coded), vq, err);
        }
        if (l < end) band_errors(gi_, l, end - l, q, err);
    }

private:
    // The squared errors of lines [l, l + 8) against `level` steps of q.
    [[gnu::always_inline]] TUVO_TARGET_X86_64_V3 void store_error(int l, __m256 level, __m256 vq, float* err) const {
        const __m256 d =
            _mm256_sub_ps(_mm256_and_ps(_mm256_loadu_ps(gi_.xr.data() + l), abs_mask_), _mm256_mul_ps(level, vq));
        _mm256_storeu_ps(err + l, _mm256_mul_ps(d, d));
    }

    const GranuleInfo& gi_;
    SmallFirstLookup pow_4_3_;
    __m256i big_end_, coded_end_;
    __m256 abs_mask_;
    __m256i top_;
};

// Lanes [0, count) of a group of eight, as a mask.
TUVO_TARGET_X86_64_V3 inline __m256i first_lanes(int count) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// The bands are taken eight at a time with plain loads and stores (masked
// stores are slow): groups from 0 in steps of eight, the last one ending at
// `bands` and overlapping the one before. Every step below gives the same
// values when it is done again on the overlap.
constexpr int kMinBands = 8;
inline int band_group(int i, int bands) { return std::min(i, bands - 8); }

// The bands of [0, bands) whose step differs from the cached one, a bit per
// band; the cache takes every band's step (unchanged for the others).
TUVO_TARGET_X86_64_V3 inline uint64_t bands_to_measure(const int* gains, int bands, QuantCache* cache) {
    const uint64_t all = (uint64_t{1} << bands) - 1;
    if (!cache) return all;
    int* step = cache->band_step.data();
    uint64_t same = 0;
    for (int i = 0; i < bands; i += 8) {
        const __m256i g = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gains + i));
        const __m256i eq = _mm256_and_si256(
            _mm256_cmpeq_epi32(g, _mm256_maskload_epi32(step + i, first_lanes(bands - i))), first_lanes(bands - i));
        same |= uint64_t(unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(eq)))) << i;
    }
    for (int i = 0; i < bands; i += 8) {
        const int at = band_group(i, bands);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(step + at),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gains + at)));
    }
    return all & ~same;
}

// sum_band_errors with each group of four bands summed in the lanes of one
// vector over the lines they all have: four lines of each, transposed, are
// added line by line, so that every lane adds its band's errors in line
// order as the plain sum does.
TUVO_TARGET_X86_64_V3 inline void sum_band_errors_v3(const NoiseJob* jobs, int count, const float* err, float* energy) {
    int k = 0;
    for (; k + 4 <= count; k += 4) {
        const NoiseJob* job = jobs + k;
        const float* e0 = err + job[0].lo;
        const float* e1 = err + job[1].lo;
        const float* e2 = err + job[2].lo;
        const float* e3 = err + job[3].lo;
        const int all = std::min({job[0].n, job[1].n, job[2].n, job[3].n});
        __m128 sum = _mm_setzero_ps();
        int l = 0;
        for (; l + 4 <= all; l += 4) {
            __m128 r0 = _mm_loadu_ps(e0 + l), r1 = _mm_loadu_ps(e1 + l);
            __m128 r2 = _mm_loadu_ps(e2 + l), r3 = _mm_loadu_ps(e3 + l);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            sum = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_add_ps(sum, r0), r1), r2), r3);
        }
        for (; l < all; ++l) sum = _mm_add_ps(sum, _mm_setr_ps(e0[l], e1[l], e2[l], e3[l]));
        alignas(16) float lane[4];
        _mm_store_ps(lane, sum);
        for (int j = 0; j < 4; ++j) {
            const float* e = err + job[j].lo;
            float sa = lane[j];
            for (int i = all; i < job[j].n; ++i) sa += e[i];
            energy[job[j].band] = sa;
        }
    }
    sum_band_errors(jobs + k, count - k, err, energy);
}

// fast_log10 of eight values, the same operations per lane.
TUVO_TARGET_X86_64_V3 inline __m256 fast_log10_x8(__m256 x) {
    constexpr int kLowBits = 23 - kFastLogBits;
    const __m256i bits = _mm256_castps_si256(x);
    const __m256i biased = _mm256_and_si256(_mm256_srli_epi32(bits, 23), _mm256_set1_epi32(0xFF));
    const __m256 exponent = _mm256_cvtepi32_ps(_mm256_sub_epi32(biased, _mm256_set1_epi32(127)));
    const __m256i mantissa = _mm256_and_si256(bits, _mm256_set1_epi32(0x7FFFFF));
    const __m256 frac =
        _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_and_si256(mantissa, _mm256_set1_epi32((1 << kLowBits) - 1))),
                      _mm256_set1_ps(1.0f / (1u << kLowBits)));
    const __m256i j = _mm256_srli_epi32(mantissa, kLowBits);
    const __m256 below = _mm256_i32gather_ps(fast_log_table.data(), j, 4);
    const __m256 above = _mm256_i32gather_ps(fast_log_table.data() + 1, j, 4);
    const __m256 log2 =
        _mm256_add_ps(_mm256_add_ps(exponent, _mm256_mul_ps(below, _mm256_sub_ps(_mm256_set1_ps(1.0f), frac))),
                      _mm256_mul_ps(above, frac));
    return _mm256_mul_ps(log2, _mm256_set1_ps(0.30102999566398119521f));
}

// Per band of [0, bands): distortion = energy / xmin, and the noise value;
// the measured bands take theirs from `energy`, the others keep the cached
// energy and value. The cache takes both.
TUVO_TARGET_X86_64_V3 inline void band_values(const float* energy, const float* xmin, int bands, uint64_t measured,
                                              float* distortion, float* noise, QuantCache* cache) {
    const __m256i lane_bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    for (int i = 0; i < bands; i += 8) {
        const int at = band_group(i, bands);
        const unsigned here = unsigned(measured >> at) & 0xFF;
        const __m256 fresh =
            _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(int(here)), lane_bit), lane_bit));
        __m256 e = _mm256_loadu_ps(energy + at), v = _mm256_setzero_ps();
        if (cache) {
            e = _mm256_blendv_ps(_mm256_loadu_ps(cache->band_noise.data() + at), e, fresh);
            v = _mm256_loadu_ps(cache->band_noise_log.data() + at);
        }
        const __m256 d = _mm256_div_ps(e, _mm256_loadu_ps(xmin + at));
        _mm256_storeu_ps(distortion + at, d);
        if (here != 0) {
            v = _mm256_blendv_ps(v, fast_log10_x8(_mm256_max_ps(_mm256_set1_ps(1e-20f), d)), fresh);
            if (cache) {
                _mm256_storeu_ps(cache->band_noise.data() + at, e);
                _mm256_storeu_ps(cache->band_noise_log.data() + at, v);
            }
        }
        _mm256_storeu_ps(noise + at, v);
    }
}

TUVO_TARGET_X86_64_V3 inline int lane_sum(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    return _mm_cvtsi128_si32(_mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1)));
}

// add_up_noise with the counts in vectors (no branch per band); the sums and
// the largest value stay in band order.
TUVO_TARGET_X86_64_V3 inline void add_up_noise_v3(const float* noise, int bands, NoiseResult& res) {
    float over_sum = 0.0f, total = 0.0f, max = -20.0f;
    for (int i = 0; i < bands; ++i) {
        total += noise[i];
        over_sum += noise[i] > 0.0f ? noise[i] : 0.0f;  // adding +0 leaves the sum as it is
        max = std::max(max, noise[i]);
    }
    __m256i over = _mm256_setzero_si256(), squares = _mm256_setzero_si256();
    for (int i = 0; i < bands; i += 8) {
        const __m256 x = _mm256_maskload_ps(noise + i, first_lanes(bands - i));  // 0 past the bands: not over
        const __m256i is_over = _mm256_castps_si256(_mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_GT_OQ));
        const __m256 rounded =
            _mm256_floor_ps(_mm256_add_ps(_mm256_mul_ps(x, _mm256_set1_ps(10.0f)), _mm256_set1_ps(0.5f)));
        const __m256i t = _mm256_max_epi32(_mm256_cvttps_epi32(_mm256_min_ps(rounded, _mm256_set1_ps(7000.0f))),
                                           _mm256_set1_epi32(1));
        squares = _mm256_add_epi32(squares, _mm256_and_si256(is_over, _mm256_mullo_epi32(t, t)));
        over = _mm256_sub_epi32(over, is_over);
    }
    res.over_sum = over_sum;
    res.total = total;
    res.max = max;
    res.bands_over = lane_sum(over);
    res.over_square_sum = lane_sum(squares);
}

// The totals of a measurement (add_up_noise's fields of res). A cached one
// that measured no band has the noise values the cache's totals came from.
TUVO_TARGET_X86_64_V3 inline void noise_totals(const float* noise, int bands, uint64_t measured, QuantCache* cache,
                                               NoiseResult& res) {
    NoiseResult t;
    if (cache && measured == 0 && cache->totals_bands == bands) {
        t = cache->noise_totals;
    } else {
        add_up_noise_v3(noise, bands, t);
        if (cache) {
            cache->noise_totals = t;
            cache->totals_bands = bands;
        }
    }
    res.over_sum = t.over_sum;
    res.total = t.total;
    res.max = t.max;
    res.bands_over = t.bands_over;
    res.over_square_sum = t.over_square_sum;
}

TUVO_TARGET_X86_64_V3 void measure_noise_v3(const GranuleInfo& gi, const float* xmin, float* distortion,
                                            NoiseResult& res, QuantCache* cache) {
    const int bands = gi.psy_band_limit;
    if (bands < kMinBands) {
        measure_noise_body(gi, xmin, distortion, res, cache);
        return;
    }
    constexpr int kPadded = (kSfbEntries + 7) & ~7;
    int gains[kPadded];
    entry_gains_x86_64_v3(gi, bands, gains);
    const uint64_t measured = bands_to_measure(gains, bands, cache);

    // The measured bands' noise energy; the others' comes from the cache.
    // Bands above the top entry have no measured lines.
    float energy[kPadded];
    float err[kGranuleLines];
    NoiseJob jobs[kSfbEntries];
    int job_count = 0;
    int own_start[kSfbEntries + 1];
    const int top = cache ? cached_entry_offsets(gi, *cache) : entry_offsets(gi, own_start);
    const int* start = cache ? cache->layout_start.data() : own_start;
    const uint64_t through_top = (uint64_t{2} << top) - 1;
    const LineErrors line_errors(gi);
    for (uint64_t m = measured & through_top; m; m &= m - 1) {
        const int i = std::countr_zero(m);
        const int n = i < top ? gi.band_width[i] : start[top + 1] - start[top];
        line_errors(start[i], n, band_step_size(gains[i]), err);
        jobs[job_count++] = {i, start[i], n};
    }
    for (uint64_t m = measured & ~through_top; m; m &= m - 1) energy[std::countr_zero(m)] = 0.0f;
    sum_band_errors_v3(jobs, job_count, err, energy);
    float noise[kPadded];
    band_values(energy, xmin, bands, measured, distortion, noise, cache);
    noise_totals(noise, bands, measured, cache, res);
    if (cache) cache->cached_gain = gi.global_gain;
}
#endif

}  // namespace

void measure_noise_portable(const GranuleInfo& gi, const float* xmin, float* distortion, NoiseResult& res,
                            QuantCache* cache) {
    measure_noise_body(gi, xmin, distortion, res, cache);
}

#ifdef TUVO_HAVE_X86_64_V3
TUVO_TARGET_X86_64_V3 void measure_noise_x86_64_v3(const GranuleInfo& gi, const float* xmin, float* distortion,
                                                   NoiseResult& res, QuantCache* cache) {
    measure_noise_v3(gi, xmin, distortion, res, cache);
}
#endif

void measure_noise(const GranuleInfo& gi, const float* xmin, float* distortion, NoiseResult& res, QuantCache* cache) {
    kernels().measure_noise(gi, xmin, distortion, res, cache);
}

void tally_bands_over(const RateControlView& rc, const GranuleInfo& gi, const float* xmin) {
    if (!rc.cfg.bands_over_tally_on) return;
    BandsOverTally& tally = rc.quant.bands_over_tally;
    ++tally.granule_channels;
    if (xmin == nullptr) return;
    NoiseResult noise;
    float distortion[kSfbEntries];
    measure_noise(gi, xmin, distortion, noise, nullptr);
    tally.bands_over += noise.bands_over;
}

}  // namespace tuvo::enc
