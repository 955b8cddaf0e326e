// Windowed-sinc resampler feeding the analysis buffer.
#pragma once
#include <vector>

namespace tuvo::enc {

// Filter set for one rate ratio: 2 * bpc + 1 tables of (filter_order + 1)
// taps each, one per fractional position.
struct ResamplerState {
    int ready = 0;         // tables built
    int bpc = 0;           // fractional positions per side
    int filter_order = 0;  // 31, or 32 for integral ratios
    float rate_ratio = 1.0f;
    std::vector<float> tables;      // (2 * bpc + 1) * (filter_order + 1)
    std::vector<float> history[2];  // last filter_order + 1 inputs per channel
    float phase[2] = {0.0f, 0.0f};  // fractional time offset per channel
};

int gcd_int(int a, int b);

// Rates this close are coded without resampling, sample for sample.
inline bool resampler_bypassed(float ratio) { return ratio >= 0.9999f && ratio <= 1.0001f; }

// Builds the tables for in_rate -> out_rate (ratio = in_rate / out_rate, as
// held by the configuration). Returns 0, or -2 when memory runs out.
int resampler_init(ResamplerState& rs, int in_rate, int out_rate, float ratio);

// After resampler_init: the first output of the next call stands `offset`
// input samples (0 <= offset < 1) after that call's first input.
void resampler_start_at(ResamplerState& rs, double offset);

// Resamples channel ch: produces up to `desired` outputs from `len` inputs.
// Returns the outputs produced; *n_in receives the inputs consumed.
int resample_channel(ResamplerState& rs, int ch, float* out, int desired, const float* in, int len,
                     int* n_in);

}  // namespace tuvo::enc
