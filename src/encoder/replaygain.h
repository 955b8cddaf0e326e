// ReplayGain loudness analysis and peak tracking.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tuvo::enc {

struct EncoderState;

constexpr int kRgOrder = 10;              // history samples kept per filter
constexpr int kRgMaxWindow = 2400;        // 50 ms at 48 kHz
constexpr int kRgHistogramSize = 12000;   // 120 dB in 0.01 dB steps
constexpr float kRgNotEnoughSamples = -24601.0f;

// One filter stage's buffer: left and right interleaved, kRgOrder samples of
// history, up to one window, and one sample more (the filters run in pairs).
constexpr int kRgBufferFloats = 2 * (kRgOrder + kRgMaxWindow + 1);

// The equal-loudness filter's coefficients b0, a1, b1, ... a10, b10 and the
// high-pass's b0, a1, b1, a2, b2 for a rate (a0 = 1 not stored); both null for
// an unsupported rate.
struct RgFilterRows {
    const float* yule;
    const float* butter;
};
RgFilterRows rg_filter_rows(long sample_rate);

struct RgWorker;

struct ReplayGainState {
    ReplayGainState();
    ~ReplayGainState();                                // lets the worker finish, then stops it
    ReplayGainState(const ReplayGainState&) = delete;  // the worker holds its address
    ReplayGainState& operator=(const ReplayGainState&) = delete;

    // Filter input, the equal-loudness filter's output and the high-pass
    // output, each behind the last kRgOrder samples of the previous segment.
    std::array<float, kRgBufferFloats> input{};
    std::array<float, kRgBufferFloats> yule{};
    std::array<float, kRgBufferFloats> butter{};
    int window_samples = 0;
    int window_count = 0;
    std::array<double, 2> window_sums{};  // left, right
    RgFilterRows rows{};                  // of the rate analysed
    std::array<uint32_t, kRgHistogramSize> title_histogram{};
    std::array<uint32_t, kRgHistogramSize> album_histogram{};

    std::unique_ptr<RgWorker> worker;  // null: the analysis runs in the caller

    // Results (tag and end-of-file report).
    float peak_sample = 0.0f;     // largest |decoded sample|, 16-bit scale
    int radio_gain = 0;           // track gain, 0.1 dB
    int audiophile_gain = 0;
    int safe_gain_change = 0;     // 0.1 dB
    float safe_scale = -1.0f;     // -1: not measured
};

// One form of the filters. Filters n samples (n <= kRgMaxWindow) that follow
// their history in rg.input into rg.yule and rg.butter with the coefficient
// rows given, and adds the segment's sum of squared output, summed from zero
// in sample order, to sums[0] (left) and sums[1] (right).
using RgFilterKernel = void (*)(ReplayGainState& rg, int n, const float* yule, const float* butter, double* sums);

struct RgVariant {
    const char* name;  // "portable", "x86-64-v3"
    RgFilterKernel filter;
};

// Every form this processor runs, the portable one first and the fastest last;
// all give the same bits.
std::span<const RgVariant> rg_variants();

// 1 on success, 0 for an unsupported rate.
int rg_init(ReplayGainState& rg, long sample_rate);
int rg_reset_rate(ReplayGainState& rg, long sample_rate);
// count samples per channel on the 16-bit scale; right ignored for one
// channel. 1 on success, 0 on a bad channel count.
int rg_analyze(ReplayGainState& rg, const float* left, const float* right, std::size_t count,
               int channels);
// The same with a chosen form (tests and benchmarks).
int rg_analyze_with(const RgVariant& form, ReplayGainState& rg, const float* left, const float* right,
                    std::size_t count, int channels);
// With on, later rg_analyze calls hand their samples to a thread of this
// state's own and return; the results are the bits of the in-line analysis.
// Calls longer than kRgWorkerCall samples run in-line after the queue drains.
// 0 (and the analysis stays in-line) when no thread can be started.
constexpr int kRgWorkerCall = 2304;  // two frames
int rg_use_worker(ReplayGainState& rg, bool on);
// Waits until the worker has analysed every sample given; the fields of the
// analysis may be read after it. rg_init, rg_reset_rate and the gain and
// end-of-track functions wait by themselves.
void rg_wait(ReplayGainState& rg);

// Track gain in dB (kRgNotEnoughSamples without a full window); moves the
// track into the album and clears the filters.
float rg_title_gain(ReplayGainState& rg);
float rg_album_gain(ReplayGainState& rg);

// Raises peak_sample to the largest magnitude of the decoded samples.
void rg_track_peak(ReplayGainState& rg, const float* left, const float* right, int count,
                   int channels);

// End of a track: radio_gain from the title gain (when analysing), and the
// clipping figures from the peak (when searching the peak). input_scale is
// the encoder's scale parameter.
void rg_finish_track(ReplayGainState& rg, int replaygain_on, int peak_search_on,
                     float input_scale);

}  // namespace tuvo::enc
