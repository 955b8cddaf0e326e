// The decoder's per-call state machine: feeding in slices, the first frame,
// info tags, resynchronisation, damaged input, output sizes and the wrappers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/mp3_stream.h"
#include "tuvo/decoder.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes read_vector(const std::string& name) {
    const std::string path = std::string(TUVO_SHARED_DIR) + "/mpeg-vectors/" + name + ".bit";
    std::ifstream f(path, std::ios::binary);
    Bytes b(std::istreambuf_iterator<char>(f), {});
    if (b.empty()) ADD_FAILURE() << "missing compliance stream " << path;
    return b;
}

std::unique_ptr<tuvo::DecoderState> new_decoder() {
    auto st = std::make_unique<tuvo::DecoderState>();
    tuvo::dec_state_reset(*st);
    return st;
}

struct Decoded {
    std::vector<int16_t> pcm;  // frames appended as they come
    int frames = 0;            // calls that returned a decoded frame
    int empty_frames = 0;      // of those, frames without samples
};

// Feeds `bits` in slices of `slice` bytes, taking every frame that comes out.
Decoded decode(const Bytes& bits, size_t slice, tuvo::DecoderState* st_in = nullptr) {
    auto own = st_in ? nullptr : new_decoder();
    tuvo::DecoderState& st = st_in ? *st_in : *own;
    Decoded d;
    unsigned char out[tuvo::kDecMinOut16];
    auto drain = [&](const unsigned char* in, int len) {
        for (;;) {
            int done = -1;
            const int r = tuvo::dec_decode_frame_16(st, in, len, out, sizeof out, &done);
            in = nullptr;
            len = 0;
            EXPECT_GE(r, tuvo::kDecError);
            if (r != tuvo::kDecFrameDone) break;
            ++d.frames;
            if (done == 0) ++d.empty_frames;
            const auto* s = reinterpret_cast<const int16_t*>(out);
            d.pcm.insert(d.pcm.end(), s, s + done / 2);
        }
    };
    if (slice == 0) slice = std::max<size_t>(bits.size(), 1);
    for (size_t p = 0; p < bits.size(); p += slice)
        drain(bits.data() + p, int(std::min(slice, bits.size() - p)));
    drain(nullptr, 0);
    return d;
}

// Frame start offsets found by walking a stream's headers.
std::vector<size_t> l3_frame_starts(const Bytes& b) {
    std::vector<size_t> starts;
    for (const tuvo::test::Mp3Frame& f : tuvo::test::walk_frames(b.data(), b.size()).frames) starts.push_back(f.offset);
    return starts;
}

// Sets `n` bits at bit offset `bit` of b (most significant first).
void set_bits(Bytes& b, size_t bit, int n, unsigned value) {
    for (int i = 0; i < n; ++i, ++bit) {
        const unsigned v = (value >> (n - 1 - i)) & 1;
        unsigned char& byte = b[bit / 8];
        const int shift = 7 - int(bit % 8);
        byte = (unsigned char)((byte & ~(1 << shift)) | (v << shift));
    }
}

// ---- Feeding in slices ----

struct SliceCase {
    const char* stream;
    size_t slice;
};

class SliceFeeding : public ::testing::TestWithParam<SliceCase> {};

TEST_P(SliceFeeding, GivesTheSamePcmAsWholeInput) {
    const Bytes bits = read_vector(GetParam().stream);
    ASSERT_FALSE(bits.empty());
    const Decoded whole = decode(bits, 0);
    const Decoded sliced = decode(bits, GetParam().slice);
    ASSERT_GT(whole.pcm.size(), 0u);
    EXPECT_EQ(sliced.frames, whole.frames);
    ASSERT_EQ(sliced.pcm.size(), whole.pcm.size());
    EXPECT_TRUE(sliced.pcm == whole.pcm);
}

// Streams with junk and reservoir at the start, free format, mode changes,
// CRC, Layer I/II mono and MPEG-2.
const SliceCase kSliceCases[] = {
    {"l3-sin1k0db", 1}, {"l3-sin1k0db", 7}, {"l3-sin1k0db", 1024},
    {"l3-he_free", 1},  {"l3-he_free", 7},  {"l3-he_free", 1024},
    {"l3-he_mode", 1},  {"l3-he_mode", 7},  {"l3-he_mode", 1024},
    {"l3-hecommon", 1}, {"l3-hecommon", 7}, {"l3-hecommon", 1024},
    {"l2-fl13", 1},     {"l2-fl13", 7},     {"l2-fl13", 1024},
    {"l1-fl4", 1},      {"l1-fl4", 7},      {"l1-fl4", 1024},
    {"M2L3_compl24", 1}, {"M2L3_compl24", 7}, {"M2L3_compl24", 1024},
};

