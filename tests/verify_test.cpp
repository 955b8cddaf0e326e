// --verify's checker on real encodes: a clean stream passes with a sensible
// SNR; a stream that is not what the encoder wrote fails with a frame number.
#include "frontend/verify.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "tuvo/encoder.h"
#include "tuvo/tags.h"

namespace {

using namespace tuvo;
using tuvo::fe::StreamVerifier;
using tuvo::fe::VerifyResult;

struct Encode {
    int channels = 2;
    int rate = 44100;
    int out_rate = 0;
    int mode = kModeNotSet;
    float scale = 1.0f;
    bool silent = false;
    bool tag = false;
};

// Encodes two seconds of a chord; `damage` may change each output chunk
// before the checker sees it (chunk index, offset in the stream, bytes).
// *stream, when given, receives the bytes the checker saw.
VerifyResult encode_and_verify(const Encode& s,
                               const std::function<void(int, size_t, std::vector<uint8_t>&)>& damage = nullptr,
                               std::vector<uint8_t>* stream = nullptr) {
    EncoderParams* gfp = enc_create();
    enc_set_channel_count(*gfp, s.channels);
    enc_set_input_rate(*gfp, s.rate);
    if (s.out_rate) enc_set_output_rate(*gfp, s.out_rate);
    if (s.mode != kModeNotSet) enc_set_mode(*gfp, s.mode);
    if (s.scale != 1.0f) enc_set_scale(*gfp, s.scale);
    if (s.tag) {
        id3_add_v2(*gfp);
        id3_set_title(*gfp, "A title");
    }
    EXPECT_EQ(enc_init_params(*gfp), 0);
    StreamVerifier v(*gfp);
    const int block = 1152, total = 2 * s.rate;
    std::vector<float> l(block), r(block);
    std::vector<uint8_t> mp3(1 << 16);
    int chunk = 0;
    size_t offset = 0;
    const auto pass = [&](int bytes) {
        ASSERT_GE(bytes, 0);
        std::vector<uint8_t> out(mp3.begin(), mp3.begin() + bytes);
        if (damage) damage(chunk, offset, out);
        ++chunk;
        offset += static_cast<size_t>(bytes);
        if (stream) stream->insert(stream->end(), out.begin(), out.end());
        v.add_output(out.data(), static_cast<int>(out.size()));
    };
    for (int at = 0; at < total; at += block) {
        const int n = std::min(block, total - at);
        for (int i = 0; i < n; ++i) {
            const double t = double(at + i) / s.rate;
            l[size_t(i)] = s.silent ? 0.0f : float(6000 * std::sin(2 * M_PI * 440 * t) + 3000 * std::sin(2 * M_PI * 660 * t));
            r[size_t(i)] = s.silent ? 0.0f : float(5000 * std::sin(2 * M_PI * 550 * t));
        }
        v.add_input(l.data(), r.data(), n);
        pass(enc_encode_buffer_float(*gfp, l.data(), r.data(), n, mp3.data(), int(mp3.size())));
    }
    pass(enc_encode_flush(*gfp, mp3.data(), int(mp3.size())));
    const VerifyResult result = v.finish(enc_get_frames_encoded(*gfp));
    enc_close(*gfp);
    return result;
}

TEST(Verify, CleanStreamsPassWithTheirSnr) {
    struct Case {
        const char* name;
        Encode setup;
        double min_snr;
    };
    const Case cases[] = {
        {"stereo", {}, 15.0},
        {"mono", {1, 44100}, 15.0},
        {"downmix", {2, 44100, 0, kMono}, 15.0},
        {"scaled", {2, 44100, 0, kModeNotSet, 0.5f}, 15.0},
        {"tagged", {2, 48000, 0, kModeNotSet, 1.0f, false, true}, 15.0},
        {"mpeg2", {1, 22050}, 15.0},
    };
    for (const Case& c : cases) {
        const VerifyResult r = encode_and_verify(c.setup);
        EXPECT_TRUE(r.ok) << c.name << ": " << r.problem;
        EXPECT_TRUE(r.compared) << c.name;
        EXPECT_GT(r.frames, 70) << c.name;
        EXPECT_GT(r.snr_db, c.min_snr) << c.name;
        EXPECT_LT(r.snr_db, 60.0) << c.name;
    }
}

TEST(Verify, MisalignedComparisonWouldShow) {
    // The SNR is that of the aligned signals: far above what one sample of
    // lag gives for a 440 Hz tone (about 20 dB).
    const VerifyResult r = encode_and_verify({1, 44100});
    EXPECT_GT(r.snr_db, 25.0);
}

TEST(Verify, ResampledAndSilentInputsAreCheckedWithoutARatio) {
    const VerifyResult resampled = encode_and_verify({2, 44100, 32000});
    EXPECT_TRUE(resampled.ok) << resampled.problem;
    EXPECT_FALSE(resampled.compared);
    const VerifyResult silent = encode_and_verify({2, 44100, 0, kModeNotSet, 1.0f, true});
    EXPECT_TRUE(silent.ok) << silent.problem;
    EXPECT_TRUE(silent.silent);
}

// Offset of audio frame `number` (from 1) of an MPEG-1 Layer III stream,
// behind the zeros kept for the info tag.
size_t frame_offset(const std::vector<uint8_t>& b, int number) {
    static const int kKbps[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    size_t pos = 0;
    while (pos < b.size() && b[pos] == 0) ++pos;
    for (int i = 1; i < number; ++i) pos += size_t(144000 * kKbps[b[pos + 2] >> 4] / 44100 + ((b[pos + 2] >> 1) & 1));
    return pos;
}

TEST(Verify, DamagedStreamsFailWithTheFrame) {
    // A chunk lost: fewer frames than the encoder wrote.
    const VerifyResult lost = encode_and_verify({}, [](int chunk, size_t, std::vector<uint8_t>& b) {
        if (chunk == 30) b.clear();
    });
    EXPECT_FALSE(lost.ok);
    EXPECT_EQ(lost.problem.rfind("frame ", 0), 0u) << lost.problem;

    // The header of frame 40 says 48 kHz.
    std::vector<uint8_t> clean;
    ASSERT_TRUE(encode_and_verify({}, nullptr, &clean).ok);
    const size_t at = frame_offset(clean, 40) + 2;
    ASSERT_EQ(clean[at - 2], 0xFF);
    const VerifyResult rate = encode_and_verify({}, [&](int, size_t offset, std::vector<uint8_t>& b) {
        if (at >= offset && at < offset + b.size()) b[at - offset] = uint8_t((b[at - offset] & ~0x0C) | 0x04);
    });
    EXPECT_FALSE(rate.ok);
    EXPECT_EQ(rate.problem,
              "frame 40: the header says Layer 3, 48000 Hz, 2 channels where the encoder wrote Layer 3, 44100 Hz, 2 "
              "channels");
}

}  // namespace
