// enc_get_mean_bands_over_mask: the encoder's own noise-to-mask figure falls as
// the bits rise, in every rate mode, restarts with each file, and is kept
// only when asked for, without changing the output.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/encode_job.h"
#include "support/signals.h"
#include "tuvo/encoder.h"

namespace {

using namespace tuvo;
using test::EncodeJob;
using test::EncodeSetup;

struct Counted {
    double figure = 0;
    std::vector<std::vector<uint8_t>> files;
};

// Runs one complete encode and reads the figure afterwards. Counting is switched by the argument
// alone, so two calls with the same settings differ in nothing else, provided make_signal repeats
// its samples.
Counted encode(void (*settings)(EncoderParams&), bool count) {
    const test::StereoPcm pcm = test::make_signal(test::Signal::mix, 44100, 1.0);
    EncodeSetup s;
    s.settings = [settings, count](EncoderParams& g) {
        enc_set_count_bands_over_mask(g, count ? 1 : 0);
        settings(g);
    };
    EncodeJob job(s, pcm);
    Counted c;
    c.files = job.run().files;
    c.figure = enc_get_mean_bands_over_mask(job.params());
    return c;
}

// Two settings of one rate mode, coarse with few bits and fine with many. The name becomes part of
// the test's name, so it must be unique and hold only letters, digits and underscores.
struct Pair {
    const char* name;
    void (*coarse)(EncoderParams&);
    void (*fine)(EncoderParams&);
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Pair's namespace;
// failures then show the name instead of raw bytes.
void PrintTo(const Pair& p, std::ostream* os) { *os << p.name; }

// The lambdas capture nothing, which lets them convert to the plain function pointers in Pair. The
// coarse VBR entries also cap the bitrate at 48, besides choosing level 9.
const Pair kPairs[] = {
    {"cbr", [](EncoderParams& g) { enc_set_bitrate_kbps(g, 32); },
     [](EncoderParams& g) { enc_set_bitrate_kbps(g, 320); }},
    {"abr",
     [](EncoderParams& g) {
         enc_set_rate_mode(g, kAbr);
         enc_set_abr_target_kbps(g, 40);
     },
     [](EncoderParams& g) {
         enc_set_rate_mode(g, kAbr);
         enc_set_abr_target_kbps(g, 256);
     }},
    {"vbr_old",
     [](EncoderParams& g) {
         enc_set_rate_mode(g, kVbrRh);
         enc_set_vbr_level(g, 9);
         enc_set_max_bitrate_kbps(g, 48);
     },
     [](EncoderParams& g) {
         enc_set_rate_mode(g, kVbrRh);
         enc_set_vbr_level(g, 0);
     }},
    {"vbr_new",
     [](EncoderParams& g) {
         enc_set_rate_mode(g, kVbrMtrh);
         enc_set_vbr_level(g, 9);
         enc_set_max_bitrate_kbps(g, 48);
     },
     [](EncoderParams& g) {
         enc_set_rate_mode(g, kVbrMtrh);
         enc_set_vbr_level(g, 0);
     }},
};

class BandsOverMask : public ::testing::TestWithParam<Pair> {};

TEST_P(BandsOverMask, FallsAsTheBitsRise) {
    const double coarse = encode(GetParam().coarse, true).figure;
    const double fine = encode(GetParam().fine, true).figure;
    EXPECT_GT(coarse, 1.0);
    EXPECT_LT(coarse, 39.0);  // at most every band of a granule
    EXPECT_GE(fine, 0.0);
    // Asks for a clear drop, not just any: a coarse figure of 10 requires a fine one below 5.
    EXPECT_LT(fine, coarse * 0.5) << "coarse " << coarse << ", fine " << fine;
}

TEST_P(BandsOverMask, CountingLeavesTheOutputAlone) {
    // Compares the encoded files byte for byte, with counting on and off, at both ends of the bit
    // range.
    EXPECT_EQ(encode(GetParam().coarse, true).files, encode(GetParam().coarse, false).files);
    EXPECT_EQ(encode(GetParam().fine, true).files, encode(GetParam().fine, false).files);
}

INSTANTIATE_TEST_SUITE_P(RateModes, BandsOverMask, ::testing::ValuesIn(kPairs),
                         [](const ::testing::TestParamInfo<Pair>& info) { return std::string(info.param.name); });

TEST(BandsOverMaskFigure, ZeroBeforeEncodingAndAgainForEachFile) {
    const test::StereoPcm pcm = test::make_signal(test::Signal::noise, 44100, 0.5);
    EncodeSetup s;
    s.settings = [](EncoderParams& g) {
        enc_set_count_bands_over_mask(g, 1);
        enc_set_bitrate_kbps(g, 32);
    };
    // Splits the signal in the middle, so that the job produces two files.
    s.part_ends = {pcm.frames() / 2};
    EncodeJob job(s, pcm);
    EXPECT_EQ(enc_get_mean_bands_over_mask(job.params()), 0.0);
    int files = 1;
    while (job.step()) {
        // Reacts only when a further file appears, and reads the figure in that same step, before
        // later frames can raise it again.
        if (int(job.outcome().files.size()) > files) {
            files = int(job.outcome().files.size());
            EXPECT_EQ(enc_get_mean_bands_over_mask(job.params()), 0.0) << "a new file starts a new figure";
        }
    }
    // Without this the loop could pass having never seen a second file, and so never having
    // checked the restart.
    EXPECT_EQ(files, 2);
    EXPECT_GT(enc_get_mean_bands_over_mask(job.params()), 0.0);
}

TEST(BandsOverMaskFigure, NotKeptUnlessAsked) {
    const test::StereoPcm pcm = test::make_signal(test::Signal::noise, 44100, 0.3);
    EncodeSetup s;
    EncodeJob job(s, pcm);
    job.run();
    // -1 sets "not counted" apart from 0, which a counting encoder also reports before its first
    // frame.
    EXPECT_EQ(enc_get_mean_bands_over_mask(job.params()), -1.0);
}

}  // namespace