INSTANTIATE_TEST_SUITE_P(Streams, SliceFeeding, ::testing::ValuesIn(kSliceCases),
                         [](const ::testing::TestParamInfo<SliceCase>& i) {
                             std::string s = i.param.stream;
                             for (char& c : s)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return s + "_" + std::to_string(i.param.slice);
                         });

// ---- First frame and output sizes ----

TEST(DecoderFrames, FirstFrameIsDecodedOnTheCallAfterItsHeader) {
    const Bytes bits = read_vector("l3-compl");
    ASSERT_FALSE(bits.empty());
    auto st = new_decoder();
    unsigned char out[tuvo::kDecMinOut16];
    int done = -1;
    EXPECT_EQ(tuvo::dec_decode_frame_16(*st, bits.data(), 1000, out, sizeof out, &done),
              tuvo::kDecNeedMore);
    EXPECT_EQ(st->previous_frame_size, -1);
    EXPECT_EQ(tuvo::dec_decode_frame_16(*st, nullptr, 0, out, sizeof out, &done),
              tuvo::kDecFrameDone);
    EXPECT_EQ(done, 1152 * 2);
}

TEST(DecoderFrames, OutputAreaMustHoldAFrame) {
    const Bytes bits = read_vector("l3-compl");
    ASSERT_FALSE(bits.empty());
    auto st = new_decoder();
    std::vector<unsigned char> out(tuvo::kDecMinOutFloat);
    int done = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(tuvo::dec_decode_frame_16(*st, bits.data(), 1000, out.data(), 4607, &done), tuvo::kDecError);
    EXPECT_EQ(tuvo::dec_decode_frame_float(*st, bits.data(), 1000, out.data(), 9215, &done),
              tuvo::kDecError);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "To less out space\nTo less out space\n");
    EXPECT_EQ(st->bytes_buffered, 0);  // refused calls take no input
    EXPECT_EQ(tuvo::dec_decode_frame_16(*st, bits.data(), 1000, out.data(), 4608, &done), tuvo::kDecNeedMore);
    EXPECT_EQ(tuvo::dec_decode_frame_float(*st, nullptr, 0, out.data(), 9216, &done), tuvo::kDecFrameDone);
}

// The float output, rounded and clipped like the 16-bit output, is that output.
TEST(DecoderFrames, FloatOutputRoundsToThe16BitOutput) {
    for (const char* name : {"l3-sin1k0db", "l3-he_mode", "l2-fl15", "l1-fl5"}) {
        const Bytes bits = read_vector(name);
        ASSERT_FALSE(bits.empty());
        const Decoded ref = decode(bits, 0);
        auto st = new_decoder();
        std::vector<float> f;
        alignas(16) unsigned char out[tuvo::kDecMinOutFloat];
        int done = 0;
        tuvo::dec_decode_frame_float(*st, bits.data(), int(bits.size()), out, sizeof out, &done);
        int r = tuvo::dec_decode_frame_float(*st, nullptr, 0, out, sizeof out, &done);
        while (r == tuvo::kDecFrameDone) {
            const auto* s = reinterpret_cast<const float*>(out);
            f.insert(f.end(), s, s + done / 4);
            r = tuvo::dec_decode_frame_float(*st, nullptr, 0, out, sizeof out, &done);
        }
        ASSERT_EQ(f.size(), ref.pcm.size()) << name;
        size_t mismatches = 0;
        for (size_t i = 0; i < f.size(); ++i) {
            const float v = f[i];
            const int16_t q = v > 32767.0f    ? int16_t(32767)
                              : v < -32768.0f ? int16_t(-32768)
                              : v > 0.0f      ? int16_t(int(v + 0.5f))
                                              : int16_t(int(v - 0.5f));
            mismatches += q != ref.pcm[i];
        }
        EXPECT_EQ(mismatches, 0u) << name;
    }
}

// ---- Info tag ----

