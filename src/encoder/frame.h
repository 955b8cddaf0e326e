// Per-frame encoder driver.
#pragma once
#include <array>
#include <cstdint>

#include "bitstream.h"
#include "frame_record.h"
#include "tuning.h"

namespace tuvo {
struct EncoderParams;
}

namespace tuvo::enc {

struct EncoderState;

struct FrameDriverState {
    int primed = 0;   // filterbank overlap state filled
    int padding = 0;  // padding bit of the current frame
    int padding_phase = 0;  // padding pattern position (Config::padding_step)
    std::array<float, 2> side_ratio{};  // per granule, from the Veltro model
    // Perceptual entropy of the last 19 frames (set to 700 * granules * channels
    // at initialisation).
    std::array<float, 19> pe_history{};
    // Row = bitrate index 0..14, row 15 = all frames.
    // Columns: mode extension 0..3, frames.
    std::array<std::array<int, 5>, 16> frames_by_rate_and_stereo{};
    // Columns: block type 0..3, mixed, granule-channels.
    std::array<std::array<int, 6>, 16> blocks_by_rate_and_type{};
};

// Encodes one frame from the start of the analysis buffers. Returns the
// bytes written to out, -4 on a psychoacoustic model failure, or the
// copy-out's negative code.
int encode_frame(EncoderParams& gfp, const float* left, const float* right, uint8_t* out,
                 int out_size);

// Length of the current frame in bits (with its padding bit).
int frame_length_bits(const EncoderParams& gfp);
int frame_length_bits(const EncoderParams& gfp, const EncoderState& st);

// ATH level adjustment to the loudness of the frame (step after the model).
void ath_auto_adjust(EncoderParams& gfp, EncoderState& st);

// Header padding decision for the next frame (advances the padding phase).
void decide_padding(const EncoderParams& gfp, EncoderState& st);

// Clears both histograms (new file of a gapless sequence).
void clear_histograms(EncoderState& st);

// The current frame's decisions and the formatter's records, from the whole state.
FrameDecisions frame_decisions(const EncoderState& st);
FrameOutput frame_output(EncoderState& st);
// Completes the stream after the current frame (drain_bitstream).
int drain_stream(EncoderState& st);

}  // namespace tuvo::enc
