// No input is ever destroyed: an output that is the input under another name,
// or an existing sound file named as an encode's output, is refused untouched.
#include "cli/cli_support.h"

namespace {

using namespace tuvo_cli;
using namespace std::string_literals;

class OutputGuard : public CliFixture {};

struct SoundFileCase {
    const char* name;
    // Written as std::string literals with the s suffix, so the zero bytes inside a header count;
    // a plain C string would end at the first one.
    std::string head;  // first bytes of the existing output
    const char* kind;
};

void PrintTo(const SoundFileCase& c, std::ostream* os) { *os << c.name; }

class RefusedOutput : public OutputGuard, public testing::WithParamInterface<SoundFileCase> {};

TEST_P(RefusedOutput, ExistingSoundFileIsNotOverwritten) {
    const SoundFileCase& c = GetParam();
    // The filler after the signature makes the comparison at the end of the test catch a file that
    // was truncated or rewritten in part as well as one that was replaced.
    const std::string victim = c.head + std::string(4000, '\x11');
    write_file(path("victim"), victim);
    const RunResult r = run({kAudio + "silence_2s.wav", "victim"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, std::string("Refusing to overwrite 'victim': it is a ") + c.kind)) << r.err;
    EXPECT_TRUE(contains(r.err, "Name a different output file")) << r.err;
    EXPECT_TRUE(read_file(path("victim")) == victim);
}

// Both spellings of a family must give the same kind: RIFF and RF64 are reported as WAVE, AIFF and
// AIFC as AIFF. The case names become part of the test names.
INSTANTIATE_TEST_SUITE_P(Signatures, RefusedOutput,
                         testing::Values(SoundFileCase{"riff", "RIFF\x10\0\0\0WAVEfmt "s, "WAVE"},
                                         SoundFileCase{"rf64", "RF64\xff\xff\xff\xffWAVEds64"s, "WAVE"},
                                         SoundFileCase{"aiff", "FORM\0\0\x10\0AIFFCOMM"s, "AIFF"},
                                         SoundFileCase{"aifc", "FORM\0\0\x10\0AIFCFVER"s, "AIFF"},
                                         SoundFileCase{"flac", "fLaC\0\0\0\x22"s, "FLAC"}),
                         [](const testing::TestParamInfo<SoundFileCase>& i) { return std::string(i.param.name); });

TEST_F(OutputGuard, RealWavNamedAsOutputInATwoFileCommand) {
    // `tuvo *.wav` in a folder of two WAV files.
    write_file(path("a.wav"), tone_wav(20000));
    // A length different from a.wav's, so the bytes kept in before cannot be mistaken for a copy
    // of the input.
    write_file(path("b.wav"), tone_wav(30000));
    const std::string before = read_file(path("b.wav"));
    const RunResult r = run({"a.wav", "b.wav"});
    // Status 1 is the refusal of an existing sound file; an output that is the input itself ends
    // with 255, as SameFile expects.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(read_file(path("b.wav")) == before);
}

TEST_F(OutputGuard, SettingsTheEncoderRefusesLeaveNoOutput) {
    // The output is created before the encoder checks the settings.
    for (const std::vector<std::string>& settings :
         {std::vector<std::string>{"-b", "33"}, std::vector<std::string>{"--resample", "16", "-b", "320"}}) {
        // 33 kbit/s is in no Layer III bitrate table, and 320 is not in the one for 16 kHz, which
        // ends at 160. In both lists settings[1] is the value that labels a failure.
        std::vector<std::string> args = settings;
        args.insert(args.end(), {kAudio + "silence_2s.wav", "out.mp3"});
        const RunResult r = run(args);
        EXPECT_NE(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, "fatal error during initialization")) << r.err;
        EXPECT_FALSE(exists(path("out.mp3"))) << settings[1];
    }
}

