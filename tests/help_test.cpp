/*
 * Pins the text that the command line prints: version banner, short usage, help, long help, rate
 * table and preset help. The printers write to a FILE*, so capture hands them a temporary stream
 * and returns the content as a string; only version_banner_text is called directly, because it
 * returns its text. Short texts are compared whole, while long ones are searched for key phrases
 * and checked at their start or end. The long help is also compared with the rate table's own
 * output, so the wording of that table is fixed in one test only.
 */
#include "frontend/help.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace tuvo::fe {
namespace {

// Runs a printer against a temporary stream and returns what it wrote.
template <typename Fn>
std::string capture(Fn fn) {
    // tmpfile opens for both writing and reading, and the file goes away when it is closed. If it
    // cannot be opened, the text returned matches none of the expectations, so the test fails with
    // a readable reason.
    std::FILE* f = std::tmpfile();
    if (!f) return "<no tmpfile>";
    fn(f);
    // On a stream open for update, C requires a flush or a repositioning between writing and
    // reading.
    std::fflush(f);
    std::string text;
    std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
}

// The address is the part that moves. The cases step over the limit by one character, then try an
// address no line can hold, and then leave out the word for the bitness.
TEST(VersionBanner, FitsOnOneLineOrMovesTheAddress) {
    const std::string v = "3.97 (beta 2, Aug 30 2006)";
    // 6 + 26 + 32 + 16 = 80: still one line.
    const std::string u32(32, 'u');
    EXPECT_EQ(version_banner_text("32bits", v, u32), "TUVO 32bits version " + v + " (" + u32 + ")\n\n");
    // One more character: the address goes right-aligned on its own line.
    const std::string u33(33, 'u');
    // The indent is 78 minus the address length. Here that is 45 spaces, and with the 33
    // characters and two brackets the line ends at column 80.
    EXPECT_EQ(version_banner_text("32bits", v, u33),
              "TUVO 32bits version " + v + "\n" + std::string(78 - 33, ' ') + "(" + u33 + ")\n\n");
    // An address too long for any line stays on the first.
    const std::string u79(79, 'u');
    // With its brackets this address takes 81 columns, and 78 - 79 would be a negative indent, so
    // moving it could not help.
    EXPECT_EQ(version_banner_text("32bits", v, u79), "TUVO 32bits version " + v + " (" + u79 + ")\n\n");
    // An empty bitness drops the space that goes with it too: one space stays between the name and
    // "version".
    EXPECT_EQ(version_banner_text("", v, "x"), "TUVO version " + v + " (x)\n\n");
    // 78 - 60 = 18 spaces, so the right edge is column 80 again, whatever stands on the first
    // line.
    EXPECT_EQ(version_banner_text("", v, u79.substr(0, 60)),
              "TUVO version " + v + "\n" + std::string(18, ' ') + "(" + u79.substr(0, 60) + ")\n\n");
}

TEST(VersionBanner, UsesTheLibraryStrings) {
    const std::string text = capture([](std::FILE* f) { print_version_banner(f); });
    // rfind with position 0 can match only at the start, so this tests for a prefix without
    // scanning the text. The address is left out of the expected value.
    EXPECT_EQ(text.rfind("TUVO 32bits version 3.97 (beta 2, Aug 30 2006)", 0), 0u) << text;
    // Holds wherever the address lands: it closes the banner, followed by an empty line.
    EXPECT_EQ(text.substr(text.size() - 3), ")\n\n");
}

TEST(Usage, ShortUsageText) {
    // The program name is a parameter, and "prog" must show up in each place that names the
    // command.
    const std::string text = capture([](std::FILE* f) { print_usage_lines(f, "prog"); });
    EXPECT_EQ(text,
              "usage: prog [options] <infile> [outfile]\n\n"
              "    <infile> and/or <outfile> can be \"-\", which means stdin/stdout.\n\n"
              "Try:\n"
              "     \"prog --help\"           for general usage information\n"
              " or:\n"
              "     \"prog --preset help\"    for information on suggested predefined settings\n"
              " or:\n"
              "     \"prog --longhelp\"\n"
              "  or \"prog -?\"              for a complete options list\n\n");
    const std::string with_banner = capture([](std::FILE* f) { print_short_usage(f, "prog"); });
    EXPECT_EQ(with_banner.rfind("TUVO ", 0), 0u);
    // The short usage is the banner followed by the same usage lines; this needle spans the seam
    // between them.
    EXPECT_NE(with_banner.find(")\n\nusage: prog [options]"), std::string::npos);
}

TEST(Help, ShowsTheCurrentVbrLevel) {
    // Level 7, where the long help tests pass 4, shows that the number comes from the argument.
    // The recommended command keeps the fixed name tuvo although the program is called prog here.
    const std::string text = capture([](std::FILE* f) { print_help(f, "prog", 7); });
    EXPECT_NE(text.find("usage: prog [options] <infile> [outfile]\n\n"
                        "    <infile> and/or <outfile> can be \"-\", which means stdin/stdout.\n\n"
                        "RECOMMENDED:\n    tuvo -V2 input.wav output.mp3\n\n"
                        "OPTIONS:\n"
                        "    -b bitrate      set the bitrate, default 128 kbps\n"
                        "    -h              higher quality, but a little slower.  Recommended.\n"
                        "    -f              fast mode (lower quality)\n"
                        "    -V n            quality setting for VBR.  default n=7\n"
                        "                    0=high quality,bigger files. 9=smaller files\n"),
              std::string::npos)
        << text;
    const std::string tail = "    --longhelp      full list of options\n\n";
    // Stops the test if the text is shorter than the tail; the unsigned subtraction below would
    // wrap and substr would throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(LongHelp, CoversEveryOptionGroupAndEndsWithTheRateTable) {
    const std::string text = capture([](std::FILE* f) { print_long_help(f, "prog", 4, false); });
    for (const char* needle : {"Input options",
                               "Operational options",
                               "Verbosity",
                               "Noise shaping & psycho acoustic algorithms",
                               "Default  -q 5",
                               "CBR (constant bitrate, the default) options",
                               "ABR options",
                               "VBR options",
                               "default n=4",
                               "PSY related",
                               "[effective 0-3.5]",
                               "experimental switches",
                               "currently no effects",
                               "MP3 header/stream options",
                               "Filter options",
                               "ID3 tag options",
                               "--nogapout",
                               "--kpsafejoint",
                               "--kp-sfb21",
                               "--strictly-enforce-ISO",
                               "--pad-id3v2",
                               "--ignore-tag-errors",
                               "--genre-list",
                               "--resample",
                               "15% of lowpass freq"}) {
        // EXPECT lets the loop go on, so one run reports every missing phrase, each by its own
        // text.
        EXPECT_NE(text.find(needle), std::string::npos) << needle;
    }
    const std::string table = capture([](std::FILE* f) { print_rate_table(f); });
    ASSERT_GE(text.size(), table.size());
    // The rate table must be the very end of the long help. Its wording is checked in
    // RateTable.ExactText, so a change to the table needs an edit there only.
    EXPECT_EQ(text.substr(text.size() - table.size()), table);
}

// The blocks run across line ends and section titles. An option that is present but printed under
// another heading, or away from its neighbour, fails here, which a search for its name alone would
// not catch.
TEST(LongHelp, ListsTheBatchMultiCoreAndCoverOptionsInTheirSections) {
    const std::string text = capture([](std::FILE* f) { print_long_help(f, "prog", 4, false); });
    for (const char* block : {"    --nogaptags     allow the use of VBR tags in gapless encoding\n"
                              "    --downmix       mix inputs with more than two channels down to stereo\n\n",
                              "    -t              disable writing wav header when using --decode\n"
                              "    --verify        decode the output while encoding, compare it with the input\n",
                              "\n\n  Batch and multi-core options:\n    --batch <files> ",
                              "    --jobs <n>      run n --batch files at once (default: one per online core)\n",
                              "    --threads <n>   use n threads for one file, same bytes as one (default 1)\n",
                              "                    (output not byte-identical to one core)\n\n  Verbosity:\n",
                              "    --tg <genre>    audio/song genre (name or number in list)\n"
                              "    --ti <file>     front cover image, JPEG or PNG, up to 16 MB\n"}) {
        EXPECT_NE(text.find(block), std::string::npos) << block;
    }
}

// Each bitrate line ends without a newline and the next heading starts with one, so the text opens
// with an empty line and closes with a single newline.
TEST(RateTable, ExactText) {
    const std::string text = capture([](std::FILE* f) { print_rate_table(f); });
    EXPECT_EQ(text,
              "\nMPEG-1   layer III sample frequencies (kHz):  32  48  44.1\n"
              "bitrates (kbps): 32 40 48 56 64 80 96 112 128 160 192 224 256 320"
              "\nMPEG-2   layer III sample frequencies (kHz):  16  24  22.05\n"
              "bitrates (kbps):  8 16 24 32 40 48 56 64 80 96 112 128 144 160"
              "\nMPEG-2.5 layer III sample frequencies (kHz):   8  12  11.025\n"
              "bitrates (kbps):  8 16 24 32 40 48 56 64 80 96 112 128 144 160"
              "\n");
}

TEST(PresetHelp, ListsProfilesModifiersAndAliases) {
    const std::string text = capture([](std::FILE* f) { print_preset_help(f); });
    EXPECT_EQ(text.rfind("TUVO ", 0), 0u);
    // The modifiers are searched with their quotation marks, so that a plain word "fast" or "cbr"
    // elsewhere in the text does not count.
    for (const char* needle : {"--preset medium", "--preset standard", "--preset extreme", "--preset insane",
                               "--preset <kbps>", "\"fast\"", "\"cbr\"", "phone", "mw-us", "voice", "hifi", "studio"}) {
        EXPECT_NE(text.find(needle), std::string::npos) << needle;
    }
}

}  // namespace
}  // namespace tuvo::fe
