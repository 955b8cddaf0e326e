// Sample-exact decoding: an encode carries its encoder delay and end padding
// in the info tag, and --decode drops both, so that the decode has exactly
// the input's samples, lined up with it at lag 0. libmpg123, an independent
// decoder, gives the same length from the same tag.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if __has_include(<mpg123.h>)
#include <mpg123.h>
// Guards both the helper below and the last check of the test; where the header is not found, the
// test still runs its other checks and then ends as skipped.
#define TUVO_HAVE_MPG123 1
#endif

#include "conformance/mp3_check.h"

namespace {

using mp3check::Pcm;

// 10.000 s of stereo: two tones, a chirp and a little noise, so that the
// cross-correlation has one clear peak.
std::string write_test_wave(int rate, const std::string& path) {
    const size_t n = size_t(rate) * 10;
    std::vector<int16_t> samples(2 * n);
    // A fixed seed and unsigned wrap-around give the same samples on every run. The top 16 bits,
    // centred and divided by 64, keep the noise within -512 to 512.
    uint32_t rng = 12345;
    for (size_t i = 0; i < n; ++i) {
        const double t = double(i) / rate;
        rng = rng * 1664525u + 1013904223u;
        const double noise = double(int(rng >> 16) - 32768) / 64.0;
        // The chirp's phase grows with t squared, so its frequency climbs from 1234.5 Hz at the
        // start to 3703.5 Hz at 10 s, and no shifted copy matches as well as lag 0. The peak stays
        // under 8000 + 3000 + 512 = 11512, well inside int16_t.
        const double l =
            8000 * std::sin(2 * M_PI * 440 * t) + 3000 * std::sin(2 * M_PI * 1234.5 * t * (1 + t / 10)) + noise;
        const double r = 6000 * std::sin(2 * M_PI * 660 * t) - noise;
        samples[2 * i] = int16_t(std::lround(l));
        samples[2 * i + 1] = int16_t(std::lround(r));
    }
    return tuvo::test::write_file(path, tuvo::test::wav16_file(2, rate, samples)) ? path : std::string();
}

#ifdef TUVO_HAVE_MPG123
// Samples per channel libmpg123 gives with its gapless handling, -1 on error.
long mpg123_gapless_length(const std::vector<uint8_t>& mp3) {
    static const bool initialised = mpg123_init() == MPG123_OK;
    if (!initialised) return -1;
    int err = 0;
    mpg123_handle* h = mpg123_new(nullptr, &err);
    if (!h) return -1;
    mpg123_param(h, MPG123_FLAGS, MPG123_GAPLESS | MPG123_QUIET, 0);
    long total = -1;
    // The whole stream goes in with one feed, so the loop below only drains it; a request for more
    // input then means the end.
    if (mpg123_open_feed(h) == MPG123_OK && mpg123_feed(h, mp3.data(), mp3.size()) == MPG123_OK) {
        long rate = 0;
        int channels = 0, encoding = 0;
        std::vector<unsigned char> buf(1 << 16);
        long bytes = 0;
        for (;;) {
            size_t done = 0;
            const int r = mpg123_read(h, buf.data(), buf.size(), &done);
            bytes += long(done);
            // The new format is announced by a return code of its own, not an error, so reading
            // goes on. The format is needed to turn bytes into samples: 1764000 bytes of 16-bit
            // stereo are 441000 per channel.
            if (r == MPG123_NEW_FORMAT) {
                mpg123_getformat(h, &rate, &channels, &encoding);
                continue;
            }
            if (r != MPG123_OK) break;
        }
        if (channels > 0) total = bytes / (channels * mpg123_encsize(encoding));
    }
    mpg123_delete(h);
    return total;
}
#endif

struct Case {
    const char* options;
    int rate;
};

class SampleExactDecode : public ::testing::TestWithParam<Case> {};

TEST_P(SampleExactDecode, DecodeHasTheInputsSamplesAtLagZero) {
    const Case c = GetParam();
    // The process id keeps test processes running side by side off each other's files.
    const std::string base =
        testing::TempDir() + "tuvo_exact_" + std::to_string(::getpid()) + "_" + std::to_string(c.rate);
    const std::string wav = write_test_wave(c.rate, base + ".wav");
    ASSERT_FALSE(wav.empty());
    Pcm input;
    ASSERT_TRUE(tuvo::test::read_wav16(wav, input));
    const size_t n = size_t(c.rate) * 10;
    ASSERT_EQ(input.frames(), n);

    std::string error;
    const std::vector<uint8_t> mp3 = mp3check::run_tuvo(c.options, wav, base + ".mp3", &error);
    ASSERT_FALSE(mp3.empty()) << error;
    // run_tuvo deletes its output once read, so the MP3 has to be written back before it can be
    // the decoder's input.
    ASSERT_TRUE(tuvo::test::write_bytes(base + ".mp3", mp3));
    const std::vector<uint8_t> decoded = mp3check::run_tuvo("--decode", base + ".mp3", base + ".dec.wav", &error);
    ASSERT_FALSE(decoded.empty()) << error;
    Pcm output;
    ASSERT_TRUE(tuvo::test::parse_wav16(decoded, output));
    std::remove(wav.c_str());
    std::remove((base + ".mp3").c_str());

    EXPECT_EQ(output.frames(), n);
    // The correlation below reads up to sample 20000 + 40000 - 1 + 64 = 60063 of the output; a
    // shorter one would cut the sums at the larger lags.
    ASSERT_GE(output.frames(), size_t(60100));
    EXPECT_EQ(mp3check::best_delay(input.ch[0], output.ch[0], -64, 64, 20000, 40000), 0);
#ifdef TUVO_HAVE_MPG123
    EXPECT_EQ(mpg123_gapless_length(mp3), long(n));
#else
    GTEST_SKIP() << "libmpg123 not found: the independent decoder's length is NOT TESTED";
#endif
}

INSTANTIATE_TEST_SUITE_P(Encodes, SampleExactDecode,
                         ::testing::Values(Case{"-b 128", 44100}, Case{"-V 2", 44100}, Case{"--abr 160", 44100},
                                           Case{"-b 128", 22050}, Case{"-V 2", 22050}, Case{"--abr 160", 22050}),
                         [](const ::testing::TestParamInfo<Case>& i) {
                             // GoogleTest wants unique names of letters, digits and underscores:
                             // "-b 128" at 44100 becomes "_b_128_44100".
                             std::string s = std::string(i.param.options) + "_" + std::to_string(i.param.rate);
                             for (char& ch : s)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return s;
                         });

}  // namespace
