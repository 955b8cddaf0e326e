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
#include "pipeline.h"
#include "psy.h"
#include "state.h"

namespace tuvo::enc {

namespace {

// Fills the spectra of every granule and coded channel of `a` from the
// analysis buffers, by its block types.
void filterbank_mdct(EncoderState& st, const float* left, const float* right, FrameAhead& a) {
    FilterbankJob job;
    job.input[0] = left;
    job.input[1] = right;
    job.channels = st.cfg.coded_channels;
    job.granules = st.cfg.granules_per_frame;
    job.subband_gain = st.cfg.subband_gain.data();
    for (int gr = 0; gr < job.granules; ++gr)
        for (int ch = 0; ch < job.channels; ++ch) {
            job.block_type[gr][ch] = a.block_type[gr][ch];
            // The job carries pointers into `a`, so the spectra land directly in the frame's
            // record. The overlap between calls lives in `st.fb`, which is why frames have to pass
            // through here in stream order.
            job.xr[gr][ch] = a.xr[gr][ch].data();
        }
    filterbank_run(st.fb, job);
}

constexpr int kPrimeTail = 862;  // samples of the analysis buffer used to prime

// One half of a symmetric 19-tap filter: smooth_pe applies weight i to both h[i] and h[18 - i],
// and the middle frame h[9] has an implied weight of 1. Together the taps sum to about 4.531.
constexpr float kPeFir[9] = {-0.10394349694252014f, -0.18920649588108063f, -0.21623599529266357f,
                             -0.1559150069952011f,  3.8980449615198e-17f,  0.23387250304222107f,
                             0.5045499801635742f,   0.7568249702453613f,   0.9354900121688843f};

// Fills the filterbank's overlap with the first samples of the stream, so
// that the first real frame sees a continuous signal.
void prime_filterbank(EncoderState& st, const float* left, const float* right, FrameAhead& scratch) {
    const int granules = st.cfg.granules_per_frame;
    const int channels = st.cfg.coded_channels;
    // Zeroed, so the stream's first samples follow a stretch of silence. With two granules the
    // copy starts at 1152 and ends at 2014, exactly the array's length; with one it starts at 576
    // and ends at 1438.
    std::array<std::array<float, 2 * 576 + kPrimeTail>, 2> prime{};
    const float* src[2] = {left, right};
    for (int ch = 0; ch < channels; ++ch)
        std::copy(src[ch], src[ch] + kPrimeTail, prime[ch].begin() + 576 * granules);
    // The block types and spectra written to `scratch` are throwaway. What stays is the overlap in
    // `st.fb`; analyse_frame fills the record again for the real frame.
    for (int gr = 0; gr < granules; ++gr)
        for (int ch = 0; ch < channels; ++ch) scratch.block_type[gr][ch] = 2;
    filterbank_mdct(st, prime[0].data(), prime[1].data(), scratch);
}

void count_frame(EncoderState& st) {
    auto& drv = st.drv;
    // Row 15 holds the totals, so the index is kept to 0..14 before it selects a row. A stereo
    // frame of index 9, mode extension 2 and two granules adds 1 to columns 4 and 2 of rows 9 and
    // 15, and 4 to column 5 of the same rows in the block histogram.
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
            // Column 4 takes mixed blocks whatever their block type, so columns 0..3 count unmixed
            // blocks and column 5 is the sum of the other five.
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
    // The length comes from the decisions still held in `st.drv.frame`, so this has to run before
    // another frame's padding or bitrate replaces them.
    return drain_bitstream(frame_output(st), frame_length_bits(st.cfg, frame_decisions(st)), st.quant.l3_side);
}

int frame_length_bits(const EncoderParams&, const EncoderState& st) {
    return frame_length_bits(st.cfg, frame_decisions(st));
}

int frame_length_bits(const EncoderParams& gfp) { return frame_length_bits(gfp, *gfp.state); }

void decide_padding(const EncoderParams&, EncoderState& st) {
    st.drv.frame.padding = 0;
    // An error accumulator: padded frames come up in the proportion padding_step / output_rate.
    // With a step of 42300 at 44100 and phase 0, the first frame goes to -42300, wraps to 1800 and
    // is padded. The phase gains 1800 per padded frame, so after 24 of them it is 43200, and the
    // 25th frame leaves 900 without padding. Call it once per frame, or the pattern drifts.
    st.drv.padding_phase -= st.cfg.padding_step;
    if (st.drv.padding_phase < 0) {
        st.drv.padding_phase += st.cfg.output_rate;
        st.drv.frame.padding = 1;
    }
}

namespace {

// One frame of the ATH level adjustment to the loudness of the frame.
void ath_level_step(const AthRecord& ath, const EncoderConfig& cfg, const float (&lp)[2][2], float& level,
                    float& floor) {
    // With the adjustment off the level is pinned to 1 and `floor` is left as it was.
    if (ath.adjust_type == 0) {
        level = 1.0f;
        return;
    }
    // A single channel is doubled to stand for two, so the 0.5 below gives mono and stereo the
    // same scale.
    auto granule_loudness = [&](int gr) { return cfg.coded_channels == 2 ? lp[gr][0] + lp[gr][1] : 2.0f * lp[gr][0]; };
    float peak = granule_loudness(0);
    if (cfg.granules_per_frame == 2) peak = std::max(peak, granule_loudness(1));
    peak *= 0.5f * ath.adjust_sensitivity_power;
    // The two branches meet here: at a peak of 0.03125 the limit is 0.03125 * 31.98 + 0.000625 =
    // 1, the full level the louder branch works towards.
    if (peak <= 0.03125f) {
        const float limit = peak * 31.98f + 0.000625f;
        if (level >= limit) {
            // The level falls gradually and stops at the limit. The quieter the frame, the faster
            // the fall: a limit near 0 takes off about 7.5% per frame, a limit of 0.5 takes off
            // 3.75%.
            level *= limit * 0.075f + 0.925f;
            if (level < limit) level = limit;
        } else if (floor >= limit) {
            // Here the level is below the limit. It rises at once only as far as the lower of this
            // frame's limit and the previous one's, which `floor` still holds, so a single louder
            // frame can't lift it all the way.
            level = limit;
        } else if (level < floor) {
            level = floor;
        }
        floor = limit;
    } else {
        if (level >= 1.0f) {
            level = 1.0f;
        } else if (level < floor) {
            level = floor;
        }
        // The next loud frame finds a floor of 1 and goes to full level. From level 0.2 and floor
        // 0.1, the first loud frame keeps 0.2 and the second gives 1.
        floor = 1.0f;
    }
}

}  // namespace

void ath_auto_adjust(EncoderParams&, EncoderState& st) {
    // Works on the coding stage's level and floor in `st.psy.ath`. code_frame replaces both with
    // the values the analysis stage recorded for its frame.
    ath_level_step(st.psy.ath, st.cfg, st.psy.loudness_power, st.psy.ath.level_factor, st.psy.ath.level_floor);
}

void clear_histograms(EncoderState& st) {
    for (auto& row : st.drv.frames_by_rate_and_stereo) row.fill(0);
    for (auto& row : st.drv.blocks_by_rate_and_type) row.fill(0);
}

namespace {

// What the coding stage adds to the model's configuration: the pre-echo
// exponent from the reservoir's fill and the loops' mask lowering.
PsyModelConfig coding_config(const EncoderState& st, PsyModelConfig c) {
    // `c` is a copy, so the record's own configuration stays as analysed. The reservoir fill
    // changes as frames are coded, so the decay has to be computed when the frame is coded, not
    // when an earlier stage prepared it.
    c.decay = pre_echo_decay(st.cfg.rate_mode, st.resv.held_bits, st.resv.resv_max);
    c.mask_lowering = st.quant.mask_lowering;
    return c;
}

// The KPVudarez model's analysis of one granule; a broken tuning file stops the frame.
bool analyse_kp_granule(EncoderState& st, const float* const buffer[2], int gr, FrameAhead& a) {
    const int r = psy_kp_analyse(st.psy, a.model, buffer, gr, a.kp[gr]);
    if (r == 0) return true;
    a.status = kEncPsyModelFailed;
    a.model_error = r;
    // The letters go into the record with the error code, because report_model_failure prints them
    // later, when this frame's turn to be coded comes.
    a.tuning_expected = st.psy.tuning_expected;
    a.tuning_found = st.psy.tuning_found;
    return false;
}

// Block types and the model's analysis of every granule and channel (long
// blocks and neutral entropy without a model). The Veltro model runs whole
// here: it never runs ahead of the coding stage, so its decay and mask
// lowering are the coding stage's current ones.
void run_model_analysis(EncoderState& st, const float* left, const float* right, FrameAhead& a) {
    const EncoderConfig& cfg = st.cfg;
    const int granules = cfg.granules_per_frame;
    const int channels = cfg.coded_channels;
    if (!cfg.psymodel_in_use) {
        for (int gr = 0; gr < granules; ++gr)
            for (int ch = 0; ch < channels; ++ch) {
                a.block_type[gr][ch] = 0;
                a.pe[gr][ch] = kNeutralPe;
                a.pe_ms[gr][ch] = kNeutralPe;
            }
        return;
    }
    const bool kp = cfg.psy_model_kind == 2;
    // Must be read before the loop: the Veltro run is handed `st.drv.side_ratio[gr]` to fill, and
    // until then the last entry still belongs to the previous frame.
    if (!kp) a.side_ratio_prev = st.drv.side_ratio[granules - 1];
    for (int gr = 0; gr < granules; ++gr) {
        // Each granule's window starts 304 samples past its own start: 304 for the first granule
        // and 880 for the second.
        const float* buffer[2] = {left + 576 * gr + 304, right + 576 * gr + 304};
        int block_type[2] = {0, 0};
        float energy[4] = {};
        if (kp) {
            // A failure leaves the record partly filled. That is acceptable because analyse_frame
            // and code_frame both stop on a nonzero status before using the rest.
            if (!analyse_kp_granule(st, buffer, gr, a)) return;
            for (int ch = 0; ch < 4; ++ch) energy[ch] = a.kp[gr].energy[ch];
            block_type[0] = a.kp[gr].block_type[0];
            block_type[1] = a.kp[gr].block_type[1];
        } else if (psy_model_veltro_run(st.psy, coding_config(st, a.model), buffer, gr, st.drv.side_ratio[gr],
                                        a.side_ratio_next, a.masking_lr, a.masking_ms, a.pe[gr], a.pe_ms[gr], energy,
                                        block_type) != 0) {
            a.status = kEncPsyModelFailed;
            return;
        }
        if (cfg.mode == kJointStereo) {
            const float sum = energy[2] + energy[3];
            // Share of entry 3 in the sum of entries 2 and 3: energies 3 and 1 give 0.25. A silent
            // granule gives 0 instead of dividing by zero.
            a.side_energy_ratio[gr] = sum > 0.0f ? energy[3] / sum : sum;
        }
        for (int ch = 0; ch < channels; ++ch) a.block_type[gr][ch] = block_type[ch];
    }
}

// What the models found in the frame, for the stereo decision and the rate control.
struct FrameAnalysis {
    MaskingResult masking_lr[2][2];
    MaskingResult masking_ms[2][2];
    float pe[2][2] = {};
    float pe_ms[2][2] = {};
};

// The coding stage's part of the models: the KPVudarez model's finish of
// each granule, or the records the analysis stage made.
void finish_models(EncoderState& st, const FrameAhead& ahead, FrameAnalysis& a) {
    const EncoderConfig& cfg = st.cfg;
    if (!cfg.psymodel_in_use || cfg.psy_model_kind != 2) {
        // The 2x2 arrays are contiguous, so four elements from the first cover both granules and
        // both channels; entries beyond the configured counts are copied too.
        std::copy(&ahead.masking_lr[0][0], &ahead.masking_lr[0][0] + 4, &a.masking_lr[0][0]);
        std::copy(&ahead.masking_ms[0][0], &ahead.masking_ms[0][0] + 4, &a.masking_ms[0][0]);
        std::copy(&ahead.pe[0][0], &ahead.pe[0][0] + 4, &a.pe[0][0]);
        std::copy(&ahead.pe_ms[0][0], &ahead.pe_ms[0][0] + 4, &a.pe_ms[0][0]);
        return;
    }
    // Built once for the frame, so both granules are finished with the same decay and mask
    // lowering; the reservoir doesn't move until rate control runs.
    const PsyModelConfig model = coding_config(st, ahead.model);
    for (int gr = 0; gr < cfg.granules_per_frame; ++gr)
        psy_kp_finish(st.psy, model, ahead.kp[gr], gr, a.masking_lr, a.masking_ms, a.pe[gr], a.pe_ms[gr]);
}

// Prints for the two tuning file errors. A Veltro failure leaves model_error at 0, so it reaches
// the caller through the status alone.
void report_model_failure(const EncoderState& st, const FrameAhead& a) {
    if (a.model_error == kPsyTuningBadChannel)
        report_error(st.cfg, "kpvudarez2: bad tuning file: expected channel letter '%c', found '%c'\n",
                     a.tuning_expected, a.tuning_found);
    if (a.model_error == kPsyTuningEnded)
        report_error(st.cfg, "kpvudarez2: tuning file ended early (channel '%c' needs a letter and %d values)\n",
                     a.tuning_expected, st.psy.partitions_long);
}

// Mode extension of the frame: 2 (mid/side) when forced, or with joint stereo
// when both channels switch blocks alike and mid/side costs no more entropy
// (the Veltro model also asks for a small side share); else 0.
int decide_mode_extension(const EncoderConfig& cfg, const std::array<float, 2>& side_ratio, const FrameAnalysis& a,
                          const FrameAhead& ahead) {
    // Tested before the mode, so forcing takes effect outside joint stereo as well.
    if (cfg.ms_forced) return 2;
    if (cfg.mode != kJointStereo) return 0;
    const int granules = cfg.granules_per_frame;
    if (cfg.psy_model_kind == 1) {
        float avg, cur;
        if (granules == 1) {
            // The previous and next ratios smooth the decision over time. With one granule, ratios
            // 0.2, 0.4 and 0.3 average to 0.297, and the current 0.4 is below 0.45, so mid/side
            // stays possible; a current ratio of 0.5 would rule it out whatever the average.
            avg = (side_ratio[0] + ahead.side_ratio_prev + ahead.side_ratio_next) * 0.33f;
            cur = side_ratio[0];
        } else {
            avg = (side_ratio[0] + side_ratio[1] + ahead.side_ratio_prev + ahead.side_ratio_next) * 0.25f;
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
    const auto& bt = ahead.block_type;
    // With one granule both comparisons look at the same granule; with two, each granule must
    // match across channels.
    const bool same_blocks = bt[0][0] == bt[0][1] && bt[granules - 1][0] == bt[granules - 1][1];
    // The Veltro model tolerates 7% more entropy: with 2000 for left/right the limit is 2140, so
    // 2100 for mid/side passes here but fails with the other model. Equal sums choose mid/side.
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
    // Oldest first: the history moves down one place and this frame's total enters at h[18].
    // Frames that return above leave the history untouched.
    for (int i = 0; i < 18; ++i) h[i] = h[i + 1];
    float total = 0.0f;
    for (int gr = 0; gr < granules; ++gr)
        for (int ch = 0; ch < channels; ++ch) total += pe[gr][ch];
    h[18] = total;
    // The filter is centred on h[9], nine frames back, so a sudden change in entropy works its way
    // into the factor over several frames.
    float filtered = h[9];
    for (int i = 0; i < 9; ++i) filtered += kPeFir[i] * (h[i] + h[18 - i]);
    // Silence leaves nothing to smooth against.
    if (filtered > 0.0f) {
        // A steady entropy is brought to about 739 per granule and channel, whatever its level:
        // 3350 / 4.531. A constant 700 gives a factor of about 1.056. The loudness of single
        // granules relative to each other is kept, since the whole frame shares one factor.
        const float factor = static_cast<float>(granules * channels) * 3350.0f / filtered;
        for (int gr = 0; gr < granules; ++gr)
            for (int ch = 0; ch < channels; ++ch) pe[gr][ch] *= factor;
    }
}

void run_rate_control(EncoderState& st, FrameAnalysis& a, const FrameAhead& ahead, bool ms) {
    // A reference, so smooth_pe scales in place the same values the loops read. The history
    // therefore takes left/right or mid/side totals, depending on each frame's decision.
    float(&pe)[2][2] = ms ? a.pe_ms : a.pe;
    const MaskingResult(&masking)[2][2] = ms ? a.masking_ms : a.masking_lr;
    smooth_pe(st.cfg, st.drv.pe_history, pe);
    const RateControlView rc = rate_control_view(st);
    switch (st.cfg.rate_mode) {
        case kAbr: abr_frame_loop(rc, pe, ahead.side_energy_ratio, masking); break;
        case kVbrMt:
        case kVbrRh:
        case kVbrMtrh: vbr_frame_loop(rc, pe, ahead.side_energy_ratio, masking); break;
        default: cbr_frame_loop(rc, pe, ahead.side_energy_ratio, masking); break;
    }
}

}  // namespace

PsyModelConfig analysis_config(const EncoderParams& gfp, const EncoderState& st) {
    const EncoderConfig& cfg = st.cfg;
    PsyModelConfig c;
    c.coded_channels = cfg.coded_channels;
    // Joint stereo needs two coded channels, whatever the configured mode.
    c.joint_stereo = cfg.mode == kJointStereo && c.coded_channels == 2;
    c.short_block_policy = cfg.short_block_policy;
    c.interchannel_ratio = cfg.interchannel_ratio > 0.0f ? cfg.interchannel_ratio : 0.0f;
    c.kp_ms_fix = cfg.kp_ms_fix > 0.0f ? cfg.kp_ms_fix : 0.0f;
    c.ath_level_adjust = cfg.ath_level_adjust;
    // Zero or negative thresholds mean "not set" and take the defaults 4.4 and 25, whereas the two
    // ratios above fall back to 0.
    c.attack_threshold_lr = cfg.attack_threshold_lr > 0.0f ? cfg.attack_threshold_lr : 4.4f;
    c.attack_threshold_side = cfg.attack_threshold_side > 0.0f ? cfg.attack_threshold_side : 25.0f;
    c.loudness = cfg.ath_adapt_threshold_type == 2 || cfg.ath_adapt_threshold_type < 0;
    c.vbr_psy_flag = st.psy.psy_tuning.vbr_psy_flag;
    c.tuning_file = st.psy.tuning_file ? st.psy.tuning_file : gfp.handle_tuning_table[0];
    return c;
}

void analyse_frame(EncoderState& st, const float* left, const float* right, FrameAhead& a) {
    AnalysisState& ahead = st.ahead;
    // With no right buffer both pointers use the left one, because the model and filterbank code
    // offsets and passes on both without checking.
    if (right == nullptr) right = left;
    // Runs once per stream and before anything else is stored in `a`, since priming uses the
    // record as scratch space.
    if (!ahead.primed) {
        ahead.primed = 1;
        prime_filterbank(st, left, right, a);
    }
    // Records are reused from frame to frame, so an earlier failure has to be cleared here.
    a.status = 0;
    a.model_error = 0;
    // The model sees the level left by the previous frame; this frame's adjustment follows below,
    // once the model has run.
    a.model.ath_level = ahead.ath_level;
    run_model_analysis(st, left, right, a);
    // On failure the level and the filterbank overlap don't advance, and the record keeps old
    // spectra, which code_frame won't read.
    if (a.status != 0) return;
    ath_level_step(st.psy.ath, st.cfg, st.psy.loudness_power, ahead.ath_level, ahead.ath_floor);
    a.ath_level_coded = ahead.ath_level;
    a.ath_floor = ahead.ath_floor;
    // Comes after the model because the transform of each granule depends on the block types just
    // chosen.
    filterbank_mdct(st, left, right, a);
}

int code_frame(EncoderParams& gfp, EncoderState& st, const FrameAhead& ahead, uint8_t* out, int out_size) {
    const EncoderConfig& cfg = st.cfg;
    FrameDecisions& frame = st.drv.frame;
    ++gfp.frames_encoded;
    // Done before the status check, so a failed frame still counts as encoded and moves the
    // padding phase on.
    decide_padding(gfp, st);
    if (ahead.status != 0) {
        report_model_failure(st, ahead);
        return ahead.status;
    }
    FrameAnalysis analysis;
    finish_models(st, ahead, analysis);
    // Set after the model's finish and before rate control: the finish runs with the previous
    // frame's levels in `st.psy.ath`, the loops with this frame's.
    st.psy.ath.level_factor = ahead.ath_level_coded;
    st.psy.ath.level_floor = ahead.ath_floor;
    for (int gr = 0; gr < cfg.granules_per_frame; ++gr)
        for (int ch = 0; ch < cfg.coded_channels; ++ch) {
            GranuleInfo& gi = st.quant.l3_side.granules[gr][ch];
            gi.block_type = ahead.block_type[gr][ch];
            gi.mixed_block_flag = 0;
            gi.xr = ahead.xr[gr][ch];
        }
    // Has to precede rate control, which picks the mid/side or left/right entropy and masking by
    // it.
    frame.mode_extension = decide_mode_extension(cfg, st.drv.side_ratio, analysis, ahead);
    run_rate_control(st, analysis, ahead, frame.mode_extension == 2);

    format_frame(gfp, st);
    const int written = copy_out(gfp, st, out, out_size, 1);
    if (gfp.info_tag_enabled) vbr_seek_table_add(cfg, st.seek, frame.bitrate_index);
    // Counted after rate control, because ABR and VBR settle the bitrate index there. A negative
    // result from copy_out is returned only after the frame has entered the statistics.
    count_frame(st);
    return written;
}

int encode_frame(EncoderParams& gfp, const float* left, const float* right, uint8_t* out, int out_size) {
    EncoderState& st = *gfp.state;
    // Frames still held by a pipeline are older than this one, so their bytes go out first and the
    // new frame is appended behind them in what remains of `out`.
    int written = pipeline_drain(gfp, st, out, out_size);
    if (written < 0) return written;
    FrameAhead& a = st.pipe.in_line;
    a.model = analysis_config(gfp, st);
    analyse_frame(st, left, right, a);
    const int r = code_frame(gfp, st, a, out + written, remaining_capacity(out_size, written));
    return r < 0 ? r : written + r;
}

}  // namespace tuvo::enc