// A silent MPEG-1 Layer III frame (44.1 kHz, 128 kbit/s, stereo) holding an
// info tag with the given fields.
Bytes tag_frame(uint32_t flags, uint32_t frames, int delay, int padding) {
    Bytes f(417, 0);
    f[0] = 0xFF, f[1] = 0xFB, f[2] = 0x90, f[3] = 0x00;
    size_t p = 36;
    std::memcpy(&f[p], "Info", 4);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) f[at + i] = (unsigned char)(v >> (24 - 8 * i));
    };
    put32(p + 4, flags);
    p += 8;
    if (flags & 1) put32(p, frames), p += 4;
    if (flags & 2) put32(p, 123456), p += 4;
    if (flags & 4) p += 100;
    if (flags & 8) put32(p, 57), p += 4;
    std::memcpy(&f[p], "TUVO3.97b", 9);
    f[p + 21] = (unsigned char)(delay >> 4);
    f[p + 22] = (unsigned char)(((delay & 15) << 4) | (padding >> 8));
    f[p + 23] = (unsigned char)(padding & 0xFF);
    return f;
}

struct TagCase {
    uint32_t flags;
    int delay, padding;
    int want_delay, want_padding;  // -2: outputs left untouched
    int want_frames;
};

class InfoTag : public ::testing::TestWithParam<TagCase> {};

TEST_P(InfoTag, TagFrameGivesNoAudioAndReportsItsFields) {
    const TagCase c = GetParam();
    const Bytes stream = read_vector("l3-hecommon");
    ASSERT_FALSE(stream.empty());
    Bytes bits = tag_frame(c.flags, 1000, c.delay, c.padding);
    bits.insert(bits.end(), stream.begin(), stream.end());

    // Through the wrapper, as the front end uses it.
    auto st = new_decoder();
    tuvo::DecodedStreamInfo info{};
    int delay = -2, padding = -2;
    std::vector<int16_t> pcm;
    int16_t l[1152], r[1152];
    for (size_t p = 0; p < bits.size(); p += 100) {
        const int len = int(std::min<size_t>(100, bits.size() - p));
        int n = tuvo::dec_decode_one_delay(*st, bits.data() + p, len, l, r, &info, &delay, &padding);
        while (n > 0) {
            for (int i = 0; i < n; ++i) pcm.push_back(l[i]), pcm.push_back(r[i]);
            n = tuvo::dec_decode_one_delay(*st, nullptr, 0, l, r, &info, &delay, &padding);
        }
        ASSERT_GE(n, 0);
    }
    EXPECT_EQ(info.header_parsed, 1);
    EXPECT_EQ(info.total_frames, c.want_frames);
    EXPECT_EQ(info.total_samples, c.want_frames * 1152);
    EXPECT_EQ(delay, c.want_delay);
    EXPECT_EQ(padding, c.want_padding);
    // The audio is that of the stream without the tag frame.
    const Decoded plain = decode(stream, 0);
    EXPECT_TRUE(pcm == plain.pcm);
}

const TagCase kTagCases[] = {
    {0xF, 576, 1000, 576, 1000, 1000},
    {0xF, 3001, 3000, -1, 3000, 1000},  // above 3000 counts as absent
    {0x1, 0, 4095, 0, -1, 1000},        // only the frame count present
    {0xE, 576, 1000, -2, -2, 0},        // no frame count: nothing reported
};
INSTANTIATE_TEST_SUITE_P(Fields, InfoTag, ::testing::ValuesIn(kTagCases));

// ---- Resynchronisation ----

struct JunkCase {
    const char* name;
    Bytes junk;
};

class Resync : public ::testing::TestWithParam<JunkCase> {};

TEST_P(Resync, JunkBetweenFramesIsSkippedOnce) {
    const Bytes stream = read_vector("l3-hecommon");
    ASSERT_FALSE(stream.empty());
    const std::vector<size_t> starts = l3_frame_starts(stream);
    ASSERT_GT(starts.size(), 10u);
    Bytes bits(stream.begin(), stream.begin() + long(starts[5]));
    bits.insert(bits.end(), GetParam().junk.begin(), GetParam().junk.end());
    bits.insert(bits.end(), stream.begin() + long(starts[5]), stream.end());

    testing::internal::CaptureStderr();
    const Decoded d = decode(bits, 1024);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "bitstream problem: resyncing...\n");
    // Junk never becomes reservoir data, so every frame decodes as before.
    const Decoded plain = decode(stream, 0);
    EXPECT_EQ(d.frames, plain.frames);
    EXPECT_TRUE(d.pcm == plain.pcm);
}

