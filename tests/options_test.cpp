/*
 * Runs the front end's argument parser over small word lists and checks what it leaves behind: the
 * encoder record, the front-end options, the return code, the nogap count and the text on both
 * output streams. The helper parse() does this for nearly every test; two tables of cases feed it
 * through parameterised tests, and the single tests below cover how options act together. The
 * environment tests first run parse_env_options on a record and an options struct and then hand
 * both to parse(), so that the second run meets what the first one left. The last tests check the
 * option table itself, its lookups and help texts, and the naming of nogap output files.
 */
#include "frontend/options.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "encoder/state.h"
#include "frontend/option_table.h"
#include "tuvo/encoder.h"

namespace tuvo::fe {
namespace {

// An encoder record that was never initialised: enc_close refuses it, so free
// it by hand.
struct EncoderDeleter {
    void operator()(EncoderParams* gfp) const {
        // The handle has to be closed while the record still exists, because the record holds the
        // only pointer to it. It is set when a test gives --kpvudarez2 with a file that opens. A
        // unique_ptr does not call its deleter for null, so gfp can be used without a check.
        if (gfp->handle_tuning_table[0]) std::fclose(gfp->handle_tuning_table[0]);
        gfp->handle_tuning_table[0] = nullptr;
        delete gfp;
    }
};
using EncoderPtr = std::unique_ptr<EncoderParams, EncoderDeleter>;

// Everything one parser run leaves behind. It owns the encoder record, so it can be moved but not
// copied, and references into the record, such as the tag settings, last only as long as this
// object.
struct Parsed {
    EncoderPtr gfp;
    FrontEndOptions opt;
    int result = 0;
    // Written by the parser through a pointer: the number of nogap files taken, or -1 when the
    // nogap list is refused.
    int nogap_count = 0;
    std::string err;
    std::string out;
};

// Runs the parser over "tuvo" followed by the words.
Parsed parse(const std::vector<std::string>& words, int nogap_capacity = kMaxNogapFiles,
             EncoderPtr gfp = EncoderPtr(enc_create()), FrontEndOptions opt = {}) {
    Parsed p;
    // The record and the options come in as arguments so that a test can pass on what an earlier
    // run has set. By default each call starts from a new record and default options.
    p.gfp = std::move(gfp);
    p.opt = std::move(opt);
    // The first slot is the program name, which the parser puts in front of its messages ("tuvo:
    // unrec option ..."). The other pointers lead into the strings of words, which outlive the
    // call.
    std::vector<const char*> argv{"tuvo"};
    for (const std::string& w : words) argv.push_back(w.c_str());
    // The array ends in a null pointer as the argv of main does, and the count passed below leaves
    // it out. For the words -V, 5 and in.wav the array has five entries and the count is 4.
    argv.push_back(nullptr);
    // googletest allows one capture per stream at a time. A test that captures stderr itself
    // therefore has to fetch its text before it calls parse().
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    p.result =
        parse_arguments(*p.gfp, p.opt, static_cast<int>(argv.size()) - 1, argv.data(), nogap_capacity, &p.nogap_count);
    // Fetching the text also ends the capture, so both streams are fetched even when a test looks
    // at neither; otherwise the next call could not start its own capture.
    p.out = testing::internal::GetCapturedStdout();
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

// One row of the settings table: the words without an input file, a function that reads one value
// back, and the value it has to give.
struct ValueCase {
    std::vector<std::string> words;
    // Returns int for every kind of field so that one table can hold them all: plain enumerators
    // convert by themselves, flags go through ?: and the scoped input format through a cast. A
    // reader may also pack two fields into one number to check both in one row.
    std::function<int(const EncoderParams&, const FrontEndOptions&)> read;
    int expected;
};

// googletest finds this overload by the type of its argument, so it has to stay in the namespace
// of ValueCase. It names a case by its words, since the reader function has no useful printed
// form. The quotes keep spaces inside a word visible.
void PrintTo(const ValueCase& c, std::ostream* os) {
    for (const std::string& w : c.words) *os << "'" << w << "' ";
}

// Holds no state of its own; each case gets a new encoder record from parse().
class OptionValue : public testing::TestWithParam<ValueCase> {};

// The parse has to succeed before the field is read, because after an error the field could hold
// its value from a run that stopped halfway.
TEST_P(OptionValue, SetsField) {
    const ValueCase& c = GetParam();
    std::vector<std::string> words = c.words;
    // The input file goes last, so a row must not end in an option that still waits for its
    // argument. After a closing --batch it becomes the one batch input, and in the row without
    // words its extension decides the input format.
    words.push_back("in.wav");
    Parsed p = parse(words);
    ASSERT_EQ(p.result, kParseOk) << p.err;
    EXPECT_EQ(c.read(*p.gfp, p.opt), c.expected) << p.err;
}

// Readers shared by several rows of the table below. Fields that only one or two rows need are
// read by a lambda in the row itself.
auto vbr_level = [](const EncoderParams& g, const FrontEndOptions&) { return g.vbr_level; };
auto rate_mode = [](const EncoderParams& g, const FrontEndOptions&) { return g.rate_mode; };
// Stays at -1 until an option sets it, which LetterArgumentFromNextWordOrRestOfWord relies on.
auto quality = [](const EncoderParams& g, const FrontEndOptions&) { return g.quality; };
// Presets put their rate here as well, including the constant-rate ones: --preset cbr 160 leaves
// 160 in this field.
auto abr = [](const EncoderParams& g, const FrontEndOptions&) { return g.abr_target_kbps; };
auto out_rate = [](const EncoderParams& g, const FrontEndOptions&) { return g.output_rate; };
auto in_rate = [](const EncoderParams& g, const FrontEndOptions&) { return g.input_rate; };
auto lowpass = [](const EncoderParams& g, const FrontEndOptions&) { return g.lowpass_hz; };
auto highpass = [](const EncoderParams& g, const FrontEndOptions&) { return g.highpass_hz; };
// Read as one packed number. The rows below place bass at bit 2, alto at bit 8, treble at bit 14
// and sfb21 at bit 20, six bits each, above the flag that --kpsafejoint sets. For example -9 dB is
// -36 quarters, is held at -32 and stored as 32; -0.25 dB is -1 quarter and stored as 63.
auto kp_bits = [](const EncoderParams& g, const FrontEndOptions&) { return g.kp_tuning_bits; };
auto mode = [](const EncoderParams& g, const FrontEndOptions&) { return g.mode; };
// The channels of the input, not of the output: -mm sets it to 1, while -a gives a mono mode and
// leaves it at 2.
auto channels = [](const EncoderParams& g, const FrontEndOptions&) { return g.channel_count; };
auto jobs = [](const EncoderParams&, const FrontEndOptions& o) { return o.jobs; };
auto threads = [](const EncoderParams&, const FrontEndOptions& o) { return o.threads; };
auto batch = [](const EncoderParams&, const FrontEndOptions& o) { return o.batch ? 1 : 0; };

// Many rows sit on both sides of a limit. --abr reads 8000 and more as bits per second, so 8000
// gives 8, while 7999 counts as kbps and is held at 320. Frequencies are kHz up to a limit that
// differs by option: --lowpass 49.9 gives 49900 but 50 stays 50 Hz, and -s 192 gives 192000 but
// 193 stays 193. --highpass 20 is already Hz. --resample picks a rate the format knows, 22
// becoming 22050, and leaves 0 for 96, which the message table shows being reported.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionValue,
    testing::Values(
        // -V clamps instead of being refused by the setter.
        ValueCase{{"-V", "12"}, vbr_level, 9}, ValueCase{{"-V", "-3"}, vbr_level, 0},
        ValueCase{{"-V", "5"}, rate_mode, kVbrRh}, ValueCase{{"-q", "15"}, quality, 9},
        ValueCase{{"-q", "-4"}, quality, 0},
        // Letters group and take the rest of the word as argument.
        ValueCase{{"-hV2"}, quality, 2}, ValueCase{{"-hV2"}, vbr_level, 2}, ValueCase{{"-V2"}, rate_mode, kVbrRh},
        ValueCase{{"-v"}, rate_mode, kVbrRh}, ValueCase{{"-v"}, vbr_level, 4},
        ValueCase{{"--vbr-new", "-V3"}, rate_mode, kVbrMtrh},  // -V keeps a VBR mode already chosen
        ValueCase{{"--abr", "128000"}, abr, 128}, ValueCase{{"--abr", "4"}, abr, 8},
        ValueCase{{"--abr", "999"}, abr, 320}, ValueCase{{"--abr", "7999"}, abr, 320},
        ValueCase{{"--abr", "8000"}, abr, 8}, ValueCase{{"--abr", "128"}, rate_mode, kAbr},
        ValueCase{{"--resample", "44.1"}, out_rate, 44100}, ValueCase{{"--resample", "44100"}, out_rate, 44100},
        ValueCase{{"--resample", "22"}, out_rate, 22050}, ValueCase{{"--resample", "11.025"}, out_rate, 11025},
        ValueCase{{"--resample", "8"}, out_rate, 8000}, ValueCase{{"--resample", "96"}, out_rate, 0},
        ValueCase{{"--lowpass", "17"}, lowpass, 17000}, ValueCase{{"--lowpass", "17000"}, lowpass, 17000},
        ValueCase{{"--lowpass", "49.9"}, lowpass, 49900}, ValueCase{{"--lowpass", "50"}, lowpass, 50},
        ValueCase{{"--LOWPASS", "15"}, lowpass, 15000}, ValueCase{{"--highpass", "20"}, highpass, 20},
        ValueCase{{"--highpass", "0.1"}, highpass, 100}, ValueCase{{"-k"}, lowpass, -1},
        ValueCase{{"-k"}, highpass, -1}, ValueCase{{"-s", "44.1"}, in_rate, 44100},
        ValueCase{{"-s", "44100"}, in_rate, 44100}, ValueCase{{"-s", "192"}, in_rate, 192000},
        ValueCase{{"-s", "193"}, in_rate, 193}, ValueCase{{"-s", "11.025"}, in_rate, 11025},
        // 6-bit two's complement fields of quarter decibels.
        ValueCase{{"--kp-bass", "-9"}, kp_bits, 32 << 2}, ValueCase{{"--kp-treble", "2.5"}, kp_bits, 10 << 14},
        ValueCase{{"--kp-alto", "100"}, kp_bits, 31 << 8}, ValueCase{{"--kp-sfb21", "-0.25"}, kp_bits, 63 << 20},
        ValueCase{{"--kpsafejoint", "--kp-bass", "1"}, kp_bits, 2 | (4 << 2)},
        ValueCase{
            {"-mf"}, [](const EncoderParams& g, const FrontEndOptions&) { return g.ms_forced * 10 + g.mode; }, 11},
        ValueCase{{"-m", "s"}, mode, kStereo}, ValueCase{{"-ma"}, mode, kJointStereo},
        ValueCase{{"-md"}, mode, kDualChannel}, ValueCase{{"-mm"}, mode, kMono}, ValueCase{{"-mm"}, channels, 1},
        // -a mixes two input channels down: the input stays stereo.
        ValueCase{{"-a"}, mode, kMono}, ValueCase{{"-a"}, channels, 2},
        ValueCase{{"-e", "5"}, [](const EncoderParams& g, const FrontEndOptions&) { return g.emphasis; }, 1},
        ValueCase{{"-ec"}, [](const EncoderParams& g, const FrontEndOptions&) { return g.emphasis; }, 3},
        ValueCase{
            {"-b", "192"}, [](const EncoderParams& g, const FrontEndOptions&) { return g.min_bitrate_kbps; }, 192},
        ValueCase{{"-b", "400"}, [](const EncoderParams& g, const FrontEndOptions&) { return g.no_reservoir; }, 1},
        ValueCase{{"-X", "3"},
                  [](const EncoderParams& g, const FrontEndOptions&) {
                      // Both comparison settings in one number, the general one as the tens and
                      // the one for short blocks as the units. A single value applies to both, so
                      // -X 3 reads as 33.
                      return g.quantization_comparison * 10 + g.quantization_comparison_short;
                  },
                  33},
        ValueCase{{"-X2,5"},
                  [](const EncoderParams& g, const FrontEndOptions&) {
                      // With a comma the second number goes to short blocks alone: -X2,5 reads as
                      // 25.
                      return g.quantization_comparison * 10 + g.quantization_comparison_short;
                  },
                  25},
        ValueCase{
            {"--noshort"}, [](const EncoderParams& g, const FrontEndOptions&) { return g.short_block_policy; }, 2},
        ValueCase{
            {"--allshort"}, [](const EncoderParams& g, const FrontEndOptions&) { return g.short_block_policy; }, 3},
        ValueCase{{"--interch", "1.5"},
                  [](const EncoderParams& g, const FrontEndOptions&) { return g.interchannel_ratio < 0 ? 1 : 0; },
                  1},
        ValueCase{{"--temporal-masking", "7"},
                  [](const EncoderParams& g, const FrontEndOptions&) { return g.temporal_masking; },
                  1},
        ValueCase{{"--noasm", "sse"}, [](const EncoderParams& g, const FrontEndOptions&) { return g.use_sse; }, 0},
        ValueCase{{"--noreplaygain"},
                  [](const EncoderParams& g, const FrontEndOptions&) { return g.replaygain_analysis; },
                  0},
        ValueCase{{}, [](const EncoderParams& g, const FrontEndOptions&) { return g.replaygain_analysis; }, 1},
        ValueCase{{"--replaygain-accurate"},
                  [](const EncoderParams& g, const FrontEndOptions&) { return g.clip_detect_decode; },
                  1},
        ValueCase{{"--brief"}, [](const EncoderParams&, const FrontEndOptions& o) { return o.quiet_level; }, -5},
        ValueCase{{"--silent"}, [](const EncoderParams&, const FrontEndOptions& o) { return o.quiet_level; }, 10},
        ValueCase{{"--verbose"}, [](const EncoderParams&, const FrontEndOptions& o) { return o.quiet_level; }, -10},
        ValueCase{
            {"--bitwidth", "24"}, [](const EncoderParams&, const FrontEndOptions& o) { return o.raw_bitwidth; }, 24},
        ValueCase{{"--decode-mp3delay", "0"},
                  [](const EncoderParams&, const FrontEndOptions& o) { return o.mp3_delay_set ? 1 : 0; },
                  1},
        ValueCase{{"--mp2input"},
                  [](const EncoderParams&, const FrontEndOptions& o) { return static_cast<int>(o.input_format); },
                  5},
        ValueCase{
            {"-r"}, [](const EncoderParams&, const FrontEndOptions& o) { return static_cast<int>(o.input_format); }, 1},
        // Without an input kind the extension decides.
        ValueCase{
            {}, [](const EncoderParams&, const FrontEndOptions& o) { return static_cast<int>(o.input_format); }, 2},
        ValueCase{{"-t"},
                  [](const EncoderParams& g, const FrontEndOptions& o) {
                      // The tag as the tens and the missing header as the units. -t turns the tag
                      // off and leaves the WAV header out, so the result is 0 * 10 + 1.
                      return g.info_tag_enabled * 10 + (o.no_wav_header ? 1 : 0);
                  },
                  1},
        // Presets: later options override the bundle and vice versa.
        ValueCase{{"--preset", "phone"}, abr, 16}, ValueCase{{"--preset", "phone"}, mode, kMono},
        ValueCase{{"--preset", "cd"}, abr, 192}, ValueCase{{"--preset", "cbr", "192"}, rate_mode, kCbr},
        ValueCase{{"--preset", "192"}, rate_mode, kAbr}, ValueCase{{"--preset", "insane"}, abr, 320},
        ValueCase{{"--preset", "standard"}, vbr_level, 2}, ValueCase{{"--preset", "standard"}, rate_mode, kVbrRh},
        ValueCase{{"--preset", "fast", "extreme"}, rate_mode, kVbrMtrh},
        ValueCase{{"--alt-preset", "medium"}, vbr_level, 4}, ValueCase{{"--preset", "medium", "-V", "7"}, vbr_level, 7},
        ValueCase{{"--radio"}, abr, 112},
        // Batch and multi-core settings; --batch takes "in.wav" as its input.
        ValueCase{{"--jobs", "4", "--batch"}, jobs, 4}, ValueCase{{"--JOBS", "1", "--batch"}, jobs, 1},
        ValueCase{{"--batch"}, jobs, 0}, ValueCase{{"--batch"}, batch, 1}, ValueCase{{}, batch, 0},
        ValueCase{{"--overwrite", "--batch"},
                  [](const EncoderParams&, const FrontEndOptions& o) { return o.overwrite ? 1 : 0; },
                  1},
        ValueCase{{"--threads", "3"}, threads, 3}, ValueCase{{}, threads, 1},
        ValueCase{{"--threads", "2147483647"}, threads, 2147483647},
        ValueCase{{"--threads", "2", "--segments"},
                  [](const EncoderParams&, const FrontEndOptions& o) { return o.segments ? 1 : 0; },
                  1},
        ValueCase{{"--verify"}, [](const EncoderParams&, const FrontEndOptions& o) { return o.verify ? 1 : 0; }, 1},
        ValueCase{{"--downmix"}, [](const EncoderParams&, const FrontEndOptions& o) { return o.downmix ? 1 : 0; }, 1},
        // --downmix is not -a: the output stays stereo.
        ValueCase{{"--downmix"}, channels, 2}));

// One row of the message table: the complete word list, input file included where the case has
// one, the return code, and a piece of the text on stderr.
struct MessageCase {
    std::vector<std::string> words;
    int result;
    std::string message;  // expected inside stderr
};

void PrintTo(const MessageCase& c, std::ostream* os) {
    for (const std::string& w : c.words) *os << "'" << w << "' ";
}

class OptionMessage : public testing::TestWithParam<MessageCase> {};

// Unlike SetsField this adds no input file, since some cases are about a missing file or one too
// many. The message only has to occur somewhere in stderr, because a usage text or other lines may
// surround it. Both checks are non-fatal, so a failing case reports the code and the text
// together.
TEST_P(OptionMessage, PrintsAndReturns) {
    const MessageCase& c = GetParam();
    Parsed p = parse(c.words);
    EXPECT_EQ(p.result, c.result) << p.err;
    EXPECT_NE(p.err.find(c.message), std::string::npos) << "stderr was:\n" << p.err;
}

// The return code matters as much as the text. An unknown long option is only reported and the run
// goes on, while an unknown letter ends it with an error. --resample 96 is likewise reported and
// passed over, but a lowpass of 0 or 60000 is refused. -mx appears twice because one run prints
// both its own message and the usage text. In the batch rows the message names the option as the
// table spells it: --Threads is reported as --threads.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionMessage,
    testing::Values(
        MessageCase{{"--foo", "in.wav"}, kParseOk, "tuvo: unrec option --foo\n"},
        MessageCase{{"-j", "in.wav"}, kParseError, "tuvo: unrec option j\n"},
        MessageCase{{"-mx", "in.wav"}, kParseError, "tuvo: -m mode must be s/d/j/f/m not x\n"},
        MessageCase{{"-e", "q", "in.wav"}, kParseError, "tuvo: -e emp must be n/5/c not q\n"},
        MessageCase{{"a.wav", "b.mp3", "c.mp3"}, kParseError, "tuvo: excess arg c.mp3\n"},
        MessageCase{{"--resample", "96", "in.wav"}, kParseOk, "Illegal resample frequency: 96.000 kHz\n"},
        MessageCase{
            {"--lowpass", "0", "in.wav"}, kParseError, "Must specify lowpass with --lowpass freq, freq >= 0.001 kHz\n"},
        MessageCase{{"--lowpass", "60000", "in.wav"}, kParseError, "Must specify lowpass with --lowpass freq"},
        MessageCase{{"--highpass", "nan", "in.wav"},
                    kParseError,
                    "Must specify highpass with --highpass freq, freq >= 0.001 kHz\n"},
        MessageCase{{"--lowpass-width", "-1", "in.wav"},
                    kParseError,
                    "Must specify lowpass width with --lowpass-width freq, freq >= 0 kHz\n"},
        MessageCase{{"--highpass-width", "-1", "in.wav"},
                    kParseError,
                    "Must specify highpass width with --highpass-width freq, freq >= 0 kHz\n"},
        MessageCase{{"--comp", "0.5", "in.wav"}, kParseError, "Must specify compression ratio >= 1.0\n"},
        MessageCase{{"--ogginput", "in.wav"}, kParseError, "sorry, vorbis support in TUVO is deprecated.\n"},
        MessageCase{{"--tn", "256", "in.wav"}, kParseError, "The track number has to be between 0 and 255.\n"},
        MessageCase{{"--tn", "-1", "in.wav"}, kParseError, "The track number has to be between 0 and 255.\n"},
        // A genre outside the list is free text now; only bad numbers are refused.
        MessageCase{{"--tg", "Nonsense", "in.wav"}, kParseOk, ""},
        MessageCase{{"--tg", "148", "in.wav"}, kParseError, "Unknown genre: '148'.  Specify genre name or number\n"},
        MessageCase{
            {"--ignore-tag-errors", "--tg", "148", "in.wav"}, kParseOk, "Unknown genre: '148'.  Setting to 'Other'\n"},
        MessageCase{{"-d", "in.wav"}, kParseOk, "WARNING: -d is obsolete.\n"},
        MessageCase{{"--phone", "in.wav"}, kParseOk, "Warning: --phone is deprecated, use --preset phone instead!\n"},
        // Both flags reach 128; the fast flag makes the integer branch refuse it.
        MessageCase{{"--preset", "fast", "cbr", "fast", "128", "in.wav"},
                    kParseError,
                    "Error: You did not enter a valid profile and/or options with --preset\n"},
        MessageCase{
            {"--preset", "bogus", "in.wav"}, kParseError, " or \"tuvo --preset cbr 192 <input file> <output file>\"\n"},
        MessageCase{{"--preset", "500", "in.wav"},
                    kParseError,
                    "Error: The bitrate specified is out of the valid range for this preset\n\n"
                    "When using this mode you must enter a value between \"32\" and \"320\"\n\n"
                    "For further information try: \"tuvo --preset help\"\n"},
        MessageCase{{"--clipdetect", "in.mp3"},
                    kParseError,
                    "\nError: input cannot be MPEG when --clipdetect is used\n\n--clipdetect requires decoding of "
                    "MPEG *output* on the fly which\ncannot be performed simultaneously with decoding MPEG "
                    "*input*.\n\nUse a plain .wav file as input with --clipdetect.\n"},
        MessageCase{{"--replaygain-accurate", "in.mp2"},
                    kParseError,
                    "Use a plain .wav file as input with --replaygain-accurate.\n"},
        MessageCase{{"--freeformat", "in.wav"},
                    kParseError,
                    "For free format, specify a bitrate between 8 and 640 kbps\nwith the -b <bitrate> option\n"},
        MessageCase{{"--freeformat", "-b", "641", "in.wav"}, kParseError, "For free format"},
        MessageCase{{"--nogap", "a.wav", "b.wav"},
                    kParseOk,
                    "Note: Disabling VBR Xing/Info tag since it interferes with --nogap\n"},
        // Errors that end the word loop show the banner and the usage.
        MessageCase{{"-mx", "in.wav"}, kParseError, "usage: tuvo [options] <infile> [outfile]\n"},
        MessageCase{{"-S"}, kParseError, "     \"tuvo --preset help\"    for information on suggested"},
        // Counts are whole numbers of at least 1, nothing else.
        MessageCase{{"--jobs", "0", "--batch", "a.wav"},
                    kParseError,
                    "tuvo: --jobs needs a whole number of at least 1, not '0'\n"},
        MessageCase{
            {"--jobs", "4x", "--batch", "a.wav"}, kParseError, "--jobs needs a whole number of at least 1, not '4x'"},
        MessageCase{{"--jobs", "-2", "--batch", "a.wav"}, kParseError, "--jobs needs a whole number"},
        MessageCase{{"--jobs", " 3", "--batch", "a.wav"}, kParseError, "--jobs needs a whole number"},
        MessageCase{{"--jobs", "99999999999", "--batch", "a.wav"}, kParseError, "--jobs needs a whole number"},
        MessageCase{{"--jobs"}, kParseError, "tuvo: --jobs needs a whole number of at least 1, not ''\n"},
        MessageCase{
            {"--threads", "0", "in.wav"}, kParseError, "tuvo: --threads needs a whole number of at least 1, not '0'\n"},
        MessageCase{{"--threads", "two", "in.wav"}, kParseError, "--threads needs a whole number"},
        // --segments needs several threads and one file to encode.
        MessageCase{{"--segments", "in.wav"}, kParseError, "tuvo: --segments needs --threads 2 or more\n"},
        MessageCase{{"--threads", "1", "--segments", "in.wav"}, kParseError, "--segments needs --threads 2"},
        MessageCase{{"--threads", "4", "--segments", "--batch", "a.wav"},
                    kParseError,
                    "tuvo: --segments cannot be combined with --batch\n"},
        MessageCase{{"--threads", "4", "--segments", "--nogap", "a.wav", "b.wav"},
                    kParseError,
                    "tuvo: --segments cannot be combined with --nogap\n"},
        MessageCase{{"--threads", "4", "--segments", "--decode", "a.mp3"},
                    kParseError,
                    "tuvo: --segments cannot be combined with --decode\n"},
        // --batch needs input files; no file name may come before it.
        MessageCase{{"--batch"}, kParseError, "tuvo: --batch needs at least one input file after it\n"},
        MessageCase{{"-V2", "--batch", "--"}, kParseError, "usage: tuvo [options] <infile> [outfile]\n"},
        MessageCase{{"a.wav", "--batch", "b.wav"},
                    kParseError,
                    "tuvo: with --batch every file name comes after it ('a.wav' is before it)\n"},
        MessageCase{{"--nogap", "--batch", "b.wav"}, kParseError, "tuvo: --batch and --nogap cannot be combined\n"},
        // Each file is encoded with the options before --batch: only the batch's own may follow it.
        MessageCase{{"--batch", "a.wav", "-hV2"},
                    kParseError,
                    "tuvo: -h after --batch: only --out-dir, --overwrite and --jobs may follow it; put the other "
                    "options before --batch\n"},
        MessageCase{{"--batch", "--Threads", "2", "a.wav"}, kParseError, "tuvo: --threads after --batch: only"},
        MessageCase{{"--batch", "--batch", "a.wav"}, kParseError, "tuvo: --batch after --batch: only"},
        MessageCase{{"--batch", "a.wav", "-"}, kParseError, "tuvo: --batch reads files, not standard input ('-')\n"},
        MessageCase{{"--clipdetect", "--batch", "a.wav", "b.mp3"},
                    kParseError,
                    "Error: input cannot be MPEG when --clipdetect is used"},
        MessageCase{{"--out-dir", "out", "in.wav"},
                    kParseError,
                    "tuvo: --out-dir, --overwrite and --jobs work only with --batch\n"},
        MessageCase{{"--overwrite", "in.wav"}, kParseError, "work only with --batch"},
        MessageCase{{"--jobs", "2", "in.wav"}, kParseError, "work only with --batch"},
        MessageCase{{"--out-dir", "", "--batch", "a.wav"}, kParseError, "tuvo: --out-dir needs a folder name\n"},
        MessageCase{{"in.wav", "--ti"}, kParseError, "tuvo: --ti needs a file name\n"}));

// Covers what changes in batch mode: words that would be one input and one output name become a
// list, and the settings normally derived from a single name are left alone.
TEST(Options, BatchTakesEveryFileNameAsAnInput) {
    Parsed p = parse({"-V2", "-h", "--batch", "a.wav", "--out-dir", "mp3", "b.wav", "--JOBS", "3", "c.aif"});
    ASSERT_EQ(p.result, kParseOk) << p.err;
    EXPECT_TRUE(p.opt.batch);
    // The names keep their order on the command line. "mp3" and "3" are missing from the list
    // because --out-dir and --JOBS took them as arguments.
    EXPECT_EQ(p.opt.batch_inputs, (std::vector<std::string>{"a.wav", "b.wav", "c.aif"}));
    EXPECT_EQ(p.opt.out_dir, "mp3");
    EXPECT_EQ(p.opt.jobs, 3);
    EXPECT_EQ(p.gfp->vbr_level, 2);
    EXPECT_EQ(p.gfp->quality, 2);
    // No output name and no input kind guessed from one name: each file has its own.
    EXPECT_EQ(p.opt.input_path, "");
    EXPECT_EQ(p.opt.output_path, "");
    EXPECT_EQ(p.opt.input_format, InputFormat::unknown);
    EXPECT_EQ(p.gfp->info_tag_enabled, 1);
    // After "--" every word is a file, "--" included.
    Parsed d = parse({"--batch", "a.wav", "--", "-V9.wav", "--", "--tt"});
    ASSERT_EQ(d.result, kParseOk) << d.err;
    // Only the first "--" is the marker and is dropped; the second one is a file name like the
    // words around it.
    EXPECT_EQ(d.opt.batch_inputs, (std::vector<std::string>{"a.wav", "-V9.wav", "--", "--tt"}));
    // 4 is the level nobody has set, so "-V9.wav" was not read as -V with an argument.
    EXPECT_EQ(d.gfp->vbr_level, 4);
    // A forced input kind stays, and decoding is allowed.
    Parsed m = parse({"--decode", "--mp2input", "--batch", "a.mp2"});
    ASSERT_EQ(m.result, kParseOk) << m.err;
    EXPECT_EQ(m.opt.input_format, InputFormat::mp2);
    EXPECT_EQ(m.opt.output_path, "");
    // Batch inputs follow the path length rule of every input.
    Parsed l = parse({"--batch", std::string(3000, 'x')});
    ASSERT_EQ(l.opt.batch_inputs.size(), 1u);
    // A name of 3000 characters is cut rather than refused, leaving one character of the buffer
    // size for the terminator.
    EXPECT_EQ(l.opt.batch_inputs[0].size(), static_cast<size_t>(kPathBufferSize - 1));
    // Outside a batch "--" stays an unknown option.
    Parsed u = parse({"--", "in.wav"});
    ASSERT_EQ(u.result, kParseOk) << u.err;
    EXPECT_EQ(u.err, "tuvo: unrec option --\n");
}

// The file does not exist and the run still succeeds, so the parser does not open it. --kpvudarez2
// differs: its file is opened during parsing and a failure ends the run.
TEST(Options, CoverArtPathIsOnlyStored) {
    Parsed p = parse({"--ti", "/no/such/cover.png", "in.wav"});
    ASSERT_EQ(p.result, kParseOk) << p.err;
    EXPECT_EQ(p.opt.cover_art_path, "/no/such/cover.png");
    EXPECT_EQ(p.opt.input_path, "in.wav");
    EXPECT_EQ(p.err, "");
}

// Words take effect from left to right, presets included. The preset sets level 2 and a VBR mode,
// then -V 6 replaces the level and keeps the mode. The second -b replaces the first, and the
// preset does not disturb it.
TEST(Options, LastOptionWins) {
    Parsed p = parse({"-b", "128", "-b", "256", "--preset", "standard", "-V", "6", "in.wav"});
    ASSERT_EQ(p.result, kParseOk);
    EXPECT_EQ(p.gfp->bitrate_kbps, 256);
    EXPECT_EQ(p.gfp->vbr_level, 6);
    EXPECT_EQ(p.gfp->rate_mode, kVbrRh);
}

TEST(Options, LongOptionTakesNextWordWhateverItLooksLike) {
    Parsed p = parse({"--tt", "-V9", "in.wav"});
    ASSERT_EQ(p.result, kParseOk) << p.err;
    // The level is still the default 4, so "-V9" served only as the title and was not read a
    // second time as an option.
    EXPECT_EQ(p.gfp->vbr_level, 4);
    EXPECT_EQ(p.gfp->state->tag.title, "-V9");
    EXPECT_EQ(p.opt.input_path, "in.wav");
}

// Both ways of giving a letter its argument: -b takes the next word, -B the rest of its own.
TEST(Options, LetterArgumentFromNextWordOrRestOfWord) {
    Parsed p = parse({"-b", "96", "-B320", "in.wav"});
    ASSERT_EQ(p.result, kParseOk);
    EXPECT_EQ(p.gfp->bitrate_kbps, 96);
    EXPECT_EQ(p.gfp->max_bitrate_kbps, 320);
    // A letter with an argument ends its word: "-V2h" is -V with "2h".
    Parsed q = parse({"-V2h", "in.wav"});
    EXPECT_EQ(q.gfp->vbr_level, 2);
    // The h in "-V2h" belongs to the argument, where the number ends before it. Read as the letter
    // option -h it would have set the quality to 2.
    EXPECT_EQ(q.gfp->quality, -1);
}

// -Z looks at the next word and takes it only if it is a number. In the first run "in.wav"
// therefore stays the input. In the second "5" is taken; left alone, it would have become the
// input name and pushed "in.wav" into the output slot.
TEST(Options, OptionalZArgumentOnlyTakesNumbers) {
    Parsed a = parse({"-Z", "in.wav"});
    ASSERT_EQ(a.result, kParseOk);
    EXPECT_EQ(a.opt.input_path, "in.wav");
    Parsed b = parse({"-Z", "5", "in.wav"});
    ASSERT_EQ(b.result, kParseOk);
    EXPECT_EQ(b.opt.input_path, "in.wav");
    EXPECT_TRUE(b.opt.output_path.find("in.wav") == 0);
}

// Letters are told apart by case, whereas long names are not (--LOWPASS works like --lowpass). -v
// takes no argument and chooses VBR at the default level; -V would have taken "in.wav" as its
// level.
TEST(Options, VAndvAreDifferentLetters) {
    Parsed p = parse({"-v", "in.wav"});
    EXPECT_EQ(p.gfp->rate_mode, kVbrRh);
    EXPECT_EQ(p.gfp->vbr_level, 4);
}

// One preset word sets several fields at once. The preset field keeps the number 16 that the name
// stands for, which is also the average bitrate. Unlike -a, the preset also sets the channel count
// to 1.
TEST(Options, PresetPhoneIsMonoAbr16) {
    Parsed p = parse({"--preset", "phone", "in.wav"});
    ASSERT_EQ(p.result, kParseOk);
    EXPECT_EQ(p.gfp->preset, 16);
    EXPECT_EQ(p.gfp->rate_mode, kAbr);
    EXPECT_EQ(p.gfp->mode, kMono);
    EXPECT_EQ(p.gfp->channel_count, 1);
}

TEST(Options, PresetWordsAreConsumed) {
    // "fast" and "cbr" before the preset word are consumed; the word after is a file.
    Parsed p = parse({"--preset", "cbr", "160", "in.wav", "out.mp3"});
    ASSERT_EQ(p.result, kParseOk) << p.err;
    EXPECT_EQ(p.opt.input_path, "in.wav");
    EXPECT_EQ(p.opt.output_path, "out.mp3");
    EXPECT_EQ(p.gfp->rate_mode, kCbr);
    EXPECT_EQ(p.gfp->abr_target_kbps, 160);
}

// Asking for help is not an error: the text goes to stdout and the return code has its own value,
// although no input file was named.
TEST(Options, PresetHelpEndsSuccessfully) {
    Parsed p = parse({"--preset", "help"});
    EXPECT_EQ(p.result, kParseTextShown);
    // This check also backs the last one of the test. Finding the first and the last banner at the
    // same place means one banner only if there is a banner at all; without any, both searches
    // would give npos and agree.
    EXPECT_NE(p.out.find("TUVO 32bits version 3.97 (beta 2, Aug 30 2006)"), std::string::npos);
    EXPECT_NE(p.out.find("--preset standard"), std::string::npos);
    EXPECT_NE(p.out.find("studio"), std::string::npos);
    // One banner, not two.
    EXPECT_EQ(p.out.find("TUVO 32bits"), p.out.rfind("TUVO 32bits"));
}

// Each of these words ends the run by itself and writes to stdout, so none of them needs an input
// file.
TEST(Options, TextOptionsEndWithTextShown) {
    for (const char* word : {"--help", "--usage", "--longhelp", "--version", "--license", "--genre-list"}) {
        Parsed p = parse({word});
        EXPECT_EQ(p.result, kParseTextShown) << word;
        EXPECT_FALSE(p.out.empty()) << word;
    }
    // "-?" prints its help as well, but to stderr and with the error code, so a caller can tell it
    // from --help.
    Parsed q = parse({"-?"});
    EXPECT_EQ(q.result, kParseError);
    EXPECT_NE(q.err.find("ID3 tag options"), std::string::npos);
}

TEST(Options, GenreListIsSortedByName) {
    Parsed p = parse({"--genre-list"});
    ASSERT_EQ(p.result, kParseTextShown);
    // rfind with position 0 can match only at the start, which makes this a test for a prefix. The
    // numbers are right-aligned to three places and do not rise, because the names decide the
    // order: 123 stands before 34.
    EXPECT_EQ(p.out.rfind("123 A Cappella\n 34 Acid\n 74 Acid Jazz\n", 0), 0u) << p.out.substr(0, 80);
    EXPECT_NE(p.out.find(" 17 Rock\n"), std::string::npos);
    int lines = 0;
    // Each genre has one line ending in a newline, so counting newlines counts genres.
    for (char c : p.out) lines += c == '\n';
    EXPECT_EQ(lines, 148);
}

// The first run gives values the tag takes or adjusts: year 12345 is held at 9999, and "rock"
// matches the list entry Rock, number 17, without regard to case. The second adds
// --ignore-tag-errors, under which a track number of 300 is held at 255 instead of ending the run
// as it does in the message table.
TEST(Options, TagOptionsReachTheTagSettings) {
    Parsed p = parse({"--tt", "Title", "--ta", "Artist", "--ty", "12345", "--tn", "7", "--tg", "rock", "in.wav"});
    ASSERT_EQ(p.result, kParseOk) << p.err;
    // A reference into the record that p owns, so p has to stay in scope while it is used.
    const auto& tag = p.gfp->state->tag;
    EXPECT_EQ(tag.title, "Title");
    EXPECT_EQ(tag.artist, "Artist");
    EXPECT_EQ(tag.year, 9999);
    EXPECT_EQ(tag.track, 7);
    EXPECT_EQ(tag.genre, 17);
    Parsed q = parse({"--ignore-tag-errors", "--tg", "Nonsense", "--tn", "300", "in.wav"});
    ASSERT_EQ(q.result, kParseOk) << q.err;
    // 12 is the number for "Other". An unlisted name gets it as the nearest number, while the
    // words themselves are kept in genre_text.
    EXPECT_EQ(q.gfp->state->tag.genre, 12);
    EXPECT_EQ(q.gfp->state->tag.genre_text, "Nonsense");
    EXPECT_EQ(q.gfp->state->tag.track, 255);
}

TEST(Options, OutputNameDefaults) {
    EXPECT_EQ(parse({"song.wav"}).opt.output_path, "song.wav.mp3");
    EXPECT_EQ(parse({"--decode", "song.mp3"}).opt.output_path, "song.mp3.wav");
    EXPECT_EQ(parse({"in.wav", "out.mp3"}).opt.output_path, "out.mp3");
    // Output "-": no info tag (the stream cannot be rewound).
    Parsed p = parse({"in.wav", "-"});
    EXPECT_EQ(p.gfp->info_tag_enabled, 0);
}

// Reading standard input raises the quiet level to at least 1, whatever the output is. From the
// default 0 and from -10 for --verbose it becomes 1, while the 10 of -S is already higher and
// stays. With no output name the result goes to standard output, which also turns the info tag
// off.
TEST(Options, StandardInputGivesStandardOutputAndNoProgress) {
    Parsed p = parse({"-"});
    ASSERT_EQ(p.result, kParseOk);
    EXPECT_EQ(p.opt.input_path, "-");
    EXPECT_EQ(p.opt.output_path, "-");
    EXPECT_EQ(p.opt.quiet_level, 1);
    EXPECT_EQ(p.gfp->info_tag_enabled, 0);
    Parsed v = parse({"--verbose", "-", "x.mp3"});
    EXPECT_EQ(v.opt.quiet_level, 1);
    Parsed s = parse({"-S", "-", "x.mp3"});
    EXPECT_EQ(s.opt.quiet_level, 10);
}

TEST(Options, EmptyWordIsAFileName) {
    Parsed p = parse({"", "out.mp3"});
    ASSERT_EQ(p.result, kParseOk) << p.err;
    EXPECT_EQ(p.opt.input_path, "");
    EXPECT_EQ(p.opt.output_path, "out.mp3");
}

// The two names are cut at different places. The input keeps 1024 characters; the output name
// takes 1021 of them and then adds ".mp3", so the extension survives and the name is 1025 long.
TEST(Options, OverlongPathsAreCut) {
    const std::string longname(5000, 'a');
    Parsed p = parse({longname});
    ASSERT_EQ(p.result, kParseOk);
    EXPECT_EQ(p.opt.input_path.size(), 1024u);
    EXPECT_EQ(p.opt.output_path, std::string(1021, 'a') + ".mp3");
}

// --nogap collects the file names that follow it, in order, and the value of --nogapout lands in
// output_path. That field then holds a folder rather than a file name.
TEST(Options, NogapCollectsFiles) {
    Parsed p = parse({"--nogapout", "outdir", "--nogap", "a.wav", "b.wav", "c.wav"});
    ASSERT_EQ(p.result, kParseOk) << p.err;
    EXPECT_EQ(p.nogap_count, 3);
    ASSERT_EQ(p.opt.nogap_inputs.size(), 3u);
    EXPECT_EQ(p.opt.nogap_inputs[2], "c.wav");
    EXPECT_EQ(p.opt.output_path, "outdir");
    EXPECT_EQ(p.gfp->info_tag_enabled, 0);
    // --nogaptags keeps the tag.
    Parsed t = parse({"--nogaptags", "--nogap", "a.wav", "b.wav"});
    EXPECT_EQ(t.gfp->info_tag_enabled, 1);
    EXPECT_EQ(t.err.find("Note: Disabling"), std::string::npos);
    // --silent keeps the note to itself; the tag is left out all the same.
    Parsed quiet = parse({"--silent", "--nogap", "a.wav", "b.wav"});
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.gfp->info_tag_enabled, 0);
}

