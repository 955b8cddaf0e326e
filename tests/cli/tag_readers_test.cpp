// Files written by the program, read back by independent tag readers used as
// black boxes: the info tag's frame count must give the duration of a VBR
// file, and the ID3 tags must read as given.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "cli/cli_support.h"
#include "tag_readback.h"

using namespace tag_readback;

namespace {

// Both paths come from macros set by the build and are pasted into shell commands without quotes,
// so neither may hold a space or a shell character.
const std::string kBinary = TUVO_BINARY;
const std::string kAudio = std::string(TUVO_SHARED_DIR) + "/testaudio/";

// Each test's files in a scratch folder of its own.
class TagReaders : public tuvo_cli::ScratchDir {};

struct Case {
    const char* clip;
    const char* options;
    double seconds;  // length of the clip
};

}  // namespace

// One output name serves each case in turn, so an encode must end before the reader runs;
// std::system waits for it. The clips cover VBR, ABR and CBR, and the expected length is that of
// the WAV, not of the frames.
TEST_F(TagReaders, MutagenTakesTheDurationFromTheInfoTag) {
    if (!have_mutagen()) GTEST_SKIP() << "python3-mutagen is not installed: durations NOT checked";
    const Case cases[] = {
        {"orchestral_full.wav", "-V 2", 8.0},    {"piano_solo.wav", "--vbr-new -V 5", 8.6},
        {"drum_loop.wav", "--abr 112", 8.0},     {"speech_mono_48k.wav", "-V 4", 8.243},
        {"sweep_log_20-20k.wav", "-b 160", 5.0},
    };
    for (const Case& c : cases) {
        const std::string out = dir_ + "/out.mp3";
        const std::string enc = kBinary + " --quiet " + c.options + " " + kAudio + c.clip + " " + out;
        ASSERT_EQ(std::system(enc.c_str()), 0) << enc;
        // The script sits in single quotes for the shell and uses double quotes inside, so it must
        // not contain a single quote itself. The output name arrives as sys.argv[1], and 2>&1
        // folds a Python traceback into the report.
        const std::string report = run(std::string(kPython) +
                                           " -c 'import sys; from mutagen.mp3 import MP3; i = MP3(sys.argv[1]).info; "
                                           "print(\"%.4f %d\" % (i.length, i.bitrate_mode))' " + out + " 2>&1");
        double length = 0;
        int mode = -1;
        // Two conversions are needed; a traceback in place of the numbers converts none, and the
        // report is then printed as the reason.
        ASSERT_EQ(std::sscanf(report.c_str(), "%lf %d", &length, &mode), 2) << report;
        // The frame count covers the encoder delay and the padding of the last frame too.
        EXPECT_GE(length, c.seconds) << c.clip << " " << c.options;
        // At 44.1 kHz a frame lasts 1152 / 44100 = 26.1 ms, so 0.12 s leaves room for about four
        // and a half extra frames.
        EXPECT_LE(length, c.seconds + 0.12) << c.clip << " " << c.options;
    }
}

TEST_F(TagReaders, TagsOfAnEncodedFileReadBack) {
    if (!have_mutagen()) GTEST_SKIP() << "python3-mutagen is not installed: tags NOT checked";
    const std::string out = dir_ + "/tagged.mp3";
    const std::string enc = kBinary + " --quiet -V 4 --add-id3v2 --tt 'Prelude in C' --ta 'J. S. Bach' --tl 'Keyboard'"
                            " --ty 1722 --tn 1 --tg Classical --tc 'test clip' " + kAudio + "piano_solo.wav " + out;
    ASSERT_EQ(std::system(enc.c_str()), 0) << enc;
    // A frame missing from the tag makes t[k] raise KeyError; the traceback lands in the listing
    // and the searches for frames not yet printed fail.
    const std::string listing = run(std::string(kPython) +
                                        " -c 'import sys; from mutagen.id3 import ID3; t = ID3(sys.argv[1]); "
                                        "print(t.version); [print(k, t[k].text[0]) for k in (\"TIT2\",\"TPE1\",\"TALB\",\"TRCK\",\"TCON\")]' " +
                                        out + " 2>&1");
    EXPECT_NE(listing.find("(2, 3, 0)"), std::string::npos) << listing;
    EXPECT_NE(listing.find("TIT2 Prelude in C"), std::string::npos) << listing;
    EXPECT_NE(listing.find("TPE1 J. S. Bach"), std::string::npos) << listing;
    EXPECT_NE(listing.find("TALB Keyboard"), std::string::npos) << listing;
    EXPECT_NE(listing.find("TRCK 1"), std::string::npos) << listing;
    EXPECT_NE(listing.find("TCON Classical"), std::string::npos) << listing;
    // This tool is optional: without it the version 1 tag goes unchecked here and the test can
    // still pass. The year is looked for only in this part.
    if (access("/usr/bin/id3v2", X_OK) == 0) {
        const std::string v1 = run("/usr/bin/id3v2 -l " + out + " 2>&1");
        EXPECT_NE(v1.find("id3v1 tag info"), std::string::npos) << v1;
        EXPECT_NE(v1.find("Prelude in C"), std::string::npos) << v1;
        EXPECT_NE(v1.find("1722"), std::string::npos) << v1;
    }
}

