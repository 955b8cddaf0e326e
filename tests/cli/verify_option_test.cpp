// --verify from the command line: the check's line per file, and its status.
#include "cli/cli_support.h"

#include <regex>

namespace {

using namespace tuvo_cli;

class VerifyOption : public CliFixture {
protected:
    void SetUp() override {
        CliFixture::SetUp();
        const RunResult probe = run({"--verify", "--help"});
        if (contains(probe.err, "unrec option --verify")) GTEST_SKIP() << "the option parser does not know --verify yet";
    }
};

TEST_F(VerifyOption, ReportsTheSnrOfEachFile) {
    const RunResult r = run({"--verify", "-V2", kAudio + "orch2s_mono.wav", "out.mp3"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("verify: ([0-9]+) frames decoded, SNR ([0-9.]+) dB\n"))) << r.err;
    EXPECT_GT(std::stod(m[2]), 20.0);
    // The file written is the one a run without the check writes.
    ASSERT_EQ(run({"-S", "-V2", kAudio + "orch2s_mono.wav", "plain.mp3"}).status, 0);
    EXPECT_TRUE(read_file(path("out.mp3")) == read_file(path("plain.mp3")));

    write_file(path("a.wav"), tone_wav(44100));
    const RunResult b = run({"--verify", "--batch", "a.wav"});
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_TRUE(std::regex_search(b.out, std::regex("ok  a\\.mp3  0:01  128 kbps  SNR [0-9.]+ dB\n"))) << b.out;
}

TEST_F(VerifyOption, AGaplessSequenceIsCheckedAsOneStream) {
    // Each file of a --nogap run continues the stream of the one before:
    // compared file by file, the second would be out of line with its input.
    write_file(path("a.wav"), tone_wav(60000, 1));
    write_file(path("b.wav"), tone_wav(60000, 1));
    const RunResult r = run({"--verify", "--tt", "T", "--add-id3v2", "--nogap", "a.wav", "b.wav"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("verify: ([0-9]+) frames decoded, SNR ([0-9.]+) dB\n"))) << r.err;
    EXPECT_GT(std::stoi(m[1]), 100);
    EXPECT_GT(std::stod(m[2]), 20.0);
    EXPECT_EQ(r.err.find("verify"), r.err.rfind("verify")) << "one verdict for the sequence:\n" << r.err;
}

TEST_F(VerifyOption, SaysWhenThereIsNothingToCheck) {
    ASSERT_EQ(run({"-S", kAudio + "orch2s_mono.wav", "a.mp3"}).status, 0);
    const RunResult r = run({"--verify", "--decode", "a.mp3", "a.wav"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Note: --verify checks encodes; a decode is not checked\n")) << r.err;
}

}  // namespace
