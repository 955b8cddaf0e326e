// The enc_encode_buffer family and the flushes, through the public
// interface: frame scheduling, delay and padding accounting, the input
// layouts, gains, downmix, small output buffers and hostile input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "support/mp3_stream.h"
#include "tuvo/decoder.h"
#include "tuvo/encoder.h"

using namespace tuvo;

namespace {

// The encoder is driven from creation to flush, and its output is checked by byte comparison with
// a reference stream, by walking the frame headers, or by decoding it again. Settings feeds the
// Encoder wrapper, which configures and initialises a handle and closes it when it leaves scope.
// Repeatable signals from music() mostly go through encode_int16(), which slices the input,
// collects the bytes of each call and ends with the flush. Frame, owed-sample and padding counters
// read from the encoder are then held against the arithmetic worked out in the tests. The
// resampling tests configure their own handles, because Settings has no output rate.
struct Settings {
    int channels = 2;
    int rate = 44100;
    int kbps = 128;
    int mode = -1;  // -1: automatic
    // A negative value leaves the encoder's own gain in place; zero and above is passed on.
    float scale = -1.0f;
    int info_tag = 1;
    int replaygain = 0;
};

// Owns one encoder handle for the length of a test. Every setting is applied before
// enc_init_params, so a test that needs another configuration builds another Encoder.
struct Encoder {
    EncoderParams* gfp = nullptr;
    explicit Encoder(const Settings& s) {
        gfp = enc_create();
        // EXPECT rather than ASSERT, because the fatal form returns from the function and cannot
        // be used in a constructor.
        EXPECT_NE(gfp, nullptr);
        enc_set_input_rate(*gfp, s.rate);
        enc_set_channel_count(*gfp, s.channels);
        enc_set_quality(*gfp, 9);
        enc_set_bitrate_kbps(*gfp, s.kbps);
        if (s.mode >= 0) enc_set_mode(*gfp, s.mode);
        // The comparison includes zero, so an explicit scale of 0 reaches the encoder;
        // ScaleOneAndZeroChangeNothing depends on that.
        if (s.scale >= 0.0f) enc_set_scale(*gfp, s.scale);
        enc_set_info_tag_enabled(*gfp, s.info_tag);
        enc_set_replaygain_analysis(*gfp, s.replaygain);
        EXPECT_EQ(enc_init_params(*gfp), 0);
    }
    ~Encoder() {
        if (gfp) enc_close(*gfp);
    }
    EncoderParams& p() { return *gfp; }
};

// One MiB is far more than any call here produces (two seconds at 192 kbps are about 48 kB), so a
// "buffer too small" result cannot blur the other tests.
std::vector<uint8_t> out_buffer() { return std::vector<uint8_t>(1 << 20); }

// Bytes of the info-tag placeholder at the start of a CBR stream (left as
// zeros until the tag is written into a file).
int placeholder_bytes(const Settings& s) {
    const int rate = s.rate;
    const bool v1 = rate > 24000;
    // Integer division drops the fraction, as for an unpadded frame: 144000 * 128 / 44100 gives
    // 417 bytes, and 72000 * 64 / 22050 gives 208. The factor is samples per frame / 8 * 1000,
    // with 1152 samples above 24 kHz and 576 otherwise. The input rate stands in for the output
    // rate, so this holds only for encoders that do not resample.
    return s.info_tag ? (v1 ? 144000 : 72000) * s.kbps / rate : 0;
}

// Frames found by walking the headers after `skip` bytes; fails the test on
// a bad header.
std::vector<tuvo::test::Mp3Frame> walk_frames(const std::vector<uint8_t>& s, size_t skip) {
    for (size_t i = 0; i < skip && i < s.size(); ++i) EXPECT_EQ(s[i], 0) << "placeholder byte " << i;
    // Clamped so that a stream shorter than the placeholder gives an empty walk instead of a
    // wrapped length.
    const size_t from = std::min(skip, s.size());
    const tuvo::test::Mp3Stream walked = tuvo::test::walk_frames(s.data() + from, s.size() - from);
    EXPECT_EQ(walked.error, "");
    return walked.frames;
}

// Encodes left/right (int16) in calls of `chunk` samples, then flushes.
std::vector<uint8_t> encode_int16(Encoder& e, const std::vector<int16_t>& l, const std::vector<int16_t>& r,
                                  int chunk = 1152) {
    std::vector<uint8_t> stream, buf = out_buffer();
    for (size_t i = 0; i < l.size(); i += chunk) {
        const int n = static_cast<int>(std::min<size_t>(chunk, l.size() - i));
        // An empty r is passed as a null right channel. With an empty l the loop never runs and
        // the flush alone makes the stream, which the zero-sample cases rely on.
        const int got = enc_encode_buffer(e.p(), &l[i], r.empty() ? nullptr : &r[i], n, buf.data(),
                                          static_cast<int>(buf.size()));
        EXPECT_GE(got, 0);
        // EXPECT_GE does not stop the function, so a negative error code must be kept out of the
        // iterator arithmetic.
        if (got > 0) stream.insert(stream.end(), buf.begin(), buf.begin() + got);
    }
    const int got = enc_encode_flush(e.p(), buf.data(), static_cast<int>(buf.size()));
    EXPECT_GE(got, 0);
    if (got > 0) stream.insert(stream.end(), buf.begin(), buf.begin() + got);
    return stream;
}

std::vector<int16_t> music(size_t n, int seed, double amp = 9000) {
    std::vector<int16_t> x(n);
    uint32_t s = 12345u + seed;
    for (size_t i = 0; i < n; ++i) {
        // A linear congruential step that relies on unsigned wrap-around at 32 bits. The next line
        // skips the lowest 8 bits, which repeat with short periods, and maps the following 16 to
        // -0.5 up to just below 0.5.
        s = s * 1664525u + 1013904223u;
        const double noise = ((s >> 8) & 0xFFFF) / 65536.0 - 0.5;
        x[i] = static_cast<int16_t>(amp * (0.6 * std::sin(0.031 * i * (1 + seed)) + 0.2 * std::sin(0.4 * i) + 0.4 * noise));
    }
    return x;
}

TEST(EncodeBuffer, ZeroSamplesWriteNothing) {
    Encoder e(Settings{});
    // The fill pattern shows any write. The info tag is on here, so a call without samples must
    // not hand out the reserved tag frame either.
    std::vector<uint8_t> buf(4096, 0xAA);
    int16_t s16[4] = {};
    float f[4] = {};
    int32_t s32[4] = {};
    EXPECT_EQ(enc_encode_buffer(e.p(), s16, s16, 0, buf.data(), 4096), 0);
    EXPECT_EQ(enc_encode_buffer_float(e.p(), f, f, 0, buf.data(), 4096), 0);
    EXPECT_EQ(enc_encode_buffer_wide16(e.p(), s32, s32, 0, buf.data(), 4096), 0);
    EXPECT_EQ(enc_encode_buffer_wide32(e.p(), s32, s32, 0, buf.data(), 4096), 0);
    EXPECT_EQ(enc_encode_buffer_int32(e.p(), s32, s32, 0, buf.data(), 4096), 0);
    EXPECT_EQ(enc_encode_buffer_interleaved(e.p(), s16, 0, buf.data(), 4096), 0);
    for (uint8_t b : buf) ASSERT_EQ(b, 0xAA);
}

TEST(EncodeBuffer, RefusesAnEncoderThatIsNotInitialised) {
    EncoderParams* gfp = enc_create();
    ASSERT_NE(gfp, nullptr);
    std::vector<uint8_t> buf(4096);
    // Twice 1152 values, since the interleaved and the whole-frame calls read both channels from
    // this one array.
    std::vector<int16_t> s16(2 * 1152, 1);
    std::vector<float> f(1152, 1.0f);
    std::vector<int32_t> s32(1152, 1);
    EXPECT_EQ(enc_encode_buffer(*gfp, s16.data(), s16.data(), 1152, buf.data(), 4096), -3);
    EXPECT_EQ(enc_encode_buffer_interleaved(*gfp, s16.data(), 1152, buf.data(), 4096), -3);
    EXPECT_EQ(enc_encode_buffer_float(*gfp, f.data(), f.data(), 1152, buf.data(), 4096), -3);
    EXPECT_EQ(enc_encode_buffer_int32(*gfp, s32.data(), s32.data(), 1152, buf.data(), 4096), -3);
    EXPECT_EQ(enc_encode_frame_short(*gfp, s16.data(), buf.data(), 4096), -3);
    EXPECT_EQ(enc_encode_flush(*gfp, buf.data(), 4096), -3);
    EXPECT_EQ(enc_encode_flush_nogap(*gfp, buf.data(), 4096), -3);
    // enc_init_params never ran, so the handle is released with delete rather than enc_close, as
    // in the tag tests.
    delete gfp;
}

TEST(EncodeBuffer, ShortCallsOnlyDeliverWhatIsPending) {
    Encoder e(Settings{});
    std::vector<uint8_t> buf = out_buffer();
    std::vector<int16_t> x = music(200, 1);
    // The first call hands out the reserved tag frame (417 zero bytes at
    // 128 kbps), no audio yet.
    const int first = enc_encode_buffer(e.p(), x.data(), x.data(), 100, buf.data(), static_cast<int>(buf.size()));
    ASSERT_EQ(first, 417);
    for (int i = 0; i < first; ++i) ASSERT_EQ(buf[i], 0);
    // The tag frame is handed out once. With 200 samples in all, the input is still short of the
    // 1376 that the first audio frame needs at this rate.
    EXPECT_EQ(enc_encode_buffer(e.p(), x.data() + 100, x.data() + 100, 100, buf.data(), static_cast<int>(buf.size())), 0);
    EXPECT_EQ(enc_get_frames_encoded(e.p()), 0);
}

// Shared by two tests: frames is the count before the flush in the scheduling test and after it in
// the padding test.
struct ScheduleCase {
    int rate;
    int kbps;
    int samples;
    int frames;
};

// 528 samples of delay are buffered at the start; a frame is encoded once a
// frame plus 752 samples of look-ahead are present.
TEST(EncodeBuffer, FrameSchedulingAndOwedSamples) {
    // At 44.1 kHz the first frame needs 528 + n >= 1152 + 752, so n = 1376, and each further frame
    // takes 1152 more: 2528 for the second, and 1 + (44100 - 1376) / 1152 = 38 for a full second.
    // At 22.05 kHz a frame has 576 samples, so the threshold is 800, and 22050 samples give 1 +
    // 21250 / 576 = 37. The values one below each threshold pin the exact edge.
    const ScheduleCase cases[] = {
        {44100, 128, 1, 0},     {44100, 128, 1375, 0},  {44100, 128, 1376, 1},
        {44100, 128, 2527, 1},  {44100, 128, 2528, 2},  {44100, 128, 44100, 38},
        {22050, 64, 799, 0},    {22050, 64, 800, 1},    {22050, 64, 22050, 37},
    };
    for (const auto& c : cases) {
        // Blocks of one frame, blocks that straddle frame borders and one single call must all end
        // at the same counts.
        for (int chunk : {1152, 333, c.samples}) {
            Settings s;
            s.rate = c.rate;
            s.kbps = c.kbps;
            Encoder e(s);
            const int spf = enc_get_samples_per_frame(e.p());
            std::vector<int16_t> x = music(c.samples, 2);
            std::vector<uint8_t> buf = out_buffer();
            for (int i = 0; i < c.samples; i += chunk) {
                const int n = std::min(chunk, c.samples - i);
                ASSERT_GE(enc_encode_buffer(e.p(), &x[i], &x[i], n, buf.data(), static_cast<int>(buf.size())), 0);
            }
            EXPECT_EQ(enc_get_frames_encoded(e.p()), c.frames) << c.rate << " Hz, " << c.samples << " samples";
            // 1728 is the 576-sample delay plus the 1152 samples of least padding. After 1376
            // samples and one frame, 1728 + 1376 - 1152 = 1952 samples are still owed.
            EXPECT_EQ(enc_get_samples_owed(e.p()), 1728 + c.samples - c.frames * spf)
                << c.rate << " Hz, " << c.samples << " samples";
        }
    }
}

// After the flush the frames hold the 576-sample delay, the input and the
// padding, and the padding is at least one frame's 1152 and less than one
// more frame.
TEST(EncodeFlush, DelayAndPaddingAccounting) {
    // The flush rounds 1728 + samples up to whole frames. For 12345 samples, 14073 / 1152 gives 13
    // frames, which hold 14976 samples and leave 14976 - 576 - 12345 = 2055 of padding. The empty
    // input at 22.05 kHz fits exactly: 3 * 576 = 1728, so the padding sits on its lower bound of
    // 1152.
    const ScheduleCase cases[] = {
        {44100, 128, 0, 2},   {44100, 128, 1, 2},    {44100, 128, 1152, 3},
        {44100, 128, 11520, 12}, {44100, 128, 12345, 13}, {22050, 64, 0, 3},
        {22050, 64, 576, 4},  {22050, 64, 5000, 12},
    };
    for (const auto& c : cases) {
        Settings s;
        s.rate = c.rate;
        s.kbps = c.kbps;
        Encoder e(s);
        const int spf = enc_get_samples_per_frame(e.p());
        std::vector<int16_t> x = music(c.samples, 3);
        std::vector<uint8_t> stream = encode_int16(e, x, x);
        const int padding = enc_get_flush_padding(e.p());
        const int frames = enc_get_frames_encoded(e.p());
        EXPECT_EQ(frames, c.frames) << c.rate << " Hz, " << c.samples;
        EXPECT_EQ(frames * spf, 576 + c.samples + padding) << c.rate << " Hz, " << c.samples;
        EXPECT_GE(padding, 1152);
        EXPECT_LT(padding, 1152 + spf);
        // The tag placeholder, then exactly the encoded frames.
        EXPECT_EQ(walk_frames(stream, placeholder_bytes(s)).size(), static_cast<size_t>(frames))
            << c.rate << " Hz, " << c.samples;
    }
}

TEST(EncodeFlush, NogapKeepsTheHeldSamples) {
    Encoder e(Settings{});
    std::vector<int16_t> x = music(5000, 4);
    std::vector<uint8_t> buf = out_buffer();
    ASSERT_GE(enc_encode_buffer(e.p(), x.data(), x.data(), 5000, buf.data(), static_cast<int>(buf.size())), 0);
    // Both counters are read before the flush, because the point is that it changes neither. Four
    // frames are out after 5000 samples, so 1728 + 5000 - 4 * 1152 = 2120 samples are owed on both
    // sides of it.
    const int owed = enc_get_samples_owed(e.p());
    const int frames = enc_get_frames_encoded(e.p());
    ASSERT_GE(enc_encode_flush_nogap(e.p(), buf.data(), static_cast<int>(buf.size())), 0);
    EXPECT_EQ(enc_get_samples_owed(e.p()), owed);
    EXPECT_EQ(enc_get_frames_encoded(e.p()), frames);
    // What the flush does empty is the byte side: nothing already encoded may stay behind for the
    // next file.
    EXPECT_EQ(enc_get_pending_bytes(e.p()), 0);
}

// A file split in two by the gapless flush keeps every sample: the two
// parts hold as many frames as the whole, and the padding is the same.
TEST(EncodeFlush, GaplessSplitKeepsTheSamples) {
    // The split is no multiple of 1152, so part one ends with a short call of 1112 samples and
    // leaves a partly filled frame to carry over. By the arithmetic above, the whole takes 45
    // frames: 19 in the first part and 26 in the second.
    const int n = 50000, split = 23000;
    std::vector<int16_t> x = music(n, 12), y = music(n, 13);
    Encoder whole(Settings{});
    encode_int16(whole, x, y);

    Encoder e(Settings{});
    std::vector<uint8_t> a, b, buf = out_buffer();
    // The lambda returns void, which the ASSERT inside it needs; a failure leaves only the lambda,
    // not the test.
    auto feed = [&](int from, int to, std::vector<uint8_t>& out) {
        for (int i = from; i < to; i += 1152) {
            const int k = std::min(1152, to - i);
            const int got = enc_encode_buffer(e.p(), &x[i], &y[i], k, buf.data(), static_cast<int>(buf.size()));
            ASSERT_GE(got, 0);
            out.insert(out.end(), buf.begin(), buf.begin() + got);
        }
    };
    feed(0, split, a);
    int got = enc_encode_flush_nogap(e.p(), buf.data(), static_cast<int>(buf.size()));
    ASSERT_GE(got, 0);
    a.insert(a.end(), buf.begin(), buf.begin() + got);
    // Must be read before enc_init_bitstream, which sets the frame counter back to zero.
    const int frames_a = enc_get_frames_encoded(e.p());
    // Starts the second file on the same handle. The samples held over from part one have to
    // survive this call, or the frame sum and the padding below would not match the unsplit run.
    ASSERT_EQ(enc_init_bitstream(e.p()), 0);
    EXPECT_EQ(enc_get_frames_encoded(e.p()), 0);
    feed(split, n, b);
    got = enc_encode_flush(e.p(), buf.data(), static_cast<int>(buf.size()));
    ASSERT_GE(got, 0);
    b.insert(b.end(), buf.begin(), buf.begin() + got);
    const int frames_b = enc_get_frames_encoded(e.p());

    EXPECT_EQ(frames_a + frames_b, enc_get_frames_encoded(whole.p()));
    EXPECT_EQ(enc_get_flush_padding(e.p()), enc_get_flush_padding(whole.p()));
    // Each part starts with its own reserved tag frame.
    EXPECT_EQ(walk_frames(a, placeholder_bytes(Settings{})).size(), static_cast<size_t>(frames_a));
    EXPECT_EQ(walk_frames(b, placeholder_bytes(Settings{})).size(), static_cast<size_t>(frames_b));
}

// Every input layout carries the same samples, so every stream is the same.
TEST(EncodeBuffer, AllLayoutsGiveTheSameStream) {
    // A whole number of 1152-sample blocks, because enc_encode_frame_short takes no sample count
    // and reads a full block each time.
    const size_t n = 1152 * 12;
    std::vector<int16_t> l = music(n, 5), r = music(n, 6);
    // Runs one layout through a fresh encoder. The callback gets the position in samples per
    // channel and turns it into an offset for its own layout.
    auto run = [&](const std::function<int(EncoderParams&, size_t, uint8_t*, int)>& call) {
        Encoder e(Settings{});
        std::vector<uint8_t> stream, buf = out_buffer();
        for (size_t i = 0; i < n; i += 1152) {
            const int got = call(e.p(), i, buf.data(), static_cast<int>(buf.size()));
            EXPECT_GE(got, 0);
            stream.insert(stream.end(), buf.begin(), buf.begin() + std::max(got, 0));
        }
        const int got = enc_encode_flush(e.p(), buf.data(), static_cast<int>(buf.size()));
        stream.insert(stream.end(), buf.begin(), buf.begin() + std::max(got, 0));
        return stream;
    };
    // Floats and the wide16 integers keep the int16 range, without normalising to 1.0.
    std::vector<float> lf(l.begin(), l.end()), rf(r.begin(), r.end());
    std::vector<int32_t> l16(l.begin(), l.end()), r16(r.begin(), r.end());
    std::vector<int32_t> l32(n), r32(n);
    for (size_t i = 0; i < n; ++i) {
        // The wide32 and int32 calls expect full 32-bit scale, so samples move up by 16 bits. Even
        // 32767 * 65536 = 2147418112 still fits into int32.
        l32[i] = l[i] * 65536;
        r32[i] = r[i] * 65536;
    }
    std::vector<int16_t> inter(2 * n);
    for (size_t i = 0; i < n; ++i) {
        inter[2 * i] = l[i];
        inter[2 * i + 1] = r[i];
    }
    const auto reference = run([&](EncoderParams& g, size_t i, uint8_t* b, int sz) {
        return enc_encode_buffer(g, &l[i], &r[i], 1152, b, sz);
    });
    // Guards the comparisons below: without it, runs that all produced nothing would count as
    // equal.
    ASSERT_GT(reference.size(), 12u * 417u);
    EXPECT_EQ(reference, run([&](EncoderParams& g, size_t i, uint8_t* b, int sz) {
                  return enc_encode_buffer_float(g, &lf[i], &rf[i], 1152, b, sz);
              }));
    EXPECT_EQ(reference, run([&](EncoderParams& g, size_t i, uint8_t* b, int sz) {
                  return enc_encode_buffer_wide16(g, &l16[i], &r16[i], 1152, b, sz);
              }));
    EXPECT_EQ(reference, run([&](EncoderParams& g, size_t i, uint8_t* b, int sz) {
                  return enc_encode_buffer_wide32(g, &l32[i], &r32[i], 1152, b, sz);
              }));
    EXPECT_EQ(reference, run([&](EncoderParams& g, size_t i, uint8_t* b, int sz) {
                  return enc_encode_buffer_int32(g, &l32[i], &r32[i], 1152, b, sz);
              }));
    EXPECT_EQ(reference, run([&](EncoderParams& g, size_t i, uint8_t* b, int sz) {
                  // Two values per sample pair, hence the doubled index.
                  return enc_encode_buffer_interleaved(g, &inter[2 * i], 1152, b, sz);
              }));
    EXPECT_EQ(reference, run([&](EncoderParams& g, size_t i, uint8_t* b, int sz) {
                  // This call takes planar input: 1152 left samples followed by 1152 right ones.
                  std::vector<int16_t> block(2 * 1152);
                  std::copy(&l[i], &l[i] + 1152, block.begin());
                  std::copy(&r[i], &r[i] + 1152, block.begin() + 1152);
                  return enc_encode_frame_short(g, block.data(), b, sz);
              }));
}

TEST(EncodeBuffer, SameInputSameStream) {
    std::vector<int16_t> x = music(30000, 7), y = music(30000, 8);
    // Both encoders are alive at the same time, so state shared between instances would show up as
    // a difference too.
    Encoder a(Settings{}), b(Settings{});
    const auto sa = encode_int16(a, x, y);
    const auto sb = encode_int16(b, x, y);
    ASSERT_EQ(sa.size(), sb.size());
    // Compared byte by byte so that a failure names the first differing position instead of
    // dumping two streams.
    for (size_t i = 0; i < sa.size(); ++i) ASSERT_EQ(sa[i], sb[i]) << "byte " << i;
}

// How the caller slices its input must not matter.
TEST(EncodeBuffer, CallSizesDoNotChangeTheStream) {
    const size_t n = 40000;
    std::vector<int16_t> x = music(n, 14), y = music(n, 15);
    for (int rate : {44100, 22050}) {
        Settings s;
        s.rate = rate;
        s.kbps = rate == 44100 ? 128 : 64;
        Encoder a(s);
        const auto reference = encode_int16(a, x, y, 1152);
        // From one sample per call, through sizes that do not line up with a frame, to the whole
        // input at once.
        for (int chunk : {1, 7, 575, 4999, 40000}) {
            Encoder b(s);
            EXPECT_EQ(encode_int16(b, x, y, chunk), reference) << rate << " Hz, calls of " << chunk;
        }
    }
}

// (The default gain is not 1: the bitrate's preset may lower it.)
TEST(EncodeBuffer, ScaleOneAndZeroChangeNothing) {
    std::vector<int16_t> x = music(30000, 7), y = music(30000, 8);
    Settings s;
    s.scale = 1.0f;
    Encoder one(s);
    const auto reference = encode_int16(one, x, y);
    // Zero means "no scaling", not silence, so the stream has to equal the one with gain 1.
    s.scale = 0.0f;
    Encoder zero(s);
    EXPECT_EQ(encode_int16(zero, x, y), reference);
    s.scale = 0.5f;
    Encoder half(s);
    // Shows that the setting has an effect at all; otherwise the equality above would prove
    // nothing.
    EXPECT_NE(encode_int16(half, x, y), reference);
}

TEST(EncodeBuffer, DownmixToMonoTreatsBothChannelsAlike) {
    // An amplitude of 6000 leaves room for the gain of 2 and makes the negation below harmless,
    // since -32768 cannot occur.
    std::vector<int16_t> x = music(20000, 9, 6000), zero(20000, 0);
    std::vector<int16_t> neg(20000);
    for (size_t i = 0; i < x.size(); ++i) neg[i] = static_cast<int16_t>(-x[i]);
    Settings s;
    s.mode = kMono;
    s.scale = 2.0f;  // the gain must reach the right channel before the downmix too
    Encoder a(s), b(s), c(s), d(s);
    const auto left_only = encode_int16(a, x, zero);
    const auto right_only = encode_int16(b, zero, x);
    EXPECT_EQ(left_only, right_only);
    // Opposite channels cancel: the same stream as silence.
    EXPECT_EQ(encode_int16(c, x, neg), encode_int16(d, zero, zero));
    // Mono coding: 128 kbps at 44.1 kHz single channel frames.
    EXPECT_EQ(walk_frames(left_only, placeholder_bytes(s)).size(), static_cast<size_t>(enc_get_frames_encoded(a.p())));
}

TEST(EncodeBuffer, TooSmallOutputBufferKeepsTheBytes) {
    std::vector<int16_t> x = music(1152 * 6, 10), y = music(1152 * 6, 11);
    Encoder ref(Settings{});
    const auto reference = encode_int16(ref, x, y);

    Encoder e(Settings{});
    std::vector<uint8_t> stream, buf = out_buffer();
    // The reserved tag frame does not fit into 10 bytes: -1, nothing lost.
    EXPECT_EQ(enc_encode_buffer(e.p(), x.data(), y.data(), 1152, buf.data(), 10), -1);
    for (size_t i = 0; i < x.size(); i += 1152) {
        const int got = enc_encode_buffer(e.p(), &x[i], &y[i], 1152, buf.data(), static_cast<int>(buf.size()));
        ASSERT_GE(got, 0);
        stream.insert(stream.end(), buf.begin(), buf.begin() + got);
    }
    const int got = enc_encode_flush(e.p(), buf.data(), static_cast<int>(buf.size()));
    ASSERT_GE(got, 0);
    stream.insert(stream.end(), buf.begin(), buf.begin() + got);
    EXPECT_EQ(stream, reference);
}

// Hostile signals encode into valid frames, and the decoder's output stays finite.
struct HostileCase {
    const char* name;
    int samples;
    // Values are on the int16 scale, as enc_encode_buffer_float takes them. std::function lets a
    // row hold a lambda that captures inf or nan.
    std::function<float(int, int)> sample;  // (index, channel)
};

TEST(EncodeBuffer, HostileInputGivesValidFrames) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The rows cover full-scale edges, constant offsets that differ between channels, non-finite
    // values and magnitudes far outside the int16 range. The NaN burst covers indices 5001 to 8999
    // with a normal tone on both sides, so the encoder also has to carry on afterwards. The last
    // two rows deliver their audio frames only through the flush.
    const HostileCase cases[] = {
        {"silence", 44100, [](int, int) { return 0.0f; }},
        {"square_full_scale", 44100, [](int i, int) { return (i / 90) % 2 ? 32767.0f : -32768.0f; }},
        {"alternating_full_scale", 44100, [](int i, int) { return i % 2 ? 32767.0f : -32768.0f; }},
        {"clipped_multitone", 44100,
         [](int i, int) { return std::clamp(60000.0f * std::sin(0.07f * i) + 20000.0f * std::sin(0.9f * i), -32768.0f, 32767.0f); }},
        {"dc_positive", 44100, [](int, int) { return 32767.0f; }},
        {"dc_negative", 44100, [](int, int c) { return c ? -32768.0f : 0.0f; }},
        {"nan_burst", 44100, [nan](int i, int) { return (i > 5000 && i < 9000) ? nan : 8000.0f * std::sin(0.05f * i); }},
        {"infinities", 44100, [inf](int i, int c) { return i % 3 ? 1000.0f : (c ? -inf : inf); }},
        {"huge_values", 44100, [](int i, int) { return i % 2 ? 1e30f : -1e30f; }},
        {"one_sample", 1, [](int, int) { return 12345.0f; }},
        {"empty", 0, [](int, int) { return 0.0f; }},
    };
    for (const auto& c : cases) {
        Encoder e(Settings{});
        std::vector<float> l(c.samples), r(c.samples);
        for (int i = 0; i < c.samples; ++i) {
            l[i] = c.sample(i, 0);
            r[i] = c.sample(i, 1);
        }
        std::vector<uint8_t> stream, buf = out_buffer();
        for (int i = 0; i < c.samples; i += 1152) {
            const int n = std::min(1152, c.samples - i);
            const int got = enc_encode_buffer_float(e.p(), &l[i], &r[i], n, buf.data(), static_cast<int>(buf.size()));
            ASSERT_GE(got, 0) << c.name;
            stream.insert(stream.end(), buf.begin(), buf.begin() + got);
        }
        const int got = enc_encode_flush(e.p(), buf.data(), static_cast<int>(buf.size()));
        ASSERT_GE(got, 0) << c.name;
        stream.insert(stream.end(), buf.begin(), buf.begin() + got);
        EXPECT_EQ(walk_frames(stream, placeholder_bytes(Settings{})).size(),
                  static_cast<size_t>(enc_get_frames_encoded(e.p())))
            << c.name;

        // Our own decoder accepts every frame.
        auto dec = std::make_unique<DecoderState>();
        // The decoder state has to be reset before the first decode call.
        dec_state_reset(*dec);
        // 1152 samples per channel is the most that one Layer III frame yields.
        std::vector<float> pl(1152), pr(1152);
        int decoded = 0;
        const int frames = enc_get_frames_encoded(e.p());
        // The first call passes the whole stream; the later ones pass null and zero length to draw
        // out what the decoder has buffered. Four extra calls allow for ones that return no
        // samples.
        for (int call = 0; call < frames + 4; ++call) {
            const bool first = call == 0;
            const int k = dec_decode_one_float(*dec, first ? stream.data() : nullptr,
                                               first ? static_cast<int>(stream.size()) : 0, pl.data(), pr.data());
            ASSERT_NE(k, kDecError) << c.name << " frame " << decoded;
            ASSERT_NE(k, kDecFatal) << c.name;
            // No samples is not an error here; the two error codes were ruled out just above.
            if (k <= 0) continue;
            ++decoded;
            for (int i = 0; i < k; ++i) ASSERT_TRUE(std::isfinite(pl[i]) && std::isfinite(pr[i])) << c.name;
        }
        // (A decoder may hold the last frame back until a next header confirms it.)
        EXPECT_GE(decoded + 1, enc_get_frames_encoded(e.p())) << c.name;
    }
}

