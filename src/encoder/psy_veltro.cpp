// Alternative psychoacoustic model: tonality from the predictability of the
// spectrum, block switching from entropy and short-window energy spread.
#include <algorithm>
#include <cmath>

#include "fast_log.h"
#include "fft.h"
#include "psy.h"

namespace tuvo::enc {

namespace {

struct History {
    float r1, r2, ax1, bx1, ax2, bx2;
};

// Distance between the line's value and its prediction from the two earlier
// values (magnitude extrapolated linearly, phase by its last step).
inline float unpredictability_of(History& h, float r, float an, float bn) {
    const float old_r2 = h.r2, old_ax2 = h.ax2, old_bx2 = h.bx2;
    float a, b, c;
    h.r2 = h.r1;
    if (h.r1 == 0.0f) {
        a = 1.0f;
        b = 1.0f;
        c = 0.0f;
    } else {
        h.ax2 = h.ax1;
        h.bx2 = h.bx1;
        a = h.ax1 * h.bx1;
        b = h.r1 * h.r1;
        c = b - h.bx1 * h.bx1;
    }
    float d = c;
    if (old_r2 != 0.0f) {
        b *= old_r2;
        const float t = (c + a) * (old_ax2 + old_bx2) * 0.5f;
        d = t - old_ax2 * a;
        a = t - old_bx2 * c;
    }
    const float p = 2.0f * h.r1 - old_r2;
    h.r1 = r;
    h.ax1 = an;
    h.bx1 = bn;
    const float den = r + std::abs(p);
    if (den == 0.0f) return 0.0f;
    const float q = 2.0f * p / b;
    const float u = (an - bn) - d * q;
    const float v = (an + bn) - a * q;
    return std::sqrt(v * v + u * u) / (2.0f * den);
}

float disparity(float x, float y) {
    const float hi = std::max(x, y), lo = std::min(x, y);
    if (hi == lo) return 0.0f;
    if (hi >= 1000.0f * lo) return 3.0f;
    return std::log10(hi / lo);
}

}  // namespace

namespace {

// The previous call's results of channel chn, handed out now (the model runs one granule ahead).
void hand_out_pending(PsyState& psy, int chn, int gr, MaskingResult masking_lr[2][2], MaskingResult masking_ms[2][2],
                      float pe[2], float pe_ms[2], float energy[4]) {
    energy[chn] = psy.pending_energy[chn];
    psy.handed_out[gr & 1][chn] = psy.pending_masking[chn];
    if (chn < 2) {
        pe[chn] = psy.pending_pe[chn];
        masking_lr[gr][chn] = psy.pending_masking[chn];
    } else {
        pe_ms[chn - 2] = psy.pending_pe[chn];
        masking_ms[gr][chn - 2] = psy.pending_masking[chn];
    }
}

// Unpredictability: lowest lines from the granule history, the rest from the
// three short windows of this granule.
void update_unpredictability(PsyState& psy, int chn, const float* e_line, const float (*e_short)[129]) {
    const float* X = psy.wsamp_l[chn & 1];
    for (int j = 0; j < 6; ++j) {
        History h{psy.prev_magnitude[chn][0][j], psy.prev_magnitude[chn][1][j], psy.prev_phase_a[chn][0][j],
                  psy.prev_phase_b[chn][0][j],   psy.prev_phase_a[chn][1][j],   psy.prev_phase_b[chn][1][j]};
        const float an = X[j];
        const float bn = j == 0 ? X[0] : X[1024 - j];
        psy.unpredictability[j] = unpredictability_of(h, std::sqrt(e_line[j]), an, bn);
        psy.prev_magnitude[chn][0][j] = h.r1;
        psy.prev_magnitude[chn][1][j] = h.r2;
        psy.prev_phase_a[chn][0][j] = h.ax1;
        psy.prev_phase_b[chn][0][j] = h.bx1;
        psy.prev_phase_a[chn][1][j] = h.ax2;
        psy.prev_phase_b[chn][1][j] = h.bx2;
    }
    // The windows are taken in time order: the last one is predicted from
    // the two before it (any other order makes a steady sine look noisy
    // unless its phase step happens to be a multiple of 2 pi / 3).
    const float* Y0 = psy.wsamp_s[chn & 1][0];
    const float* Y1 = psy.wsamp_s[chn & 1][1];
    const float* Y2 = psy.wsamp_s[chn & 1][2];
    for (int j = 6; j < psy.tonality_limit_index; ++j) {
        const int k = (j + 2) / 4;
        History h{std::sqrt(e_short[1][k]), std::sqrt(e_short[0][k]), Y1[k], Y1[256 - k], Y0[k], Y0[256 - k]};
        psy.unpredictability[j] = unpredictability_of(h, std::sqrt(e_short[2][k]), Y2[k], Y2[256 - k]);
    }
}

// Masking factor of a partition from its spread and its unpredictability-weighted spread.
float masking_factor(float c, float ct) {
    if (c > 0.0f && ct > 0.0f) {
        const float t = fast_log2(ct / c) * -0.2980532876407765f - 0.299f;
        return t < 0.0f ? 0.25118864f : t > 1.0f ? 0.015848932f : std::pow(10.0f, -(12.0f * t + 6.0f) / 10.0f);
    }
    return c > 0.0f ? 0.015848932f : 0.25118864f;  // perfectly predictable, or no signal
}

// Long-window partition energies eb[] and thresholds thr[] of channel chn
// (spreading, tonality, pre-echo control). Returns the perceptual entropy.
float long_partition_thresholds(PsyState& psy, const PsyModelConfig& cfg, int chn, const float* e_line, float* eb,
                                float* thr) {
    const int np = psy.partitions_long;
    float cw[kMaxPartitions];
    int line = 0;
    for (int b = 0; b < np; ++b) {
        float e = 0.0f, c = 0.0f;
        for (int i = 0; i < psy.partition_lines_l[b]; ++i, ++line) {
            e += e_line[line];
            c += e_line[line] * psy.unpredictability[line];
        }
        eb[b] = e;
        cw[b] = c;
    }
    float pe = 0.0f;
    const bool was_short = psy.pending_block_type[chn & 1] == 2;
    for (int b = 0; b < np; ++b) {
        const float* row = psy.spread_l + psy.spread_offset_l[b];
        const int lo = psy.spread_range_l[b][0], hi = psy.spread_range_l[b][1];
        float c = 0.0f, ct = 0.0f;
        for (int k = lo; k <= hi; ++k) {
            c += row[k - lo] * eb[k];
            ct += row[k - lo] * cw[k];
        }
        float f = std::min(masking_factor(c, ct), psy.min_value_l[b]);
        if (cfg.vbr_psy_flag && b > 5) {
            f = std::min(f, 1.8699422f * psy.psy_tuning.min_value[b / 2]);
            psy.psy_tuning.min_value[b] = f;
        }
        // Threshold with pre-echo control.
        const float x = c * f;
        float t = std::min(x, 2.0f * psy.spread_prev1[chn][b]);
        if (!was_short) t = std::min(t, 16.0f * psy.spread_prev2[chn][b]);
        psy.spread_prev2[chn][b] = psy.spread_prev1[chn][b];
        psy.spread_prev1[chn][b] = x;
        thr[b] = t;
        const float a = std::max(t, psy.ath.partition_l[b] * cfg.ath_level);
        if (a < eb[b]) pe += psy.partition_lines_l[b] * std::log(eb[b] / a);
    }
    return pe;
}

// Block switching from the spread of the short-window energies: raises pe
// and tells whether a long block may stay.
bool long_block_allowed(const float (*e_short)[129], float& pe) {
    float sw[3];
    for (int w = 0; w < 3; ++w) {
        float s = 0.0f;
        for (int k = 1; k <= 65; ++k) s += e_short[w][k];
        sw[w] = s;
    }
    const float lo = std::min({sw[0], sw[1], sw[2]});
    const float hi = std::max({sw[0], sw[1], sw[2]});
    if (lo < hi) pe = std::max(pe, 400.0f * std::log(hi / (lo + 1e-12f)));
    return !(pe > 3000.0f || hi > 30.0f * lo || (hi > 10.0f * lo && pe > 1000.0f));
}

// Left/right disparity of the allowed noise for the driver's stereo pre-check:
// long and short blocks, each at most 0.5.
void side_ratios(const PsyState& psy, float& ratio_long, float& ratio_short) {
    const MaskingResult& L = psy.pending_masking[0];
    const MaskingResult& R = psy.pending_masking[1];
    float sum = 0.0f;
    for (int sb = 5; sb < kLongBands; ++sb) sum += disparity(L.allowed_l[sb], R.allowed_l[sb]);
    ratio_long = std::min(0.5f, 0.7f * sum / (kLongBands - 5));
    sum = 0.0f;
    for (int sb = 3; sb < kShortBands; ++sb)
        for (int w = 0; w < 3; ++w) sum += disparity(L.allowed_s[sb][w], R.allowed_s[sb][w]);
    ratio_short = std::min(0.5f, 0.7f * sum / (3 * (kShortBands - 3)));
}

}  // namespace

int psy_model_veltro_run(PsyState& psy, const PsyModelConfig& cfg, const float* const buffer[2], int gr,
                         float& side_ratio, float& side_ratio_next, MaskingResult masking_lr[2][2],
                         MaskingResult masking_ms[2][2], float pe[2], float pe_ms[2], float energy[4],
                         int block_type[2]) {
    const int channels = cfg.coded_channels;
    const int numchn = cfg.joint_stereo ? 4 : channels;
    int long_allowed[2] = {1, 1};
    float e_line[513], e_short[3][129];
    float eb[kMaxPartitions], thr[kMaxPartitions];
    float es_b[kMaxPartitions], ts_b[kMaxPartitions];

    for (int chn = 0; chn < numchn; ++chn) {
        hand_out_pending(psy, chn, gr, masking_lr, masking_ms, pe, pe_ms, energy);
        compute_spectrum(psy, cfg.loudness && chn < 2, e_line, e_short, gr, chn, buffer);
        psy.pending_energy[chn] = psy.spectrum_energy[chn];
        update_unpredictability(psy, chn, e_line, e_short);

        float pe_chn = long_partition_thresholds(psy, cfg, chn, e_line, eb, thr);
        const bool long_ok = long_block_allowed(e_short, pe_chn);
        if (chn < 2) long_allowed[chn] = long_ok;
        psy.pending_pe[chn] = pe_chn;

        MaskingResult& out = psy.pending_masking[chn];
        sum_long_bands(psy, eb, thr, out);
        const float ath_scale = short_ath_scale(cfg);
        for (int w = 0; w < 3; ++w) {
            short_partition_thresholds(psy, ath_scale, chn, e_short[w], es_b, ts_b);
            sum_short_bands(psy, w, es_b, ts_b, 1.0f, out);
        }
    }

    stereo_thresholds(psy, cfg);

    float ratio_long = 0.0f, ratio_short = 0.0f;
    if (cfg.joint_stereo) side_ratios(psy, ratio_long, ratio_short);

    decide_block_types(psy, cfg, long_allowed, block_type);

    const bool all_short = block_type[0] == 2 && (channels == 1 || block_type[1] == 2);
    side_ratio = all_short ? psy.pending_side_ratio_short : psy.pending_side_ratio_long;
    psy.pending_side_ratio_short = ratio_short;
    psy.pending_side_ratio_long = ratio_long;
    side_ratio_next = ratio_long;
    return 0;
}

}  // namespace tuvo::enc