// UTF-8 text, a free genre, a track total and the ReplayGain frames from the
// command line, as mutagen and the id3v2 tool read them.
TEST_F(TagReaders, UnicodeTextFreeGenreTrackTotalAndReplayGain) {
    if (!have_mutagen()) GTEST_SKIP() << "python3-mutagen is not installed: tags NOT checked";
    const std::string out = dir_ + "/unicode.mp3";
    // UTF-8 bytes spelled out: the accented e and the omega take two each, the dash and the last
    // two characters three each. A hex escape swallows the hex digits that follow it, so the
    // letter after one must not be 0-9 or a-f.
    const std::string title = "Caf\xC3\xA9 \xE2\x80\x94 \xCE\xA9mega \xE6\x9D\xB1\xE4\xBA\xAC";
    const std::string enc = kBinary + " --quiet -b 128 --replaygain-accurate --tt '" + title +
                            "' --ta 'Bj\xC3\xB6rk' --tl '\xC3\x85lbum \xF0\x9F\x98\x80' --tc 'gr\xC3\xBC\xC3\x9F'"
                            " --tg Podcast --tn 3/12 " + kAudio + "orch2s_mono.wav " + out + " 2>&1";
    EXPECT_EQ(run(enc), "");  // both tags: nothing to report
    const std::string bytes = read_file(out);
    // Gain and peak are read from the info tag of the same file and then expected in the TXXX
    // frames, so the two places are checked against each other and no measured number is fixed
    // here.
    const InfoTagGain gain = info_tag_gain(bytes);
    ASSERT_TRUE(gain.found) << "no rewritten info tag behind the version 2 tag";
    const std::string listing = mutagen_listing(out, "");
    for (const std::string& line :
         {"TIT2 " + title + "\n", std::string("TPE1 Bj\xC3\xB6rk\n"), std::string("TALB \xC3\x85lbum \xF0\x9F\x98\x80\n"),
          std::string("COMM  gr\xC3\xBC\xC3\x9F\n"), std::string("TCON Podcast\n"), std::string("TRCK 3/12\n"),
          "TXXX REPLAYGAIN_TRACK_GAIN " + gain.gain + "\n", "TXXX REPLAYGAIN_TRACK_PEAK " + gain.peak + "\n"})
        EXPECT_NE(listing.find(line), std::string::npos) << line << " not in\n" << listing;
    // The version 1 tag: ISO-8859-1, '?' where it has no character; Other; track 3.
    ASSERT_GE(bytes.size(), 128u);
    // ID3v1 is the last 128 bytes: "TAG", then title at 3, artist at 33 and album at 63, each 30
    // bytes wide, with track at 126 and genre at 127.
    const std::string v1 = bytes.substr(bytes.size() - 128);
    // The count 20 takes in the written zero and the literal's own terminator: 3 bytes of TAG, 15
    // of title, two zeros. The '?' count is one per character, not one per UTF-8 byte.
    EXPECT_EQ(v1.substr(0, 20), std::string("TAGCaf\xE9 ? ?mega ??\0", 20));
    EXPECT_EQ(v1.substr(33, 6), std::string("Bj\xF6rk\0", 6));
    EXPECT_EQ(uint8_t(v1[126]), 3);
    EXPECT_EQ(uint8_t(v1[127]), 12);
    if (access("/usr/bin/id3v2", X_OK) == 0) {
        const std::string tool = run("/usr/bin/id3v2 -l " + out + " 2>&1");
        for (const std::string& line : {"): " + title + "\n", std::string("): Bj\xC3\xB6rk\n"),
                                        std::string("TCON (Content type): Podcast"), std::string("): 3/12\n"),
                                        "(REPLAYGAIN_TRACK_GAIN): " + gain.gain + "\n",
                                        "(REPLAYGAIN_TRACK_PEAK): " + gain.peak + "\n"})
            EXPECT_NE(tool.find(line), std::string::npos) << line << " not in\n" << tool;
    }
}

