// The whole program run in-process (run_main), for cases the command line of
// a child process cannot carry, such as an argument of a megabyte.
#include "frontend/driver.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cli/cli_support.h"

namespace {

using tuvo_cli::kAudio;
using tuvo_cli::read_file;

int run(std::vector<std::string> args) {
    args.insert(args.begin(), "tuvo");
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return tuvo::fe::run_main(static_cast<int>(args.size()), argv.data());
}

uint32_t syncsafe(const std::string& b, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 7) | (static_cast<uint8_t>(b[at + i]) & 0x7F);
    return v;
}

class LargeTag : public tuvo_cli::ScratchDir, public testing::WithParamInterface<size_t> {};

// A version 2 tag larger than the front end's output buffer comes out with
// the first frame: the whole tag and the stream behind it must be written.
TEST_P(LargeTag, EncodesAndDecodes) {
    const std::string comment(GetParam(), 'x');
    const std::string mp3 = dir_ + "/tagged.mp3", wav = dir_ + "/back.wav";
    ASSERT_EQ(run({"-S", "--tc", comment, kAudio + "silence_2s.wav", mp3}), 0);
    const std::string bytes = read_file(mp3);
    ASSERT_GT(bytes.size(), comment.size() + 10);
    ASSERT_EQ(bytes.substr(0, 3), "ID3");
    const size_t tag_end = 10 + syncsafe(bytes, 6);
    ASSERT_GT(tag_end, comment.size());
    ASSERT_LT(tag_end + 4, bytes.size());
    EXPECT_EQ(static_cast<uint8_t>(bytes[tag_end]), 0xFF);
    EXPECT_EQ(static_cast<uint8_t>(bytes[tag_end + 1]) & 0xE0, 0xE0);

    ASSERT_EQ(run({"-S", "--decode", mp3, wav}), 0);
    const std::string pcm = read_file(wav), source = read_file(kAudio + "silence_2s.wav");
    EXPECT_NEAR(static_cast<double>(pcm.size()), static_cast<double>(source.size()), 2 * 1152 * 4);
}

INSTANTIATE_TEST_SUITE_P(Sizes, LargeTag, testing::Values(size_t{16200}, size_t{1} << 20));

// What the decode loop counts to, from fake stream records.
TEST(DecodeFrameTotal, TagCountSampleCountOrUnknown) {
    using tuvo::fe::decode_frame_total;
    using tuvo::fe::kUnknownSampleCount;
    auto rd = std::make_unique<tuvo::fe::SoundReader>();
    // 13 hours at 48 kHz: the tag's frame count, though its sample count stops at 2^31 - 1.
    rd->mpeg.total_frames = 1950002;
    rd->mpeg.total_samples = 2147483647;
    EXPECT_EQ(decode_frame_total(*rd, true, kUnknownSampleCount, 1152), 1950002);
    rd->mpeg.total_frames = 0;
    rd->mpeg.total_samples = -1;
    EXPECT_EQ(decode_frame_total(*rd, true, 123456789u, 1152), -1);
    EXPECT_EQ(decode_frame_total(*rd, false, kUnknownSampleCount, 1152), -1);
    EXPECT_EQ(decode_frame_total(*rd, false, 4000000000u, 1152), 4000000000LL / 1152);
}

}  // namespace
