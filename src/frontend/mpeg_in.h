// MPEG audio input (Layer I, II, III) through the decoder library: finds the
// first frame behind ID3v2 / album-identifier blocks and delivers decoded
// 16-bit frames.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "frontend/frontend.h"
#include "frontend/input_tags.h"
#include "tuvo/decoder.h"
#include "tuvo/encoder.h"

namespace tuvo::fe {

// Samples a Layer III decode lags behind the encoder's input beyond the
// encoder delay an info tag gives.
inline constexpr int kLayer3DecoderDelay = 529;
// The same for Layers I and II, which have no encoder delay to add.
inline constexpr int kLayer12DecoderDelay = 241;
// The encoder delay taken for a Layer III stream whose info tag gives none:
// this program's own.
inline constexpr int kAssumedEncoderDelay = kEncCodingDelay;

// What the decoder reported about the input stream, kept for the whole run,
// plus the two counters the decode loop keeps with it.
struct MpegInput {
    bool header_parsed = false;
    int channels = 0;
    int sample_rate = 0;
    int bitrate = 0;  // kbit/s of the last frame
    int mode = 0;
    int mode_extension = 0;
    int samples_per_frame = 0;
    int64_t total_samples = -1;  // -1 = unknown
    int total_frames = 0;
    bool free_format = false;

    // Decode-loop counters: frame size for the progress line (1152 for PCM
    // input) and frames done.
    int framesize = 1152;
    int frames_done = 0;

    // Last mode extension shown by the decode progress line (-1 = none).
    int shown_mode_extension = -1;
    // A change of the channel count or the sample rate is reported once.
    bool channels_change_shown = false;
    bool rate_change_shown = false;

    // A decoder instance of its own, so that an encoder decoding its output
    // again (loudness, clip detection) never shares state with the input.
    std::unique_ptr<DecoderState> decoder;

    // With an info tag giving the frame count and end padding: the samples per
    // channel the decode has before the padding (-1 = no limit), and those
    // delivered so far. Nothing past the limit is delivered, so that a decode
    // ends where the encoder's input ended.
    int64_t sample_limit = -1;
    int64_t samples_delivered = 0;

    // Samples still to drop at the start of the decode, which are not the
    // encoder's input (see mpeg_lead_samples); set for encoding from the input.
    int64_t lead_to_drop = 0;

    // The input's ID3v2 tag (at its start) and ID3v1 tag (at the end of a
    // seekable input), the version 2 fields first.
    InputTags tags;

    // Bytes identify_mpeg_input read from the input; open_mpeg_input starts with them.
    std::vector<uint8_t> pending;
};

// Does the start of an input (n bytes) hold MPEG audio: an ID3v2 tag, or a
// frame header that the next frame's header confirms (or whose frame ends the
// n bytes)? *layer (may be null) gets 1, 2 or 3 from the first confirmed
// header; 3 for a tag with no header behind it in the n bytes.
bool mpeg_probe(const uint8_t* data, size_t n, int* layer);

// For an input of unknown kind in decode mode (standard input, an unknown
// extension): reads its start and, when mpeg_probe finds MPEG audio, sets
// opt.input_format to mp1/mp2/mp3 and returns true. The bytes read are kept
// in `in` for open_mpeg_input, so a pipe loses nothing; on false they are
// not MPEG audio and the input is to be refused.
bool identify_mpeg_input(FrontEndOptions& opt, MpegInput& in, std::FILE* f);

// Finds and decodes the first frame of `f` for the layer given by
// opt.input_format (mp1/mp2/mp3). Fills `in` (its tags too), opt.input_enc_delay and
// opt.input_enc_padding. Returns 0, -1 when no frame could be found, or
// kDecFatal when the decoder asks the program to end (exit status 1).
int open_mpeg_input(FrontEndOptions& opt, MpegInput& in, std::FILE* f);

// Decodes the next frame into left/right (1152 entries each; right used for
// two channels only). Returns samples per channel, 0 at the end (or after a
// decoder error, with both arrays cleared), or kDecFatal (exit status 1).
// Samples past in.sample_limit are not delivered.
// `channel_count` and `input_rate` are the values the input was opened with;
// a change is reported.
int read_mpeg_frame(const FrontEndOptions& opt, MpegInput& in, std::FILE* f, int channel_count,
                    int input_rate, int16_t left[1152], int16_t right[1152]);

// Samples the decode of an input of `format` (mp1/mp2/mp3; 0 for others)
// has before the encoder's input starts: the decoder delay, and for Layer III
// the encoder delay that `skip_samples` (--decode-mp3delay, 0 = not given),
// else the info tag (`tag_delay` >= 0), else kAssumedEncoderDelay gives.
long mpeg_lead_samples(InputFormat format, int tag_delay, int skip_samples);

// Is b[0..3] a header worth trying for `layer` (1, 2 or 3)?
bool is_plausible_mpeg_header(const uint8_t b[4], int layer);

}  // namespace tuvo::fe
