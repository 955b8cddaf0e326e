/*
 * Defines the command-line options of the encoder as one constant table and gives callers ways to
 * list it and to look up a row by long name or by letter. A row ties an option's spellings to the
 * kind of argument it takes, the handler that carries it out, and the texts used for the help, the
 * manual and the completion. A handler gets the shared OptionRun and writes to the encoder
 * settings in r.gfp, the program settings in r.opt, or flags on the run itself; its Flow result
 * says whether to go on with the next option or to stop. Settings change at the moment a handler
 * runs, so the order of options matters: of two that write the same setting the later one wins,
 * and some handlers read what an earlier option left behind.
 */
#include "frontend/option_table.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "encoder/id3.h"
#include "frontend/help.h"
#include "tuvo/encoder.h"

namespace tuvo::fe {

// Reads the leading decimal number and ignores what follows it, so "128k" gives 128 and text
// without a number gives 0. Values outside int saturate: "99999999999" gives INT_MAX. Numbers too
// big even for long long are already limited to its ends by strtoll, so they take the same two
// branches. Callers that must refuse bad text have to check it themselves, as read_count does.
int text_to_int(const char* s) {
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(s, &end, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// Gives 0 for text that does not start with a number and ignores trailing text. strtod also
// accepts words such as "nan" and "inf", so a caller that checks a range has to allow for them;
// the handlers below do it by negating the condition they want to hold.
double text_to_double(const char* s) { return std::strtod(s, nullptr); }

// Tells a number from other text where text_to_int would give 0 for both. strtoll leaves end at s
// when it converted nothing, so "0" and "3x" count as numbers while "x", "-" and the empty string
// do not.
bool reads_as_int(const char* s) {
    char* end = nullptr;
    std::strtoll(s, &end, 10);
    return end != s;
}

namespace {

// Truncation toward zero that stays defined for any double.
int truncate_to_int(double v) {
    // Not-a-number compares false with everything, so it would pass both range tests below and
    // reach the cast, which is undefined for it.
    if (std::isnan(v)) return 0;
    // The limits are compared as doubles before the cast, because converting a double outside the
    // range of int is undefined. Infinities end here or in the next test.
    if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
    // The cast drops the fraction toward zero: 5.9 gives 5 and -5.9 gives -5. Callers that want
    // rounding of positive values add 0.5 first.
    return static_cast<int>(v);
}

// Callback for id3_genre_list, called from the --genre-list handler. It needs no context, so the
// last parameter is ignored and the handler passes nullptr. The number is padded to three places
// to keep the names in one column.
void print_genre(int number, const char* name, void*) { std::printf("%3d %s\n", number, name); }

// Packs a masking adjustment in dB as a 6-bit two's complement field of
// quarter decibels.
int kp_tuning_field(double db) {
    // Four steps per dB, with the remainder dropped toward zero: 1.3 dB becomes 5.2 and then 5,
    // which stands for 1.25 dB. The limits -32 and 31 are the ends of a signed 6-bit number, so
    // the usable range is -8 to 7.75 dB.
    int k = truncate_to_int(db * 4.0);
    if (k < -32) k = -32;
    if (k > 31) k = 31;
    // Adding 64 turns a negative value into its 6-bit two's complement pattern: -1.5 dB is -6 and
    // becomes 58. It also keeps every bit above the lowest six at zero. Without it, shifting and
    // ORing a negative int would overwrite the neighbouring fields.
    if (k < 0) k += 64;
    return k;
}

// Shared by the four --kp-bass, --kp-alto, --kp-treble and --kp-sfb21 rows, which pass the shifts
// 2, 8, 14 and 20. The fields are six bits wide and so sit side by side in bits 2 to 25 of one
// tuning word. A new field must not overlap them or the value 2 that --kpsafejoint sets in the
// same word.
Flow add_kp_tuning(OptionRun& r, const char* arg, int shift) {
    const int field = kp_tuning_field(text_to_double(arg));
    // The current word is read back and ORed, so options for different bands and --kpsafejoint add
    // up in whatever order they come. For example, --kp-alto 1 gives the field 4, which shifted by
    // 8 adds 1024 to the word.
    enc_set_kp_tuning_bits(r.gfp, enc_get_kp_tuning_bits(r.gfp) | (field << shift));
    return Flow::next;
}

// Frequency options: the value is taken as Hz from hz_threshold on, as kHz
// below it.
int frequency_to_hz(double f, double hz_threshold) {
    // Adding 0.5 before truncation rounds a positive frequency to the nearest whole Hz. With the
    // threshold 50, 17.5 is below it and gives 17500, while 17500 is above it and gives 17500 as
    // well. The threshold itself counts as Hz.
    return f >= hz_threshold ? truncate_to_int(f + 0.5) : truncate_to_int(f * 1000.0 + 0.5);
}

// --lowpass and --highpass. Written so that a value that is not a number is
// refused too.
Flow filter_cutoff(OptionRun& r, const char* arg, bool low) {
    // Text without a number reads as 0 and so falls below the lower limit, which means a forgotten
    // frequency is refused and not stored as a cutoff of 0.
    const double f = text_to_double(arg);
    // The lower limit of 0.001 kHz comes out as 1 Hz after rounding (1.5 truncated), so an
    // accepted cutoff is at least 1. That keeps it apart from the -1 that -k stores in the same
    // two settings. The upper limit applies to the number as typed, whichever unit it is then read
    // in.
    if (!(f >= 0.001 && f <= 50000.0)) {
        std::fprintf(parser_messages(), low ? "Must specify lowpass with --lowpass freq, freq >= 0.001 kHz\n"
                                            : "Must specify highpass with --highpass freq, freq >= 0.001 kHz\n");
        return r.finish_with(kParseError);
    }
    // The thresholds differ, so the same number can mean different units: --lowpass 18 is 18000
    // Hz, but --highpass 18 is 18 Hz because highpass values count as Hz from 16 on.
    if (low) enc_set_lowpass_hz(r.gfp, frequency_to_hz(f, 50.0));
    else enc_set_highpass_hz(r.gfp, frequency_to_hz(f, 16.0));
    return Flow::next;
}

// Widths are always taken as kHz; unlike the cutoffs there is no switch to Hz for large numbers. A
// width of 0 is accepted, and so is text without a number, which reads as 0.
Flow filter_width(OptionRun& r, const char* arg, bool low) {
    // The conversion to Hz and the 0.5 for rounding happen before the check, so 1.5 becomes 1500.5
    // here and 1500 when stored.
    const double w = text_to_double(arg) * 1000.0 + 0.5;
    // Because 0.5 is already added, the test refuses what lies below -0.5 Hz; a tiny negative
    // width such as -0.0004 kHz becomes 0.1 and is stored as 0. The negated form also refuses
    // not-a-number.
    if (!(w >= 0.0)) {
        std::fprintf(parser_messages(),
                     low ? "Must specify lowpass width with --lowpass-width freq, freq >= 0 kHz\n"
                         : "Must specify highpass width with --highpass-width freq, freq >= 0 kHz\n");
        return r.finish_with(kParseError);
    }
    if (low) enc_set_lowpass_width_hz(r.gfp, truncate_to_int(w));
    else enc_set_highpass_width_hz(r.gfp, truncate_to_int(w));
    return Flow::next;
}

// The counts of the new options: a whole number of at least 1, nothing else.
bool read_count(const char* arg, int* n) {
    // strtoll would skip leading blanks and accept a sign, so the first character must be a digit.
    // This also turns away the empty string before anything is converted.
    if (*arg < '0' || *arg > '9') return false;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(arg, &end, 10);
    // The end test refuses trailing text such as "4x", and the range tests refuse 0 and what does
    // not fit in int. The store comes only after all of them, so on failure the caller's field
    // keeps its value.
    if (*end != '\0' || errno == ERANGE || v < 1 || v > INT_MAX) return false;
    *n = static_cast<int>(v);
    return true;
}

// Stores a checked count through field, or prints a message and ends the parse with the field
// unchanged. It differs from text_to_int on purpose: "4x" is an error here where the older numeric
// options would take it as 4.
Flow count_option(OptionRun& r, const char* arg, int* field) {
    if (read_count(arg, field)) return Flow::next;
    // r.name is printed with an explicit length because a string view need not end in a zero byte.
    // The same form is used in the other messages that show the option's name.
    std::fprintf(parser_messages(), "%s: --%.*s needs a whole number of at least 1, not '%s'\n", r.program,
                 static_cast<int>(r.name.size()), r.name.data(), arg);
    return r.finish_with(kParseError);
}

// Stores a path argument and refuses an empty one, so a field set through here holds at least one
// character. The path itself is not opened or checked; that the file or folder exists is not
// established here.
Flow path_option(OptionRun& r, const char* arg, std::string* field) {
    if (*arg != '\0') {
        *field = arg;
        return Flow::next;
    }
    // The word in the message depends on r.name being exactly "out-dir", case included; another
    // folder option that used this helper would need to be added to that comparison to be called a
    // folder.
    std::fprintf(parser_messages(), "%s: --%.*s needs a %s name\n", r.program, static_cast<int>(r.name.size()),
                 r.name.data(), r.name == "out-dir" ? "folder" : "file");
    return r.finish_with(kParseError);
}

// Pulls its own words from the command line, which is why its row uses ArgKind::words and the
// argument parameter is unnamed. The modifiers fast and cbr may come in either order before the
// preset word: for "--preset fast standard" the loop sets fast, then stops with word at
// "standard". Words after that are left for the parser.
Flow preset_words(OptionRun& r, const char*) {
    bool fast = false, cbr = false;
    // If the command line ends before a preset word, word is still this empty string when it is
    // passed on. It is then apply_preset_word that decides what to make of it, and a null pointer
    // never gets there.
    const char* word = "";
    while (r.has_next_word()) {
        const char* w = r.next_word();
        if (std::strcmp(w, "fast") == 0) {
            fast = true;
        } else if (std::strcmp(w, "cbr") == 0) {
            cbr = true;
        } else {
            // The first word that is not a modifier is taken as the preset, whatever it is. It has
            // already been consumed by next_word, so an unknown word is not given back to be read
            // as an option or a file name.
            word = w;
            break;
        }
    }
    // The modifiers and the word go on together, since the result may depend on both. A negative
    // result is a parse result code and ends the parse with that code; with anything else the
    // following options can still change single settings.
    const int result = apply_preset_word(r.gfp, r.program, fast, cbr, word);
    if (result < 0) return r.finish_with(result);
    return Flow::next;
}

// The old preset switches (--phone, --cd, ...).
Flow deprecated_preset(OptionRun& r, const char*) {
    // The option's own name serves as the preset word, which lets one table row with six names
    // share this handler. The modifiers are passed as false. The result is tested before the
    // warning, so the advice to use --preset is printed only for a name that was accepted.
    const int result = apply_preset_word(r.gfp, r.program, false, false, r.name);
    if (result < 0) return r.finish_with(result);
    std::fprintf(parser_messages(), "Warning: --%.*s is deprecated, use --preset %.*s instead!\n",
                 static_cast<int>(r.name.size()), r.name.data(), static_cast<int>(r.name.size()), r.name.data());
    return Flow::next;
}

// Maps a rate in kHz or Hz to the exact output rate in Hz. Only the whole kHz are compared, so 44,
// 44.1 and 44100 all lead to 44100, and 11 is enough for 11025.
Flow resample(OptionRun& r, const char* arg) {
    double v = text_to_double(arg);
    // From 1000 on the number is taken as Hz and scaled down, so 22050 becomes 22.05 and matches
    // case 22. The default branch prints the scaled value too, always in kHz.
    if (v >= 1000.0) v /= 1000.0;
    int hz = 0;
    // Truncation and not rounding is what makes the cases match: 44.1 and 22.05 drop to 44 and 22.
    // The helper also keeps the switch defined for huge values and not-a-number, which land in the
    // default branch.
    switch (truncate_to_int(v)) {
        case 8: hz = 8000; break;
        case 11: hz = 11025; break;
        case 12: hz = 12000; break;
        case 16: hz = 16000; break;
        case 22: hz = 22050; break;
        case 24: hz = 24000; break;
        case 32: hz = 32000; break;
        case 44: hz = 44100; break;
        case 48: hz = 48000; break;
        // An unlisted rate such as 96 prints the message but does not stop the parse: hz is still
        // 0, that 0 goes to the setter, and the next option is read.
        default: std::fprintf(parser_messages(), "Illegal resample frequency: %.3f kHz\n", v); break;
    }
    enc_set_output_rate(r.gfp, hz);
    return Flow::next;
}

// Checks the number at the start of the text but hands on the whole text. "3/12" therefore passes
// as 3 and reaches id3_set_track unchanged. An empty argument skips the check.
Flow track_number(OptionRun& r, const char* arg) {
    // The cast to unsigned covers both ends of the range with one comparison, because a negative
    // number becomes a very large one: -1 turns into 4294967295 and is refused. Text without a
    // number reads as 0 and passes.
    if (!r.opt.ignore_tag_errors && arg[0] != '\0' && static_cast<unsigned>(text_to_int(arg)) > 255u) {
        std::fprintf(parser_messages(), "The track number has to be between 0 and 255.\n");
        return r.finish_with(kParseError);
    }
    id3_set_track(r.gfp, arg);
    return Flow::next;
}

// Lets id3_set_genre judge the text; a result of 0 means it was accepted. Anything else either
// ends the parse or, after --ignore-tag-errors, is replaced by the genre "other" so that the run
// can go on.
Flow genre(OptionRun& r, const char* arg) {
    if (id3_set_genre(r.gfp, arg) == 0) return Flow::next;
    if (!r.opt.ignore_tag_errors) {
        std::fprintf(parser_messages(), "Unknown genre: '%s'.  Specify genre name or number\n", arg);
        return r.finish_with(kParseError);
    }
    // Only this note depends on the quiet level. The error above is printed at every level,
    // because it explains why the run stops.
    if (r.opt.quiet_level <= kQuietInfoMax)
        std::fprintf(parser_messages(), "Unknown genre: '%s'.  Setting to 'Other'\n", arg);
    id3_set_genre(r.gfp, "other");
    return Flow::next;
}

// Opens the tuning file before it touches a setting, so a file that cannot be opened leaves the
// encoder as it was. The parse then ends with kParseFatal and not with the kParseError that a bad
// value gets. On success the open handle belongs to the encoder settings and must not be closed
// here.
Flow tuning_file(OptionRun& r, const char* path) {
    std::FILE* f = std::fopen(path, "r");
    if (!f) {
        std::fprintf(parser_messages(), "kpvudarez2 : error opening %s\n", path);
        return r.finish_with(kParseFatal);
    }
    // A second --kpvudarez2 replaces the first file; do not leak it.
    if (std::FILE* previous = enc_set_handle_tuning(r.gfp, 0, f)) std::fclose(previous);
    // The same model kind that --kpvudarez selects; this option adds the file and the two settings
    // below.
    enc_set_psy_model_kind(r.gfp, 2);
    enc_set_retired_z(r.gfp, 1);
    enc_set_quantization_comparison_both(r.gfp, 1);
    return Flow::next;
}

// Shared by -S, --silent and --quiet, which therefore do the same thing. The level is a plain
// assignment, so a later --brief or --verbose undoes it.
Flow quiet(OptionRun& r, const char*) {
    r.opt.quiet_level = 10;
    return Flow::next;
}

// Looks only at the first character, so "joint" works like "j" and "mono" like "m". An empty
// argument has the zero byte there and ends in the default branch with the message.
Flow mode_letter(OptionRun& r, const char* arg) {
    switch (arg[0]) {
        case 's': enc_set_mode(r.gfp, kStereo); break;
        case 'j':
        case 'a': enc_set_mode(r.gfp, kJointStereo); break;
        // Forcing mid/side takes two settings: the flag asks for mid/side in every frame, and the
        // mode still has to be joint stereo.
        case 'f':
            enc_set_ms_forced(r.gfp, 1);
            enc_set_mode(r.gfp, kJointStereo);
            break;
        case 'd': enc_set_mode(r.gfp, kDualChannel); break;
        case 'm': enc_set_mode(r.gfp, kMono); break;
        // Unlike the range checks above, a bad letter returns Flow::stop_error directly and does
        // not go through finish_with.
        default:
            std::fprintf(parser_messages(), "%s: -m mode must be s/d/j/f/m not %s\n", r.program, arg);
            return Flow::stop_error;
    }
    return Flow::next;
}

// The numbers are the emphasis codes of the MPEG audio frame header: 0 for none, 1 for 50/15
// microseconds and 3 for CCITT J.17. Code 2 is reserved there, which is why it is skipped. As with
// -m, only the first character counts.
Flow emphasis_letter(OptionRun& r, const char* arg) {
    switch (arg[0]) {
        case 'n': enc_set_emphasis(r.gfp, 0); break;
        case '5': enc_set_emphasis(r.gfp, 1); break;
        case 'c': enc_set_emphasis(r.gfp, 3); break;
        default:
            std::fprintf(parser_messages(), "%s: -e emp must be n/5/c not %s\n", r.program, arg);
            return Flow::stop_error;
    }
    return Flow::next;
}

Flow noise_measurements(OptionRun& r, const char* arg) {
    int n = 0, m = 0;
    // sscanf returns how many numbers it read: 2 for "3,1", 1 for "3" or "3,", 0 for other text
    // and EOF for an empty string. Testing for at least 1 covers the last two cases together.
    const int got = std::sscanf(arg, "%d,%d", &n, &m);
    // Without a number nothing is stored.
    if (got >= 1) {
        // A single number counts for both block types, so "-X 3" stores 3 for long and 3 for short
        // blocks, while "-X 3,1" stores 3 and 1.
        if (got == 1) m = n;
        enc_set_quantization_comparison(r.gfp, n);
        enc_set_quantization_comparison_short(r.gfp, m);
    }
    return Flow::next;
}

// Keeps the two quality scales, -q and -V, within 0 to 9. Applied after text_to_int has saturated,
// it turns -3 into 0 and an overlong number into 9.
int clamp_digit(int v) { return v < 0 ? 0 : v > 9 ? 9 : v; }

using S = HelpSection;
using A = ArgKind;

// Within a --longhelp section the entries print in table order.
constexpr OptionSpec kOptions[] = {
    // Input
    {.letter = 'r',
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             // One field holds the forced input format, so among -r, --mp1input, --mp2input and
             // --mp3input the last one given decides.
             r.opt.input_format = InputFormat::raw;
             return Flow::next;
         },
     .help = {{S::input, "    -r              input is raw pcm\n"}},
     .man = "The input is raw PCM: samples without a header, 16-bit big-endian and two channels unless -s, "
            "--bitwidth, -x (little-endian) or -m m say otherwise; --little-endian and --big-endian are accepted "
            "but do not change how raw data is read. Files ending in .raw are read so anyway."},
    {.letter = 'x',
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             r.opt.swap_bytes = true;
             return Flow::next;
         },
     .help = {{S::input, "    -x              force byte-swapping of input\n"}},
     .man = "Swap the bytes of every input sample."},
    {.letter = 's',
     .arg = A::value,
     .handler =
         [](OptionRun& r, const char* arg) {
             const double v = text_to_double(arg);
             // 0.5 rounds to the nearest Hz, so 44.1 and 44100 both give 44100. The limit itself
             // still counts as kHz: 192 gives 192000, while 193 would be 193 Hz.
             enc_set_input_rate(r.gfp, v > 192.0 ? truncate_to_int(v + 0.5) : truncate_to_int(v * 1000.0 + 0.5));
             return Flow::next;
         },
     .help = {{S::input, "    -s sfreq        sampling frequency of input file (kHz) - default 44.1 kHz\n"}},
     .arg_name = "sfreq",
     .man = "Sample rate of raw input, in kHz (values above 192 are taken as Hz). A sound file's header overrides it.",
     .man_default = "44.1 kHz"},
    {.names = "bitwidth",
     .arg = A::value,
     .handler =
         [](OptionRun& r, const char* arg) {
             // The width is stored as read, and text without a number stores 0; this handler makes
             // no check against the widths that the manual text lists.
             r.opt.raw_bitwidth = text_to_int(arg);
             return Flow::next;
         },
     .help = {{S::input, "    --bitwidth w    input bit width is w (default 16)\n"}},
     .arg_name = "w",
     .man = "Bits per sample of raw input: 8, 16, 24 or 32.",
     .man_default = "16"},
    {.names = "signed",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             // Together with --unsigned below, this sets one field to 1 or 0, so the last of the
             // two wins. Neither row has help or manual text of its own.
             r.opt.raw_signed = 1;
             return Flow::next;
         }},
    {.names = "unsigned",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             r.opt.raw_signed = 0;
             return Flow::next;
         }},
    {.names = "little-endian",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             r.opt.raw_big_endian = 0;
             return Flow::next;
         }},
    {.names = "big-endian",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             r.opt.raw_big_endian = 1;
             return Flow::next;
         }},
    {.names = "scale",
     .arg = A::value,
     .handler =
         [](OptionRun& r, const char* arg) {
             enc_set_scale(r.gfp, static_cast<float>(text_to_double(arg)));
             return Flow::next;
         },
     .help = {{S::input, "    --scale <arg>   scale input (multiply PCM data) by <arg>\n"}},
     .arg_name = "arg",
     .man = "Multiply every input sample by arg.",
     .man_default = "1"},
    {.names = "scale-l",
     .arg = A::value,
     .handler =
         [](OptionRun& r, const char* arg) {
             // Channel scales are kept apart from the overall --scale, so setting one does not
             // overwrite the other. The text is read as double and narrowed to the float that the
             // setter is given.
             enc_set_scale_l(r.gfp, static_cast<float>(text_to_double(arg)));
             return Flow::next;
         },
     .help = {{S::input, "    --scale-l <arg> scale channel 0 (left) input (multiply PCM data) by <arg>\n"}},
     .arg_name = "arg",
     .man = "Multiply the left channel's samples by arg.",
     .man_default = "1"},
    {.names = "scale-r",
     .arg = A::value,
     .handler =
         [](OptionRun& r, const char* arg) {
             enc_set_scale_r(r.gfp, static_cast<float>(text_to_double(arg)));
             return Flow::next;
         },
     .help = {{S::input, "    --scale-r <arg> scale channel 1 (right) input (multiply PCM data) by <arg>\n"}},
     .arg_name = "arg",
     .man = "Multiply the right channel's samples by arg.",
     .man_default = "1"},
    {.names = "mp1input",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             r.opt.input_format = InputFormat::mp1;
             return Flow::next;
         },
     .help = {{S::input, "    --mp1input      input file is a MPEG Layer I   file\n"}},
     .man = "The input is MPEG Layer I audio, whatever its name (files ending in .mp1 are read so anyway)."},
    {.names = "mp2input",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             r.opt.input_format = InputFormat::mp2;
             return Flow::next;
         },
     .help = {{S::input, "    --mp2input      input file is a MPEG Layer II  file\n"}},
     .man = "The input is MPEG Layer II audio, whatever its name (files ending in .mp2 are read so anyway)."},
    {.names = "mp3input",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             r.opt.input_format = InputFormat::mp3;
             return Flow::next;
         },
     .help = {{S::input, "    --mp3input      input file is a MPEG Layer III file\n"}},
     .man = "The input is MPEG Layer III audio, whatever its name (files ending in .mp3 are read so anyway)."},
    {.names = "ogginput",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             // The option is recognised only to give this specific message; it then ends the parse
             // as an error, so no input is read on its account.
             std::fprintf(parser_messages(), "sorry, vorbis support in TUVO is deprecated.\n");
             return r.finish_with(kParseError);
         }},
    {.names = "nogap",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             // Only raises a flag. The row is ArgKind::none, so the handler gets no file names,
             // although arg_name shows "file ..." to readers of the documentation.
             r.nogap_mode = true;
             return Flow::next;
         },
     .help = {{S::input,
               "    --nogap <file1> <file2> <...>\n"
               "                    gapless encoding for a set of contiguous files\n"}},
     .arg_name = "file ...",
     .man = "Encode the files named after it as one gapless sequence, each to its own output (a trailing .wav "
            "replaced by .mp3). The files must share sample rate and channels. The outputs are one stream cut at "
            "frame boundaries: played one after another they give the sequence without a gap, and each holds at "
            "least one frame (a part too short for a frame of its own shares one with the parts after it). The info "
            "tag is left out unless --nogaptags is given."},
    {.names = "nogapout",
     .arg = A::value,
     .handler =
         [](OptionRun& r, const char* arg) {
             // The folder goes into the same field as an output path, so output_slot_used is
             // raised with it to record that the output has been given. Keep the two assignments
             // together.
             r.opt.output_path = clip_path(arg);
             r.output_slot_used = true;
             return Flow::next;
         },
     .help = {{S::input,
               "    --nogapout <dir>\n"
               "                    output dir for gapless encoding (must precede --nogap)\n"}},
     .arg_name = "dir",
     .man = "Folder for the outputs of --nogap; it must come before --nogap.",
     .man_default = "beside each input",
     .hint = ArgHint::directory},
    {.names = "nogaptags",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             // Sets only the flag that -T sets as well. Unlike -T it leaves the encoder's info tag
             // switch alone, so it does not bring back a tag that -t has turned off.
             r.tag_forced = true;
             return Flow::next;
         },
     .help = {{S::input, "    --nogaptags     allow the use of VBR tags in gapless encoding\n"}},
     .man = "Keep the info tag in each output of --nogap."},
    {.names = "downmix",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             // Separate from -a: this flag concerns inputs with more than two channels and does
             // not change the channel mode of the output.
             r.opt.downmix = true;
             return Flow::next;
         },
     .help = {{S::input, "    --downmix       mix inputs with more than two channels down to stereo\n"}},
     .man = "Mix an input with more than two channels (5.1 and the like) down to stereo before encoding. Without "
            "it such an input is refused."},

    // Operational
    {.letter = 'a',
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             // Two steps are needed. The mode makes the output mono, as -m m does, and
             // stereo_to_mono records in addition that the input is to be mixed down.
             enc_set_mode(r.gfp, kMono);
             r.stereo_to_mono = true;
             return Flow::next;
         },
     .help = {{S::operational, "    -a              downmix from stereo to mono file for mono encoding\n"}},
     .man = "Mix a stereo input down to one channel and encode it as mono."},
    {.letter = 'm',
     .arg = A::value,
     .handler = mode_letter,
     .help = {{S::operational,
               "    -m <mode>       (j)oint, (s)imple, (f)orce, (d)ual-mono, (m)ono\n"
               "                    default is (j) or (s) depending on bitrate\n"
               "                    joint  = psychoacoustic choice between L/R and M/S per frame\n"
               "                    simple = plain L/R stereo\n"
               "                    force  = mid/side stereo in every frame\n"
               "                    dual-mono = two independent channels\n"
               "                    mono   = one channel (stereo input is mixed down)\n"}},
     .arg_name = "mode",
     .man = "Channel mode: j (joint stereo, left/right or mid/side chosen per frame), s (plain left/right "
            "stereo), f (mid/side in every frame), d (two independent channels), m (mono; stereo input is mixed "
            "down).",
     .man_default = "j, or s at high bitrates",
     .choices = "j s f d m"},
    {.names = "preset alt-preset",
     .arg = A::words,
     .handler = preset_words,
     .help = {{S::operational,
               "    --preset type   type must be \"medium\", \"standard\", \"extreme\", \"insane\",\n"
               "                    or a value for an average desired bitrate and depending\n"
               "                    on the value specified, appropriate quality settings will\n"
               "                    be used.\n"
               "                    \"--preset help\" gives more information on these\n"}},
     .arg_name = "type",
     .man = "Tuned settings: medium, standard or extreme (VBR, with fast before them for the faster VBR method), "
            "insane (CBR 320 kbps), or a bitrate from 8 to 320 (ABR, with cbr before it for CBR). Options after "
            "it change single settings. --preset help describes the presets.",
     .choices = "medium standard extreme insane fast cbr help"},
    {.names = "phone voice radio tape cd studio", .arg = A::none, .handler = deprecated_preset},
    {.names = "comp",
     .arg = A::value,
     .handler =
         [](OptionRun& r, const char* arg) {
             const double ratio = text_to_double(arg);
             // Text without a number reads as 0 and is refused with the small ratios. Writing the
             // test as a negated comparison also refuses not-a-number, which ratio < 1.0 would let
             // through.
             if (!(ratio >= 1.0)) {
                 std::fprintf(parser_messages(), "Must specify compression ratio >= 1.0\n");
                 return r.finish_with(kParseError);
             }
             enc_set_comp_ratio(r.gfp, static_cast<float>(ratio));
             return Flow::next;
         },
     .help = {{S::operational, "    --comp <arg>    choose bitrate to achieve a compression ratio of <arg>\n"}},
     .arg_name = "arg",
     .man = "Choose the CBR bitrate that gives this compression ratio (at least 1)."},
    {.names = "replaygain-fast",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             enc_set_replaygain_analysis(r.gfp, 1);
             return Flow::next;
         },
     .help = {{S::operational, "    --replaygain-fast   compute RG fast but slightly inaccurately (default)\n"}},
     .man = "Compute the ReplayGain from the input (the default)."},
    {.names = "replaygain-accurate",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             // The accurate figure comes from decoded output, so the decode switch is set along
             // with the analysis. --replaygain-fast sets the analysis alone.
             enc_set_clip_detect_decode(r.gfp, 1);
             enc_set_replaygain_analysis(r.gfp, 1);
             return Flow::next;
         },
     .help = {{S::operational, "    --replaygain-accurate   compute RG more accurately and find the peak sample\n"}},
     .man = "Compute the ReplayGain and the peak sample from the decoded output. Not with MPEG input."},
    {.names = "noreplaygain",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             // The flag on the run keeps the fact that the user declined the analysis; the encoder
             // setting of 0 alone would not show whether anyone had asked for it.
             r.no_replaygain = true;
             enc_set_replaygain_analysis(r.gfp, 0);
             return Flow::next;
         },
     .help = {{S::operational, "    --noreplaygain  disable ReplayGain analysis\n"}},
     .man = "Compute no ReplayGain."},
    {.names = "clipdetect",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             // Turns on the same decoding as --replaygain-accurate, since the peak is taken from
             // decoded output, and adds the request for the report. It does not write the analysis
             // switch itself.
             r.opt.clip_detect = true;
             enc_set_clip_detect_decode(r.gfp, 1);
             return Flow::next;
         },
     .help = {{S::operational,
               "    --clipdetect    enable --replaygain-accurate and print a message whether\n"
               "                    clipping occurs and how far the waveform is from full scale\n"}},
     .man = "As --replaygain-accurate, and report whether the decoded output clips and how far its peak is from "
            "full scale. Not with MPEG input."},
    {.names = "freeformat",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             enc_set_freeformat(r.gfp, 1);
             return Flow::next;
         },
     .help = {{S::operational, "    --freeformat    produce a free format bitstream\n"}},
     .man = "Write a free-format stream at the bitrate of -b (8 to 640 kbps). Few players read it."},
    {.names = "decode",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             // The request is kept with the encoder settings in r.gfp and not in r.opt, so code
             // that has to know whether this is a decoding run must look there.
             enc_set_decode_requested(r.gfp, 1);
             return Flow::next;
         },
     .help = {{S::operational, "    --decode        input=mp3 file, output=wav\n"}},
     .man = "Decode MPEG Layer I, II or III input to a WAV file instead of encoding."},
    {.names = "decode-mp3delay",
     .arg = A::value,
     .handler =
         [](OptionRun& r, const char* arg) {
             r.opt.mp3_delay = text_to_int(arg);
             // The separate flag is needed because 0 is a possible delay, and also what text
             // without a number gives; the value alone could not show that the option was used.
             r.opt.mp3_delay_set = true;
             return Flow::next;
         }},

    // Batch and multi-core
    {.names = "batch",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             // The file names are not taken here. Which options may still follow is marked in the
             // table: the rows of --out-dir, --overwrite and --jobs carry follows_batch, and a new
             // option meant to be allowed there needs the same mark.
             r.opt.batch = true;
             return Flow::next;
         },
     .help = {{S::batch, "    --batch <files> encode each file beside it as .mp3 (.wav with --decode)\n"}},
     .arg_name = "file ...",
     .man = "Every file name after it is an input, encoded (or with --decode decoded) with the options before "
            "--batch to its own output: beside it with its extension replaced by .mp3 (.wav when decoding), or in "
            "the folder of --out-dir. Only --out-dir, --overwrite and --jobs may follow --batch; after -- every "
            "word is an input. An output that exists is skipped with a note unless --overwrite is given. Files "
            "that fail are reported by name and the others go on; the exit status is 1 when any failed.",
     .hint = ArgHint::file},
    {.names = "out-dir",
     .arg = A::value,
     .handler =
         [](OptionRun& r, const char* arg) {
             // Raised by --out-dir, --overwrite and --jobs to record that an option meant only for
             // batch runs was used. It is set without a look at opt.batch, because these options
             // may come before --batch as well as after it, so whether the combination makes sense
             // cannot be known yet.
             r.batch_only_given = true;
             return path_option(r, arg, &r.opt.out_dir);
         },
     .help = {{S::batch, "    --out-dir <dir> put the --batch outputs in dir (created if missing)\n"}},
     .arg_name = "dir",
     .man = "With --batch, write the outputs into this folder, which is created when missing.",
     .man_default = "beside each input",
     .hint = ArgHint::directory,
     .follows_batch = true},
    {.names = "overwrite",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             r.batch_only_given = true;
             r.opt.overwrite = true;
             return Flow::next;
         },
     .help = {{S::batch, "    --overwrite     replace existing --batch outputs (default: skip them)\n"}},
     .man = "With --batch, replace outputs that exist instead of skipping their inputs. A sound file (WAV, AIFF, "
            "FLAC) is never overwritten by an encode.",
     .follows_batch = true},
    {.names = "jobs",
     .arg = A::value,
     .handler =
         [](OptionRun& r, const char* arg) {
             r.batch_only_given = true;
             // The count is checked as a whole number of at least 1, so 0 is refused and cannot be
             // used to ask for the default. The same check serves --threads.
             return count_option(r, arg, &r.opt.jobs);
         },
     .help = {{S::batch, "    --jobs <n>      run n --batch files at once (default: one per online core)\n"}},
     .arg_name = "n",
     .man = "With --batch, encode n files at once, each in its own encoder. Every output is the same as that of a "
            "one-file run; 1 keeps the order of the arguments.",
     .man_default = "the number of online cores",
     .follows_batch = true},
    {.names = "threads",
     .arg = A::value,
     .handler = [](OptionRun& r, const char* arg) { return count_option(r, arg, &r.opt.threads); },
     .help = {{S::batch, "    --threads <n>   use n threads for one file, same bytes as one (default 1)\n"}},
     .arg_name = "n",
     .man = "Use up to n threads for one file. Alone, the frame analysis (model, filterbank) and the ReplayGain "
            "analysis run beside the coding, from 3 threads the two channels of a granule are searched side by "
            "side, and the output is byte for byte that of one thread; with --segments, parts of the file are "
            "encoded at once.",
     .man_default = "1"},
    {.names = "segments",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             // Only records the wish to split the input. The number of threads comes from
             // --threads, in whichever order the two are given, so neither handler can check the
             // other.
             r.opt.segments = true;
             return Flow::next;
         },
     .help = {{S::batch,
               "    --segments      with --threads: cut inputs longer than 10 s into parts of\n"
               "                    10 s or more encoded at once and joined into one stream\n"
               "                    (output not byte-identical to one core)\n"}},
     .man = "With --threads, cut an input longer than 10 seconds into parts of at least 10 seconds at frame "
            "boundaries, encode the parts at once, each on its own encoder, and join them into one stream. The "
            "frame grid, encoder delay and padding, length, info tag and ReplayGain are those of the whole file, "
            "but the output is not byte-identical to a one-core encode: no frame borrows bits across a cut. "
            "Standard input, pipes and MPEG input are encoded in one piece, with a note. Not with --nogap, "
            "--batch or --decode."},

    // Verbosity
    {.names = "disptime",
     .arg = A::value,
     .handler =
         [](OptionRun& r, const char* arg) {
             // Text without a number stores an interval of 0 and a negative number is stored as it
             // is, since no range is checked at this point.
             r.opt.update_interval = static_cast<float>(text_to_double(arg));
             return Flow::next;
         },
     .help = {{S::verbosity, "    --disptime <arg>print progress report every arg seconds\n"}},
     .arg_name = "arg",
     .man = "Update the progress display every arg seconds.",
     .man_default = "every 50 frames"},
    {.letter = 'S',
     .arg = A::none,
     .handler = quiet,
     .help = {{S::verbosity, "    -S              don't print progress report, VBR histograms\n"}},
     .man = "Same as --silent."},
    {.names = "nohist",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             r.opt.show_histogram = false;
             return Flow::next;
         },
     .help = {{S::verbosity, "    --nohist        disable VBR histogram display\n"}},
     .man = "Show the progress without the VBR bitrate histogram."},
    {.names = "silent quiet",
     .arg = A::none,
     .handler = quiet,
     .help = {{S::verbosity,
               "    --silent        don't print anything on screen\n"
               "    --quiet         don't print anything on screen\n"}},
     .man = "Print nothing but errors."},
    {.names = "brief",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             // One scale serves all the verbosity options: 10 for silent, -5 here and -10 for
             // verbose, with lower values printing more. A new level has to fit into this order.
             r.opt.quiet_level = -5;
             return Flow::next;
         },
     .help = {{S::verbosity, "    --brief         print more useful information\n"}},
     .man = "Print what is printed by default, undoing an earlier --silent or --verbose."},
    {.names = "verbose",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             r.opt.quiet_level = -10;
             return Flow::next;
         },
     .help = {{S::verbosity, "    --verbose       print a lot of useful information\n"}},
     .man = "Print the encoder's whole configuration as well."},

    // Noise shaping
    {.letter = 'q',
     .arg = A::value,
     .handler =
         [](OptionRun& r, const char* arg) {
             // -q, -h and -f write the same setting, so the last one counts: "-h -q 5" ends at 5.
             // Only this handler needs the clamp, as the other two pass fixed values.
             enc_set_quality(r.gfp, clamp_digit(text_to_int(arg)));
             return Flow::next;
         },
     .help = {{S::noise_shaping,
               "    -q <arg>        <arg> = 0...9.  Default  -q 5 \n"
               "                    -q 0:  Highest quality, very slow \n"
               "                    -q 9:  Poor quality, but fast \n"}},
     .arg_name = "arg",
     .man = "Algorithm quality from 0 (best, slowest) to 9 (fastest); values outside are clamped. VBR limits it "
            "to 6 (old method) or 7 (new method).",
     .man_default = "3"},
    {.letter = 'h',
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             enc_set_quality(r.gfp, 2);
             return Flow::next;
         },
     .help = {{S::noise_shaping, "    -h              Same as -q 2.   Recommended.\n"}},
     .man = "Same as -q 2."},
    {.letter = 'f',
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             enc_set_quality(r.gfp, 7);
             return Flow::next;
         },
     .help = {{S::noise_shaping, "    -f              Same as -q 7.   Fast, ok quality\n"}},
     .man = "Same as -q 7."},

    // Bitrate modes: CBR, ABR and VBR entries interleave in the order of their sections.
    {.letter = 'v',
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             // Only constant bitrate is replaced. A mode chosen earlier stays, so "--vbr-new -v"
             // keeps the new method, and after --abr this option changes nothing. --vbr-old below
             // switches without that test.
             if (enc_get_rate_mode(r.gfp) == kCbr) enc_set_rate_mode(r.gfp, kVbrRh);
             return Flow::next;
         },
     .help = {{S::vbr, "    -v              use variable bitrate (VBR) (--vbr-old)\n"}},
     .man = "Variable bitrate with the old method, unless a VBR method is already chosen."},
    {.names = "vbr-old",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             enc_set_rate_mode(r.gfp, kVbrRh);
             return Flow::next;
         },
     .help = {{S::vbr, "    --vbr-old       use old variable bitrate (VBR) routine\n"}},
     .man = "Variable bitrate with the old method."},
    {.names = "vbr-new vbr-mtrh",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             enc_set_rate_mode(r.gfp, kVbrMtrh);
             return Flow::next;
         },
     .help = {{S::vbr, "    --vbr-new       use new variable bitrate (VBR) routine\n"}},
     .man = "Variable bitrate with the new, faster method."},
    {.letter = 'V',
     .arg = A::value,
     .handler =
         [](OptionRun& r, const char* arg) {
             // Sets the level in every case but changes the mode only from constant bitrate. So
             // "--vbr-new -V 2" and "-V 2 --vbr-new" both end with the new method at level 2.
             // After --abr the level is stored and the mode stays average bitrate.
             const int level = text_to_int(arg);
             if (enc_get_rate_mode(r.gfp) == kCbr) enc_set_rate_mode(r.gfp, kVbrRh);
             enc_set_vbr_level(r.gfp, clamp_digit(level));
             return Flow::next;
         },
     .help = {{S::vbr,
               "    -V n            quality setting for VBR.  default n={vbr_level}\n"
               "                    0=high quality,bigger files. 9=smaller files\n"}},
     .arg_name = "n",
     .man = "Variable bitrate at quality n, from 0 (best, largest files) to 9 (smallest); values outside are "
            "clamped. Uses the old method unless a VBR method is already chosen.",
     .man_default = "4"},
    {.letter = 'b',
     .arg = A::value,
     .handler =
         [](OptionRun& r, const char* arg) {
             // Writes the number to both settings because the meaning depends on the rate mode,
             // which a later option may still change: the first serves CBR and the second is the
             // floor for VBR and ABR. Storing both makes "-b 64 -V 2" and "-V 2 -b 64" equal.
             const int kbps = text_to_int(arg);
             enc_set_bitrate_kbps(r.gfp, kbps);
             enc_set_min_bitrate_kbps(r.gfp, kbps);
             return Flow::next;
         },
     .help = {{S::cbr, "    -b <bitrate>    set the bitrate in kbps, default 128 kbps\n"},
              {S::vbr, "    -b <bitrate>    specify minimum allowed bitrate, default  32 kbps\n"}},
     .arg_name = "bitrate",
     .man = "The bitrate in kbps: for CBR the bitrate of every frame, for VBR and ABR the lowest one allowed.",
     .man_default = "128 (CBR); the lowest rate of the MPEG version (VBR)"},
    {.names = "cbr",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             // Changes the mode alone and leaves a stored level or average rate in place. Order
             // matters here: "-V 2 --cbr" ends as constant bitrate, but in "--cbr -V 2" the second
             // option sees constant bitrate and switches to VBR again.
             enc_set_rate_mode(r.gfp, kCbr);
             return Flow::next;
         },
     .help = {{S::cbr, "    --cbr           enforce use of constant bitrate\n"}},
     .man = "Constant bitrate, also after options that chose another mode."},
    {.names = "abr",
     .arg = A::value,
     .handler =
         [](OptionRun& r, const char* arg) {
             // Unlike -V, this sets the mode whatever was chosen before, so "--vbr-new --abr 160"
             // ends as average bitrate.
             enc_set_rate_mode(r.gfp, kAbr);
             int kbps = text_to_int(arg);
             // From 8000 on the number is taken as bit/s and rounded to the nearest kbps: 128000
             // gives 128 and 8500 gives 9. The sum is formed in long long because adding 500 to a
             // value near INT_MAX would overflow int.
             if (kbps > 7999) kbps = static_cast<int>((static_cast<long long>(kbps) + 500) / 1000);
             // The limits apply after the conversion to kbps. 7999 is thus still read as kbps and
             // cut to 320, while 8000 becomes 8. Text without a number reads as 0 and is raised to
             // 8.
             if (kbps > 320) kbps = 320;
             if (kbps < 8) kbps = 8;
             enc_set_abr_target_kbps(r.gfp, kbps);
             return Flow::next;
         },
     .help = {{S::abr, "    --abr <bitrate> specify average bitrate desired (instead of quality)\n"}},
     .arg_name = "bitrate",
     .man = "Average bitrate in kbps, from 8 to 320 (values from 8000 on are taken as bit/s)."},
    {.letter = 'B',
     .arg = A::value,
     .handler =
         [](OptionRun& r, const char* arg) {
             enc_set_max_bitrate_kbps(r.gfp, text_to_int(arg));
             return Flow::next;
         },
     .help = {{S::vbr, "    -B <bitrate>    specify maximum allowed bitrate, default 320 kbps\n"}},
     .arg_name = "bitrate",
     .man = "The highest bitrate a VBR or ABR frame may use, in kbps.",
     .man_default = "the highest rate of the MPEG version"},
    {.letter = 'F',
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             // A switch without a value: the bitrate it enforces is the minimum stored by -b,
             // which may come before or after it.
             enc_set_enforce_min_bitrate(r.gfp, 1);
             return Flow::next;
         },
     .help = {{S::vbr,
               "    -F              strictly enforce the -b option, for use with players that\n"
               "                    do not support low bitrate mp3\n"}},
     .man = "Keep even silent VBR frames at or above the -b bitrate."},
    {.letter = 't',
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             // The letter has a meaning for encoding and one for decoding, and --decode may still
             // follow, so both settings are written now. This is also why the row has help lines
             // in two sections.
             enc_set_info_tag_enabled(r.gfp, 0);
             r.opt.no_wav_header = true;
             return Flow::next;
         },
     .help = {{S::operational, "    -t              disable writing wav header when using --decode\n"},
              {S::vbr, "    -t              disable writing the VBR informational tag\n"}},
     .man = "Write no info tag (the frame at the start of the stream that holds the length, seek table and "
            "gain); with --decode, write raw PCM without a WAV header."},
    {.names = "verify",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             r.opt.verify = true;
             return Flow::next;
         },
     .help = {{S::operational,
               "    --verify        decode the output while encoding, compare it with the input\n"
               "                    and report the SNR; exit status 1 on a mismatch\n"}},
     .man = "Decode the output with the built-in decoder while encoding and compare it with the input, the "
            "encoder delay removed. The signal-to-noise ratio is reported for each file; a decoder error or a "
            "stream other than the one the encoder meant to write ends the run with exit status 1 and the frame "
            "number."},
    {.letter = 'T',
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             // Reverses both settings of -t, including the one for decoding, and also raises the
             // flag that keeps the tag in a --nogap run.
             enc_set_info_tag_enabled(r.gfp, 1);
             r.opt.no_wav_header = false;
             r.tag_forced = true;
             return Flow::next;
         },
     .help = {{S::vbr, "    -T              enable and force writing the VBR informational tag\n"}},
     .man = "Write the info tag, also in a --nogap run."},
    {.names = "vorpa",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             enc_set_preset(r.gfp, 1000);
             return Flow::next;
         }},

    // PSY related
    {.names = "short",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             // --short and --noshort are the two values of one setting, so the later one wins.
             // --allshort writes a different setting, which this option does not reset.
             enc_set_long_blocks_only(r.gfp, 0);
             return Flow::next;
         },
     .help = {{S::psy, "    --short         use short blocks when appropriate\n"}},
     .man = "Use short blocks where the signal calls for them (the default)."},
    {.names = "noshort",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             enc_set_long_blocks_only(r.gfp, 1);
             return Flow::next;
         },
     .help = {{S::psy, "    --noshort       do not use short blocks\n"}},
     .man = "Use long blocks only."},
    {.names = "allshort",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             enc_set_short_blocks_only(r.gfp, 1);
             return Flow::next;
         },
     .help = {{S::psy, "    --allshort      use only short blocks\n"}},
     .man = "Use short blocks only."},
    {.names = "notemp",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             enc_set_temporal_masking(r.gfp, 0);
             return Flow::next;
         },
     .help = {{S::psy, "    --notemp        disable temporal masking effect\n"}},
     .man = "Leave temporal masking out of the psychoacoustic model."},
    {.names = "temporal-masking",
     .arg = A::value,
     .handler =
         [](OptionRun& r, const char* arg) {
             // Any number other than 0 switches the masking on, so 5 and -1 both store 1. Text
             // without a number reads as 0 and switches it off, as --notemp does.
             enc_set_temporal_masking(r.gfp, text_to_int(arg) != 0 ? 1 : 0);
             return Flow::next;
         }},
    {.names = "kpsafejoint",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             // ORs in the value 2, which is bit 1 and lies just below the dB fields that
             // add_kp_tuning places from bit 2 on. Reading the word back first keeps those fields.
             enc_set_kp_tuning_bits(r.gfp, enc_get_kp_tuning_bits(r.gfp) | 2);
             return Flow::next;
         },
     .help = {{S::psy, "    --kpsafejoint   safer joint stereo decisions\n"}},
     .man = "Choose mid/side stereo more cautiously."},
    {.names = "kpmsfix",
     .arg = A::value,
     .handler =
         [](OptionRun& r, const char* arg) {
             enc_set_kp_ms_fix(r.gfp, text_to_double(arg));
             return Flow::next;
         },
     .help = {{S::psy, "    --kpmsfix <arg> mid/side switching threshold [effective 0-3.5]\n"}},
     .arg_name = "arg",
     .man = "Threshold for switching to mid/side stereo; effective from 0 to 3.5."},
    {.names = "interch",
     .arg = A::value,
     .handler =
         [](OptionRun& r, const char* arg) {
             enc_set_interchannel_ratio(r.gfp, static_cast<float>(text_to_double(arg)));
             return Flow::next;
         },
     .help = {{S::psy, "    --interch x     adjust inter-channel masking ratio\n"}},
     .arg_name = "x",
     .man = "Ratio of the masking that one channel lends the other."},
    {.names = "kp-bass",
     .arg = A::value,
     .handler = [](OptionRun& r, const char* arg) { return add_kp_tuning(r, arg, 2); },
     .help = {{S::psy, "    --kp-bass <dB>  adjust masking for scalefactor bands 0-6 long, 0-5 short\n"}},
     .arg_name = "dB",
     .man = "Raise (positive) or lower the masking threshold of scalefactor bands 0-6 (long blocks) and 0-5 (short "
            "blocks) by this many dB, in quarter-dB steps from -8 to 7.75.",
     .man_default = "0"},
    {.names = "kp-alto",
     .arg = A::value,
     .handler = [](OptionRun& r, const char* arg) { return add_kp_tuning(r, arg, 8); },
     .help = {{S::psy, "    --kp-alto <dB>  adjust masking for scalefactor bands 7-13 long, 6-10 short\n"}},
     .arg_name = "dB",
     .man = "As --kp-bass for scalefactor bands 7-13 (long) and 6-10 (short).",
     .man_default = "0"},
    {.names = "kp-treble",
     .arg = A::value,
     .handler = [](OptionRun& r, const char* arg) { return add_kp_tuning(r, arg, 14); },
     .help = {{S::psy, "    --kp-treble <dB> adjust masking for scalefactor bands 14-21 long, 11-12 short\n"}},
     .arg_name = "dB",
     .man = "As --kp-bass for scalefactor bands 14-21 (long) and 11-12 (short).",
     .man_default = "0"},
    {.names = "kp-sfb21",
     .arg = A::value,
     .handler = [](OptionRun& r, const char* arg) { return add_kp_tuning(r, arg, 20); },
     .help = {{S::psy, "    --kp-sfb21 <dB> adjust masking for scalefactor band 21 long, 12 short\n"}},
     .arg_name = "dB",
     .man = "As --kp-bass for scalefactor band 21 (long) and 12 (short).",
     .man_default = "0"},
    {.names = "kpvudarez",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             // Selects the model kind without a file; --kpvudarez2 selects the same kind and hands
             // over an opened tuning file as well.
             enc_set_psy_model_kind(r.gfp, 2);
             return Flow::next;
         }},
    {.names = "kpvudarez2", .arg = A::value, .handler = tuning_file, .hint = ArgHint::file},
    {.names = "athaa-sensitivity",
     .arg = A::value,
     .handler =
         [](OptionRun& r, const char* arg) {
             enc_set_ath_adjust_sensitivity_db(r.gfp, static_cast<float>(text_to_double(arg)));
             return Flow::next;
         }},

    // Experimental
    {.letter = 'X',
     .arg = A::value,
     .handler = noise_measurements,
     .help = {{S::experimental,
               "    -X n[,m]        selects between different noise measurements\n"
               "                    n for long block, m for short. if m is omitted, m = n\n"}},
     .arg_name = "n[,m]",
     .man = "Noise measurement n for long blocks and m for short ones (m = n when left out)."},
    {.letter = 'Y',
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             enc_set_experimental_y(r.gfp, 1);
             return Flow::next;
         },
     .help = {{S::experimental,
               "    -Y              lets the encoder leave the highest scalefactor band\n"
               "                    unpadded when that saves bits\n"}},
     .man = "Let the encoder leave the highest scalefactor band unpadded when that saves bits."},
    {.letter = 'Z',
     .arg = A::optional_number,
     .handler =
         [](OptionRun& r, const char* arg) {
             // The argument is optional and may be null, so it is tested before reads_as_int
             // dereferences it. Without a number the value is 1; with one it is that number, so
             // "-Z 0" stores 0.
             enc_set_retired_z(r.gfp, arg && reads_as_int(arg) ? text_to_int(arg) : 1);
             return Flow::next;
         },
     .help = {{S::experimental, "    -Z [n]          currently no effects\n"}},
     .arg_name = "n",
     .man = "Accepted for old scripts; no effect."},

    // Stream
    {.letter = 'e',
     .arg = A::value,
     .handler = emphasis_letter,
     .help = {{S::stream, "    -e <emp>        de-emphasis n/5/c  (obsolete)\n"}},
     .arg_name = "emp",
     .man = "Mark the stream's emphasis: n (none), 5 (50/15 microseconds) or c (CCITT J.17).",
     .man_default = "n",
     .choices = "n 5 c"},
    {.letter = 'c',
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             enc_set_copyright(r.gfp, 1);
             return Flow::next;
         },
     .help = {{S::stream, "    -c              mark as copyright\n"}},
     .man = "Set the copyright bit of every frame."},
    {.letter = 'o',
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             // The switch works in the negative: giving it clears the original mark, so the setter
             // gets 0 where the neighbouring stream options pass 1.
             enc_set_original(r.gfp, 0);
             return Flow::next;
         },
     .help = {{S::stream, "    -o              mark as non-original\n"}},
     .man = "Clear the original bit of every frame."},
    {.letter = 'p',
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             enc_set_crc_enabled(r.gfp, 1);
             return Flow::next;
         },
     .help = {{S::stream, "    -p              error protection.  adds 16 bit checksum to every frame\n"}},
     .man = "Add a 16-bit CRC to every frame."},
    {.names = "nores",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             enc_set_no_reservoir(r.gfp, 1);
             return Flow::next;
         },
     .help = {{S::stream, "    --nores         disable the bit reservoir\n"}},
     .man = "Do not let a frame use bits left over by earlier frames."},
    {.names = "strictly-enforce-ISO",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             enc_set_strictly_enforce_iso(r.gfp, 1);
             return Flow::next;
         },
     .help = {{S::stream, "    --strictly-enforce-ISO   comply as much as possible to ISO MPEG spec\n"}},
     .man = "Keep to the strictest reading of the MPEG audio format, at some cost in quality."},
    {.names = "noasm",
     .arg = A::value,
     .handler =
         [](OptionRun& r, const char* what) {
             // The names are compared exactly, in lower case, and map to the numbers 1 to 3 with 0
             // to switch the extension off. Any other word, "SSE" included, changes nothing and
             // prints nothing. Repeating the option turns off several extensions.
             if (std::strcmp(what, "mmx") == 0) enc_set_cpu_extension(r.gfp, 1, 0);
             else if (std::strcmp(what, "3dnow") == 0) enc_set_cpu_extension(r.gfp, 2, 0);
             else if (std::strcmp(what, "sse") == 0) enc_set_cpu_extension(r.gfp, 3, 0);
             return Flow::next;
         },
     .choices = "mmx 3dnow sse"},

    // Filters
    {.letter = 'k',
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             // -1 goes to the same two settings that --lowpass and --highpass write, and
             // filter_cutoff cannot produce that value. A cutoff given after -k replaces the -1
             // for its own filter, while one given before it is lost.
             enc_set_lowpass_hz(r.gfp, -1);
             enc_set_highpass_hz(r.gfp, -1);
             return Flow::next;
         },
     .help = {{S::filter,
               "    -k              keep ALL frequencies (disables all filters),\n"
               "                    can cause ringing and twinkling\n"}},
     .man = "Keep all frequencies: no lowpass and no highpass filter."},
    {.names = "lowpass",
     .arg = A::value,
     .handler = [](OptionRun& r, const char* arg) { return filter_cutoff(r, arg, true); },
     .help = {{S::filter, "    --lowpass <freq>        frequency(kHz), lowpass filter cutoff above freq\n"}},
     .arg_name = "freq",
     .man = "Lowpass filter cutoff in kHz (from 50 on, in Hz).",
     .man_default = "chosen by bitrate or VBR quality"},
    {.names = "lowpass-width",
     .arg = A::value,
     .handler = [](OptionRun& r, const char* arg) { return filter_width(r, arg, true); },
     .help = {{S::filter, "    --lowpass-width <freq>  frequency(kHz) - default 15% of lowpass freq\n"}},
     .arg_name = "freq",
     .man = "Width of the lowpass transition band in kHz.",
     .man_default = "15% of the lowpass frequency"},
    {.names = "highpass",
     .arg = A::value,
     .handler = [](OptionRun& r, const char* arg) { return filter_cutoff(r, arg, false); },
     .help = {{S::filter, "    --highpass <freq>       frequency(kHz), highpass filter cutoff below freq\n"}},
     .arg_name = "freq",
     .man = "Highpass filter cutoff in kHz (from 16 on, in Hz).",
     .man_default = "none"},
    {.names = "highpass-width",
     .arg = A::value,
     .handler = [](OptionRun& r, const char* arg) { return filter_width(r, arg, false); },
     .help = {{S::filter, "    --highpass-width <freq> frequency(kHz) - default 15% of highpass freq\n"}},
     .arg_name = "freq",
     .man = "Width of the highpass transition band in kHz.",
     .man_default = "15% of the highpass frequency"},
    {.names = "resample",
     .arg = A::value,
     .handler = resample,
     .help = {{S::filter, "    --resample <sfreq>  sampling frequency of output file(kHz)- default=automatic\n"}},
     .arg_name = "sfreq",
     .man = "Sample rate of the output in kHz: 8, 11.025, 12, 16, 22.05, 24, 32, 44.1 or 48 (or the same in Hz).",
     .man_default = "the input's rate, or a lower one the bitrate suits better",
     .choices = "8 11.025 12 16 22.05 24 32 44.1 48"},

    // ID3
    {.names = "tt",
     .arg = A::value,
     .handler =
         [](OptionRun& r, const char* arg) {
             // Title, artist, album, year and comment are handed on as typed, with no length or
             // range check in their handlers. Only the track number and the genre have handlers
             // that can refuse a value.
             id3_set_title(r.gfp, arg);
             return Flow::next;
         },
     .help = {{S::id3, "    --tt <title>    audio/song title (max 30 chars for version 1 tag)\n"}},
     .arg_name = "title",
     .man = "Title (30 characters fit in the version 1 tag)."},
    {.names = "ta",
     .arg = A::value,
     .handler =
         [](OptionRun& r, const char* arg) {
             id3_set_artist(r.gfp, arg);
             return Flow::next;
         },
     .help = {{S::id3, "    --ta <artist>   audio/song artist (max 30 chars for version 1 tag)\n"}},
     .arg_name = "artist",
     .man = "Artist (30 characters fit in the version 1 tag)."},
    {.names = "tl",
     .arg = A::value,
     .handler =
         [](OptionRun& r, const char* arg) {
             id3_set_album(r.gfp, arg);
             return Flow::next;
         },
     .help = {{S::id3, "    --tl <album>    audio/song album (max 30 chars for version 1 tag)\n"}},
     .arg_name = "album",
     .man = "Album (30 characters fit in the version 1 tag)."},
    {.names = "ty",
     .arg = A::value,
     .handler =
         [](OptionRun& r, const char* arg) {
             id3_set_year(r.gfp, arg);
             return Flow::next;
         },
     .help = {{S::id3, "    --ty <year>     audio/song year of issue (1 to 9999)\n"}},
     .arg_name = "year",
     .man = "Year of issue, 1 to 9999."},
    {.names = "tc",
     .arg = A::value,
     .handler =
         [](OptionRun& r, const char* arg) {
             id3_set_comment(r.gfp, arg);
             return Flow::next;
         },
     .help = {{S::id3, "    --tc <comment>  user-defined text (max 30 chars for v1 tag, 28 for v1.1)\n"}},
     .arg_name = "comment",
     .man = "Comment (30 characters fit in the version 1 tag, 28 with a track number)."},
    {.names = "tn",
     .arg = A::value,
     .handler = track_number,
     .help = {{S::id3, "    --tn <track>    audio/song track number (1 to 255, creates v1.1 tag)\n"}},
     .arg_name = "track",
     .man = "Track number, 1 to 255."},
    {.names = "tg",
     .arg = A::value,
     .handler = genre,
     .help = {{S::id3, "    --tg <genre>    audio/song genre (name or number in list)\n"}},
     .arg_name = "genre",
     .man = "Genre, by name or number from --genre-list."},
    {.names = "ti",
     .arg = A::value,
     .handler = [](OptionRun& r, const char* arg) { return path_option(r, arg, &r.opt.cover_art_path); },
     .help = {{S::id3, "    --ti <file>     front cover image, JPEG or PNG, up to 16 MB\n"}},
     .arg_name = "file",
     .man = "Front cover image for the version 2 tag: a JPEG or PNG file of at most 16 MB. It makes the version 2 "
            "tag due.",
     .hint = ArgHint::file},
    {.names = "add-id3v2",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             id3_add_v2(r.gfp);
             return Flow::next;
         },
     .help = {{S::id3, "    --add-id3v2     force addition of version 2 tag\n"}},
     .man = "Write a version 2 tag even when the fields fit in a version 1 tag."},
    {.names = "id3v1-only",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             id3_v1_only(r.gfp);
             return Flow::next;
         },
     .help = {{S::id3, "    --id3v1-only    add only a version 1 tag\n"}},
     .man = "Write only a version 1 tag."},
    {.names = "id3v2-only",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             id3_v2_only(r.gfp);
             return Flow::next;
         },
     .help = {{S::id3, "    --id3v2-only    add only a version 2 tag\n"}},
     .man = "Write only a version 2 tag."},
    {.names = "space-id3v1",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             id3_space_v1(r.gfp);
             return Flow::next;
         },
     .help = {{S::id3, "    --space-id3v1   pad version 1 tag with spaces instead of nulls\n"}},
     .man = "Pad the fields of the version 1 tag with spaces instead of zero bytes."},
    {.names = "pad-id3v2",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             id3_pad_v2(r.gfp);
             return Flow::next;
         },
     .help = {{S::id3, "    --pad-id3v2     pad version 2 tag with extra 128 bytes\n"}},
     .man = "Add 128 bytes of padding to the version 2 tag."},
    {.names = "genre-list",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             // The list goes to standard output through print_genre. Ending with kParseTextShown
             // stops the parse, so options and files after this one are not looked at.
             id3_genre_list(print_genre, nullptr);
             return r.finish_with(kParseTextShown);
         },
     .help = {{S::id3, "    --genre-list    print alphabetically sorted ID3 genre list and exit\n"}},
     .man = "Print the genres with their numbers, sorted by name, and exit."},
    {.names = "ignore-tag-errors",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             // track_number and genre read this flag while they run, so it has no effect on a tag
             // option that was already handled.
             r.opt.ignore_tag_errors = true;
             return Flow::next;
         },
     .help = {{S::id3, "    --ignore-tag-errors  ignore errors in values passed for tags\n"}},
     .man = "Store a bad track number or genre as best it can be (genre Other) instead of stopping. It must come "
            "before the tag options."},

    // Help and information (not in --longhelp)
    {.names = "help usage",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             // The help gets the VBR level as it stands now and not a fixed default, so a -V
             // earlier on the command line affects the number that is passed. The output goes to
             // standard output because the user asked for it.
             print_help(stdout, r.program, r.gfp.vbr_level);
             return r.finish_with(kParseTextShown);
         },
     .man = "Print the common options and exit."},
    {.names = "longhelp",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             print_long_help(stdout, r.program, r.gfp.vbr_level, false);
             return r.finish_with(kParseTextShown);
         },
     .man = "Print all options and exit."},
    {.names = "?",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             // The long form --? differs from --longhelp only in the last argument passed to
             // print_long_help.
             print_long_help(stdout, r.program, r.gfp.vbr_level, true);
             return r.finish_with(kParseTextShown);
         }},
    {.letter = '?',
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             // The letter form -? prints the same long help as --longhelp but to standard error,
             // and ends the parse as an error and not as text that was asked for.
             print_long_help(stderr, r.program, r.gfp.vbr_level, false);
             return r.finish_with(kParseError);
         }},
    {.names = "version license",
     .arg = A::none,
     .handler =
         [](OptionRun& r, const char*) {
             print_version_banner(stdout);
             print_license(stdout);
             return r.finish_with(kParseTextShown);
         },
     .man = "Print the version and the licence conditions and exit."},
    {.letter = 'd',
     .arg = A::none,
     .handler =
         [](OptionRun&, const char*) {
             // The letter is still accepted so that a command line containing it goes on working:
             // it prints the warning, changes no setting and continues with the next option.
             std::fprintf(parser_messages(), "WARNING: -d is obsolete.\n");
             return Flow::next;
         }},
};

