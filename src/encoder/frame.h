// Per-frame encoder driver.
#pragma once
#include <array>
#include <cstdint>

#include "bitstream.h"
#include "frame_record.h"
#include "psy.h"
#include "tuning.h"

namespace tuvo {
struct EncoderParams;
}

namespace tuvo::enc {

struct EncoderState;

// The analysis stage's own running records. It may work frames ahead of the
// coding stage (pipeline.h), so it keeps its own ATH level.
struct AnalysisState {
    int primed = 0;          // filterbank overlap state filled
    float ath_level = 0.0f;  // ATH auto-adjustment after the last frame analysed (from psy_init's)
    float ath_floor = 0.0f;
};

// What the analysis stage hands the coding stage for one frame: every
// granule's block types and spectra, the KPVudarez model's analysis halves
// (or the Veltro model's finished records), the ATH levels.
struct FrameAhead {
    int status = 0;       // 0, or kEncPsyModelFailed
    int model_error = 0;  // the model's code, and the tuning file's letters
    char tuning_expected = 0;
    char tuning_found = 0;
    PsyModelConfig model;          // without the coding stage's decay and mask lowering
    float ath_level_coded = 0.0f;  // after this frame's adjustment, for the rate control
    float ath_floor = 0.0f;
    int block_type[2][2] = {};  // [granule][channel]
    float side_energy_ratio[2] = {0.5f, 0.5f};
    KpGranuleAnalysis kp[2];
    // Veltro model and no model: the records as the coding stage takes them.
    MaskingResult masking_lr[2][2];
    MaskingResult masking_ms[2][2];
    float pe[2][2] = {};
    float pe_ms[2][2] = {};
    float side_ratio_prev = 0.0f;
    float side_ratio_next = 0.0f;
    std::array<std::array<std::array<float, kGranuleLines>, 2>, 2> xr{};
};

struct FrameDriverState {
    FrameDecisions frame;               // the current frame's header decisions
    int padding_phase = 0;              // padding pattern position (EncoderConfig::padding_step)
    std::array<float, 2> side_ratio{};  // per granule, from the Veltro model
    // Perceptual entropy of the last 19 frames (set to 700 * granules * channels
    // at initialisation).
    std::array<float, 19> pe_history{};
    // Row = bitrate index 0..14, row 15 = all frames.
    // Columns: mode extension 0..3, frames.
    std::array<std::array<int, 5>, 16> frames_by_rate_and_stereo{};
    // Columns: block type 0..3, mixed, granule-channels.
    std::array<std::array<int, 6>, 16> blocks_by_rate_and_type{};
};

// Encodes one frame from the start of the analysis buffers, after the frames
// a pipeline still holds. Returns the bytes written to out, -4 on a
// psychoacoustic model failure, or the copy-out's negative code.
int encode_frame(EncoderParams& gfp, const float* left, const float* right, uint8_t* out,
                 int out_size);

// The two stages of encode_frame. The analysis (block types, model analysis,
// ATH adjustment, filterbank) reads the analysis buffers and writes only the
// analysis records (fb, ahead, the model's analysis fields of psy) and `a`;
// the coding (the model's finish, stereo decision, rate control, formatter,
// statistics) takes `a` in frame order and counts the frame as encoded.
// `a.model` comes from analysis_config. The coding returns as encode_frame.
PsyModelConfig analysis_config(const EncoderParams& gfp, const EncoderState& st);
void analyse_frame(EncoderState& st, const float* left, const float* right, FrameAhead& a);
int code_frame(EncoderParams& gfp, EncoderState& st, const FrameAhead& a, uint8_t* out, int out_size);

// Length of the current frame in bits (with its padding bit).
int frame_length_bits(const EncoderParams& gfp);
int frame_length_bits(const EncoderParams& gfp, const EncoderState& st);

// ATH level adjustment to the loudness of the frame (step after the model).
void ath_auto_adjust(EncoderParams& gfp, EncoderState& st);

// Header padding decision for the next frame (advances the padding phase).
void decide_padding(const EncoderParams& gfp, EncoderState& st);

// Clears both histograms (new file of a gapless sequence).
void clear_histograms(EncoderState& st);

// The current frame's decisions and the formatter's records, from the whole state.
const FrameDecisions& frame_decisions(const EncoderState& st);
FrameOutput frame_output(EncoderState& st);
// Completes the stream after the current frame (drain_bitstream).
int drain_stream(EncoderState& st);

}  // namespace tuvo::enc
