// FLAC input through libFLAC: samples at every width, the Vorbis comments,
// pipes, and damaged streams (warning, what decoded kept, failure status).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "flac_builder.h"
#include "frontend/sound_in.h"
#include "sound_file_builders.h"

using namespace tuvo::fe;

#ifdef TUVO_HAVE_FLAC

namespace {

// Everything one read produced, so that a test can check status, messages and samples after the
// stream itself is closed.
struct FlacRead {
    std::string messages;
    int open_result = 0;
    int close_result = 0;
    std::vector<int32_t> samples;  // interleaved, left-justified
    SoundReader rd;
};

// Runs open, read and close over one in-memory file. bytes is taken by value because fmemopen
// needs a writable buffer that outlives the stream, and this copy lasts until the function
// returns.
FlacRead read_flac_bytes(std::string bytes, bool pipe_like = false) {
    FlacRead out;
    FrontEndOptions opt;
    std::FILE* f = pipe_like ? sfb::pipe_holding(bytes) : fmemopen(bytes.data(), bytes.size(), "rb");
    // Capturing from before the open until after the close puts the messages of all three stages
    // into one string.
    testing::internal::CaptureStderr();
    out.open_result = open_input_stream(opt, out.rd, f, pipe_like, "in.flac");
    if (out.open_result == 0) {
        int32_t l[kMaxFrameSamples], r[kMaxFrameSamples];
        // Stops on zero or a negative count alike, so a decoding error shows up in messages and
        // close_result, while the samples read before it are kept.
        for (int n; (n = read_samples_int_frame(opt, out.rd, 1152, l, r)) > 0;)
            for (int i = 0; i < n; ++i) {
                out.samples.push_back(l[i]);
                // Re-interleaves in the order make_flac took its input, so a test can compare
                // index by index; mono leaves r out.
                if (out.rd.channel_count == 2) out.samples.push_back(r[i]);
            }
    }
    // Also runs after a failed open. The FILE is closed separately, after the reader has finished
    // with it.
    out.close_result = close_input(opt, out.rd);
    out.messages = testing::internal::GetCapturedStderr();
    std::fclose(f);
    return out;
}

// Sines at 80% of full scale: 16 bits peak near 26214. Channel c runs at c + 1 times the base
// frequency, so swapped channels would not compare equal.
std::vector<int32_t> tone(int channels, int bits, size_t frames) {
    std::vector<int32_t> s;
    const double full = std::ldexp(1.0, bits - 1) - 1;
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) s.push_back(int32_t(std::lrint(full * 0.8 * std::sin(0.01 * double(i) * (c + 1)))));
    return s;
}

}  // namespace

TEST(FlacIn, EveryWidthReadsExactly) {
    for (int bits : {8, 12, 16, 20, 24, 32}) {
        for (int channels : {1, 2}) {
            SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(channels) + " channels");
            const auto source = tone(channels, bits, 5000);
            const FlacRead got = read_flac_bytes(sfb::make_flac(source, channels, bits, 48000));
            ASSERT_EQ(got.open_result, 0) << got.messages;
            EXPECT_EQ(got.messages, "");
            EXPECT_EQ(got.rd.input_rate, 48000);
            EXPECT_EQ(got.rd.channel_count, channels);
            // Counts samples per channel, so stereo also expects 5000 although source holds 10000
            // values.
            EXPECT_EQ(got.rd.sample_count, 5000u);
            ASSERT_EQ(got.samples.size(), source.size());
            // Left-justified means the value sits in the top bits: an 8-bit 5 becomes 5 << 24 =
            // 83886080, and 32-bit input is unshifted. The shift is done unsigned because source
            // has negative values.
            for (size_t i = 0; i < source.size(); ++i)
                ASSERT_EQ(got.samples[i], int32_t(uint32_t(source[i]) << (32 - bits))) << i;
            EXPECT_EQ(got.close_result, 0);
        }
    }
}

TEST(FlacIn, ReadsFromAPipe) {
    const auto source = tone(2, 16, 3000);
    const FlacRead got = read_flac_bytes(sfb::make_flac(source, 2, 16, 44100), true);
    ASSERT_EQ(got.open_result, 0) << got.messages;
    EXPECT_EQ(got.samples.size(), source.size());
}

// Keys come in mixed case and must still match. The number and total join as "3/9", the date is
// kept whole, and the UTF-8 title passes through byte for byte.
TEST(FlacIn, VorbisCommentsBecomeTags) {
    const FlacRead got = read_flac_bytes(sfb::make_flac(
        tone(2, 16, 100), 2, 16, 44100,
        {"title=T\xC3\xADtulo", "ARTIST=A", "Album=B", "DATE=2004-05-06", "TRACKNUMBER=3", "TRACKTOTAL=9",
         "GENRE=Jazz", "DESCRIPTION=d", "REPLAYGAIN_TRACK_GAIN=-3.00 dB"}));
    ASSERT_EQ(got.open_result, 0);
    EXPECT_EQ(got.rd.tags.title, "T\xC3\xADtulo");
    EXPECT_EQ(got.rd.tags.artist, "A");
    EXPECT_EQ(got.rd.tags.album, "B");
    EXPECT_EQ(got.rd.tags.year, "2004-05-06");
    EXPECT_EQ(got.rd.tags.track, "3/9");
    EXPECT_EQ(got.rd.tags.genre, "Jazz");
    EXPECT_EQ(got.rd.tags.comment, "d");
}

