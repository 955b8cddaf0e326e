// ReplayGain analysis: reference points, batch independence, the filter rows
// of every rate, and the end-of-track figures.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "encoder/replaygain.h"

using namespace tuvo::enc;

namespace {

constexpr double kPi = 3.14159265358979323846;

std::vector<float> sine(long rate, double hz, double amplitude, double seconds) {
    std::vector<float> x(static_cast<size_t>(rate * seconds));
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(amplitude * std::sin(2 * kPi * hz * i / rate));
    return x;
}

std::unique_ptr<ReplayGainState> make(long rate) {
    auto rg = std::make_unique<ReplayGainState>();
    EXPECT_EQ(rg_init(*rg, rate), 1);
    return rg;
}

TEST(ReplayGain, DigitalSilenceGivesTheReferenceLevel) {
    auto rg = make(44100);
    std::vector<float> zero(44100, 0.0f);
    ASSERT_EQ(rg_analyze(*rg, zero.data(), zero.data(), zero.size(), 2), 1);
    EXPECT_FLOAT_EQ(rg_title_gain(*rg), 64.82f);
}

TEST(ReplayGain, TrackShorterThanOneWindowHasNoGain) {
    auto rg = make(44100);
    // One 50 ms window at 44.1 kHz is 2205 samples.
    std::vector<float> x = sine(44100, 1000, 10000, 0.049);
    ASSERT_LT(x.size(), 2205u);
    ASSERT_EQ(rg_analyze(*rg, x.data(), x.data(), x.size(), 2), 1);
    EXPECT_EQ(rg_title_gain(*rg), -24601.0f);
}

TEST(ReplayGain, UnsupportedRateAndChannelCountAreRefused) {
    ReplayGainState rg;
    EXPECT_EQ(rg_init(rg, 44000), 0);
    EXPECT_EQ(rg_init(rg, 96000), 0);
    ASSERT_EQ(rg_init(rg, 22050), 1);
    float x[4] = {};
    EXPECT_EQ(rg_analyze(rg, x, x, 4, 3), 0);
    EXPECT_EQ(rg_analyze(rg, x, x, 0, 3), 1);  // nothing to do
}

TEST(ReplayGain, BatchSizeDoesNotChangeTheHistogram) {
    std::mt19937 rng(5);
    std::normal_distribution<float> n(0.0f, 3000.0f);
    std::vector<float> l(30000), r(30000);
    for (size_t i = 0; i < l.size(); ++i) {
        l[i] = n(rng);
        r[i] = 0.5f * l[i] + n(rng) * 0.3f;
    }
    auto whole = make(48000);
    ASSERT_EQ(rg_analyze(*whole, l.data(), r.data(), l.size(), 2), 1);
    auto single = make(48000);
    for (size_t i = 0; i < l.size(); ++i) ASSERT_EQ(rg_analyze(*single, &l[i], &r[i], 1, 2), 1);
    auto odd = make(48000);
    std::uniform_int_distribution<int> len(1, 5000);
    for (size_t i = 0; i < l.size();) {
        const size_t k = std::min<size_t>(len(rng), l.size() - i);
        ASSERT_EQ(rg_analyze(*odd, &l[i], &r[i], k, 2), 1);
        i += k;
    }
    EXPECT_EQ(whole->title_histogram, single->title_histogram);
    EXPECT_EQ(whole->title_histogram, odd->title_histogram);
    EXPECT_EQ(rg_title_gain(*whole), rg_title_gain(*single));
}

TEST(ReplayGain, MonoCountsAsTwoEqualChannels) {
    std::vector<float> x = sine(32000, 440, 8000, 1.0);
    auto mono = make(32000);
    auto stereo = make(32000);
    ASSERT_EQ(rg_analyze(*mono, x.data(), nullptr, x.size(), 1), 1);
    ASSERT_EQ(rg_analyze(*stereo, x.data(), x.data(), x.size(), 2), 1);
    EXPECT_EQ(mono->title_histogram, stereo->title_histogram);
}

TEST(ReplayGain, SineAtMinus20dBFS) {
    // Power of a 3277-amplitude sine is 67.30 dB on the 16-bit scale; the
    // equal-loudness filter takes 8.30 dB off at 1 kHz.
    auto rg = make(44100);
    std::vector<float> x = sine(44100, 1000, 3277, 3.0);
    ASSERT_EQ(rg_analyze(*rg, x.data(), x.data(), x.size(), 2), 1);
    EXPECT_NEAR(rg_title_gain(*rg), 5.82f, 0.05f);
}

// A typo in any rate's filter row moves its gain far away from the others.
TEST(ReplayGain, EveryRateWeighsA3kHzSineAlike) {
    const long rates[] = {48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};
    float reference = 0.0f;
    for (long rate : rates) {
        auto rg = make(rate);
        std::vector<float> x = sine(rate, 3000, 10000, 2.0);
        ASSERT_EQ(rg_analyze(*rg, x.data(), x.data(), x.size(), 2), 1);
        const float g = rg_title_gain(*rg);
        if (rate == 48000) reference = g;
        EXPECT_NEAR(g, reference, 0.25f) << rate << " Hz";
    }
}

TEST(ReplayGain, TitleGainStartsTheNextTrackFreshAndFillsTheAlbum) {
    auto rg = make(44100);
    std::vector<float> loud = sine(44100, 1000, 20000, 1.0);
    std::vector<float> quiet = sine(44100, 1000, 2000, 1.0);
    ASSERT_EQ(rg_analyze(*rg, loud.data(), loud.data(), loud.size(), 2), 1);
    const float g1 = rg_title_gain(*rg);
    ASSERT_EQ(rg_analyze(*rg, quiet.data(), quiet.data(), quiet.size(), 2), 1);
    const float g2 = rg_title_gain(*rg);
    EXPECT_NEAR(g2 - g1, 20.0f, 0.1f);
    // The album's 95th percentile is the louder track's level.
    EXPECT_NEAR(rg_album_gain(*rg), g1, 0.05f);
    EXPECT_EQ(rg_title_gain(*rg), -24601.0f);
}

struct PeakCase {
    float peak;
    float scale;
    int gain_change;
    float safe_scale;
};

TEST(ReplayGain, EndOfTrackPeakFigures) {
    const PeakCase cases[] = {
        {32767.0f, 1.0f, 0, -1.0f},     // exactly full scale: no margin needed
        {40000.0f, 1.0f, 18, 0.81f},    // +1.73 dB over: scale 0.81 avoids clipping
        {40000.0f, 0.0f, 18, 0.81f},    // scale 0 counts as unscaled
        {40000.0f, 2.0f, 18, -1.0f},    // scaled input: no advice
        {16384.0f, 1.0f, -60, -1.0f},   // headroom
        {0.0f, 1.0f, -2903, -1.0f},     // silent track stays finite
    };
    for (const auto& c : cases) {
        ReplayGainState rg;
        rg.peak_sample = c.peak;
        rg_finish_track(rg, 0, 1, c.scale);
        EXPECT_EQ(rg.safe_gain_change, c.gain_change) << c.peak;
        EXPECT_FLOAT_EQ(rg.safe_scale, c.safe_scale) << c.peak;
    }
}

TEST(ReplayGain, PeakTracksTheLargestMagnitudeOfBothChannels) {
    ReplayGainState rg;
    const float l[] = {1.0f, -300.0f, 20.0f};
    const float r[] = {-500.0f, 4.0f, 7.0f};
    rg_track_peak(rg, l, r, 3, 1);
    EXPECT_EQ(rg.peak_sample, 300.0f);
    rg_track_peak(rg, l, r, 3, 2);
    EXPECT_EQ(rg.peak_sample, 500.0f);
}

TEST(ReplayGain, RadioGainIsRoundedToTenths) {
    auto rg = make(44100);
    std::vector<float> zero(44100, 0.0f);
    ASSERT_EQ(rg_analyze(*rg, zero.data(), zero.data(), zero.size(), 2), 1);
    rg_finish_track(*rg, 1, 0, 1.0f);
    EXPECT_EQ(rg->radio_gain, 648);
}

}  // namespace
