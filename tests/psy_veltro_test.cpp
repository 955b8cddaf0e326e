/*
 * Feeds the psychoacoustic model synthetic signals and one recording, granule by granule, and
 * checks the block types, masking thresholds, entropies and side ratios that come back. Model owns
 * one analysis state with its configuration; run() steps through both channels 576 samples at a
 * time and gathers the results in a Trace for the tests to inspect. The state carries history
 * between granules, so they have to be fed in order. Unpredictability is read straight from the
 * state after a run and so reflects the end of the signal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "encoder/fast_log.h"
#include "encoder/psy.h"
#include "tables/standard_tables.h"
#include "wav_clip.h"

using namespace tuvo::enc;

namespace {

// Entry n of each vector belongs to granule n; the arrays are indexed by channel.
struct Trace {
    std::vector<int> type[2];
    std::vector<float> pe[2], pe_ms[2], side_ratio, side_next;
};

struct Model {
    Model() {
        fast_log_init();
        PsyInitConfig c;
        c.output_rate = 44100;
        c.long_edges = tuvo::tables::sfb_long[0];
        c.short_edges = tuvo::tables::sfb_short[0];
        // ASSERT_EQ returns from the function and cannot be used in a constructor, so a failed
        // setup is reported while the test carries on.
        EXPECT_EQ(psy_init_tables(*psy, c), 0);
        cfg.joint_stereo = 1;
    }
    Trace run(std::vector<float> l, std::vector<float> r, size_t granules) {
        // Pads with silence so that the last granule still has 576 + 2048 samples from its start;
        // longer input is not cut.
        l.resize(std::max(l.size(), 576 * granules + 2048), 0.0f);
        r.resize(std::max(r.size(), 576 * granules + 2048), 0.0f);
        Trace out;
        for (size_t n = 0; n < granules; ++n) {
            const float* buf[2] = {l.data() + 576 * n, r.data() + 576 * n};
            MaskingResult lr[2][2], ms[2][2];
            float pe[2] = {}, pe_ms[2] = {}, en[4] = {}, side = -1, next = -1;
            int bt[2] = {};
            // The granule index alternates 0, 1 as in a two-granule frame.
            EXPECT_EQ(psy_model_veltro_run(*psy, cfg, buf, n & 1, side, next, lr, ms, pe, pe_ms, en, bt), 0);
            for (int ch = 0; ch < 2; ++ch) {
                out.type[ch].push_back(bt[ch]);
                out.pe[ch].push_back(pe[ch]);
                out.pe_ms[ch].push_back(pe_ms[ch]);
            }
            out.side_ratio.push_back(side);
            out.side_next.push_back(next);
        }
        return out;
    }
    // run() does not reset this, so a second run on the same Model continues from the first one's
    // history.
    std::unique_ptr<PsyState> psy = std::make_unique<PsyState>();
    PsyModelConfig cfg;
};

std::vector<float> sine(size_t n, double hz, double amp) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(amp * std::sin(2 * M_PI * hz * i / 44100.0));
    return v;
}

// Counts runs of a start block (1) followed by short blocks (2), checking the order on the way: 0
// 1 2 2 3 0 gives 1.
int short_episodes(const std::vector<int>& t, size_t from = 0) {
    int episodes = 0;
    for (size_t i = from; i < t.size(); ++i) {
        if (t[i] != 1) {
            EXPECT_NE(t[i], 2) << "short block without a start block at " << i;
            continue;
        }
        ++episodes;
        size_t k = i + 1;
        // A trace that ends on a start block still counts that episode.
        if (k >= t.size()) break;
        EXPECT_EQ(t[k], 2) << k;
        while (k < t.size() && t[k] == 2) ++k;
        if (k < t.size()) {
            EXPECT_TRUE(t[k] == 3 || t[k] == 1) << k;
        }
        i = k;
    }
    return episodes;
}

// Averages over lines from up to but not including to; an empty range would divide by zero.
double mean_unpredictability(const PsyState& psy, int from, int to) {
    double s = 0;
    for (int j = from; j < to; ++j) s += psy.unpredictability[j];
    return s / (to - from);
}

}  // namespace

TEST(VeltroModel, SineIsPredictableNoiseIsNot) {
    // Low lines come from the granule history, the others from the short windows.
    for (double hz : {150.0, 1000.0, 2500.0, 5000.0, 7300.0}) {
        Model tone;
        tone.cfg.joint_stereo = 0;  // the last channel analysed is then the right one
        auto s = sine(576 * 30, hz, 3277.0);
        tone.run(s, s, 20);
        const int j = static_cast<int>(hz / (44100.0 / 1024));
        EXPECT_LT(mean_unpredictability(*tone.psy, j - 1, j + 2), 0.05) << hz << " Hz";
    }
    Model noise;
    noise.cfg.joint_stereo = 0;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-10000.0f, 10000.0f);
    std::vector<float> l(576 * 30), r(576 * 30);
    for (auto& v : l) v = d(rng);
    for (auto& v : r) v = d(rng);
    noise.run(l, r, 20);
    // The few low lines are checked apart, since the 294 others would hide a wrong value there in
    // a common mean.
    EXPECT_GT(mean_unpredictability(*noise.psy, 0, 6), 0.25);
    EXPECT_GT(mean_unpredictability(*noise.psy, 6, 300), 0.25);
    // Above the tonality limit the measure stays at its neutral value.
    EXPECT_EQ(noise.psy->unpredictability[noise.psy->tonality_limit_index], 0.4f);
}

TEST(VeltroModel, TonalBandsGetTheSmallMaskingFactor) {
    // Masking factor 10^-1.8 for a predictable sine against about 10^-0.6 for noise.
    auto record = [](std::vector<float> x, int sb) {
        Model m;
        m.cfg.joint_stereo = 0;
        x.resize(576 * 16 + 2048, 0.0f);
        MaskingResult got;
        for (size_t n = 0; n < 12; ++n) {
            const float* buf[2] = {x.data() + 576 * n, x.data() + 576 * n};
            MaskingResult lr[2][2], ms[2][2];
            float pe[2], pe_ms[2], en[4], side, next;
            int bt[2];
            psy_model_veltro_run(*m.psy, m.cfg, buf, n & 1, side, next, lr, ms, pe, pe_ms, en, bt);
            got = lr[n & 1][0];
        }
        // Dividing by the band energy cancels loudness, so tone and noise can be compared. The
        // values are those of the last granule, n = 11.
        return got.allowed_l[sb] / got.energy_l[sb];
    };
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> d(-8000.0f, 8000.0f);
    std::vector<float> hiss(576 * 16);
    for (auto& v : hiss) v = d(rng);
    for (int sb : {8, 16}) {
        const double hz = sb == 8 ? 1650.0 : 6800.0;
        // The factors in the comment above differ by 10^1.2, about 16, so asking for 8 leaves a
        // margin of two.
        EXPECT_LT(8 * record(sine(576 * 16, hz, 8000.0), sb), record(hiss, sb)) << "band " << sb;
    }
}

TEST(VeltroModel, StationarySineStaysLongIdenticalChannelsFavourMidSide) {
    Model m;
    auto s = sine(576 * 110, 1000.0, 3277.0);
    Trace t = m.run(s, s, 100);
    double lr = 0, ms = 0;
    // The first four granules, where the tone sets in on a fresh state, are not checked.
    for (size_t i = 4; i < t.type[0].size(); ++i) {
        ASSERT_EQ(t.type[0][i], 0) << i;
        ASSERT_EQ(t.type[1][i], 0) << i;
        EXPECT_EQ(t.side_ratio[i], 0.0f) << i;
        lr += t.pe[0][i] + t.pe[1][i];
        ms += t.pe_ms[0][i] + t.pe_ms[1][i];
    }
    EXPECT_LE(ms, 1.07 * lr);
    EXPECT_GT(lr, 0.0);
}

TEST(VeltroModel, ClickTrainSwitchesAtEveryClick) {
    std::vector<float> l, r;
    const std::string path = std::string(TUVO_SHARED_DIR) + "/testaudio/click_train_0.5s.wav";
    if (!read_wav(path, l, r)) FAIL() << "missing " << path;
    Model m;
    Trace t = m.run(l, r, l.size() / 576);
    // The count belongs to this recording; another file needs its own.
    EXPECT_EQ(short_episodes(t.type[0]), 6);
    EXPECT_EQ(t.type[0], t.type[1]);
}

TEST(VeltroModel, OneSidedSignalGivesHighSideRatio) {
    Model m;
    auto s = sine(576 * 40, 440.0, 4000.0);
    std::vector<float> z(s.size(), 0.0f);
    for (auto& v : z) v = 0.0f;
    Trace t = m.run(s, z, 30);
    // With one channel silent, mid and side have equal energy, so side holds half of the total.
    EXPECT_FLOAT_EQ(t.side_next.back(), 0.5f);
    EXPECT_FLOAT_EQ(t.side_ratio.back(), 0.5f);
}

TEST(VeltroModel, SilenceNeverSwitches) {
    Model m;
    std::vector<float> z(576 * 30, 0.0f);
    Trace t = m.run(z, z, 20);
    for (size_t i = 0; i < t.type[0].size(); ++i) {
        EXPECT_EQ(t.type[0][i], 0);
        EXPECT_EQ(t.pe[0][i], 0.0f);
    }
    // Without any energy the ratio must still be 0; a NaN from 0 / 0 would fail this comparison.
    EXPECT_EQ(t.side_next.back(), 0.0f);
}