// The caller's list size decides. A size of 0 refuses the first file and a size of 2 the third,
// both with -1 as the count, so a caller cannot mistake a refused list for a short one.
TEST(Options, NogapRefusedWithoutListOrWhenFull) {
    const char* message =
        "Error: 'nogap option'.  Calling program does not allow nogap option, or\n"
        "you have exceeded maximum number of input files for the nogap option\n";
    Parsed none = parse({"--nogap", "a.wav"}, 0);
    EXPECT_EQ(none.result, kParseError);
    EXPECT_EQ(none.nogap_count, -1);
    // Compared in full, not searched, so this error must not bring the banner and usage text with
    // it.
    EXPECT_EQ(none.err, message);
    Parsed full = parse({"--nogap", "a.wav", "b.wav", "c.wav"}, 2);
    EXPECT_EQ(full.result, kParseError);
    EXPECT_EQ(full.nogap_count, -1);
    std::vector<std::string> many{"--nogap"};
    for (int i = 0; i < kMaxNogapFiles; ++i) many.push_back("f" + std::to_string(i) + ".wav");
    // The limit itself is still allowed: a list with room for kMaxNogapFiles names takes exactly
    // that many.
    EXPECT_EQ(parse(many).nogap_count, kMaxNogapFiles);
}

// A tuning file that cannot be opened has its own return code, kParseFatal, and a message without
// the program name in front.
TEST(Options, TuningFileIsOpenedOrFatal) {
    Parsed bad = parse({"--kpvudarez2", "/nonexistent/tuning.txt", "in.wav"});
    EXPECT_EQ(bad.result, kParseFatal);
    EXPECT_EQ(bad.err, "kpvudarez2 : error opening /nonexistent/tuning.txt\n");

    // The good case needs a file that exists, because the parser opens it. A temporary one is
    // written here and removed at the end.
    const std::string path = testing::TempDir() + "tuvo_tuning.txt";
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("0\n", f);
    std::fclose(f);
    // Given twice: the first handle is closed, not leaked.
    Parsed good = parse({"--kpvudarez2", path, "--kpvudarez2", path, "in.wav"});
    ASSERT_EQ(good.result, kParseOk) << good.err;
    // The record keeps the file open after parsing; EncoderDeleter closes it when good goes out of
    // scope.
    EXPECT_NE(good.gfp->handle_tuning_table[0], nullptr);
    // The option does more than open the file. It also selects the psychoacoustic model and sets
    // both quantization comparisons, so all three are checked.
    EXPECT_EQ(good.gfp->psy_model_kind, 2);
    EXPECT_EQ(good.gfp->quantization_comparison, 1);
    EXPECT_EQ(good.gfp->quantization_comparison_short, 1);
    std::remove(path.c_str());
}

