// ReplayGain loudness analysis and peak tracking.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace tuvo::enc {

struct EncoderState;

constexpr int kRgOrder = 10;              // history samples kept per filter
constexpr int kRgMaxWindow = 2400;        // 50 ms at 48 kHz
constexpr int kRgHistogramSize = 12000;   // 120 dB in 0.01 dB steps
constexpr float kRgNotEnoughSamples = -24601.0f;

// Left and right side by side (lanes 0 and 1; 2 and 3 unused), so that one
// vector operation filters both channels.
typedef float RgLanes __attribute__((vector_size(16)));

struct ReplayGainState {
    // Last 10 inputs of the previous call, then the joined start of the
    // current call.
    std::array<RgLanes, 2 * kRgOrder> prebuf{};
    // Input of one batch behind its 10 predecessors.
    std::array<RgLanes, kRgOrder + kRgMaxWindow> stage{};
    // History slots (kRgOrder) followed by one batch, per filter.
    std::array<RgLanes, kRgOrder + kRgMaxWindow> step{};
    std::array<RgLanes, kRgOrder + kRgMaxWindow> out{};
    int window_samples = 0;
    int window_count = 0;
    double left_sum = 0.0;
    double right_sum = 0.0;
    int rate_index = -1;
    std::array<uint32_t, kRgHistogramSize> title_histogram{};
    std::array<uint32_t, kRgHistogramSize> album_histogram{};

    // Results (tag and end-of-file report).
    float peak_sample = 0.0f;     // largest |decoded sample|, 16-bit scale
    int radio_gain = 0;           // track gain, 0.1 dB
    int audiophile_gain = 0;
    int safe_gain_change = 0;     // 0.1 dB
    float safe_scale = -1.0f;     // -1: not measured
};

// 1 on success, 0 for an unsupported rate.
int rg_init(ReplayGainState& rg, long sample_rate);
int rg_reset_rate(ReplayGainState& rg, long sample_rate);
// count samples per channel on the 16-bit scale; right ignored for one
// channel. 1 on success, 0 on a bad channel count.
int rg_analyze(ReplayGainState& rg, const float* left, const float* right, std::size_t count,
               int channels);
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