// A damaged frame is reported with its position, the rest decodes, and the
// input ends with a failure status; so does a stream cut short.
TEST(FlacIn, DamagedStreamsKeepWhatDecodes) {
    const auto source = tone(2, 16, 44100);
    const std::string whole = sfb::make_flac(source, 2, 16, 44100);
    std::string damaged = whole;
    // Flips four bits of one byte and keeps the length. Halfway through the file is well past the
    // headers, so the open still succeeds.
    damaged[whole.size() / 2] ^= 0x55;
    const FlacRead bad = read_flac_bytes(damaged);
    ASSERT_EQ(bad.open_result, 0);
    EXPECT_NE(bad.messages.find("Warning: 'in.flac': FLAC stream error: "), std::string::npos) << bad.messages;
    EXPECT_NE(bad.messages.find("tuvo: 'in.flac' had FLAC stream errors (the first: "), std::string::npos);
    EXPECT_NE(bad.messages.find(" after sample "), std::string::npos);
    // source.size() / 2 is 44100 interleaved values, about where the damage sits; getting more
    // shows that decoding resumed after it.
    EXPECT_GT(bad.samples.size(), source.size() / 2);
    EXPECT_EQ(bad.close_result, -1);

    // Keeps the headers and the first three quarters of the bytes, so the count must land between
    // half and all of the 88200 values.
    const FlacRead cut = read_flac_bytes(whole.substr(0, whole.size() * 3 / 4));
    ASSERT_EQ(cut.open_result, 0);
    EXPECT_GT(cut.samples.size(), source.size() / 2);
    EXPECT_LT(cut.samples.size(), source.size());
    EXPECT_NE(cut.messages.find("is a FLAC stream that ends after"), std::string::npos) << cut.messages;
    EXPECT_EQ(cut.close_result, -1);
}

TEST(FlacIn, UnreadableHeadersAreErrors) {
    const std::string whole = sfb::make_flac(tone(1, 16, 100), 1, 16, 44100);
    // The marker takes 4 bytes, a block header 4 and STREAMINFO 34, 42 in total. These cuts leave
    // the marker alone, part of the block header's successor, and 22 bytes of STREAMINFO.
    for (size_t len : {size_t(4), size_t(10), size_t(30)}) {
        const FlacRead got = read_flac_bytes(whole.substr(0, len));
        EXPECT_EQ(got.open_result, -1);
        EXPECT_EQ(got.messages, "tuvo: 'in.flac' is a FLAC file whose stream information cannot be read\n");
    }
    // 600 values make 100 six-channel frames. The stream is valid; it is refused because the
    // default options do not ask for a downmix.
    const FlacRead six = read_flac_bytes(sfb::make_flac(std::vector<int32_t>(600, 0), 6, 16, 44100));
    EXPECT_EQ(six.open_result, -1);
    EXPECT_NE(six.messages.find("has 6 channels; only mono and stereo can be encoded"), std::string::npos);
}

// Six channels in FLAC's order (FL FR FC LFE BL BR) mixed to stereo.
TEST(FlacIn, SixChannelsMixDownWhenAsked) {
    // Six different levels, so each channel's share in the sums below can be told apart.
    std::vector<int32_t> frame = {1000, 2000, 3000, 4000, 5000, 6000};
    std::vector<int32_t> samples;
    for (int i = 0; i < 100; ++i) samples.insert(samples.end(), frame.begin(), frame.end());
    std::string bytes = sfb::make_flac(samples, 6, 16, 48000);
    FrontEndOptions opt;
    opt.downmix = true;
    SoundReader rd;
    std::FILE* f = fmemopen(bytes.data(), bytes.size(), "rb");
    ASSERT_EQ(open_input_stream(opt, rd, f, false, "in.flac"), 0);
    EXPECT_EQ(rd.channel_count, 2);
    ASSERT_TRUE(reader_delivers_float(rd));
    float l[kMaxFrameSamples], r[kMaxFrameSamples];
    ASSERT_EQ(read_samples_float_frame(opt, rd, 1152, l, r), 100);
    const double c = 0.70710678;
    // Centre and surround are weighted by the square root of one half and LFE is left out: left is
    // 1000 + 2121.32 + 3535.53 = 6656.85, right 8363.96. The sums stay on the 16-bit scale and are
    // not normalised.
    EXPECT_NEAR(l[50], 1000 + c * 3000 + c * 5000, 0.01);
    EXPECT_NEAR(r[50], 2000 + c * 3000 + c * 6000, 0.01);
    EXPECT_EQ(close_input(opt, rd), 0);
    std::fclose(f);
}

#else

// Leaves one visibly skipped test in a build without the library, instead of no FlacIn tests at
// all.
TEST(FlacIn, NeedsLibFlac) { GTEST_SKIP() << "built without libFLAC"; }

#endif