// parse_arguments starts by putting part of the options back to their defaults and leaves the
// rest. This matters because the environment run and the command-line run share one options
// struct: a field in the first group loses what the environment set, a field in the second keeps
// it. Each field gets a value other than its default here, so that a reset can be told from a
// value that was never touched.
TEST(Options, EachRunResetsTheFrontEndFields) {
    FrontEndOptions opt;
    opt.quiet_level = 10;
    opt.show_histogram = false;
    opt.clip_detect = true;
    opt.mp3_delay_set = true;
    opt.swap_bytes = true;    // kept
    opt.raw_bitwidth = 8;     // kept
    opt.update_interval = 3;  // kept
    Parsed p = parse({"in.wav"}, kMaxNogapFiles, EncoderPtr(enc_create()), opt);
    EXPECT_EQ(p.opt.quiet_level, 0);
    EXPECT_TRUE(p.opt.show_histogram);
    EXPECT_FALSE(p.opt.clip_detect);
    EXPECT_FALSE(p.opt.mp3_delay_set);
    EXPECT_TRUE(p.opt.swap_bytes);
    EXPECT_EQ(p.opt.raw_bitwidth, 8);
    EXPECT_EQ(p.opt.update_interval, 3.0f);
}

// One value of the environment variable and the words it splits into, the program slot included.
struct SplitCase {
    std::string value;
    std::vector<std::string> words;
};

