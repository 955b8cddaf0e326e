// Cost of the psychoacoustic models per granule (joint stereo, 44.1 kHz music).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "encoder/fast_log.h"
#include "encoder/fft.h"
#include "encoder/kernels.h"
#include "encoder/psy.h"
#include "tables/standard_tables.h"

using namespace tuvo::enc;

namespace {

struct Clip {
    std::vector<float> l, r;
    // Walks the chunks of the WAV file until it finds "data". The format chunk is not examined:
    // the samples are taken as interleaved 16-bit stereo. A file that cannot be opened gives no
    // bytes, so the walk never starts and the chirp takes over.
    Clip() {
        std::ifstream f(std::string(TUVO_SHARED_DIR) + "/testaudio/orchestral_full.wav", std::ios::binary);
        std::vector<char> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // Skips "RIFF", the file size and "WAVE", 4 bytes each, to reach the first chunk.
        size_t pos = 12;
        while (pos + 8 <= d.size()) {
            uint32_t len;
            std::memcpy(&len, d.data() + pos + 4, 4);
            if (!std::memcmp(d.data() + pos, "data", 4)) {
                // The stated length is limited to the bytes present, so a truncated file cannot
                // cause reads past the buffer. One stereo sample takes 4 bytes.
                const size_t n = std::min<size_t>(len, d.size() - pos - 8) / 4;
                for (size_t i = 0; i < n; ++i) {
                    int16_t a, b;
                    std::memcpy(&a, d.data() + pos + 8 + 4 * i, 2);
                    std::memcpy(&b, d.data() + pos + 10 + 4 * i, 2);
                    l.push_back(a);
                    r.push_back(b);
                }
                break;
            }
            // RIFF pads chunks to an even length: a chunk of 5 bytes advances 8 + 5 + 1 = 14.
            pos += 8 + len + (len & 1);
        }
        if (l.size() < 576 * 64) {  // clip missing: a chirp keeps the benchmark meaningful
            l.resize(576 * 400);
            r.resize(576 * 400);
            for (size_t i = 0; i < l.size(); ++i) {
                l[i] = static_cast<float>(8000 * std::sin(1e-5 * i * i));
                r[i] = static_cast<float>(6000 * std::sin(1.3e-5 * i * i));
            }
        }
    }
};

// Loaded at the first call and shared by all benchmarks, which fetch it before their timed loops.
const Clip& clip() {
    static Clip c;
    return c;
}

// fast_log_init runs first, so the logarithm tables are ready before the psychoacoustic tables are
// built or a model runs.
std::unique_ptr<PsyState> make_state() {
    fast_log_init();
    auto psy = std::make_unique<PsyState>();
    PsyInitConfig c;
    c.long_edges = tuvo::tables::sfb_long[0];
    c.short_edges = tuvo::tables::sfb_short[0];
    psy_init_tables(*psy, c);
    return psy;
}

template <bool Kp>
void BM_ModelPerGranule(benchmark::State& state) {
    const Clip& c = clip();
    auto psy = make_state();
    PsyModelConfig cfg;
    cfg.joint_stereo = 1;
    cfg.kp_ms_fix = 3.5f;
    cfg.decay = 0.5f;
    // Holding back 2048 samples leaves input after the start of every granule. The fallback chirp
    // has 230400 samples, which gives 396 granules.
    const size_t granules = (c.l.size() - 2048) / 576;
    size_t n = 0;
    MaskingResult lr[2][2], ms[2][2];
    // side and next are passed to the veltro model alone. They are declared outside the loop, so
    // their values persist from one granule to the next.
    float pe[2], pe_ms[2], en[4], side = 0, next = 0;
    int bt[2];
    for (auto _ : state) {
        const float* buf[2] = {c.l.data() + 576 * n, c.r.data() + 576 * n};
        // Both models get the same input and settings; n & 1 alternates between the first and
        // second granule of a frame.
        if (Kp)
            psy_model_kp_run(*psy, cfg, buf, n & 1, lr, ms, pe, pe_ms, en, bt);
        else
            psy_model_veltro_run(*psy, cfg, buf, n & 1, side, next, lr, ms, pe, pe_ms, en, bt);
        benchmark::DoNotOptimize(pe[0]);
        if (++n == granules) n = 0;
    }
    // One granule is 576 samples per channel: report the model alone as x real time.
    state.counters["x_realtime"] = benchmark::Counter(576.0 / 44100.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ModelPerGranule<true>)->Name("kp_model_granule_joint_stereo");
BENCHMARK(BM_ModelPerGranule<false>)->Name("veltro_model_granule_joint_stereo");

void BM_Spectrum(benchmark::State& state) {
    const Clip& c = clip();
    auto psy = make_state();
    // Bin counts of real transforms: 1024 / 2 + 1 = 513 for the long one and 256 / 2 + 1 = 129 for
    // each of three short windows.
    float e[513], es[3][129];
    size_t n = 0;
    const size_t granules = (c.l.size() - 2048) / 576;
    for (auto _ : state) {
        const float* buf[2] = {c.l.data() + 576 * n, c.r.data() + 576 * n};
        compute_spectrum(*psy, true, e, es, 0, 0, buf);
        benchmark::DoNotOptimize(e[5]);
        if (++n == granules) n = 0;
    }
}
BENCHMARK(BM_Spectrum)->Name("spectrum_one_channel");

// The short-window partition thresholds of one window (sums, spreading and
// limits), on the clip's short spectra in turn.
void BM_ShortThresholds(benchmark::State& state) {
    const Clip& c = clip();
    auto psy = make_state();
    constexpr int kGranules = 64;
    // One flat array of windows: granule n starts at n * 3 * 129. The timed loop can then step
    // through all 192 windows by 129 without regard to granules.
    std::vector<float> spectra(kGranules * 3 * 129);
    float e[513];
    for (int n = 0; n < kGranules; ++n) {
        const float* buf[2] = {c.l.data() + 576 * n, c.r.data() + 576 * n};
        compute_spectrum(*psy, false, e, reinterpret_cast<float(*)[129]>(spectra.data() + n * 3 * 129), 0, 0, buf);
    }
    float eb[kMaxPartitions], thr[kMaxPartitions];
    int n = 0;
    for (auto _ : state) {
        short_partition_thresholds(*psy, 0.0025f, 0, spectra.data() + n * 129, eb, thr);
        benchmark::DoNotOptimize(thr[0]);
        n = (n + 1) % (kGranules * 3);
    }
}
BENCHMARK(BM_ShortThresholds)->Name("short_partition_thresholds");

// The long-block masking spreading of one channel, for each kernel form, on
// a new spectrum at each call as in the model (the same one again would let
// the branch predictors learn it): levels drifting over tens of dB from
// partition to partition, over the ATH energy of the model's first calls.
void BM_SpreadLong(benchmark::State& state, const KernelTable& k) {
    auto psy = make_state();
    const int np = psy->partitions_long;
    constexpr int kSpectra = 256;
    std::vector<float> wt(kSpectra * kMaxPartitions);
    float ath[kMaxPartitions], spread[kMaxPartitions];
    // The generator restarts from the same seed in every call, so all kernel forms spread the same
    // spectra.
    uint32_t x = 1;
    auto uniform = [&x] {  // in [-1, 1)
        // Unsigned arithmetic wraps modulo 2^32 by definition; the signed cast and the division by
        // 2^31 then map the result to the range.
        x = x * 1664525u + 1013904223u;
        return static_cast<float>(static_cast<int32_t>(x)) / 2147483648.0f;
    };
    for (int n = 0; n < kSpectra; ++n) {
        // Starts between 1e5 and 1e9. Each partition then multiplies the level by 0.4 to 2.5 (up
        // to 4 dB either way), with a further factor of 0.5 to 1.5 on the stored value alone.
        float level = 1e7f * std::pow(10.0f, 2.0f * uniform());
        // Fills all kMaxPartitions entries, not just the np in use, so every spectrum has the same
        // stride.
        for (int i = 0; i < kMaxPartitions; ++i) {
            level *= std::pow(10.0f, 0.4f * uniform());
            wt[n * kMaxPartitions + i] = level * (1.0f + 0.5f * uniform());
        }
    }
    for (int i = 0; i < kMaxPartitions; ++i) ath[i] = psy->ath.partition_l[i] * 0.01f;
    int n = 0;
    for (auto _ : state) {
        k.spread_long(*psy, np, wt.data() + n * kMaxPartitions, ath, spread);
        benchmark::DoNotOptimize(spread[0]);
        n = (n + 1) % kSpectra;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The kernel forms are known only at run time, so these are registered here, before
    // RunSpecifiedBenchmarks; the models' benchmarks are registered by macro.
    for (const KernelTable& k : kernel_variants())
        benchmark::RegisterBenchmark((std::string("spread_long/") + k.name).c_str(), BM_SpreadLong, k);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
