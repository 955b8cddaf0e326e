// --ti: the picture is loaded for every encoder instance, one-file run or
// batch; a picture that cannot be used ends the run before any output.
#include "cli/cli_support.h"

namespace {

using namespace tuvo_cli;
using namespace std::string_literals;

// The smallest JPEG the loader takes: start and end markers around an APP0.
const std::string kJpeg = "\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xff\xd9"s;

class CoverArt : public CliFixture {};

TEST_F(CoverArt, EveryOutputCarriesThePicture) {
    write_file(path("front.jpg"), kJpeg);
    write_file(path("a.wav"), tone_wav(20000));
    write_file(path("b.wav"), tone_wav(30000));
    ASSERT_EQ(run({"-S", "--ti", "front.jpg", "a.wav", "single.mp3"}).status, 0);
    const RunResult r = run({"--ti", "front.jpg", "--batch", "a.wav", "b.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* name : {"single.mp3", "a.mp3", "b.mp3"}) {
        const std::string mp3 = read_file(path(name));
        ASSERT_EQ(mp3.substr(0, 3), "ID3") << name;
        const size_t apic = mp3.find("APIC");
        ASSERT_NE(apic, std::string::npos) << name;
        EXPECT_NE(mp3.find(kJpeg, apic), std::string::npos) << name;
    }
    EXPECT_TRUE(read_file(path("a.mp3")) == read_file(path("single.mp3")));
}

TEST_F(CoverArt, AMissingPictureEndsTheRunBeforeAnyOutput) {
    write_file(path("a.wav"), tone_wav(20000));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--ti", "none.jpg", "a.wav", "a.mp3"},
          std::vector<std::string>{"--ti", "none.jpg", "--batch", "a.wav"}}) {
        const RunResult r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "none.jpg")) << r.err;
        EXPECT_FALSE(exists(path("a.mp3")));
    }
}

}  // namespace
