/*
 * Writes the command line's help, usage, banner, preset and licence texts to a stream the caller
 * chooses. Fixed prose is held here as string literals, while the descriptions of single options
 * come from the option table, so short and long help share one wording for them. The short usage,
 * both help texts and the preset text start with the banner; the usage lines, rate table and
 * licence leave it to their caller. The long help walks the table section by section and ends with
 * the rate table. Nothing is kept between calls.
 */
#include "frontend/help.h"

#include <cstdio>
#include <string>

#include "frontend/option_table.h"
#include "tables/standard_tables.h"
#include "tuvo/encoder.h"

namespace tuvo::fe {

namespace {

// Columns the banner is laid out for. The other texts are broken into lines by hand, so changing
// this value does not rewrap them.
constexpr int kTerminalWidth = 80;

// Ends a help section either by waiting for a key or with an empty line. The character read is
// discarded and end of input is not told apart from a key, so a closed standard input lets the
// listing run on.
void pause_or_blank(std::FILE* out, bool pause) {
    if (pause) {
        // Flushed first, as buffered text might otherwise still be unseen while the program waits.
        std::fflush(out);
        std::getchar();
    } else {
        std::fputs("\n", out);
    }
}

// One option's --longhelp lines, the -V default filled in.
void print_help_text(std::FILE* out, std::string_view text, int vbr_level) {
    // A private copy, since the view is read-only and need not end in the null byte that fputs
    // relies on.
    std::string lines(text);
    // Only the first mark is replaced, so a help text should hold one at most; a text without it
    // is printed unchanged.
    if (const size_t mark = lines.find(kVbrLevelMark); mark != std::string::npos)
        lines.replace(mark, kVbrLevelMark.size(), std::to_string(vbr_level));
    std::fputs(lines.c_str(), out);
}

void print_usage_header(std::FILE* out, const char* program) {
    std::fprintf(out,
                 "usage: %s [options] <infile> [outfile]\n\n"
                 "    <infile> and/or <outfile> can be \"-\", which means stdin/stdout.\n\n",
                 program);
}

}  // namespace

std::string version_banner_text(std::string_view features, std::string_view version, std::string_view web_address) {
    const std::string f(features), v(version), u(web_address);
    // The 16 stands for "TUVO ", "version ", " (" and ")", which is 5 + 8 + 2 + 1. With no
    // features, a 3-character version and a 20-character address the sum is 39, so one line is
    // used. An address over 78 characters also stays on one line, because the indent computed
    // below is unsigned and would wrap round.
    const bool one_line = f.size() + v.size() + u.size() + 16 <= kTerminalWidth || u.size() + 2 > kTerminalWidth;
    std::string text = "TUVO ";
    // The space belongs to the feature string, so an empty one leaves no double space before
    // "version".
    if (!f.empty()) text += f + " ";
    text += "version " + v;
    if (one_line) {
        text += " (" + u + ")\n\n";
    } else {
        // Right-align the address in a 78-column field on a line of its own.
        text += "\n";
        // An address of 20 characters gets 58 spaces; with its two brackets the line ends at
        // column 80. At 78 characters the indent is zero.
        text.append(static_cast<size_t>(kTerminalWidth - 2) - u.size(), ' ');
        text += "(" + u + ")\n\n";
    }
    return text;
}

void print_version_banner(std::FILE* out) {
    const std::string text =
        version_banner_text(enc_get_features_string(), enc_get_version_string(), enc_get_web_address());
    std::fputs(text.c_str(), out);
}

void print_usage_lines(std::FILE* out, const char* program) {
    // The format takes the program name five times; the argument list has to change together with
    // it.
    std::fprintf(out,
                 "usage: %s [options] <infile> [outfile]\n\n"
                 "    <infile> and/or <outfile> can be \"-\", which means stdin/stdout.\n\n"
                 "Try:\n"
                 "     \"%s --help\"           for general usage information\n"
                 " or:\n"
                 "     \"%s --preset help\"    for information on suggested predefined settings\n"
                 " or:\n"
                 "     \"%s --longhelp\"\n"
                 "  or \"%s -?\"              for a complete options list\n\n",
                 program, program, program, program, program);
}

void print_short_usage(std::FILE* out, const char* program) {
    print_version_banner(out);
    print_usage_lines(out, program);
}

// The -V and --preset lines are looked up in the option table and used without a null check, so
// both entries must stay there, each with at least one help text.
void print_help(std::FILE* out, const char* program, int vbr_level) {
    print_version_banner(out);
    std::fprintf(out,
                 "usage: %s [options] <infile> [outfile]\n\n"
                 "    <infile> and/or <outfile> can be \"-\", which means stdin/stdout.\n\n"
                 "RECOMMENDED:\n"
                 "    tuvo -V2 input.wav output.mp3\n\n",
                 program);
    std::fputs(
        "OPTIONS:\n"
        "    -b bitrate      set the bitrate, default 128 kbps\n"
        "    -h              higher quality, but a little slower.  Recommended.\n"
        "    -f              fast mode (lower quality)\n",
        out);
    // These two read as in --longhelp.
    print_help_text(out, find_letter_option('V')->help[0].text, vbr_level);
    print_help_text(out, find_long_option("preset", nullptr)->help[0].text, vbr_level);
    std::fputs("\n", out);
    std::fputs("    --longhelp      full list of options\n\n", out);
}

void print_long_help(std::FILE* out, const char* program, int vbr_level, bool pause) {
    print_version_banner(out);
    print_usage_header(out, program);
    std::fputs("OPTIONS:\n", out);
    // The whole table is scanned once per section, so options appear in table order within a
    // section, and one with several help texts can show up in several sections. A help text whose
    // section id is not listed is not printed.
    for (const HelpSectionInfo& section : help_sections()) {
        std::fputs(std::string(section.title).c_str(), out);
        for (const OptionSpec& spec : option_table())
            for (const HelpText& help : spec.help)
                if (help.section == section.id) print_help_text(out, help.text, vbr_level);
        std::fputs(std::string(section.footer).c_str(), out);
        // Any other end value adds nothing, and the next section follows directly.
        if (section.end == SectionEnd::pause) pause_or_blank(out, pause);
        else if (section.end == SectionEnd::blank) std::fputs("\n", out);
    }
    print_rate_table(out);
}

void print_rate_table(std::FILE* out) {
    struct VersionRow {
        const char* name;
        int low_khz;
        int mid_khz;
        double high_khz;
        int table;  // index into the bitrate table: 0 MPEG-1, 1 MPEG-2 and 2.5
    };
    // MPEG-2 and 2.5 share one set of bitrates, hence the same table index in the last two rows.
    static constexpr VersionRow kRows[] = {
        {"1", 32, 48, 44.1, 0},
        {"2", 16, 24, 22.05, 1},
        {"2.5", 8, 12, 11.025, 1},
    };
    for (const VersionRow& row : kRows) {
        // %g prints 44.1, 22.05 and 11.025 without trailing zeros, and %-3s pads "1" and "2" to
        // the width of "2.5" so the rows line up.
        std::fprintf(out, "\nMPEG-%-3s layer III sample frequencies (kHz):  %2d  %2d  %g\nbitrates (kbps):", row.name,
                     row.low_khz, row.mid_khz, row.high_khz);
        // The middle index 2 selects Layer III. Bitrate index 0 means free format and 15 is
        // invalid in a frame header, so only 1 to 14 name a rate.
        for (int i = 1; i <= 14; ++i) std::fprintf(out, " %2i", tables::bitrate_kbps[row.table][2][i]);
    }
    std::fputs("\n", out);
    std::fflush(out);
}

void print_preset_help(std::FILE* out) {
    print_version_banner(out);
    std::fputs(
        "The presets are built to give the best quality available for a given kind\n"
        "of use. Their settings were tuned by blind listening tests, so in most\n"
        "cases they are a better choice than a hand-made combination of options.\n"
        "\n"
        "The VBR profiles give the best quality for their size:\n"
        "\n"
        "   \"--preset medium\"   transparent for most people on most music\n"
        "   \"--preset standard\" transparent for nearly everyone on nearly all music\n"
        "   \"--preset extreme\"  for very good ears and equipment; larger files\n"
        "\n"
        "The CBR 320 kbps profile is the most the format allows:\n"
        "\n"
        "   \"--preset insane\"   for when file size does not matter at all\n"
        "\n"
        "The ABR profiles aim at an average bitrate and tune the quality settings for it:\n"
        "\n"
        "   \"--preset <kbps>\"   any bitrate from 8 to 320, e.g. \"--preset 185\"\n"
        "\n"
        "Modifiers:\n"
        "\n"
        "   \"fast\" selects the faster VBR routine for the medium, standard and extreme\n"
        "          profiles, at a small cost in quality, e.g. \"--preset fast standard\".\n"
        "   \"cbr\"  turns an ABR bitrate profile into constant bitrate encoding at that\n"
        "          bitrate, e.g. \"--preset cbr 192\".\n"
        "\n"
        "Examples:\n"
        "\n"
        "   tuvo --preset fast extreme input.wav output.mp3\n"
        "   tuvo --preset standard input.wav output.mp3\n"
        "   tuvo --preset 128 input.wav output.mp3\n"
        "   tuvo --preset cbr 160 input.wav output.mp3\n"
        "\n"
        "Aliases for ABR profiles:\n"
        "\n"
        "   phone                 16 kbps, mono\n"
        "   phon+, lw, mw-eu, sw  24 kbps, mono\n"
        "   mw-us                 40 kbps, mono\n"
        "   voice                 56 kbps, mono\n"
        "   fm, radio, tape      112 kbps\n"
        "   hifi                 160 kbps\n"
        "   cd                   192 kbps\n"
        "   studio               256 kbps\n",
        out);
}

void print_license(std::FILE* out) {
    std::fputs(
        "Can I use this encoder in my own program?\n"
        "\n"
        "The encoder library may be linked into other programs, free or commercial,\n"
        "provided that the library's own source code, including any changes made to\n"
        "it, is made available to the users of those programs under the same terms\n"
        "under which it was received, and that this notice is kept.\n"
        "\n"
        "The MPEG audio decoding functions are distributed under the same conditions.\n"
        "Patents on MPEG audio coding may apply in some countries; whoever distributes\n"
        "a program using these functions is responsible for any licences required.\n",
        out);
}

}  // namespace tuvo::fe
