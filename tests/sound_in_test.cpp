// Sound-file readers: every clip of the shared test set, hand-made odd and
// corrupt headers, raw input, pipes and the length estimate.
#include "frontend/sound_in.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tuvo/encoder.h"

using namespace tuvo;
using namespace tuvo::fe;

namespace {

// The macro is wrapped in std::string so that + concatenates, and the trailing slash lets a bare
// clip name be appended directly.
const std::string kAudioDir = std::string(TUVO_SHARED_DIR) + "/testaudio/";

// Yields an empty string when the file cannot be opened, without an error of its own. Tests that
// use clips therefore check the size, or rely on open() and the sample counts, to notice a missing
// one.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Little builders for headers.
void put32le(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(char(v >> (8 * i)));
}
void put16le(std::string& s, uint32_t v) {
    s.push_back(char(v));
    s.push_back(char(v >> 8));
}
// The same bytes with the highest first, as the IFF family stores them: 18 becomes 00 00 00 12.
void put32be(std::string& s, uint32_t v) {
    for (int i = 3; i >= 0; --i) s.push_back(char(v >> (8 * i)));
}
void put16be(std::string& s, uint32_t v) {
    s.push_back(char(v >> 8));
    s.push_back(char(v));
}

// Describes the format chunk as it will be written, not as it ought to be. The defaults give plain
// 16-bit stereo, and a test changes one field to get a single defect, such as 40 bits or a 14-byte
// chunk.
struct WavSpec {
    int format_tag = 1;
    int channels = 2;
    uint32_t rate = 44100;
    int bits = 16;
    int fmt_size = 16;
};

// Assembles the file strictly in order, so before_data lands in front of the format chunk as well
// as the data chunk. Both extra strings must hold complete chunks with their own headers, or else
// deliberate junk, because nothing is added around them.
std::string make_wav(const WavSpec& w, const std::string& data, const std::string& before_data = "",
                     const std::string& after_data = "") {
    std::string s = "RIFF";
    // The RIFF length stays 0 in every file built here. Tests that expect a successful open thus
    // also require that the reader does not depend on this field.
    put32le(s, 0);
    s += "WAVE";
    s += before_data;
    s += "fmt ";
    put32le(s, uint32_t(w.fmt_size));
    std::string fmt;
    put16le(fmt, uint32_t(w.format_tag));
    put16le(fmt, uint32_t(w.channels));
    put32le(fmt, w.rate);
    // (bits + 7) / 8 rounds up to whole bytes, so 12 bits take 2 and 4 bits take 1. The product is
    // unsigned, so the huge rates used by the rate test wrap around instead of overflowing a
    // signed int.
    put32le(fmt, w.rate * uint32_t(w.channels) * uint32_t((w.bits + 7) / 8));
    put16le(fmt, uint32_t(w.channels * ((w.bits + 7) / 8)));
    put16le(fmt, uint32_t(w.bits));
    // The fields written above come to 16 bytes. A size of 14 cuts off the bit width and a larger
    // size pads with zeros; either way the chunk is as long as its header says, so the data chunk
    // that follows is still found.
    fmt.resize(size_t(std::max(w.fmt_size, 0)), '\0');
    s += fmt;
    s += "data";
    // The length is the exact byte count, and no pad byte follows odd data. A single 24-bit mono
    // sample gives a chunk of 3 bytes that ends the file.
    put32le(s, uint32_t(data.size()));
    s += data;
    s += after_data;
    return s;
}

// The frame count is independent of the data handed to make_aiff, so header and sound data may
// disagree. The compression type has an effect only when aifc is set.
struct AiffSpec {
    bool aifc = false;
    std::string compression = "NONE";
    int channels = 2;
    uint32_t frames = 0;
    int sample_size = 16;
    // 44100 as an 80-bit extended number
    std::string rate = std::string("\x40\x0E\xAC\x44\0\0\0\0\0\0", 10);
    uint32_t block_size = 0;
    uint32_t offset = 0;
};

// The body is built first because the FORM length in front of it counts everything after that
// field, including the four-letter form type.
std::string make_aiff(const AiffSpec& a, const std::string& data) {
    std::string body = a.aifc ? "AIFC" : "AIFF";
    body += "COMM";
    // 18 is 2 bytes of channels, 4 of frames, 2 of sample size and 10 of rate. AIFC adds the
    // four-letter compression type, making 22, so the type given must be exactly four characters
    // long.
    put32be(body, a.aifc ? 22 : 18);
    put16be(body, uint32_t(a.channels));
    put32be(body, a.frames);
    put16be(body, uint32_t(a.sample_size));
    body += a.rate;
    if (a.aifc) body += a.compression;
    body += "SSND";
    // The 8 covers the offset and block size fields that follow. The offset bytes count too, since
    // they are written as zero filler ahead of the samples.
    put32be(body, uint32_t(8 + a.offset + data.size()));
    put32be(body, a.offset);
    put32be(body, a.block_size);
    body += std::string(a.offset, '\0');
    body += data;
    std::string s = "FORM";
    put32be(s, uint32_t(body.size()));
    return s + body;
}

// A reader over bytes in memory, as a seekable stream that is not stdin.
struct MemInput {
    // fmemopen reads straight from this buffer, so it must not be modified or moved while the
    // stream is open. The destructor body closes the stream before the members go away, which
    // keeps that order.
    std::string bytes;
    FrontEndOptions opt;
    SoundReader rd;
    std::FILE* f = nullptr;
    int open_result = 0;
    std::string messages;

