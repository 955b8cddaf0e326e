// Hooks for encoding one file as consecutive parts on independent instances
// whose frames are joined into one stream (the front end's --segments).
//
// A part's instance starts a few frames before its first frame (the pre-roll
// warms the filterbank, the model and the ATH adjustment), is placed on the
// whole file's frame grid, cuts the stream after the pre-roll and after its
// last frame, and hands the loudness windows it completed inside its frames
// to the joiner. The instance of the first part writes the file's start (ID3
// version 2 tag, info-tag frame) and takes the later parts' frames into its
// info tag and ReplayGain.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "replaygain.h"

namespace tuvo {
struct EncoderParams;
}

namespace tuvo::enc {

// Before enc_init_params, for the instance of a part after the first: no ID3
// version 2 tag; the last part keeps the version 1 tag that ends the stream.
// (Its info-tag frame stays, so that its analysis switches are the run's; it
// goes with the pre-roll.)
void segment_tags_for_part(EncoderParams& gfp, bool last_part);

// After enc_init_params, before any sample: the instance's first frame is
// frame `first_frame` of the whole file (padding pattern, loudness windows,
// the resampler's phase). Returns the input sample (per channel) the instance
// is to be given first, or kEncNoMemory when the resampler cannot be set up:
// resampling, the first output of the frame then stands where the whole
// file's does, at first_frame * samples_per_frame * input_rate / output_rate.
int64_t segment_place(EncoderParams& gfp, int64_t first_frame);

// The whole file's length in output samples (after the resampler) for
// `input_samples` samples per channel of input.
uint64_t segment_output_samples(const EncoderParams& gfp, uint64_t input_samples);

// Output samples (after the resampler) the instance has taken so far.
int64_t segment_samples_in(const EncoderParams& gfp);

// Input samples per encoder call that make at most one frame and fewer
// output samples than a loudness window, so that a call passes at most one
// frame boundary and one window end.
int segment_input_piece(const EncoderParams& gfp);

// Whether the instance decodes its output for the peak and the ReplayGain
// (the decode check). The first part's instance then decodes the joined
// stream, and the later parts' instances leave both out
// (segment_leave_output_check_to_first).
bool segment_checks_output(const EncoderParams& gfp);
void segment_leave_output_check_to_first(EncoderParams& gfp);

// Completes the last encoded frame with fill bits and empties the reservoir,
// so that the next frame's main data starts right after its side information
// (nothing borrows across the cut). Unlike the gapless flush the loudness
// analysis goes on. Returns the bytes written to out (out_size 0 = no limit)
// or kEncBufferTooSmall.
int segment_cut(EncoderParams& gfp, uint8_t* out, int out_size);

// Loudness windows completed so far, by level (the ReplayGain histogram).
using LoudnessWindows = std::array<uint32_t, kRgHistogramSize>;
void segment_loudness_so_far(const EncoderParams& gfp, LoudnessWindows& windows);

// The loudness windows that end at or before the instance's output sample
// `at`, taken around the encoder call (of at most segment_input_piece
// samples) that reaches it: the calls' lengths need not meet `at`.
struct LoudnessMark {
    int64_t at = 0;
    bool taken = false;
    LoudnessWindows windows{};
    int64_t window_end = 0;  // the end of the window in progress before the call
};
void segment_mark_before_call(const EncoderParams& gfp, LoudnessMark& mark);
void segment_mark_after_call(const EncoderParams& gfp, LoudnessMark& mark);

// Bytes of the frame whose header starts at `header` (4 bytes), or 0 when
// they are not a frame header of this configuration.
int segment_frame_bytes(const EncoderParams& gfp, const uint8_t* header);

// The first part's instance counts a later part's frame: frame count, seek
// table and music CRC of the info tag.
void segment_join_frame(EncoderParams& first, const uint8_t* frame, int bytes);

// The decode check of a part after the first, apart from the joiner and the
// other parts (the first part's instance checks its own frames as it writes
// them). A decoder and a loudness analysis of its own, warmed up on the
// stream's frames before the part, decode the part's frames as a decode of
// the whole stream does: the part's peak and the loudness windows that end
// inside it are the whole file's.
class PartCheck {
public:
    // How many of the frames before the part (their lengths in stream order)
    // lead() wants, counted from the last: the last ones are decoded to warm
    // up, the ones before them lend their main data to the first of those.
    static size_t lead_frames(std::span<const int> lengths);

    // After the first part's instance has been initialised.
    PartCheck(const EncoderParams& first, int64_t first_frame);
    ~PartCheck();
    PartCheck(const PartCheck&) = delete;
    PartCheck& operator=(const PartCheck&) = delete;

    // The frames (whole, in order) that end right before the part, as many
    // as lead_frames says. Then the part's frames one by one. 0, or
    // kEncReplayGainFailed.
    int lead(const uint8_t* bytes, size_t n);
    int frame(const uint8_t* frame, int bytes);

    float peak() const;                // largest decoded magnitude in the part
    const LoudnessWindows& windows();  // the windows that end inside the part

private:
    int decode(const uint8_t* bytes, int n);

    const EncoderParams& first_;
    const int64_t first_frame_;
    struct Decoding;
    std::unique_ptr<Decoding> d_;
};

// After the last part: the whole file's padding (from the last part's flush),
// peak (the largest of the parts' after the first, with the decode check) and
// ReplayGain (the windows of the parts: all of them, or with the decode check
// those after the first, which adds its own) for the info tag, the ID3
// ReplayGain frames and the end-of-file report.
void segment_join_end(EncoderParams& first, int flush_padding, const LoudnessWindows& windows, float peak);

}  // namespace tuvo::enc