// One row per help section: its key, a heading laid out for the help screen, a plain heading, a
// closing note and what comes after the section. Every section that the option rows above refer to
// has its row here; an option placed in a new section needs one too. Only the ID3 section carries
// a note.
constexpr HelpSectionInfo kSections[] = {
    {S::input, "  Input options:\n", "Input", "", SectionEnd::pause},
    {S::operational, "  Operational options:\n", "Operation", "", SectionEnd::pause},
    {S::batch, "  Batch and multi-core options:\n", "Batch and multi-core", "", SectionEnd::blank},
    {S::verbosity, "  Verbosity:\n", "Verbosity", "", SectionEnd::blank},
    {S::noise_shaping, "  Noise shaping & psycho acoustic algorithms:\n", "Noise shaping", "", SectionEnd::pause},
    {S::cbr, "  CBR (constant bitrate, the default) options:\n", "Constant bitrate (the default)", "",
     SectionEnd::blank},
    {S::abr, "  ABR options:\n", "Average bitrate", "", SectionEnd::blank},
    {S::vbr, "  VBR options:\n", "Variable bitrate", "", SectionEnd::pause},
    {S::psy, "  PSY related:\n", "Psychoacoustic model", "", SectionEnd::blank},
    {S::experimental, "  experimental switches:\n", "Experimental", "", SectionEnd::pause},
    {S::stream, "  MP3 header/stream options:\n", "Stream", "", SectionEnd::blank},
    {S::filter, "  Filter options:\n", "Filters", "", SectionEnd::pause},
    {S::id3, "  ID3 tag options:\n", "ID3 tags",
     "\n"
     "    Note: A version 2 tag will NOT be added unless one of the input fields\n"
     "    won't fit in a version 1 tag (e.g. the title string is longer than 30\n"
     "    characters), or the '--add-id3v2' or '--id3v2-only' options are used,\n"
     "    or output is redirected to stdout.\n",
     SectionEnd::none},
};

}  // namespace

