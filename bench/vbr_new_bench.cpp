// Cost of the per-band VBR quantizer per granule: with bits to spare (the usual
// case) and with a budget a third of what the granule wants (both bit-fitting
// searches run).
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "encoder/huffman.h"
#include "encoder/kernels.h"
#include "encoder/quantize.h"
#include "encoder/state.h"
#include "encoder/vbr_new.h"
#include "tuvo/encoder.h"

using namespace tuvo;
using namespace tuvo::enc;

namespace {

struct Prepared {
    GranuleInfo gi;
    std::array<float, kGranuleLines> mag34{};
    std::array<float, kSfbEntries> xmin{};
    int wanted_bits = 0;
};

// Music-like spectra: noise falling with frequency, silent above a random top,
// at several masking levels; one granule in eight a short block.
struct Bench {
    EncoderParams* gfp = nullptr;
    std::vector<Prepared> granules;
    explicit Bench(int quality) {
        gfp = enc_create();
        enc_set_input_rate(*gfp, 44100);
        enc_set_output_rate(*gfp, 44100);
        enc_set_rate_mode(*gfp, 4);
        enc_set_vbr_level(*gfp, 2);
        enc_set_quality(*gfp, quality);
        enc_init_params(*gfp);
        EncoderState& st = *gfp->state;
        std::mt19937 rng(11);
        std::normal_distribution<float> noise(0.0f, 1.0f);
        std::uniform_int_distribution<int> top(200, 576);
        const float ratios[] = {1e-4f, 1e-3f, 1e-2f};
        for (int k = 0; k < 48; ++k) {
            GranuleInfo& gi = st.quant.l3_side.granules[0][0];
            gi = GranuleInfo{};
            const int t = top(rng);
            for (int i = 0; i < kGranuleLines; ++i)
                gi.xr[i] = i < t ? 3000.0f * noise(rng) / (1.0f + i / 24.0f) : 0.0f;
            gi.block_type = k % 8 == 7 ? 2 : 0;
            init_granule(*gfp, st, gi);
            Prepared p;
            gi.mag34_max = 0;
            compute_mag34(gi.xr.data(), p.mag34.data(), gi.last_nonzero + 1, &gi.mag34_max);
            MaskingResult ratio;
            const float r = ratios[k % 3];
            for (int b = 0; b < kLongBands; ++b) ratio.energy_l[b] = 1.0f, ratio.allowed_l[b] = r;
            for (int b = 0; b < kShortBands; ++b)
                for (int w = 0; w < kShortWindows; ++w) ratio.energy_s[b][w] = 1.0f, ratio.allowed_s[b][w] = r;
            compute_allowed_noise(*gfp, st, ratio, gi, p.xmin.data());
            p.gi = gi;
            vbr_new_encode_granule(st, st.quant.l3_side.granules[0][0], p.mag34.data(), p.xmin.data(), 4095);
            p.wanted_bits = gi.part2_3_length + gi.part2_length;
            granules.push_back(p);
        }
    }
    ~Bench() { enc_close(*gfp); }
};

void run(benchmark::State& state, int divisor) {
    Bench b(static_cast<int>(state.range(0)));
    EncoderState& st = *b.gfp->state;
    GranuleInfo& gi = st.quant.l3_side.granules[0][0];
    size_t k = 0;
    for (auto _ : state) {
        const Prepared& p = b.granules[k++ % b.granules.size()];
        gi = p.gi;
        benchmark::DoNotOptimize(vbr_new_encode_granule(st, st.quant.l3_side.granules[0][0], p.mag34.data(),
                                                        p.xmin.data(), std::min(4095, p.wanted_bits / divisor)));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_VbrNewGranule(benchmark::State& state) { run(state, 1); }
void BM_VbrNewGranuleTightBudget(benchmark::State& state) { run(state, 3); }

// The band noise kernel of one form over a granule in bands of 32 lines, each
// summed to its end; items are lines.
void BM_BandNoise(benchmark::State& state) {
    const auto forms = kernel_variants();
    const size_t form = static_cast<size_t>(state.range(0));
    if (form >= forms.size()) {
        state.SkipWithError("form not run by this processor");
        return;
    }
    state.SetLabel(forms[form].name);
    build_quantizer_tables();
    constexpr int kGain = 200, kWidth = 32;
    const float quant = inv_gain_table[kGain], step = gain_table[kGain + 116];
    const float largest = static_cast<float>(state.range(1));  // largest quantized value
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> xr(kGranuleLines), mag34(kGranuleLines);
    for (int i = 0; i < kGranuleLines; ++i) {
        mag34[size_t(i)] = largest * unit(rng) / quant;
        xr[size_t(i)] = std::pow(mag34[size_t(i)], 4.0f / 3.0f);
    }
    const float no_limit = std::numeric_limits<float>::infinity();
    for (auto _ : state)
        for (int b = 0; b < kGranuleLines; b += kWidth)
            benchmark::DoNotOptimize(
                forms[form].band_noise(xr.data() + b, mag34.data() + b, kWidth, quant, step, no_limit));
    state.SetItemsProcessed(state.iterations() * kGranuleLines);
}

}  // namespace

// Argument: quality (2 rounds by table, 7 by the ISO rule).
BENCHMARK(BM_VbrNewGranule)->Arg(2)->Arg(7);
BENCHMARK(BM_VbrNewGranuleTightBudget)->Arg(2);
// Arguments: form (0 portable, 1 sse2, 2 x86-64-v3), largest value (below 16 or gathered).
BENCHMARK(BM_BandNoise)->ArgsProduct({{0, 2}, {12, 60}});
BENCHMARK_MAIN();
