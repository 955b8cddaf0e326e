/*
 * Turns the option table into two texts, an mdoc manual page and a bash completion script, each
 * returned as one string. man_page emits its sections top to bottom, sending prose through
 * add_text, which escapes it, breaks it into lines and guards their first characters, and takes
 * the option entries from add_options. bash_completion asks option_words for the names that pass a
 * filter and has add_case turn them into branches of the script. The functions share no mutable
 * state; both texts take their options in table order, so reordering the table reorders the
 * output.
 */
#include "frontend/option_docs.h"

#include <initializer_list>
#include <string_view>

#include "frontend/option_table.h"

namespace tuvo::fe {

namespace {

// The date of the last change of the page's own text (mdoc wants one).
constexpr std::string_view kManualDate = "December 21, 2026";

// Each newline ends a paragraph, the last one included: man_page cuts at find('\n') and then drops
// end + 1 characters. Without the final newline, end would be npos, end + 1 would wrap to 0, and
// its loop would never finish.
constexpr std::string_view kDescription =
    "reads PCM audio (WAV, AIFF or raw samples; a file or the standard input) and encodes it to MPEG-1, 2 or "
    "2.5 Layer III (MP3) at a constant, average or variable bitrate, with a seekable info tag, ReplayGain "
    "analysis and ID3 tags. With --decode it decodes MPEG Layer I, II or III audio to WAV.\n"
    "An infile or outfile of - stands for the standard input or output. Without an outfile, .mp3 (or .wav when "
    "decoding) is appended to the infile's name: song.wav encodes to song.wav.mp3. A --nogap or --batch run "
    "replaces the extension instead.\n"
    "Long option names are matched without regard to case; an option that takes an argument takes the next "
    "word, whatever it looks like. Single-letter options are case-sensitive and may be grouped, as in -hV2: a "
    "letter that takes an argument takes the rest of its word, or else the next word. When an option is given "
    "twice, the later one wins.\n";

constexpr std::string_view kEnvironment =
    "Options read before those of the command line, separated by single spaces. The command line overrides "
    "them. File names in it are ignored, and so are --nogap and --batch.";

// The status goes onto the .It line as it stands, without escaping, while the meaning passes
// through add_text.
struct ExitStatus {
    std::string_view status;
    std::string_view meaning;
};

constexpr ExitStatus kExitStatuses[] = {
    {"0", "Success, also after --help, --longhelp, --preset help, --version and --genre-list."},
    {"1",
     "An error: a bad or missing argument, an input that cannot be read or is of a kind the settings rule "
     "out, an encoding or write error, or, with --batch, a file that failed (the others are still "
     "encoded), or a --verify mismatch."},
    {"2", "The input file could not be closed."},
    {"130, 143",
     "Stopped by SIGINT or SIGTERM (128 plus the signal's number). The current frame is finished and "
     "the output, info tag included, holds what was encoded before the signal; a batch starts no new "
     "file and removes the partial outputs of the running ones."},
    {"255",
     "The output file cannot be created or is the input file, or the encoder refuses the settings (the "
     "legal sample rates and bitrates are then printed)."},
};

constexpr std::string_view kExamples[] = {
    "tuvo -V2 input.wav output.mp3",
    "tuvo --preset standard --tt Title --ta Artist input.wav",
    "tuvo --decode input.mp3 output.wav",
    "tuvo -V2 --out-dir mp3 --jobs 4 --batch *.wav",
};

// Pieces joined into one string.
std::string cat(std::initializer_list<std::string_view> parts) {
    // The views are copied into the result here, so temporaries passed in the list only have to
    // live until the call returns.
    std::string out;
    for (std::string_view part : parts) out += part;
    return out;
}

// --- mdoc text ---------------------------------------------------------------

// A dash that starts a word is a minus sign (the form of an option), not a
// hyphen; backslashes are escaped.
std::string escape_words(std::string_view text) {
    // The test looks at the previous source character, not at the escaped output, and prev starts
    // as a space so that a leading dash counts too. For example, --out-dir becomes \-\-out-dir:
    // the first dash follows a space, the second a dash, and the third follows a letter and stays
    // a hyphen.
    std::string out;
    char prev = ' ';
    for (char c : text) {
        if (c == '\\') out += "\\e";
        else if (c == '-' && (prev == ' ' || prev == '(' || prev == '/' || prev == '-' || prev == ',')) out += "\\-";
        else out += c;
        prev = c;
    }
    return out;
}

// Counted after escaping, so a \- takes two bytes; the \& that add_line may put in front comes on
// top.
constexpr size_t kMaxLineBytes = 80;

// One text line; a line may not start with a control character.
void add_line(std::string& page, std::string line) {
    // \& prints nothing but keeps roff from reading the line as a macro call. The check is made
    // here, after wrapping, because a break can bring any word to the start of a line.
    if (line[0] == '.' || line[0] == '\'') line.insert(0, "\\&");
    page += line + "\n";
}

// Running text: each sentence on a new line, as mdoc asks, and no line
// wider than kMaxLineBytes where a space allows a break.
void add_text(std::string& page, std::string_view text) {
    while (!text.empty()) {
        // A sentence ends at a period followed by a space, so an abbreviation written that way
        // also starts a new line. The period stays with its sentence; the last sentence runs to
        // the end of the text.
        size_t end = text.find(". ");
        end = end == std::string_view::npos ? text.size() : end + 1;
        std::string sentence = escape_words(text.substr(0, end));
        while (sentence.size() > kMaxLineBytes) {
            // The search starts at index 80, so a space exactly there still leaves a piece of 80
            // bytes.
            const size_t space = sentence.rfind(' ', kMaxLineBytes);
            // Without a usable space the rest goes out as one long line. A space at index 0 would
            // produce an empty line and is not used as a break.
            if (space == std::string::npos || space == 0) break;
            add_line(page, sentence.substr(0, space));
            sentence.erase(0, space + 1);
        }
        add_line(page, sentence);
        // The spaces between sentences go as well, since roff breaks the output before a line that
        // begins with a space.
        text.remove_prefix(end);
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    }
}

// An option name on a macro line: every dash a minus sign.
std::string flag(std::string_view name) {
    // Unlike in escape_words, dashes inside the name are escaped too. Fl prints the first dash
    // itself, so the name -out-dir gives Fl \-out\-dir, shown as --out-dir.
    std::string out = "Fl ";
    for (char c : name) out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
}

// The .It line of an entry: its forms and argument.
std::string item_line(const OptionSpec& spec) {
    std::string line = ".It ";
    if (spec.letter) line += flag(std::string(1, spec.letter));
    bool first = true;
    for_each_long_name(spec, [&](std::string_view name) {
        // The comma stands alone between spaces so that mdoc treats it as punctuation and not as
        // part of the option name.
        if (!first) line += " , ";
        line += flag(cat({"-", name}));
        first = false;
    });
    if (!spec.arg_name.empty()) {
        // Op puts brackets around an argument that may be left out.
        const std::string arg = escape_words(spec.arg_name);
        line += cat({spec.arg == ArgKind::optional_number ? " Op Ar " : " Ar ", arg});
    }
    return line + "\n";
}

void add_option(std::string& page, const OptionSpec& spec) {
    page += item_line(spec);
    add_text(page, spec.man);
    // man_default is stored without its final period, which is added here.
    if (!spec.man_default.empty()) add_text(page, cat({"Default: ", spec.man_default, "."}));
}

void add_options(std::string& page) {
    page += ".Sh OPTIONS\n";
    for (const HelpSectionInfo& section : help_sections()) {
        page += cat({".Ss ", section.man_title, "\n.Bl -tag -width Ds\n"});
        // Only the first help place of an entry decides its section, so an entry listed in several
        // help sections is not repeated for the others.
        for (const OptionSpec& spec : option_table())
            if (spec.help[0].section == section.id) add_option(page, spec);
        page += ".El\n";
    }
    // Entries hidden from the help but having manual text are collected here; hidden ones without
    // such text stay out of the page.
    page += ".Ss Help and information\n.Bl -tag -width Ds\n";
    for (const OptionSpec& spec : option_table())
        if (spec.help[0].section == HelpSection::hidden && !spec.man.empty()) add_option(page, spec);
    page += ".El\n";
}

// --- bash ----------------------------------------------------------------------

bool documented(const OptionSpec& spec) { return !spec.man.empty(); }

// The option words of the entries that pass `keep`, for a case pattern or a word list.
template <typename Keep>
std::string option_words(std::string_view separator, bool lower, Keep keep) {
    // Entries without manual text are left out whatever keep says. The result is empty when
    // nothing passes, which add_case relies on to drop a branch.
    std::string words;
    auto add = [&](std::string word) {
        // This lowers option letters as well, so lower is only fit for filters that exclude
        // entries with a letter, as longs in bash_completion does.
        if (lower)
            for (char& c : word) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (!words.empty()) words += separator;
        words += word;
    };
    for (const OptionSpec& spec : option_table()) {
        if (!documented(spec) || !keep(spec)) continue;
        if (spec.letter) add(std::string("-") + spec.letter);
        for_each_long_name(spec, [&](std::string_view name) { add(cat({"--", name})); });
    }
    return words;
}

// One case branch on the previous word: letters exactly, long names in lower case.
void add_case(std::string& script, std::string_view indent, const std::string& letters, const std::string& longs,
              std::string_view action) {
    // An empty pattern would leave a bare ")" and make the script a syntax error, so such a branch
    // is not written.
    if (!letters.empty()) script += cat({indent, letters, ") ", action, " ;;\n"});
    if (!longs.empty()) script += cat({indent, longs, ") ", action, " ;;\n"});
}

}  // namespace

std::string man_page() {
    std::string page;
    page += ".\\\" Made by tuvo_docgen from the option table; edit src/frontend/option_table.cpp instead.\n";
    // mdoc expects .Dd, .Dt and .Os in this order before the first section.
    page += cat({".Dd ", kManualDate, "\n.Dt TUVO 1\n.Os\n"});
    page += ".Sh NAME\n.Nm tuvo\n.Nd MPEG audio encoder and decoder\n";
    page +=
        ".Sh SYNOPSIS\n"
        ".Nm\n.Op Ar options\n.Ar infile\n.Op Ar outfile\n"
        ".Nm\n.Fl \\-decode\n.Op Ar options\n.Ar infile\n.Op Ar outfile\n"
        ".Nm\n.Op Ar options\n.Fl \\-nogap\n.Ar\n"
        ".Nm\n.Op Ar options\n.Fl \\-batch\n.Ar\n";
    page += ".Sh DESCRIPTION\n.Nm\n";
    std::string_view description = kDescription;
    for (bool first = true; !description.empty(); first = false) {
        const size_t end = description.find('\n');
        if (!first) page += ".Pp\n";
        add_text(page, description.substr(0, end));
        description.remove_prefix(end + 1);
    }
    add_options(page);
    page += ".Sh ENVIRONMENT\n.Bl -tag -width Ds\n.It Ev TUVOOPT\n";
    add_text(page, kEnvironment);
    page += ".El\n.Sh EXIT STATUS\n.Bl -tag -width Ds\n";
    for (const ExitStatus& s : kExitStatuses) {
        page += cat({".It ", s.status, "\n"});
        add_text(page, s.meaning);
    }
    page += ".El\n.Sh EXAMPLES\n";
    // .Dl shows a single literal line, so an example is escaped but never wrapped.
    for (std::string_view example : kExamples) page += cat({".Dl ", escape_words(example), "\n"});
    return page;
}

std::string bash_completion() {
    auto letters = [](auto keep) {
        return option_words("|", false, [&](const OptionSpec& s) { return s.letter != 0 && keep(s); });
    };
    auto longs = [](auto keep) {
        return option_words("|", true, [&](const OptionSpec& s) { return s.letter == 0 && keep(s); });
    };
    // The choices are a space-separated word list inside double quotes. The return keeps the
    // script from going on to offer option names or files.
    auto choices = [](const OptionSpec& spec) { return cat({"_tuvo_reply -W \"", spec.choices, "\"; return"}); };
    // Free text has nothing to suggest, so its branch just returns with COMPREPLY empty. An
    // optional argument is excluded because the next word may be something else; completion then
    // goes on as usual.
    auto takes_text = [](const OptionSpec& s) {
        return s.choices.empty() && s.hint == ArgHint::text && s.arg == ArgKind::value;
    };
    // The script first looks for --batch before the cursor, then tries the previous word as an
    // option with an argument, and only then offers options or files. mapfile splits at newlines,
    // so a file name with spaces remains one candidate.
    std::string script =
        "# bash completion for tuvo. Made by tuvo_docgen from the option table; edit\n"
        "# src/frontend/option_table.cpp instead.\n"
        "_tuvo_reply()\n"
        "{\n"
        "    [[ $1 == -W ]] || compopt -o filenames 2>/dev/null\n"
        "    mapfile -t COMPREPLY < <(compgen \"$@\" -- \"$cur\")\n"
        "}\n"
        "\n"
        "_tuvo()\n"
        "{\n"
        "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} i batch=\n"
        "    COMPREPLY=()\n"
        "    # After --batch only its own options, and after -- only files.\n"
        "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
        "        case ${COMP_WORDS[i],,} in\n"
        "            --batch) batch=1 ;;\n"
        "            --) [[ $batch ]] && { _tuvo_reply -f; return; } ;;\n"
        "        esac\n"
        "    done\n"
        "    # The argument of the option before the cursor: letters as typed, long names in any case.\n"
        "    case $prev in\n";
    // Each entry with choices needs a branch of its own because the word lists differ. The filter
    // picks the entry by address, so option_table() must yield the same objects on every call;
    // with copies no name would match and the branch would silently vanish.
    for (const OptionSpec& spec : option_table()) {
        if (!documented(spec) || spec.choices.empty() || !spec.letter) continue;
        add_case(script, "        ", letters([&](const OptionSpec& s) { return &s == &spec; }), "", choices(spec));
    }
    add_case(script, "        ", letters(takes_text), "", "return");
    // Long names get a second case on the lowered word, so --Out-Dir matches --out-dir. Letters
    // cannot share it, because lowering would make -V and -v the same.
    script +=
        "    esac\n"
        "    case ${prev,,} in\n";
    for (const OptionSpec& spec : option_table()) {
        if (!documented(spec) || spec.choices.empty() || spec.letter) continue;
        add_case(script, "        ", "", longs([&](const OptionSpec& s) { return &s == &spec; }), choices(spec));
    }
    add_case(script, "        ", "", longs([](const OptionSpec& s) { return s.hint == ArgHint::directory; }),
             "_tuvo_reply -d; return");
    add_case(script, "        ", "",
             longs([](const OptionSpec& s) { return s.hint == ArgHint::file && s.arg == ArgKind::value; }),
             "_tuvo_reply -f; return");
    add_case(script, "        ", "", longs(takes_text), "return");
    // Reached when no branch above has returned. After --batch a word starting with a dash is
    // completed only from entries marked follows_batch; the names offered keep the table's
    // spelling, as they are inserted and not matched.
    script +=
        "    esac\n"
        "    if [[ $cur == -* && $batch ]]; then\n"
        "        _tuvo_reply -W \"" +
        option_words(" ", false, [](const OptionSpec& s) { return s.follows_batch; }) +
        "\"\n"
        "    elif [[ $cur == -* ]]; then\n"
        "        _tuvo_reply -W \"" +
        option_words(" ", false, [](const OptionSpec&) { return true; }) +
        "\"\n"
        "    else\n"
        "        _tuvo_reply -f\n"
        "    fi\n"
        "}\n"
        "complete -F _tuvo tuvo\n";
    return script;
}

}  // namespace tuvo::fe