class EnvSplit : public testing::TestWithParam<SplitCase> {};

// The result always starts with a slot for the program name, so it can go to the parser as an
// argument array.
TEST_P(EnvSplit, SplitsAtEverySpace) { EXPECT_EQ(split_env_words(GetParam().value), GetParam().words); }

// Each single space ends a word. Two spaces in a row give a word between them, so "-V2  --nohist"
// makes three words after the program slot, and a leading or trailing space adds one at that end.
// A tab is no separator: "-b\t128" stays one word.
INSTANTIATE_TEST_SUITE_P(Table, EnvSplit,
                         testing::Values(SplitCase{"-V2  --nohist", {"ovrin", "-V2", "", "--nohist"}},
                                         SplitCase{"-V2", {"ovrin", "-V2"}}, SplitCase{"-b\t128", {"ovrin", "-b\t128"}},
                                         SplitCase{" -h", {"ovrin", "", "-h"}}, SplitCase{"-h ", {"ovrin", "-h", ""}}));

// The value holds the numbers 0 to 199 as 200 words. The first 125 are kept, so the last one is
// "124", and the other 75 are only counted.
TEST(EnvOptions, WordTableHolds125Words) {
    std::string value;
    for (int i = 0; i < 200; ++i) value += (i ? " " : "") + std::to_string(i);
    int dropped = 0;
    const auto words = split_env_words(value, &dropped);
    EXPECT_EQ(words.size(), 126u);  // program slot + 125 words; the terminator makes 127
    EXPECT_EQ(words.back(), "124");
    EXPECT_EQ(dropped, 75);
}

