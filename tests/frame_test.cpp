// Per-frame driver: frame length, padding pattern, stereo decision at
// quality 9, the histograms and the ATH level adjustment.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "encoder/frame.h"
#include "encoder/state.h"
#include "tuvo/encoder.h"

using namespace tuvo;

namespace {

// Defaults are 128 kbps stereo at 44.1 kHz; a negative mode means that enc_set_mode is not called.
struct Settings {
    int channels = 2;
    int rate = 44100;
    int kbps = 128;
    int mode = -1;
    int ms_forced = 0;
};

// Owns one encoder from creation to enc_close. The settings go in before enc_init_params, and a
// failure there is recorded with EXPECT because ASSERT cannot return from a constructor.
struct Encoder {
    EncoderParams* gfp = nullptr;
    explicit Encoder(const Settings& s) {
        gfp = enc_create();
        enc_set_input_rate(*gfp, s.rate);
        enc_set_channel_count(*gfp, s.channels);
        enc_set_quality(*gfp, 9);
        enc_set_bitrate_kbps(*gfp, s.kbps);
        if (s.mode >= 0) enc_set_mode(*gfp, s.mode);
        enc_set_ms_forced(*gfp, s.ms_forced);
        enc_set_info_tag_enabled(*gfp, 0);  // the stream starts with audio
        EXPECT_EQ(enc_init_params(*gfp), 0);
    }
    ~Encoder() { enc_close(*gfp); }
    EncoderParams& p() { return *gfp; }
};

// Encodes a repeatable signal and returns the whole stream, flush included. The same seed gives
// the same noise, between -1024 and 1023, and both channels stay below about 8100, so the int16_t
// casts cannot overflow.
std::vector<uint8_t> encode(Encoder& e, int samples, unsigned seed) {
    std::vector<int16_t> l(samples), r(samples);
    uint32_t s = seed;
    for (int i = 0; i < samples; ++i) {
        s = s * 1664525u + 1013904223u;
        l[i] = static_cast<int16_t>(7000 * std::sin(0.02 * i) + ((s >> 20) & 0x7FF) - 1024);
        r[i] = static_cast<int16_t>(0.7 * l[i] + 2000 * std::sin(0.3 * i));
    }
    std::vector<uint8_t> stream, buf(1 << 20);
    for (int i = 0; i < samples; i += 1152) {
        // The last chunk may be short: 44100 samples are 38 chunks of 1152 and one of 324.
        const int n = std::min(1152, samples - i);
        const int got = enc_encode_buffer(e.p(), &l[i], &r[i], n, buf.data(), static_cast<int>(buf.size()));
        EXPECT_GE(got, 0);
        // EXPECT does not stop the test, so a negative error code is clamped to zero here to keep
        // the range valid.
        stream.insert(stream.end(), buf.begin(), buf.begin() + std::max(got, 0));
    }
    const int got = enc_encode_flush(e.p(), buf.data(), static_cast<int>(buf.size()));
    EXPECT_GE(got, 0);
    stream.insert(stream.end(), buf.begin(), buf.begin() + std::max(got, 0));
    return stream;
}

struct Header {
    int size;
    int padding;
    int mode;
    int mode_extension;
    int bitrate_index;
};

// Walks the stream by computing each frame's size from its own header and jumping there, without
// searching for sync. A wrong size or stray byte therefore makes the next sync check or the final
// position check fail.
std::vector<Header> headers(const std::vector<uint8_t>& s) {
    static const int kbps1[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static const int rates1[3] = {44100, 48000, 32000};
    std::vector<Header> out;
    size_t pos = 0;
    while (pos + 4 <= s.size()) {
        const uint8_t* h = &s[pos];
        EXPECT_EQ(h[0], 0xFF) << pos;
        // The mask drops the lowest bit, which only says whether a CRC follows, so both kinds of
        // frame are accepted.
        EXPECT_EQ(h[1] & 0xFE, 0xFA) << pos;  // MPEG-1 Layer III
        if (h[0] != 0xFF || (h[1] & 0xFE) != 0xFA) break;
        Header x;
        x.bitrate_index = h[2] >> 4;
        x.padding = (h[2] >> 1) & 1;
        x.mode = h[3] >> 6;
        x.mode_extension = (h[3] >> 4) & 3;
        // Integer division drops the fraction: 144000 * 128 / 44100 is 417.96, giving 417 bytes,
        // or 418 with padding.
        x.size = 144000 * kbps1[x.bitrate_index] / rates1[(h[2] >> 2) & 3] + x.padding;
        out.push_back(x);
        pos += x.size;
    }
    // Equality means that the last frame is complete and nothing trails it.
    EXPECT_EQ(pos, s.size());
    return out;
}

struct LengthCase {
    int version, rate, kbps, bitrate_index, padding;
    int bits;
};

TEST(FrameDriver, FrameLengthBits) {
    // Version 1 frames carry 1152 samples and version 0 frames 576, which halves the factor to
    // 72000: 64 kbps at 22050 Hz is 208.98, cut to 208 bytes. Padding adds one whole byte after
    // the cut, as in 480 + 1 = 481.
    const LengthCase cases[] = {
        {1, 44100, 128, 9, 0, 417 * 8},  {1, 44100, 128, 9, 1, 418 * 8}, {1, 48000, 320, 14, 0, 960 * 8},
        {1, 32000, 32, 1, 1, 145 * 8},   {0, 22050, 64, 8, 0, 208 * 8},  {0, 24000, 160, 14, 1, 481 * 8},
        {0, 8000, 8, 1, 0, 72 * 8},      {0, 11025, 64, 8, 1, 418 * 8},
        {1, 48000, 640, 0, 0, 1920 * 8},  // free format takes the configured rate
    };
    for (const auto& c : cases) {
        enc::EncoderConfig cfg;
        cfg.version = c.version;
        cfg.output_rate = c.rate;
        cfg.bitrate_kbps = c.kbps;
        enc::FrameDecisions frame;
        frame.bitrate_index = c.bitrate_index;
        frame.padding = c.padding;
        EXPECT_EQ(enc::frame_length_bits(cfg, frame), c.bits) << c.rate << " Hz " << c.kbps << " kbps";
    }
}

// 128 kbps at 44.1 kHz: 417.96 bytes per frame on average, so the first
// frame is unpadded and then about one frame in 24.5.
TEST(FrameDriver, PaddingPattern) {
    Encoder e(Settings{});
    const auto hs = headers(encode(e, 1152 * 196, 1));
    // 196 frames' worth of input comes out as 198 frames once the flush is included.
    ASSERT_EQ(hs.size(), 198u);
    EXPECT_EQ(hs[0].padding, 0);
    int unpadded = 0;
    long bytes = 0;
    for (const auto& h : hs) {
        unpadded += h.padding == 0;
        bytes += h.size;
    }
    // A share of 0.0408 of 198 frames is 8.08 unpadded ones; either 8 or 9 is accepted. One frame
    // more or less moves the average size by only about 0.005 bytes.
    EXPECT_GE(unpadded, 8);
    EXPECT_LE(unpadded, 9);
    EXPECT_NEAR(bytes / static_cast<double>(hs.size()), 144000.0 * 128 / 44100, 0.05);
}

// Input settings followed by the header fields they must lead to. In the header, mode 0 is stereo,
// 1 joint, 2 dual channel and 3 mono; extension 2 means mid/side on and intensity off.
struct StereoCase {
    const char* name;
    int channels;
    int mode;
    int ms_forced;
    int header_mode;     // mode field of every frame header
    int mode_extension;  // of every frame (two channels)
};

// Without a model every granule is long with an entropy of 700, so joint
// stereo always picks mid/side (equal entropies).
TEST(FrameDriver, StereoDecisionAndHistogramsAtQuality9) {
    const StereoCase cases[] = {
        {"joint", 2, kJointStereo, 0, 1, 2},
        {"stereo", 2, kStereo, 0, 0, 0},
        {"forced_ms", 2, kJointStereo, 1, 1, 2},
        {"dual", 2, kDualChannel, 0, 2, 0},
        {"mono", 1, kMono, 0, 3, 0},
    };
    for (const auto& c : cases) {
        Settings s;
        s.channels = c.channels;
        s.mode = c.mode;
        s.ms_forced = c.ms_forced;
        Encoder e(s);
        const auto hs = headers(encode(e, 44100, 2));
        const int frames = enc_get_frames_encoded(e.p());
        // Compares the frames found in the stream with the encoder's own counter, which then
        // serves as the expected total for the histograms.
        ASSERT_EQ(static_cast<int>(hs.size()), frames) << c.name;
        for (const auto& h : hs) {
            ASSERT_EQ(h.mode, c.header_mode) << c.name;
            ASSERT_EQ(h.mode_extension, c.mode_extension) << c.name;
            ASSERT_EQ(h.bitrate_index, 9) << c.name;
        }
        int stereo[4] = {}, blocks[6] = {}, by_rate[14] = {};
        enc_get_stereo_histogram(e.p(), stereo);
        enc_get_block_histogram(e.p(), blocks);
        enc_get_bitrate_histogram(e.p(), by_rate);
        // Slots are indexed by mode extension, so all frames fall into one slot; mono must leave
        // all four at zero.
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(stereo[k], (c.channels == 2 && k == c.mode_extension) ? frames : 0) << c.name << " " << k;
        // Counted per granule and channel, with two granules to a frame: 10 stereo frames give 40.
        // Slot 5 must hold the total of the block types.
        EXPECT_EQ(blocks[0], frames * 2 * c.channels) << c.name;  // all long
        for (int k = 1; k < 5; ++k) EXPECT_EQ(blocks[k], 0) << c.name;
        EXPECT_EQ(blocks[5], frames * 2 * c.channels) << c.name;
        // The histogram has no slot for free format, index 0, so each bitrate sits one below its
        // header index.
        for (int k = 0; k < 14; ++k) EXPECT_EQ(by_rate[k], k == 8 ? frames : 0) << c.name;  // 128 kbps is index 9
    }
}

TEST(FrameDriver, HistogramsRestartWithTheNextFile) {
    Encoder e(Settings{});
    encode(e, 20000, 3);
    int blocks[6] = {};
    enc_get_block_histogram(e.p(), blocks);
    // Makes sure there was something to clear; otherwise the zeros below would prove nothing.
    ASSERT_GT(blocks[5], 0);
    enc_init_bitstream(e.p());
    enc_get_block_histogram(e.p(), blocks);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(blocks[k], 0);
}

// Frames straight from caller buffers laid out like the analysis buffer.
TEST(FrameDriver, DirectFramesAreCountedAndValid) {
    Encoder e(Settings{});
    // Each call starts 1152 samples further on but may look beyond its own frame. The extra 2048
    // samples leave the last call, starting at 12672, with 3200 samples ahead of it.
    std::vector<float> l(1152 * 12 + 2048), r(1152 * 12 + 2048);
    for (size_t i = 0; i < l.size(); ++i) {
        l[i] = 9000.0f * std::sin(0.03f * i);
        r[i] = 4000.0f * std::sin(0.2f * i);
    }
    std::vector<uint8_t> stream, buf(1 << 16);
    for (int f = 0; f < 12; ++f) {
        const int got = enc_encode_frame_direct(e.p(), &l[1152 * f], &r[1152 * f], buf.data(),
                                                static_cast<int>(buf.size()));
        ASSERT_GE(got, 0);
        stream.insert(stream.end(), buf.begin(), buf.begin() + got);
        // One call must count as exactly one frame, however many bytes it hands back.
        EXPECT_EQ(enc_get_frames_encoded(e.p()), f + 1);
    }
    // Collects the remaining bytes without adding a frame, so the stream must still hold exactly
    // 12.
    const int got = enc_encode_flush_nogap(e.p(), buf.data(), static_cast<int>(buf.size()));
    ASSERT_GE(got, 0);
    stream.insert(stream.end(), buf.begin(), buf.begin() + got);
    EXPECT_EQ(headers(stream).size(), 12u);
}

// The factor and floor before the call, the loudness fed in, and the factor and floor expected
// afterwards.
struct AthCase {
    int type;
    float loudness;  // per channel and granule
    float factor, floor;
    float want_factor, want_floor;
};

TEST(FrameDriver, AthLevelFollowsLoudness) {
    const float quiet = 0.001f;  // peak 0.002 * 0.5 = 0.001 -> limit 0.03261
    const float limit = 0.001f * 31.98f + 0.000625f;
    // In the quiet rows the limit is 0.032605. A factor of 0.5 is multiplied by 0.92745 to give
    // 0.4637; 0.033 would fall to 0.0306 and is held at the limit. A factor already below the
    // limit rises to the old floor or the limit, whichever is smaller.
    const AthCase cases[] = {
        {0, 0.5f, 0.3f, 0.2f, 1.0f, 0.2f},                                     // adjustment off
        {3, 0.5f, 0.3f, 0.2f, 0.3f, 1.0f},                                     // loud: keeps factor above floor
        {3, 0.5f, 0.1f, 0.2f, 0.2f, 1.0f},                                     // loud: raised to the floor
        {3, 0.5f, 1.4f, 0.2f, 1.0f, 1.0f},                                     // loud: capped at 1
        {3, quiet, 0.5f, 0.0f, 0.5f * (limit * 0.075f + 0.925f), limit},       // quiet: decays slowly
        {3, quiet, 0.033f, 0.0f, limit, limit},                                // quiet: not below the limit
        {3, quiet, 0.01f, 0.5f, limit, limit},                                 // quiet after loud: drops to limit
        {3, quiet, 0.01f, 0.02f, 0.02f, limit},                                // quiet: raised to the old floor
    };
    for (const auto& c : cases) {
        EncoderParams* gfp = enc_create();
        enc::EncoderState& st = *gfp->state;
        // The state is filled in by hand without enc_init_params, so the channel and granule
        // counts have to be set here.
        st.cfg.coded_channels = 2;
        st.cfg.granules_per_frame = 2;
        st.psy.ath.adjust_type = c.type;
        // A power of 1 leaves the loudness peak unscaled, which the limit worked out above relies
        // on.
        st.psy.ath.adjust_sensitivity_power = 1.0f;
        st.psy.ath.level_factor = c.factor;
        st.psy.ath.level_floor = c.floor;
        // Equal loudness in all granules and both channels makes the peak independent of which
        // granule is the louder one.
        for (auto& g : st.psy.loudness_power) g[0] = g[1] = c.loudness;
        enc::ath_auto_adjust(*gfp, st);
        EXPECT_FLOAT_EQ(st.psy.ath.level_factor, c.want_factor) << c.loudness << " " << c.factor;
        EXPECT_FLOAT_EQ(st.psy.ath.level_floor, c.want_floor) << c.loudness << " " << c.factor;
        delete gfp;
    }
    (void)quiet;
}

}  // namespace
