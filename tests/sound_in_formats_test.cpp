// Readers of the formats beyond 16-bit PCM, on small hand-made files: WAVE
// float, EXTENSIBLE and G.711, RF64 and WAVE over 4 GiB, AIFF/AIFF-C widths
// and floats, the float sample path, the downmix, and streamed sizes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "frontend/sound_in.h"
#include "sound_file_builders.h"
#include "tuvo/encoder.h"

using namespace tuvo;
using namespace tuvo::fe;
using namespace sfb;

namespace {

// A reader over bytes in memory: seekable (fmemopen), or a pipe.
struct Input {
    std::string bytes;
    FrontEndOptions opt;
    SoundReader rd;
    std::FILE* f = nullptr;
    std::string messages;

    explicit Input(std::string b) : bytes(std::move(b)) {}
    int open(bool pipe_like = false) {
        f = pipe_like ? pipe_holding(bytes) : fmemopen(bytes.data(), bytes.size(), "rb");
        testing::internal::CaptureStderr();
        const int r = open_input_stream(opt, rd, f, pipe_like, "in");
        messages = testing::internal::GetCapturedStderr();
        return r;
    }
    ~Input() {
        close_input(opt, rd);
        if (f) std::fclose(f);
    }
    // Everything as floats on the 16-bit scale, channels interleaved.
    std::vector<float> floats() {
        std::vector<float> out;
        float l[kMaxFrameSamples], r[kMaxFrameSamples];
        for (int n; (n = read_samples_float_frame(opt, rd, 1152, l, r)) > 0;)
            for (int i = 0; i < n; ++i) {
                out.push_back(l[i]);
                if (rd.channel_count == 2) out.push_back(r[i]);
            }
        return out;
    }
    std::vector<int32_t> ints() {
        std::vector<int32_t> out;
        int32_t l[kMaxFrameSamples], r[kMaxFrameSamples];
        for (int n; (n = read_samples_int_frame(opt, rd, 1152, l, r)) > 0;)
            for (int i = 0; i < n; ++i) {
                out.push_back(l[i]);
                if (rd.channel_count == 2) out.push_back(r[i]);
            }
        return out;
    }
};

std::string wav(const std::string& fmt, const std::string& data, const std::string& more = "") {
    return riff(fmt + more + chunk("data", data));
}

}  // namespace

