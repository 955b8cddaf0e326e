// Sound file input: identifies the stream and hands it to the reader of its
// container (src/frontend/readers/: WAVE, AIFF/AIFC, raw PCM, MPEG through
// mpeg_in). Also the byte-order helpers used by all sound-file code.
//
// Fatal outcomes: where the program has to end, the routine has already
// printed its message and returns a negative value; the program must then
// exit with status -result (so -1 means exit status 1, -2 status 2).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "frontend/frontend.h"
#include "frontend/mpeg_in.h"
#include "frontend/input_tags.h"
#include "frontend/readers/flac.h"
#include "frontend/readers/pcm.h"

namespace tuvo {
struct EncoderParams;
}

namespace tuvo::fe {

// The encoder's "unknown" sample count; the reader holds its counts in 64 bits.
inline constexpr uint32_t kUnknownSampleCount = 0xFFFFFFFFu;
inline constexpr uint64_t kUnknownLength = ~uint64_t(0);
inline constexpr int kMaxFrameSamples = 1152;

// Reader state: one per open input (the program keeps one for its run).
struct SoundReader {
    // Stream properties, settled by open_input.
    int channel_count = 2;
    int input_rate = 44100;
    uint64_t sample_count = kUnknownLength;  // per channel

    const ContainerReader* container = nullptr;  // the reader chosen for the stream
    uint32_t signature = 0;                       // the first four bytes, big-endian
    double declared_rate = 0.0;                   // the sample rate as the header gives it
    PcmLayout pcm;                                // WAVE, AIFF, raw
    FlacInputPtr flac;                            // FLAC
    bool float_samples = false;  // the reader delivers floats (see reader_delivers_float)
    bool warned_nonfinite = false;
    InputTags tags;  // the input's own metadata
    bool count_exactly = false;
    uint64_t samples_read = 0;

    std::FILE* stream = nullptr;
    bool is_stdin = false;
    bool owns_stream = false;

    // Bytes consumed while identifying a stream that cannot seek back; they
    // are delivered again before the rest of the stream when the input falls
    // back to raw PCM.
    std::vector<uint8_t> replay;
    size_t replay_pos = 0;
    bool recording = false;
    bool replay_full = false;

    MpegInput mpeg;                // MPEG input (Layer I, II, III)
    std::vector<uint8_t> pcm_buf;  // one block of interleaved file samples
};

// Input sample rates the encoder takes (it resamples to an MPEG rate).
inline constexpr int kMinInputRate = 1000;
inline constexpr int kMaxInputRate = 768000;

// Opens `path` ("-" = standard input), identifies it and fills sample_count,
// channel_count and input_rate of gfp (the channel count and rate already in
// gfp are the raw-input defaults), and the ID3 fields the command line left
// unset from the input's tags. opt.input_format, opt.input_enc_delay and
// opt.input_enc_padding are updated. A stream with a known signature
// (RIFF/RF64/BW64, FORM, fLaC) that cannot be read is an error (printed
// whatever the quiet level); only -r, a .raw name or data without a known
// signature are read as raw PCM. Returns 0 or a fatal value.
int open_input(EncoderParams& gfp, FrontEndOptions& opt, SoundReader& rd, const std::string& path);

// Up to one frame (the encoder's samples per frame) per channel, as
// left-justified 32-bit values; mono leaves right[0..n-1] zero. Returns the
// number of samples per channel (0 at the end) or a fatal value.
int read_samples_int(EncoderParams& gfp, const FrontEndOptions& opt, SoundReader& rd,
                     int32_t left[kMaxFrameSamples], int32_t right[kMaxFrameSamples]);

// Does the input deliver float samples (float files, downmixed channels)?
// Those keep their precision only through read_samples_float.
bool reader_delivers_float(const SoundReader& rd);

// The same on the 16-bit scale (+-32768 is full scale; values beyond it are
// passed on), for the encoder's float input. Integer input is converted.
int read_samples_float(EncoderParams& gfp, const FrontEndOptions& opt, SoundReader& rd,
                       float left[kMaxFrameSamples], float right[kMaxFrameSamples]);

// The same as 16-bit values (MPEG input: one decoded frame).
int read_samples_short(EncoderParams& gfp, const FrontEndOptions& opt, SoundReader& rd,
                       int16_t left[kMaxFrameSamples], int16_t right[kMaxFrameSamples]);

// Closes the input. Returns 0 or a fatal value (-2: "Could not close ...";
// -1: the stream had decoding errors, reported, after what decoded was read).
int close_input(const FrontEndOptions& opt, SoundReader& rd);

// Input kind from the last four characters of the path, ignoring case.
InputFormat detect_format_by_name(const std::string& path);

// --- Stream-level core (no encoder needed; used by open_input, the tests and
// the fuzz target). The caller fills rd.channel_count and rd.input_rate with
// the raw-input defaults before calling. `is_stdin` controls the length
// estimate and the stream is not closed by close_input unless owns_stream.
int open_input_stream(FrontEndOptions& opt, SoundReader& rd, std::FILE* stream, bool is_stdin,
                      const std::string& path);
// Reads up to `frame_samples` samples per channel of PCM or MPEG input.
int read_samples_int_frame(const FrontEndOptions& opt, SoundReader& rd, int frame_samples,
                           int32_t left[kMaxFrameSamples], int32_t right[kMaxFrameSamples]);
int read_samples_short_frame(const FrontEndOptions& opt, SoundReader& rd, int frame_samples,
                             int16_t left[kMaxFrameSamples], int16_t right[kMaxFrameSamples]);
int read_samples_float_frame(const FrontEndOptions& opt, SoundReader& rd, int frame_samples,
                             float left[kMaxFrameSamples], float right[kMaxFrameSamples]);

// Skips n bytes forward (seek, or read and discard on a pipe). Returns 0, or
// -1 on failure (a negative n also prints the skip message when
// quiet_level <= 9).
int fskip(std::FILE* f, long n, int quiet_level);

// --- Byte-order helpers. Readers return 0 for bytes past the end of the
// stream; `ok`, when given, is cleared on a short read.
int read_16_le(std::FILE* f, bool* ok = nullptr);  // signed
int read_16_be(std::FILE* f, bool* ok = nullptr);  // signed
int32_t read_32_le(std::FILE* f, bool* ok = nullptr);
int32_t read_32_be(std::FILE* f, bool* ok = nullptr);
double read_ieee_extended(std::FILE* f, bool* ok = nullptr);
double ieee_extended_to_double(const uint8_t bytes[10]);

void write_16_le(std::FILE* f, int value);
void write_32_le(std::FILE* f, int32_t value);
void write_bytes(std::FILE* f, const void* data, size_t n);           // memory order
void write_bytes_swapped(std::FILE* f, const void* data, size_t n);   // reversed order

}  // namespace tuvo::fe