// Tone amplitude at hz in x (sample rate fs) and the SNR against the fitted tone.
std::pair<double, double> tone_fit(const std::vector<float>& x, int fs, double hz) {
    double c = 0, s = 0;
    for (size_t n = 0; n < x.size(); ++n) {
        c += x[n] * std::cos(2 * M_PI * hz * n / fs);
        s += x[n] * std::sin(2 * M_PI * hz * n / fs);
    }
    // The mean of a squared sine is 1/2, so 2 / N turns the sums into amplitudes: 6000 * sin gives
    // s = 6000 and c = 0.
    c *= 2.0 / x.size();
    s *= 2.0 / x.size();
    double sig = 0, err = 0;
    for (size_t n = 0; n < x.size(); ++n) {
        const double fit = c * std::cos(2 * M_PI * hz * n / fs) + s * std::sin(2 * M_PI * hz * n / fs);
        sig += fit * fit;
        // Everything that is not the fitted tone counts as error: coding noise, resampler images
        // and leakage alike.
        err += (x[n] - fit) * (x[n] - fit);
    }
    return {std::hypot(c, s), 10 * std::log10(sig / err)};
}

// The resampler sits between the input and the analysis buffer: each
// channel keeps its own tone, at the same level, at every output rate.
TEST(EncodeBuffer, ResampledChannelsKeepTheirTones) {
    const int rates[] = {32000, 22050, 16000, 48000};
    for (int out_rate : rates) {
        EncoderParams* gfp = enc_create();
        enc_set_input_rate(*gfp, 44100);
        enc_set_output_rate(*gfp, out_rate);
        enc_set_quality(*gfp, 9);
        // Layer III at 24 kHz and below has no 192 kbps entry, so the low rates use 96.
        enc_set_bitrate_kbps(*gfp, out_rate > 24000 ? 192 : 96);
        // Plain stereo keeps the channels coded separately, and the fixed gain of 1 on the next
        // line avoids the preset's own gain. The level and leak checks depend on both.
        enc_set_mode(*gfp, kStereo);
        enc_set_scale(*gfp, 1.0f);
        enc_set_info_tag_enabled(*gfp, 0);
        ASSERT_EQ(enc_init_params(*gfp), 0);
        const int n = 44100 * 2;
        std::vector<int16_t> l(n), r(n);
        for (int i = 0; i < n; ++i) {
            // The channels differ in pitch and level, so swapped or mixed channels are caught.
            // Both tones lie well below 8 kHz, the limit at the lowest output rate.
            l[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 1000 * i / 44100.0));
            r[i] = static_cast<int16_t>(3000 * std::sin(2 * M_PI * 3000 * i / 44100.0));
        }
        std::vector<uint8_t> stream, buf = out_buffer();
        for (int i = 0; i < n; i += 1152) {
            const int k = std::min(1152, n - i);
            const int got = enc_encode_buffer(*gfp, &l[i], &r[i], k, buf.data(), static_cast<int>(buf.size()));
            ASSERT_GE(got, 0);
            stream.insert(stream.end(), buf.begin(), buf.begin() + got);
        }
        const int got = enc_encode_flush(*gfp, buf.data(), static_cast<int>(buf.size()));
        ASSERT_GE(got, 0);
        stream.insert(stream.end(), buf.begin(), buf.begin() + got);
        enc_close(*gfp);

        auto dec = std::make_unique<DecoderState>();
        dec_state_reset(*dec);
        std::vector<float> pl(1152), pr(1152), dl, dr;
        // The limit only stops a decoder that never runs dry; two seconds at 48 kHz are about 84
        // frames.
        for (int call = 0; call < 1000; ++call) {
            const int k = dec_decode_one_float(*dec, call == 0 ? stream.data() : nullptr,
                                               call == 0 ? static_cast<int>(stream.size()) : 0, pl.data(), pr.data());
            ASSERT_NE(k, kDecError);
            if (k < 0) break;
            // An empty first call is tolerated, but after that zero samples means the stream is
            // used up.
            if (k == 0 && call > 0) break;
            dl.insert(dl.end(), pl.begin(), pl.begin() + k);
            dr.insert(dr.end(), pr.begin(), pr.begin() + k);
        }
        // About two seconds at the new rate (plus delay and padding).
        ASSERT_NEAR(static_cast<double>(dl.size()), 2.0 * out_rate, 4000.0) << out_rate;
        // A steady second from the middle.
        std::vector<float> ml(dl.begin() + out_rate / 2, dl.begin() + out_rate / 2 + out_rate);
        std::vector<float> mr(dr.begin() + out_rate / 2, dr.begin() + out_rate / 2 + out_rate);
        const auto [al, snr_l] = tone_fit(ml, out_rate, 1000);
        const auto [ar, snr_r] = tone_fit(mr, out_rate, 3000);
        EXPECT_NEAR(al, 6000, 150) << out_rate;
        EXPECT_NEAR(ar, 3000, 100) << out_rate;
        EXPECT_GT(snr_l, 30) << out_rate;
        EXPECT_GT(snr_r, 30) << out_rate;
        // No leak of one channel's tone into the other.
        EXPECT_LT(tone_fit(ml, out_rate, 3000).first, 30) << out_rate;
        // A limit of 30 is 0.5 % of the left tone's 6000, about -46 dB; in the check above it is 1
        // % of the right tone's 3000.
        EXPECT_LT(tone_fit(mr, out_rate, 1000).first, 30) << out_rate;
    }
}