// The same record and options go through both runs, the environment first. Encoder parameters such
// as the VBR level live in the record and remain. Front-end fields follow the reset shown in
// EachRunResetsTheFrontEndFields. The tag title and the input name of the first run must not reach
// the second.
TEST(EnvOptions, OnlyParameterSettingsSurviveTheCommandLineRun) {
    EncoderPtr gfp(enc_create());
    FrontEndOptions opt;
    testing::internal::CaptureStderr();
    parse_env_options(*gfp, opt, "-V2 --nohist --bitwidth 24 -x --tt Envtitle env.wav");
    // The text itself is not needed, but the capture has to end before parse() starts one of its
    // own.
    testing::internal::GetCapturedStderr();
    // The record is moved, so gfp is null from here on and the checks go through p.gfp. The
    // options are copied, and opt still shows the state after the environment run.
    Parsed p = parse({"in.wav"}, kMaxNogapFiles, std::move(gfp), opt);
    ASSERT_EQ(p.result, kParseOk) << p.err;
    EXPECT_EQ(p.gfp->vbr_level, 2);
    EXPECT_EQ(p.gfp->rate_mode, kVbrRh);
    EXPECT_TRUE(p.opt.show_histogram);  // reset by the second run
    EXPECT_EQ(p.opt.raw_bitwidth, 24);  // kept
    EXPECT_TRUE(p.opt.swap_bytes);      // kept
    EXPECT_EQ(p.opt.input_path, "in.wav");
    EXPECT_EQ(p.gfp->state->tag.title, "");  // tag settings reset
    // The command line overrides the environment.
    EncoderPtr g2(enc_create());
    FrontEndOptions o2;
    testing::internal::CaptureStderr();
    parse_env_options(*g2, o2, "-V2");
    testing::internal::GetCapturedStderr();
    Parsed q = parse({"-V", "7", "in.wav"}, kMaxNogapFiles, std::move(g2), o2);
    // The command line runs second on the same record, so its -V 7 replaces the 2 from the
    // environment.
    EXPECT_EQ(q.gfp->vbr_level, 7);
}

