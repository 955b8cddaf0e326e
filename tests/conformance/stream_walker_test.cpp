// The stream walker the conformance and CLI tests rely on: it must see the
// faults it is there to catch, not only pass good streams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/encode_job.h"
#include "support/mp3_stream.h"

namespace {

using tuvo::test::check_reservoir;
using tuvo::test::Mp3Stream;
using tuvo::test::read_side_info;
using tuvo::test::walk_frames;

// Sets `n` bits at bit `bit` of the bytes, most significant first.
void set_bits(std::vector<uint8_t>& b, size_t bit, int n, unsigned value) {
    for (int i = 0; i < n; ++i, ++bit) {
        const int shift = 7 - int(bit % 8);
        b[bit / 8] = uint8_t((b[bit / 8] & ~(1 << shift)) | (((value >> (n - 1 - i)) & 1) << shift));
    }
}

// Three seconds of 44.1 kHz stereo, reservoir on, no info tag.
std::vector<uint8_t> encode(int kbps, bool free_format) {
    const tuvo::test::StereoPcm pcm = tuvo::test::make_signal(tuvo::test::Signal::mix, 44100, 3.0);
    tuvo::test::EncodeSetup setup;
    setup.settings = [=](tuvo::EncoderParams& g) {
        tuvo::enc_set_bitrate_kbps(g, kbps);
        tuvo::enc_set_freeformat(g, free_format);
        tuvo::enc_set_info_tag_enabled(g, 0);
    };
    tuvo::test::EncodeJob job(setup, pcm);
    return job.run().files.front();
}

std::vector<uint8_t> encoded_stream() {
    static const std::vector<uint8_t> bytes = encode(128, false);
    return bytes;
}

// The first frame after `from` whose main data starts in the frames before.
size_t frame_reaching_back(const std::vector<uint8_t>& bytes, const Mp3Stream& s, size_t from) {
    for (size_t i = from; i < s.frames.size(); ++i)
        if (read_side_info(bytes.data(), s.frames[i]).main_data_begin > 0) return i;
    return s.frames.size();
}

TEST(StreamWalker, GoodStreamWalksToTheEndAndKeepsTheReservoir) {
    const std::vector<uint8_t> bytes = encoded_stream();
    const Mp3Stream s = walk_frames(bytes);
    ASSERT_EQ(s.error, "");
    EXPECT_EQ(s.start, 0u);
    EXPECT_EQ(s.end, bytes.size());
    ASSERT_GT(s.frames.size(), 100u);
    for (const tuvo::test::Mp3Frame& f : s.frames) {
        ASSERT_EQ(f.version, 1);
        ASSERT_EQ(f.kbps, 128);
        ASSERT_EQ(f.bytes, 417 + f.padding);
    }
    EXPECT_EQ(check_reservoir(bytes, s), "");
    // Not a vacuous pass: frames do borrow from the ones before.
    EXPECT_LT(frame_reaching_back(bytes, s, 1), s.frames.size());
}

TEST(StreamWalker, TagsAroundTheFramesAreSkipped) {
    const std::vector<uint8_t> frames = encoded_stream();
    std::vector<uint8_t> bytes = {'I', 'D', '3', 4, 0, 0, 0, 0, 1, 2};  // 130 bytes of tag body
    bytes.resize(10 + 130, 0);
    bytes.insert(bytes.end(), frames.begin(), frames.end());
    std::vector<uint8_t> v1(128, 0);
    v1[0] = 'T', v1[1] = 'A', v1[2] = 'G';
    bytes.insert(bytes.end(), v1.begin(), v1.end());
    const Mp3Stream s = walk_frames(bytes);
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(s.start, 140u);
    EXPECT_EQ(s.end, bytes.size() - 128);
    EXPECT_EQ(s.frames.size(), walk_frames(frames).frames.size());
}

TEST(StreamWalker, FreeFormatFramesWalkAtTheBitrateGiven) {
    const std::vector<uint8_t> bytes = encode(200, true);
    EXPECT_NE(walk_frames(bytes).error.find("no valid Layer III header at byte 0"), std::string::npos);
    tuvo::test::WalkOptions options;
    options.free_format_kbps = 200;
    const Mp3Stream s = walk_frames(bytes, options);
    ASSERT_EQ(s.error, "");
    ASSERT_GT(s.frames.size(), 100u);
    for (const tuvo::test::Mp3Frame& f : s.frames) {
        ASSERT_EQ(f.bitrate_index, 0);
        ASSERT_EQ(f.bytes, 653 + f.padding);  // 144000 * 200 / 44100
    }
    EXPECT_EQ(check_reservoir(bytes, s), "");
}

TEST(StreamWalker, BrokenFramingIsReported) {
    const std::vector<uint8_t> good = encoded_stream();
    const Mp3Stream s = walk_frames(good);
    ASSERT_GT(s.frames.size(), 10u);
    const size_t tenth = s.frames[10].offset;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string error;
    } cases[] = {
        {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 100), "runs past the end of the file"},
        {"junk after the frames",
         [&] {
             std::vector<uint8_t> b = good;
             b.insert(b.end(), 3, 0x55);
             return b;
         }(),
         "trailing bytes after the last frame"},
        {"lost sync",
         [&] {
             std::vector<uint8_t> b = good;
             b[tenth] = 0x00;
             return b;
         }(),
         "no valid Layer III header at byte " + std::to_string(tenth) + " (frame 10)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string error = walk_frames(c.bytes).error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(StreamWalker, ReservoirFaultsNameTheirFrame) {
    const std::vector<uint8_t> good = encoded_stream();
    const Mp3Stream s = walk_frames(good);
    const size_t k = frame_reaching_back(good, s, 20);
    ASSERT_LT(k, s.frames.size());
    const size_t side_bit = 8 * (s.frames[k].offset + 4);
    const std::string at = "frame " + std::to_string(k) + ": ";

    // Reaching back into the data of the frame before.
    std::vector<uint8_t> overlap = good;
    set_bits(overlap, side_bit, 9, 511);
    EXPECT_EQ(check_reservoir(overlap, s).rfind(at, 0), 0u) << check_reservoir(overlap, s);
    EXPECT_NE(check_reservoir(overlap, s).find("into the data before"), std::string::npos);

    // More bits than the frame and the reservoir hold: all four granule
    // lengths (12 bits each, 59 bits apart, after 20 bits of begin, private
    // bits and scfsi) at their largest.
    std::vector<uint8_t> overrun = good;
    for (int g = 0; g < 4; ++g) set_bits(overrun, side_bit + 20 + 59 * size_t(g), 12, 4095);
    EXPECT_EQ(check_reservoir(overrun, s).rfind(at, 0), 0u) << check_reservoir(overrun, s);
    EXPECT_NE(check_reservoir(overrun, s).find("past the frame"), std::string::npos);

    // The first frame has nothing before it to reach into.
    std::vector<uint8_t> before = good;
    set_bits(before, 8 * (s.frames[0].offset + 4), 9, 1);
    EXPECT_EQ(check_reservoir(before, s).rfind("frame 0: ", 0), 0u) << check_reservoir(before, s);
    EXPECT_NE(check_reservoir(before, s).find("before the stream"), std::string::npos);
}

}  // namespace
