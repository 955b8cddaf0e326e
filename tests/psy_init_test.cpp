/*
 * Checks the tables the psychoacoustic model derives from a sample rate: how spectrum lines group
 * into partitions, how bands map onto them, the spreading rows, the hearing threshold and the
 * starting history. The helper builds a new state on each call from the standard band edges, so
 * the tests share nothing and can run in any order. The parameterised tests repeat the structural
 * rules at five rates, while the others pin single formulas and start values. The last test goes
 * through the public encoder and compares its state with one built directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "encoder/psy.h"
#include "tables/standard_tables.h"

using namespace tuvo::enc;

namespace {

// Returns a new state for one rate; the defaults leave only the rate to choose. Rates above 24000
// Hz get two granules per frame and the others one, which the ATH decay depends on.
std::unique_ptr<PsyState> init_at(int rate, int formula = 4, float shape = 4.0f, float tonality_hz = 8871.7f) {
    auto psy = std::make_unique<PsyState>();
    const int row = tuvo::tables::sfb_rate_row(rate);
    EXPECT_GE(row, 0);
    PsyInitConfig c;
    c.output_rate = rate;
    c.long_edges = tuvo::tables::sfb_long[row];
    c.short_edges = tuvo::tables::sfb_short[row];
    c.ath_formula = formula;
    c.ath_shape = shape;
    c.tonality_limit_hz = tonality_hz;
    c.granules_per_frame = rate > 24000 ? 2 : 1;
    EXPECT_EQ(psy_init_tables(*psy, c), 0);
    return psy;
}

}  // namespace

class PartitionsAtRate : public ::testing::TestWithParam<int> {};

TEST_P(PartitionsAtRate, CoverEverySpectrumLineInBarkOrder) {
    const int rate = GetParam();
    auto psy = init_at(rate);
    struct Side {
        int count, fft;
        const int* lines;
        const float* bark;
    } sides[2] = {{psy->partitions_long, 1024, psy->partition_lines_l, psy->partition_bark_l},
                  {psy->partitions_short, 256, psy->partition_lines_s, psy->partition_bark_s}};
    for (const Side& s : sides) {
        SCOPED_TRACE(s.fft);
        ASSERT_GT(s.count, 10);
        ASSERT_LT(s.count, 64);
        int total = 0;
        for (int b = 0; b < s.count; ++b) {
            EXPECT_GE(s.lines[b], 1) << "partition " << b;
            if (b > 0) {
                EXPECT_GT(s.bark[b], s.bark[b - 1]);
            }
            total += s.lines[b];
        }
        // A real transform of N points gives N/2 + 1 lines, so the partitions must add up to 513
        // lines for the long one and 129 for the short one, with no line missed or counted twice.
        EXPECT_EQ(total, s.fft / 2 + 1);
        // Partition 0 is exactly the lines below 0.34 Bark.
        const double df = static_cast<double>(rate) / s.fft;
        // lines[0] - 1 is the last line of partition 0 and lines[0] the first line of partition 1.
        // At 44.1 kHz a long line is 43.07 Hz wide and partition 0 holds one line, so the two
        // frequencies tested are 0 and 43.07 Hz.
        EXPECT_LT(freq_to_bark(static_cast<float>(df * (s.lines[0] - 1))), 0.34f);
        EXPECT_GE(freq_to_bark(static_cast<float>(df * s.lines[0])), 0.34f);
    }
}

TEST_P(PartitionsAtRate, BandMapsAreMonotoneAndEndAtTheLastPartition) {
    auto psy = init_at(GetParam());
    for (int sb = 1; sb < kLongBands; ++sb) {
        // Equality is allowed because narrow neighbouring bands may end in the same partition.
        EXPECT_GE(psy->band_partition_l[sb], psy->band_partition_l[sb - 1]);
        EXPECT_LE(psy->band_mid_partition_l[sb], psy->band_partition_l[sb]);
        EXPECT_GE(psy->ms_level_diff_l[sb], psy->ms_level_diff_l[sb - 1]);
    }
    for (int sb = 1; sb < kShortBands; ++sb) EXPECT_GE(psy->band_partition_s[sb], psy->band_partition_s[sb - 1]);
    EXPECT_EQ(psy->band_partition_l[kLongBands - 1], psy->partitions_long - 1);
    EXPECT_EQ(psy->band_partition_s[kShortBands - 1], psy->partitions_short - 1);
    // Masking level difference runs from 10^-2.5 at 0 Bark to 1 at 15.5 Bark and above.
    EXPECT_NEAR(psy->ms_level_diff_l[0], std::pow(10.0, -2.5), 1e-6);
    EXPECT_LE(psy->ms_level_diff_l[kLongBands - 1], 1.0f + 1e-6f);
}

TEST_P(PartitionsAtRate, SpreadingRowsArePackedAroundTheDiagonal) {
    auto psy = init_at(GetParam());
    for (int b = 0; b < psy->partitions_long; ++b) {
        // Row b stores only columns lo..hi, so column k is found at row[k - lo] and the next row
        // starts hi - lo + 1 floats later. A row with lo = 3 and hi = 7 takes five floats. Both
        // end coefficients must be above zero, so no row carries empty columns at its edges.
        const int lo = psy->spread_range_l[b][0], hi = psy->spread_range_l[b][1];
        ASSERT_LE(lo, b);
        ASSERT_GE(hi, b);
        ASSERT_LT(hi, psy->partitions_long);
        const float* row = psy->spread_l + psy->spread_offset_l[b];
        const float diag = row[b - lo];
        EXPECT_NEAR(diag, spreading(0.0f) * psy->partition_width_l[b], 1e-6f * diag);
        EXPECT_GT(row[0], 0.0f);
        EXPECT_GT(row[hi - lo], 0.0f);
        if (b + 1 < psy->partitions_long) {
            EXPECT_EQ(psy->spread_offset_l[b + 1], psy->spread_offset_l[b] + hi - lo + 1);
        }
    }
    for (int b = 0; b < psy->partitions_short; ++b) {
        const float* row = psy->spread_s + psy->spread_offset_s[b];
        const int lo = psy->spread_range_s[b][0];
        // Short rows already include the partition's short_snr, which the long rows do not have.
        EXPECT_NEAR(row[b - lo], spreading(0.0f) * psy->partition_width_s[b] * psy->short_snr[b], 1e-6f);
    }
}

TEST_P(PartitionsAtRate, AthPerPartitionFollowsTheCurve) {
    const int rate = GetParam();
    auto psy = init_at(rate);
    // ATH energy of a partition is its quietest line times its line count.
    int line = 0;
    // The line counter runs on across partitions and is never reset, since each partition starts
    // where the last one ended. A quietest line of 10 dB becomes 10^((10 - 20) / 10) = 0.1, and
    // four such lines give 0.4.
    for (int b = 0; b < psy->partitions_long; ++b) {
        double m = 1e37;
        for (int i = 0; i < psy->partition_lines_l[b]; ++i, ++line)
            m = std::min(m, std::pow(10.0, (ath_formula_curve(rate * line / 1024.0f, 4, 4.0f) - 20) / 10));
        EXPECT_NEAR(psy->ath.partition_l[b], m * psy->partition_lines_l[b], 1e-4 * m * psy->partition_lines_l[b]);
    }
    double sum = 0;
    for (float w : psy->ath.loudness_weight) sum += w;
    EXPECT_NEAR(sum, 1.0, 1e-5);
    EXPECT_FLOAT_EQ(psy->ath.level_factor, 0.01f);
    EXPECT_FLOAT_EQ(psy->ath.level_floor, 1.0f);
    // The decay is per frame, falling by a factor of 10^1.2 per second. At 44100 Hz a frame lasts
    // 1152 / 44100 = 0.0261 s, which gives about 0.930; at 22050 Hz one granule lasts just as long
    // and gives the same value.
    EXPECT_NEAR(psy->ath.decay, std::pow(10.0, -1.2 * (rate > 24000 ? 2 : 1) * 576.0 / rate), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Rates, PartitionsAtRate, ::testing::Values(44100, 8000, 48000, 22050, 11025));

TEST(PsyInit, PartitionCountsAt44100And8000) {
    // At 44.1 kHz a line is 43 Hz wide, so the lowest partitions hold single lines;
    // at 8 kHz a line is 7.8 Hz wide and partition 0 spans several lines.
    auto a = init_at(44100);
    auto b = init_at(8000);
    EXPECT_EQ(a->partition_lines_l[0], 1);
    EXPECT_GT(b->partition_lines_l[0], 3);
    EXPECT_GT(b->partitions_long, a->partitions_long - 25);
}

TEST(AthFormula, ShapesAndOffsets) {
    const float freqs[] = {50.0f, 500.0f, 1000.0f, 3400.0f, 10000.0f, 16000.0f};
    for (float f : freqs) {
        EXPECT_NEAR(ath_formula_curve(f, 3, 0.0f), ath_formula_curve(f, 4, 1.0f) + 6.0f, 1e-4f) << f;
        // A larger shape value raises only the high-frequency term.
        EXPECT_GE(ath_formula_curve(f, 4, 9.0f), ath_formula_curve(f, 4, 1.0f));
    }
    EXPECT_LT(ath_formula_curve(3400.0f, 4, 4.0f), -4.0f);  // most sensitive region
    EXPECT_GT(ath_formula_curve(50.0f, 4, 4.0f), 30.0f);
    EXPECT_FLOAT_EQ(ath_formula_curve(-1.0f, 4, 4.0f), ath_formula_curve(3410.0f, 4, 4.0f));
    EXPECT_FLOAT_EQ(ath_formula_curve(0.0f, 1, 0.0f), ath_formula_curve(10.0f, 1, 0.0f));  // clamped at 10 Hz
    // The two formulas differ by only 0.00036 at 1 kHz, so the tolerance has to stay well below
    // that or the check would accept equal curves.
    EXPECT_NEAR(ath_formula_curve(1000.0f, 0, 0.0f) - ath_formula_curve(1000.0f, 2, 0.0f), 0.04 * 9.0 * 0.001, 1e-5);
}

TEST(Spreading, PeakAtZeroAndSteeperUpward) {
    // The bracket comes to almost exactly 0 dB, so the peak is about 1.513. The factor 0.2302585
    // is ln(10) / 10, which turns decibels into a natural exponent.
    EXPECT_NEAR(spreading(0.0f), 1.5130440282194817 * std::exp(0.2302585 * (15.811389 + 7.5 * 0.474 - 17.5 * std::sqrt(1 + 0.474 * 0.474))), 1e-5);
    EXPECT_GT(spreading(-1.0f), spreading(1.0f));
    EXPECT_EQ(spreading(3.0f), 0.0f);  // below -60 dB
    EXPECT_GT(spreading(-1.5f), 0.0f);
}

TEST(PsyInit, StartValuesAndTonalityLimit) {
    auto psy = init_at(44100, 4, 4.0f, 100000.0f);
    EXPECT_EQ(psy->tonality_limit_index, 509);
    auto low = init_at(44100, 4, 4.0f, 1.0f);
    EXPECT_EQ(low->tonality_limit_index, 6);
    auto d = init_at(44100);
    EXPECT_EQ(d->tonality_limit_index, static_cast<int>(8871.7f / (44100 / 1024.0)));
    EXPECT_EQ(d->spread_prev1[3][10], 1e20f);
    EXPECT_EQ(d->short_spread_prev2[0][5], 1.0f);
    EXPECT_EQ(d->pending_masking[2].allowed_s[12][2], 1e20f);
    EXPECT_EQ(d->prev_subblock_peaks[1][8], 10.0f);
    EXPECT_EQ(d->unpredictability[300], 0.4f);
    EXPECT_NE(d->fht, nullptr);
    EXPECT_NEAR(d->addition_limit, std::pow(10.0, 1.5), 1e-3);
    EXPECT_NEAR(d->decay_step, std::pow(10.0, -19200.0 / 44100), 1e-6);
}

#include "encoder/state.h"
#include "tuvo/encoder.h"

namespace {

// Owns one encoder handle and closes it on scope exit, so an ASSERT that leaves the test early
// still releases it.
struct Encoder {
    tuvo::EncoderParams* gfp = tuvo::enc_create();
    ~Encoder() {
        if (gfp) tuvo::enc_close(*gfp);
    }
};

}  // namespace

TEST(PsyInitThroughEncoder, TablesFollowTheSettledRate) {
    // A zero ms_fix is replaced during setup: 3.5 with kp_bits 0 and 1.0 with kp_bits 2. The third
    // case shows that a value set by the caller, 2.0, is kept.
    struct Case {
        int input_rate, kp_bits;
        float ms_fix;
        float expect_ms_fix;
    } cases[] = {{44100, 0, 0.0f, 3.5f}, {8000, 2, 0.0f, 1.0f}, {44100, 0, 2.0f, 2.0f}};  // 0 = choose
    for (const Case& c : cases) {
        Encoder e;
        ASSERT_NE(e.gfp, nullptr);
        e.gfp->input_rate = c.input_rate;
        e.gfp->kp_tuning_bits = c.kp_bits;
        e.gfp->kp_ms_fix = c.ms_fix;
        ASSERT_EQ(tuvo::enc_init_params(*e.gfp), 0);
        const PsyState& psy = e.gfp->state->psy;
        EXPECT_EQ(e.gfp->output_rate, c.input_rate);
        EXPECT_FLOAT_EQ(e.gfp->kp_ms_fix, c.expect_ms_fix) << c.input_rate;
        // The reference uses the input rate, which is valid only because the output rate was just
        // checked to be equal to it.
        auto ref = init_at(c.input_rate);
        EXPECT_EQ(psy.partitions_long, ref->partitions_long);
        EXPECT_EQ(psy.partitions_short, ref->partitions_short);
        for (int sb = 0; sb < kLongBands; ++sb) EXPECT_EQ(psy.band_partition_l[sb], ref->band_partition_l[sb]);
        EXPECT_NE(psy.fht, nullptr);
        EXPECT_FLOAT_EQ(psy.ath.level_factor, 0.01f);
        EXPECT_GT(psy.tonality_limit_index, 6);
    }
}
