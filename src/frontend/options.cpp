#include "frontend/options.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "encoder/id3.h"
#include "frontend/help.h"
#include "frontend/sound_in.h"
#include "tuvo/encoder.h"

namespace tuvo::fe {

namespace {

// Number reading with the semantics of the C text-to-number routines
// (leading blanks, leading digits only, 0 when there are none), but without
// their undefined behaviour on overflow.
int text_to_int(const char* s) {
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(s, &end, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

double text_to_double(const char* s) { return std::strtod(s, nullptr); }

// Does the text start with something the integer reader accepts?
bool reads_as_int(const char* s) {
    char* end = nullptr;
    std::strtoll(s, &end, 10);
    return end != s;
}

// Truncation toward zero that stays defined for any double.
int truncate_to_int(double v) {
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(v);
}

bool is_separator(char c) { return c == '/' || c == '\\' || c == ':'; }

void append_clipped(std::string& s, std::string_view tail) {
    s.append(tail);
    if (s.size() > static_cast<size_t>(kMaxDerivedNameLength)) s.resize(kMaxDerivedNameLength);
}

void print_genre(int number, const char* name, void*) { std::printf("%3d %s\n", number, name); }

// Packs a masking adjustment in dB as a 6-bit two's complement field of
// quarter decibels.
int kp_tuning_field(double db) {
    int k = truncate_to_int(db * 4.0);
    if (k < -32) k = -32;
    if (k > 31) k = 31;
    if (k < 0) k += 64;
    return k;
}

// Frequency options: the value is taken as Hz from hz_threshold on, as kHz
// below it.
int frequency_to_hz(double f, double hz_threshold) {
    return f >= hz_threshold ? truncate_to_int(f + 0.5) : truncate_to_int(f * 1000.0 + 0.5);
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

const char* const kMpegInputMessage =
    "\nError: input cannot be MPEG when %s is used\n\n"
    "%s requires decoding of MPEG *output* on the fly which\n"
    "cannot be performed simultaneously with decoding MPEG *input*.\n\n"
    "Use a plain .wav file as input with %s.\n";

// One run of the parser. Kept in a record so the option handlers can share
// the run's state without a long argument list.
class Parser {
public:
    Parser(EncoderParams& gfp, FrontEndOptions& opt, int argc, const char* const* argv, int nogap_capacity,
           bool from_environment)
        : gfp_(gfp), opt_(opt), argc_(argc), argv_(argv), nogap_capacity_(nogap_capacity),
          from_environment_(from_environment), program_(argc > 0 && argv[0] ? argv[0] : "tuvo") {}

    int run(int* nogap_count);

private:
    // Result of one option: go on, leave the loop (an error, printed with the
    // usage at the end), or return this value at once.
    enum class Flow { next, stop_error, return_now };

    const char* next_word() {
        if (index_ + 1 < argc_) return argv_[++index_] ? argv_[index_] : "";
        return "";
    }

    Flow file_name(const char* word);
    Flow long_option(const char* name);
    Flow letter_options(const char* letters);
    Flow preset_words();

    Flow finish_with(int result) {
        result_ = result;
        return Flow::return_now;
    }

    EncoderParams& gfp_;
    FrontEndOptions& opt_;
    const int argc_;
    const char* const* argv_;
    const int nogap_capacity_;
    const bool from_environment_;
    const char* const program_;
    int index_ = 0;
    int result_ = kParseOk;

    bool nogap_mode_ = false;
    bool tag_forced_ = false;
    bool downmix_ = false;
    bool no_replaygain_ = false;
    bool input_given_ = false;  // an input path or a gapless file
    bool input_slot_used_ = false;
    bool output_slot_used_ = false;
    int nogap_count_ = 0;
};

Parser::Flow Parser::file_name(const char* word) {
    if (nogap_mode_ && std::strcmp(word, "-") != 0) {
        if (static_cast<int>(opt_.nogap_inputs.size()) >= nogap_capacity_) {
            std::fprintf(stderr,
                         "Error: 'nogap option'.  Calling program does not allow nogap option, or\n"
                         "you have exceeded maximum number of input files for the nogap option\n");
            nogap_count_ = -1;
            return finish_with(kParseError);
        }
        opt_.nogap_inputs.push_back(clip_path(word));
        input_given_ = true;
        return Flow::next;
    }
    if (!input_slot_used_) {
        opt_.input_path = clip_path(word);
        input_slot_used_ = true;
        input_given_ = true;
        return Flow::next;
    }
    if (!output_slot_used_) {
        opt_.output_path = clip_path(word);
        output_slot_used_ = true;
        return Flow::next;
    }
    std::fprintf(stderr, "%s: excess arg %s\n", program_, word);
    return Flow::stop_error;
}

Parser::Flow Parser::letter_options(const char* letters) {
    for (const char* p = letters; *p != '\0'; ++p) {
        const char c = *p;
        // Letters with an argument take the rest of the word, or else the
        // next word; either way the word ends here.
        auto argument = [&]() -> const char* {
            const char* rest = p + 1;
            p += std::strlen(p) - 1;  // leave the loop after this letter
            return *rest != '\0' ? rest : next_word();
        };
        switch (c) {
            case '?':
                print_long_help(stderr, program_, gfp_.vbr_level, false);
                return finish_with(kParseError);
            case 'a':
                enc_set_mode(gfp_, kMono);
                downmix_ = true;
                break;
            case 'b': {
                const int kbps = text_to_int(argument());
                enc_set_bitrate_kbps(gfp_, kbps);
                enc_set_min_bitrate_kbps(gfp_, kbps);
                break;
            }
            case 'B':
                enc_set_max_bitrate_kbps(gfp_, text_to_int(argument()));
                break;
            case 'c':
                enc_set_copyright(gfp_, 1);
                break;
            case 'd':
                std::fprintf(stderr, "WARNING: -d is obsolete.\n");
                break;
            case 'e': {
                const char* arg = argument();
                switch (arg[0]) {
                    case 'n': enc_set_emphasis(gfp_, 0); break;
                    case '5': enc_set_emphasis(gfp_, 1); break;
                    case 'c': enc_set_emphasis(gfp_, 3); break;
                    default:
                        std::fprintf(stderr, "%s: -e emp must be n/5/c not %s\n", program_, arg);
                        return Flow::stop_error;
                }
                break;
            }
            case 'f':
                enc_set_quality(gfp_, 7);
                break;
            case 'F':
                enc_set_enforce_min_bitrate(gfp_, 1);
                break;
            case 'h':
                enc_set_quality(gfp_, 2);
                break;
            case 'k':
                enc_set_lowpass_hz(gfp_, -1);
                enc_set_highpass_hz(gfp_, -1);
                break;
            case 'm': {
                const char* arg = argument();
                switch (arg[0]) {
                    case 's': enc_set_mode(gfp_, kStereo); break;
                    case 'j':
                    case 'a': enc_set_mode(gfp_, kJointStereo); break;
                    case 'f':
                        enc_set_ms_forced(gfp_, 1);
                        enc_set_mode(gfp_, kJointStereo);
                        break;
                    case 'd': enc_set_mode(gfp_, kDualChannel); break;
                    case 'm': enc_set_mode(gfp_, kMono); break;
                    default:
                        std::fprintf(stderr, "%s: -m mode must be s/d/j/f/m not %s\n", program_, arg);
                        return Flow::stop_error;
                }
                break;
            }
            case 'o':
                enc_set_original(gfp_, 0);
                break;
            case 'p':
                enc_set_crc_enabled(gfp_, 1);
                break;
            case 'q': {
                int q = text_to_int(argument());
                if (q < 0) q = 0;
                if (q > 9) q = 9;
                enc_set_quality(gfp_, q);
                break;
            }
            case 'r':
                opt_.input_format = InputFormat::raw;
                break;
            case 's': {
                const double v = text_to_double(argument());
                enc_set_input_rate(gfp_, v > 192.0 ? truncate_to_int(v + 0.5) : truncate_to_int(v * 1000.0 + 0.5));
                break;
            }
            case 'S':
                opt_.quiet_level = 10;
                break;
            case 't':
                enc_set_info_tag_enabled(gfp_, 0);
                opt_.no_wav_header = true;
                break;
            case 'T':
                enc_set_info_tag_enabled(gfp_, 1);
                opt_.no_wav_header = false;
                tag_forced_ = true;
                break;
            case 'v':
                if (enc_get_rate_mode(gfp_) == kCbr) enc_set_rate_mode(gfp_, kVbrRh);
                break;
            case 'V': {
                int level = text_to_int(argument());
                if (enc_get_rate_mode(gfp_) == kCbr) enc_set_rate_mode(gfp_, kVbrRh);
                if (level < 0) level = 0;
                if (level > 9) level = 9;
                enc_set_vbr_level(gfp_, level);
                break;
            }
            case 'x':
                opt_.swap_bytes = true;
                break;
            case 'X': {
                int n = 0, m = 0;
                const int got = std::sscanf(argument(), "%d,%d", &n, &m);
                // Without a number nothing is stored.
                if (got >= 1) {
                    if (got == 1) m = n;
                    enc_set_quantization_comparison(gfp_, n);
                    enc_set_quantization_comparison_short(gfp_, m);
                }
                break;
            }
            case 'Y':
                enc_set_experimental_y(gfp_, 1);
                break;
            case 'Z': {
                // The argument is optional: the next word is taken only when
                // it reads as a number.
                int n = 1;
                const char* rest = p + 1;
                if (*rest != '\0') {
                    p += std::strlen(p) - 1;
                    if (!reads_as_int(rest)) n = 1;
                    else n = text_to_int(rest);
                } else if (index_ + 1 >= argc_) {
                    n = 1;
                } else if (argv_[index_ + 1] && reads_as_int(argv_[index_ + 1])) {
                    n = text_to_int(argv_[++index_]);
                }
                enc_set_retired_z(gfp_, n);
                break;
            }
            default:
                std::fprintf(stderr, "%s: unrec option %c\n", program_, c);
                return Flow::stop_error;
        }
    }
    return Flow::next;
}

Parser::Flow Parser::preset_words() {
    bool fast = false, cbr = false;
    const char* word = "";
    while (index_ + 1 < argc_) {
        const char* w = argv_[++index_];
        if (!w) w = "";
        if (std::strcmp(w, "fast") == 0) {
            fast = true;
        } else if (std::strcmp(w, "cbr") == 0) {
            cbr = true;
        } else {
            word = w;
            break;
        }
    }
    const int r = apply_preset_word(gfp_, program_, fast, cbr, word);
    if (r < 0) return finish_with(r);
    return Flow::next;
}

Parser::Flow Parser::long_option(const char* name) {
    auto is = [name](const char* candidate) { return strcasecmp(name, candidate) == 0; };

    if (is("resample")) {
        double v = text_to_double(next_word());
        if (v >= 1000.0) v /= 1000.0;
        int hz = 0;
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
            default: std::fprintf(stderr, "Illegal resample frequency: %.3f kHz\n", v); break;
        }
        enc_set_output_rate(gfp_, hz);
    } else if (is("vbr-old")) {
        enc_set_rate_mode(gfp_, kVbrRh);
    } else if (is("vbr-new") || is("vbr-mtrh")) {
        enc_set_rate_mode(gfp_, kVbrMtrh);
    } else if (is("cbr")) {
        enc_set_rate_mode(gfp_, kCbr);
    } else if (is("abr")) {
        enc_set_rate_mode(gfp_, kAbr);
        int kbps = text_to_int(next_word());
        if (kbps > 7999) kbps = static_cast<int>((static_cast<long long>(kbps) + 500) / 1000);
        if (kbps > 320) kbps = 320;
        if (kbps < 8) kbps = 8;
        enc_set_abr_target_kbps(gfp_, kbps);
    } else if (is("vorpa")) {
        enc_set_preset(gfp_, 1000);
    } else if (is("bitwidth")) {
        opt_.raw_bitwidth = text_to_int(next_word());
    } else if (is("signed")) {
        opt_.raw_signed = 1;
    } else if (is("unsigned")) {
        opt_.raw_signed = 0;
    } else if (is("little-endian")) {
        opt_.raw_big_endian = 0;
    } else if (is("big-endian")) {
        opt_.raw_big_endian = 1;
    } else if (is("mp1input")) {
        opt_.input_format = InputFormat::mp1;
    } else if (is("mp2input")) {
        opt_.input_format = InputFormat::mp2;
    } else if (is("mp3input")) {
        opt_.input_format = InputFormat::mp3;
    } else if (is("ogginput")) {
        std::fprintf(stderr, "sorry, vorbis support in TUVO is deprecated.\n");
        return finish_with(kParseError);
    } else if (is("phone") || is("voice") || is("radio") || is("tape") || is("cd") || is("studio")) {
        static const char* const kWords[] = {"phone", "voice", "radio", "tape", "cd", "studio"};
        const char* word = "";
        for (const char* w : kWords)
            if (is(w)) word = w;
        const int r = apply_preset_word(gfp_, program_, false, false, word);
        if (r < 0) return finish_with(r);
        std::fprintf(stderr, "Warning: --%s is deprecated, use --preset %s instead!", word, word);
    } else if (is("noshort")) {
        enc_set_long_blocks_only(gfp_, 1);
    } else if (is("short")) {
        enc_set_long_blocks_only(gfp_, 0);
    } else if (is("allshort")) {
        enc_set_short_blocks_only(gfp_, 1);
    } else if (is("decode")) {
        enc_set_decode_requested(gfp_, 1);
    } else if (is("decode-mp3delay")) {
        opt_.mp3_delay = text_to_int(next_word());
        opt_.mp3_delay_set = true;
    } else if (is("nores")) {
        enc_set_no_reservoir(gfp_, 1);
    } else if (is("strictly-enforce-ISO")) {
        enc_set_strictly_enforce_iso(gfp_, 1);
    } else if (is("scale")) {
        enc_set_scale(gfp_, static_cast<float>(text_to_double(next_word())));
    } else if (is("scale-l")) {
        enc_set_scale_l(gfp_, static_cast<float>(text_to_double(next_word())));
    } else if (is("scale-r")) {
        enc_set_scale_r(gfp_, static_cast<float>(text_to_double(next_word())));
    } else if (is("noasm")) {
        const char* what = next_word();
        if (std::strcmp(what, "mmx") == 0) enc_set_cpu_extension(gfp_, 1, 0);
        else if (std::strcmp(what, "3dnow") == 0) enc_set_cpu_extension(gfp_, 2, 0);
        else if (std::strcmp(what, "sse") == 0) enc_set_cpu_extension(gfp_, 3, 0);
    } else if (is("freeformat")) {
        enc_set_freeformat(gfp_, 1);
    } else if (is("replaygain-fast")) {
        enc_set_replaygain_analysis(gfp_, 1);
    } else if (is("replaygain-accurate")) {
        enc_set_clip_detect_decode(gfp_, 1);
        enc_set_replaygain_analysis(gfp_, 1);
    } else if (is("noreplaygain")) {
        no_replaygain_ = true;
        enc_set_replaygain_analysis(gfp_, 0);
    } else if (is("clipdetect")) {
        opt_.clip_detect = true;
        enc_set_clip_detect_decode(gfp_, 1);
    } else if (is("nohist")) {
        opt_.show_histogram = false;
    } else if (is("tt")) {
        id3_set_title(gfp_, next_word());
    } else if (is("ta")) {
        id3_set_artist(gfp_, next_word());
    } else if (is("tl")) {
        id3_set_album(gfp_, next_word());
    } else if (is("ty")) {
        id3_set_year(gfp_, next_word());
    } else if (is("tc")) {
        id3_set_comment(gfp_, next_word());
    } else if (is("tn")) {
        const char* arg = next_word();
        if (!opt_.ignore_tag_errors && arg[0] != '\0' &&
            static_cast<unsigned>(text_to_int(arg)) > 255u) {
            if (opt_.quiet_level <= kQuietInfoMax)
                std::fprintf(stderr, "The track number has to be between 0 and 255.\n");
            return finish_with(kParseError);
        }
        id3_set_track(gfp_, arg);
    } else if (is("tg")) {
        const char* arg = next_word();
        if (id3_set_genre(gfp_, arg) != 0) {
            if (!opt_.ignore_tag_errors) {
                std::fprintf(stderr, "Unknown genre: '%s'.  Specify genre name or number\n", arg);
                return finish_with(kParseError);
            }
            if (opt_.quiet_level <= kQuietInfoMax)
                std::fprintf(stderr, "Unknown genre: '%s'.  Setting to 'Other'\n", arg);
            id3_set_genre(gfp_, "other");
        }
    } else if (is("add-id3v2")) {
        id3_add_v2(gfp_);
    } else if (is("id3v1-only")) {
        id3_v1_only(gfp_);
    } else if (is("id3v2-only")) {
        id3_v2_only(gfp_);
    } else if (is("space-id3v1")) {
        id3_space_v1(gfp_);
    } else if (is("pad-id3v2")) {
        id3_pad_v2(gfp_);
    } else if (is("genre-list")) {
        id3_genre_list(print_genre, nullptr);
        return finish_with(kParseTextShown);
    } else if (is("lowpass") || is("highpass")) {
        const bool low = is("lowpass");
        const double f = text_to_double(next_word());
        // Written so that a value that is not a number is refused too.
        if (!(f >= 0.001 && f <= 50000.0)) {
            std::fprintf(stderr, low ? "Must specify lowpass with --lowpass freq, freq >= 0.001 kHz\n"
                                     : "Must specify highpass with --highpass freq, freq >= 0.001 kHz\n");
            return finish_with(kParseError);
        }
        if (low) enc_set_lowpass_hz(gfp_, frequency_to_hz(f, 50.0));
        else enc_set_highpass_hz(gfp_, frequency_to_hz(f, 16.0));
    } else if (is("lowpass-width") || is("highpass-width")) {
        const bool low = is("lowpass-width");
        const double w = text_to_double(next_word()) * 1000.0 + 0.5;
        if (!(w >= 0.0)) {
            std::fprintf(stderr,
                         low ? "Must specify lowpass width with --lowpass-width freq, freq >= 0 kHz\n"
                             : "Must specify highpass width with --highpass-width freq, freq >= 0 kHz\n");
            return finish_with(kParseError);
        }
        if (low) enc_set_lowpass_width_hz(gfp_, truncate_to_int(w));
        else enc_set_highpass_width_hz(gfp_, truncate_to_int(w));
    } else if (is("comp")) {
        const double ratio = text_to_double(next_word());
        if (!(ratio >= 1.0)) {
            std::fprintf(stderr, "Must specify compression ratio >= 1.0\n");
            return finish_with(kParseError);
        }
        enc_set_comp_ratio(gfp_, static_cast<float>(ratio));
    } else if (is("notemp")) {
        enc_set_temporal_masking(gfp_, 0);
    } else if (is("interch")) {
        enc_set_interchannel_ratio(gfp_, static_cast<float>(text_to_double(next_word())));
    } else if (is("temporal-masking")) {
        enc_set_temporal_masking(gfp_, text_to_int(next_word()) != 0 ? 1 : 0);
    } else if (is("kpvudarez")) {
        enc_set_psy_model_kind(gfp_, 2);
    } else if (is("kpsafejoint")) {
        enc_set_kp_tuning_bits(gfp_, enc_get_kp_tuning_bits(gfp_) | 2);
    } else if (is("kpmsfix")) {
        enc_set_kp_ms_fix(gfp_, text_to_double(next_word()));
    } else if (is("kp-bass") || is("kp-alto") || is("kp-treble") || is("kp-sfb21")) {
        const int shift = is("kp-bass") ? 2 : is("kp-alto") ? 8 : is("kp-treble") ? 14 : 20;
        const int field = kp_tuning_field(text_to_double(next_word()));
        enc_set_kp_tuning_bits(gfp_, enc_get_kp_tuning_bits(gfp_) | (field << shift));
    } else if (is("kpvudarez2")) {
        const char* path = next_word();
        std::FILE* f = std::fopen(path, "r");
        if (!f) {
            std::fprintf(stderr, "kpvudarez2 : error opening %s\n", path);
            return finish_with(kParseFatal);
        }
        // A second --kpvudarez2 replaces the first file; do not leak it.
        if (std::FILE* previous = enc_set_handle_tuning(gfp_, 0, f)) std::fclose(previous);
        enc_set_psy_model_kind(gfp_, 2);
        enc_set_retired_z(gfp_, 1);
        enc_set_quantization_comparison_both(gfp_, 1);
    } else if (is("quiet") || is("silent")) {
        opt_.quiet_level = 10;
    } else if (is("brief")) {
        opt_.quiet_level = -5;
    } else if (is("verbose")) {
        opt_.quiet_level = -10;
    } else if (is("ignore-tag-errors")) {
        opt_.ignore_tag_errors = true;
    } else if (is("version") || is("license")) {
        print_version_banner(stdout);
        print_license(stdout);
        return finish_with(kParseTextShown);
    } else if (is("help") || is("usage")) {
        print_help(stdout, program_, gfp_.vbr_level);
        return finish_with(kParseTextShown);
    } else if (is("longhelp")) {
        print_long_help(stdout, program_, gfp_.vbr_level, false);
        return finish_with(kParseTextShown);
    } else if (is("?")) {
        print_long_help(stdout, program_, gfp_.vbr_level, true);
        return finish_with(kParseTextShown);
    } else if (is("preset") || is("alt-preset")) {
        return preset_words();
    } else if (is("disptime")) {
        opt_.update_interval = static_cast<float>(text_to_double(next_word()));
    } else if (is("nogaptags")) {
        tag_forced_ = true;
    } else if (is("nogapout")) {
        opt_.output_path = clip_path(next_word());
        output_slot_used_ = true;
    } else if (is("nogap")) {
        nogap_mode_ = true;
    } else if (is("athaa-sensitivity")) {
        enc_set_ath_adjust_sensitivity_db(gfp_, static_cast<float>(text_to_double(next_word())));
    } else {
        std::fprintf(stderr, "%s: unrec option --%s\n", program_, name);
    }
    return Flow::next;
}

int Parser::run(int* nogap_count) {
    opt_.input_path.clear();
    opt_.output_path.clear();
    opt_.nogap_inputs.clear();
    opt_.quiet_level = 0;
    opt_.show_histogram = true;
    opt_.input_enc_delay = -1;
    opt_.input_enc_padding = -1;
    opt_.ignore_tag_errors = false;
    opt_.mp3_delay = 0;
    opt_.mp3_delay_set = false;
    opt_.clip_detect = false;
    opt_.no_wav_header = false;
    id3_init(gfp_);

    bool error = false;
    for (index_ = 1; index_ < argc_ && !error; ++index_) {
        const char* word = argv_[index_] ? argv_[index_] : "";
        Flow flow;
        if (word[0] != '-' || word[1] == '\0') flow = file_name(word);
        else if (word[1] == '-') flow = long_option(word + 2);
        else flow = letter_options(word + 1);

        if (flow == Flow::return_now) {
            if (nogap_count) *nogap_count = nogap_count_;
            return result_;
        }
        error = flow == Flow::stop_error;
    }

    if (error || !input_given_) {
        // TUVOOPT normally names no file: that is no reason for the usage text.
        if (error || !from_environment_) {
            print_version_banner(stderr);
            print_usage_lines(stderr, program_);
        }
        if (nogap_count) *nogap_count = 0;
        return kParseError;
    }
    if (opt_.input_path.size() > 0 && opt_.input_path[0] == '-' && opt_.quiet_level < 1)
        opt_.quiet_level = 1;
    if (opt_.output_path.empty() && opt_.nogap_inputs.empty())
        opt_.output_path = default_output_name(opt_.input_path, enc_get_decode_requested(gfp_) != 0);
    if (!no_replaygain_) enc_set_replaygain_analysis(gfp_, 1);
    if (nogap_mode_ && enc_get_info_tag_enabled(gfp_) && !tag_forced_) {
        std::fprintf(stderr, "Note: Disabling VBR Xing/Info tag since it interferes with --nogap\n");
        enc_set_info_tag_enabled(gfp_, 0);
    }
    if (!opt_.output_path.empty() && opt_.output_path[0] == '-') enc_set_info_tag_enabled(gfp_, 0);
    if (opt_.input_format == InputFormat::unknown) {
        // Gapless runs name their inputs only in the list.
        const std::string& name =
            input_slot_used_ || opt_.nogap_inputs.empty() ? opt_.input_path : opt_.nogap_inputs.front();
        opt_.input_format = detect_format_by_name(name);
    }
    if (is_mpeg_input(opt_.input_format)) {
        if (opt_.clip_detect) {
            std::fprintf(stderr, kMpegInputMessage, "--clipdetect", "--clipdetect", "--clipdetect");
            return kParseError;
        }
        if (enc_get_clip_detect_decode(gfp_)) {
            std::fprintf(stderr, kMpegInputMessage, "--replaygain-accurate", "--replaygain-accurate",
                         "--replaygain-accurate");
            return kParseError;
        }
    }
    if (opt_.input_format == InputFormat::ogg) {
        std::fprintf(stderr, "sorry, vorbis support in TUVO is deprecated.\n");
        return kParseError;
    }
    enc_set_channel_count(gfp_, downmix_ ? 2 : enc_get_mode(gfp_) == kMono ? 1 : 2);
    if (enc_get_freeformat(gfp_)) {
        const int kbps = enc_get_bitrate_kbps(gfp_);
        if (kbps <= 7 || kbps > 640) {
            std::fprintf(stderr, "For free format, specify a bitrate between 8 and 640 kbps\n");
            std::fprintf(stderr, "with the -b <bitrate> option\n");
            return kParseError;
        }
    }
    if (nogap_count) *nogap_count = static_cast<int>(opt_.nogap_inputs.size());
    return kParseOk;
}

}  // namespace

int parse_arguments(EncoderParams& gfp, FrontEndOptions& opt, int argc, const char* const* argv,
                    int nogap_capacity, int* nogap_count) {
    Parser parser(gfp, opt, argc, argv, nogap_capacity < 0 ? 0 : nogap_capacity, false);
    return parser.run(nogap_count);
}

std::vector<std::string> split_env_words(std::string_view value, int* dropped) {
    // Program slot + words + terminator fit in kMaxEnvWords entries.
    constexpr size_t kMaxWords = kMaxEnvWords - 2;
    std::vector<std::string> words{"ovrin"};
    int lost = 0;
    size_t start = 0;
    while (true) {
        const size_t space = value.find(' ', start);
        const std::string_view piece =
            value.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
        if (words.size() - 1 < kMaxWords) words.emplace_back(piece);
        else ++lost;
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    if (dropped) *dropped = lost;
    return words;
}

int parse_env_options(EncoderParams& gfp, FrontEndOptions& opt, std::string_view value) {
    int dropped = 0;
    const std::vector<std::string> words = split_env_words(value, &dropped);
    if (dropped > 0)
        std::fprintf(stderr, "Warning: TUVOOPT holds more words than fit; the last %d ignored\n", dropped);
    std::vector<const char*> argv;
    argv.reserve(words.size() + 1);
    for (const std::string& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    Parser parser(gfp, opt, static_cast<int>(words.size()), argv.data(), 0, true);
    return parser.run(nullptr);
}

int apply_preset_word(EncoderParams& gfp, const char* program, bool fast, bool cbr, std::string_view word) {
    if (word == "help" && !fast && !cbr) {
        print_preset_help(stdout);
        return kParseTextShown;
    }

    struct Alias {
        const char* name;
        const char* preset;
        bool mono;
    };
    static constexpr Alias kAliases[] = {
        {"phone", "16", true},  {"phon+", "24", true},   {"lw", "24", true},     {"mw-eu", "24", true},
        {"sw", "24", true},     {"mw-us", "40", true},   {"voice", "56", true},  {"fm", "112", false},
        {"radio", "112", false}, {"tape", "112", false}, {"hifi", "160", false}, {"cd", "192", false},
        {"studio", "256", false},
    };
    bool mono = false;
    for (const Alias& a : kAliases) {
        if (word == a.name) {
            word = a.preset;
            mono = a.mono;
            break;
        }
    }

    if (word == "medium" || word == "standard" || word == "extreme") {
        enc_set_vbr_level(gfp, word == "medium" ? 4 : word == "standard" ? 2 : 0);
        enc_set_rate_mode(gfp, fast ? kVbrMtrh : kVbrRh);
        return kParseOk;
    }
    if ((word == "insane" || word == "320") && !fast) {
        enc_set_preset(gfp, 1003);
        return kParseOk;
    }
    if (!all_digits(word) || fast || text_to_int(std::string(word).c_str()) <= 0) {
        print_version_banner(stderr);
        std::fprintf(stderr,
                     "Error: You did not enter a valid profile and/or options with --preset\n\n"
                     "Available profiles are:\n\n"
                     "   <fast>        medium\n"
                     "   <fast>        standard\n"
                     "   <fast>        extreme\n"
                     "                 insane\n"
                     "          <cbr> (ABR Mode) - The ABR Mode is implied. To use it,\n"
                     "                             simply specify a bitrate. For example:\n"
                     "                             \"--preset 185\" activates this\n"
                     "                             preset and uses 185 as an average kbps.\n\n");
        std::fprintf(stderr,
                     "    Some examples:\n\n"
                     " or \"%s --preset fast standard <input file> <output file>\"\n"
                     " or \"%s --preset cbr 192 <input file> <output file>\"\n"
                     " or \"%s --preset 172 <input file> <output file>\"\n"
                     " or \"%s --preset extreme <input file> <output file>\"\n\n"
                     "For further information try: \"%s --preset help\"\n",
                     program, program, program, program, program);
        return kParseError;
    }
    const int kbps = text_to_int(std::string(word).c_str());
    if (kbps >= 8 && kbps <= 320) {
        enc_set_preset(gfp, kbps);
        if (cbr) enc_set_rate_mode(gfp, kCbr);
        if (mono) enc_set_mode(gfp, kMono);
        return kParseOk;
    }
    print_version_banner(stderr);
    std::fprintf(stderr,
                 "Error: The bitrate specified is out of the valid range for this preset\n\n"
                 "When using this mode you must enter a value between \"32\" and \"320\"\n\n"
                 "For further information try: \"%s --preset help\"\n",
                 program);
    return kParseError;
}

std::string clip_path(std::string_view path) {
    return std::string(path.substr(0, static_cast<size_t>(kPathBufferSize - 1)));
}

std::string default_output_name(const std::string& input, bool decode) {
    if (!input.empty() && input[0] == '-') return "-";
    std::string out = input.substr(0, static_cast<size_t>(kMaxDerivedNameLength));
    out += decode ? ".wav" : ".mp3";
    return out;
}

std::string make_nogap_output_name(const std::string& dir, const std::string& input) {
    std::string out;
    if (!dir.empty()) {
        out = dir.substr(0, static_cast<size_t>(kMaxDerivedNameLength));
        const bool dir_ends_in_separator = is_separator(dir.back());
        const size_t sep = input.find_last_of("/\\:");
        if (sep == std::string::npos) {
            if (!dir_ends_in_separator) append_clipped(out, "/");
            append_clipped(out, input);
        } else {
            append_clipped(out, std::string_view(input).substr(dir_ends_in_separator ? sep + 1 : sep));
        }
    } else {
        out = input.substr(0, static_cast<size_t>(kMaxDerivedNameLength));
    }
    if (out.size() >= 4 && out.compare(out.size() - 4, 4, ".wav") == 0) out.replace(out.size() - 4, 4, ".mp3");
    else out += ".mp3";
    return out;
}

}  // namespace tuvo::fe
