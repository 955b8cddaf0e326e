// Psychoacoustic model state: partitions, spreading, ATH, per-channel model
// memory and the two model entry points.
#pragma once
#include <cstdint>
#include <cstdio>

#include "psy_types.h"

namespace tuvo {
struct EncoderParams;
struct EncoderSettings;
}

namespace tuvo::enc {

struct EncoderConfig;
struct EncoderState;
struct ScalefactorBandTable;

constexpr int kMaxPartitions = 64;
constexpr int kShortSpreadLanes = 4;
constexpr int kLongSpreadLanes = 8;
constexpr int kLongSpreadGroups = kMaxPartitions / kLongSpreadLanes;
constexpr int kLongSpreadMaxShift = 15;  // the lane form reads two vectors of columns
constexpr int kPsfbParts = 6;  // band 21 (long) and band 12 (short) are split into 6 parts

// In-place Hartley transform of 2n points.
using FhtRoutine = void (*)(float* data, int n);

// Absolute threshold of hearing and its automatic level adjustment.
struct AthRecord {
    // Auto-adjustment (set by enc_init_params, run by the frame driver).
    int adjust_type = 0;
    float adjust_sensitivity_power = 1.0f;
    float level_factor = 0.0f;  // current adjustment factor; 0.01 after psy_init
    float level_floor = 0.0f;   // 1.0 after psy_init
    float decay = 0.0f;

    // ATH energy per long partition, and per short partition (short windows use
    // their own 256-point lines rather than borrowing the long values).
    float partition_l[kMaxPartitions] = {};
    float partition_s[kMaxPartitions] = {};
    float loudness_weight[512] = {};  // equal-loudness weighting, sums to 1

    // Per scalefactor band (filled by the quantizer set-up).
    float long_band_ath[kLongBands] = {};
    float short_band_ath[kShortBands] = {};
    float psfb21_ath[kPsfbParts] = {};
    float psfb12_ath[kPsfbParts] = {};
    float floor_db = 0.0f;
};

// Tunables of the models set from the configuration.
struct PsyTuning {
    float masking_adjust_db = 0.0f;
    float masking_adjust_short_db = 0.0f;
    int vbr_psy_flag = 0;
    float tonality_limit_hz = 0.0f;
    float min_value[kMaxPartitions] = {};  // per-partition minimum masking (adapted in VBR)
};

struct PsyState {
    AthRecord ath;
    PsyTuning psy_tuning;
    // Open --kpvudarez2 tuning file (owned by the caller, closed by enc_close); null when none.
    std::FILE* tuning_file = nullptr;

    // ---- configuration-derived tables (psy_init) ----
    int partitions_long = 0;
    int partitions_short = 0;
    int partition_lines_l[kMaxPartitions] = {};
    int partition_lines_s[kMaxPartitions] = {};
    float partition_lines_inv[kMaxPartitions] = {};
    float partition_bark_l[kMaxPartitions] = {};
    float partition_bark_s[kMaxPartitions] = {};
    float partition_width_l[kMaxPartitions] = {};
    float partition_width_s[kMaxPartitions] = {};

    // Spreading rows stored packed from the first to the last non-zero column;
    // row b starts at spread_offset_*[b] and covers columns spread_range_*[b][0..1].
    float spread_l[kMaxPartitions * kMaxPartitions] = {};
    float spread_s[kMaxPartitions * kMaxPartitions] = {};
    int spread_offset_l[kMaxPartitions] = {};
    int spread_offset_s[kMaxPartitions] = {};
    int spread_range_l[kMaxPartitions][2] = {};
    int spread_range_s[kMaxPartitions][2] = {};

    // The short rows again, four partitions side by side (kShortSpreadLanes):
    // per group of four, one entry per column from the group's first to its
    // last, each lane's coefficient and mask (all ones inside the lane's row).
    // The group's sums then run in one vector, each lane in its row's order.
    float spread_s_lanes[kMaxPartitions * kMaxPartitions] = {};
    uint32_t spread_s_lane_mask[kMaxPartitions * kMaxPartitions] = {};
    int spread_s_group_offset[kMaxPartitions / kShortSpreadLanes] = {};
    int spread_s_group_columns[kMaxPartitions / kShortSpreadLanes][2] = {};

