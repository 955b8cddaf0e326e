// --decode of an input whose kind the name does not give (standard input, an
// unknown extension): the content decides, and what is not MPEG audio is refused.
#include <gtest/gtest.h>

#include "cli/cli_support.h"

namespace {

using namespace tuvo_cli;

const std::string kVectors = std::string(TUVO_SHARED_DIR) + "/mpeg-vectors/";

class DecodeByContent : public CliFixture {};

// The decode of a stream read by a name that says MP3/MP2/MP1 is the reference.
TEST_F(DecodeByContent, StandardInputAndUnknownNamesDecodeAsTheirLayer) {
    struct Case {
        const char* vector;
        const char* known_name;
    };
    for (const Case c : {Case{"l3-compl.bit", "in.mp3"}, Case{"l2-fl10.bit", "in.mp2"}, Case{"l1-fl2.bit", "in.mp1"}}) {
        SCOPED_TRACE(c.vector);
        const std::string stream = read_file(kVectors + c.vector);
        ASSERT_FALSE(stream.empty());
        write_file(path(c.known_name), stream);
        write_file(path("in.bin"), stream);
        ASSERT_EQ(run({"-S", "--decode", c.known_name, "ref.wav"}).status, 0);
        const std::string ref = read_file(path("ref.wav"));
        ASSERT_GT(ref.size(), 44u);

        RunOptions from_stdin;
        from_stdin.stdin_path = path("in.bin");
        EXPECT_EQ(run({"-S", "--decode", "-", "pipe.wav"}, from_stdin).status, 0);
        EXPECT_EQ(read_file(path("pipe.wav")).substr(44), ref.substr(44));
        EXPECT_EQ(run({"-S", "--decode", "in.bin", "named.wav"}).status, 0);
        EXPECT_EQ(read_file(path("named.wav")), ref);
    }
}

TEST_F(DecodeByContent, WhatIsNotMpegAudioIsRefusedWithNoOutput) {
    std::string noise(6000, '\0');
    uint32_t x = 12345;
    for (char& ch : noise) ch = char((x = x * 1664525u + 1013904223u) >> 24);
    write_file(path("noise.bin"), noise);
    write_file(path("song.pcm"), read_file(kAudio + "piano_solo.wav").substr(44, 20000));
    for (const char* name : {"noise.bin", "song.pcm"}) {
        SCOPED_TRACE(name);
        const RunResult r = run({"-S", "--decode", name, "out.wav"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("is not MPEG audio"), std::string::npos) << r.err;
        EXPECT_FALSE(exists(path("out.wav")));
    }
}

}  // namespace