TEST(EnvOptions, BatchAndMultiCoreSettingsAreKept) {
    EncoderPtr gfp(enc_create());
    FrontEndOptions opt;
    testing::internal::CaptureStderr();
    parse_env_options(*gfp, opt, "--threads 4 --verify --downmix --jobs 3 --overwrite --out-dir mp3");
    // --jobs, --overwrite and --out-dir are refused on a command line without --batch. In the
    // environment they pass without a word, because the batch itself comes only with the command
    // line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    Parsed p = parse({"--ti", "c.jpg", "--batch", "a.wav"}, kMaxNogapFiles, std::move(gfp), opt);
    ASSERT_EQ(p.result, kParseOk) << p.err;
    EXPECT_EQ(p.opt.threads, 4);
    EXPECT_TRUE(p.opt.verify);
    EXPECT_TRUE(p.opt.downmix);
    EXPECT_EQ(p.opt.jobs, 3);
    EXPECT_TRUE(p.opt.overwrite);
    EXPECT_EQ(p.opt.out_dir, "mp3");
    // The file names of a run are its own.
    Parsed q = parse({"in.wav"}, kMaxNogapFiles, EncoderPtr(enc_create()), p.opt);
    // The options passed in still hold the jobs, overwrite and out_dir settings from before, and
    // this run has no --batch. It succeeds all the same: the refusal is meant for options given in
    // this run, not for settings carried into it.
    ASSERT_EQ(q.result, kParseOk) << q.err;
    EXPECT_FALSE(q.opt.batch);
    EXPECT_TRUE(q.opt.batch_inputs.empty());
    EXPECT_EQ(q.opt.cover_art_path, "");
    EXPECT_EQ(q.opt.threads, 4);
}