// Each variant holds the same three mono samples: +0.5, -1.0 and a value
// beyond full scale (floats) or the most negative one (integers).
TEST(SoundInVariants, SamplesReachTheEncoderAtFullPrecision) {
    struct Case {
        const char* what;
        std::string file;
        bool delivers_float;
        std::vector<float> expect;  // 16-bit scale
    };
    const std::vector<float> float_expect = {16384.0f, -32768.0f, 49152.0f};
    const std::string f32 = f32le(0.5f) + f32le(-1.0f) + f32le(1.5f);
    const std::string f64 = f64le(0.5) + f64le(-1.0) + f64le(1.5);
    // 24-bit: 0x400001 has a low bit below 16-bit precision.
    const std::string s24 = le(0x400001, 3) + le(0xC00000, 3) + le(0x800000, 3);
    const std::vector<float> s24_expect = {16384.0f + 1.0f / 256, -16384.0f, -32768.0f};
    const std::string s32 = le(0x40000001u, 4) + le(0xC0000000u, 4) + le(0x80000000u, 4);
    const Case cases[] = {
        {"WAVE float 32", wav(fmt_chunk(3, 1, 44100, 32), f32), true, float_expect},
        {"WAVE float 64", wav(fmt_chunk(3, 1, 44100, 64), f64), true, float_expect},
        {"EXTENSIBLE float", wav(fmt_extensible(1, 44100, 32, 32, 0x4, 3), f32), true, float_expect},
        {"WAVE 24-bit", wav(fmt_chunk(1, 1, 44100, 24), s24), false, s24_expect},
        {"EXTENSIBLE 24-bit", wav(fmt_extensible(1, 44100, 24, 24, 0x4), s24), false, s24_expect},
        // 20 valid bits: the four low bits of the container are not signal.
        {"EXTENSIBLE 20 of 24", wav(fmt_extensible(1, 44100, 24, 20, 0x4), s24), false,
         {16384.0f, -16384.0f, -32768.0f}},
        {"WAVE 32-bit", wav(fmt_chunk(1, 1, 44100, 32), s32), false,
         {float(16384.0 + 1.0 / 65536), -16384.0f, -32768.0f}},
        {"AIFF 24-bit", aiff(1, 3, 24, 44100, nullptr, reversed(le(0x800000, 3)) + reversed(le(0xC00000, 3)) +
                                                           reversed(le(0x400001, 3))),
         false, {-32768.0f, -16384.0f, 16384.0f + 1.0f / 256}},
        {"AIFF-C sowt 24-bit", aiff(1, 3, 24, 44100, "sowt", s24), false, s24_expect},
        {"AIFF-C in24", aiff(1, 3, 24, 44100, "in24", reversed(le(0x400001, 3)) + reversed(le(0xC00000, 3)) +
                                                          reversed(le(0x800000, 3))),
         false, s24_expect},
        {"AIFF-C twos 32-bit", aiff(1, 3, 32, 44100, "twos", be(0x40000001u, 4) + be(0xC0000000u, 4) + be(0x80000000u, 4)),
         false, {float(16384.0 + 1.0 / 65536), -16384.0f, -32768.0f}},
        {"AIFF-C fl32", aiff(1, 3, 32, 44100, "fl32", reversed(f32le(0.5f)) + reversed(f32le(-1.0f)) +
                                                          reversed(f32le(1.5f))),
         true, float_expect},
        {"AIFF-C FL32", aiff(1, 3, 32, 44100, "FL32", reversed(f32le(0.5f)) + reversed(f32le(-1.0f)) +
                                                          reversed(f32le(1.5f))),
         true, float_expect},
        {"AIFF-C fl64", aiff(1, 3, 64, 44100, "fl64", reversed(f64le(0.5)) + reversed(f64le(-1.0)) +
                                                          reversed(f64le(1.5))),
         true, float_expect},
        {"AIFF 8-bit signed", aiff(1, 3, 8, 44100, nullptr, std::string("\x40\xC0\x80", 3)), false,
         // the 8-bit path's centring offset of 127/65536 of full scale, as for 8-bit WAVE
         {16384.0f + 127.0f, -16384.0f + 127.0f, -32768.0f + 127.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Input in(c.file);
        ASSERT_EQ(in.open(), 0) << in.messages;
        EXPECT_EQ(in.messages, "");
        EXPECT_EQ(in.rd.sample_count, 3u);
        EXPECT_EQ(in.rd.channel_count, 1);
        EXPECT_EQ(reader_delivers_float(in.rd), c.delivers_float);
        EXPECT_EQ(in.floats(), c.expect);
    }
}

// Every integer width in both byte orders, mono and stereo, over more than one
// frame (the second block is short): each sample lands left-justified in its
// own channel and place. Sample k of channel ch is k * 2654435761 + ch *
// 0x5A5A5A5A, so every byte differs between neighbours and channels.
TEST(SoundInVariants, IntegerBlocksKeepEveryChannelAndPlace) {
    constexpr uint32_t kFrames = 1152 + 7;
    auto word = [](uint32_t k, int ch) { return uint32_t(k * 2654435761u + uint32_t(ch) * 0x5A5A5A5Au); };
    for (const int bits : {8, 16, 24, 32})
        for (const bool big_endian : {false, true})
            for (const int channels : {1, 2}) {
                SCOPED_TRACE(testing::Message()
                             << bits << " bits, " << (big_endian ? "AIFF" : "WAVE") << ", " << channels << " channels");
                const int bytes = bits / 8;
                std::string data;
                std::vector<int32_t> expect;
                for (uint32_t k = 0; k < kFrames; ++k)
                    for (int ch = 0; ch < channels; ++ch) {
                        const uint32_t top = word(k, ch) >> (32 - bits);  // the stored sample
                        data += big_endian ? be(top, bytes) : le(top, bytes);
                        uint32_t v = top << (32 - bits);
                        // 8-bit WAVE is offset binary; 8-bit samples are centred by 127/65536 of full scale.
                        if (bits == 8) v = (big_endian ? v : v ^ 0x80000000u) | 0x007F0000u;
                        expect.push_back(int32_t(v));
                    }
                Input in(big_endian ? aiff(channels, kFrames, bits, 44100, nullptr, data)
                                    : wav(fmt_chunk(1, channels, 44100, bits), data));
                ASSERT_EQ(in.open(), 0) << in.messages;
                EXPECT_FALSE(reader_delivers_float(in.rd));
                EXPECT_EQ(in.ints(), expect);
            }
}

// The same for float samples of both widths and byte orders.
TEST(SoundInVariants, FloatBlocksKeepEveryChannelAndPlace) {
    constexpr uint32_t kFrames = 1152 + 7;
    auto value = [](uint32_t k, int ch) { return std::sin(0.001 * k + ch) * (ch ? 1.25 : 0.75); };
    for (const int bits : {32, 64})
        for (const bool big_endian : {false, true})
            for (const int channels : {1, 2}) {
                SCOPED_TRACE(testing::Message() << bits << "-bit floats, " << (big_endian ? "AIFF-C" : "WAVE") << ", "
                                                << channels << " channels");
                std::string data;
                std::vector<float> expect;
                for (uint32_t k = 0; k < kFrames; ++k)
                    for (int ch = 0; ch < channels; ++ch) {
                        const double v = bits == 32 ? double(float(value(k, ch))) : value(k, ch);
                        const std::string stored = bits == 32 ? f32le(float(v)) : f64le(v);
                        data += big_endian ? reversed(stored) : stored;
                        expect.push_back(float(v * 32768.0));
                    }
                Input in(big_endian ? aiff(channels, kFrames, bits, 44100, bits == 32 ? "fl32" : "fl64", data)
                                    : wav(fmt_chunk(3, channels, 44100, bits), data));
                ASSERT_EQ(in.open(), 0) << in.messages;
                EXPECT_TRUE(reader_delivers_float(in.rd));
                EXPECT_EQ(in.floats(), expect);
            }
}

// G.711 samples decode to their 16-bit values.
TEST(SoundInVariants, G711) {
    struct Case {
        const char* what;
        std::string file;
        std::vector<int32_t> expect;
    };
    const std::string codes("\xFF\x00\x80\xD5\x55", 5);
    auto left = [](std::vector<int> v) {
        std::vector<int32_t> out;
        for (int x : v) out.push_back(int32_t(uint32_t(uint16_t(int16_t(x))) << 16));
        return out;
    };
    const Case cases[] = {
        {"WAVE mu-law", wav(fmt_chunk(7, 1, 8000, 8), codes), left({0, -32124, 32124, 716, -716})},
        {"WAVE A-law", wav(fmt_chunk(6, 1, 8000, 8), codes), left({848, -5504, 5504, 8, -8})},
        {"AIFF-C ulaw", aiff(1, 5, 16, 8000, "ulaw", codes), left({0, -32124, 32124, 716, -716})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Input in(c.file);
        ASSERT_EQ(in.open(), 0) << in.messages;
        EXPECT_EQ(in.ints(), c.expect);
    }
}

TEST(SoundInVariants, FloatToIntSaturatesAndNonNumbersAreSilence) {
    const std::string data = f32le(2.0f) + f32le(-2.0f) + f32le(NAN) + f32le(INFINITY) + f32le(0.25f);
    Input a(wav(fmt_chunk(3, 1, 44100, 32), data));
    ASSERT_EQ(a.open(), 0);
    EXPECT_EQ(a.ints(), (std::vector<int32_t>{INT32_MAX, INT32_MIN, 0, 0, 0x20000000}));

    Input b(wav(fmt_chunk(3, 1, 44100, 32), data));
    ASSERT_EQ(b.open(), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(b.floats(), (std::vector<float>{65536.0f, -65536.0f, 0.0f, 0.0f, 8192.0f}));
    const std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_NE(warning.find("not numbers"), std::string::npos);
    EXPECT_EQ(warning.find("not numbers"), warning.rfind("not numbers"));  // once
}

// 5.1 in the WAVE order FL FR FC LFE BL BR, mixed to stereo.
TEST(SoundInVariants, DownmixOfSixChannels) {
    const float gains[6][2] = {{1, 0}, {0, 1}, {0.70710678f, 0.70710678f}, {0, 0}, {0.70710678f, 0}, {0, 0.70710678f}};
    for (int ch = 0; ch < 6; ++ch) {
        SCOPED_TRACE(ch);
        std::string frame;
        for (int k = 0; k < 6; ++k) frame += le(k == ch ? 0x4000 : 0, 2);
        Input in(wav(fmt_extensible(6, 48000, 16, 16, 0x3F), frame));
        in.opt.downmix = true;
        ASSERT_EQ(in.open(), 0) << in.messages;
        EXPECT_EQ(in.rd.channel_count, 2);
        EXPECT_TRUE(reader_delivers_float(in.rd));
        const auto got = in.floats();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_NEAR(got[0], 16384.0f * gains[ch][0], 0.01);
        EXPECT_NEAR(got[1], 16384.0f * gains[ch][1], 0.01);
    }
    Input refused(wav(fmt_extensible(6, 48000, 16, 16, 0x3F), std::string(12, '\0')));
    EXPECT_EQ(refused.open(), -1);
    EXPECT_EQ(refused.messages,
              "tuvo: 'in' has 6 channels; only mono and stereo can be encoded (--downmix mixes them to stereo)\n");
}

// Streaming writers leave the data size 0 or all ones: a seekable file is
// measured, a pipe is read to its end.
TEST(SoundInLengths, StreamedSizesReadToTheEnd) {
    for (uint32_t claim : {0u, 0xFFFFFFFFu}) {
        for (bool pipe_like : {false, true}) {
            SCOPED_TRACE(std::to_string(claim) + (pipe_like ? " pipe" : " file"));
            std::string file = riff(fmt_chunk(1, 2, 44100, 16) + "data" + le(claim, 4) + std::string(4000, '\x01'));
            Input in(file);
            ASSERT_EQ(in.open(pipe_like), 0);
            EXPECT_EQ(in.rd.sample_count, pipe_like ? kUnknownLength : 1000u);
            EXPECT_EQ(in.ints().size(), 2000u);
        }
    }
}

// RF64 takes its sizes from ds64; counts beyond 32 bits stay right in the
// reader (a pipe does not measure the file, so the claim is the count).
TEST(SoundInLengths, Rf64SizesComeFromDs64) {
    const uint64_t huge = 20ull << 30;  // 20 GiB of 16-bit stereo
    for (const char* magic : {"RF64", "BW64"}) {
        SCOPED_TRACE(magic);
        std::string file = riff(ds64_chunk(huge + 100, huge, huge / 4) + fmt_chunk(1, 2, 44100, 16) + "data" +
                                    le(0xFFFFFFFFu, 4) + std::string(64, '\0'),
                                magic);
        Input in(file);
        ASSERT_EQ(in.open(true), 0) << in.messages;
        EXPECT_EQ(in.rd.sample_count, huge / 4);
        EXPECT_EQ(in.ints().size(), 32u);  // what is there
    }
}

// Files over 4 GiB as sparse files (nothing near that size is written):
// RF64, and plain RIFF whose writer kept going past what 32 bits hold.
TEST(SoundInLengths, OverFourGibFilesCountEverySample) {
    const uint64_t data = (5ull << 30) + 4000;  // 5 GiB and a bit, 16-bit stereo
    struct Case {
        const char* what;
        std::string header;
    };
    const std::string fmt = fmt_chunk(1, 2, 44100, 16);
    const Case cases[] = {
        {"RF64", riff(ds64_chunk(data + 72, data, data / 4) + fmt + "data" + le(0xFFFFFFFFu, 4), "RF64")},
        {"RIFF, size cut to 32 bits", riff(fmt + "data" + le(data & 0xFFFFFFFFu, 4))},
        {"RIFF, size stuck at the top", riff(fmt + "data" + le(0xFFFFFFFEu, 4))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char name[] = "/tmp/tuvo_big_XXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, c.header.data(), c.header.size()), ssize_t(c.header.size()));
        ASSERT_EQ(ftruncate(fd, off_t(c.header.size() + data)), 0);
        close(fd);
        EncoderParams gfp;
        FrontEndOptions opt;
        SoundReader rd;
        testing::internal::CaptureStderr();
        ASSERT_EQ(open_input(gfp, opt, rd, name), 0);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(rd.sample_count, data / 4);
        EXPECT_EQ(gfp.sample_count, uint32_t(data / 4));  // still within the encoder's 32-bit count
        close_input(opt, rd);
        std::remove(name);
    }
}

// A header that claims more samples than the file holds is counted by what is there.
TEST(SoundInLengths, ClaimBeyondTheFileIsCountedByTheFile) {
    Input w(riff(fmt_chunk(1, 2, 44100, 16) + "data" + le(1000000, 4) + std::string(400, '\0')));
    ASSERT_EQ(w.open(), 0);
    EXPECT_EQ(w.rd.sample_count, 100u);
    std::string cut = aiff(2, 100000, 16, 44100, nullptr, std::string(400000, '\0'));
    cut.resize(cut.size() - 399600);  // 100 frames left
    Input a(cut);
    ASSERT_EQ(a.open(), 0);
    EXPECT_EQ(a.rd.sample_count, 100u);
    EXPECT_EQ(a.ints().size(), 200u);
}

// Every cut of the new headers is an error or reads the samples present,
// never a read outside a buffer (the sanitizer build watches).
TEST(SoundInLengths, EveryCutOfTheNewHeadersIsSafe) {
    const std::string f32 = f32le(0.25f) + f32le(-0.25f);
    const std::string id3 = id3v2(3, id3_frame(3, "TIT2", std::string("\0T", 2)));
    const std::string files[] = {
        wav(fmt_extensible(2, 44100, 32, 32, 3, 3), f32, chunk("id3 ", id3)),
        riff(ds64_chunk(100, 8, 2) + fmt_chunk(1, 2, 44100, 16) + "data" + le(0xFFFFFFFFu, 4) + std::string(8, '\1'),
             "RF64"),
        riff(fmt_chunk(1, 1, 44100, 16) + chunk("LIST", "INFO" + chunk("INAM", "x")) + chunk("data", "ab")),
        aiff(1, 2, 32, 44100, "fl32", reversed(f32le(0.5f)) + reversed(f32le(0.5f)), chunk("ID3 ", id3, true)),
    };
    for (const std::string& whole : files) {
        for (size_t len = 0; len <= whole.size(); ++len) {
            SCOPED_TRACE(len);
            Input in(whole.substr(0, len));
            const int r = in.open();
            ASSERT_TRUE(r == 0 || r == -1);
            if (r == -1) {
                EXPECT_NE(in.messages, "");
            } else if (in.opt.input_format != InputFormat::raw) {
                EXPECT_LE(in.floats().size(), 8u);
            }
        }
    }
}
