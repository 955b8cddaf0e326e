/*
 * Turns a list of words, from a command line or the TUVOOPT value, into settings in EncoderParams
 * and FrontEndOptions. Parser::run clears the per-run fields, then sends each word to a file-name
 * slot or, through the option table, to a handler. Handlers share one OptionRun, including its
 * word index, and their Flow result says whether the loop goes on. Once the words are read and an
 * input was named, finish() checks the combinations and derives the remaining settings. The free
 * functions at the end expand presets and build clipped output names.
 */
#include "frontend/options.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "encoder/id3.h"
#include "frontend/help.h"
#include "frontend/option_table.h"
#include "frontend/sound_in.h"
#include "tuvo/encoder.h"

namespace tuvo::fe {

namespace {

// Must accept the same characters as the find_last_of call in make_nogap_output_name, or a folder
// and a file name could be joined with a doubled or missing separator.
bool is_separator(char c) { return c == '/' || c == '\\' || c == ':'; }

// Cuts after appending, so s ends within kMaxDerivedNameLength and a full s gains nothing from
// further pieces. An extension added later comes on top of that limit.
void append_clipped(std::string& s, std::string_view tail) {
    s.append(tail);
    if (s.size() > static_cast<size_t>(kMaxDerivedNameLength)) s.resize(kMaxDerivedNameLength);
}

// The empty string needs its own test because the loop alone would accept it. Signs, blanks and
// letters fail, so "185k" is not a number here although text_to_int would read 185 from it.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// A printf format with three %s, so a call must pass the option's name three times.
const char* const kMpegInputMessage =
    "\nError: input cannot be MPEG when %s is used\n\n"
    "%s requires decoding of MPEG *output* on the fly which\n"
    "cannot be performed simultaneously with decoding MPEG *input*.\n\n"
    "Use a plain .wav file as input with %s.\n";

// One run of the parser: the word loop over the option table, the file
// names, and the checks once every word is read.
class Parser {
public:
    Parser(EncoderParams& gfp, FrontEndOptions& opt, int argc, const char* const* argv, int nogap_capacity,
           bool from_environment)
        : run_(gfp, opt, argc, argv), nogap_capacity_(nogap_capacity), from_environment_(from_environment) {}

    int run(int* nogap_count);

private:
    Flow file_name(const char* word);
    bool refused_after_batch(const OptionSpec& spec, std::string_view shown) const;
    // run() comes here only while opt.batch is set. From then on a word such as "-x.wav" is a file
    // name, not a group of letters.
    Flow end_of_options() {
        only_file_names_ = true;
        return Flow::next;
    }
    Flow long_option(const char* name);
    Flow letter_options(const char* letters);
    void reset_fields();
    int check_input_kind(InputFormat format) const;
    int check_batch() const;
    int check_segments() const;
    int finish();

    OptionRun run_;
    const int nogap_capacity_;
    const bool from_environment_;

