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
#include <cstdint>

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
// frame `first_frame` of the whole file (padding pattern, loudness windows).
void segment_place(EncoderParams& gfp, int64_t first_frame);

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

// Bytes of the frame whose header starts at `header` (4 bytes), or 0 when
// they are not a frame header of this configuration.
int segment_frame_bytes(const EncoderParams& gfp, const uint8_t* header);

// The first part's instance counts a later part's frame: frame count, seek
// table and music CRC of the info tag, and with the decode check the frame
// decoded after the ones before it. Returns 0, or kEncReplayGainFailed.
int segment_join_frame(EncoderParams& first, const uint8_t* frame, int bytes);

// After the last part: the whole file's padding (from the last part's flush)
// and ReplayGain (from the windows of all parts, or with the decode check from
// the joined stream decoded) for the info tag, the ID3 ReplayGain frames and
// the end-of-file report.
void segment_join_end(EncoderParams& first, int flush_padding, const LoudnessWindows& windows);

}  // namespace tuvo::enc