TEST(EncodeBuffer, ReplayGainFollowsTheInput) {
    Settings s;
    s.replaygain = 1;
    Encoder e(s);
    std::vector<int16_t> zero(44100, 0);
    // The stream itself is dropped. The call matters because it ends with the flush, and the gain
    // is read after that.
    encode_int16(e, zero, zero);
    // Digital silence gives the reference level, stored in tenths of a dB.
    EXPECT_EQ(enc_get_radio_gain(e.p()), 648);
}

}  // namespace

// The closing silence is counted in output samples: with resampling the flush
// must still emit every resampled input sample plus the encoder delay.
TEST(EncodeFlush, ResampledStreamKeepsItsTail) {
    const int rates[] = {16000, 8000, 22050, 32000, 48000};
    for (int out_rate : rates) {
        EncoderParams* gfp = enc_create();
        enc_set_input_rate(*gfp, 44100);
        enc_set_output_rate(*gfp, out_rate);
        // Mono input; the encode call below still passes a pointer for both channels.
        enc_set_channel_count(*gfp, 1);
        enc_set_quality(*gfp, 9);
        // 64 kbps is a valid Layer III bitrate at each of the listed output rates.
        enc_set_bitrate_kbps(*gfp, 64);
        enc_set_info_tag_enabled(*gfp, 0);
        ASSERT_EQ(enc_init_params(*gfp), 0) << out_rate;
        const int n = 44100;
        std::vector<int16_t> pcm(n, 1000);
        std::vector<uint8_t> buf = out_buffer();
        ASSERT_GE(enc_encode_buffer(*gfp, pcm.data(), pcm.data(), n, buf.data(), static_cast<int>(buf.size())), 0);
        ASSERT_GE(enc_encode_flush(*gfp, buf.data(), static_cast<int>(buf.size())), 0);
        // Counted in output samples, like the value it is compared with.
        const int emitted = enc_get_frames_encoded(*gfp) * gfp->samples_per_frame;
        // One second of input becomes out_rate samples, and 576 of delay come on top. At 16 kHz
        // that is 16576 samples, so at least 29 frames of 576 are needed. The tolerance in the
        // last check is 16 input samples converted to the output rate plus one for rounding, about
        // 6.8 samples at 16 kHz.
        const int needed = static_cast<int>(std::ceil(n * static_cast<double>(out_rate) / 44100)) + 576;
        EXPECT_GE(emitted - needed, 0) << out_rate << " Hz: the last samples are not in any frame";
        // The resampler's filter delay leaves the reported padding a few samples off.
        EXPECT_NEAR(gfp->flush_padding, emitted - needed, 1 + 16.0 * out_rate / 44100) << out_rate;
        enc_close(*gfp);
    }
}