const JunkCase kJunk[] = {
    {"plain", Bytes(37, 0x55)},
    // Headers of another sample rate or channel mode inside the junk are no frame start.
    {"other_rate_header", {0x11, 0x22, 0xFF, 0xFB, 0x94, 0x00, 0x33, 0x44, 0x55, 0x66, 0x77}},
    {"other_mode_header", {0x01, 0xFF, 0xFB, 0x90, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x12}},
};
INSTANTIATE_TEST_SUITE_P(Junk, Resync, ::testing::ValuesIn(kJunk),
                         [](const ::testing::TestParamInfo<JunkCase>& i) { return i.param.name; });

// A header-like pattern in leading junk is no frame start: the frame that
// would follow it has no header behind it.
TEST(DecoderResync, FalseHeaderInLeadingJunkIsNotTaken) {
    const Bytes stream = read_vector("l3-hecommon");
    ASSERT_FALSE(stream.empty());
    Bytes bits = {0x00, 0x11, 0x22, 0xFF, 0xFB, 0x94, 0xC0};  // 48 kHz mono
    bits.resize(200, 0x11);
    bits.insert(bits.end(), stream.begin(), stream.end());
    testing::internal::CaptureStderr();
    const Decoded d = decode(bits, 1024);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "bitstream problem: resyncing...\n");
    EXPECT_TRUE(d.pcm == decode(stream, 0).pcm);
}

// A stream that goes on at another sample rate: after the longest frame's
// worth of bytes without a matching header the decoder follows the new one.
TEST(DecoderResync, StreamChangingItsRateIsFollowed) {
    const Bytes first = read_vector("l3-hecommon");  // 44.1 kHz stereo
    const Bytes second = read_vector("l3-compl");    // 48 kHz mono
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    Bytes bits = first;
    bits.insert(bits.end(), second.begin(), second.end());
    const Decoded a = decode(first, 0), b = decode(second, 0);
    const Decoded d = decode(bits, 1024);
    ASSERT_EQ(d.pcm.size(), a.pcm.size() + b.pcm.size());
    EXPECT_TRUE(std::equal(a.pcm.begin(), a.pcm.end(), d.pcm.begin()));
    // The first frames after the change still carry the filterbank history.
    const size_t tail = b.pcm.size() - 4 * 1152;
    EXPECT_TRUE(std::equal(b.pcm.end() - long(tail), b.pcm.end(), d.pcm.end() - long(tail)));
}

// ---- Damaged streams ----

