// Filterbank and MDCT speed: one MPEG-1 stereo frame per iteration, reported
// also as multiples of real time at 44.1 kHz.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "encoder/filterbank.h"
#include "encoder/resample.h"

using namespace tuvo::enc;

namespace {

// Adds a slow sine that depends on the seed to a fast fixed one. At 44.1 kHz, seed 0 gives about
// 70 Hz and seed 1 twice that, so the two channels differ; the fast one lies near 9.1 kHz.
std::vector<float> signal(int n, int seed) {
    std::vector<float> x(n);
    for (int i = 0; i < n; ++i) x[i] = 12000.0f * std::sin(0.01f * i * (seed + 1)) + 3000.0f * std::sin(1.3f * i);
    return x;
}

void run_frames(benchmark::State& state, int block_type, int granules) {
    const int frame = 576 * granules;
    const int frames = 64;
    // The 2048 extra samples leave room for reads beyond the end of the last frame.
    std::vector<float> in[2] = {signal(frame * frames + 2048, 0), signal(frame * frames + 2048, 1)};
    float gains[32];
    // Shaped like a lowpass: bands 0 to 27 pass, 28 is halved, and 29 to 31 are silenced.
    for (int b = 0; b < 32; ++b) gains[b] = b < 28 ? 1.0f : (b == 28 ? 0.5f : 0.0f);
    std::vector<float> xr(4 * 576);
    // Lives outside the loop, so what the filterbank keeps between calls passes from frame to
    // frame.
    FilterbankState fb{};
    int f = 0;
    for (auto _ : state) {
        FilterbankJob job;
        job.channels = 2;
        job.granules = granules;
        job.subband_gain = gains;
        for (int ch = 0; ch < 2; ++ch) job.input[ch] = in[ch].data() + frame * f;
        for (int gr = 0; gr < granules; ++gr)
            for (int ch = 0; ch < 2; ++ch) {
                job.block_type[gr][ch] = block_type;
                // Granule by granule, channels side by side: granule 1, channel 0 starts at 576 *
                // 2 = 1152. A one-granule run uses just the first half of xr.
                job.xr[gr][ch] = xr.data() + 576 * (2 * gr + ch);
            }
        filterbank_run(fb, job);
        benchmark::DoNotOptimize(xr.data());
        f = (f + 1) % frames;
    }
    // Seconds of 44.1 kHz audio per second of work.
    state.counters["x_realtime"] =
        benchmark::Counter(frame / 44100.0, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_FilterbankLong(benchmark::State& state) { run_frames(state, 0, 2); }
void BM_FilterbankShort(benchmark::State& state) { run_frames(state, 2, 2); }
void BM_FilterbankOneGranule(benchmark::State& state) { run_frames(state, 0, 1); }

void BM_PolyphaseSlot(benchmark::State& state) {
    std::vector<float> in = signal(4096, 2);
    float out[32];
    int pos = 0;
    for (auto _ : state) {
        polyphase_slot(in.data() + pos, out);
        benchmark::DoNotOptimize(out);
        // The mask wraps at 2048, so the highest start is 2016 and 2080 samples still follow it.
        pos = (pos + 32) & 2047;
    }
}

void BM_Resample44100To32000(benchmark::State& state) {
    ResamplerState rs;
    resampler_init(rs, 44100, 32000, 44100.0f / 32000.0f);
    std::vector<float> in = signal(44100 * 2, 3);
    std::vector<float> out(1152);
    size_t pos = 0;
    for (auto _ : state) {
        int used = 0;
        // 1152 outputs take about 1152 * 1.378 = 1588 inputs, so the 1700 offered let the output
        // size set the limit.
        const int n = resample_channel(rs, 0, out.data(), 1152, in.data() + pos, 1700, &used);
        benchmark::DoNotOptimize(out.data());
        pos += used;
        // Wraps before a call could read past the end of the input; the resampler's own state
        // carries on.
        if (pos + 1700 > in.size()) pos = 0;
        benchmark::DoNotOptimize(n);
    }
    // One channel of 1152 output samples at 32 kHz per iteration.
    state.counters["x_realtime"] = benchmark::Counter(1152 / 32000.0, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_FilterbankLong);
BENCHMARK(BM_FilterbankShort);
BENCHMARK(BM_FilterbankOneGranule);
BENCHMARK(BM_PolyphaseSlot);
BENCHMARK(BM_Resample44100To32000);
BENCHMARK_MAIN();
