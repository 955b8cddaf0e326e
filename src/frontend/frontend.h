// Front-end settings shared by the driver, the option parser, the sound-file
// readers and the progress display.
#pragma once

#include <string>
#include <vector>

namespace tuvo::fe {

// Kind of input; the numbering is part of the program's behaviour (it is
// compared and printed in places), so keep the explicit values.
enum class InputFormat : int {
    unknown = 0,
    raw = 1,
    wave = 2,
    aiff = 3,
    mp1 = 4,
    mp2 = 5,
    mp3 = 6,
    ogg = 7,  // recognised only to be refused
};

inline bool is_mpeg_input(InputFormat f) {
    return f == InputFormat::mp1 || f == InputFormat::mp2 || f == InputFormat::mp3;
}

// Paths are held in std::string, but the observable limits of the original
// fixed buffers are kept: a path is cut to this many bytes minus one when it
// is copied in, and a derived output name keeps at most kMaxDerivedNameLength
// characters of its source before the extension is appended.
inline constexpr int kPathBufferSize = 1025;
inline constexpr int kMaxDerivedNameLength = 1021;
inline constexpr int kMaxNogapFiles = 200;
inline constexpr int kMaxEnvWords = 127;  // word table for TUVOOPT, program slot and terminator included

// Message thresholds for quiet_level.
inline constexpr int kQuietInfoMax = 9;       // information lines when quiet_level <= 9
inline constexpr int kQuietProgressMax = 0;   // progress, histogram, end-of-file report when <= 0
inline constexpr int kQuietInternalsMax = -10;  // internal configuration report when <= -10

// Process-wide front-end settings. The parser resets the fields without a
// "kept" note at the start of every run; the "kept" ones survive from the
// TUVOOPT run into the command-line run.
struct FrontEndOptions {
    int quiet_level = 0;
    bool show_histogram = true;
    float update_interval = 0.0f;  // seconds; kept
    InputFormat input_format = InputFormat::unknown;  // reset by the driver before parsing, not by the parser
    bool no_wav_header = false;
    bool swap_bytes = false;  // kept
    bool clip_detect = false;
    int mp3_delay = 0;
    bool mp3_delay_set = false;
    int input_enc_delay = -1;    // from an MPEG input's info tag; -1 = none
    int input_enc_padding = -1;  // likewise
    bool ignore_tag_errors = false;
    int raw_bitwidth = 16;     // kept
    int raw_signed = 1;        // kept; stored only
    int raw_big_endian = 0;    // kept; stored only

    // File names collected by the parser. Cleared at the start of every run.
    std::string input_path;
    std::string output_path;
    // Gapless input list (--nogap); the parser fills it only when the caller
    // allows a list (see parse_arguments).
    std::vector<std::string> nogap_inputs;

    // Batch mode (--batch): every argument after it is an input, each encoded
    // (or decoded) to its own output with the same settings.
    bool batch = false;
    std::vector<std::string> batch_inputs;
    std::string out_dir;     // --out-dir DIR; empty = each output beside its input
    bool overwrite = false;  // --overwrite: replace existing outputs in a batch
    int jobs = 0;            // --jobs N; 0 = the number of online cores

    bool verify = false;     // --verify: decode the output while encoding and compare
    int threads = 1;         // --threads N: one file on several cores
    bool segments = false;   // --segments: cut a long input into independently encoded parts
    bool downmix = false;    // --downmix: inputs with more than two channels to stereo
    std::string cover_art_path;  // --ti FILE: front cover image for the version 2 tag
};

}  // namespace tuvo::fe