TEST(DecoderDamage, FirstFrameReachingBeforeTheStreamGivesNoSamples) {
    Bytes bits = read_vector("l3-compl");
    ASSERT_FALSE(bits.empty());
    const Decoded plain = decode(bits, 0);
    set_bits(bits, 32, 9, 300);  // main_data_begin of frame 1
    testing::internal::CaptureStderr();
    const Decoded d = decode(bits, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Can't step back 300!\n");
    EXPECT_EQ(d.frames, plain.frames);
    EXPECT_EQ(d.empty_frames, 1);
    ASSERT_EQ(d.pcm.size() + 1152, plain.pcm.size());
    // From the third frame on the filterbank history is the same again.
    EXPECT_TRUE(std::equal(d.pcm.begin() + 2 * 1152, d.pcm.end(), plain.pcm.begin() + 3 * 1152));
}

TEST(DecoderDamage, BigValuesAbove288AreClamped) {
    Bytes bits = read_vector("l3-si");  // MPEG-1 mono, no CRC: big_values of granule 0 at side-info bit 30
    ASSERT_FALSE(bits.empty());
    const std::vector<size_t> starts = l3_frame_starts(bits);
    ASSERT_GT(starts.size(), 4u);
    set_bits(bits, (starts[3] + 4) * 8 + 30, 9, 511);
    testing::internal::CaptureStderr();
    const Decoded d = decode(bits, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("big_values too large! 511\n"), std::string::npos) << err;
    EXPECT_EQ(d.frames, decode(read_vector("l3-si"), 0).frames);
}

// Truncated input decodes to a prefix of the full output.
TEST(DecoderDamage, TruncatedStreamGivesAPrefix) {
    for (const char* name : {"l3-sin1k0db", "l3-he_free", "l2-fl16", "l1-fl7"}) {
        const Bytes bits = read_vector(name);
        ASSERT_FALSE(bits.empty());
        const Decoded full = decode(bits, 0);
        for (size_t cut : {bits.size() / 3, bits.size() / 2 + 1, bits.size() - 5}) {
            const Bytes part(bits.begin(), bits.begin() + long(cut));
            testing::internal::CaptureStderr();
            const Decoded d = decode(part, 333);
            testing::internal::GetCapturedStderr();
            ASSERT_LE(d.pcm.size(), full.pcm.size()) << name << " cut " << cut;
            EXPECT_GT(d.pcm.size(), 0u);
            EXPECT_TRUE(std::equal(d.pcm.begin(), d.pcm.end(), full.pcm.begin())) << name << " cut " << cut;
        }
    }
}

// Every side-information field set to all ones, then random bytes in place of
// the main data: decoding must stay inside its buffers (checked under ASan)
// and keep finding frames.
TEST(DecoderDamage, GarbledSideInfoAndMainData) {
    const Bytes clean = read_vector("l3-hecommon");
    ASSERT_FALSE(clean.empty());
    const std::vector<size_t> starts = l3_frame_starts(clean);
    std::mt19937 rng(7);
    Bytes bits = clean;
    for (size_t i = 2; i + 1 < starts.size(); i += 3) {
        for (size_t b = starts[i] + 4; b < starts[i] + 36; ++b) bits[b] = 0xFF;
        for (size_t b = starts[i + 1] + 36; b < starts[i + 1] + 300; ++b) bits[b] = (unsigned char)rng();
    }
    testing::internal::CaptureStderr();
    const Decoded d = decode(bits, 0);
    testing::internal::GetCapturedStderr();
    EXPECT_GT(d.frames, 5);
}

TEST(DecoderDamage, RandomBytesNeverCrash) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 4; ++round) {
        Bytes bits(200000);
        for (auto& b : bits) b = (unsigned char)rng();
        if (round & 1)  // sprinkle plausible headers
            for (size_t p = 0; p + 4 < bits.size(); p += 400 + rng() % 200) {
                bits[p] = 0xFF;
                bits[p + 1] = (unsigned char)(0xE2 | (rng() & 0x1D));
            }
        testing::internal::CaptureStderr();
        const Decoded d = decode(bits, 4096);
        testing::internal::GetCapturedStderr();
        EXPECT_LE(d.pcm.size(), size_t(d.frames) * 2304);
    }
}

TEST(DecoderDamage, OversizedFreeFormatFramesStayInTheirBuffer) {
    Bytes bits;
    for (int i = 0; i < 6; ++i) {
        const unsigned char h[4] = {0xFF, 0xFB, 0x00, 0x00};  // free format, 44.1 kHz stereo
        bits.insert(bits.end(), h, h + 4);
        Bytes body(5000, 0);
        for (size_t k = 40; k < body.size(); ++k) body[k] = (unsigned char)(k * 7);
        for (auto& b : body)
            if (b == 0xFF) b = 0;  // no false headers
        bits.insert(bits.end(), body.begin(), body.end());
    }
    testing::internal::CaptureStderr();
    const Decoded d = decode(bits, 512);
    const std::string err = testing::internal::GetCapturedStderr();
    // No frame is longer than the longest one: each is taken to end with its
    // main data, and the bytes up to the next header are skipped.
    EXPECT_NE(err.find("bitstream problem: resyncing...\n"), std::string::npos);
    EXPECT_GE(d.frames, 4);
}

// A stream of fixed-size frames rewritten as free format (bitrate index 0 in
// every header) decodes like the indexed stream: the frame size is measured
// from the distance to the next header, and a Layer II frame takes the
// allocation table of the bitrate that size implies (per channel, as for an
// indexed bitrate; 32 kHz at 96 kbit/s per channel and 32 kbit/s mono have
// tables of their own).
struct FreeFormatCase {
    const char* stream;
    int frame_bytes, frames;
};

class FreeFormatRewrite : public ::testing::TestWithParam<FreeFormatCase> {};

