// Encoder faults found by fuzzing, each kept as a case that failed before its fix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tuvo/encoder.h"

namespace {

using namespace tuvo;

void quiet(const char*, std::va_list) {}

struct StreamCase {
    const char* name;
    int channels;
    int rate;
    int rate_mode;
    int limit;   // caller buffer size for the encode calls; 0 = no limit
    int split;   // samples of the first file of a gapless pair; 0 = one file
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

std::vector<int16_t> test_signal(int n) {
    std::vector<int16_t> pcm(size_t(n) * 2);
    uint32_t rng = 7;
    for (int i = 0; i < n; ++i) {
        rng = rng * 1664525u + 1013904223u;
        const float noise = float(int16_t(rng >> 16)) * 0.05f;
        pcm[2 * size_t(i)] = int16_t(8000.0f * std::sin(float(i) * 0.3f) + noise);
        pcm[2 * size_t(i) + 1] = int16_t(6000.0f * std::sin(float(i) * 0.07f) - noise);
    }
    return pcm;
}

// Encodes in 300-sample slices into a buffer of c.limit bytes. Returns the
// bytes of each file.
std::vector<std::vector<uint8_t>> encode(const StreamCase& c) {
    EncoderParams* g = enc_create();
    EXPECT_NE(g, nullptr);
    enc_set_report_message(*g, quiet);
    enc_set_report_debug(*g, quiet);
    enc_set_channel_count(*g, c.channels);
    enc_set_input_rate(*g, c.rate);
    enc_set_rate_mode(*g, c.rate_mode);
    enc_set_quality(*g, 7);
    EXPECT_EQ(enc_init_params(*g), 0);
    const int n = 4608;
    const std::vector<int16_t> pcm = test_signal(n);
    std::vector<uint8_t> buf(1 << 18);
    std::vector<std::vector<uint8_t>> files(1);
    auto take = [&](int r) {
        EXPECT_GE(r, 0);
        if (r > 0) files.back().insert(files.back().end(), buf.begin(), buf.begin() + r);
    };
    for (int fed = 0; fed < n;) {
        int k = std::min(300, n - fed);
        if (c.split > fed && c.split < fed + k) k = c.split - fed;
        std::vector<int16_t> l(size_t(k) + 1), r(size_t(k) + 1);
        for (int i = 0; i < k; ++i) {
            l[size_t(i)] = pcm[2 * size_t(fed + i)];
            r[size_t(i)] = pcm[2 * size_t(fed + i) + 1];
        }
        int got = enc_encode_buffer(*g, l.data(), r.data(), k, buf.data(), c.limit);
        // -1: nothing was taken; the same samples go again with room enough.
        if (got == -1) got = enc_encode_buffer(*g, l.data(), r.data(), k, buf.data(), int(buf.size()));
        take(got);
        fed += k;
        if (fed == c.split) {
            int got = enc_encode_flush_nogap(*g, buf.data(), c.limit);
            if (got == -1) got = enc_encode_flush_nogap(*g, buf.data(), int(buf.size()));
            take(got);
            EXPECT_EQ(enc_init_bitstream(*g), 0);
            files.emplace_back();
        }
    }
    // A flush refused for want of room delivers everything on the next call.
    int got = enc_encode_flush(*g, buf.data(), c.limit);
    if (got == -1) got = enc_encode_flush(*g, buf.data(), int(buf.size()));
    take(got);
    enc_close(*g);
    return files;
}

class SmallOutputBuffer : public ::testing::TestWithParam<StreamCase> {};

// A caller buffer that filled up in the middle of a call used to give -1 after
// input had been taken, dropping the bytes already copied in that call (the
// info-tag placeholder, pieces of frames) and the rest of the input; a caller
// that sent the samples again doubled them. A flush refused the same way lost
// its first frames on the second call. The bytes must wait for the next call
// and make up the very stream an unlimited buffer gets.
TEST_P(SmallOutputBuffer, GivesTheSameStreamAsAnUnlimitedOne) {
    StreamCase unlimited = GetParam();
    unlimited.limit = 0;
    const auto want = encode(unlimited);
    const auto got = encode(GetParam());
    ASSERT_EQ(got.size(), want.size());
    for (size_t f = 0; f < want.size(); ++f) {
        ASSERT_FALSE(want[f].empty());
        EXPECT_EQ(got[f], want[f]) << "file " << f;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SmallOutputBuffer,
    ::testing::Values(StreamCase{"vbr_8k_mono_gapless", 1, 8000, kVbrRh, 673, 1152},
                      StreamCase{"cbr_44k_stereo", 2, 44100, kCbr, 300, 0},
                      StreamCase{"abr_22k_stereo_gapless", 2, 22050, kAbr, 200, 2000},
                      StreamCase{"vbr_new_48k_mono_tiny", 1, 48000, kVbrMtrh, 1, 0}),
    [](const ::testing::TestParamInfo<StreamCase>& i) { return std::string(i.param.name); });

std::string g_errors;

void capture_error(const char* format, std::va_list args) {
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    g_errors += line;
}

struct EarlyEndCase {
    const char* name;
    int info_tag;
    int rate_mode;
    int freeformat_kbps;  // 0 = a bitrate of the table
};

void PrintTo(const EarlyEndCase& c, std::ostream* os) { *os << c.name; }

class GaplessFileWithoutFrames : public ::testing::TestWithParam<EarlyEndCase> {};

// A gapless file that ends before its first frame used to drain the bit
// buffer anyway: an error report and, with free format, a frame's worth of
// fill bytes without a header. It may hold nothing but the tag placeholder.
TEST_P(GaplessFileWithoutFrames, HoldsNoFillBytes) {
    const EarlyEndCase& c = GetParam();
    EncoderParams* g = enc_create();
    ASSERT_NE(g, nullptr);
    g_errors.clear();
    enc_set_report_message(*g, quiet);
    enc_set_report_error(*g, capture_error);
    enc_set_channel_count(*g, 1);
    enc_set_input_rate(*g, 16000);
    enc_set_info_tag_enabled(*g, c.info_tag);
    enc_set_rate_mode(*g, c.rate_mode);
    if (c.freeformat_kbps) {
        enc_set_freeformat(*g, 1);
        enc_set_bitrate_kbps(*g, c.freeformat_kbps);
    }
    ASSERT_EQ(enc_init_params(*g), 0);
    std::vector<uint8_t> buf(1 << 16);
    const std::vector<int16_t> pcm = test_signal(100);
    std::vector<int16_t> mono(100);
    for (size_t i = 0; i < mono.size(); ++i) mono[i] = pcm[2 * i];
    std::vector<uint8_t> first;
    int r = enc_encode_buffer(*g, mono.data(), nullptr, 100, buf.data(), int(buf.size()));
    ASSERT_GE(r, 0);
    first.insert(first.end(), buf.begin(), buf.begin() + r);
    r = enc_encode_flush_nogap(*g, buf.data(), int(buf.size()));
    ASSERT_GE(r, 0);
    first.insert(first.end(), buf.begin(), buf.begin() + r);
    EXPECT_EQ(g_errors, "");
    if (c.info_tag) {
        // the placeholder of one frame (64 kbit/s for a VBR tag at 16 kHz)
        ASSERT_TRUE(enc_get_info_tag_enabled(*g));
        EXPECT_EQ(first.size(), 288u);
        EXPECT_TRUE(std::all_of(first.begin(), first.end(), [](uint8_t b) { return b == 0; }));
    } else {
        EXPECT_TRUE(first.empty()) << first.size() << " bytes";
    }
    // The next file still starts with a frame.
    enc_init_bitstream(*g);
    std::vector<int16_t> more(4000, 1000);
    std::vector<uint8_t> second;
    r = enc_encode_buffer(*g, more.data(), nullptr, int(more.size()), buf.data(), int(buf.size()));
    ASSERT_GE(r, 0);
    second.insert(second.end(), buf.begin(), buf.begin() + r);
    r = enc_encode_flush(*g, buf.data(), int(buf.size()));
    ASSERT_GE(r, 0);
    second.insert(second.end(), buf.begin(), buf.begin() + r);
    const size_t at = c.info_tag ? 288 : 0;
    ASSERT_GT(second.size(), at + 2);
    EXPECT_EQ(second[at], 0xFF);
    EXPECT_EQ(second[at + 1] & 0xE0, 0xE0);
    EXPECT_EQ(g_errors, "");
    enc_close(*g);
}

INSTANTIATE_TEST_SUITE_P(Cases, GaplessFileWithoutFrames,
                         ::testing::Values(EarlyEndCase{"no_tag", 0, kCbr, 0}, EarlyEndCase{"vbr_with_tag", 1, kVbrRh, 0},
                                           EarlyEndCase{"free_format_no_tag", 0, kCbr, 100}),
                         [](const ::testing::TestParamInfo<EarlyEndCase>& i) { return std::string(i.param.name); });

struct FreeFormatCase {
    int channels, rate, kbps, crc;
    int init_result;
};

// A free-format bitrate whose frames are too short for header and side
// information used to be accepted: every frame vanished from the stream, with
// a flood of flush error reports. Such rates are refused like any bitrate the
// format cannot carry.
TEST(FreeFormat, FramesTooShortForTheSideInformationAreRefused) {
    const FreeFormatCase cases[] = {
        {2, 48000, 8, 1, -1},   // 24-byte frames, 38 fixed bytes
        {1, 11025, 2, 0, -1},   // 13-byte frames, exactly the fixed 13
        {2, 48000, 16, 1, 0},   // 48-byte frames leave room
        {1, 11025, 3, 0, 0},    // 19-byte frames, 6 bytes of main data
    };
    for (const FreeFormatCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.channels << " ch " << c.rate << " Hz " << c.kbps << " kbit/s");
        EncoderParams* g = enc_create();
        ASSERT_NE(g, nullptr);
        g_errors.clear();
        enc_set_report_message(*g, quiet);
        enc_set_report_error(*g, capture_error);
        enc_set_channel_count(*g, c.channels);
        enc_set_input_rate(*g, c.rate);
        enc_set_output_rate(*g, c.rate);
        enc_set_freeformat(*g, 1);
        enc_set_bitrate_kbps(*g, c.kbps);
        enc_set_crc_enabled(*g, c.crc);
        const int r = enc_init_params(*g);
        EXPECT_EQ(r, c.init_result);
        if (r != 0) {
            if (enc_close(*g) == -3) delete g;
            continue;
        }
        const std::vector<int16_t> pcm = test_signal(4000);
        std::vector<uint8_t> buf(1 << 16);
        long bytes = 0;
        const int a = enc_encode_buffer_interleaved(*g, pcm.data(), 4000, buf.data(), int(buf.size()));
        ASSERT_GE(a, 0);
        bytes += a;
        const int f = enc_encode_flush(*g, buf.data(), int(buf.size()));
        ASSERT_GE(f, 0);
        bytes += f;
        EXPECT_GT(bytes, 0);
        EXPECT_EQ(g_errors, "");
        enc_close(*g);
    }
}

// Walks MPEG-1 Layer III frames of a stream without info tag: returns the
// index of the first frame whose main data does not fit the bytes that it
// and the frames before it carry, or -1 when every frame fits.
int first_overrunning_frame(const std::vector<uint8_t>& s) {
    static const int kbps[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static const int rates[3] = {44100, 48000, 32000};
    size_t pos = 0;
    long carried = 0;
    for (int frame = 0; pos + 4 <= s.size(); ++frame) {
        const uint32_t h = uint32_t(s[pos]) << 24 | uint32_t(s[pos + 1]) << 16 | uint32_t(s[pos + 2]) << 8 | s[pos + 3];
        if ((h >> 21) != 0x7FF || ((h >> 12) & 15) == 0 || ((h >> 12) & 15) == 15 || ((h >> 10) & 3) == 3)
            return frame;  // lost sync: the frame before wrote over this header
        const long size = 144000L * kbps[(h >> 12) & 15] / rates[(h >> 10) & 3] + ((h >> 9) & 1);
        const int channels = ((h >> 6) & 3) == 3 ? 1 : 2;
        const int head = 4 + (((h >> 16) & 1) ? 0 : 2), side = channels == 1 ? 17 : 32;
        size_t bit = (pos + size_t(head)) * 8;
        auto get = [&](int n) {
            unsigned v = 0;
            for (int k = 0; k < n; ++k, ++bit) v = (v << 1) | ((s[bit >> 3] >> (7 - (bit & 7))) & 1u);
            return v;
        };
        const long begin = long(get(9));
        get(channels == 1 ? 5 : 3);
        get(4 * channels);
        long bits = 0;
        for (int g = 0; g < 2 * channels; ++g) {
            bits += get(12);
            get(9 + 8 + 4 + 1);  // up to the window-switching flag
            get(22);             // block type and gains, or tables and regions: 22 bits either way
            get(3);
        }
        const long payload = size - head - side;
        if (carried - begin + (bits + 7) / 8 > carried + payload) return frame;
        carried += payload;
        pos += size_t(size);
    }
    return -1;
}

// Found by fuzzing: with an ABR ceiling of 32 kbit/s, the granules of a harsh
// input used to come out larger than the frame at the ceiling holds, and the
// frame overran the next header.
TEST(AbrCeiling, FramesHoldTheirMainData) {
    std::ifstream f(std::string(TUVO_SOURCE_DIR) + "/tests/data/regress/abr_max_bitrate_overrun.wav", std::ios::binary);
    ASSERT_TRUE(f) << "missing regression input";
    const std::string wav((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_GT(wav.size(), 44u);
    const int n = int((wav.size() - 44) / 4);
    std::vector<int16_t> l(static_cast<size_t>(n)), r(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        const auto* p = reinterpret_cast<const uint8_t*>(wav.data()) + 44 + 4 * i;
        l[size_t(i)] = int16_t(p[0] | p[1] << 8);
        r[size_t(i)] = int16_t(p[2] | p[3] << 8);
    }
    EncoderParams* g = enc_create();
    ASSERT_NE(g, nullptr);
    enc_set_report_message(*g, quiet);
    enc_set_report_error(*g, quiet);
    enc_set_input_rate(*g, 6000);
    enc_set_output_rate(*g, 44100);
    enc_set_rate_mode(*g, kAbr);
    enc_set_abr_target_kbps(*g, 32);
    enc_set_min_bitrate_kbps(*g, 32);
    enc_set_max_bitrate_kbps(*g, 32);
    enc_set_info_tag_enabled(*g, 0);
    ASSERT_EQ(enc_init_params(*g), 0);
    std::vector<uint8_t> buf(1 << 16), stream;
    int got = enc_encode_buffer(*g, l.data(), r.data(), n, buf.data(), int(buf.size()));
    ASSERT_GE(got, 0);
    stream.insert(stream.end(), buf.begin(), buf.begin() + got);
    got = enc_encode_flush(*g, buf.data(), int(buf.size()));
    ASSERT_GE(got, 0);
    stream.insert(stream.end(), buf.begin(), buf.begin() + got);
    enc_close(*g);
    EXPECT_EQ(first_overrunning_frame(stream), -1);
}

}  // namespace
