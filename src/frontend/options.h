// Command-line and TUVOOPT option parsing.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/frontend.h"

namespace tuvo {
struct EncoderParams;
}

namespace tuvo::fe {

// Results of parse_arguments.
inline constexpr int kParseOk = 0;
inline constexpr int kParseError = -1;      // exit status 1
inline constexpr int kParseTextShown = -2;  // help or list printed: exit status 0
// The tuning file of --kpvudarez2 could not be opened: the message is
// printed and the process must end abnormally.
inline constexpr int kParseFatal = -3;

// Parses argv[1..argc-1] (argv[0] is the program name used in messages) into
// gfp and opt. nogap_capacity is the size of the gapless list the caller
// allows (0: --nogap file names are refused). On return *nogap_count holds
// the number of gapless files (-1 after a list overflow); it may be null.
int parse_arguments(EncoderParams& gfp, FrontEndOptions& opt, int argc, const char* const* argv,
                    int nogap_capacity, int* nogap_count);

// While one lives in the calling thread the parser prints nothing: for a
// command line parsed again (each part of a --segments run configures its own
// encoder from it) whose messages were shown the first time.
class SilentParsing {
public:
    SilentParsing();
    ~SilentParsing();
    SilentParsing(const SilentParsing&) = delete;
    SilentParsing& operator=(const SilentParsing&) = delete;

private:
    bool was_silent_;
};

// Where the parser writes its messages: standard error, or nowhere while a
// SilentParsing lives in the calling thread.
std::FILE* parser_messages();

// Splits a TUVOOPT value into a word vector: "ovrin" first, then one word per
// space-separated piece (two spaces give an empty word; tabs are not
// separators). The table has room for kMaxEnvWords entries, the program slot
// and the terminator included; *dropped (when given) receives the number of
// words that did not fit.
std::vector<std::string> split_env_words(std::string_view value, int* dropped = nullptr);

// Runs the parser over the words of a TUVOOPT value (no gapless list),
// warning on stderr about words that did not fit. Returns the parser result.
int parse_env_options(EncoderParams& gfp, FrontEndOptions& opt, std::string_view value);

// Applies one --preset word with its fast/cbr modifiers. Returns 0, -1 after
// an error message, or -2 after the preset help was printed.
int apply_preset_word(EncoderParams& gfp, const char* program, bool fast, bool cbr,
                      std::string_view word);

// Default output name for an input: "-" for standard input, else the input
// (at most kMaxDerivedNameLength characters) with ".mp3" or ".wav" appended.
std::string default_output_name(const std::string& input, bool decode);

// Output name of one gapless input: `dir` (may be empty) joined with the
// input name, then ".wav" replaced by (or ".mp3" appended as) ".mp3".
std::string make_nogap_output_name(const std::string& dir, const std::string& input);

// Copies a path with the length rule of the fixed path buffers.
std::string clip_path(std::string_view path);

}  // namespace tuvo::fe
