// Input buffering, resampling and frame scheduling.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "resample.h"
#include "tuvo/encoder.h"

namespace tuvo::enc {

struct EncoderConfig;
struct EncoderState;

// 3 * 1152 + 576 - 48 samples per coded channel.
constexpr int kAnalysisBufSize = 3984;
// Look-ahead beyond one frame that must be buffered before a frame is encoded.
constexpr int kAnalysisLookahead = 752;
constexpr int kInitialAnalysisFill = kEncCodingDelay - 48;  // the delay less the filterbank's own 48
constexpr int kInitialSamplesOwed = kEncCodingDelay + 1152;

struct InputState {
    std::vector<Sample> in_buffer_left;   // conversion buffers of one call
    std::vector<Sample> in_buffer_right;
    int in_buffer_capacity = 0;
    std::array<std::array<Sample, kAnalysisBufSize>, 2> analysis_buf{};
    int analysis_fill = kInitialAnalysisFill;
    int samples_owed = kInitialSamplesOwed;
    int frames_taken = 0;  // frames taken from the analysis buffer (the coding may lag)
    ResamplerState resampler;
    // Per channel, through the resampler: the input taken and the output made.
    int64_t resampled_in = 0;
    int64_t resampled_out = 0;
    // End of the stream gathered by a flush, until a caller buffer takes it.
    std::vector<uint8_t> flush_stage;
    int flush_used = 0;
    bool flush_staged = false;
};

// Makes both conversion buffers hold nsamples. 0, or -2 (reported) on failure.
int in_buffer_reserve(EncoderParams& gfp, EncoderState& st, int nsamples);

// Capacity for the next write into a caller buffer of out_size bytes of
// which `written` are used: 0 = no limit, -1 = no room left.
int remaining_capacity(int out_size, int written);
// The frame formatter's copy-out, taking -1 as "no room": then pending
// bytes give -1 and stay for the next call.
int copy_out(EncoderParams& gfp, EncoderState& st, uint8_t* out, int capacity, int is_frame_data);

// Common core of the enc_encode_buffer family: left/right hold converted
// samples in the conversion buffers (modified in place by gain and downmix).
// Returns the bytes written to out (out_size 0 = no limit) or a negative code.
int encode_core(EncoderParams& gfp, Sample* left, Sample* right, int nsamples, uint8_t* out,
                int out_size);

// Appends up to one frame of samples per coded channel to the analysis
// buffer; *n_in gets the input samples used. Returns the samples appended,
// or kEncNoMemory when the resampler cannot be set up (nothing is taken).
int fill_buffer(EncoderParams& gfp, EncoderState& st, const Sample* const in[2], int len, int* n_in);

// Output samples of real input the resampler still holds back for its
// look-ahead: the flush must encode them before its silence counts as padding.
int64_t resampler_pending_output(const EncoderConfig& cfg, const InputState& in);

}  // namespace tuvo::enc