    explicit MemInput(std::string b, InputFormat fmt = InputFormat::unknown, bool swap = false)
        : bytes(std::move(b)) {
        opt.input_format = fmt;
        opt.swap_bytes = swap;
    }
    // Set options and any raw-input fields of rd before calling this, and call it once per object,
    // since f is simply overwritten. The false argument says the stream is not standard input,
    // which lets the reader estimate a raw length.
    int open(const std::string& name = "mem.wav") {
        f = fmemopen(bytes.empty() ? nullptr : bytes.data(), bytes.size(), "rb");
        // The temporary file is just as empty as the missing buffer, so zero-length input still
        // goes through the reader instead of stopping here.
        if (!f) f = std::tmpfile();  // fmemopen refuses zero-length buffers on some systems
        // Googletest allows one stderr capture at a time, so a test must have ended its own
        // capture before it calls open().
        testing::internal::CaptureStderr();
        open_result = open_input_stream(opt, rd, f, false, name);
        messages = testing::internal::GetCapturedStderr();
        return open_result;
    }
    ~MemInput() {
        if (f) std::fclose(f);
    }
    // Reads everything, interleaved, as left-justified 32-bit values.
    std::vector<int32_t> read_all(int frame = 1152, int* fatal = nullptr) {
        std::vector<int32_t> out;
        // The reader is told only the frame size, not the size of these arrays, so frame must not
        // exceed kMaxFrameSamples.
        int32_t l[kMaxFrameSamples], r[kMaxFrameSamples];
        for (;;) {
            // The count is in samples per channel: positive for data, 0 at the end and negative
            // for an error. A stereo read of 1152 therefore adds 2304 values to the result.
            const int n = read_samples_int_frame(opt, rd, frame, l, r);
            if (n < 0) {
                // A caller that passes no pointer sees an error only as a shorter result, which is
                // why the tests compare sizes before values. The pointed-to value is left alone
                // when no error occurs.
                if (fatal) *fatal = n;
                break;
            }
            if (n == 0) break;
            for (int i = 0; i < n; ++i) {
                out.push_back(l[i]);
                if (rd.channel_count == 2) out.push_back(r[i]);
            }
        }
        return out;
    }
};

// 16-bit samples of the canonical 44-byte-header WAV files, interleaved.
std::vector<int16_t> canonical_wav_samples(const std::string& bytes) {
    std::vector<int16_t> s;
    // Samples begin at byte 44 and run to the end of the file, not to the length in the data
    // header, so this suits only files with nothing after the data. A lone last byte is dropped by
    // the i + 1 test.
    for (size_t i = 44; i + 1 < bytes.size(); i += 2)
        s.push_back(int16_t(uint8_t(bytes[i]) | (uint8_t(bytes[i + 1]) << 8)));
    return s;
}

// Keeps 88200 stereo frames, 176400 values, which is two seconds at 44100 Hz. A shorter source
// would be padded with zeros by resize and show up as mismatches in the comparing tests.
std::vector<int16_t> reference_orch2s() {
    auto all = canonical_wav_samples(slurp(kAudioDir + "orchestral_full.wav"));
    all.resize(88200 * 2);
    return all;
}

}  // namespace

// ---------------------------------------------------------------------------
// Every plain WAV clip: the header values and every sample as the file holds it.
TEST(SoundInClips, CanonicalWavFilesReadExactly) {
    struct Clip {
        const char* name;
        int rate;
        int channels;
    };
    const Clip clips[] = {
        {"orchestral_full.wav", 44100, 2},   {"drum_loop.wav", 44100, 2},
        {"speech_mono_48k.wav", 48000, 1},   {"piano_solo.wav", 44100, 2},
        {"sine_1k_-20dBFS.wav", 44100, 2},   {"sweep_log_20-20k.wav", 44100, 2},
        {"noise_white_-10dBFS.wav", 44100, 2}, {"silence_2s.wav", 44100, 2},
        {"click_train_0.5s.wav", 44100, 2},  {"stereo_left_then_right.wav", 44100, 2},
        {"fullscale_clipping.wav", 44100, 2}, {"orch2s_mono.wav", 44100, 1},
        {"orch3s_48000.wav", 48000, 2},      {"orch3s_32000.wav", 32000, 2},
        {"orch3s_22050.wav", 22050, 2},      {"orch3s_16000.wav", 16000, 2},
        {"orch3s_11025.wav", 11025, 2},      {"orch3s_8000.wav", 8000, 2},
    };
    for (const Clip& c : clips) {
        SCOPED_TRACE(c.name);
        const std::string bytes = slurp(kAudioDir + c.name);
        // This has to come before the substr below, which throws when the string is shorter than
        // 36 bytes, as it is for a clip that could not be read.
        ASSERT_GT(bytes.size(), 44u) << "test clip missing: " << c.name;
        // With the data tag at byte 36, its 4 letters and 4-byte length end at 44, where
        // canonical_wav_samples starts.
        ASSERT_EQ(bytes.substr(36, 4), "data");
        MemInput in(bytes);
        ASSERT_EQ(in.open(c.name), 0);
        EXPECT_EQ(in.messages, "");
        EXPECT_EQ(in.opt.input_format, InputFormat::wave);
        EXPECT_EQ(in.rd.input_rate, c.rate);
        EXPECT_EQ(in.rd.channel_count, c.channels);
        const auto expect = canonical_wav_samples(bytes);
        // The expected vector is interleaved, so its size is divided by the channels to get
        // frames.
        EXPECT_EQ(in.rd.sample_count, expect.size() / size_t(c.channels));
        const auto got = in.read_all();
        ASSERT_EQ(got.size(), expect.size());
        // Mismatches are counted and reported once, because one wrong shift could otherwise print
        // hundreds of thousands of failures. The expected form goes through uint16_t so that the
        // sign does not smear: -2 is 0xFFFE and becomes 0xFFFE0000.
        size_t bad = 0;
        for (size_t i = 0; i < got.size(); ++i)
            if (got[i] != int32_t(uint32_t(uint16_t(expect[i])) << 16)) ++bad;
        EXPECT_EQ(bad, 0u);
    }
}

// The durations of the manifest, as sample counts.
TEST(SoundInClips, SampleCountsMatchTheDurations) {
    struct Clip {
        const char* name;
        uint32_t frames;
    };
    // Frames are seconds times rate, whatever the channels: 352800 / 44100 is 8 s, 24000 / 8000 is
    // 3 s and 379260 / 44100 is 8.6 s.
    const Clip clips[] = {{"orchestral_full.wav", 352800}, {"sine_1k_-20dBFS.wav", 220500},
                          {"silence_2s.wav", 88200},       {"orch3s_8000.wav", 24000},
                          {"orch3s_48000.wav", 144000},    {"piano_solo.wav", 379260}};
    for (const Clip& c : clips) {
        SCOPED_TRACE(c.name);
        MemInput in(slurp(kAudioDir + c.name));
        ASSERT_EQ(in.open(), 0);
        EXPECT_EQ(in.rd.sample_count, c.frames);
    }
}

