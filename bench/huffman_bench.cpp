// Bit counting: table choice per region, whole-granule count (normal and with
// the region-split search), and the formatter's writing of a frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "encoder/bitstream.h"
#include "encoder/huffman.h"
#include "encoder/kernels.h"
#include "encoder/quantize.h"
#include "encoder/state.h"
#include "tables/standard_tables.h"

using namespace tuvo;
using namespace tuvo::enc;

namespace {

// Sets only what the counting benchmarks need. The band bounds go in before build_region_table,
// which gets nothing but this state to work from.
std::unique_ptr<EncoderState> make_state(int huffman_search) {
    auto st = std::make_unique<EncoderState>();
    // 23 bounds delimit 22 long bands, and the 14 below delimit 13 short ones.
    for (int i = 0; i < 23; ++i) st->quant.band_table.long_bounds[i] = tables::sfb_long[0][i];
    for (int i = 0; i < 14; ++i) st->quant.band_table.short_bounds[i] = tables::sfb_short[0][i];
    st->cfg.granules_per_frame = 2;
    st->cfg.huffman_search = huffman_search;
    build_region_table(*st);
    return st;
}

// A music-like granule: values falling from `peak` over the big values, a
// sparse count1 region, zeros above.
void fill(GranuleInfo& gi, const EncoderState& st, int peak, unsigned seed) {
    // A fixed seed gives the same granule at every run of a build, so timings can be compared.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const auto& lb = st.quant.band_table.long_bounds;
    for (int b = 0; b < 22; ++b) {
        gi.band_width[b] = lb[b + 1] - lb[b];
        gi.band_window[b] = 3;
    }
    gi.sfb_count = 21;
    gi.sfb_split = 11;
    for (int i = 0; i < 576; ++i) {
        int v = 0;
        if (i < 320) v = static_cast<int>(u(rng) * u(rng) * peak * (1.0 - i / 400.0) + 0.4);
        else if (i < 460) v = u(rng) < 0.3;
        gi.quantized[i] = v;
        // The 0.2 keeps every spectral value away from zero, even where the quantized value is 0.
        gi.xr[i] = (u(rng) < 0.5 ? -1.0f : 1.0f) * (v + 0.2f);
    }
    // The highest line that can hold a nonzero value; the random draw may still have left it at
    // zero.
    gi.last_nonzero = 459;
}

void BM_SelectTable(benchmark::State& state) {
    auto st = make_state(0);
    GranuleInfo gi;
    fill(gi, *st, static_cast<int>(state.range(0)), 1);
    for (auto _ : state) {
        // Starts from zero in each iteration so no count carries over from the last one.
        int bits = 0;
        benchmark::DoNotOptimize(select_huffman_table(gi.quantized.data(), gi.quantized.data() + 320, bits));
        benchmark::DoNotOptimize(bits);
    }
    state.SetItemsProcessed(state.iterations() * 320);
}
// The argument is the peak. Layer III codes values above 15 with escape bits, so 60 and 2000
// exercise the escape tables while the smaller peaks stay within the plain ones.
BENCHMARK(BM_SelectTable)->Arg(1)->Arg(3)->Arg(12)->Arg(15)->Arg(60)->Arg(2000);

void BM_CountGranule(benchmark::State& state) {
    auto st = make_state(static_cast<int>(state.range(1)));
    GranuleInfo gi;
    fill(gi, *st, static_cast<int>(state.range(0)), 2);
    for (auto _ : state) benchmark::DoNotOptimize(count_quantized_bits(*st, gi, nullptr));
    state.SetItemsProcessed(state.iterations() * 576);
}
// Each pair is the peak and the huffman_search setting, so the same two peaks are timed without
// the search (0) and with it (2).
BENCHMARK(BM_CountGranule)->Args({12, 0})->Args({60, 0})->Args({12, 2})->Args({60, 2});

void BM_SearchRegionSplit(benchmark::State& state) {
    auto st = make_state(1);
    GranuleInfo gi;
    fill(gi, *st, 40, 3);
    const int bits = count_quantized_bits(*st, gi, nullptr);
    for (auto _ : state) {
        // The search works on a fresh copy, so no iteration starts from a split an earlier one has
        // found. The copy is part of the measured time.
        GranuleInfo work = gi;
        // count_quantized_bits returns the total and its callers here store it, so the search
        // starts with the cost of the unsearched split.
        work.part2_3_length = bits;
        search_region_split(*st, work);
        benchmark::DoNotOptimize(work.part2_3_length);
    }
}
BENCHMARK(BM_SearchRegionSplit);

// One 128 kbps stereo frame of four granules written and copied out.
void BM_FormatFrame(benchmark::State& state) {
    EncoderParams gfp;
    gfp.version = 1;
    gfp.output_rate = 44100;
    gfp.bitrate_kbps = 320;
    gfp.mode = 1;
    auto st = make_state(0);
    // Index 14 is 320 kbps in MPEG-1 Layer III and has to agree with bitrate_kbps above.
    st->drv.frame.bitrate_index = 14;
    st->cfg.sampling_index = 0;
    st->cfg.coded_channels = 2;
    // Four header bytes plus 32 of side information for MPEG-1 stereo; the same 36 is taken off
    // the frame size in the loop.
    st->cfg.side_info_bytes = 36;
    st->cfg.report_error = [](const char*, std::va_list) {};
    bitbuf_init(*st);
    int used = 0;
    for (int gr = 0; gr < 2; ++gr)
        for (int ch = 0; ch < 2; ++ch) {
            GranuleInfo& gi = st->quant.l3_side.granules[gr][ch];
            fill(gi, *st, 20, static_cast<unsigned>(10 + 2 * gr + ch));
            // Comes before the sum below, which reads part2_length. Together, used holds the
            // scalefactor and Huffman bits of all four granules, leaving the rest of the frame to
            // be filled.
            count_scalefactor_bits(gi);
            gi.part2_3_length = count_quantized_bits(*st, gi, nullptr);
            used += gi.part2_3_length + gi.part2_length;
        }
    // The division is done in whole bytes first: 144000 * 320 / 44100 gives 1044 bytes, so 8352
    // bits.
    const int frame_bits = 8 * (144000 * 320 / 44100);
    std::vector<uint8_t> out(16384);
    for (auto _ : state) {
        // Fill the rest of every frame so the reservoir stays empty.
        st->quant.l3_side.resv_drain_post = frame_bits - 8 * 36 - used;
        // Set again for every frame, as is the drain above, so each iteration formats the same
        // frame from the same start whatever the last one left behind.
        st->quant.l3_side.main_data_begin = 0;
        st->resv.held_bits = 0;
        format_frame(gfp, *st);
        benchmark::DoNotOptimize(copy_output(gfp, *st, out.data(), 0, 0));
    }
    state.SetBytesProcessed(state.iterations() * (frame_bits / 8));
}
BENCHMARK(BM_FormatFrame);

// The counting kernels of each form on a music-like granule: the two-table
// pair sums of a 64-line region, the three-table sums of the loudest 64 lines
// for each table size, the escape sums of the loudest 64 lines and the count1
// run.
enum class CountingKernel { kPairCost, kTripleCost6, kTripleCost8, kTripleCost16, kEscapeCost, kCount1Run };

void BM_CountingKernel(benchmark::State& state, const KernelTable& k, CountingKernel kind) {
    auto st = make_state(0);
    GranuleInfo gi;
    // The table size passed to triple_cost; values must stay below it. The other kinds do not use
    // it.
    const int row = kind == CountingKernel::kTripleCost6 ? 6 : (kind == CountingKernel::kTripleCost8 ? 8 : 16);
    const bool triple = kind == CountingKernel::kTripleCost6 || kind == CountingKernel::kTripleCost8 ||
                        kind == CountingKernel::kTripleCost16;
    fill(gi, *st, kind == CountingKernel::kEscapeCost ? 60 : (triple ? row + 4 : 3), 7);
    // The peak of row + 4 is cut back to row - 1, so the largest value the table allows turns up
    // often: for size 6, values of up to 10 are limited to 5.
    if (triple)
        for (int& v : gi.quantized) v = std::min(v, row - 1);
    const int* ix = gi.quantized.data();
    // Every entry costs 3, since the speed and not the sum matters; 256 entries have room for all
    // pairs of a 16 by 16 table.
    const std::vector<uint32_t> packed(256, 3);
    for (auto _ : state) {
        uint32_t sum = 0;
        int big = 0;
        switch (kind) {
            case CountingKernel::kPairCost: sum = k.pair_cost32(ix + 256, ix + 320, 4, packed.data()); break;
            case CountingKernel::kTripleCost6:
            case CountingKernel::kTripleCost8:
            case CountingKernel::kTripleCost16: sum = uint32_t(k.triple_cost(ix, ix + 64, row, packed.data())); break;
            case CountingKernel::kEscapeCost: sum = k.escape_cost(ix, ix + 64, packed.data(), big); break;
            case CountingKernel::kCount1Run: sum += k.count1_run(ix, 460, packed.data(), sum); break;
        }
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(big);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Each kind is crossed with each kernel variant, the variant's name ending the benchmark's
    // name. The benchmarks registered by the BENCHMARK macros above run from the same call.
    const std::pair<const char*, CountingKernel> kinds[] = {
        {"pair_cost32/", CountingKernel::kPairCost},     {"triple_cost6/", CountingKernel::kTripleCost6},
        {"triple_cost8/", CountingKernel::kTripleCost8}, {"triple_cost16/", CountingKernel::kTripleCost16},
        {"escape_cost/", CountingKernel::kEscapeCost},   {"count1_run/", CountingKernel::kCount1Run}};
    for (const auto& [name, kind] : kinds)
        for (const KernelTable& k : kernel_variants())
            benchmark::RegisterBenchmark((std::string(name) + k.name).c_str(), BM_CountingKernel, k, kind);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
