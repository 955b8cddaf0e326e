// A resampled encode decodes to exactly the input's length at the new rate:
// the samples the resampler holds back for its look-ahead are coded, not
// counted as padding (they were cut from the end before), and the padding
// stays under a frame when resampling up (it was clamped at 4095 before).
#include "cli_support.h"

namespace tuvo_cli {
namespace {

struct ResampleCase {
    const char* name;
    int in_rate;
    int channels;
    std::vector<std::string> options;
    int out_rate;
};

class ResampledLength : public CliFixture, public testing::WithParamInterface<ResampleCase> {};

TEST_P(ResampledLength, DecodesToTheInputLengthAtTheNewRate) {
    const ResampleCase& c = GetParam();
    const int frames = 5 * c.in_rate + 321;
    write_file(path("in.wav"), tone_wav(frames, c.channels, c.in_rate));
    std::vector<std::string> args = {"--silent"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"in.wav", "out.mp3"});
    ASSERT_EQ(run(args).status, 0);
    ASSERT_EQ(run({"--silent", "--decode", "out.mp3", "out.wav"}).status, 0);

    tuvo::test::Pcm pcm;
    ASSERT_TRUE(tuvo::test::read_wav16(path("out.wav"), pcm));
    EXPECT_EQ(pcm.rate, c.out_rate);
    const int64_t expected = (int64_t(frames) * c.out_rate + c.in_rate - 1) / c.in_rate;
    EXPECT_EQ(int64_t(pcm.frames()), expected);
}

const ResampleCase kCases[] = {
    {"down_44k_to_24k_vbr", 44100, 1, {"-V", "9"}, 24000},
    {"down_44k_to_32k_cbr", 44100, 2, {"--resample", "32", "-b", "112"}, 32000},
    {"down_48k_to_22k_abr", 48000, 2, {"--resample", "22.05", "--abr", "96"}, 22050},
    {"up_44k_to_48k", 44100, 1, {"--resample", "48", "-b", "128"}, 48000},
    {"up_8k_to_16k", 8000, 1, {"--resample", "16", "-b", "64"}, 16000},
    // Several output frames per input frame: the flush's silence once took whole frames of padding.
    {"up_8k_to_44k", 8000, 2, {"--resample", "44.1"}, 44100},
    {"up_11k_to_48k", 11025, 1, {"--resample", "48"}, 48000},
    {"up_22k_to_48k", 22050, 2, {"--resample", "48", "-V", "4"}, 48000},
};

INSTANTIATE_TEST_SUITE_P(Rates, ResampledLength, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ResampleCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tuvo_cli
