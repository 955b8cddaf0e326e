// The noise measurement in every kernel form against a plain reference:
// per band, the squared error of each measured line summed in line order
// (and checked against a double sum), the noise value of its distortion,
// the totals in band order, and what the cache keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "encoder/fast_log.h"
#include "encoder/kernels.h"
#include "encoder/quantize.h"
#include "encoder/state.h"
#include "support/kernel_checks.h"
#include "support/signals.h"
#include "tuvo/encoder.h"

namespace {

using namespace tuvo;
using namespace tuvo::enc;

using test::same_bits;

using Encoder = test::Cbr128Encoder;

// What the measurement must give, computed plainly.
struct Expected {
    float distortion[kSfbEntries] = {};
    NoiseResult res;
    QuantCache cache;  // the cache afterwards
};

float level_of(const GranuleInfo& gi, int l) {
    const int v = gi.quantized[size_t(l)];
    if (l < gi.big_values) return pow_4_3_table[std::min(static_cast<unsigned>(v), unsigned(kPow43Size - 1))];
    if (l < gi.count1_end) return float(v);
    return 0.0f;
}

Expected reference(const GranuleInfo& gi, const float* xmin, const QuantCache* before) {
    Expected out;
    if (before) out.cache = *before;
    float noise[kSfbEntries];
    for (int i = 0, j = 0; i < gi.psy_band_limit; j += gi.band_width[size_t(i)], ++i) {
        const int step = effective_gain(gi, i);
        float energy;
        if (before && before->band_step[size_t(i)] == step) {
            energy = before->band_noise[size_t(i)];
            noise[i] = before->band_noise_log[size_t(i)];
        } else {
            // Up to the last nonzero line in whole pairs, never past the granule.
            int end = j + gi.band_width[size_t(i)];
            if (end > gi.last_nonzero) end = j + std::max(0, (gi.last_nonzero - j + 2) & ~1);
            end = std::min(end, kGranuleLines);
            const float q = gain_table[std::clamp(step + 116, 0, 373)];
            float sum = 0.0f;
            double check = 0.0;
            for (int l = j; l < end; ++l) {
                const float x = gi.xr[size_t(l)];
                const float d = std::fabs(x) - level_of(gi, l) * q;
                const bool zeros = l >= std::max(gi.big_values, gi.count1_end);
                const float e = zeros ? x * x : d * d;
                sum += e;
                check += double(e);
            }
            if (std::isfinite(sum)) EXPECT_NEAR(sum, check, 1e-4 * check + 1e-30) << "band " << i;
            energy = sum;
            noise[i] = fast_log10(std::max(energy / xmin[i], 1e-20f));
            out.cache.band_step[size_t(i)] = step;
            out.cache.band_noise[size_t(i)] = energy;
            out.cache.band_noise_log[size_t(i)] = noise[i];
        }
        out.distortion[i] = energy / xmin[i];
    }
    NoiseResult& r = out.res;
    for (int i = 0; i < gi.psy_band_limit; ++i) {
        r.total += noise[i];
        r.max = std::max(r.max, noise[i]);
        if (noise[i] > 0.0f) {
            r.over_sum += noise[i];
            ++r.bands_over;
            const int t = std::max(1, int(std::min(std::floor(noise[i] * 10.0f + 0.5f), 7000.0f)));
            r.over_square_sum += t * t;
        }
    }
    out.cache.cached_gain = gi.global_gain;
    return out;
}

// One shape of granule; the lines follow from a seed.
struct Shape {
    const char* name;
    int block_type, mixed;
    bool band21;     // the top band is measured too (the entries then reach line 576)
    int big_values;  // the regions: big values, then count1 up to count1_end, then zeros
    int count1_end;
    int last_nonzero;
    int largest;      // quantized values in the big-values region are below this
    float loudness;   // scale of the lines against their levels (errors beyond float range when huge)
    bool stale_tail;  // nonzero values past count1_end, which count as zeros
    int cached;       // 0 none, 1 every other band, 2 all bands cached, 3 cached values past the cap
};

const Shape kShapes[] = {
    {"long, the usual regions", 0, 0, false, 300, 420, 440, 16, 1.0f, false, 0},
    {"long with band 21, last line odd", 0, 0, true, 480, 560, 575, 16, 1.0f, false, 1},
    {"long, last line even inside a band", 0, 0, false, 96, 100, 100, 16, 1.0f, false, 1},
    {"long, last line odd inside a band", 0, 0, false, 96, 100, 101, 16, 1.0f, false, 0},
    {"long, large values and the table's end", 0, 0, false, 200, 260, 300, 9000, 1.0f, false, 1},
    {"long, no count1 region, stale values past it", 0, 0, true, 222, 222, 575, 40, 1.0f, true, 0},
    {"long, count1 end below the big values", 0, 0, false, 200, 150, 350, 16, 1.0f, true, 1},
    {"short", 2, 0, true, 400, 500, 530, 16, 1.0f, false, 1},
    {"short, all cached", 2, 0, false, 400, 500, 530, 16, 1.0f, false, 2},
    {"mixed", 2, 1, true, 350, 450, 575, 40, 1.0f, false, 0},
    {"mixed, nothing coded", 2, 1, false, 0, 0, 0, 1, 1.0f, false, 1},
    {"long, errors beyond float range", 0, 0, false, 300, 420, 440, 16, 1e25f, false, 0},
    {"long, cached noise past the cap", 0, 0, false, 300, 420, 440, 16, 1.0f, false, 3},
};

// The granule of a shape: gains, scalefactors and lines within half a step
// of their levels (and a few far from them, so that some bands are over).
GranuleInfo granule_of(Encoder& e, const Shape& s, test::Lcg& rng) {
    const auto pick = [&rng](uint32_t n) { return int((rng.next() >> 8) % n); };
    e.st().quant.search[0].code_band21 = s.band21 ? 1 : 0;
    GranuleInfo gi;
    gi.block_type = s.block_type;
    gi.mixed_block_flag = s.mixed;
    init_granule(*e.gfp, e.st(), gi);
    gi.global_gain = 140 + pick(40);
    gi.scalefac_scale = pick(2);
    gi.preflag = s.block_type != 2 ? pick(2) : 0;
    for (int& sf : gi.scalefac) sf = pick(4);
    if (s.block_type == 2)
        for (int w = 0; w < 3; ++w) gi.subblock_gain[size_t(w)] = pick(3);
    gi.big_values = s.big_values;
    gi.count1_end = s.count1_end;
    gi.last_nonzero = s.last_nonzero;
    for (int l = 0; l < kGranuleLines; ++l) {
        int v = 0;
        if (l < s.big_values) v = pick(uint32_t(s.largest));
        else if (l < s.count1_end) v = pick(2);
        else if (s.stale_tail) v = pick(5);
        gi.quantized[size_t(l)] = v;
    }
    for (int i = 0, j = 0; i < kSfbEntries && j < kGranuleLines; j += gi.band_width[size_t(i)], ++i) {
        const float q = gain_table[std::clamp(effective_gain(gi, i) + 116, 0, 373)];
        for (int l = j; l < std::min(j + gi.band_width[size_t(i)], kGranuleLines); ++l) {
            const float off = pick(16) == 0 ? 4.0f : 0.5f;  // now and then a line far from its level
            const float x = (level_of(gi, l) + off * float(rng.uniform())) * q * s.loudness;
            gi.xr[size_t(l)] = pick(2) ? -x : x;
        }
    }
    return gi;
}

std::vector<float> allowed_noise(const GranuleInfo& gi, test::Lcg& rng) {
    std::vector<float> xmin(kSfbEntries);
    for (int i = 0, j = 0; i < kSfbEntries; j += gi.band_width[size_t(i)], ++i) {
        // About a step's error per line, a little more or less.
        const float q = gain_table[std::clamp(effective_gain(gi, i) + 116, 0, 373)];
        xmin[size_t(i)] = std::max(1, gi.band_width[size_t(i)]) * q * q * float(0.02 + 0.1 * std::fabs(rng.uniform()));
    }
    return xmin;
}

QuantCache cache_of(const GranuleInfo& gi, const Shape& s, test::Lcg& rng) {
    QuantCache c;
    for (int i = 0; i < kSfbEntries; ++i) {
        const bool keep = s.cached == 2 || ((s.cached == 1 || s.cached == 3) && i % 2 == 0);
        c.band_step[size_t(i)] = keep ? effective_gain(gi, i) : -1000;
        c.band_noise[size_t(i)] = float(std::fabs(rng.uniform())) * 1e3f;
        c.band_noise_log[size_t(i)] = s.cached == 3 ? 900.0f + float(i) : float(rng.uniform());
    }
    c.cached_gain = -1;
    return c;
}

TEST(Noise, EveryFormMeasuresWhatThePlainReferenceMeasures) {
    Encoder e;
    for (const KernelTable& form : kernel_variants()) {
        test::Lcg rng(11);
        for (const Shape& s : kShapes) {
            SCOPED_TRACE(std::string(form.name) + ": " + s.name);
            for (int round = 0; round < 4; ++round) {
                const GranuleInfo gi = granule_of(e, s, rng);
                const std::vector<float> xmin = allowed_noise(gi, rng);
                QuantCache cache = cache_of(gi, s, rng);
                QuantCache* used = s.cached ? &cache : nullptr;
                const Expected want = reference(gi, xmin.data(), used);

                float distortion[kSfbEntries];
                std::fill(std::begin(distortion), std::end(distortion), -7.0f);  // entries past the bands stay
                NoiseResult got;
                form.measure_noise(gi, xmin.data(), distortion, got, used);

                const size_t bands = size_t(gi.psy_band_limit);
                EXPECT_TRUE(same_bits(distortion, want.distortion, bands));
                for (size_t i = bands; i < size_t(kSfbEntries); ++i) EXPECT_EQ(distortion[i], -7.0f);
                EXPECT_TRUE(same_bits(got.total, want.res.total)) << got.total << " " << want.res.total;
                EXPECT_TRUE(same_bits(got.over_sum, want.res.over_sum));
                EXPECT_TRUE(same_bits(got.max, want.res.max));
                EXPECT_EQ(got.bands_over, want.res.bands_over);
                EXPECT_EQ(got.over_square_sum, want.res.over_square_sum);
                if (used) {
                    EXPECT_EQ(cache.band_step, want.cache.band_step);
                    EXPECT_TRUE(same_bits(cache.band_noise.data(), want.cache.band_noise.data(), kSfbEntries));
                    EXPECT_TRUE(same_bits(cache.band_noise_log.data(), want.cache.band_noise_log.data(), kSfbEntries));
                    EXPECT_EQ(cache.cached_gain, gi.global_gain);
                }
            }
        }
    }
}

// One change between two measurements through the same cache, as the search
// makes them (and a band count it never changes within a granule).
struct Change {
    const char* name;
    void (*apply)(GranuleInfo&);
};

const Change kChanges[] = {
    {"first measurement", [](GranuleInfo&) {}},
    {"nothing changed", [](GranuleInfo&) {}},
    {"one band amplified", [](GranuleInfo& gi) { gi.scalefac[3] += 1; }},
    {"nothing changed after that", [](GranuleInfo&) {}},
    {"a coarser global gain", [](GranuleInfo& gi) { gi.global_gain += 2; }},
    {"fewer lines coded, at a new gain",
     [](GranuleInfo& gi) {
         gi.last_nonzero = std::max(0, gi.last_nonzero - 37);
         gi.global_gain += 1;
     }},
    {"fewer lines coded, at the same gains",
     [](GranuleInfo& gi) { gi.last_nonzero = std::max(0, gi.last_nonzero - 40); }},
    {"more lines coded, a band amplified",
     [](GranuleInfo& gi) {
         gi.last_nonzero = std::min(575, gi.last_nonzero + 60);
         gi.scalefac[8] += 1;
     }},
    {"fewer bands, none changed", [](GranuleInfo& gi) { gi.psy_band_limit -= 2; }},
    {"the bands back, none changed", [](GranuleInfo& gi) { gi.psy_band_limit += 2; }},
    {"a band near the top amplified", [](GranuleInfo& gi) { gi.scalefac[size_t(gi.psy_band_limit - 2)] += 1; }},
};

// What a cache kept from earlier measurements of the same granule (the line
// layout, the sums of unchanged bands) gives what measuring afresh against
// the cache's band values gives, change after change.
TEST(Noise, ACacheKeptFromMeasurementToMeasurementMeasuresWhatTheReferenceMeasures) {
    Encoder e;
    for (const KernelTable& form : kernel_variants()) {
        test::Lcg rng(12);
        for (const Shape& s : kShapes) {
            GranuleInfo gi = granule_of(e, s, rng);
            const std::vector<float> xmin = allowed_noise(gi, rng);
            QuantCache cache{};
            for (const Change& c : kChanges) {
                SCOPED_TRACE(std::string(form.name) + ": " + s.name + ", " + c.name);
                c.apply(gi);
                const Expected want = reference(gi, xmin.data(), &cache);
                float distortion[kSfbEntries];
                NoiseResult got;
                form.measure_noise(gi, xmin.data(), distortion, got, &cache);
                ASSERT_TRUE(same_bits(distortion, want.distortion, size_t(gi.psy_band_limit)));
                ASSERT_TRUE(same_bits(got.total, want.res.total)) << got.total << " " << want.res.total;
                ASSERT_TRUE(same_bits(got.over_sum, want.res.over_sum));
                ASSERT_TRUE(same_bits(got.max, want.res.max));
                ASSERT_EQ(got.bands_over, want.res.bands_over);
                ASSERT_EQ(got.over_square_sum, want.res.over_square_sum);
                ASSERT_EQ(cache.band_step, want.cache.band_step);
                ASSERT_TRUE(same_bits(cache.band_noise.data(), want.cache.band_noise.data(), kSfbEntries));
            }
        }
    }
}

// The shapes reach what they are meant to: bands over and under their
// allowed noise, energies beyond float range, the cap of the squares.
TEST(Noise, TheShapesReachTheirCases) {
    Encoder e;
    test::Lcg rng(11);
    const auto result_of = [&](const char* name) {
        const Shape& s = *std::find_if(std::begin(kShapes), std::end(kShapes),
                                       [name](const Shape& x) { return std::strcmp(x.name, name) == 0; });
        const GranuleInfo gi = granule_of(e, s, rng);
        const std::vector<float> xmin = allowed_noise(gi, rng);
        QuantCache cache = cache_of(gi, s, rng);
        return reference(gi, xmin.data(), s.cached ? &cache : nullptr).res;
    };
    const NoiseResult usual = result_of("long, the usual regions");
    EXPECT_GT(usual.bands_over, 0);
    EXPECT_LT(usual.bands_over, 21);
    EXPECT_GT(result_of("long, errors beyond float range").max, 38.0f);  // the noise value of an infinite energy
    EXPECT_GE(result_of("long, cached noise past the cap").over_square_sum, 11 * 7000 * 7000);
}

}  // namespace
