// The option table: one entry per option holds everything about it (names,
// argument, handler, --longhelp lines, man-page text), so the parser, the
// long help, the man page and the shell completion cannot drift apart.
#pragma once

#include <span>
#include <string_view>

#include "frontend/frontend.h"
#include "frontend/options.h"

namespace tuvo {
struct EncoderParams;
}

namespace tuvo::fe {

// What an option takes after its name.
enum class ArgKind {
    none,             // a switch
    value,            // one word: the next one, or for a letter the rest of its word
    optional_number,  // a letter's optional number: the rest of its word, or the next word if it is one
    words,            // the handler reads the following words itself (--preset)
};

// What the shell completion offers for an argument.
enum class ArgHint { text, file, directory };

// --longhelp sections, in print order; hidden options are parsed but not listed.
enum class HelpSection {
    hidden,
    input,
    operational,
    batch,
    verbosity,
    noise_shaping,
    cbr,
    abr,
    vbr,
    psy,
    experimental,
    stream,
    filter,
    id3,
};

// How a --longhelp section ends: a blank line, or with --? a pause for a key.
enum class SectionEnd { blank, pause, none };

struct HelpSectionInfo {
    HelpSection id;
    std::string_view title;      // --longhelp heading line, exact
    std::string_view man_title;  // man-page subsection heading
    std::string_view footer;     // printed after the options, exact
    SectionEnd end;
};

// Result of one option: go on, leave the loop (an error, printed with the
// usage at the end), or return the run's result at once.
enum class Flow { next, stop_error, return_now };

// The state of one parser run that option handlers read and write.
struct OptionRun {
    OptionRun(EncoderParams& gfp_, FrontEndOptions& opt_, int argc_, const char* const* argv_)
        : gfp(gfp_), opt(opt_), argc(argc_), argv(argv_), program(argc_ > 0 && argv_[0] ? argv_[0] : "tuvo") {}

    bool has_next_word() const { return index + 1 < argc; }
    // The next word, consumed; "" when there is none.
    const char* next_word() {
        if (index + 1 < argc) return argv[++index] ? argv[index] : "";
        return "";
    }
    Flow finish_with(int r) {
        result = r;
        return Flow::return_now;
    }

    EncoderParams& gfp;
    FrontEndOptions& opt;
    const int argc;
    const char* const* argv;
    const char* const program;
    int index = 0;          // the word being handled
    std::string_view name;  // the option's name as the table spells it
    int result = kParseOk;  // returned after Flow::return_now

    bool nogap_mode = false;
    bool tag_forced = false;      // --nogaptags or -T: keep the info tag in gapless runs
    bool stereo_to_mono = false;  // -a: two input channels mixed to one
    bool no_replaygain = false;
    bool output_slot_used = false;
    bool batch_only_given = false;  // an option that works only with --batch
};

using OptionHandler = Flow (*)(OptionRun& run, const char* arg);

// One --longhelp block of an option: its exact lines. "{vbr_level}" stands
// for the current -V default.
struct HelpText {
    HelpSection section = HelpSection::hidden;
    std::string_view text = {};
};

struct OptionSpec {
    char letter = 0;              // the short form, or 0
    std::string_view names = {};  // long forms without "--", separated by spaces; the first is the main one
    ArgKind arg = ArgKind::none;
    OptionHandler handler = nullptr;
    HelpText help[2] = {};              // the blocks in --longhelp (an option may show in two sections)
    std::string_view arg_name = {};     // man page: the argument's name
    std::string_view man = {};          // man page: what the option does (sentences, plain text)
    std::string_view man_default = {};  // man page: the default, when there is one worth stating
    ArgHint hint = ArgHint::text;
    std::string_view choices = {};  // completion: the argument's fixed values, space-separated
    // A setting of the batch itself, allowed after --batch. The other options
    // must come before it: each file of a batch is encoded with those.
    bool follows_batch = false;
};

inline constexpr std::string_view kVbrLevelMark = "{vbr_level}";

std::span<const OptionSpec> option_table();
std::span<const HelpSectionInfo> help_sections();

// The entry for a long name (matched without regard to case) or a letter;
// null when there is none. *canonical receives the table's spelling.
const OptionSpec* find_long_option(std::string_view name, std::string_view* canonical);
const OptionSpec* find_letter_option(char letter);

// Calls fn for each long name of the entry, in table order.
template <typename Fn>
void for_each_long_name(const OptionSpec& spec, Fn fn) {
    std::string_view rest = spec.names;
    while (!rest.empty()) {
        const size_t space = rest.find(' ');
        fn(rest.substr(0, space));
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
}

// Number reading with the semantics of the C text-to-number routines
// (leading blanks, leading digits only, 0 when there are none), without
// their undefined behaviour on overflow.
int text_to_int(const char* s);
double text_to_double(const char* s);
// Does the text start with something the integer reader accepts?
bool reads_as_int(const char* s);

}  // namespace tuvo::fe