// The format variants hold the first 88200 frames of the orchestral clip.
TEST(SoundInClips, SixteenBitVariantsEqualTheSource) {
    const auto ref = reference_orch2s();
    struct Variant {
        const char* name;
        InputFormat given;
        InputFormat found;
    };
    const Variant variants[] = {
        {"orch2s_fmt18.wav", InputFormat::unknown, InputFormat::wave},
        {"orch2s_list_after_data.wav", InputFormat::unknown, InputFormat::wave},
        {"orch2s.aiff", InputFormat::unknown, InputFormat::aiff},
        {"orch2s_sowt.aifc", InputFormat::unknown, InputFormat::aiff},
        {"orch2s_s16be_44100_stereo.raw", InputFormat::raw, InputFormat::raw},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        // Only the headerless clip is given a format; the others must be identified from their
        // bytes, which the found column then checks.
        MemInput in(slurp(kAudioDir + v.name), v.given);
        ASSERT_FALSE(in.bytes.empty()) << "test clip missing";
        ASSERT_EQ(in.open(v.name), 0);
        EXPECT_EQ(in.opt.input_format, v.found);
        // For the raw clip nothing in this test sets the rate or the channels, so these two checks
        // also pin what the reader assumes without a header.
        EXPECT_EQ(in.rd.input_rate, 44100);
        EXPECT_EQ(in.rd.channel_count, 2);
        EXPECT_EQ(in.rd.sample_count, 88200u);  // raw: the length estimate size / 4
        const auto got = in.read_all();
        ASSERT_EQ(got.size(), ref.size());
        size_t bad = 0;
        for (size_t i = 0; i < got.size(); ++i)
            if (got[i] != int32_t(uint32_t(uint16_t(ref[i])) << 16)) ++bad;
        EXPECT_EQ(bad, 0u);
    }
}

TEST(SoundInClips, WideAndNarrowVariantsRoundToTheSource) {
    const auto ref = reference_orch2s();
    struct Variant {
        const char* name;
        int bits;
        double tolerance;  // in 16-bit steps
    };
    // 24 bits: within half a step; 8 bits: half an 8-bit step plus the
    // 127/256 offset of the left-justified 8-bit form.
    const Variant variants[] = {{"orch2s_s24.wav", 24, 0.5}, {"orch2s_u8.wav", 8, 128.0 + 127.0}};
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        MemInput in(slurp(kAudioDir + v.name));
        ASSERT_EQ(in.open(), 0);
        EXPECT_EQ(in.rd.pcm.bits, v.bits);
        EXPECT_EQ(in.rd.sample_count, 88200u);
        const auto got = in.read_all();
        ASSERT_EQ(got.size(), ref.size());
        double worst = 0;
        // Dividing as double keeps the bits below a 16-bit step as a fraction, so the 24-bit clip
        // can be held to half a step. In the 8-bit clip a byte of 0x80 reads as 0x007F0000, which
        // is 127 steps away from a source sample of 0.
        for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] / 65536.0 - ref[i]));
        EXPECT_LE(worst, v.tolerance);
    }
}

// Each reader consumes its own stream, so two are opened on the same bytes and advanced in step.
// Ten frames are 11520 of the 88200 samples, so the end of the data is not reached here.
TEST(SoundInClips, ShortSamplesAreTheIntSamplesShifted) {
    MemInput a(slurp(kAudioDir + "orch2s_s24.wav"));
    MemInput b(slurp(kAudioDir + "orch2s_s24.wav"));
    ASSERT_EQ(a.open(), 0);
    ASSERT_EQ(b.open(), 0);
    int32_t l32[kMaxFrameSamples], r32[kMaxFrameSamples];
    int16_t l16[kMaxFrameSamples], r16[kMaxFrameSamples];
    for (int frame = 0; frame < 10; ++frame) {
        const int n = read_samples_int_frame(a.opt, a.rd, 1152, l32, r32);
        ASSERT_EQ(read_samples_short_frame(b.opt, b.rd, 1152, l16, r16), n);
        for (int i = 0; i < n; ++i) {
            // The short form is the upper half of the 32-bit value, cut off and not rounded:
            // 0x01028300 gives 0x0102.
            ASSERT_EQ(l16[i], int16_t(l32[i] >> 16));
            ASSERT_EQ(r16[i], int16_t(r32[i] >> 16));
        }
    }
}

// The LIST chunk after the data must not be read as audio, whatever the
// frame size.
TEST(SoundInClips, ReadingStopsAtTheEndOfTheDataChunk) {
    // None of these sizes divides 88200, so the last read is always a partial one: 648 samples for
    // 1152, 72 for 576 and 200 for 1000. That is the read which would run into the LIST chunk if
    // it were filled up.
    for (int frame : {1152, 576, 1000}) {
        MemInput in(slurp(kAudioDir + "orch2s_list_after_data.wav"));
        ASSERT_EQ(in.open(), 0);
        EXPECT_EQ(in.read_all(frame).size(), 88200u * 2);
    }
}

TEST(SoundInClips, MonoLeavesTheRightChannelZero) {
    MemInput in(slurp(kAudioDir + "orch2s_mono.wav"));
    ASSERT_EQ(in.open(), 0);
    int32_t l[kMaxFrameSamples], r[kMaxFrameSamples];
    // The filler value proves that the reader writes the zeros itself; a buffer that merely
    // happened to be zero would hide an untouched channel.
    std::fill(std::begin(r), std::end(r), 12345);
    const int n = read_samples_int_frame(in.opt, in.rd, 1152, l, r);
    ASSERT_EQ(n, 1152);
    for (int i = 0; i < n; ++i) ASSERT_EQ(r[i], 0);
}

// ---------------------------------------------------------------------------
// Byte order and sample widths on hand-made data.

