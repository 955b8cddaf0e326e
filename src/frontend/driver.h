// The program's main driver: start-up, the encode, gapless and decode loops,
// and the end-of-file report.
#pragma once

#include <cstdio>
#include <string>

#include "frontend/frontend.h"
#include "frontend/sound_in.h"

namespace tuvo {
struct EncoderParams;
}

namespace tuvo::fe {

// The whole program; returns the exit status.
int run_main(int argc, const char* const* argv);

// "-" is standard output; anything else is created or truncated, opened for
// reading and writing (the info tag is written back at the start).
std::FILE* open_output(const std::string& path, bool decode_only);

// Encodes the open input to `out`. Returns 0, 1 after an encoding error, or
// a negative value when the reader hit a fatal error (exit status -result).
int encode_file(EncoderParams& gfp, FrontEndOptions& opt, SoundReader& rd, std::FILE* out,
                bool nogap_continues, const std::string& in_path, const std::string& out_path);

// Decodes the open input to 16-bit WAV (or headerless PCM with -t) in `out`
// and closes `out`. Returns 0, or a negative fatal reader value.
int decode_file(EncoderParams& gfp, FrontEndOptions& opt, SoundReader& rd, std::FILE* out,
                int skip_samples, const std::string& in_path, const std::string& out_path);

// "done", ReplayGain and clipping lines (standard output, or standard error
// while the MP3 stream itself goes to standard output).
void print_end_report(const EncoderParams& gfp, const FrontEndOptions& opt, std::FILE* out);

}  // namespace tuvo::fe
