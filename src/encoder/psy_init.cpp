// Configuration-dependent tables of the psychoacoustic models.
#include <algorithm>
#include <cmath>

#include "fft.h"
#include "config.h"
#include "psy.h"
#include "quantize.h"
#include "tables/standard_tables.h"
#include "tuvo/encoder.h"

namespace tuvo::enc {

// Fills the tables and start values in PsyState that the psychoacoustic models read. psy_init
// chooses band edges and settings from the encoder configuration, then psy_init_tables runs the
// same chain for the 1024-point and the 256-point spectrum. Lines are grouped into partitions,
// partitions get Bark positions and widths, and these give the spreading rows. The vector layouts
// are rearranged from finished rows, so the steps cannot be reordered. A -1 from a step ends the
// setup with PsyState partly written.
float freq_to_bark(float f_hz) {
    const double f = std::max(0.0, static_cast<double>(f_hz));
    return static_cast<float>(13.0 * std::atan(0.00076 * f) + 3.5 * std::atan((f / 7500.0) * (f / 7500.0)));
}

// The formula number sets v, which scales only the fourth-power term and so mainly lifts the high
// end: v = 9 gives a factor of 0.96, v = -1 gives 0.56. Formula 3 also raises the whole curve by 6
// dB, and formula 4 takes v from shape.
float ath_formula_curve(float f_hz, int formula, float shape) {
    double v = 0.0;
    double offset = 0.0;
    switch (formula) {
        case 0: v = 9.0; break;
        case 1: v = -1.0; break;
        case 3: v = 1.0; offset = 6.0; break;
        case 4: v = shape; break;
        default: v = 0.0; break;
    }
    double f = f_hz;
    if (f < -0.3) f = 3410.0;
    // The floor of 0.01 kHz keeps the negative power finite at 0 Hz, so everything from there up
    // to 10 Hz shares one value.
    const double fk = std::max(f / 1000.0, 0.01);
    const double db = 3.64 * std::pow(fk, -0.8) - 6.8 * std::exp(-0.6 * (fk - 3.4) * (fk - 3.4)) +
                      6.0 * std::exp(-0.15 * (fk - 8.7) * (fk - 8.7)) +
                      (0.6 + 0.04 * v) * 0.001 * fk * fk * fk * fk;
    return static_cast<float>(db + offset);
}

float ath_formula(float f_hz, const EncoderSettings& s) { return ath_formula_curve(f_hz, s.ath_formula, s.ath_shape); }

float spreading(float bark_distance) {
    // The two sides fall at different rates: far out, about 30 dB per Bark for positive distances
    // and 37.5 dB for negative ones.
    double t = bark_distance >= 0 ? 3.0 * bark_distance : 1.5 * bark_distance;
    double a = 0.0;
    if (t >= 0.5 && t <= 2.5) {
        const double u = t - 0.5;
        // An extra dip on the positive side only. It is 0 at both ends of the interval, so the
        // curve has no jump, and deepest at t = 1.5 (0.5 Bark), where it takes off 8 dB.
        a = 8.0 * (u * u - 2.0 * u);
    }
    // The shift puts the maximum of y, about 0 dB, at distance zero.
    t += 0.474;
    const double y = 15.811389 + 7.5 * t - 17.5 * std::sqrt(1.0 + t * t);
    // An exact zero, not a tiny value, is what lets build_spreading trim each row to a short
    // column range.
    if (y <= -60.0) return 0.0f;
    return static_cast<float>(std::exp((a + y) * 0.2302585092994046) * 1.5130440282194817);
}

namespace {

struct Partitioning {
    int count = 0;
    int lines[kMaxPartitions] = {};
    int line_partition[513] = {};
};

// Groups spectrum lines 0..fft/2 into partitions 0.34 Bark wide.
void build_partitions(Partitioning& p, double df, int fft) {
    const int half = fft / 2;
    int j = 0;
    int i = 0;
    for (; i < kMaxPartitions; ++i) {
        const float bark1 = freq_to_bark(static_cast<float>(df * j));
        // Starting from j + 1 gives each partition at least one line, even where a single line is
        // wider than the limit. At 44100 Hz and fft 1024 the first lines are about 0.43 Bark
        // apart, so the lowest partitions hold one line each.
        int k = j + 1;
        while (k <= half && freq_to_bark(static_cast<float>(df * k)) - bark1 < 0.34f) ++k;
        p.lines[i] = k - j;
        while (j < k) p.line_partition[j++] = i;
        if (j > half) {
            ++i;
            break;
        }
    }
    p.count = i;
    // Any lines left when the partition limit was reached join the last partition.
    for (; j <= half; ++j) {
        p.line_partition[j] = p.count - 1;
        ++p.lines[p.count - 1];
    }
}

// Here s converts band edges to FFT lines: 512/576 for long blocks, 128/192 for short ones. Long
// edge 576 gives floor(0.8888889 * 575.5 + 0.5) = 512, the last line. The edges array must hold
// bands + 1 entries.
void band_maps(const Partitioning& p, const int* edges, int bands, double df, int fft, double s,
               int* band_partition, int* band_mid, float* ms_level_diff) {
    for (int i = 0; i < bands; ++i) {
        const int lower = static_cast<int>(std::floor(s * (edges[i] - 0.5) + 0.5));
        int upper = static_cast<int>(std::floor(s * (edges[i + 1] - 0.5) + 0.5));
        upper = std::min(upper, fft / 2);
        // The partition containing the upper edge is shared: sum_long_bands and sum_short_bands
        // give half of it to this band and carry half into the next.
        band_partition[i] = p.line_partition[upper];
        band_mid[i] = (p.line_partition[std::max(lower, 0)] + p.line_partition[upper]) / 2;
        const double bark = std::min(static_cast<double>(freq_to_bark(static_cast<float>(df * s * edges[i]))), 15.5);
        // The exponent climbs from -2.5 at 0 Bark to 0 at 15.5 Bark, so the factor grows from
        // about 0.003 to 1 and the cap on bark holds it there.
        ms_level_diff[i] = static_cast<float>(std::pow(10.0, (1.0 - std::cos(M_PI * bark / 15.5)) * 1.25 - 2.5));
    }
}

void partition_geometry(const Partitioning& p, double df, float* bark, float* width) {
    int j = 0;
    for (int b = 0; b < p.count; ++b) {
        const int n = p.lines[b];
        bark[b] = (freq_to_bark(static_cast<float>(df * j)) + freq_to_bark(static_cast<float>(df * (j + n - 1)))) / 2;
        // Widths reach half a line beyond both ends, so neighbouring partitions meet without gaps
        // and a one-line partition still has a width. For the first partition the negative
        // frequency is clamped to 0 by freq_to_bark.
        width[b] = freq_to_bark(static_cast<float>(df * (j + n - 0.5))) -
                   freq_to_bark(static_cast<float>(df * (j - 0.5)));
        j += n;
    }
}

// Packs the spreading rows from the first to the last non-zero column.
int build_spreading(int npart, const float* bark, const float* width, const float* weight, float* out,
                    int* offset, int (*range)[2]) {
    int pos = 0;
    for (int i = 0; i < npart; ++i) {
        float row[kMaxPartitions];
        int first = -1, last = -1;
        for (int j = 0; j < npart; ++j) {
            row[j] = spreading(bark[i] - bark[j]) * width[j] * (weight ? weight[i] : 1.0f);
            if (row[j] > 0.0f) {
                if (first < 0) first = j;
                last = j;
            }
        }
        if (first < 0) first = last = i;  // keep every row usable
        if (pos + (last - first + 1) > kMaxPartitions * kMaxPartitions) return -1;
        range[i][0] = first;
        range[i][1] = last;
        offset[i] = pos;
        for (int j = first; j <= last; ++j) out[pos++] = row[j];
    }
    return 0;
}

// Smallest ATH energy over each partition's lines, times its line count.
void build_short_spread_lanes(PsyState& psy) {
    int offset = 0;
    // Rows are stored in groups, column by column with one coefficient per lane, so one vector
    // load serves several partitions. A group covers the union of its rows' columns: rows spanning
    // 2..5 and 3..7 make it 2..7.
    for (int g = 0; g * kShortSpreadLanes < psy.partitions_short; ++g) {
        const int first = g * kShortSpreadLanes;
        const int lanes = std::min(kShortSpreadLanes, psy.partitions_short - first);
        int lo = kMaxPartitions, hi = 0;
        for (int j = 0; j < lanes; ++j) {
            lo = std::min(lo, psy.spread_range_s[first + j][0]);
            hi = std::max(hi, psy.spread_range_s[first + j][1]);
        }
        psy.spread_s_group_offset[g] = offset;
        psy.spread_s_group_columns[g][0] = lo;
        psy.spread_s_group_columns[g][1] = hi;
        for (int k = lo; k <= hi; ++k, offset += kShortSpreadLanes)
            for (int j = 0; j < lanes; ++j) {
                const int b = first + j;
                const int row_lo = psy.spread_range_s[b][0], row_hi = psy.spread_range_s[b][1];
                if (k < row_lo || k > row_hi) continue;
                psy.spread_s_lanes[offset + j] = psy.spread_s[psy.spread_offset_s[b] + k - row_lo];
                psy.spread_s_lane_mask[offset + j] = 0xFFFFFFFFu;
            }
    }
}

// The long rows in the lane layout of the vector spreading. -1 when a group's
// rows start too far apart for it.
int build_long_spread_lanes(PsyState& psy) {
    constexpr int L = kLongSpreadLanes;
    const int np = psy.partitions_long;
    const int groups = (np + L - 1) / L;
    int steps = 0;
    for (int b = 0; b < np; ++b) steps = std::max(steps, psy.spread_range_l[b][1] - psy.spread_range_l[b][0] + 1);
    psy.spread_l_lane_steps = steps;
    std::fill_n(psy.spread_l_lanes, steps * groups * L, 0.0f);
    std::fill_n(psy.spread_l_lane_near, steps * groups * L, 0u);
    std::fill_n(psy.spread_l_lane_far, steps * groups * L, 0u);
    for (int g = 0; g < groups; ++g) {
        int column = kMaxPartitions;
        for (int b = g * L; b < std::min(np, g * L + L); ++b) column = std::min(column, psy.spread_range_l[b][0]);
        psy.spread_l_group_column[g] = column;
        psy.spread_l_group_steps[g] = 0;
        for (int j = 0; j < L; ++j) {
            const int b = g * L + j;
            psy.spread_l_lane_shift[g][j] = 0;
            if (b >= np) continue;
            const int lo = psy.spread_range_l[b][0], hi = psy.spread_range_l[b][1];
            // The vector code picks each lane's input from a fixed window starting at the group's
            // column, so a row starting further along cannot be reached and setup fails.
            if (lo - column > kLongSpreadMaxShift) return -1;
            psy.spread_l_lane_shift[g][j] = lo - column;
            psy.spread_l_group_steps[g] = std::max(psy.spread_l_group_steps[g], hi - lo + 1);
            for (int s = 0; s <= hi - lo; ++s) {
                // Step s counts from each row's own first column, so lanes of one group may read
                // different columns. All groups of a step lie together: with 8 lanes and 10
                // groups, step 3 of group 2 starts at (30 + 2) * 8 = 256.
                const int k = lo + s, at = (s * groups + g) * L + j;
                // Must match the distance test in spread_step. Entries past a row's end keep both
                // masks zero, which leaves that lane's sum unchanged.
                const bool near = k >= b - 3 && k <= b + 3;
                psy.spread_l_lanes[at] = psy.spread_l[psy.spread_offset_l[b] + s];
                psy.spread_l_lane_near[at] = near ? 0xFFFFFFFFu : 0u;
                psy.spread_l_lane_far[at] = near ? 0u : 0xFFFFFFFFu;
            }
        }
    }
    return 0;
}

void partition_ath(const Partitioning& p, const PsyInitConfig& c, int fft, float* out) {
    int k = 0;
    for (int b = 0; b < p.count; ++b) {
        double m = 1e37;
        for (int i = 0; i < p.lines[b]; ++i, ++k) {
            const double freq = static_cast<double>(c.output_rate) * k / fft;
            const double x = std::pow(10.0, (ath_formula_curve(static_cast<float>(freq), c.ath_formula, c.ath_shape) - 20.0) / 10.0);
            // For line energies 4, 2 and 3 this gives 2 * 3 = 6. k runs on across partitions, so
            // the line counts must cover the spectrum in order.
            m = std::min(m, x * p.lines[b]);
        }
        out[b] = static_cast<float>(m);
    }
}

}  // namespace

int psy_init_tables(PsyState& psy, const PsyInitConfig& c) {
    if (c.output_rate <= 0 || !c.long_edges || !c.short_edges) return -1;

    // Model start values.
    psy.pending_block_type[0] = psy.pending_block_type[1] = 0;
    psy.pending_side_ratio_long = psy.pending_side_ratio_short = 0.25f;
    for (int ch = 0; ch < 4; ++ch) {
        for (int b = 0; b < kMaxPartitions; ++b) {
            // Huge start values keep the long pre-echo bounds, 2 and 16 times these records, from
            // limiting the first granules.
            psy.spread_prev1[ch][b] = psy.spread_prev2[ch][b] = 1e20f;
            psy.short_spread_prev1[ch][b] = psy.short_spread_prev2[ch][b] = 1.0f;
        }
        MaskingResult& m = psy.pending_masking[ch];
        for (int sb = 0; sb < kLongBands; ++sb) m.allowed_l[sb] = m.energy_l[sb] = 1e20f;
        for (int sb = 0; sb < kShortBands; ++sb)
            for (int w = 0; w < 3; ++w) m.allowed_s[sb][w] = m.energy_s[sb][w] = 1e20f;
        for (float& v : psy.prev_subblock_peaks[ch]) v = 10.0f;
        psy.prev_attack[ch] = 0;
        psy.pending_energy[ch] = 0.0f;
        psy.pending_pe[ch] = 0.0f;
    }

    const double rate = c.output_rate;
    psy.tonality_limit_index =
        std::clamp(static_cast<int>(c.tonality_limit_hz / (rate / 1024.0)), 6, 509);
    for (float& u : psy.unpredictability) u = 0.4f;

    // Long partitions, spreading, ATH and minimum masking.
    Partitioning pl;
    const double dfl = rate / 1024.0;
    build_partitions(pl, dfl, 1024);
    psy.partitions_long = pl.count;
    for (int b = 0; b < kMaxPartitions; ++b) {
        psy.partition_lines_l[b] = b < pl.count ? pl.lines[b] : 0;
        psy.partition_lines_inv[b] = b < pl.count ? 1.0f / pl.lines[b] : 0.0f;
    }
    band_maps(pl, c.long_edges, kLongBands, dfl, 1024, 0.8888889, psy.band_partition_l,
              psy.band_mid_partition_l, psy.ms_level_diff_l);
    partition_geometry(pl, dfl, psy.partition_bark_l, psy.partition_width_l);
    if (build_spreading(pl.count, psy.partition_bark_l, psy.partition_width_l, nullptr, psy.spread_l,
                        psy.spread_offset_l, psy.spread_range_l) != 0)
        return -1;
    for (int b = 0; b < pl.count; ++b)  // the model never reads past the last partition
        psy.spread_range_l[b][1] = std::min(psy.spread_range_l[b][1], pl.count - 1);
    if (build_long_spread_lanes(psy) != 0) return -1;
    partition_ath(pl, c, 1024, psy.ath.partition_l);
    for (int b = 0; b < pl.count; ++b) {
        const double bark = psy.partition_bark_l[b];
        // Rises from -20 dB at 0 Bark to 0 dB at 10 Bark and stays there; 5 Bark gives -10 dB,
        // stored as 0.1.
        const double v = bark <= 10.0 ? 2.0 * bark - 20.0 : 0.0;
        psy.min_value_l[b] = static_cast<float>(std::pow(10.0, v / 10.0));
        psy.psy_tuning.min_value[b] = psy.min_value_l[b];
    }

    // Short partitions and their spreading.
    Partitioning ps;
    const double dfs = rate / 256.0;
    build_partitions(ps, dfs, 256);
    psy.partitions_short = ps.count;
    for (int b = 0; b < kMaxPartitions; ++b) psy.partition_lines_s[b] = b < ps.count ? ps.lines[b] : 0;
    band_maps(ps, c.short_edges, kShortBands, dfs, 256, 0.6666667, psy.band_partition_s,
              psy.band_mid_partition_s, psy.ms_level_diff_s);
    partition_geometry(ps, dfs, psy.partition_bark_s, psy.partition_width_s);
    for (int b = 0; b < ps.count; ++b) {
        const double bark = psy.partition_bark_s[b];
        // Both branches give -8.25 dB at 13 Bark, and the second reaches -4.5 dB at 24. These
        // weights scale the short rows, so they must be ready before build_spreading.
        const double v = bark < 13.0 ? -8.25 : (bark - 13.0) * -0.40909 + (bark - 24.0) * 0.75;
        psy.short_snr[b] = static_cast<float>(std::pow(10.0, v / 10.0));
    }
    if (build_spreading(ps.count, psy.partition_bark_s, psy.partition_width_s, psy.short_snr, psy.spread_s,
                        psy.spread_offset_s, psy.spread_range_s) != 0)
        return -1;
    build_short_spread_lanes(psy);
    partition_ath(ps, c, 256, psy.ath.partition_s);

    // The exponents are 9/16 and 24/16, matching the last indices of the near and far addition
    // tables, whose final boost is 1.
    psy.addition_limit_near = static_cast<float>(std::pow(10.0, 0.5625));
    psy.addition_limit = static_cast<float>(std::pow(10.0, 1.5));
    // Tied to the 1/15 in mask_add_fading: 15 dB above the ATH is where the fade ends.
    psy.addition_limit_ath = static_cast<float>(std::pow(10.0, 1.5));
    fft_init(psy);
    psy.decay_step = static_cast<float>(std::exp(-std::log(10.0) * 19200.0 / rate));

    psy.ath.decay = static_cast<float>(std::pow(10.0, -1.2 * c.granules_per_frame * 576.0 / rate));
    psy.ath.level_factor = 0.01f;
    psy.ath.level_floor = 1.0f;

    const int step = c.output_rate / 1024;
    double sum = 0.0;
    for (int j = 0; j < 512; ++j) {
        // The negated curve gives the most weight where the threshold is lowest. Dividing by the
        // sum afterwards makes the weights add up to 1.
        const double w = std::pow(10.0, -ath_formula_curve(static_cast<float>((j + 1) * step), c.ath_formula, c.ath_shape) / 10.0);
        psy.ath.loudness_weight[j] = static_cast<float>(w);
        sum += w;
    }
    for (int j = 0; j < 512; ++j) psy.ath.loudness_weight[j] = static_cast<float>(psy.ath.loudness_weight[j] / sum);
    return 0;
}

namespace {

// The models' copies of the settled tuning.
void copy_tuning(const EncoderConfig& c, PsyState& psy) {
    psy.psy_tuning.masking_adjust_db = c.psy_masking_adjust_db;
    psy.psy_tuning.masking_adjust_short_db = c.psy_masking_adjust_short_db;
    psy.psy_tuning.vbr_psy_flag = c.psy_vbr_flag;
    psy.psy_tuning.tonality_limit_hz = c.psy_tonality_limit_hz;
    psy.ath.adjust_type = c.ath_adjust_type_used;
    psy.ath.adjust_sensitivity_power = c.ath_adjust_sensitivity_power;
}

}  // namespace

int psy_init(const EncoderConfig& cfg, const ScalefactorBandTable& bt, PsyState& psy) {
    PsyInitConfig c;
    c.output_rate = cfg.output_rate;
    // The caller's table is used only when its bounds close at 576 and 192 lines; otherwise the
    // standard row for the rate is taken, and a rate without one fails.
    if (bt.long_bounds[22] == 576 && bt.short_bounds[13] == 192) {
        c.long_edges = bt.long_bounds.data();
        c.short_edges = bt.short_bounds.data();
    } else {
        const int row = tables::sfb_rate_row(cfg.output_rate);
        if (row < 0) return -1;
        c.long_edges = tables::sfb_long[row];
        c.short_edges = tables::sfb_short[row];
    }
    c.ath_formula = cfg.ath_formula;
    c.ath_shape = cfg.ath_shape;
    c.tonality_limit_hz = cfg.psy_tonality_limit_hz;
    // Without a configured count, rates above 24000 Hz get two granules and the rest one, so 24000
    // itself gets one.
    c.granules_per_frame = cfg.granules_per_frame > 0 ? cfg.granules_per_frame : (cfg.output_rate > 24000 ? 2 : 1);
    const int r = psy_init_tables(psy, c);
    if (r != 0) return r;
    copy_tuning(cfg, psy);
    return 0;
}

}  // namespace tuvo::enc