TEST(SoundInFormats, SampleWidthsAndByteOrders) {
    struct Case {
        const char* what;
        int bits;
        std::string bytes;  // one mono sample in file order
        int32_t wav;        // read from a WAVE file
        int32_t wav_swapped;  // the same with -x
    };
    // An 8-bit byte has 0x80 subtracted and goes to the top, with 0x7F below it, so 0xFF becomes
    // 0x7F7F0000; a swap cannot change a single byte. For 24 bits, 01 02 83 is 0x830201 in file
    // order and 0x010283 swapped, each then shifted up by 8. The explicit lengths keep the zero
    // byte, where a plain literal would end.
    const Case cases[] = {
        {"8-bit 0x80", 8, std::string("\x80", 1), 0x007F0000, 0x007F0000},
        {"8-bit 0xFF", 8, std::string("\xFF", 1), 0x7F7F0000, 0x7F7F0000},
        {"8-bit 0x00", 8, std::string("\x00", 1), int32_t(0x807F0000u), int32_t(0x807F0000u)},
        {"16-bit", 16, std::string("\x01\x82", 2), int32_t(0x82010000u), 0x01820000},
        {"24-bit", 24, std::string("\x01\x02\x83", 3), int32_t(0x83020100u), 0x01028300},
        {"32-bit", 32, std::string("\x01\x02\x03\x84", 4), int32_t(0x84030201u), 0x01020384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (bool swap : {false, true}) {
            WavSpec w;
            w.channels = 1;
            w.bits = c.bits;
            MemInput in(make_wav(w, c.bytes), InputFormat::unknown, swap);
            ASSERT_EQ(in.open(), 0);
            const auto got = in.read_all();
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], swap ? c.wav_swapped : c.wav);
        }
    }
}

// Pins the short values that come from the 8-bit form: the upper halves of 0x007F0000, 0x7F7F0000
// and 0x807F0000, which are 127, 32639 and -32641.
TEST(SoundInFormats, EightBitMidpointAsShort) {
    // 0x80 is 0x007F0000 left-justified, so the 16-bit value is 127.
    WavSpec w;
    w.channels = 1;
    w.bits = 8;
    MemInput in(make_wav(w, std::string("\x80\xFF\x00", 3)));
    ASSERT_EQ(in.open(), 0);
    int16_t l[kMaxFrameSamples], r[kMaxFrameSamples];
    ASSERT_EQ(read_samples_short_frame(in.opt, in.rd, 1152, l, r), 3);
    EXPECT_EQ(l[0], 127);
    EXPECT_EQ(l[1], 0x7F7F);
    EXPECT_EQ(l[2], int16_t(0x807F));
}

TEST(SoundInFormats, RawIsBigEndianAndSwappedByX) {
    const std::string data("\x12\x34\xAB\xCD", 4);
    for (bool swap : {false, true}) {
        MemInput in(data, InputFormat::raw, swap);
        // Raw data has no header to supply the channel count, so it is set before the open. The
        // four bytes then make one stereo frame.
        in.rd.channel_count = 2;
        ASSERT_EQ(in.open("x.raw"), 0);
        EXPECT_EQ(in.messages, swap ? "Assuming raw pcm input file : Forcing byte-swapping\n"
                                    : "Assuming raw pcm input file\n");
        const auto got = in.read_all();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], swap ? 0x34120000 : 0x12340000);
        EXPECT_EQ(got[1], swap ? int32_t(0xCDAB0000u) : int32_t(0xABCD0000u));
    }
}

TEST(SoundInFormats, RawBitwidthWidensTheSamples) {
    MemInput in(std::string("\x01\x02\x03\x04\x05\x06", 6), InputFormat::raw);
    // The width has to be in the options before open(), which carries it over to rd.pcm.bits. Six
    // bytes then give two mono samples, high byte first.
    in.opt.raw_bitwidth = 24;
    in.rd.channel_count = 1;
    ASSERT_EQ(in.open("x.raw"), 0);
    EXPECT_EQ(in.rd.pcm.bits, 24);
    const auto got = in.read_all();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], 0x01020300);
    EXPECT_EQ(got[1], 0x04050600);
}

// AIFC "sowt" is little-endian; -x turns it back to big-endian. Plain AIFF
// and AIFC "twos"/"NONE" are big-endian, and -x swaps them.
TEST(SoundInFormats, AifcCompressionTypesAndSwap) {
    struct Case {
        bool aifc;
        const char* type;
        bool swap;
        int32_t expect;
    };
    // The file bytes are 12 34 throughout. Only sowt starts out low byte first, so it yields
    // 0x3412 without a swap and 0x1234 with one, the reverse of the other types.
    const Case cases[] = {
        {false, "NONE", false, 0x12340000}, {false, "NONE", true, 0x34120000},
        {true, "NONE", false, 0x12340000},  {true, "twos", false, 0x12340000},
        {true, "sowt", false, 0x34120000},  {true, "sowt", true, 0x12340000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.aifc ? "AIFC " : "AIFF ") + c.type + (c.swap ? " -x" : ""));
        AiffSpec a;
        a.aifc = c.aifc;
        // make_aiff ignores this for plain AIFF, so the type in those two cases serves only as a
        // label in the trace.
        a.compression = c.type;
        a.channels = 1;
        a.frames = 1;
        MemInput in(make_aiff(a, std::string("\x12\x34", 2)), InputFormat::unknown, c.swap);
        ASSERT_EQ(in.open(), 0);
        EXPECT_EQ(in.opt.input_format, InputFormat::aiff);
        const auto got = in.read_all();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], c.expect);
    }
}

TEST(SoundInFormats, ExtendedRates) {
    struct Case {
        const char* bytes;
        double value;
    };
    // The first two bytes hold the sign and an exponent biased by 16383, and the other eight a
    // mantissa whose top bit is the units digit. 0x400E gives 2^15, and 0xAC44 / 0x8000 times 2^15
    // is 44100. A following byte of 0x80 adds one half, and 0xC00E is the same exponent with the
    // sign set.
    const Case cases[] = {
        {"\x40\x0E\xAC\x44\0\0\0\0\0\0", 44100.0}, {"\x40\x0E\xBB\x80\0\0\0\0\0\0", 48000.0},
        {"\x40\x0B\xFA\0\0\0\0\0\0\0", 8000.0},    {"\0\0\0\0\0\0\0\0\0\0", 0.0},
        {"\xC0\x0E\xAC\x44\0\0\0\0\0\0", -44100.0}, {"\x3F\xFF\xC0\0\0\0\0\0\0\0", 1.5},
        {"\x40\x0E\xAC\x44\x80\0\0\0\0\0", 44100.5},
    };
    // Exact comparison is right here, because every one of these values can be held in a double
    // without rounding.
    for (const Case& c : cases) EXPECT_EQ(ieee_extended_to_double(reinterpret_cast<const uint8_t*>(c.bytes)), c.value);
    EXPECT_TRUE(std::isinf(ieee_extended_to_double(reinterpret_cast<const uint8_t*>("\x7F\xFF\0\0\0\0\0\0\0\0"))));

    // A rate with a fraction is truncated.
    AiffSpec a;
    a.rate = std::string("\x40\x0E\xAC\x44\x80\0\0\0\0\0", 10);
    MemInput in(make_aiff(a, ""));
    ASSERT_EQ(in.open(), 0);
    EXPECT_EQ(in.rd.input_rate, 44100);
}