// The environment normally names no input file. The return code is the error of a run without
// input even so, and the settings are already stored by then, as the VBR level shows. A caller
// therefore cannot take this code as a sign that the environment was wrong.
TEST(EnvOptions, NoFileNameIsNoReasonForTheUsageText) {
    EncoderPtr gfp(enc_create());
    FrontEndOptions opt;
    testing::internal::CaptureStderr();
    const int r = parse_env_options(*gfp, opt, "-V2 --nohist");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, kParseError);
    EXPECT_EQ(err, "");
    EXPECT_EQ(gfp->vbr_level, 2);
    // A real error in the environment still shows it.
    testing::internal::CaptureStderr();
    parse_env_options(*gfp, opt, "-j");
    // The prefix is "ovrin" instead of "tuvo": it comes from the program slot that split_env_words
    // fills, and it tells the user which source the bad option came from.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ovrin: unrec option j\n"), std::string::npos);
}

// The environment run offers no list for nogap files, so it is refused with the same message as a
// command-line run with a capacity of 0.
TEST(EnvOptions, NogapFileNamesAreRefused) {
    EncoderPtr gfp(enc_create());
    FrontEndOptions opt;
    testing::internal::CaptureStderr();
    const int r = parse_env_options(*gfp, opt, "--nogap a.wav");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, kParseError);
    EXPECT_NE(err.find("Calling program does not allow nogap option"), std::string::npos);
}

