// Batch mode (--batch): many inputs, each encoded (or decoded) to its own
// output by its own encoder instance with the settings of the command line,
// several at once.
#pragma once

#include <string>
#include <vector>

#include "frontend/frontend.h"

namespace tuvo::fe {

// Runs the batch that `opt` (the parse of the whole command line) describes.
// Every file is parsed again from the options before --batch (silently: the
// options' warnings are shown once), so its output is byte for byte that of
// `tuvo OPTIONS INPUT OUTPUT` (written under a hidden name beside the output
// and renamed when finished). Returns the exit status:
// 0 when every file was encoded or skipped, 1 when any failed, 128 + n after
// signal n (running files stop at their next frame and their partial
// outputs are removed; files not started are left alone).
int run_batch(int argc, const char* const* argv, const FrontEndOptions& opt, bool decoding);

// The output of one input: beside it, or in out_dir, with its extension
// replaced by ".mp3" (".wav" when decoding).
std::string batch_output_name(const std::string& input, const std::string& out_dir, bool decoding);

// The words of the command line that every file's run takes: the options
// wherever they stand, without --batch, the batch's own options (--out-dir,
// --jobs, --overwrite), the "--" that ends the options, and the inputs (the
// parser tells which words those are, so an option value that reads like an
// input stays).
std::vector<std::string> batch_shared_arguments(int argc, const char* const* argv,
                                                const std::vector<std::string>& inputs);

// The one-file command line of one input: the program name, the shared
// words, then the input and output (names starting with '-' get "./").
std::vector<std::string> batch_file_arguments(const std::string& program, const std::vector<std::string>& shared,
                                              const std::string& input, const std::string& output);

// Files at once: --jobs, or the number of online processors when 0.
int batch_jobs(int requested);

}  // namespace tuvo::fe