// Rates the encoder cannot take are refused when the input is opened, with
// the rate named, whatever the container and the quiet level.
TEST(SoundInHeaders, ImpossibleSampleRatesAreErrors) {
    const std::string range = "; only 1000 to 768000 Hz can be encoded\n";
    struct Case {
        const char* what;
        std::string file;
        InputFormat given;
        int raw_rate;
        const char* rate_text;  // nullptr: accepted
    };
    // The eight zero bytes are two frames of 16-bit stereo, so the rate is the only thing in the
    // file that can be refused.
    auto wav_at = [](uint32_t rate) {
        WavSpec w;
        w.rate = rate;
        return make_wav(w, std::string(8, '\0'));
    };
    // The length of 10 is needed because the literals contain zero bytes. The argument must
    // therefore point at ten bytes at least.
    auto aiff_at = [](const char* ext) {
        AiffSpec a;
        a.rate = std::string(ext, 10);
        return make_aiff(a, std::string(8, '\0'));
    };
    // Both limits are tried on either side: 999 and 768001 fail, 1000 and 768000 pass. 2^32-1 must
    // be named as an unsigned number and not as -1. The exponent 0x4400 stands for 2^1025, beyond
    // the range of a double, so it is reported as inf.
    const Case cases[] = {
        {"WAV 2^31-1", wav_at(0x7FFFFFFFu), InputFormat::unknown, 0, "2147483647"},
        {"WAV 2^32-1", wav_at(0xFFFFFFFFu), InputFormat::unknown, 0, "4294967295"},
        {"WAV 0", wav_at(0), InputFormat::unknown, 0, "0"},
        {"WAV 1 Hz", wav_at(1), InputFormat::unknown, 0, "1"},
        {"WAV 999 Hz", wav_at(999), InputFormat::unknown, 0, "999"},
        {"WAV 1000 Hz", wav_at(1000), InputFormat::unknown, 0, nullptr},
        {"WAV 768000 Hz", wav_at(768000), InputFormat::unknown, 0, nullptr},
        {"WAV 768001 Hz", wav_at(768001), InputFormat::unknown, 0, "768001"},
        {"AIFF NaN", aiff_at("\x7F\xFF\xC0\0\0\0\0\0\0\0"), InputFormat::unknown, 0, "nan"},
        {"AIFF inf", aiff_at("\x7F\xFF\0\0\0\0\0\0\0\0"), InputFormat::unknown, 0, "inf"},
        {"AIFF 2^1025", aiff_at("\x44\x00\x80\0\0\0\0\0\0\0"), InputFormat::unknown, 0, "inf"},
        {"AIFF -44100", aiff_at("\xC0\x0E\xAC\x44\0\0\0\0\0\0"), InputFormat::unknown, 0, "-44100"},
        {"raw -s 1000000", std::string(64, '\0'), InputFormat::raw, 1000000, "1000000"},
        {"raw 0", std::string(64, '\0'), InputFormat::raw, 0, "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemInput in(c.file, c.given);
        in.opt.quiet_level = 10;
        // No header can override this, so the value reaches the range check exactly as the command
        // line would supply it, zero included.
        if (c.given == InputFormat::raw) in.rd.input_rate = c.raw_rate;
        if (!c.rate_text) {
            EXPECT_EQ(in.open(), 0);
            continue;
        }
        EXPECT_EQ(in.open(), -1);
        const std::string lead = c.given == InputFormat::raw ? "tuvo: 'mem.wav' is read as raw PCM (-r, -s) with"
                                                             : "tuvo: 'mem.wav' has";
        EXPECT_EQ(in.messages, lead + " a sample rate of " + c.rate_text + " Hz" + range);
    }
}

// ---------------------------------------------------------------------------
// A recognised container that cannot be read is an error that says what was
// found, printed whatever the quiet level; it is never read as raw PCM.

TEST(SoundInHeaders, UnreadableWaveIsAnError) {
    const std::string pcm("\x01\x02\x03\x04", 4);
    WavSpec adpcm;
    adpcm.format_tag = 2;
    adpcm.bits = 4;
    WavSpec float16;
    float16.format_tag = 3;
    float16.bits = 16;
    WavSpec short_fmt;
    short_fmt.fmt_size = 14;
    WavSpec zero_bits;
    zero_bits.bits = 0;
    WavSpec wide;
    wide.bits = 40;
    std::string not_wave = make_wav(WavSpec{}, pcm);
    // Offset 8 is where the form type stands, after RIFF and the 4-byte length. The tag and the
    // chunks behind it stay valid, so only the type can be the reason for the error.
    not_wave.replace(8, 4, "AVI ");
    // 36 is the 12-byte file header plus 8 bytes of chunk header and 16 of format data, so the cut
    // falls exactly in front of the data tag.
    const std::string no_data = make_wav(WavSpec{}, pcm).substr(0, 36);
    // The length 20 covers three four-letter tags and two 4-byte lengths, whose zero bytes would
    // otherwise end the literal early.
    const std::string no_fmt = std::string("RIFF\x10\0\0\0WAVEdata\x04\0\0\0", 20) + pcm;
    struct Case {
        const char* what;
        std::string file;
        std::string message;
    };
    const Case cases[] = {
        {"form type is not WAVE", not_wave, "is a RIFF file of type 'AVI ', not WAVE"},
        {"cut in the RIFF header", not_wave.substr(0, 9), "is a RIFF file cut short in its header"},
        {"ADPCM", make_wav(adpcm, pcm),
         "uses WAVE format tag 0x0002 (4 bits), which cannot be read (PCM, IEEE float, A-law, mu-law and "
         "WAVE_FORMAT_EXTENSIBLE can)"},
        {"16-bit float", make_wav(float16, pcm), "has IEEE float samples of 16 bits; 32 and 64 bits can be read"},
        {"fmt chunk below 16 bytes", make_wav(short_fmt, pcm), "has a WAVE format chunk of 14 bytes (16 or more expected)"},
        {"0-bit PCM", make_wav(zero_bits, pcm), "has PCM samples of 0 bits; 8 to 32 bits can be read"},
        {"40-bit PCM", make_wav(wide, pcm), "has PCM samples of 40 bits; 8 to 32 bits can be read"},
        {"no data chunk", no_data, "is a WAVE file without sound data (no data chunk)"},
        {"no format chunk", no_fmt, "is a WAVE file without a format chunk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int quiet : {0, 10}) {
            MemInput in(c.file);
            in.opt.quiet_level = quiet;
            EXPECT_EQ(in.open(), -1);
            EXPECT_EQ(in.messages, "tuvo: 'mem.wav' " + c.message + "\n");
        }
    }
}

// Odd chunks occur both with and without a pad byte, so the reader has to tell them apart.
// Skipping a pad byte after each 3-byte chunk would swallow the j of the next junk tag and lose
// the chunk chain.
TEST(SoundInHeaders, ManyChunksBeforeDataAndUnpaddedOddSizes) {
    std::string chunks;
    for (int i = 0; i < 40; ++i) {
        chunks += "junk";
        put32le(chunks, 3);  // odd size written without its pad byte
        chunks += "abc";
    }
    chunks += "pad ";
    put32le(chunks, 1);
    chunks += std::string("x\0", 2);  // odd size with its pad byte
    MemInput in(make_wav(WavSpec{}, std::string("\0\1\0\2", 4), chunks));
    ASSERT_EQ(in.open(), 0);
    EXPECT_EQ(in.opt.input_format, InputFormat::wave);
    const auto got = in.read_all();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], 0x01000000);
    EXPECT_EQ(got[1], 0x02000000);
}