// The name as an option word: "-x" or "--name".
std::string spelled(const OptionSpec& spec) {
    // An entry has either a letter or long names, so the letter alone decides the form.
    if (spec.letter) return std::string("-") + spec.letter;
    std::string first;
    // The loop visits each long name of the entry. Only the first is kept, as it is the one the
    // help text has to show.
    for_each_long_name(spec, [&](std::string_view n) {
        if (first.empty()) first = "--" + std::string(n);
    });
    return first;
}

// Checks the table and both lookups against each other. The entries are taken by reference because
// the lookups are compared by address: they have to return the very entry the name came from, not
// an equal one.
TEST(OptionTable, EveryNameIsFoundAndOnlyOnce) {
    std::set<std::string> long_names;
    std::set<char> letters;
    for (const OptionSpec& spec : option_table()) {
        EXPECT_NE(spec.handler, nullptr) << spelled(spec);
        // Comparing the two conditions with != makes this an exclusive or: it fails when an entry
        // has both forms and when it has neither.
        EXPECT_NE(spec.letter != 0, !spec.names.empty()) << "one short or long form per entry: " << spelled(spec);
        if (spec.letter) {
            // insert reports false in second when the letter is already there, which is how a
            // duplicate shows.
            EXPECT_TRUE(letters.insert(spec.letter).second) << spec.letter;
            EXPECT_EQ(find_letter_option(spec.letter), &spec);
        }
        for_each_long_name(spec, [&](std::string_view name) {
            std::string upper(name);
            // The name is looked up in upper case, which proves that the search ignores case. The
            // set holds the upper-case form too, so two names that differ only in case count as
            // duplicates. The cast to unsigned char is needed because toupper is undefined for
            // negative values.
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_TRUE(long_names.insert(upper).second) << name;
            std::string_view canonical;
            EXPECT_EQ(find_long_option(upper, &canonical), &spec) << name;
            // The lookup hands back the name as the table spells it, not as the user typed it;
            // messages can then show the proper form.
            EXPECT_EQ(canonical, name);
        });
        // An argument that spans several words is reserved for long names.
        EXPECT_TRUE(spec.letter == 0 || spec.arg != ArgKind::words) << spec.letter;
    }
    // The second argument may be null when the caller does not need the table's spelling.
    EXPECT_EQ(find_long_option("nonsense", nullptr), nullptr);
    EXPECT_EQ(find_long_option("", nullptr), nullptr);
    EXPECT_EQ(find_letter_option('j'), nullptr);
}

// Ties the table to the help and man texts, so that a new option cannot be listed without its
// descriptions. Each entry has two help slots, each belonging to a section.
TEST(OptionTable, ListedOptionsHaveHelpLinesAndManText) {
    std::set<HelpSection> used;
    for (const OptionSpec& spec : option_table()) {
        const std::string word = spelled(spec);
        // The first slot decides whether an option is listed. A hidden first slot has to come with
        // a hidden second one, and such an option needs no man text.
        if (spec.help[0].section == HelpSection::hidden) {
            EXPECT_EQ(spec.help[1].section, HelpSection::hidden) << word;
            continue;
        }
        EXPECT_FALSE(spec.man.empty()) << word;
        // An option may appear in two sections but not twice in the same one. A hidden second slot
        // also passes, as it differs from the visible first.
        EXPECT_NE(spec.help[0].section, spec.help[1].section) << word;
        if (spec.arg != ArgKind::none) { EXPECT_FALSE(spec.arg_name.empty()) << word; }
        for (const HelpText& help : spec.help) {
            if (help.section == HelpSection::hidden) continue;
            used.insert(help.section);
            // The option's word first; no line wider than the widest of the old texts.
            EXPECT_EQ(help.text.substr(0, 4 + word.size() + 1), "    " + word + " ") << word;
            // back() below needs at least one character, so an empty text ends the test here.
            ASSERT_FALSE(help.text.empty());
            EXPECT_EQ(help.text.back(), '\n') << word;
            size_t start = 0;
            // Measures the text line by line, without the newline. The walk needs the closing
            // newline checked above: every search then has a hit, and after the last line start
            // equals the size of the text.
            while (start < help.text.size()) {
                const size_t end = help.text.find('\n', start);
                EXPECT_LE(end - start, 81u) << help.text.substr(start, end - start);
                start = end + 1;
            }
        }
    }
    // Every section lists something.
    for (const HelpSectionInfo& section : help_sections()) EXPECT_TRUE(used.count(section.id)) << section.title;
    // The loop above shows that each section is used. Equal counts add the reverse: no option
    // names a section that help_sections() does not have.
    EXPECT_EQ(used.size(), help_sections().size());
}

struct NogapNameCase {
    std::string dir, input, expected;
};

class NogapName : public testing::TestWithParam<NogapNameCase> {};

TEST_P(NogapName, Joins) { EXPECT_EQ(make_nogap_output_name(GetParam().dir, GetParam().input), GetParam().expected); }

// The folder is joined with a slash unless it already ends in a slash or a colon, so "out" and
// "out/" give the same name and "d:" gives d:y.mp3. Both kinds of slash end the folder part of the
// input. Only a lower-case .wav at the very end is exchanged: SONG.WAV and a.wav.flac keep their
// extensions and get .mp3 after them.
INSTANTIATE_TEST_SUITE_P(
    Table, NogapName,
    testing::Values(NogapNameCase{"out", "a/b.wav", "out/b.mp3"}, NogapNameCase{"out/", "a/b.wav", "out/b.mp3"},
                    NogapNameCase{"out", "c.wav", "out/c.mp3"}, NogapNameCase{"out/", "c.wav", "out/c.mp3"},
                    NogapNameCase{"d:", "x\\y.wav", "d:y.mp3"}, NogapNameCase{"", "song.wav", "song.mp3"},
                    NogapNameCase{"", "SONG.WAV", "SONG.WAV.mp3"}, NogapNameCase{"", "a.wav.flac", "a.wav.flac.mp3"},
                    NogapNameCase{"", "dir/x.raw", "dir/x.raw.mp3"}));

// The cut comes after joining and before the extension. A folder of 1500 characters therefore
// leaves nothing of the file name, yet ".mp3" is still there. In the second case the cut falls
// inside the file name, and 1021 characters plus 4 make 1025.
TEST(NogapNameLimits, JoinKeeps1021Characters) {
    const std::string name = make_nogap_output_name(std::string(1500, 'd'), "x.wav");
    EXPECT_EQ(name, std::string(1021, 'd') + ".mp3");
    const std::string name2 = make_nogap_output_name("d", std::string(2000, 'n'));
    EXPECT_EQ(name2.size(), 1025u);
}

}  // namespace
}  // namespace tuvo::fe