    bool input_given_ = false;  // an input path, a gapless file or a batch input
    // Set only when opt.input_path is filled, not for gapless or batch files, so the later checks
    // can tell where the input name was stored.
    bool input_slot_used_ = false;
    bool only_file_names_ = false;  // "--" after --batch
    // Stays 0 unless the gapless list overflows, which makes it -1. The count of a successful run
    // comes from opt.nogap_inputs instead.
    int nogap_count_ = 0;
};

// The mode decides where a word goes: the batch list, the gapless list, or else the input slot and
// then the output slot. In the plain mode "a.wav b.mp3 c" fills both slots and stops at "c".
Flow Parser::file_name(const char* word) {
    FrontEndOptions& opt = run_.opt;
    if (opt.batch) {
        opt.batch_inputs.push_back(clip_path(word));
        input_given_ = true;
        return Flow::next;
    }
    // In a gapless run "-" is not listed; it falls through to the ordinary input or output slot.
    if (run_.nogap_mode && std::strcmp(word, "-") != 0) {
        // With a capacity of 0 the first gapless file is already refused. This ends the run at
        // once, without the usage text, and the -1 lets the caller tell it from other errors.
        if (static_cast<int>(opt.nogap_inputs.size()) >= nogap_capacity_) {
            std::fprintf(parser_messages(),
                         "Error: 'nogap option'.  Calling program does not allow nogap option, or\n"
                         "you have exceeded maximum number of input files for the nogap option\n");
            nogap_count_ = -1;
            return run_.finish_with(kParseError);
        }
        opt.nogap_inputs.push_back(clip_path(word));
        input_given_ = true;
        return Flow::next;
    }
    if (!input_slot_used_) {
        opt.input_path = clip_path(word);
        input_slot_used_ = true;
        input_given_ = true;
        return Flow::next;
    }
    if (!run_.output_slot_used) {
        opt.output_path = clip_path(word);
        run_.output_slot_used = true;
        return Flow::next;
    }
    std::fprintf(parser_messages(), "%s: excess arg %s\n", run_.program, word);
    return Flow::stop_error;
}

// Each file of a batch is encoded with the options before --batch, so after
// it only the batch's own settings may come.
bool Parser::refused_after_batch(const OptionSpec& spec, std::string_view shown) const {
    if (!run_.opt.batch || spec.follows_batch) return false;
    std::vector<std::string> allowed;
    for (const OptionSpec& s : option_table())
        if (s.follows_batch)
            for_each_long_name(s, [&](std::string_view name) { allowed.push_back("--" + std::string(name)); });
    std::string list;
    // Three names come out as "--a, --b and --c": a comma is used while another name follows, and
    // " and " goes before the last.
    for (size_t i = 0; i < allowed.size(); ++i)
        list += (i == 0 ? "" : i + 1 < allowed.size() ? ", " : " and ") + allowed[i];
    std::fprintf(parser_messages(),
                 "%s: %.*s after --batch: only %s may follow it; put the other options before --batch\n", run_.program,
                 static_cast<int>(shown.size()), shown.data(), list.c_str());
    return true;
}

// Letters can share one word and are handled from left to right. A result other than Flow::next
// returns at once, so the letters after it are not read.
Flow Parser::letter_options(const char* letters) {
    for (const char* p = letters; *p != '\0'; ++p) {
        const OptionSpec* spec = find_letter_option(*p);
        if (!spec) {
            std::fprintf(parser_messages(), "%s: unrec option %c\n", run_.program, *p);
            return Flow::stop_error;
        }
        // The temporary string lives until the call returns, which is long enough because the view
        // is only printed.
        if (refused_after_batch(*spec, std::string("-") + *p)) return run_.finish_with(kParseError);
        // A letter's argument is the rest of its word, or else the next
        // word; either way the word ends here.
        const char* rest = p + 1;
        const char* arg = nullptr;
        if (spec->arg == ArgKind::value) {
            // Moves p to the last character of the word, so the loop's ++p lands on the
            // terminator. For "b128" strlen gives 4 and p goes from 'b' to '8', while rest, taken
            // before the move, still points at "128".
            p += std::strlen(p) - 1;
            arg = *rest != '\0' ? rest : run_.next_word();
        } else if (spec->arg == ArgKind::optional_number) {
            // The next word is taken only when it reads as a number.
            if (*rest != '\0') {
                // Unlike the next word, the rest of this word is not tested for being a number;
                // the handler gets it as it is.
                p += std::strlen(p) - 1;
                arg = rest;
            } else if (run_.has_next_word() && run_.argv[run_.index + 1] && reads_as_int(run_.argv[run_.index + 1])) {
                arg = run_.next_word();
            }
        }
        // Views the letter inside the table entry, which is not null-terminated, so the name must
        // be used with its length.
        run_.name = std::string_view(&spec->letter, 1);
        if (const Flow flow = spec->handler(run_, arg); flow != Flow::next) return flow;
    }
    return Flow::next;
}

// An unknown long name is reported and passed over, while an unknown letter stops the loop. The
// lookup fills run_.name with the table's spelling, which the refusal message then shows whatever
// case was typed.
Flow Parser::long_option(const char* name) {
    const OptionSpec* spec = find_long_option(name, &run_.name);
    if (!spec) {
        std::fprintf(parser_messages(), "%s: unrec option --%s\n", run_.program, name);
        return Flow::next;
    }
    if (refused_after_batch(*spec, std::string("--").append(run_.name))) return run_.finish_with(kParseError);
    // Options of the kind "words" get null here, like switches; their handler takes its words
    // through run_ and so moves the index itself.
    const char* arg = spec->arg == ArgKind::value ? run_.next_word() : nullptr;
    return spec->handler(run_, arg);
}

// The fields without a "kept" note in FrontEndOptions. The settings of the
// batch and multi-core options are kept, so TUVOOPT can hold them.
void Parser::reset_fields() {
    FrontEndOptions& opt = run_.opt;
    opt.input_path.clear();
    opt.output_path.clear();
    opt.nogap_inputs.clear();
    opt.batch = false;
    opt.batch_inputs.clear();
    opt.cover_art_path.clear();
    opt.quiet_level = 0;
    opt.show_histogram = true;
    opt.input_enc_delay = -1;
    opt.input_enc_padding = -1;
    opt.ignore_tag_errors = false;
    opt.mp3_delay = 0;
    opt.mp3_delay_set = false;
    opt.clip_detect = false;
    opt.no_wav_header = false;
    id3_init(run_.gfp);
}

// The input kinds that the settings rule out. Returns 0 or kParseError.
int Parser::check_input_kind(InputFormat format) const {
    if (is_mpeg_input(format)) {
        if (run_.opt.clip_detect) {
            std::fprintf(parser_messages(), kMpegInputMessage, "--clipdetect", "--clipdetect", "--clipdetect");
            return kParseError;
        }
        if (enc_get_clip_detect_decode(run_.gfp)) {
            std::fprintf(parser_messages(), kMpegInputMessage, "--replaygain-accurate", "--replaygain-accurate",
                         "--replaygain-accurate");
            return kParseError;
        }
    }
    if (format == InputFormat::ogg) {
        std::fprintf(parser_messages(), "sorry, vorbis support in TUVO is deprecated.\n");
        return kParseError;
    }
    return kParseOk;
}

// What --batch and its companions rule out. Returns 0 or kParseError.
int Parser::check_batch() const {
    const FrontEndOptions& opt = run_.opt;
    const char* program = run_.program;
    if (!opt.batch) {
        if (!run_.batch_only_given) return kParseOk;
        std::fprintf(parser_messages(), "%s: --out-dir, --overwrite and --jobs work only with --batch\n", program);
        return kParseError;
    }
    if (run_.nogap_mode || !opt.nogap_inputs.empty()) {
        std::fprintf(parser_messages(), "%s: --batch and --nogap cannot be combined\n", program);
        return kParseError;
    }
    // Once opt.batch is set, file_name() fills only the batch list, so a used slot points to a
    // name given outside it. If both slots are used, the message names the input.
    if (input_slot_used_ || run_.output_slot_used) {
        std::fprintf(parser_messages(), "%s: with --batch every file name comes after it ('%s' is before it)\n",
                     program, input_slot_used_ ? opt.input_path.c_str() : opt.output_path.c_str());
        return kParseError;
    }
    // An input format set explicitly applies to each file; otherwise the file's name decides.
    // finish() detects no format for a batch, so the per-file check has to happen here.
    for (const std::string& input : opt.batch_inputs) {
        if (input == "-") {
            std::fprintf(parser_messages(), "%s: --batch reads files, not standard input ('-')\n", program);
            return kParseError;
        }
        const InputFormat format =
            opt.input_format != InputFormat::unknown ? opt.input_format : detect_format_by_name(input);
        if (const int r = check_input_kind(format); r != kParseOk) return r;
    }
    return kParseOk;
}

// What --segments needs and rules out. Returns 0 or kParseError.
int Parser::check_segments() const {
    const FrontEndOptions& opt = run_.opt;
    if (!opt.segments) return kParseOk;
    if (opt.threads < 2) {
        std::fprintf(parser_messages(), "%s: --segments needs --threads 2 or more\n", run_.program);
        return kParseError;
    }
    // Only the first clash in this order is reported.
    const char* clash = opt.batch                                      ? "--batch"
                        : run_.nogap_mode || !opt.nogap_inputs.empty() ? "--nogap"
                        : enc_get_decode_requested(run_.gfp) != 0      ? "--decode"
                                                                       : nullptr;
    if (clash == nullptr) return kParseOk;
    std::fprintf(parser_messages(), "%s: --segments cannot be combined with %s\n", run_.program, clash);
    return kParseError;
}

// The order matters: the batch and segment checks run before gfp is changed here, and the default
// output name must exist before its first character is tested.
int Parser::finish() {
    FrontEndOptions& opt = run_.opt;
    EncoderParams& gfp = run_.gfp;
    if (const int r = check_batch(); r != kParseOk) return r;
    if (const int r = check_segments(); r != kParseOk) return r;
    // Parts are encoded side by side already; one stream on its own gets the spare threads.
    enc_set_threads(gfp, opt.segments ? 1 : std::min(opt.threads, kEncMaxThreads));
    // Raises the level to at least 1 for an input such as "-"; a higher level is kept.
    if (opt.input_path.size() > 0 && opt.input_path[0] == '-' && opt.quiet_level < 1) opt.quiet_level = 1;
    // A batch names its outputs file by file.
    if (opt.output_path.empty() && opt.nogap_inputs.empty() && !opt.batch)
        opt.output_path = default_output_name(opt.input_path, enc_get_decode_requested(gfp) != 0);
    if (!run_.no_replaygain) enc_set_replaygain_analysis(gfp, 1);
    // The tag's state is part of the test, so the note appears only when something is really
    // switched off.
    if (run_.nogap_mode && enc_get_info_tag_enabled(gfp) && !run_.tag_forced) {
        if (opt.quiet_level <= kQuietInfoMax)
            std::fprintf(parser_messages(), "Note: Disabling VBR Xing/Info tag since it interferes with --nogap\n");
        enc_set_info_tag_enabled(gfp, 0);
    }
    // This also covers the "-" that default_output_name derives from a "-" input, so such a run
    // loses the tag even when no output was named.
    if (!opt.output_path.empty() && opt.output_path[0] == '-') enc_set_info_tag_enabled(gfp, 0);
    if (opt.input_format == InputFormat::unknown && !opt.batch) {
        // Gapless runs name their inputs only in the list.
        const std::string& name =
            input_slot_used_ || opt.nogap_inputs.empty() ? opt.input_path : opt.nogap_inputs.front();
        opt.input_format = detect_format_by_name(name);
    }
    if (const int r = check_input_kind(opt.input_format); r != kParseOk) return r;
    // With -a the input still has two channels, whatever the mode says, because they are mixed
    // later. Otherwise mono mode means one input channel.
    enc_set_channel_count(gfp, run_.stereo_to_mono ? 2 : enc_get_mode(gfp) == kMono ? 1 : 2);
    if (enc_get_freeformat(gfp)) {
        const int kbps = enc_get_bitrate_kbps(gfp);
        // The accepted range includes both ends: 8 and 640 pass, 7 and 641 do not.
        if (kbps <= 7 || kbps > 640) {
            std::fprintf(parser_messages(), "For free format, specify a bitrate between 8 and 640 kbps\n");
            std::fprintf(parser_messages(), "with the -b <bitrate> option\n");
            return kParseError;
        }
    }
    return kParseOk;
}

// Meant for one call per Parser, since reset_fields() does not reset the parser's own flags.
// nogap_count may be null; otherwise it gets the number of gapless files on success, 0 after an
// ordinary error, or nogap_count_ when a handler or file_name() ended the run.
int Parser::run(int* nogap_count) {
    reset_fields();
    bool error = false;
    // Starts at 1 because argv[0] is the program name. Handlers share this index: one that takes
    // an argument leaves it on that word, and the ++ then steps past it.
    for (run_.index = 1; run_.index < run_.argc && !error; ++run_.index) {
        const char* word = run_.argv[run_.index] ? run_.argv[run_.index] : "";
        Flow flow;
        // A lone "-" counts as a file name. The "--" test must come before the long-option branch,
        // which would look up an empty name.
        if (only_file_names_ || word[0] != '-' || word[1] == '\0') flow = file_name(word);
        else if (run_.opt.batch && std::strcmp(word, "--") == 0) flow = end_of_options();
        else if (word[1] == '-') flow = long_option(word + 2);
        else flow = letter_options(word + 1);

        if (flow == Flow::return_now) {
            if (nogap_count) *nogap_count = nogap_count_;
            return run_.result;
        }
        error = flow == Flow::stop_error;
    }

    if (!error && !input_given_ && run_.opt.batch)
        std::fprintf(parser_messages(), "%s: --batch needs at least one input file after it\n", run_.program);
    // finish() is skipped on this path, but what the handlers already wrote stays in gfp and opt.
    // A TUVOOPT value with options only ends here too, so its kParseError does not mean that the
    // options were dropped.
    if (error || !input_given_) {
        // TUVOOPT normally names no file: that is no reason for the usage text.
        if (error || !from_environment_) {
            print_version_banner(stderr);
            print_usage_lines(stderr, run_.program);
        }
        if (nogap_count) *nogap_count = 0;
        return kParseError;
    }
    const int result = finish();
    if (nogap_count) *nogap_count = result == kParseOk ? static_cast<int>(run_.opt.nogap_inputs.size()) : 0;
    return result;
}

}  // namespace

namespace {
thread_local bool t_silent_parsing = false;
}  // namespace

// Saving the old value lets these objects nest: the inner destructor restores true, and only the
// outer one brings messages back. The flag is per thread, so an object must be destroyed on the
// thread that made it.
SilentParsing::SilentParsing() : was_silent_(t_silent_parsing) { t_silent_parsing = true; }
SilentParsing::~SilentParsing() { t_silent_parsing = was_silent_; }

// The sink is opened at the first silent call, then shared and left open, so callers must not
// close the returned stream. If it cannot be opened, messages go to stderr after all.
std::FILE* parser_messages() {
    if (!t_silent_parsing) return stderr;
    static std::FILE* const sink = std::fopen("/dev/null", "w");
    return sink ? sink : stderr;
}

int parse_arguments(EncoderParams& gfp, FrontEndOptions& opt, int argc, const char* const* argv, int nogap_capacity,
                    int* nogap_count) {
    // A negative capacity becomes 0, which refuses gapless files.
    Parser parser(gfp, opt, argc, argv, nogap_capacity < 0 ? 0 : nogap_capacity, false);
    return parser.run(nogap_count);
}

// Splits at each single space and knows no quoting, so a path with a space becomes two words and
// two spaces in a row give an empty word. The first entry only fills the program slot that the
// parser skips. dropped may be null.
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
        // size() - 1 leaves out the program slot. The loop goes on when the list is full so that
        // the number of lost words is exact.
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
        std::fprintf(parser_messages(), "Warning: TUVOOPT holds more words than fit; the last %d ignored\n", dropped);
    // The pointers borrow from words, which must stay unchanged and alive until the parser is
    // done. The final null is not counted in the argc passed below.
    std::vector<const char*> argv;
    argv.reserve(words.size() + 1);
    for (const std::string& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    Parser parser(gfp, opt, static_cast<int>(words.size()), argv.data(), 0, true);
    return parser.run(nullptr);
}

// Rewrites an alias to its bitrate, then tries the named profiles, then a plain number. Only the
// numeric path looks at cbr and mono, and fast is accepted only with medium, standard and extreme.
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
    // "voice", for instance, becomes "56" with mono set, so it goes on as if 56 had been typed and
    // also selects mono mode.
    static constexpr Alias kAliases[] = {
        {"phone", "16", true},    {"phon+", "24", true},  {"lw", "24", true},     {"mw-eu", "24", true},
        {"sw", "24", true},       {"mw-us", "40", true},  {"voice", "56", true},  {"fm", "112", false},
        {"radio", "112", false},  {"tape", "112", false}, {"hifi", "160", false}, {"cd", "192", false},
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
    // "320" is caught here and gets the same preset as "insane", before the numeric path could
    // pass 320 on. With fast it falls through to the error below.
    if ((word == "insane" || word == "320") && !fast) {
        enc_set_preset(gfp, 1003);
        return kParseOk;
    }
    // The digit test comes first because text_to_int accepts trailing text. Zero is refused here,
    // while a number such as 5 gets as far as the range error at the end.
    if (!all_digits(word) || fast || text_to_int(std::string(word).c_str()) <= 0) {
        print_version_banner(stderr);
        std::fprintf(parser_messages(),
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
        std::fprintf(parser_messages(),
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
        // Rate mode and channel mode are set after the preset so that they win over whatever it
        // chose.
        if (cbr) enc_set_rate_mode(gfp, kCbr);
        if (mono) enc_set_mode(gfp, kMono);
        return kParseOk;
    }
    print_version_banner(stderr);
    std::fprintf(parser_messages(),
                 "Error: The bitrate specified is out of the valid range for this preset\n\n"
                 "When using this mode you must enter a value between \"32\" and \"320\"\n\n"
                 "For further information try: \"%s --preset help\"\n",
                 program);
    return kParseError;
}

// Keeps at most kPathBufferSize - 1 characters; a longer path is cut without a message.
std::string clip_path(std::string_view path) {
    return std::string(path.substr(0, static_cast<size_t>(kPathBufferSize - 1)));
}

// The extension is added, not swapped: "song.wav" gives "song.wav.mp3", or "song.wav.wav" when
// decoding. Clipping comes first, so the extension survives even for a very long input.
std::string default_output_name(const std::string& input, bool decode) {
    if (!input.empty() && input[0] == '-') return "-";
    std::string out = input.substr(0, static_cast<size_t>(kMaxDerivedNameLength));
    out += decode ? ".wav" : ".mp3";
    return out;
}

// With an empty dir the output goes next to the input; otherwise the input's own folder is
// replaced by dir.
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
            // Reuses the input's separator when dir lacks one. For "a/b.wav", sep is 1: dir "out"
            // takes "/b.wav" and dir "out/" takes "b.wav", and both give "out/b.wav".
            append_clipped(out, std::string_view(input).substr(dir_ends_in_separator ? sep + 1 : sep));
        }
    } else {
        out = input.substr(0, static_cast<size_t>(kMaxDerivedNameLength));
    }
    // Here ".wav" is swapped, unlike in default_output_name: "out/b.wav" gives "out/b.mp3". The
    // match is case-sensitive, so "b.WAV" becomes "b.WAV.mp3". The size test keeps the subtraction
    // from wrapping on short names.
    if (out.size() >= 4 && out.compare(out.size() - 4, 4, ".wav") == 0) out.replace(out.size() - 4, 4, ".mp3");
    else out += ".mp3";
    return out;
}

}  // namespace tuvo::fe
