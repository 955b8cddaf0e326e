// Quantizer kernels, noise measurement and the granule searches on a
// music-like spectrum (44.1 kHz, 128 kbps configuration).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "encoder/huffman.h"
#include "encoder/loops.h"
#include "encoder/quantize.h"
#include "encoder/state.h"
#include "tuvo/encoder.h"

using namespace tuvo;
using namespace tuvo::enc;

namespace {

// Holds an open encoder and one granule prepared up to its first quantization, so the benchmarks
// time a single step on ready data. It owns gfp, which the destructor closes, so a Fixture must
// not be copied.
struct Fixture {
    EncoderParams* gfp = nullptr;
    GranuleInfo gi;
    float mag34[576] = {};
    float xmin[39] = {};
    MaskingResult ratio;

    explicit Fixture(int quality) {
        // The settings go in before enc_init_params, and st() is used only after it.
        gfp = enc_create();
        enc_set_bitrate_kbps(*gfp, 128);
        enc_set_quality(*gfp, quality);
        enc_init_params(*gfp);
        std::mt19937 rng(1);
        std::normal_distribution<float> d(0.0f, 1.0f);
        for (int i = 0; i < 576; ++i) gi.xr[i] = 3000.0f * d(rng) / (1.0f + i / 25.0f);
        // Adds six strong tonal lines at 5, 36, 67, 98, 129 and 160.
        for (int k = 0; k < 6; ++k) gi.xr[5 + 31 * k] += 60000.0f * d(rng);
        const auto& lb = st().quant.band_table.long_bounds;
        for (int b = 0; b < 22; ++b) {
            double e = 0;
            for (int i = lb[b]; i < lb[b + 1]; ++i) e += double(gi.xr[i]) * gi.xr[i];
            ratio.energy_l[b] = static_cast<float>(e);
            // Allows noise of 1/40 of the band's energy, about 16 dB below the signal.
            ratio.allowed_l[b] = static_cast<float>(e / 40.0);
        }
        init_granule(*gfp, st(), gi);
        // Also yields mag34_max, which the gain search below needs.
        compute_mag34(gi.xr.data(), mag34, 576, &gi.mag34_max);
        compute_allowed_noise(*gfp, st(), ratio, gi, xmin);
        // The finest gain at which every value is codable.
        codable_gain = 0;
        while (gi.mag34_max * inv_gain_table[codable_gain] > 8206.0f) ++codable_gain;
        // Ten gain steps of 2^(1/4) each make the quantizer step about 5.7 times coarser than the
        // finest codable one.
        gi.global_gain = codable_gain + 10;
        // Leaves the quantized values in gi; the noise benchmarks depend on them, as they do no
        // quantizing themselves.
        quantize_and_count(st(), mag34, gi, nullptr);
    }
    // This initializer runs before the constructor's body, although it is declared below it, so
    // the value found there stays.
    int codable_gain = 0;
    ~Fixture() { enc_close(*gfp); }
    EncoderState& st() { return *gfp->state; }
};

void BM_QuantizeIso(benchmark::State& state) {
    Fixture f(9);
    int out[576];
    // The finest usable step gives the largest quantized values this spectrum can have within the
    // codable range.
    const float step = inv_gain_table[f.codable_gain];
    for (auto _ : state) {
        quantize_iso(576, f.mag34, out, step);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * 576);
}
BENCHMARK(BM_QuantizeIso);

void BM_QuantizeTable(benchmark::State& state) {
    Fixture f(3);
    int out[576];
    const float step = inv_gain_table[f.codable_gain];
    for (auto _ : state) {
        quantize_table(576, f.mag34, out, step);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * 576);
}
BENCHMARK(BM_QuantizeTable);

void BM_QuantizeAndCount(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)));
    int gain = f.codable_gain;
    for (auto _ : state) {
        f.gi.global_gain = gain;
        benchmark::DoNotOptimize(quantize_and_count(f.st(), f.mag34, f.gi, nullptr));
        // Sweeps 41 gains, from the finest codable one to 40 steps above, then starts over, so the
        // result averages fine and coarse quantization.
        gain = gain == f.codable_gain + 40 ? f.codable_gain : gain + 1;
    }
}
BENCHMARK(BM_QuantizeAndCount)->Arg(9)->Arg(3);

void BM_MeasureNoise(benchmark::State& state) {
    Fixture f(3);
    float dist[39];
    NoiseResult r;
    for (auto _ : state) {
        measure_noise(f.gi, f.xmin, dist, r, nullptr);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_MeasureNoise);

// With the loops' cache: every other band's step changed since the last
// measurement (Arg 1), or none (Arg 2: everything from the cache).
void BM_MeasureNoiseCached(benchmark::State& state) {
    Fixture f(3);
    float dist[39];
    NoiseResult r;
    QuantCache cache{};
    // Fills the cache before timing starts, so even the first timed call finds earlier results.
    measure_noise(f.gi, f.xmin, dist, r, &cache);
    const bool half = state.range(0) == 1;
    for (auto _ : state) {
        // Overwriting the stored step of bands 0, 2, 4 and so on makes them count as changed. It
        // is repeated in each iteration because a measurement brings the cache up to date again.
        if (half)
            for (int i = 0; i < f.gi.psy_band_limit; i += 2) cache.band_step[i] = -1;
        measure_noise(f.gi, f.xmin, dist, r, &cache);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_MeasureNoiseCached)->Arg(1)->Arg(2);

// One whole granule search (inner and outer loop) per iteration.
void BM_OuterIteration(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)));
    const GranuleInfo start = f.gi;
    float mag34[576];
    for (auto _ : state) {
        // The granule, the magnitudes, the start gain and the step size are all restored, so every
        // iteration performs the same search instead of continuing from the last result. The
        // copying is timed too.
        f.gi = start;
        std::copy(f.mag34, f.mag34 + 576, mag34);
        f.st().quant.start_gain[0] = 180;
        f.st().quant.step_size[0] = 4;
        benchmark::DoNotOptimize(outer_iteration(rate_control_view(f.st()), f.gi, f.xmin, mag34, 0, 1400));
    }
}
// The argument is the encoder quality given to the Fixture.
BENCHMARK(BM_OuterIteration)->Arg(9)->Arg(5)->Arg(3)->Arg(2)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
