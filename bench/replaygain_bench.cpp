// Cost of the ReplayGain analysis alone, fed one frame (1152 samples) per
// call as the encoder does, at 44.1 kHz; each form this processor runs, in
// the caller and on the worker thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <memory>
#include <string>
#include <vector>

#include "encoder/replaygain.h"

using namespace tuvo::enc;

namespace {

// Eight seconds of two chirps under noise: the analysis costs the same on any
// signal that keeps clear of denormals.
struct Clip {
    std::vector<float> l, r;
    Clip() : l(44100 * 8), r(44100 * 8) {
        std::mt19937 rng(1);
        std::normal_distribution<float> noise(0.0f, 300.0f);
        for (size_t i = 0; i < l.size(); ++i) {
            l[i] = static_cast<float>(8000 * std::sin(1e-7 * i * i)) + noise(rng);
            r[i] = static_cast<float>(6000 * std::sin(1.3e-7 * i * i)) + noise(rng);
        }
    }
};

const Clip& clip() {
    static Clip c;
    return c;
}

// Samples per second of input analysed, over the whole clip. With the worker,
// the CPU column is what stays with the caller (copying and hand-over).
void analyse_clip(benchmark::State& state, const RgVariant& form, int channels, bool worker) {
    const Clip& c = clip();
    auto rg = std::make_unique<ReplayGainState>();
    if (worker && !rg_use_worker(*rg, true)) state.SkipWithError("no worker thread");
    constexpr size_t kFrame = 1152;
    for (auto _ : state) {
        rg_init(*rg, 44100);
        for (size_t i = 0; i < c.l.size(); i += kFrame) {
            const size_t n = std::min(kFrame, c.l.size() - i);
            rg_analyze_with(form, *rg, c.l.data() + i, c.r.data() + i, n, channels);
        }
        rg_wait(*rg);
        benchmark::DoNotOptimize(rg->title_histogram.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.l.size()));
}

void register_all() {
    const std::span<const RgVariant> forms = rg_variants();
    for (const RgVariant& form : forms) {
        for (int channels : {2, 1}) {
            for (bool worker : {false, true}) {
                if (worker && &form != &forms.back()) continue;
                const std::string name = std::string("ReplayGain/") + form.name +
                                         (channels == 2 ? "/stereo" : "/mono") + (worker ? "/worker" : "");
                benchmark::RegisterBenchmark(name.c_str(), [&form, channels, worker](benchmark::State& s) {
                    analyse_clip(s, form, channels, worker);
                })->Unit(benchmark::kMillisecond);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