TEST_P(FreeFormatRewrite, DecodesLikeTheIndexedStream) {
    const FreeFormatCase c = GetParam();
    const Bytes bits = read_vector(c.stream);
    ASSERT_EQ(bits.size(), size_t(c.frame_bytes) * size_t(c.frames));
    Bytes free_bits = bits;
    for (size_t p = 0; p < free_bits.size(); p += size_t(c.frame_bytes)) {
        ASSERT_EQ(free_bits[p], 0xFF);
        ASSERT_EQ(free_bits[p + 2] & 0x02, 0) << "padded frame at " << p;
        free_bits[p + 2] &= 0x0F;
    }
    const Decoded ref = decode(bits, 0);
    for (size_t slice : {size_t(7), size_t(0)}) {
        const Decoded d = decode(free_bits, slice);
        EXPECT_EQ(d.frames, c.frames) << "slice " << slice;
        ASSERT_EQ(d.pcm.size(), ref.pcm.size()) << "slice " << slice;
        int worst = 0;
        for (size_t i = 0; i < d.pcm.size(); ++i) worst = std::max(worst, std::abs(d.pcm[i] - ref.pcm[i]));
        EXPECT_LE(worst, 1) << "slice " << slice;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, FreeFormatRewrite,
                         ::testing::Values(FreeFormatCase{"l1-fl4", 48, 49},      // Layer I, 32 kHz 32 kbit/s
                                           FreeFormatCase{"l2-fl10", 864, 49},    // 32 kHz 192 kbit/s stereo
                                           FreeFormatCase{"l2-fl12", 576, 49},    // 48 kHz 192 kbit/s
                                           FreeFormatCase{"l2-fl13", 144, 49},    // 32 kHz 32 kbit/s mono
                                           FreeFormatCase{"l2-fl14", 1152, 16}),  // 48 kHz 384 kbit/s dual
                         [](const ::testing::TestParamInfo<FreeFormatCase>& i) {
                             std::string s = i.param.stream;
                             for (char& ch : s)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return s;
                         });

// ---- Synthetic silent frames of every version and layer ----

struct SilentCase {
    const char* name;
    unsigned char header[4];
    int frame_size;  // bytes after the header
    int rate, channels, bitrate, samples_per_frame;
    int l2_table, sblimit;  // Layer II only
};

class SilentFrames : public ::testing::TestWithParam<SilentCase> {};

TEST_P(SilentFrames, DecodeToSilenceWithTheirHeaderFields) {
    const SilentCase c = GetParam();
    Bytes bits;
    for (int i = 0; i < 8; ++i) {
        bits.insert(bits.end(), c.header, c.header + 4);
        bits.insert(bits.end(), size_t(c.frame_size), 0);
    }
    auto st = new_decoder();
    tuvo::DecodedStreamInfo info{};
    int16_t l[1152], r[1152];
    int samples = 0, frames = 0;
    // The first call finds the first header; each later one gives a frame.
    EXPECT_EQ(tuvo::dec_decode_one_info(*st, bits.data(), int(bits.size()), l, r, &info), 0);
    for (int n; (n = tuvo::dec_decode_one_info(*st, nullptr, 0, l, r, &info)) > 0;) {
        ++frames;
        samples += n;
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(l[i], 0);
            if (c.channels == 2) {
                ASSERT_EQ(r[i], 0);
            }
        }
        EXPECT_EQ(st->header.frame_size, c.frame_size);
        EXPECT_EQ(info.header_parsed, 1);
        EXPECT_EQ(info.sample_rate, c.rate);
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.bitrate, c.bitrate);
        EXPECT_EQ(info.samples_per_frame, c.samples_per_frame);
    }
    EXPECT_EQ(frames, 8);
    EXPECT_EQ(samples, 8 * c.samples_per_frame);
    if (c.l2_table >= 0) {
        EXPECT_EQ(st->header.l2_table, c.l2_table);
        EXPECT_EQ(st->header.sblimit, c.sblimit);
    }
}

