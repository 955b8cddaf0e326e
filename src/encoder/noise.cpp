// Noise measurement: the quantization noise of each band against its
// allowed noise.
#include <algorithm>
#include <cmath>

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

using BandErrors = void (*)(const GranuleInfo& gi, int lo, int n, float q, float* err);

#ifdef TUVO_HAVE_X86_64_V3
// band_errors eight lines at a time, the big values' x^(4/3) by the lookup
// that favours small values; the same operations per line.
TUVO_TARGET_X86_64_V3 inline void band_errors_x86_64_v3(const GranuleInfo& gi, int lo, int n, float q, float* err) {
    const float* xr = gi.xr.data();
    const int* ix = gi.quantized.data();
    const int end = lo + n;
    const int big_end = std::clamp(gi.big_values, lo, end);
    const __m256 vq = _mm256_set1_ps(q);
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const SmallFirstLookup pow_4_3(pow_4_3_table);
    const __m256i top = _mm256_set1_epi32(kPow43Size - 1);
    int l = lo;
    for (; l + 8 <= big_end; l += 8) {
        const __m256i v = _mm256_min_epu32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(ix + l)), top);
        const __m256 level = pow_4_3(v);
        const __m256 d = _mm256_sub_ps(_mm256_and_ps(_mm256_loadu_ps(xr + l), abs_mask), _mm256_mul_ps(level, vq));
        _mm256_storeu_ps(err + l, _mm256_mul_ps(d, d));
    }
    band_errors(gi, l, end - l, q, err);
}
#endif

template <BandErrors kBandErrors>
TUVO_KERNEL_BODY void measure_noise_body(const GranuleInfo& gi, const float* xmin, float* distortion, NoiseResult& res,
                                         QuantCache* cache) {
    const int last = gi.last_nonzero;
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
        const int width = gi.band_width[i];
        cached[i] = cache && cache->band_step[i] == s;
        if (cached[i]) {
            energy[i] = cache->band_noise[i];
        } else {
            const float q = gain_table[std::clamp(s + 116, 0, 373)];
            int n = width;
            if (j + width > last) n = pairs_through(last, j);
            if (j + n > kGranuleLines) n = kGranuleLines - j;
            kBandErrors(gi, j, n, q, err);
            jobs[job_count++] = {i, j, n};
            if (cache) cache->band_step[i] = s;
        }
        j += width;
    }
    sum_band_errors(jobs, job_count, err, energy);

    // Summed in locals: the stores through res and distortion could alias.
    float over_sum = 0.0f, total = 0.0f, max = -20.0f;
    int bands_over = 0, over_square_sum = 0;
    for (int i = 0; i < bands; ++i) {
        const float d = energy[i] / xmin[i];
        distortion[i] = d;
        float noise;
        if (cached[i]) {
            noise = cache->band_noise_log[i];
        } else {
            noise = fast_log10(std::max(d, 1e-20f));
            if (cache) {
                cache->band_noise[i] = energy[i];
                cache->band_noise_log[i] = noise;
            }
        }
        total += noise;
        if (noise > 0.0f) {
            over_sum += noise;
            bands_over += 1;
            // Capped so that the sum of squares stays in range for absurd noise.
            const float tn = std::min(std::floor(noise * 10.0f + 0.5f), 7000.0f);
            const int t = std::max(1, static_cast<int>(tn));
            over_square_sum += t * t;
        }
        max = std::max(max, noise);
    }
    res.over_sum = over_sum;
    res.total = total;
    res.max = max;
    res.bands_over = bands_over;
    res.over_square_sum = over_square_sum;
    if (cache) cache->cached_gain = gi.global_gain;
}

}  // namespace

void measure_noise_portable(const GranuleInfo& gi, const float* xmin, float* distortion, NoiseResult& res,
                            QuantCache* cache) {
    measure_noise_body<band_errors>(gi, xmin, distortion, res, cache);
}

#ifdef TUVO_HAVE_X86_64_V3
TUVO_TARGET_X86_64_V3 void measure_noise_x86_64_v3(const GranuleInfo& gi, const float* xmin, float* distortion,
                                                   NoiseResult& res, QuantCache* cache) {
    measure_noise_body<band_errors_x86_64_v3>(gi, xmin, distortion, res, cache);
}
#endif

void measure_noise(const GranuleInfo& gi, const float* xmin, float* distortion, NoiseResult& res,
                   QuantCache* cache) {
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
