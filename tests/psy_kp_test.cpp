/*
 * Tests the second psychoacoustic model and the fast logarithm index it relies on, from single
 * formulas up to whole encodes. Model bundles a prepared state with its settings; a test changes
 * the settings first, then feeds granules in order, because each call depends on the history left
 * by earlier ones. Threshold rules are compared bit for bit with plain scalar references written
 * here. Block switching is judged on the sequence of block types, using clicks, sines, silence and
 * drum hits. The last tests run the same kind of signals through the public encoder with both
 * model kinds.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "encoder/fast_log.h"
#include "encoder/kernels.h"
#include "encoder/psy.h"
#include "tables/standard_tables.h"
#include "wav_clip.h"

using namespace tuvo::enc;

namespace {

// One entry per granule that completed without an error, so a run that stops early gives shorter
// vectors. In mono the vectors of the second channel stay empty.
struct Trace {
    std::vector<int> type[2];
    std::vector<float> pe[2], pe_ms[2];
    std::vector<float> max_attack;  // largest attack ratio seen per call (left channel)
};

// A state with its tables built and a set of default settings. Both are public so that a test can
// adjust the settings or plant values in the state before running. The history carries over from
// call to call, so comparisons between settings need a separate Model for each.
class Model {
public:
    explicit Model(int rate = 44100) {
        fast_log_init();
        const int row = tuvo::tables::sfb_rate_row(rate);
        PsyInitConfig c;
        c.output_rate = rate;
        c.long_edges = tuvo::tables::sfb_long[row];
        c.short_edges = tuvo::tables::sfb_short[row];
        c.granules_per_frame = rate > 24000 ? 2 : 1;
        EXPECT_EQ(psy_init_tables(*psy, c), 0);
        cfg.joint_stereo = 1;
        cfg.kp_ms_fix = 3.5f;
        cfg.decay = 0.5f;
    }
    // Runs the model over `granules` granules of a stream; the model looks 1024
    // samples ahead, so the stream needs that much more (zeros are added when short).
    Trace run(std::vector<float> l, std::vector<float> r, size_t granules, int* status = nullptr) {
        // The vectors are copies, so padding leaves the caller's signal alone. The last granule
        // starts at 576 * (granules - 1) and therefore has at least 2624 samples from its start,
        // more than the look-ahead needs.
        l.resize(std::max(l.size(), 576 * granules + 2048), 0.0f);
        r.resize(std::max(r.size(), 576 * granules + 2048), 0.0f);
        Trace out;
        for (size_t n = 0; n < granules; ++n) {
            // Granules alternate between slots 0 and 1 of a frame, and the numbering starts again
            // at 0 on each run.
            const int gr = static_cast<int>(n & 1);
            // In mono the second pointer is null, even though the right vector was padded.
            const float* buf[2] = {l.data() + 576 * n, cfg.coded_channels == 2 ? r.data() + 576 * n : nullptr};
            MaskingResult lr[2][2], ms[2][2];
            float pe[2] = {}, pe_ms[2] = {}, en[4] = {};
            int bt[2] = {};
            const int s = psy_model_kp_run(*psy, cfg, buf, gr, lr, ms, pe, pe_ms, en, bt);
            // The status is stored before the early return, so the caller sees the code of the
            // call that failed, or 0 when all of them passed.
            if (status) *status = s;
            if (s != 0) return out;
            float ma = 0;
            for (float a : psy->last_attack_ratio[0]) ma = std::max(ma, a);
            out.max_attack.push_back(ma);
            for (int ch = 0; ch < cfg.coded_channels; ++ch) {
                out.type[ch].push_back(bt[ch]);
                out.pe[ch].push_back(pe[ch]);
                out.pe_ms[ch].push_back(pe_ms[ch]);
            }
        }
        return out;
    }
    std::unique_ptr<PsyState> psy = std::make_unique<PsyState>();
    PsyModelConfig cfg;
};

// Starts at phase zero. Amplitudes are on the 16-bit sample scale, so 3277 is a tenth of full
// scale, or -20 dBFS.
std::vector<float> sine(size_t n, double hz, double amp, double rate = 44100) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(amp * std::sin(2 * M_PI * hz * i / rate));
    return v;
}

// Number of short-block episodes from granule `from` on, checking each runs
// start, short..., stop. (Any signal starting from nothing is an attack.)
int short_episodes(const std::vector<int>& t, size_t from = 0) {
    // Type 0 is long, 1 start, 2 short and 3 stop. For 0 1 2 2 3 0 the start at index 1 opens an
    // episode, the inner loop runs over both shorts to the stop at index 4, and the count is 1.
    // `from` must not fall inside a short run, or its remaining short blocks are reported as
    // having no start.
    int episodes = 0;
    for (size_t i = from; i < t.size(); ++i) {
        if (t[i] == 1) {
            ++episodes;
            size_t k = i + 1;
            EXPECT_LT(k, t.size());
            // EXPECT does not leave the function, so a start block in the last granule needs this
            // exit before t[k] is read.
            if (k >= t.size()) break;
            EXPECT_EQ(t[k], 2) << "start not followed by short at " << k;
            while (k < t.size() && t[k] == 2) ++k;
            if (k < t.size()) {
                EXPECT_TRUE(t[k] == 3 || t[k] == 1) << "short run ends with " << t[k] << " at " << k;
            }
            i = k;
        } else {
            EXPECT_NE(t[i], 2) << "short block without a start block at " << i;
            if (i > 0) {
                // Looks one entry back, which may lie before `from`.
                EXPECT_FALSE(t[i] == 3 && t[i - 1] != 2) << "stray stop block at " << i;
            }
        }
    }
    return episodes;
}

std::string clip(const char* name) { return std::string(TUVO_SHARED_DIR) + "/testaudio/" + name; }

}  // namespace

// The masking addition's table index without the logarithm: every float of
// [1, 32), where the ratios it is taken of lie, and a few outside.
TEST(FastLog, SixteenthsMatchTheLogarithmEverywhere) {
    fast_log_init();
    size_t mismatches = 0;
    // Positive floats sort in the same order as their bit patterns, so counting up the bits visits
    // each float in the range once: five octaves of 2^23 values, about 42 million. Mismatches are
    // counted and checked once at the end, as an EXPECT for each value would be far too slow.
    for (uint32_t bits = std::bit_cast<uint32_t>(1.0f); bits < std::bit_cast<uint32_t>(32.0f); ++bits) {
        const float x = std::bit_cast<float>(bits);
        mismatches += fast_log10_sixteenths(x) != static_cast<int>(16.0f * fast_log10(x));
    }
    EXPECT_EQ(mismatches, 0u);
    // Below 1 the logarithm is negative and the cast truncates towards zero: 0.5 gives 16 * -0.301
    // = -4.8 and so -4, while 0.999 gives 0.
    for (float x : {0.5f, 0.999f, 32.0f, 1e6f, 1e-30f})
        EXPECT_EQ(fast_log10_sixteenths(x), static_cast<int>(16.0f * fast_log10(x))) << x;
    size_t shortcut = 0;
    for (int8_t v : fast_log_sixteenths_table) shortcut += v != 0;
    EXPECT_GT(shortcut, fast_log_sixteenths_table.size() * 9 / 10);  // the point of the table
}

#ifdef TUVO_HAVE_X86_64_V3
// The vector spreading's index, counted from the rises of each octave: the
// scalar one on every float of [1, 32) (it is taken of ratios there), and
// some table index of 0 .. 24 on anything else.
TEST(FastLog, SixteenthsLanesMatchTheScalarIndexEverywhere) {
    // The build flag only says that the vector code was compiled in. Whether this processor can
    // run it is read from the list of variants, and without it the test is skipped.
    bool v3 = false;
    for (const KernelTable& k : kernel_variants()) v3 |= std::string(k.name) == "x86-64-v3";
    if (!v3) GTEST_SKIP() << "the processor runs no x86-64-v3 code";
    fast_log_init();
    size_t mismatches = 0;
    const uint32_t end = std::bit_cast<uint32_t>(32.0f);
    for (uint32_t bits = std::bit_cast<uint32_t>(1.0f); bits < end; bits += 8) {
        float x[8];
        int32_t lanes[8];
        // The range holds 5 * 2^23 floats, a multiple of 8, so the last group is full. The clamp
        // keeps the lanes below 32 if the bounds are ever changed.
        for (int j = 0; j < 8; ++j) x[j] = std::bit_cast<float>(std::min(bits + j, end - 1));
        fast_log10_sixteenths_x86_64_v3(x, lanes);
        for (int j = 0; j < 8; ++j) mismatches += lanes[j] != fast_log10_sixteenths(x[j]);
    }
    EXPECT_EQ(mismatches, 0u);
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // For these inputs the lanes need not agree with the scalar index; they only have to stay
    // within the table.
    const float others[8] = {0.0f, -0.0f, 0.5f, -3.0f, 32.0f, 1e30f, inf, nan};
    int32_t lanes[8];
    fast_log10_sixteenths_x86_64_v3(others, lanes);
    for (int j = 0; j < 8; ++j) {
        EXPECT_GE(lanes[j], 0) << others[j];
        // 24 is the largest index inside the normal range: just below 32, 16 * log10(x) is about
        // 24.08.
        EXPECT_LE(lanes[j], 24) << others[j];
    }
}
#endif

// Each short partition's spread energy is its row times the energies summed
// in column order, at every rate's partitioning; an energy that is not finite
// reaches only the partitions whose rows cover it.
TEST(KpModel, ShortSpreadingIsTheRowSumInColumnOrder) {
    for (int rate : {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000}) {
        SCOPED_TRACE(rate);
        Model m(rate);
        PsyState& psy = *m.psy;
        const int np = psy.partitions_short;
        ASSERT_GT(np, 0);
        uint32_t x = 7;
        // The generator is seeded with a constant, so a failing round repeats exactly. About one
        // line in sixteen is zero; the others are a fraction below 1 times a power of two from
        // 2^-30 to 2^29, wide enough for a different order of summing to change the rounding.
        for (int round = 0; round < 40; ++round) {
            std::vector<float> lines(256, 0.0f);
            for (float& v : lines) {
                x = x * 1664525u + 1013904223u;
                v = (x >> 28) == 0 ? 0.0f : std::ldexp(static_cast<float>(x >> 8) / (1 << 24), int(x % 60) - 30);
            }
            // Every fourth round plants an infinity and another a NaN. The index stays below 100,
            // inside the 129 lines that the short partitions cover.
            if (round % 4 == 1) lines[x % 100] = INFINITY;
            if (round % 4 == 3) lines[x % 100] = NAN;
            // Infinite history for both earlier blocks keeps the limit taken from them from
            // lowering the new thresholds, which would hide the plain row sum.
            for (int b = 0; b < kMaxPartitions; ++b)
                psy.short_spread_prev1[0][b] = psy.short_spread_prev2[0][b] = INFINITY;
            for (float& a : psy.ath.partition_s) a = 0.0f;  // no ATH floor: thr is the spread energy
            float eb[kMaxPartitions], thr[kMaxPartitions];
            short_partition_thresholds(psy, short_ath_scale(m.cfg), 0, lines.data(), eb, thr);
            for (int b = 0; b < np; ++b) {
                const float* row = psy.spread_s + psy.spread_offset_s[b];
                const int lo = psy.spread_range_s[b][0], hi = psy.spread_range_s[b][1];
                float c = 0.0f;
                // Float addition is not associative, so the sum must run from lo to hi one term at
                // a time to match in the last bit.
                for (int k = lo; k <= hi; ++k) c += row[k - lo] * eb[k];
                // Bits are compared instead of values because a NaN is never equal to itself.
                ASSERT_EQ(std::bit_cast<uint32_t>(thr[b]), std::bit_cast<uint32_t>(c))
                    << "round " << round << " b " << b;
            }
        }
    }
}

TEST(KpModel, StationarySineStaysLongAndPrefersMidSideForIdenticalChannels) {
    Model m;
    auto s = sine(576 * 210, 1000.0, 3277.0);
    Trace r = m.run(s, s, 200);
    double lr = 0, ms = 0;
    // The first four granules are left out because the sine begins out of nothing, which counts as
    // an attack.
    for (size_t i = 4; i < r.type[0].size(); ++i) {
        ASSERT_EQ(r.type[0][i], 0) << "granule " << i;
        ASSERT_EQ(r.type[1][i], 0) << "granule " << i;
        {
            lr += r.pe[0][i] + r.pe[1][i];
            ms += r.pe_ms[0][i] + r.pe_ms[1][i];
        }
    }
    EXPECT_LT(ms, lr);
    // The side channel is silent: its entropy is the constant alone.
    EXPECT_NEAR(r.pe_ms[1].back(), 281.0575f, 1e-3f);
    // With a real signal the entropy must rise above the constant that silence gives, or the
    // comparison of the two sums would mean little.
    EXPECT_GT(r.pe[0].back(), 281.0575f);
}

TEST(KpModel, SilenceGivesZeroAttackRatiosAndNeverSwitches) {
    Model m;
    std::vector<float> z(576 * 40, 0.0f);
    Trace r = m.run(z, z, 40);
    for (size_t i = 0; i < r.max_attack.size(); ++i) {
        EXPECT_EQ(r.max_attack[i], 0.0f) << i;
        EXPECT_EQ(r.type[0][i], 0);
        EXPECT_EQ(r.type[1][i], 0);
    }
    // The peaks start at 10 when the state is built, so finding 1 in all four channels shows that
    // silent granules did update them and that they settle at 1 instead of zero.
    for (int ch = 0; ch < 4; ++ch)
        for (float p : m.psy->prev_subblock_peaks[ch]) EXPECT_EQ(p, 1.0f);
}

TEST(KpModel, ClickTrainSwitchesAtEveryClick) {
    std::vector<float> l, r;
    if (!read_wav(clip("click_train_0.5s.wav"), l, r)) FAIL() << "missing " << clip("click_train_0.5s.wav");
    Model m;
    // Only whole granules of the clip are run; a partial one at the end is dropped from the count.
    Trace run = m.run(l, r, l.size() / 576);
    EXPECT_EQ(short_episodes(run.type[0]), 6);
    EXPECT_EQ(short_episodes(run.type[1]), 6);
    EXPECT_EQ(run.type[0], run.type[1]);
    // The short run sits at the click: granule n holds samples 576n-ish, allow the look-ahead.
    for (int k = 0; k < 6; ++k) {
        // Clicks come every 22050 samples from sample 11025 on. The first falls in granule 11025 /
        // 576 = 19, so a short block anywhere in granules 17 to 21 is accepted.
        const int click_granule = (11025 + 22050 * k) / 576;
        bool short_near = false;
        for (int g = click_granule - 2; g <= click_granule + 2; ++g)
            if (g >= 0 && g < static_cast<int>(run.type[0].size()) && run.type[0][g] == 2) short_near = true;
        EXPECT_TRUE(short_near) << "click " << k;
    }
}

TEST(KpModel, BlockPolicies) {
    // A click in the left channel only.
    const size_t n = 576 * 40;
    std::vector<float> l(n, 0.0f), r = sine(n, 440.0, 1000.0);
    // Both channels carry the same sine and differ only in the one click sample, so any difference
    // in switching comes from the click.
    for (size_t i = 0; i < n; ++i) l[i] = r[i];
    l[576 * 15 + 100] = 16384.0f;
    struct Case {
        int policy;
        int left_episodes, right_episodes;
    } cases[] = {{0, 1, 0}, {1, 1, 1}, {2, 0, 0}};
    // Policy 0 lets each channel switch by itself, 1 makes the right channel follow the left, and
    // 2 allows no short blocks. Counting from granule 5 leaves out the onset of the sine.
    for (const Case& c : cases) {
        Model m;
        m.cfg.joint_stereo = 0;  // mid/side wishes would couple the channels by themselves
        m.cfg.short_block_policy = c.policy;
        Trace run = m.run(l, r, 30);
        EXPECT_EQ(short_episodes(run.type[0], 5), c.left_episodes) << "policy " << c.policy;
        EXPECT_EQ(short_episodes(run.type[1], 5), c.right_episodes) << "policy " << c.policy;
    }
    Model forced;
    forced.cfg.short_block_policy = 3;
    Trace run = forced.run(l, r, 30);
    // Even when short blocks are forced, the first granule is a start block, since a short block
    // may not directly follow a long one.
    EXPECT_EQ(run.type[0][0], 1);
    for (size_t i = 1; i < run.type[0].size(); ++i) {
        EXPECT_EQ(run.type[0][i], 2);
        EXPECT_EQ(run.type[1][i], 2);
    }
}

TEST(KpModel, SideChannelAttackSwitchesBothInJointStereo) {
    // Opposite-polarity click: the mid signal stays silent, the side carries it.
    const size_t n = 576 * 30;
    std::vector<float> l(n, 0.0f), r(n, 0.0f);
    l[576 * 15 + 100] = 16384.0f;
    r[576 * 15 + 100] = -16384.0f;
    Model m;
    Trace run = m.run(l, r, 30);
    // Counted from granule 0, because the silence before the click must not switch either.
    EXPECT_EQ(short_episodes(run.type[0]), 1);
    EXPECT_EQ(short_episodes(run.type[1]), 1);
}

TEST(KpModel, MonoRunsOnOneChannel) {
    Model m;
    // Joint stereo goes off together with the second channel, as there is no pair to form mid and
    // side from.
    m.cfg.coded_channels = 1;
    m.cfg.joint_stereo = 0;
    std::vector<float> l(576 * 20, 0.0f);
    l[576 * 10] = 16384.0f;
    Trace run = m.run(l, {}, 20);
    EXPECT_EQ(short_episodes(run.type[0]), 1);
}

TEST(KpModel, PreEchoDecayFollowsRateMode) {
    // In mode 0 the decay is half the ratio of the other two arguments: 0.5 * 3000 / 6000 = 0.25.
    // When the last argument is zero the result is 0, not a division by zero. The other modes give
    // fixed values.
    EXPECT_FLOAT_EQ(pre_echo_decay(0, 3000, 6000), 0.25f);
    EXPECT_FLOAT_EQ(pre_echo_decay(0, 3000, 0), 0.0f);
    EXPECT_FLOAT_EQ(pre_echo_decay(1, 0, 0), 0.6f);
    EXPECT_FLOAT_EQ(pre_echo_decay(2, 0, 0), 0.6f);
    EXPECT_FLOAT_EQ(pre_echo_decay(4, 0, 0), 0.6f);
    EXPECT_FLOAT_EQ(pre_echo_decay(3, 0, 0), 1.0f);
}

TEST(KpModel, InterchannelMaskingMixesThresholds) {
    Model m;
    m.cfg.joint_stereo = 0;
    m.cfg.interchannel_ratio = 0.25f;
    m.psy->pending_masking[0].allowed_l[5] = 100.0f;
    m.psy->pending_masking[1].allowed_l[5] = 20.0f;
    m.psy->pending_masking[0].allowed_s[3][2] = 8.0f;
    m.psy->pending_masking[1].allowed_s[3][2] = 0.0f;
    stereo_thresholds(*m.psy, m.cfg);
    // Each side gains a quarter of the other's old threshold: 100 + 0.25 * 20 = 105 and 20 + 0.25
    // * 100 = 45. Using the already raised left value would give 46.25 on the right, so both old
    // values must be read before either is written.
    EXPECT_FLOAT_EQ(m.psy->pending_masking[0].allowed_l[5], 105.0f);
    EXPECT_FLOAT_EQ(m.psy->pending_masking[1].allowed_l[5], 45.0f);
    EXPECT_FLOAT_EQ(m.psy->pending_masking[0].allowed_s[3][2], 8.0f);
    EXPECT_FLOAT_EQ(m.psy->pending_masking[1].allowed_s[3][2], 2.0f);
}

TEST(KpModel, MidSideSafetyLimitCapsMidPlusSide) {
    Model m;
    m.cfg.kp_ms_fix = 1.0f;
    m.cfg.ath_level = 0.0f;  // ATH out of the way: a = 0 in the limit
    for (int ch = 0; ch < 4; ++ch) m.psy->pending_masking[ch] = MaskingResult{};
    MaskingResult* p = m.psy->pending_masking;
    // Left/right far apart (no raising of M/S), M + S well above 2 x min(L, R).
    p[0].allowed_l[8] = 10.0f;
    p[1].allowed_l[8] = 40.0f;
    p[2].allowed_l[8] = 30.0f;
    p[3].allowed_l[8] = 10.0f;
    // 40 is more than 1.58 * 10, so mid and side are not raised first. The limit is 2 * 1 * 10 =
    // 20 while their sum is 40, so both are halved and keep their ratio of 3 to 1. Left and right
    // are only read.
    stereo_thresholds(*m.psy, m.cfg);
    EXPECT_FLOAT_EQ(p[2].allowed_l[8], 15.0f);  // scaled by 2*10/40
    EXPECT_FLOAT_EQ(p[3].allowed_l[8], 5.0f);
    EXPECT_FLOAT_EQ(p[0].allowed_l[8], 10.0f);
}

// The mid/side rule of one band as the model defines it.
void mid_side_reference(float tl, float tr, float& tm, float& ts, float em, float es, float d, float a, float ms_fix) {
    // Applies when left and right are within a factor of 1.58, about 2 dB. Argument order matters
    // throughout: std::max and std::min return their first argument when a comparison with NaN
    // fails, so swapping arguments would change the result for NaN inputs.
    if (std::max(tl, tr) <= 1.58f * std::min(tl, tr)) {
        // Old values are kept so that the side is not computed from a mid that was just raised.
        // With m = 2, s = 6, d = 0.5 and es = 8, mid becomes max(2, min(6, 4)) = 4, and the side
        // still looks at m = 2.
        const float m = tm, s = ts;
        tm = std::max(m, std::min(s, d * es));
        ts = std::max(s, std::min(m, d * em));
    }
    // A zero ms_fix turns the cap off.
    if (ms_fix != 0.0f) {
        const float lr = std::min(std::max(tl, a), std::max(tr, a));
        float m = std::max(tm, a), s = std::max(ts, a);
        if (2.0f * ms_fix * lr < m + s) {
            const float k = 2.0f * ms_fix * lr / (m + s);
            m *= k;
            s *= k;
        }
        // m and s were lifted to at least a, so they may exceed the original thresholds. Taking
        // the smaller value lets the cap lower a threshold but not raise it: with tm = 1 and a = 3
        // the result stays 1.
        tm = std::min(tm, m);
        ts = std::min(ts, s);
    }
}

// Every band (those taken four at a time and the rest) gives bit for bit what
// the rule gives, on levels that raise, cap or leave the thresholds, zeros,
// equal channels and values that are not finite.
TEST(KpModel, MidSideThresholdsFollowTheBandRuleInEveryBand) {
    const float kNan = std::numeric_limits<float>::quiet_NaN(), kInf = std::numeric_limits<float>::infinity();
    const float special[] = {0.0f, 1.0f, 1.5f, 3e-3f, 7e4f, kNan, kInf, 2.0f};
    for (const float ms_fix : {0.0f, 3.5f}) {
        Model m;
        m.cfg.kp_ms_fix = ms_fix;
        m.cfg.ath_level = 0.02f;
        uint32_t x = 7;
        // Three draws in sixteen come from the special list; the others lie between 2^-8 and 2^16.
        // The list holds 1 and 1.5 as well as 2, so pairs fall on both sides of the 1.58 limit.
        auto level = [&] {
            x = x * 1664525u + 1013904223u;
            return (x >> 28) < 3 ? special[(x >> 8) % 8] : std::ldexp(1.0f + (x >> 9) * 0x1p-23f, int(x >> 4) % 24 - 8);
        };
        for (int round = 0; round < 50; ++round) {
            MaskingResult* p = m.psy->pending_masking;
            for (int ch = 0; ch < 4; ++ch) {
                for (int sb = 0; sb < kLongBands; ++sb) {
                    p[ch].allowed_l[sb] = level();
                    p[ch].energy_l[sb] = level();
                }
                for (int sb = 0; sb < kShortBands; ++sb)
                    for (int w = 0; w < 3; ++w) {
                        p[ch].allowed_s[sb][w] = level();
                        p[ch].energy_s[sb][w] = level();
                    }
            }
            if (round % 5 == 0) p[1] = p[0];  // identical channels
            // stereo_thresholds works in place, so the inputs are copied first and the reference
            // runs on the copies.
            MaskingResult want[4] = {p[0], p[1], p[2], p[3]};
            // The ATH floor of each band comes from its middle partition times this factor; short
            // bands take a further quarter of it.
            const float f = std::pow(10.0f, m.cfg.ath_level_adjust * m.cfg.ath_level);
            const PsyState& psy = *m.psy;
            for (int sb = 0; sb < kLongBands; ++sb)
                mid_side_reference(want[0].allowed_l[sb], want[1].allowed_l[sb], want[2].allowed_l[sb],
                                   want[3].allowed_l[sb], want[2].energy_l[sb], want[3].energy_l[sb],
                                   psy.ms_level_diff_l[sb], psy.ath.partition_l[psy.band_mid_partition_l[sb]] * f,
                                   ms_fix);
            for (int sb = 0; sb < kShortBands; ++sb)
                for (int w = 0; w < 3; ++w)
                    mid_side_reference(want[0].allowed_s[sb][w], want[1].allowed_s[sb][w], want[2].allowed_s[sb][w],
                                       want[3].allowed_s[sb][w], want[2].energy_s[sb][w], want[3].energy_s[sb][w],
                                       psy.ms_level_diff_s[sb],
                                       psy.ath.partition_s[psy.band_mid_partition_s[sb]] * f * 0.25f, ms_fix);
            stereo_thresholds(*m.psy, m.cfg);
            // Only mid and side are compared, as they are the two that the rule changes.
            for (int ch = 2; ch < 4; ++ch) {
                for (int sb = 0; sb < kLongBands; ++sb)
                    ASSERT_EQ(std::bit_cast<uint32_t>(p[ch].allowed_l[sb]),
                              std::bit_cast<uint32_t>(want[ch].allowed_l[sb]))
                        << "ms_fix " << ms_fix << " round " << round << " channel " << ch << " long band " << sb;
                for (int sb = 0; sb < kShortBands; ++sb)
                    for (int w = 0; w < 3; ++w)
                        ASSERT_EQ(std::bit_cast<uint32_t>(p[ch].allowed_s[sb][w]),
                                  std::bit_cast<uint32_t>(want[ch].allowed_s[sb][w]))
                            << "ms_fix " << ms_fix << " round " << round << " channel " << ch << " short band " << sb
                            << " window " << w;
            }
        }
    }
}

TEST(KpModel, TuningFileIsReadAndCheckedPerChannel) {
    // Used only to learn how many long partitions a line of the file must hold.
    Model probe;
    const int np = probe.psy->partitions_long;
    // Returns an open temporary file positioned at its start; each case closes its own after the
    // run.
    auto write = [&](const std::string& text) {
        std::FILE* f = std::tmpfile();
        std::fputs(text.c_str(), f);
        std::rewind(f);
        return f;
    };
    std::string granule;
    // One granule takes four lines, a channel letter followed by one value per long partition, in
    // the order L, R, M, S.
    for (const char* ch : {"L", "R", "M", "S"}) {
        granule += ch;
        for (int b = 0; b < np; ++b) granule += " 1.0";
        granule += "\n";
    }
    auto s = sine(576 * 3, 1000.0, 3000.0);
    {
        Model m;
        m.cfg.tuning_file = write(granule + granule + granule);
        // The status is preset to a value that differs from the expected one in each case, so a
        // run that did not set it would fail.
        int status = 1;
        m.run(s, s, 3, &status);
        EXPECT_EQ(status, 0);
        std::fclose(m.cfg.tuning_file);
    }
    {
        Model m;
        // The first two granules read their lines and the third finds the end of the file, so the
        // status comes from the third call.
        m.cfg.tuning_file = write(granule + granule);  // one granule short
        int status = 0;
        m.run(s, s, 3, &status);
        EXPECT_EQ(status, kPsyTuningEnded);
        std::fclose(m.cfg.tuning_file);
    }
    {
        Model m;
        std::string bad = granule;
        // Overwrites the L that opens the first line, so the first granule already fails.
        bad[0] = 'X';
        m.cfg.tuning_file = write(bad);
        int status = 0;
        m.run(s, s, 3, &status);
        EXPECT_EQ(status, kPsyTuningBadChannel);
        std::fclose(m.cfg.tuning_file);
    }
}

namespace {

// Band record handed out for granule `index` of a stream (left channel).
MaskingResult record_at(Model& m, std::vector<float> l, size_t index) {
    // The model must be new, because the stream is fed from granule 0 to build up the history that
    // the wanted record depends on. Both channels get the same signal.
    l.resize(std::max(l.size(), 576 * (index + 1) + 2048), 0.0f);
    MaskingResult got;
    for (size_t n = 0; n <= index; ++n) {
        const float* buf[2] = {l.data() + 576 * n, l.data() + 576 * n};
        MaskingResult lr[2][2], ms[2][2];
        float pe[2], pe_ms[2], en[4];
        int bt[2];
        EXPECT_EQ(psy_model_kp_run(*m.psy, m.cfg, buf, n & 1, lr, ms, pe, pe_ms, en, bt), 0);
        // Overwritten on each pass, so the record of the last granule remains.
        got = lr[n & 1][0];
    }
    return got;
}

// Repeatable white noise: the top 24 bits divided by 2^23, minus 1, give values from -1 up to just
// below 1. The same seed gives the same signal.
std::vector<float> noise(size_t n, float amp, unsigned seed) {
    std::vector<float> v(n);
    uint32_t x = seed;
    for (auto& s : v) {
        x = x * 1664525u + 1013904223u;
        s = amp * (static_cast<float>(x >> 8) / 8388608.0f - 1.0f);
    }
    return v;
}

}  // namespace

TEST(KpModel, TonalSignalsGetLowerThresholdsThanNoise) {
    // Band 16 at 44.1 kHz covers about 6.2-7.5 kHz, where partitions hold
    // several lines and a sine stands out of its partition's average.
    Model a, b;
    const MaskingResult tone = record_at(a, sine(576 * 12, 6800.0, 8000.0), 10);
    const MaskingResult hiss = record_at(b, noise(576 * 12, 8000.0f, 5), 10);
    // Thresholds are divided by the band's energy because tone and noise put very different
    // energies into the band. The tone's share must be more than four times smaller, a gap of 6
    // dB.
    const float tone_ratio = tone.allowed_l[16] / tone.energy_l[16];
    const float hiss_ratio = hiss.allowed_l[16] / hiss.energy_l[16];
    EXPECT_LT(tone_ratio * 4, hiss_ratio);
}

TEST(KpModel, PreEchoLimitFollowsTheDecayExponent) {
    // Quiet noise, then 40 dB louder from granule 8 on: the first loud granule's
    // threshold is pulled towards the quiet granules' masking by (x/C)^decay.
    std::vector<float> sig = noise(576 * 16, 100.0f, 9);
    for (size_t i = 576 * 8 + 300; i < sig.size(); ++i) sig[i] *= 100.0f;
    float total[3] = {};
    const float decays[3] = {0.0f, 0.5f, 1.0f};
    for (int d = 0; d < 3; ++d) {
        Model m;
        m.cfg.decay = decays[d];
        m.cfg.joint_stereo = 0;
        m.cfg.short_block_policy = 2;  // keep long blocks so the long rule applies
        const MaskingResult r = record_at(m, sig, 9);
        for (int sb = 0; sb < 21; ++sb) total[d] += r.allowed_l[sb];
    }
    // A rise of 40 dB is a factor of 10^4 in energy. An exponent of 0.5 would pull the threshold
    // down by about 100 and an exponent of 1 by 100 again, so asking for 20 at each step leaves
    // room for the rest of the model.
    EXPECT_GT(total[0], 20 * total[1]);
    EXPECT_GT(total[1], 20 * total[2]);
}

// The analysis half runs frames ahead of the coding (--threads), so nothing of
// it may depend on the reservoir's decay or the loops' mask lowering: with
// other values the analysis records are the same, and only the finish changes.
TEST(KpModel, AnalysisHalfIgnoresTheCodingStagesValues) {
    std::vector<float> l = noise(576 * 20, 300.0f, 3), r = noise(576 * 20, 200.0f, 4);
    for (size_t at : {576 * 6 + 100, 576 * 11 + 400}) l[at] = r[at] = 20000.0f;  // attacks: short windows too
    Model a, b;
    // Apart from these values the two models and their input are the same, so any difference has
    // to come from them.
    b.cfg.decay = 0.9f;
    b.cfg.mask_lowering = 4.0f;
    a.cfg.decay = 0.1f;
    bool finish_differs = false;
    for (size_t n = 0; n < 16; ++n) {
        const int gr = static_cast<int>(n & 1);
        const float* buf[2] = {l.data() + 576 * n, r.data() + 576 * n};
        // Both records start out zeroed, so parts that the analysis leaves unwritten also compare
        // equal in memcmp.
        KpGranuleAnalysis ka{}, kb{};
        ASSERT_EQ(psy_kp_analyse(*a.psy, a.cfg, buf, gr, ka), 0);
        ASSERT_EQ(psy_kp_analyse(*b.psy, b.cfg, buf, gr, kb), 0);
        for (int ch = 0; ch < 4; ++ch) {
            const KpChannelAnalysis &x = ka.chn[ch], &y = kb.chn[ch];
            EXPECT_EQ(std::memcmp(&x.bands, &y.bands, sizeof x.bands), 0) << n << " " << ch;
            EXPECT_EQ(std::memcmp(x.partition_energy, y.partition_energy, sizeof x.partition_energy), 0);
            EXPECT_EQ(std::memcmp(x.spread, y.spread, sizeof x.spread), 0) << n << " " << ch;
            EXPECT_EQ(std::memcmp(x.spread_limit, y.spread_limit, sizeof x.spread_limit), 0) << n << " " << ch;
            EXPECT_EQ(std::memcmp(x.damp, y.damp, sizeof x.damp), 0);
            EXPECT_EQ(std::memcmp(x.attack_pos, y.attack_pos, sizeof x.attack_pos), 0);
            EXPECT_EQ(x.attack_before, y.attack_before);
            EXPECT_EQ(x.was_short, y.was_short);
            EXPECT_EQ(ka.energy[ch], kb.energy[ch]);
        }
        EXPECT_EQ(ka.block_type[0], kb.block_type[0]) << n;
        EXPECT_EQ(ka.block_type[1], kb.block_type[1]) << n;
        MaskingResult lr_a[2][2], ms_a[2][2], lr_b[2][2], ms_b[2][2];
        float pe_a[2], pe_ms_a[2], pe_b[2], pe_ms_b[2];
        // Each granule is finished before the next is analysed, so the differing values also reach
        // each model's history. An analysis that read that history would then show up as a
        // mismatch in a later granule.
        psy_kp_finish(*a.psy, a.cfg, ka, gr, lr_a, ms_a, pe_a, pe_ms_a);
        psy_kp_finish(*b.psy, b.cfg, kb, gr, lr_b, ms_b, pe_b, pe_ms_b);
        // One granule that differs is enough. Without this check the test would also pass if the
        // changed settings had no effect at all.
        finish_differs =
            finish_differs || pe_a[0] != pe_b[0] || std::memcmp(&lr_a[gr][0], &lr_b[gr][0], sizeof(MaskingResult)) != 0;
    }
    EXPECT_TRUE(finish_differs);
}

// ---- through the encoder ---------------------------------------------------

#include "encoder/state.h"
#include "tuvo/encoder.h"

namespace {

// Block types have two entries per frame and mode_extension one, so granule i belongs to frame i /
// 2.
struct EncodeTrace {
    std::vector<int> type[2];  // per granule
    std::vector<int> mode_extension;
};

// Encodes a stereo signal at 44.1 kHz with the chosen model and reads the decisions from the
// encoder's state. Samples are truncated to 16 bits, so they must already be in that range. There
// is no flush: an incomplete last block of 1152 samples and any frames still held back do not
// appear in the trace.
EncodeTrace encode_trace(const std::vector<float>& l, const std::vector<float>& r, int psy_model_kind) {
    EncodeTrace t;
    tuvo::EncoderParams* g = tuvo::enc_create();
    EXPECT_NE(g, nullptr);
    if (!g) return t;
    g->input_rate = 44100;
    g->channel_count = 2;
    g->psy_model_kind = psy_model_kind;
    EXPECT_EQ(tuvo::enc_init_params(*g), 0);
    std::vector<int16_t> il(l.begin(), l.end()), ir(r.begin(), r.end());
    std::vector<uint8_t> out(1 << 16);
    int frames = 0;
    for (size_t i = 0; i + 1152 <= il.size(); i += 1152) {
        EXPECT_GE(tuvo::enc_encode_buffer(*g, il.data() + i, ir.data() + i, 1152, out.data(), static_cast<int>(out.size())), 0);
        // A call may finish no frame while the encoder is still filling its buffers. The state
        // shows only the latest frame, so it is read right after each call, and one frame's worth
        // of samples is fed at a time.
        while (frames < g->frames_encoded) {
            ++frames;
            const auto& gi = g->state->quant.l3_side.granules;
            for (int gr = 0; gr < 2; ++gr)
                for (int ch = 0; ch < 2; ++ch) t.type[ch].push_back(gi[gr][ch].block_type);
            t.mode_extension.push_back(g->state->drv.frame.mode_extension);
        }
    }
    tuvo::enc_close(*g);
    return t;
}

}  // namespace

// The parameter is the psy_model_kind passed to the encoder.
class EncoderBlocks : public ::testing::TestWithParam<int> {};

TEST_P(EncoderBlocks, ClickTrainSwitchesAtEachClick) {
    std::vector<float> l, r;
    if (!read_wav(clip("click_train_0.5s.wav"), l, r)) FAIL() << "missing click_train_0.5s.wav";
    EncodeTrace t = encode_trace(l, r, GetParam());
    EXPECT_EQ(short_episodes(t.type[0]), 6);
    EXPECT_EQ(t.type[0], t.type[1]);
}

TEST_P(EncoderBlocks, SineStaysLongAfterItsOnsetAndUsesMidSide) {
    std::vector<float> l, r;
    if (!read_wav(clip("sine_1k_-20dBFS.wav"), l, r)) FAIL() << "missing sine_1k_-20dBFS.wav";
    EncodeTrace t = encode_trace(l, r, GetParam());
    ASSERT_GT(t.type[0].size(), 100u);
    // The clip starts from digital silence without a fade: that onset is an attack.
    for (size_t i = 6; i < t.type[0].size(); ++i) {
        ASSERT_EQ(t.type[0][i], 0) << "granule " << i;
        ASSERT_EQ(t.type[1][i], 0) << "granule " << i;
    }
    int ms = 0;
    // In Layer III a mode_extension of 2 means mid/side on and intensity stereo off. Every frame
    // after the first three must have it.
    for (size_t i = 3; i < t.mode_extension.size(); ++i) ms += t.mode_extension[i] == 2;
    EXPECT_EQ(ms, static_cast<int>(t.mode_extension.size()) - 3);
}

TEST_P(EncoderBlocks, DrumHitsGetShortBlocks) {
    std::vector<float> l, r;
    if (!read_wav(clip("drum_loop.wav"), l, r)) FAIL() << "missing drum_loop.wav";
    EncodeTrace t = encode_trace(l, r, GetParam());
    // 4 bars at 120 bpm: at least one switch per beat.
    EXPECT_GE(short_episodes(t.type[0]), 16);
    EXPECT_GE(short_episodes(t.type[1]), 16);
}

// The last argument names the test runs. Every value other than 2 gets the second name, so a third
// model kind needs a name of its own, because googletest requires them to be unique.
INSTANTIATE_TEST_SUITE_P(BothModels, EncoderBlocks, ::testing::Values(2, 1),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param == 2 ? "kpvudarez" : "veltro"; });
