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
    const int bi = std::clamp(st.cfg.bitrate_index, 0, 14);
    const int me = st.cfg.mode_extension & 3;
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

FrameDecisions frame_decisions(const EncoderState& st) {
    FrameDecisions f;
    f.bitrate_index = st.cfg.bitrate_index;
    f.mode_extension = st.cfg.mode_extension;
    f.padding = st.drv.padding;
    return f;
}

FrameOutput frame_output(EncoderState& st) { return FrameOutput{st.cfg, st.bs, st.resv, st.rg, st.seek}; }

int drain_stream(EncoderState& st) {
    return drain_bitstream(frame_output(st), frame_length_bits(st.cfg, frame_decisions(st)), st.quant.l3_side);
}

int frame_length_bits(const EncoderParams&, const EncoderState& st) {
    return frame_length_bits(st.cfg, frame_decisions(st));
}

int frame_length_bits(const EncoderParams& gfp) { return frame_length_bits(gfp, *gfp.state); }

void decide_padding(const EncoderParams& gfp, EncoderState& st) {
    st.drv.padding = 0;
    st.drv.padding_phase -= st.cfg.padding_step;
    if (st.drv.padding_phase < 0) {
        st.drv.padding_phase += gfp.output_rate;
        st.drv.padding = 1;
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

int encode_frame(EncoderParams& gfp, const float* left, const float* right, uint8_t* out, int out_size) {
    EncoderState& st = *gfp.state;
    EncoderConfig& cfg = st.cfg;
    FrameDriverState& drv = st.drv;
    const int granules = cfg.granules_per_frame;
    const int channels = cfg.coded_channels;
    if (right == nullptr) right = left;

    MaskingResult masking_lr[2][2];
    MaskingResult masking_ms[2][2];
    float pe[2][2] = {};
    float pe_ms[2][2] = {};
    float side_energy_ratio[2] = {0.5f, 0.5f};
    float side_ratio_next = 0.0f;
    float energy[2][4] = {};

    if (!drv.primed) {
        drv.primed = 1;
        prime_filterbank(st, left, right);
    }

    decide_padding(gfp, st);
    const float side_ratio_prev = drv.side_ratio[granules - 1];

    auto& records = st.quant.l3_side.granules;
    if (!cfg.psymodel_in_use) {
        for (int gr = 0; gr < granules; ++gr)
            for (int ch = 0; ch < channels; ++ch) {
                records[gr][ch].block_type = 0;
                records[gr][ch].mixed_block_flag = 0;
                pe[gr][ch] = kNeutralPe;
                pe_ms[gr][ch] = kNeutralPe;
            }
    } else {
        for (int gr = 0; gr < granules; ++gr) {
            const float* buffer[2] = {left + 576 * gr + 304, right + 576 * gr + 304};
            int block_type_out[2] = {0, 0};
            const int r = gfp.psy_model_kind == 2
                              ? psy_model_kp(gfp, buffer, gr, drv.side_ratio[gr], side_ratio_next, masking_lr,
                                             masking_ms, pe[gr], pe_ms[gr], energy[gr], block_type_out)
                              : psy_model_veltro_run(st.psy, psy_model_config(gfp, st), buffer, gr,
                                                     drv.side_ratio[gr], side_ratio_next, masking_lr, masking_ms,
                                                     pe[gr], pe_ms[gr], energy[gr], block_type_out);
            if (r != 0) return kEncPsyModelFailed;
            if (gfp.mode == kJointStereo) {
                const float sum = energy[gr][2] + energy[gr][3];
                side_energy_ratio[gr] = sum > 0.0f ? energy[gr][3] / sum : sum;
            }
            for (int ch = 0; ch < channels; ++ch) {
                records[gr][ch].block_type = block_type_out[ch];
                records[gr][ch].mixed_block_flag = 0;
            }
        }
    }

    ath_auto_adjust(gfp, st);
    filterbank_mdct(st, left, right);

    cfg.mode_extension = 0;
    if (gfp.ms_forced) {
        cfg.mode_extension = 2;
    } else if (gfp.mode == kJointStereo) {
        bool pass = true;
        if (gfp.psy_model_kind == 1) {
            float avg, cur;
            if (granules == 1) {
                avg = (drv.side_ratio[0] + side_ratio_prev + side_ratio_next) * 0.33f;
                cur = drv.side_ratio[0];
            } else {
                avg = (drv.side_ratio[0] + drv.side_ratio[1] + side_ratio_prev + side_ratio_next) * 0.25f;
                cur = (drv.side_ratio[0] + drv.side_ratio[1]) * 0.5f;
            }
            pass = avg < 0.35f && cur < 0.45f;
        }
        if (pass) {
            float sum_lr = 0.0f, sum_ms = 0.0f;
            for (int gr = 0; gr < granules; ++gr)
                for (int ch = 0; ch < channels; ++ch) {
                    sum_lr += pe[gr][ch];
                    sum_ms += pe_ms[gr][ch];
                }
            const bool same_blocks = records[0][0].block_type == records[0][1].block_type &&
                                     records[granules - 1][0].block_type == records[granules - 1][1].block_type;
            const float limit = gfp.psy_model_kind == 1 ? 1.07f * sum_lr : sum_lr;
            if (same_blocks && sum_ms <= limit) cfg.mode_extension = 2;
        }
    }

    const bool ms = cfg.mode_extension == 2;
    float (&pe_use)[2][2] = ms ? pe_ms : pe;
    MaskingResult (&masking_use)[2][2] = ms ? masking_ms : masking_lr;

    const bool cbr_like = gfp.rate_mode == kCbr || gfp.rate_mode > 4;
    if (gfp.psy_model_kind == 2 && (cbr_like || gfp.rate_mode == kAbr)) {
        auto& h = drv.pe_history;
        for (int i = 0; i < 18; ++i) h[i] = h[i + 1];
        float total = 0.0f;
        for (int gr = 0; gr < granules; ++gr)
            for (int ch = 0; ch < channels; ++ch) total += pe_use[gr][ch];
        h[18] = total;
        float filtered = h[9];
        for (int i = 0; i < 9; ++i) filtered += kPeFir[i] * (h[i] + h[18 - i]);
        // Silence leaves nothing to smooth against.
        if (filtered > 0.0f) {
            const float factor = static_cast<float>(granules * channels) * 3350.0f / filtered;
            for (int gr = 0; gr < granules; ++gr)
                for (int ch = 0; ch < channels; ++ch) pe_use[gr][ch] *= factor;
        }
    }

    if (gfp.rate_mode == kAbr)
        abr_frame_loop(gfp, st, pe_use, side_energy_ratio, masking_use);
    else if (gfp.rate_mode == kVbrMt || gfp.rate_mode == kVbrRh || gfp.rate_mode == kVbrMtrh)
        vbr_frame_loop(gfp, st, pe_use, side_energy_ratio, masking_use);
    else
        cbr_frame_loop(gfp, st, pe_use, side_energy_ratio, masking_use);

    format_frame(gfp, st);
    const int written = copy_out(gfp, st, out, out_size, 1);

    if (gfp.info_tag_enabled) vbr_seek_table_add(cfg, st.seek, cfg.bitrate_index);
    count_frame(st);
    return written;
}

}  // namespace tuvo::enc