TEST(SoundInHeaders, UnsupportedChannelCountsAreErrors) {
    const std::string tail = " channels; only mono and stereo can be encoded";
    struct Case {
        int channels;
        std::string message;
    };
    // The hint about downmixing is expected for 3 and 6 channels but not for 0 or for 65535, the
    // largest count the 16-bit field can hold.
    const Case cases[] = {
        {0, "0" + tail},
        {3, "3" + tail + " (--downmix mixes them to stereo)"},
        {6, "6" + tail + " (--downmix mixes them to stereo)"},
        {65535, "65535" + tail},
    };
    for (const Case& c : cases) {
        WavSpec w;
        w.channels = c.channels;
        MemInput in(make_wav(w, std::string(24, '\0')));
        in.opt.quiet_level = 10;
        EXPECT_EQ(in.open(), -1);
        EXPECT_EQ(in.messages, "tuvo: 'mem.wav' has " + c.message + "\n");
    }
}

// Widths between the byte sizes are left-justified in their container; the
// unused low bits are cleared.
TEST(SoundInHeaders, OddWidthsReadInTheirContainer) {
    WavSpec w;
    w.channels = 1;
    w.bits = 12;
    // 12 bits sit in two bytes, low byte first. FF 7F is 0x7FFF and loses its low four bits to
    // become 0x7FF0; 0F 80 is 0x800F and becomes 0x8000.
    MemInput in(make_wav(w, std::string("\xFF\x7F\x0F\x80", 4)));
    ASSERT_EQ(in.open(), 0);
    EXPECT_EQ(in.read_all(), (std::vector<int32_t>{0x7FF00000, int32_t(0x80000000u)}));

    // Raw input of such a width is refused when it is read, as before.
    MemInput raw(std::string(16, '\0'), InputFormat::raw);
    raw.opt.raw_bitwidth = 12;
    ASSERT_EQ(raw.open("x.raw"), 0);
    // Stays 0 unless a read fails, so the check for -1 shows that the refusal came from the read
    // after an open that succeeded.
    int fatal = 0;
    testing::internal::CaptureStderr();
    raw.read_all(1152, &fatal);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Only 8, 16, 24 and 32 bit input files supported \n");
    EXPECT_EQ(fatal, -1);
}

