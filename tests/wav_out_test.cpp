// WAV header of the decoder's output.
#include "frontend/wav_out.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <algorithm>

using namespace tuvo::fe;

namespace {

// Bytes are assembled by shifts, so the result doesn't depend on the host's byte order. The cast
// on p[3] matters: a uint8_t promotes to signed int, and a top byte of 0x80 or more shifted by 24
// would not fit.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint32_t le16(const uint8_t* p) { return p[0] | (p[1] << 8); }

}  // namespace

TEST(WavHeader, FieldsAndLiterals) {
    // The last three members are expected results: riff_size is length + 36 modulo 2^32, align is
    // channels * bits / 8, and byte_rate is rate * align. For 96000 Hz, 2 channels, 24 bits that
    // gives an align of 6 and 576000 bytes per second.
    struct Case {
        uint32_t length;
        int rate, channels, bits;
        uint32_t riff_size, byte_rate, align;
    };
    const Case cases[] = {
        {1000, 44100, 2, 16, 1036, 176400, 4},
        {kProvisionalWavLength, 48000, 1, 16, 0x80000023u, 96000, 2},
        {0xFFFFFFF0u, 8000, 2, 16, 0x14u, 32000, 4},  // sums wrap modulo 2^32
        {0, 22050, 1, 8, 36, 22050, 1},
        {12, 96000, 2, 24, 48, 576000, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        uint8_t h[kWavHeaderSize];
        make_wav_header(h, c.length, c.rate, c.channels, c.bits);
        EXPECT_EQ(std::memcmp(h, "RIFF", 4), 0);
        EXPECT_EQ(le32(h + 4), c.riff_size);
        EXPECT_EQ(std::memcmp(h + 8, "WAVEfmt ", 8), 0);
        EXPECT_EQ(le32(h + 16), 16u);
        EXPECT_EQ(le16(h + 20), 1u);
        EXPECT_EQ(le16(h + 22), uint32_t(c.channels));
        EXPECT_EQ(le32(h + 24), uint32_t(c.rate));
        EXPECT_EQ(le32(h + 28), c.byte_rate);
        EXPECT_EQ(le16(h + 32), c.align);
        EXPECT_EQ(le16(h + 34), uint32_t(c.bits));
        EXPECT_EQ(std::memcmp(h + 36, "data", 4), 0);
        EXPECT_EQ(le32(h + 40), c.length);
    }
}

// The second header must replace the first in place and leave the samples behind it untouched, so
// the file stays at 44 + 4 = 48 bytes.
TEST(WavHeader, WrittenAtTheCurrentPositionAndRewritten) {
    std::FILE* f = std::tmpfile();
    ASSERT_EQ(write_wav_header(f, kProvisionalWavLength, 44100, 2, 16), 0);
    std::fputs("abcd", f);
    ASSERT_EQ(std::fseek(f, 0, SEEK_SET), 0);
    ASSERT_EQ(write_wav_header(f, 4, 44100, 2, 16), 0);
    std::fseek(f, 0, SEEK_END);
    EXPECT_EQ(std::ftell(f), 48);
    std::rewind(f);
    uint8_t got[48];
    ASSERT_EQ(std::fread(got, 1, 48, f), 48u);
    uint8_t expect[kWavHeaderSize];
    make_wav_header(expect, 4, 44100, 2, 16);
    EXPECT_EQ(std::memcmp(got, expect, kWavHeaderSize), 0);
    EXPECT_EQ(std::memcmp(got + 44, "abcd", 4), 0);
    std::fclose(f);
}

TEST(WavHeader, StreamErrorIsReported) {
    std::FILE* f = std::fopen("/dev/null", "rb");  // not open for writing
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(write_wav_header(f, 0, 44100, 2, 16), -1);
    std::fclose(f);
}

namespace {

// Everything a PcmWriter wrote to a temporary file.
std::vector<uint8_t> written(std::FILE* f) {
    // The position is taken as the file size, so the stream must still stand at its end, where the
    // last write left it. The caller keeps ownership of f and closes it.
    std::fflush(f);
    std::vector<uint8_t> bytes(size_t(std::ftell(f)));
    std::rewind(f);
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
    return bytes;
}

}  // namespace

TEST(PcmWriter, InterleavesInTheRequestedByteOrderAcrossBlocks) {
    // More frames than one block holds, in calls of odd sizes, so that the
    // block edges fall inside a call.
    constexpr int kFrames = 150001;
    std::vector<int16_t> left(kFrames), right(kFrames);
    // Unsigned arithmetic lets the products wrap without signed overflow. The channels differ from
    // the start (frame 0 is 0 and -1, frame 1 is 7919 and 26342), so swapped channels show up.
    for (int i = 0; i < kFrames; ++i) {
        left[i] = static_cast<int16_t>(uint32_t(i) * 7919u);
        right[i] = static_cast<int16_t>(~(uint32_t(i) * 104729u));
    }
    struct Case {
        int channels;
        bool msb_first;
    };
    for (const Case c : {Case{2, false}, Case{2, true}, Case{1, false}, Case{1, true}}) {
        SCOPED_TRACE(testing::Message() << c.channels << " channel(s), msb first " << c.msb_first);
        std::FILE* f = std::tmpfile();
        PcmWriter w(f, c.channels, c.msb_first);
        // The step runs 1, 4, 13, 40 and so on, while `at` advances by the old step: 0, 1, 5, 18,
        // 58. The min cuts the twelfth and last call to the 17147 frames left.
        for (int at = 0, step = 1; at < kFrames; at += step, step = step * 3 + 1)
            ASSERT_TRUE(w.add(left.data() + at, right.data() + at, std::min(step, kFrames - at)));
        // Without the flush, samples still queued in the writer would be missing from the file.
        ASSERT_TRUE(w.flush());
        const std::vector<uint8_t> got = written(f);
        std::fclose(f);
        ASSERT_EQ(got.size(), size_t(kFrames) * 2 * size_t(c.channels));
        // k counts 16-bit samples, not frames: in stereo, k = 5 is the right sample of frame 2. In
        // mono the remainder is always 0, so only the left input is expected.
        for (size_t k = 0; k < got.size() / 2; ++k) {
            const size_t frame = k / size_t(c.channels);
            const auto v = static_cast<uint16_t>(k % size_t(c.channels) == 0 ? left[frame] : right[frame]);
            const uint8_t* p = got.data() + 2 * k;
            const auto back = static_cast<uint16_t>(c.msb_first ? (p[0] << 8) | p[1] : (p[1] << 8) | p[0]);
            ASSERT_EQ(back, v) << "sample " << k;
        }
    }
}

TEST(PcmWriter, WriteErrorIsReportedAndStopsWriting) {
    std::FILE* f = std::fopen("/dev/full", "wb");
    // /dev/full opens normally but refuses written data for lack of space; systems without it skip
    // the test.
    if (!f) GTEST_SKIP() << "no /dev/full";
    std::vector<int16_t> samples(1 << 20, 1);
    PcmWriter w(f, 2, false);
    // A block's worth fills the queue, the next call writes it and fails.
    EXPECT_FALSE(w.add(samples.data(), samples.data(), int(samples.size())));
    // The error sticks: after the failed large call, even a single frame and the final flush must
    // report failure.
    EXPECT_FALSE(w.add(samples.data(), samples.data(), 1));
    EXPECT_FALSE(w.flush());
    std::fclose(f);
}
