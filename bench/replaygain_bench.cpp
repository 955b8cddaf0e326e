// Cost of the ReplayGain analysis alone, fed one frame (1152 samples) per
// call as the encoder does, on 44.1 kHz music; each form this processor runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "encoder/replaygain.h"

using namespace tuvo::enc;

namespace {

struct Clip {
    std::vector<float> l, r;
    Clip() {
        std::ifstream f(std::string(TUVO_SHARED_DIR) + "/testaudio/orchestral_full.wav", std::ios::binary);
        std::vector<char> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        size_t pos = 12;
        while (pos + 8 <= d.size()) {
            uint32_t len;
            std::memcpy(&len, d.data() + pos + 4, 4);
            if (!std::memcmp(d.data() + pos, "data", 4)) {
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
            pos += 8 + len + (len & 1);
        }
        if (l.size() < 44100) {  // clip missing: a chirp keeps the benchmark meaningful
            l.resize(44100 * 8);
            r.resize(44100 * 8);
            for (size_t i = 0; i < l.size(); ++i) {
                l[i] = static_cast<float>(8000 * std::sin(1e-7 * i * i));
                r[i] = static_cast<float>(6000 * std::sin(1.3e-7 * i * i));
            }
        }
    }
};

const Clip& clip() {
    static Clip c;
    return c;
}

// Samples per second of input analysed, over the whole clip.
void analyse_clip(benchmark::State& state, const RgVariant& form, int channels) {
    const Clip& c = clip();
    auto rg = std::make_unique<ReplayGainState>();
    constexpr size_t kFrame = 1152;
    for (auto _ : state) {
        rg_init(*rg, 44100);
        for (size_t i = 0; i < c.l.size(); i += kFrame) {
            const size_t n = std::min(kFrame, c.l.size() - i);
            rg_analyze_with(form, *rg, c.l.data() + i, c.r.data() + i, n, channels);
        }
        benchmark::DoNotOptimize(rg->title_histogram.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * c.l.size()));
}

void register_all() {
    for (const RgVariant& form : rg_variants()) {
        for (int channels : {2, 1}) {
            const std::string name = std::string("ReplayGain/") + form.name + (channels == 2 ? "/stereo" : "/mono");
            benchmark::RegisterBenchmark(name.c_str(), [&form, channels](benchmark::State& s) {
                analyse_clip(s, form, channels);
            })->Unit(benchmark::kMillisecond);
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