// The span refers to a constant array with static storage, so it stays valid for the whole run and
// can be kept without a copy. The same holds for the sections below and for the rows that the two
// lookups return.
std::span<const OptionSpec> option_table() { return kOptions; }
std::span<const HelpSectionInfo> help_sections() { return kSections; }

// Finds a row by its full long name, ignoring case. Abbreviations are not accepted. On success
// canonical, when not null, gets the spelling from the table: for "strictly-enforce-iso" it is
// "strictly-enforce-ISO". Handlers that compare names exactly rely on that kind of fixed spelling.
// If nothing matches, the result is null and canonical is left untouched.
const OptionSpec* find_long_option(std::string_view name, std::string_view* canonical) {
    for (const OptionSpec& spec : kOptions) {
        const OptionSpec* found = nullptr;
        // A row can hold several names in one string, such as "preset alt-preset", so each is
        // tried in turn. The callback cannot leave the loop early; the test of found makes it
        // ignore the names that follow a match.
        for_each_long_name(spec, [&](std::string_view candidate) {
            // Comparing the sizes first keeps "scale" from matching the start of "scale-l". It
            // also bounds strncasecmp, since neither view has to end in a zero byte.
            if (!found && candidate.size() == name.size() &&
                strncasecmp(candidate.data(), name.data(), name.size()) == 0) {
                found = &spec;
                // The view points into the table's own text and not at the caller's name, so it
                // outlives the command-line word that was looked up.
                if (canonical) *canonical = candidate;
            }
        });
        // Rows are searched from the top and the first match wins, so a name that was repeated
        // further down the table would never be reached.
        if (found) return found;
    }
    return nullptr;
}

// Letters are compared with case, unlike long names, because -v and -V, or -b and -B, are
// different options. The test for the zero byte keeps such a letter from matching a row that has
// only long names. An unknown letter gives null, which the caller has to check.
const OptionSpec* find_letter_option(char letter) {
    for (const OptionSpec& spec : kOptions)
        if (spec.letter == letter && letter != '\0') return &spec;
    return nullptr;
}

}  // namespace tuvo::fe