    // The long rows again for the vector spreading, eight partitions side by
    // side (kLongSpreadLanes) in groups stepped together: per step s, group g
    // and lane j, at (s * groups + g) * 8 + j, the coefficient of the lane's
    // row at its column s (0 past the row's end) and whether that column is a
    // near or a far neighbour (masks, none past the end). Lane j's row starts
    // at its group's first column plus its shift, so that a step's columns
    // come from two contiguous vectors.
    float spread_l_lanes[kMaxPartitions * kMaxPartitions] = {};
    uint32_t spread_l_lane_near[kMaxPartitions * kMaxPartitions] = {};
    uint32_t spread_l_lane_far[kMaxPartitions * kMaxPartitions] = {};
    int spread_l_lane_steps = 0;                       // of the longest row
    int spread_l_group_steps[kLongSpreadGroups] = {};  // of each group's longest row
    int spread_l_group_column[kLongSpreadGroups] = {};
    int32_t spread_l_lane_shift[kLongSpreadGroups][kLongSpreadLanes] = {};

    int band_partition_l[kLongBands] = {};
    int band_partition_s[kShortBands] = {};
    int band_mid_partition_l[kLongBands] = {};
    int band_mid_partition_s[kShortBands] = {};
    float ms_level_diff_l[kLongBands] = {};
    float ms_level_diff_s[kShortBands] = {};

    float min_value_l[kMaxPartitions] = {};
    float short_snr[kMaxPartitions] = {};
    int tonality_limit_index = 0;
    float decay_step = 0.0f;
    float addition_limit_near = 0.0f;
    float addition_limit = 0.0f;
    float addition_limit_ath = 0.0f;

    // ---- FFT ----
    FhtRoutine fht = nullptr;
    float fft_window[1024] = {};
    float fft_window_s[128] = {};
    // Transforms of the current granule: slots 0/1 hold L/R, then M/S in place.
    float wsamp_l[2][1024] = {};
    float wsamp_s[2][3][256] = {};
    float spectrum_energy[4] = {};
    float loudness_power[2][2] = {};  // [granule][channel], lags one granule
    float loudness_saved[2] = {};

    // ---- per-channel model memory (index 0..3 = L, R, M, S) ----
    MaskingResult pending_masking[4];
    float pending_energy[4] = {};
    float spread_prev1[4][kMaxPartitions] = {};
    float spread_prev2[4][kMaxPartitions] = {};
    float short_spread_prev1[4][kMaxPartitions] = {};
    float short_spread_prev2[4][kMaxPartitions] = {};
    float prev_subblock_peaks[4][9] = {};
    int prev_attack[4] = {};
    float attack_hpf[2][576] = {};
    int pending_block_type[2] = {};

    // Records handed to the coder for the current frame, per granule and
    // channel (L, R, M, S), kept for analysis tools.
    MaskingResult handed_out[2][4];

    // Channel letter expected and found when the tuning file was rejected.
    char tuning_expected = 0;
    char tuning_found = 0;

    // Last attack ratios seen per channel (12 per granule), for diagnostics and tests.
    float last_attack_ratio[4][12] = {};

