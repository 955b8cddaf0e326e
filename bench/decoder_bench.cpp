// Decoding speed on the Layer III compliance streams (and any longer MP3
// clips in the test-audio folder), reported as x real time on one core.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tuvo/decoder.h"

namespace {

// A file that cannot be opened yields an empty vector, because the iterator over a failed stream
// is at its end from the start. BM_Decode relies on that to report a missing stream.
std::vector<unsigned char> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

// Decodes the whole stream; returns the seconds of audio and the sample rate.
double decode_all(tuvo::DecoderState& st, const std::vector<unsigned char>& bits, bool use_float) {
    // The caller keeps one DecoderState for all passes, so the reset makes each pass start alike
    // and keeps the allocation out of the timing.
    tuvo::dec_state_reset(st);
    alignas(16) unsigned char out[tuvo::kDecMinOutFloat];
    double seconds = 0.0;
    // Indexed by the header's sample_rate_index, which must lie in 0 to 8: three full rates, then
    // their halves, then their quarters.
    const int rates[9] = {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000};
    // Only the first call hands over the slice. Later calls pass null and 0 to collect further
    // frames from bytes already given, until the result is something other than kDecFrameDone.
    auto drain = [&](const unsigned char* in, int len) {
        for (;;) {
            int done = 0;
            const int r = use_float
                              ? tuvo::dec_decode_frame_float(st, in, len, out, sizeof out, &done)
                              : tuvo::dec_decode_frame_16(st, in, len, out, sizeof out, &done);
            in = nullptr;
            len = 0;
            if (r != tuvo::kDecFrameDone) break;
            const int width = use_float ? 4 : 2;
            // done counts bytes over all channels: 4608 bytes of 16-bit stereo are 4608 / 2 / 2 =
            // 1152 samples, or about 26 ms at 44.1 kHz.
            const int samples = done / width / st.header.channels;
            seconds += double(samples) / rates[st.header.sample_rate_index];
            benchmark::DoNotOptimize(out);
        }
    };
    const size_t slice = 4096;
    // The last slice is shorter: 10000 bytes go in as 4096, 4096 and 1808.
    for (size_t p = 0; p < bits.size(); p += slice)
        drain(bits.data() + p, int(std::min(slice, bits.size() - p)));
    return seconds;
}

void BM_Decode(benchmark::State& state, const std::string& path, bool use_float) {
    const std::vector<unsigned char> bits = read_file(path);
    if (bits.empty()) {
        state.SkipWithError(("missing " + path).c_str());
        return;
    }
    auto st = std::make_unique<tuvo::DecoderState>();
    double seconds = 0.0;
    // Summed over all iterations, because kIsRate divides the counter by the time of the whole
    // run, not of one pass.
    for (auto _ : state) seconds += decode_all(*st, bits, use_float);
    // Audio seconds per second of processor time = x real time.
    state.counters["x_realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bits.size()));
}

void register_all() {
    const std::string dir = std::string(TUVO_SHARED_DIR) + "/mpeg-vectors/";
    const char* streams[] = {"l3-sin1k0db", "l3-hecommon", "l3-he_mode", "l3-he_44khz",
                             "l3-si_block", "l3-compl", "M2L3_compl24"};
    for (const char* s : streams) {
        benchmark::RegisterBenchmark((std::string("float/") + s).c_str(), BM_Decode, dir + s + ".bit", true)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("int16/") + s).c_str(), BM_Decode, dir + s + ".bit", false)
            ->Unit(benchmark::kMillisecond);
    }
    // Longer encoded clips: TUVO_BENCH_MP3 names them, separated by ':'.
    if (const char* env = std::getenv("TUVO_BENCH_MP3")) {
        std::string list = env;
        size_t start = 0;
        // Empty names are skipped and a missing ':' ends the last name at the list's end.
        // "a.mp3::b.mp3" (12 characters) gives [0,5), an empty name at 6, then [7,12); start
        // becomes 13 and the loop stops.
        while (start <= list.size()) {
            const size_t end = std::min(list.find(':', start), list.size());
            const std::string path = list.substr(start, end - start);
            if (!path.empty())
                for (const bool use_float : {true, false})
                    benchmark::RegisterBenchmark(
                        ((use_float ? "float/" : "int16/") + std::filesystem::path(path).filename().string()).c_str(),
                        BM_Decode, path, use_float)
                        ->Unit(benchmark::kMillisecond);
            start = end + 1;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The names depend on the environment, so registration happens at run time and has to precede
    // RunSpecifiedBenchmarks.
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