TEST_F(TagReaders, Id3v1OnlySaysOnceThatTextWasReplaced) {
    const std::string out = dir_ + "/v1.mp3";
    const std::string said = run(kBinary + " --quiet --id3v1-only --tt '\xE6\x9D\xB1\xE4\xBA\xAC' --ta '\xCE\xA9' " +
                                     kAudio + "orch2s_mono.wav " + out + " 2>&1");
    // Title and artist both lose characters, yet the whole output must equal one warning line.
    EXPECT_EQ(said, "Warning: the ID3v1 tag holds ISO-8859-1 only; characters outside it are stored as '?'\n");
    const std::string bytes = read_file(out);
    EXPECT_NE(bytes.compare(0, 3, "ID3"), 0);
    ASSERT_GE(bytes.size(), 128u);
    // The zero after two '?' shows that the title ends there: two characters, six UTF-8 bytes.
    EXPECT_EQ(bytes.substr(bytes.size() - 128, 6), std::string("TAG??\0", 6));
}

// --ti: a 1 MB picture in front of the info tag, which is still found and
// rewritten; files that are no picture end the run with a message naming them.
TEST_F(TagReaders, CoverArtFromTheCommandLine) {
    if (!have_mutagen()) GTEST_SKIP() << "python3-mutagen is not installed: tags NOT checked";
    std::string jpeg = "\xFF\xD8\xFF\xE0";
    // Just the first four bytes look like a JPEG; a fixed pattern fills the rest up to exactly 1
    // << 20 = 1048576 bytes, the size the id3v2 listing must show.
    for (size_t i = 0; jpeg.size() < (1u << 20); ++i) jpeg.push_back(char((i * 7919) >> 3));
    write_file(dir_ + "/cover.jpg", jpeg);
    write_file(dir_ + "/notes.txt", "not a picture");
    const std::string out = dir_ + "/cover.mp3";
    const std::string enc = kBinary + " --quiet -V 2 --replaygain-accurate --tt Covered --ti " + dir_ + "/cover.jpg " +
                            kAudio + "orch2s_mono.wav " + out + " 2>&1";
    EXPECT_EQ(run(enc), "");
    // -V 2 is a VBR encode, whose info tag is marked Xing in place of the Info of a CBR file.
    const InfoTagGain gain = info_tag_gain(read_file(out), "Xing");
    ASSERT_TRUE(gain.found) << "no rewritten info tag behind the version 2 tag";
    const std::string listing = mutagen_listing(out, dir_ + "/cover.jpg");
    for (const std::string& line : {std::string("APIC image/jpeg 3 True\n"), std::string("TIT2 Covered\n"),
                                    "TXXX REPLAYGAIN_TRACK_GAIN " + gain.gain + "\n",
                                    "TXXX REPLAYGAIN_TRACK_PEAK " + gain.peak + "\n"})
        EXPECT_NE(listing.find(line), std::string::npos) << line << " not in\n" << listing;
    if (access("/usr/bin/id3v2", X_OK) == 0) {
        const std::string tool = run("/usr/bin/id3v2 -l " + out + " 2>&1");
        EXPECT_NE(tool.find("image/jpeg, 1048576 bytes"), std::string::npos) << tool;
    }

    struct Refused {
        std::string file, why;
    };
    for (const Refused& r :
         {Refused{dir_ + "/missing.jpg", "no such file"}, Refused{dir_ + "/notes.txt", "not a JPEG or PNG image"}}) {
        // The shell prints the exit status after the program's output, so one text comparison
        // covers both: a single message, then status 1, and nothing else.
        const std::string cmd = kBinary + " --quiet --ti " + r.file + " " + kAudio + "orch2s_mono.wav " + dir_ +
                                "/refused.mp3 2>&1; echo status $?";
        EXPECT_EQ(run(cmd), "Can't use cover art '" + r.file + "': " + r.why + "\nstatus 1\n");
    }
}
