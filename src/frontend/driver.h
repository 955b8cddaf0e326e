// The program's main driver: start-up, the encode, gapless and decode loops,
// and the end-of-file report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "frontend/frontend.h"
#include "frontend/sound_in.h"

namespace tuvo {
struct EncoderParams;
}

namespace tuvo::fe {

class StreamVerifier;

// The whole program; returns the exit status.
int run_main(int argc, const char* const* argv);

// Frees an encoder whichever state it reached (enc_close refuses a record
// that never got through enc_init_params).
void discard_encoder(EncoderParams* gfp);

// The kind of sound file ("WAVE", "AIFF", "FLAC") an existing regular file at
// `path` holds by its first bytes, or null: such a file is never an encode's output.
const char* pcm_container_of(const std::string& path);

// Is `path` the file the reader has open (device and inode, so "./a.wav",
// "$PWD/a.wav" and symbolic links all count)?
bool is_open_input(const SoundReader& rd, const std::string& path);

// Refuses an output that is the open input (status -1, as for equal names) or,
// when encoding, an existing sound file (status 1); messages printed. 0 = fine.
// "-" is never refused.
int check_output_path(const SoundReader& rd, const std::string& out_path, bool decoding);

// "-" is standard output; anything else is created or truncated, opened for
// reading and writing (the info tag is written back at the start).
std::FILE* open_output(const std::string& path, bool decode_only);

// Encodes the open input to `out`. Returns 0, 1 after an encoding error, or
// a negative value when the reader hit a fatal error (exit status -result).
// A verifier (--verify), when given, sees the input and the output.
int encode_file(EncoderParams& gfp, FrontEndOptions& opt, SoundReader& rd, std::FILE* out,
                bool nogap_continues, const std::string& in_path, const std::string& out_path,
                StreamVerifier* verifier = nullptr);

// Frames the decode loop will show as its total: the MPEG stream's frame
// count from its info tag, else the PCM input's sample count in frames;
// -1 when not known.
int64_t decode_frame_total(const SoundReader& rd, bool mpeg, uint32_t pcm_samples, int samples_per_frame);

// The "Encoding ..." lines of encode_file (when the quiet level allows them).
void announce_encode(EncoderParams& gfp, const FrontEndOptions& opt, const std::string& in_path,
                     const std::string& out_path);

// encode_file without the "Encoding ..." lines.
int encode_stream(EncoderParams& gfp, FrontEndOptions& opt, SoundReader& rd, std::FILE* out, bool nogap_continues,
                  StreamVerifier* verifier = nullptr);

// Decodes the open input to 16-bit WAV (or headerless PCM with -t) in `out`
// and closes `out`. Returns 0, or a negative fatal reader value. Without
// `announce` the input/output lines are left out.
int decode_file(EncoderParams& gfp, FrontEndOptions& opt, SoundReader& rd, std::FILE* out,
                int skip_samples, const std::string& in_path, const std::string& out_path, bool announce = true);

// The quiet level of a file in a batch: messages, no progress display or report.
inline constexpr int kBatchFileQuiet = 1;

// What one file of a batch came to.
struct FileResult {
    int status = 0;        // the exit status a one-file run would have had
    bool stopped = false;  // a stop signal cut it short
    bool decoded = false;
    double seconds = 0;    // audio written
    std::string settings;  // "V2 189 kbps", "44.1 kHz stereo", with --verify "... SNR 23.4 dB"
    std::string problem;   // a failed --verify check
};

// One file of a batch: argv is a one-file command line (options, input,
// output), parsed afresh into an encoder instance of its own, so the output
// is the one-file run's. Thread-safe. The output of a failed or stopped
// file is removed.
FileResult run_batch_file(int argc, const char* const* argv);

// "done", ReplayGain and clipping lines (standard output, or standard error
// while the MP3 stream itself goes to standard output).
void print_end_report(const EncoderParams& gfp, const FrontEndOptions& opt, std::FILE* out);

}  // namespace tuvo::fe