TEST(SoundInHeaders, UnreadableAiffIsAnError) {
    struct Case {
        const char* what;
        std::string file;
        std::string message;
    };
    AiffSpec three;
    three.channels = 3;
    AiffSpec adpcm;
    adpcm.aifc = true;
    adpcm.compression = "ima4";
    AiffSpec wide;
    wide.sample_size = 33;
    std::string not_aiff = make_aiff(AiffSpec{}, "");
    not_aiff.replace(8, 4, "8SVX");
    std::string no_ssnd = "FORM";
    std::string body = "AIFFCOMM";
    put32be(body, 18);
    // The COMM fields are all zero, which means zero channels and zero bits, yet the expected
    // message is about the missing SSND chunk. That report therefore has to come before any
    // complaint about the values.
    body += std::string(18, '\0');
    put32be(no_ssnd, uint32_t(body.size()));
    no_ssnd += body;
    const Case cases[] = {
        {"three channels", make_aiff(three, std::string(12, '\0')),
         "has 3 channels; only mono and stereo can be encoded (--downmix mixes them to stereo)"},
        {"unknown compression", make_aiff(adpcm, std::string(4, '\0')),
         "uses AIFF-C compression type 'ima4', which cannot be read"},
        {"33 bits", make_aiff(wide, std::string(4, '\0')), "has AIFF samples of 33 bits; 8 to 32 bits can be read"},
        {"not AIFF", not_aiff, "is an IFF file of type '8SVX', not AIFF"},
        {"no sound data", no_ssnd, "is an AIFF file without sound data (no SSND chunk)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MemInput in(c.file);
        in.opt.quiet_level = 10;
        EXPECT_EQ(in.open("in.aif"), -1);
        EXPECT_EQ(in.messages, "tuvo: 'in.aif' " + c.message + "\n");
    }
}

// Every truncation of valid headers must be handled without reading outside
// a buffer (the sanitizer build watches): an error, or the samples present.
TEST(SoundInHeaders, TruncatedHeadersNeverCrash) {
    AiffSpec aifc;
    aifc.aifc = true;
    aifc.compression = "sowt";
    aifc.frames = 2;
    const std::string files[] = {
        make_wav(WavSpec{}, std::string(16, '\x55')),
        make_aiff(AiffSpec{}, std::string(16, '\x55')),
        make_aiff(aifc, std::string(8, '\x55')),
    };
    for (const std::string& whole : files) {
        // The range takes in both ends: the empty input, which uses the temporary file in open(),
        // and the complete file.
        for (size_t len = 0; len <= whole.size(); ++len) {
            SCOPED_TRACE(len);
            MemInput in(whole.substr(0, len));
            const int r = in.open();
            ASSERT_TRUE(r == 0 || r == -1);
            if (r == -1) {
                EXPECT_NE(in.messages, "");
                continue;
            }
            const auto got = in.read_all();
            // A prefix too short to be recognised is read as 16-bit stereo, where each whole group
            // of 4 bytes gives two values: 3 bytes give none and 7 give two. In a recognised
            // container, the largest data chunk here has 16 bytes, hence at most 8 values.
            if (in.opt.input_format == InputFormat::raw) EXPECT_EQ(got.size(), len / 4 * 2);
            else EXPECT_LE(got.size(), 8u);
        }
    }
}

// ---------------------------------------------------------------------------

TEST(SoundInRaw, LengthEstimateAssumesSixteenBits) {
    // mkstemp writes the final name into this array, so it must be a writable buffer and not a
    // pointer to a literal.
    char name[] = "/tmp/tuvo_raw_XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        // The inner scope closes the stream, and so flushes all the bytes, before the file is
        // opened for reading.
        std::ofstream out(name, std::ios::binary);
        out << std::string(1000000, '\0');
    }
    for (int width : {8, 16, 24}) {
        FrontEndOptions opt;
        opt.input_format = InputFormat::raw;
        opt.raw_bitwidth = width;
        SoundReader rd;
        rd.channel_count = 2;
        std::FILE* f = std::fopen(name, "rb");
        testing::internal::CaptureStderr();
        ASSERT_EQ(open_input_stream(opt, rd, f, false, name), 0);
        testing::internal::GetCapturedStderr();
        // 1000000 / 4 is 250000 for every width, although 8-bit stereo really holds 500000 frames
        // and 24-bit stereo 166666. The figure is an estimate only.
        EXPECT_EQ(rd.sample_count, 250000u) << width;
        std::fclose(f);
    }
    std::remove(name);
}

TEST(SoundInRaw, StandardInputGetsNoEstimate) {
    FrontEndOptions opt;
    opt.input_format = InputFormat::raw;
    SoundReader rd;
    std::string bytes(4000, '\0');
    // The stream itself could be measured, at 1000 frames. Only the true argument below marks it
    // as standard input, so the test shows that the flag decides and not the stream.
    std::FILE* f = fmemopen(bytes.data(), bytes.size(), "rb");
    testing::internal::CaptureStderr();
    ASSERT_EQ(open_input_stream(opt, rd, f, true, "-"), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rd.sample_count, kUnknownLength);
    std::fclose(f);
}

