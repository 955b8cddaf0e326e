// Per-frame encoder driver: model, ATH adjustment, filterbank, stereo
// decision, entropy smoothing, rate control, formatting and statistics.
#include "frame.h"

#include <algorithm>
#include <array>

#include "bitstream.h"
#include "config.h"
#include "filterbank.h"
#include "info_tag.h"
#include "input.h"
#include "loops.h"
#include "messages.h"
#include "psy.h"
#include "state.h"

namespace tuvo::enc {

namespace {

// Fills xr of every granule and coded channel of st.quant.l3_side from the
// analysis buffers (block types read from the granule records).
void filterbank_mdct(EncoderState& st, const float* left, const float* right) {
    FilterbankJob job;
    job.input[0] = left;
    job.input[1] = right;
    job.channels = st.cfg.coded_channels;
    job.granules = st.cfg.granules_per_frame;
    job.subband_gain = st.cfg.subband_gain.data();
    for (int gr = 0; gr < job.granules; ++gr)
        for (int ch = 0; ch < job.channels; ++ch) {
            auto& gi = st.quant.l3_side.granules[gr][ch];
            job.block_type[gr][ch] = gi.block_type;
            job.mixed_block_flag[gr][ch] = gi.mixed_block_flag;
            job.xr[gr][ch] = gi.xr.data();
        }
    filterbank_run(st.fb, job);
}

constexpr int kPrimeTail = 862;  // samples of the analysis buffer used to prime

constexpr float kPeFir[9] = {-0.10394349694252014f, -0.18920649588108063f, -0.21623599529266357f,
                             -0.1559150069952011f,  3.8980449615198e-17f,  0.23387250304222107f,
                             0.5045499801635742f,   0.7568249702453613f,   0.9354900121688843f};

// Fills the filterbank's overlap with the first samples of the stream, so
// that the first real frame sees a continuous signal.
void prime_filterbank(EncoderState& st, const float* left, const float* right) {
    const int granules = st.cfg.granules_per_frame;
    const int channels = st.cfg.coded_channels;
    std::array<std::array<float, 2 * 576 + kPrimeTail>, 2> prime{};
    const float* src[2] = {left, right};
    for (int ch = 0; ch < channels; ++ch)
        std::copy(src[ch], src[ch] + kPrimeTail, prime[ch].begin() + 576 * granules);
    for (int gr = 0; gr < granules; ++gr)
        for (int ch = 0; ch < channels; ++ch) st.quant.l3_side.granules[gr][ch].block_type = 2;
    filterbank_mdct(st, prime[0].data(), prime[1].data());
}

void count_frame(EncoderState& st) {
    auto& drv = st.drv;
    const int bi = std::clamp(st.drv.frame.bitrate_index, 0, 14);
    const int me = st.drv.frame.mode_extension & 3;
    drv.frames_by_rate_and_stereo[bi][4]++;
    drv.frames_by_rate_and_stereo[15][4]++;
    if (st.cfg.coded_channels == 2) {
        drv.frames_by_rate_and_stereo[bi][me]++;
        drv.frames_by_rate_and_stereo[15][me]++;
    }
    for (int gr = 0; gr < st.cfg.granules_per_frame; ++gr)
        for (int ch = 0; ch < st.cfg.coded_channels; ++ch) {
            const GranuleInfo& gi = st.quant.l3_side.granules[gr][ch];
            const int k = gi.mixed_block_flag ? 4 : std::clamp(gi.block_type, 0, 3);
            drv.blocks_by_rate_and_type[bi][k]++;
            drv.blocks_by_rate_and_type[bi][5]++;
            drv.blocks_by_rate_and_type[15][k]++;
            drv.blocks_by_rate_and_type[15][5]++;
        }
}

}  // namespace

const FrameDecisions& frame_decisions(const EncoderState& st) { return st.drv.frame; }

FrameOutput frame_output(EncoderState& st) { return FrameOutput{st.cfg, st.bs, st.resv, st.rg, st.seek}; }

int drain_stream(EncoderState& st) {
    return drain_bitstream(frame_output(st), frame_length_bits(st.cfg, frame_decisions(st)), st.quant.l3_side);
}

int frame_length_bits(const EncoderParams&, const EncoderState& st) {
    return frame_length_bits(st.cfg, frame_decisions(st));
}

int frame_length_bits(const EncoderParams& gfp) { return frame_length_bits(gfp, *gfp.state); }

void decide_padding(const EncoderParams&, EncoderState& st) {
    st.drv.frame.padding = 0;
    st.drv.padding_phase -= st.cfg.padding_step;
    if (st.drv.padding_phase < 0) {
        st.drv.padding_phase += st.cfg.output_rate;
        st.drv.frame.padding = 1;
    }
}

void ath_auto_adjust(EncoderParams& gfp, EncoderState& st) {
    AthRecord& ath = st.psy.ath;
    if (ath.adjust_type == 0) {
        ath.level_factor = 1.0f;
        return;
    }
    const auto& lp = st.psy.loudness_power;
    auto granule_loudness = [&](int gr) {
        return st.cfg.coded_channels == 2 ? lp[gr][0] + lp[gr][1] : 2.0f * lp[gr][0];
    };
    float peak = granule_loudness(0);
    if (st.cfg.granules_per_frame == 2) peak = std::max(peak, granule_loudness(1));
    peak *= 0.5f * ath.adjust_sensitivity_power;
    (void)gfp;
    if (peak <= 0.03125f) {
        const float limit = peak * 31.98f + 0.000625f;
        if (ath.level_factor >= limit) {
            ath.level_factor *= limit * 0.075f + 0.925f;
            if (ath.level_factor < limit) ath.level_factor = limit;
        } else if (ath.level_floor >= limit) {
            ath.level_factor = limit;
        } else if (ath.level_factor < ath.level_floor) {
            ath.level_factor = ath.level_floor;
        }
        ath.level_floor = limit;
    } else {
        if (ath.level_factor >= 1.0f) {
            ath.level_factor = 1.0f;
        } else if (ath.level_factor < ath.level_floor) {
            ath.level_factor = ath.level_floor;
        }
        ath.level_floor = 1.0f;
    }
}

void clear_histograms(EncoderState& st) {
    for (auto& row : st.drv.frames_by_rate_and_stereo) row.fill(0);
    for (auto& row : st.drv.blocks_by_rate_and_type) row.fill(0);
}

namespace {

// What the models read of the configuration and of the other stages this granule.
PsyModelConfig psy_model_config(const EncoderParams& gfp, const EncoderState& st) {
    const EncoderConfig& cfg = st.cfg;
    PsyModelConfig c;
    c.coded_channels = cfg.coded_channels;
    c.joint_stereo = cfg.mode == kJointStereo && c.coded_channels == 2;
    c.short_block_policy = cfg.short_block_policy;
    c.interchannel_ratio = cfg.interchannel_ratio > 0.0f ? cfg.interchannel_ratio : 0.0f;
    c.kp_ms_fix = cfg.kp_ms_fix > 0.0f ? cfg.kp_ms_fix : 0.0f;
    c.ath_level_adjust = cfg.ath_level_adjust;
    c.attack_threshold_lr = cfg.attack_threshold_lr > 0.0f ? cfg.attack_threshold_lr : 4.4f;
    c.attack_threshold_side = cfg.attack_threshold_side > 0.0f ? cfg.attack_threshold_side : 25.0f;
    c.decay = pre_echo_decay(cfg.rate_mode, st.resv.held_bits, st.resv.resv_max);
    c.mask_lowering = st.quant.mask_lowering;
    c.loudness = cfg.ath_adapt_threshold_type == 2 || cfg.ath_adapt_threshold_type < 0;
    c.vbr_psy_flag = st.psy.psy_tuning.vbr_psy_flag;
    c.tuning_file = st.psy.tuning_file ? st.psy.tuning_file : gfp.handle_tuning_table[0];
    return c;
}

// The KPVudarez model on one granule; a broken tuning file is reported.
int run_kp_model(const EncoderParams& gfp, EncoderState& st, const float* const buffer[2], int gr,
                 MaskingResult masking_lr[2][2], MaskingResult masking_ms[2][2], float pe[2], float pe_ms[2],
                 float energy[4], int block_type[2]) {
    const int r = psy_model_kp_run(st.psy, psy_model_config(gfp, st), buffer, gr, masking_lr, masking_ms, pe, pe_ms,
                                   energy, block_type);
    if (r == kPsyTuningBadChannel)
        report_error(st.cfg, "kpvudarez2: bad tuning file: expected channel letter '%c', found '%c'\n",
                     st.psy.tuning_expected, st.psy.tuning_found);
    if (r == kPsyTuningEnded)
        report_error(st.cfg, "kpvudarez2: tuning file ended early (channel '%c' needs a letter and %d values)\n",
                     st.psy.tuning_expected, st.psy.partitions_long);
    return r;
}

// What the models found in the frame, for the stereo decision and the rate control.
struct FrameAnalysis {
    MaskingResult masking_lr[2][2];
    MaskingResult masking_ms[2][2];
    float pe[2][2] = {};
    float pe_ms[2][2] = {};
    float side_energy_ratio[2] = {0.5f, 0.5f};
    float side_ratio_prev = 0.0f;  // last granule of the previous frame (Veltro model)
    float side_ratio_next = 0.0f;
};

// Block types and masking of every granule and channel from the model in use
// (long blocks and neutral entropy without one). kEncPsyModelFailed on a model failure.
int run_models(EncoderParams& gfp, EncoderState& st, const float* left, const float* right, FrameAnalysis& a) {
    const EncoderConfig& cfg = st.cfg;
    const int granules = cfg.granules_per_frame;
    const int channels = cfg.coded_channels;
    auto& records = st.quant.l3_side.granules;
    a.side_ratio_prev = st.drv.side_ratio[granules - 1];
    if (!cfg.psymodel_in_use) {
        for (int gr = 0; gr < granules; ++gr)
            for (int ch = 0; ch < channels; ++ch) {
                records[gr][ch].block_type = 0;
                records[gr][ch].mixed_block_flag = 0;
                a.pe[gr][ch] = kNeutralPe;
                a.pe_ms[gr][ch] = kNeutralPe;
            }
        return 0;
    }
    for (int gr = 0; gr < granules; ++gr) {
        const float* buffer[2] = {left + 576 * gr + 304, right + 576 * gr + 304};
        int block_type[2] = {0, 0};
        float energy[4] = {};
        float& side_ratio = st.drv.side_ratio[gr];
        const int r =
            cfg.psy_model_kind == 2
                ? run_kp_model(gfp, st, buffer, gr, a.masking_lr, a.masking_ms, a.pe[gr], a.pe_ms[gr], energy,
                               block_type)
                : psy_model_veltro_run(st.psy, psy_model_config(gfp, st), buffer, gr, side_ratio, a.side_ratio_next,
                                       a.masking_lr, a.masking_ms, a.pe[gr], a.pe_ms[gr], energy, block_type);
        if (r != 0) return kEncPsyModelFailed;
        if (cfg.mode == kJointStereo) {
            const float sum = energy[2] + energy[3];
            a.side_energy_ratio[gr] = sum > 0.0f ? energy[3] / sum : sum;
        }
        for (int ch = 0; ch < channels; ++ch) {
            records[gr][ch].block_type = block_type[ch];
            records[gr][ch].mixed_block_flag = 0;
        }
    }
    return 0;
}

// Mode extension of the frame: 2 (mid/side) when forced, or with joint stereo
// when both channels switch blocks alike and mid/side costs no more entropy
// (the Veltro model also asks for a small side share); else 0.
int decide_mode_extension(const EncoderConfig& cfg, const std::array<float, 2>& side_ratio, const FrameAnalysis& a,
                          const SideInfo& side) {
    if (cfg.ms_forced) return 2;
    if (cfg.mode != kJointStereo) return 0;
    const int granules = cfg.granules_per_frame;
    if (cfg.psy_model_kind == 1) {
        float avg, cur;
        if (granules == 1) {
            avg = (side_ratio[0] + a.side_ratio_prev + a.side_ratio_next) * 0.33f;
            cur = side_ratio[0];
        } else {
            avg = (side_ratio[0] + side_ratio[1] + a.side_ratio_prev + a.side_ratio_next) * 0.25f;
            cur = (side_ratio[0] + side_ratio[1]) * 0.5f;
        }
        if (!(avg < 0.35f && cur < 0.45f)) return 0;
    }
    float sum_lr = 0.0f, sum_ms = 0.0f;
    for (int gr = 0; gr < granules; ++gr)
        for (int ch = 0; ch < cfg.coded_channels; ++ch) {
            sum_lr += a.pe[gr][ch];
            sum_ms += a.pe_ms[gr][ch];
        }
    const auto& records = side.granules;
    const bool same_blocks = records[0][0].block_type == records[0][1].block_type &&
                             records[granules - 1][0].block_type == records[granules - 1][1].block_type;
    const float limit = cfg.psy_model_kind == 1 ? 1.07f * sum_lr : sum_lr;
    return same_blocks && sum_ms <= limit ? 2 : 0;
}

// CBR and ABR with the KPVudarez model: the frame's entropy scaled by the
// smoothed entropy of the last 19 frames.
void smooth_pe(const EncoderConfig& cfg, std::array<float, 19>& history, float (&pe)[2][2]) {
    const bool cbr_like = cfg.rate_mode == kCbr || cfg.rate_mode > 4;
    if (cfg.psy_model_kind != 2 || !(cbr_like || cfg.rate_mode == kAbr)) return;
    const int granules = cfg.granules_per_frame;
    const int channels = cfg.coded_channels;
    auto& h = history;
    for (int i = 0; i < 18; ++i) h[i] = h[i + 1];
    float total = 0.0f;
    for (int gr = 0; gr < granules; ++gr)
        for (int ch = 0; ch < channels; ++ch) total += pe[gr][ch];
    h[18] = total;
    float filtered = h[9];
    for (int i = 0; i < 9; ++i) filtered += kPeFir[i] * (h[i] + h[18 - i]);
    // Silence leaves nothing to smooth against.
    if (filtered > 0.0f) {
        const float factor = static_cast<float>(granules * channels) * 3350.0f / filtered;
        for (int gr = 0; gr < granules; ++gr)
            for (int ch = 0; ch < channels; ++ch) pe[gr][ch] *= factor;
    }
}

void run_rate_control(EncoderState& st, FrameAnalysis& a, bool ms) {
    float(&pe)[2][2] = ms ? a.pe_ms : a.pe;
    const MaskingResult(&masking)[2][2] = ms ? a.masking_ms : a.masking_lr;
    smooth_pe(st.cfg, st.drv.pe_history, pe);
    const RateControlView rc = rate_control_view(st);
    switch (st.cfg.rate_mode) {
        case kAbr: abr_frame_loop(rc, pe, a.side_energy_ratio, masking); break;
        case kVbrMt:
        case kVbrRh:
        case kVbrMtrh: vbr_frame_loop(rc, pe, a.side_energy_ratio, masking); break;
        default: cbr_frame_loop(rc, pe, a.side_energy_ratio, masking); break;
    }
}

}  // namespace

int encode_frame(EncoderParams& gfp, const float* left, const float* right, uint8_t* out, int out_size) {
    EncoderState& st = *gfp.state;
    const EncoderConfig& cfg = st.cfg;
    FrameDecisions& frame = st.drv.frame;
    if (right == nullptr) right = left;
    if (!st.drv.primed) {
        st.drv.primed = 1;
        prime_filterbank(st, left, right);
    }
    decide_padding(gfp, st);

    FrameAnalysis analysis;
    if (run_models(gfp, st, left, right, analysis) != 0) return kEncPsyModelFailed;
    ath_auto_adjust(gfp, st);
    filterbank_mdct(st, left, right);
    frame.mode_extension = decide_mode_extension(cfg, st.drv.side_ratio, analysis, st.quant.l3_side);
    run_rate_control(st, analysis, frame.mode_extension == 2);

    format_frame(gfp, st);
    const int written = copy_out(gfp, st, out, out_size, 1);
    if (gfp.info_tag_enabled) vbr_seek_table_add(cfg, st.seek, frame.bitrate_index);
    count_frame(st);
    return written;
}

}  // namespace tuvo::enc