const SilentCase kSilent[] = {
    // MPEG-1 Layer III 44.1 kHz stereo 128 kbit/s
    {"l3_mpeg1", {0xFF, 0xFB, 0x90, 0x00}, 413, 44100, 2, 128, 1152, -1, 0},
    // MPEG-2 Layer III 22.05 kHz mono 64 kbit/s
    {"l3_mpeg2", {0xFF, 0xF3, 0x80, 0xC0}, 204, 22050, 1, 64, 576, -1, 0},
    // MPEG-2.5 Layer III 8 kHz stereo 8 kbit/s and 11.025 kHz mono 32 kbit/s
    {"l3_mpeg25_8k", {0xFF, 0xE3, 0x18, 0x00}, 68, 8000, 2, 8, 576, -1, 0},
    {"l3_mpeg25_11k", {0xFF, 0xE3, 0x40, 0xC0}, 204, 11025, 1, 32, 576, -1, 0},
    // Layer II: mono 48 kHz at index 1 takes table 2 (8 sub-bands)
    {"l2_mono48_32", {0xFF, 0xFD, 0x14, 0xC0}, 92, 48000, 1, 32, 1152, 2, 8},
    // stereo 44.1 kHz 112 kbit/s (56 per channel) takes table 0, 32 kHz 64 kbit/s table 3
    {"l2_stereo44_112", {0xFF, 0xFD, 0x70, 0x00}, 361, 44100, 2, 112, 1152, 0, 27},
    {"l2_stereo32_64", {0xFF, 0xFD, 0x48, 0x00}, 284, 32000, 2, 64, 1152, 3, 12},
    // MPEG-2 Layer II always takes the lower-sampling-frequency table
    {"l2_mpeg2_24k", {0xFF, 0xF5, 0x84, 0x00}, 380, 24000, 2, 64, 1152, 4, 30},
    // Layer I 44.1 kHz joint stereo 384 kbit/s
    {"l1_44", {0xFF, 0xFF, 0xC0, 0x40}, 412, 44100, 2, 382, 384, -1, 0},  // bitrate from the frame size
};
INSTANTIATE_TEST_SUITE_P(Headers, SilentFrames, ::testing::ValuesIn(kSilent),
                         [](const ::testing::TestParamInfo<SilentCase>& i) { return i.param.name; });

// ---- Wrappers ----

TEST(DecoderWrappers, MonoStreamFillsOnlyTheLeftArray) {
    const Bytes bits = read_vector("l3-compl");
    ASSERT_FALSE(bits.empty());
    auto st = new_decoder();
    tuvo::DecodedStreamInfo info{};
    int16_t l[1152], r[1152];
    std::fill(r, r + 1152, int16_t(0x5A5A));
    int total = 0;
    int n = tuvo::dec_decode_one_info(*st, bits.data(), int(bits.size()), l, r, &info);
    while (n >= 0 && total < 20 * 1152) {
        total += n;
        n = tuvo::dec_decode_one_info(*st, nullptr, 0, l, r, &info);
        if (n == 0) break;
    }
    EXPECT_GT(total, 0);
    EXPECT_TRUE(std::all_of(r, r + 1152, [](int16_t v) { return v == 0x5A5A; }));
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.mode, 3);
    EXPECT_EQ(info.sample_rate, 48000);
    EXPECT_EQ(info.bitrate, 64);
}

// dec_decode gathers frames up to its capacity and keeps the rest buffered;
// two instances fed the same slices in turn decode alike (they share nothing).
TEST(DecoderWrappers, GatherAndSeparateInstances) {
    const Bytes bits = read_vector("l3-hecommon");
    ASSERT_FALSE(bits.empty());
    const Decoded ref = decode(bits, 0);

    auto gather = new_decoder();
    std::vector<int16_t> l(1152 * 40), r(1152 * 40);
    tuvo::DecodedStreamInfo info{};
    const int first = tuvo::dec_decode_headers(*gather, bits.data(), int(bits.size()), l.data(), r.data(), 5000, &info);
    EXPECT_EQ(first, 4 * 1152);  // a fifth frame would not fit
    EXPECT_EQ(info.samples_per_frame, 1152);
    int total = first;
    for (int n; (n = tuvo::dec_decode(*gather, nullptr, 0, l.data() + total, r.data() + total, 40 * 1152 - total)) > 0;)
        total += n;
    ASSERT_EQ(size_t(total) * 2, ref.pcm.size());
    for (int i = 0; i < total; ++i) {
        ASSERT_EQ(l[i], ref.pcm[2 * i]);
        ASSERT_EQ(r[i], ref.pcm[2 * i + 1]);
    }

    auto one = new_decoder();
    auto other = new_decoder();
    float fl[1152], fr[1152], gl[1152], gr[1152];
    for (size_t p = 0; p < bits.size(); p += 2000) {
        const int len = int(std::min<size_t>(2000, bits.size() - p));
        int a = tuvo::dec_decode_one_float(*one, bits.data() + p, len, fl, fr);
        int b = tuvo::dec_decode_one_float(*other, bits.data() + p, len, gl, gr);
        for (;;) {
            ASSERT_EQ(a, b);
            if (a <= 0) break;
            ASSERT_EQ(0, std::memcmp(fl, gl, sizeof(float) * size_t(a)));
            ASSERT_EQ(0, std::memcmp(fr, gr, sizeof(float) * size_t(a)));
            a = tuvo::dec_decode_one_float(*one, nullptr, 0, fl, fr);
            b = tuvo::dec_decode_one_float(*other, nullptr, 0, gl, gr);
        }
    }
}

}  // namespace