// A pipe cannot seek back: the bytes read while identifying the input must
// still reach the encoder when it turns out to be raw.
TEST(SoundInRaw, PipeFallbackKeepsTheIdentificationBytes) {
    std::string data = make_wav(WavSpec{}, std::string(64, '\x11'));
    data.replace(0, 4, "RIFX");  // no signature this reads
    data += std::string(5000, '\x22');
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // One thread writes everything before it reads anything, so the data must fit in the pipe's
    // buffer or the write would block for good. Here it is 44 + 64 + 5000 = 5108 bytes.
    ASSERT_EQ(write(fds[1], data.data(), data.size()), ssize_t(data.size()));
    // Without closing the write end the reader would never see the end of the input and would wait
    // for more.
    close(fds[1]);
    std::FILE* f = fdopen(fds[0], "rb");
    FrontEndOptions opt;
    SoundReader rd;
    // With one channel every pair of bytes arrives in l, so the loop below can rebuild the input
    // from that buffer alone. The total is even, so no byte is left over.
    rd.channel_count = 1;
    testing::internal::CaptureStderr();
    ASSERT_EQ(open_input_stream(opt, rd, f, true, "-"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Assuming raw pcm input file\n");
    std::string back;
    int32_t l[kMaxFrameSamples], r[kMaxFrameSamples];
    for (int n; (n = read_samples_int_frame(opt, rd, 1152, l, r)) > 0;)
        for (int i = 0; i < n; ++i) {
            // Raw samples are read high byte first into the top 16 bits, so taking bits 31 to 24
            // and then 23 to 16 restores the file order.
            back.push_back(char(uint32_t(l[i]) >> 24));
            back.push_back(char(uint32_t(l[i]) >> 16));
        }
    EXPECT_EQ(back, data);
    std::fclose(f);
}

TEST(SoundInRaw, PipedWaveIsReadWithoutSeeking) {
    const std::string data = make_wav(WavSpec{}, std::string("\x01\x00\x02\x00", 4), "", "trailing");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], data.data(), data.size()), ssize_t(data.size()));
    close(fds[1]);
    std::FILE* f = fdopen(fds[0], "rb");
    FrontEndOptions opt;
    SoundReader rd;
    testing::internal::CaptureStderr();
    ASSERT_EQ(open_input_stream(opt, rd, f, true, "-"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    int32_t l[kMaxFrameSamples], r[kMaxFrameSamples];
    ASSERT_EQ(read_samples_int_frame(opt, rd, 1152, l, r), 1);
    EXPECT_EQ(l[0], 0x00010000);
    EXPECT_EQ(r[0], 0x00020000);
    // Eight bytes still follow in the pipe, but the data chunk declared only 4, which were the
    // single frame already read.
    EXPECT_EQ(read_samples_int_frame(opt, rd, 1152, l, r), 0);
    std::fclose(f);
}

// ---------------------------------------------------------------------------

TEST(SoundInOpen, DetectFormatByName) {
    struct Case {
        const char* path;
        InputFormat expect;
    };
    // The match covers the dot and three letters at the end of the name, in either case: .mp3
    // alone is enough, mp3 without a dot is not, and b.aiff is not taken for .aif. With two
    // extensions the last one counts.
    const Case cases[] = {
        {"a.mpg", InputFormat::mp1}, {"a.MP1", InputFormat::mp1}, {"x/y.mp2", InputFormat::mp2},
        {"song.Mp3", InputFormat::mp3}, {"a.wav", InputFormat::wave}, {"A.WAV", InputFormat::wave},
        {"b.aif", InputFormat::aiff}, {"b.aiff", InputFormat::unknown}, {"c.raw", InputFormat::raw},
        {".mp3", InputFormat::mp3}, {"mp3", InputFormat::unknown}, {"", InputFormat::unknown},
        {"a.wav.mp3", InputFormat::mp3}, {"a.ogg", InputFormat::unknown},
    };
    for (const Case& c : cases) EXPECT_EQ(detect_format_by_name(c.path), c.expect) << c.path;
}

TEST(SoundInOpen, OpenInputFillsTheEncoderRecord) {
    EncoderParams gfp;
    // Both starting values differ from those of the clip, so the checks below can pass only if
    // open_input overwrites them.
    gfp.channel_count = 2;
    gfp.input_rate = 44100;
    FrontEndOptions opt;
    SoundReader rd;
    testing::internal::CaptureStderr();
    ASSERT_EQ(open_input(gfp, opt, rd, kAudioDir + "speech_mono_48k.wav"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(gfp.channel_count, 1);
    EXPECT_EQ(gfp.input_rate, 48000);
    EXPECT_EQ(gfp.sample_count, rd.sample_count);
    // The clip is mono with 2 bytes per sample behind a 44-byte header, which gives 395672
    // samples, a little over 8 seconds at 48000 Hz.
    EXPECT_EQ(gfp.sample_count, (791388u - 44u) / 2u);
    EXPECT_EQ(close_input(opt, rd), 0);
}

TEST(SoundInOpen, MissingFileAndOggAreFatal) {
    EncoderParams gfp;
    FrontEndOptions opt;
    SoundReader rd;
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_input(gfp, opt, rd, "/nonexistent/x.wav"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not find \"/nonexistent/x.wav\".\n");

    // The clip used next does exist and is a WAVE file, so the format set here is the only cause
    // of the second failure.
    opt.input_format = InputFormat::ogg;
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_input(gfp, opt, rd, kAudioDir + "silence_2s.wav"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "sorry, vorbis support in TUVO is deprecated.\n");
    close_input(opt, rd);
}

TEST(SoundInOpen, QuietAboveNineSilencesMessagesButNotErrors) {
    // With the default quiet level this input prints the notice about raw PCM, so an empty message
    // shows that level 10 suppressed it.
    MemInput raw(std::string(64, '\0'), InputFormat::raw);
    raw.opt.quiet_level = 10;
    EXPECT_EQ(raw.open(), 0);
    EXPECT_EQ(raw.messages, "");
    EncoderParams gfp;
    FrontEndOptions opt;
    opt.quiet_level = 10;
    SoundReader rd;
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_input(gfp, opt, rd, "/nonexistent/x.wav"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not find \"/nonexistent/x.wav\".\n");
    WavSpec w;
    w.channels = 5;
    MemInput in(make_wav(w, std::string(20, '\0')));
    in.opt.quiet_level = 10;
    EXPECT_EQ(in.open(), -1);
    EXPECT_NE(in.messages.find("has 5 channels"), std::string::npos);
}

TEST(SoundInOpen, SmallFramesReadTheSameSamples) {
    // Separate readers are needed because reading uses up the stream. The samples must not depend
    // on where the frame borders fall.
    MemInput a(slurp(kAudioDir + "orch2s_fmt18.wav"));
    MemInput b(slurp(kAudioDir + "orch2s_fmt18.wav"));
    ASSERT_EQ(a.open(), 0);
    ASSERT_EQ(b.open(), 0);
    EXPECT_EQ(a.read_all(1152), b.read_all(576));
}

// The stream holds FE FF, EF CD AB 89, 01 02 03, 03 02 01. The three big-endian reads straddle the
// two byte runs on purpose: 01 02, then 03 03, then 02 01, which shows both the plain and the
// reversed order.
TEST(ByteOrder, HelpersRoundTrip) {
    std::FILE* f = std::tmpfile();
    write_16_le(f, -2);
    write_32_le(f, int32_t(0x89ABCDEFu));
    const uint8_t b[3] = {1, 2, 3};
    write_bytes(f, b, 3);
    write_bytes_swapped(f, b, 3);
    // Switching the same stream from writing to reading needs a repositioning call in between;
    // this one also goes back to the first byte.
    std::rewind(f);
    EXPECT_EQ(read_16_le(f), -2);
    EXPECT_EQ(read_32_le(f), int32_t(0x89ABCDEFu));
    EXPECT_EQ(read_16_be(f), 0x0102);
    EXPECT_EQ(read_16_be(f), 0x0303);
    bool ok = true;
    EXPECT_EQ(read_16_be(f, &ok), 0x0201);
    EXPECT_TRUE(ok);
    // All 12 bytes are used up, so the read gives 0. Only the flag tells this apart from a stored
    // zero.
    EXPECT_EQ(read_32_be(f, &ok), 0);
    EXPECT_FALSE(ok);
    std::fclose(f);
}

TEST(ByteOrder, FskipOnAPipeReadsAndDiscards) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string data(2000, 'a');
    data += "XY";
    ASSERT_EQ(write(fds[1], data.data(), data.size()), ssize_t(data.size()));
    close(fds[1]);
    std::FILE* f = fdopen(fds[0], "rb");
    EXPECT_EQ(fskip(f, 2000, 0), 0);
    // Landing exactly on X shows that the skip consumed 2000 bytes, no more and no fewer, though a
    // pipe cannot seek.
    EXPECT_EQ(std::fgetc(f), 'X');
    EXPECT_EQ(fskip(f, 10, 0), -1);  // only one byte left
    testing::internal::CaptureStderr();
    EXPECT_EQ(fskip(f, -1, 0), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("fskip problem"), std::string::npos);
    std::fclose(f);
}