TEST_F(OutputGuard, OtherExistingOutputsAreStillReplaced) {
    // An earlier MP3, a file of other bytes, and a WAV header cut too short
    // to name its form are all outputs as before.
    const std::vector<std::string> olds = {"\xff\xfb\x90\x64"s + std::string(3000, '\0'),
                                           "just some text", "RIFF\x10\0\0\0"s, "RIFF\x10\0\0\0WAVX"s};
    // The eight-byte RIFF ends where the form name would start, and WAVX differs from WAVE in its
    // last letter alone, so a guard that looked at the first four bytes would wrongly refuse both.
    for (const std::string& old : olds) {
        write_file(path("out.mp3"), old);
        const RunResult r = run({"-S", kAudio + "silence_2s.wav", "out.mp3"});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string mp3 = read_file(path("out.mp3"));
        ASSERT_GE(mp3.size(), 2u);
        // The cast is needed because char may be signed, where 0xFF would compare as -1. The first
        // old file starts with 0xFF too, so the comparison with old is what proves the replacement
        // there.
        EXPECT_EQ(uint8_t(mp3[0]), 0xFF);
        EXPECT_TRUE(mp3 != old);
    }
}

TEST_F(OutputGuard, DecodingMayReplaceAnEarlierWav) {
    ASSERT_EQ(run({"-S", kAudio + "silence_2s.wav", "s.mp3"}).status, 0);
    // Far smaller than the 100000 bytes expected after decoding, so the size alone shows that this
    // file was replaced.
    write_file(path("s.wav"), tone_wav(1000));
    const RunResult r = run({"-S", "--decode", "s.mp3", "s.wav"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GT(read_file(path("s.wav")).size(), 100000u);
}

TEST_F(OutputGuard, StandardOutputIsNeverRefused) {
    write_file(path("a.wav"), tone_wav(20000));
    const RunResult r = run({"-S", "a.wav", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GT(r.out.size(), 1000u);
}

// The same file under another name: refused as for the same name, untouched.
struct SameFileCase {
    const char* name;
    std::vector<std::string> args;  // "$DIR" is the scratch folder
    // The file whose bytes must survive; it is named separately because the decode case protects
    // c.mp3 rather than a.wav.
    const char* input;
};

void PrintTo(const SameFileCase& c, std::ostream* os) { *os << c.name; }

class SameFile : public OutputGuard, public testing::WithParamInterface<SameFileCase> {};

TEST_P(SameFile, IsRefusedAndTheInputKept) {
    const SameFileCase& c = GetParam();
    write_file(path("a.wav"), tone_wav(20000));
    // Gives the decode case its input. It has to exist before the snapshot below, which may be
    // taken from it.
    ASSERT_EQ(run({"-S", "a.wav", "c.mp3"}).status, 0);
    // The target of a symbolic link is resolved from the link's own folder, so a bare a.wav is
    // right here, while link() needs the full path of both names.
    ASSERT_EQ(::symlink("a.wav", path("link.mp3").c_str()), 0);
    ASSERT_EQ(::link(path("a.wav").c_str(), path("hard.mp3").c_str()), 0);
    const std::string before = read_file(path(c.input));
    std::vector<std::string> args;
    for (std::string a : c.args) {
        // The scratch folder is not known when the cases are listed, so the placeholder is
        // replaced here: "$DIR/c.mp3" loses its first four characters and becomes dir_ followed by
        // "/c.mp3".
        if (a.rfind("$DIR", 0) == 0) a = dir_ + a.substr(4);
        args.push_back(a);
    }
    const RunResult r = run(args);
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_TRUE(contains(r.err, "Input file and Output file are the same. Abort.\n")) << r.err;
    EXPECT_TRUE(read_file(path(c.input)) == before);
}

INSTANTIATE_TEST_SUITE_P(
    Names, SameFile,
    testing::Values(SameFileCase{"dot_slash", {"./a.wav", "a.wav"}, "a.wav"},
                    SameFileCase{"symlink", {"a.wav", "link.mp3"}, "a.wav"},
                    SameFileCase{"hard_link", {"a.wav", "hard.mp3"}, "a.wav"},
                    SameFileCase{"absolute_decode", {"--decode", "c.mp3", "$DIR/c.mp3"}, "c.mp3"},
                    SameFileCase{"absolute_encode", {"$DIR/a.wav", "./a.wav"}, "a.wav"}),
    [](const testing::TestParamInfo<SameFileCase>& i) { return std::string(i.param.name); });

}  // namespace