// A stream shorter than the bytes an info-tag check looks at (four 48-byte
// frames) decodes all its frames; the first used to wait for more input forever.
TEST(DecoderFrames, StreamShorterThanTheTagProbeDecodes) {
    const std::string path = std::string(TUVO_SOURCE_DIR) + "/tests/data/regress/short_stream_192_bytes.mp3";
    std::ifstream f(path, std::ios::binary);
    const Bytes bits(std::istreambuf_iterator<char>(f), {});
    ASSERT_EQ(bits.size(), 192u) << "missing " << path;
    for (size_t slice : {size_t(0), size_t(1), size_t(7)}) {
        const Decoded d = decode(bits, slice);
        EXPECT_EQ(d.frames, 4) << "slice " << slice;
    }
}

// Free-format streams whose frames hold header-like patterns: the length of
// a free-format frame is the distance to a header that the header one frame
// length further on confirms. The info-tag frame of the first is skipped to
// the next frame of the stream (a false header sits at byte 167 inside it);
// the second has false headers in its main data (it once decoded 2 frames).
TEST(DecoderFrames, FreeFormatFramesAreMeasuredToAConfirmedHeader) {
    struct Case {
        const char* file;
        int frames;
    };
    const Case cases[] = {{"free_format_tag_false_sync.mp3", 6}, {"free_format_false_sync_in_data.mp3", 6}};
    for (const Case& c : cases) {
        const std::string path = std::string(TUVO_SOURCE_DIR) + "/tests/data/regress/" + c.file;
        std::ifstream f(path, std::ios::binary);
        const Bytes bits(std::istreambuf_iterator<char>(f), {});
        ASSERT_FALSE(bits.empty()) << "missing " << path;
        for (size_t slice : {size_t(1), size_t(7), size_t(1024)}) {
            testing::internal::CaptureStderr();
            const Decoded d = decode(bits, slice);
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(d.frames, c.frames) << c.file << ", slice " << slice;
            EXPECT_EQ(d.empty_frames, 0) << c.file << ", slice " << slice;
        }
    }
}

// Input fed one byte per call is kept in a few chunks, not one per call: every
// search and length probe walks the chunk list, and with a chunk per byte a
// free-format tag frame took minutes (the fuzz reproducers in
// fuzz/corpus/decoder/regress/ replay it).
TEST(DecoderInput, OneByteSlicesShareChunks) {
    const Bytes junk(3000, 0x00);
    auto st = new_decoder();
    unsigned char out[tuvo::kDecMinOut16];
    for (unsigned char b : junk) {
        int done = 0;
        ASSERT_EQ(tuvo::dec_decode_frame_16(*st, &b, 1, out, sizeof out, &done), tuvo::kDecNeedMore);
    }
    int chunks = 0;
    for (const tuvo::InputChunk* c = st->chunk_head; c; c = c->next) ++chunks;
    EXPECT_EQ(st->bytes_buffered, 3000);
    EXPECT_LE(chunks, 2);
}

// The version bits 01 are reserved: a header with them starts no frame (it
// used to be read as MPEG-2.5), and none of its fields are trusted.
TEST(DecoderHeaders, ReservedVersionIsNoHeader) {
    for (const char* name : {"l2-fl13", "l3-si_huff"}) {
        SCOPED_TRACE(name);
        const Bytes bits = read_vector(name);
        ASSERT_FALSE(bits.empty());
        Bytes reserved = bits;
        int headers = 0;
        for (size_t p = 0; p + 4 <= reserved.size(); ++headers) {
            const uint32_t w = uint32_t(reserved[p]) << 24 | uint32_t(reserved[p + 1]) << 16 |
                               uint32_t(reserved[p + 2]) << 8 | reserved[p + 3];
            const int len = tuvo::dec_frame_bytes(w);
            ASSERT_GT(len, 0) << "at " << p;
            EXPECT_EQ(tuvo::dec_frame_bytes((w & ~0x00180000u) | 0x00080000u), 0);
            reserved[p + 1] = (unsigned char)((reserved[p + 1] & ~0x18) | 0x08);
            p += size_t(len);
        }
        EXPECT_EQ(decode(bits, 0).frames, headers);
        for (size_t slice : {size_t(0), size_t(7)})
            EXPECT_EQ(decode(reserved, slice).pcm.size(), 0u) << "slice " << slice;
    }
}