    // ---- second model (predictability based) ----
    // Lines 0..5 keep a two-granule history of magnitude and Hartley pair.
    float prev_magnitude[4][2][6] = {};
    float prev_phase_a[4][2][6] = {};
    float prev_phase_b[4][2][6] = {};
    float unpredictability[513] = {};
    float pending_pe[4] = {};
    float pending_side_ratio_short = 0.0f;
    float pending_side_ratio_long = 0.0f;
};

// Builds partitions, spreading, ATH and model start values from the settled
// configuration and the band table, and takes the models' tuning copies. 0,
// or -1 when the model tables cannot be built (unsupported rate).
int psy_init(const EncoderConfig& cfg, const ScalefactorBandTable& bands, PsyState& psy);

// What the table set-up depends on, gathered by psy_init.
struct PsyInitConfig {
    int output_rate = 44100;
    const int* long_edges = nullptr;   // 23 scalefactor band edges, ending at 576
    const int* short_edges = nullptr;  // 14 edges, ending at 192
    int ath_formula = 4;
    float ath_shape = 4.0f;
    float tonality_limit_hz = 8871.7f;
    int granules_per_frame = 2;
};
int psy_init_tables(PsyState& psy, const PsyInitConfig& cfg);

// Both models share this argument list. buffer[ch] points into the analysis
// buffer at 576*gr + 304. The KPVudarez model leaves side_ratio and
// side_ratio_next untouched. Return 0, or non-zero on a model failure
// (a bad tuning file).

// What one model call depends on besides its own state, gathered from the
// configuration by the two entry points above.
struct PsyModelConfig {
    int coded_channels = 2;
    int joint_stereo = 0;        // mode 1: mid/side records are computed too
    int short_block_policy = 0;  // 0 allowed, 1 channel coupled, 2 dispensed, 3 forced
    float interchannel_ratio = 0.0f;
    float kp_ms_fix = 0.0f;
    float ath_level_adjust = 0.0f;  // exponent: factor 10^ath_level_adjust
    float attack_threshold_lr = 4.4f;
    float attack_threshold_side = 25.0f;
    float decay = 0.0f;          // pre-echo exponent: CBR by reservoir fill, VBR 0.6, ABR 1.0
    float mask_lowering = 1.0f;
    float ath_level = 0.01f;     // ATH level factor of this call (the auto-adjustment starts at 0.01)
    int loudness = 1;            // compute the loudness for the ATH auto-adjustment
    int vbr_psy_flag = 0;
    std::FILE* tuning_file = nullptr;
};

// Failures of the model core (tuning file).
constexpr int kPsyTuningBadChannel = -1;
constexpr int kPsyTuningEnded = -2;

int psy_model_kp_run(PsyState& psy, const PsyModelConfig& cfg, const float* const buffer[2], int gr,
                     MaskingResult masking_lr[2][2], MaskingResult masking_ms[2][2], float pe[2],
                     float pe_ms[2], float energy[4], int block_type[2]);

// The KPVudarez model in two halves, so that the analysis can run frames ahead
// of the coding: psy_kp_analyse does what depends neither on the reservoir nor
// on the rate loops (decay, mask_lowering), psy_kp_finish the rest, in granule
// order. psy_model_kp_run is the two back to back. They write disjoint fields
// of PsyState: the finish only pending_masking and handed_out.
struct KpChannelAnalysis {
    MaskingResult bands;  // energies; short-window thresholds before the pre-echo limits
    float partition_energy[kMaxPartitions];
    float spread[kMaxPartitions];        // spread masking per long partition
    float spread_limit[kMaxPartitions];  // its bound by the last two granules' spread masking
    float damp[kShortWindows];           // short-window threshold scaling by the peaks
    int attack_pos[4];
    int attack_before;  // attack position in the last third of the previous granule
    bool was_short;
};
struct KpGranuleAnalysis {
    KpChannelAnalysis chn[4];  // L, R, M, S
    float energy[4];           // spectrum energies of the records handed out
    int block_type[2];         // of the granule handed out
};
// 0, or the tuning file's error (kPsyTuningBadChannel, kPsyTuningEnded).
int psy_kp_analyse(PsyState& psy, const PsyModelConfig& cfg, const float* const buffer[2], int gr,
                   KpGranuleAnalysis& out);
void psy_kp_finish(PsyState& psy, const PsyModelConfig& cfg, const KpGranuleAnalysis& a, int gr,
                   MaskingResult masking_lr[2][2], MaskingResult masking_ms[2][2], float pe[2], float pe_ms[2]);
int psy_model_veltro_run(PsyState& psy, const PsyModelConfig& cfg, const float* const buffer[2], int gr,
                         float& side_ratio, float& side_ratio_next, MaskingResult masking_lr[2][2],
                         MaskingResult masking_ms[2][2], float pe[2], float pe_ms[2], float energy[4],
                         int block_type[2]);

// Steps both models share (psy_kp.cpp).
// ATH factor of the short partitions in one model call.
float short_ath_scale(const PsyModelConfig& cfg);
// Short-window partition thresholds of the next window of channel chn:
// energies eb[] and thresholds thr[] per short partition, updating the
// short-window history.
void short_partition_thresholds(PsyState& psy, float ath_scale, int chn, const float* energy_s, float* eb, float* thr);
// Per-band sums with the shared boundary partitions counted half.
void sum_long_bands(const PsyState& psy, const float* eb, const float* thr, MaskingResult& out);
void sum_short_bands(const PsyState& psy, int w, const float* eb, const float* thr, float factor,
                     MaskingResult& out);
// Interchannel masking and, with joint stereo, the mid/side thresholds and
// their safety limit, on pending_masking.
void stereo_thresholds(PsyState& psy, const PsyModelConfig& cfg);
// Block types of the granule being returned from the per-channel wishes.
void decide_block_types(PsyState& psy, const PsyModelConfig& cfg, const int long_allowed[2],
                        int block_type[2]);
// Pre-echo exponent of the rate mode (reservoir fill in CBR).
float pre_echo_decay(int rate_mode, int resv_size, int resv_max);

// fast_log10_sixteenths of x[0..7] as the vector spreading takes it, for
// x86-64-v3 processors only: exact on [1, 32), some index of 0 .. 24 elsewhere.
void fast_log10_sixteenths_x86_64_v3(const float* x, int32_t* out);

// ATH in dB at f_hz for the configured formula (fields ath_formula, ath_shape).
float ath_formula(float f_hz, const tuvo::EncoderSettings& s);
// Same curve with explicit formula number and shape.
float ath_formula_curve(float f_hz, int formula, float shape);
float freq_to_bark(float f_hz);
float spreading(float bark_distance);

}  // namespace tuvo::enc
