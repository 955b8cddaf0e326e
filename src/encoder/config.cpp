// enc_init_params: from the caller's parameters to the working configuration.
#include "config.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

#include "bitstream.h"
#include "frame.h"
#include "messages.h"
#include "presets.h"
#include "psy.h"
#include "quantize.h"
#include "replaygain.h"
#include "state.h"
#include "tables/standard_tables.h"
#include "tuvo/decoder.h"
#include "tuvo/encoder.h"

namespace tuvo::enc {

namespace {

// Lowpass table: bitrate (kbps) -> cutoff (Hz). The ABR presets use the same rows.
constexpr int kLowpassRows = 17;
constexpr int kLowpassKbps[kLowpassRows] = {8,  16, 24,  32,  40,  48,  56,  64,  80,
                                            96, 112, 128, 160, 192, 224, 256, 320};
constexpr int kLowpassHz[kLowpassRows] = {2000,  3700,  3900,  5500,  7000,  7500,  10000, 11000, 13500,
                                          15100, 15600, 17000, 17500, 18600, 19400, 19700, 20500};

// VBR levels 0..9.
constexpr int kVbrLowpassHz[10] = {19500, 19000, 18600, 18000, 17500, 16000, 15600, 14900, 12500, 10000};
constexpr float kVbrCompRatio[10] = {5.7f, 6.5f, 7.3f, 8.2f, 10.0f, 11.9f, 13.0f, 14.0f, 15.0f, 16.5f};

// No accelerated kernels exist on this platform: every feature reads as absent.

int lowpass_for(const EncoderParams& gfp) {
    double hz;
    switch (gfp.rate_mode) {
        case kCbr: hz = kLowpassHz[lowpass_table_index(gfp.bitrate_kbps)]; break;
        case kAbr: hz = kLowpassHz[lowpass_table_index(gfp.abr_target_kbps)]; break;
        default:
            hz = gfp.vbr_level >= 0 && gfp.vbr_level <= 9 ? kVbrLowpassHz[gfp.vbr_level] : 16000;
            break;
    }
    if (gfp.mode == kMono && (gfp.rate_mode == kCbr || gfp.rate_mode == kAbr)) hz *= 1.5;
    return static_cast<int>(hz);
}

int automatic_output_rate(const EncoderParams& gfp) {
    const int in = gfp.input_rate;
    int rate;
    if (in >= 48000) rate = 48000;
    else if (in >= 44100) rate = 44100;
    else if (in >= 32000) rate = 32000;
    else if (in >= 24000) rate = 24000;
    else if (in >= 22050) rate = 22050;
    else if (in >= 16000) rate = 16000;
    else if (in >= 12000) rate = 12000;
    else if (in >= 11025) rate = 11025;
    else rate = 8000;

    if (gfp.lowpass_hz != -1) {
        const int lp = gfp.lowpass_hz;
        if (lp <= 3970) rate = 8000;
        else if (lp <= 4510) rate = 11025;
        else if (lp <= 5420) rate = 12000;
        else if (lp <= 7230) rate = 16000;
        else if (lp <= 9970) rate = 22050;
        else if (lp <= 11220) rate = 24000;
        else if (lp <= 15250) rate = 32000;
        else if (lp <= 15960) rate = 44100;
        if (rate > in) rate = in;
    }
    // Inputs below the lowest MPEG rate are resampled up to it.
    return std::max(rate, 8000);
}

float compression_ratio(int output_rate, int coded_channels, int kbps) {
    if (kbps <= 0) return 0.0f;
    return static_cast<float>(output_rate * 16.0 * coded_channels / (1000.0 * kbps));
}

// Snaps the filter edges to the polyphase subbands and derives the per-subband gains.
void filter_bands(EncoderParams& gfp, EncoderState& st) {
    ConfigState& c = st.cfg;
    if (c.lowpass_start > 0.0f) {
        int stop_band = 32;
        int first_partial = -1;
        for (int k = 0; k < 32; ++k) {
            const float f = k / 31.0f;
            if (c.lowpass_end <= f) {
                stop_band = k;
                break;
            }
        }
        for (int k = 0; k < 32; ++k) {
            const float f = k / 31.0f;
            if (c.lowpass_start < f && f < c.lowpass_end) {
                first_partial = k;
                break;
            }
        }
        c.lowpass_start = ((first_partial >= 0 ? first_partial : stop_band) - 0.75f) / 31.0f;
        c.lowpass_end = stop_band / 31.0f;
    }

    if (c.highpass_end > 0.0f) {
        if (c.highpass_end < 0.021774193f) {
            c.highpass_start = 0.0f;
            c.highpass_end = 0.0f;
            report_message(gfp, "Warning: highpass filter disabled.  highpass frequency too small\n");
        } else {
            int stop_band = -1;
            int last_partial = -1;
            for (int k = 0; k < 32; ++k) {
                const float f = k / 31.0f;
                if (f <= c.highpass_start) stop_band = k;
                if (c.highpass_start < f && f < c.highpass_end) last_partial = k;
            }
            c.highpass_start = stop_band / 31.0f;
            c.highpass_end = ((last_partial >= 0 ? last_partial : stop_band) + 0.75f) / 31.0f;
        }
    }

    auto edge_gain = [](float x) -> float {
        if (x > 1.0f) return 0.0f;
        if (x > 0.0f) return static_cast<float>(std::cos(std::numbers::pi / 2 * x));
        return 1.0f;
    };
    for (int k = 0; k < 32; ++k) {
        const float f = k / 31.0f;
        const float hp = edge_gain((c.highpass_end - f) / (c.highpass_end - c.highpass_start + 1e-37f));
        const float lp = edge_gain((f - c.lowpass_start) / (c.lowpass_end - c.lowpass_start - 1e-37f));
        c.subband_gain[k] = hp * lp;
    }
}

void band_tables(EncoderParams& gfp, EncoderState& st) {
    const int row = tables::sfb_rate_row(gfp.output_rate);
    if (row < 0) return;  // rate already validated
    ScalefactorBandTable& t = st.quant.band_table;
    std::copy(std::begin(tables::sfb_long[row]), std::end(tables::sfb_long[row]), t.long_bounds.begin());
    std::copy(std::begin(tables::sfb_short[row]), std::end(tables::sfb_short[row]), t.short_bounds.begin());
    const int l_step = (t.long_bounds[22] - t.long_bounds[21]) / 6;
    const int s_step = (t.short_bounds[13] - t.short_bounds[12]) / 6;
    for (int i = 0; i < 6; ++i) {
        t.band21_parts[i] = t.long_bounds[21] + i * l_step;
        t.short_band12_parts[i] = t.short_bounds[12] + i * s_step;
    }
    t.band21_parts[6] = 576;
    t.short_band12_parts[6] = 192;
}

// Tool switches by quality; "if 0" / "if -1" entries keep an explicit setting.
void quality_tools(EncoderParams& gfp, ConfigState& c) {
    if (gfp.quality == 8) gfp.quality = 7;
    const int q = gfp.quality;
    if (q < 0 || q > 9) return;
    c.filter_type = 0;
    c.quantization = q <= 5 ? 1 : 0;
    if (q <= 6) {
        if (c.noise_shaping == 0) c.noise_shaping = 1;
        if (c.subblock_gain == -1) c.subblock_gain = 1;
    } else {
        c.noise_shaping = 0;
    }
    c.noise_shaping_amplification = q <= 1 ? 2 : (q <= 3 ? 1 : 0);
    c.noise_shaping_stopping = q <= 3 ? 1 : 0;
    if (q <= 2 && c.noise_shaping_refine == 0) c.noise_shaping_refine = 2;
    c.huffman_search = q <= 4 ? 1 : 0;
    c.exhaustive_outer_loop = q == 0 ? 1 : 0;
    c.psymodel_in_use = q <= 7 ? 1 : 0;
}

void copy_mask_adjustments(const EncoderParams& gfp, EncoderState& st) {
    st.psy.psy_tuning.masking_adjust_db = gfp.masking_adjust_db;
    st.psy.psy_tuning.masking_adjust_short_db = gfp.masking_adjust_short_db;
}

// Step 1: no state marker until the end; the report routines.
void start_config(const EncoderParams& gfp, EncoderState& st) {
    ConfigState& c = st.cfg;
    st.marker = 0;
    c.report_message = gfp.report_message;
    c.report_debug = gfp.report_debug;
    c.report_error = gfp.report_error;
}

// Steps 4, 5: input and coded channels.
void settle_channels(EncoderParams& gfp, ConfigState& c) {
    c.input_channels = gfp.channel_count;
    if (c.input_channels == 1) gfp.mode = kMono;
    c.mode_extension = 2;
    c.coded_channels = gfp.mode == kMono ? 1 : 2;
    if (gfp.mode == kMono) gfp.ms_forced = 0;
}

// Steps 6 .. 10: rate mode and bitrate (a compression ratio becomes a bitrate).
void settle_bitrate(EncoderParams& gfp, const ConfigState& c) {
    if (gfp.rate_mode == kCbr && gfp.abr_target_kbps != 128 && gfp.bitrate_kbps == 0)
        gfp.bitrate_kbps = gfp.abr_target_kbps;
    if (gfp.rate_mode != kCbr) gfp.freeformat = 0;
    if (gfp.rate_mode == kCbr && gfp.bitrate_kbps == 0 && gfp.comp_ratio == 0.0f) gfp.comp_ratio = 11.025f;
    if (gfp.rate_mode == kCbr && gfp.comp_ratio > 0.0f) {
        if (gfp.output_rate == 0) gfp.output_rate = map_to_standard_rate(static_cast<int>(0.97 * gfp.input_rate));
        const double kbps = gfp.output_rate * 16.0 * c.coded_channels / (1000.0 * gfp.comp_ratio);
        // A ratio near zero would ask for more than an int holds.
        gfp.bitrate_kbps = static_cast<int>(std::clamp(kbps, 0.0, 1.0e6));
        rate_to_index(gfp.output_rate, &gfp.version);
        if (!gfp.freeformat) gfp.bitrate_kbps = nearest_bitrate(gfp.bitrate_kbps, gfp.version);
    }
    if (gfp.rate_mode != kCbr && gfp.bitrate_kbps > 319) gfp.rate_mode = kCbr;
}

// Steps 11 .. 13: lowpass and output rate.
void settle_lowpass_and_output_rate(EncoderParams& gfp) {
    if (gfp.lowpass_hz == 0) gfp.lowpass_hz = lowpass_for(gfp);
    if (gfp.output_rate == 0) gfp.output_rate = automatic_output_rate(gfp);
    if (gfp.lowpass_hz != -1) gfp.lowpass_hz = std::min({gfp.lowpass_hz, 20500, gfp.output_rate / 2});
}

// Step 14: the compression ratio of the bitrate.
void settle_compression_ratio(EncoderParams& gfp, const ConfigState& c) {
    if (gfp.rate_mode == kCbr)
        gfp.comp_ratio = compression_ratio(gfp.output_rate, c.coded_channels, gfp.bitrate_kbps);
    else if (gfp.rate_mode == kAbr)
        gfp.comp_ratio = compression_ratio(gfp.output_rate, c.coded_channels, gfp.abr_target_kbps);
}

// Steps 15 .. 17: analysis switches (they need the info tag) and their records.
int settle_analysis(EncoderParams& gfp, EncoderState& st) {
    ConfigState& c = st.cfg;
    if (!gfp.info_tag_enabled) {
        gfp.clip_detect_decode = 0;
        gfp.replaygain_analysis = 0;
    }
    c.replaygain_on = gfp.replaygain_analysis;
    c.bands_over_tally_on = gfp.count_bands_over_mask;
    c.decode_check_on = gfp.clip_detect_decode;
    if (gfp.clip_detect_decode) c.peak_search_on = 1;
    if (!gfp.info_tag_enabled) c.peak_search_on = 0;
    if (c.replaygain_on && rg_init(st.rg, gfp.output_rate) == 0) return kEncReplayGainFailed;
    if (c.decode_check_on && decode_check_init(st.bs) != 0) return kEncNoMemory;
    return 0;
}

// Steps 18, 19: granules per frame, delay, resampling ratio, compression ratio
// (an input without a sample rate has no ratio to the output).
int settle_frame_layout(EncoderParams& gfp, EncoderState& st) {
    ConfigState& c = st.cfg;
    if (gfp.input_rate <= 0) return kEncBadSetting;
    c.granules_per_frame = gfp.output_rate > 24000 ? 2 : 1;
    gfp.samples_per_frame = 576 * c.granules_per_frame;
    gfp.coding_delay = 576;
    st.in.resampler.rate_ratio = static_cast<float>(gfp.input_rate) / static_cast<float>(gfp.output_rate);
    switch (gfp.rate_mode) {
        case kAbr:
            gfp.comp_ratio = compression_ratio(gfp.output_rate, c.coded_channels, gfp.abr_target_kbps);
            break;
        case kVbrMt:
        case kVbrRh:
        case kVbrMtrh:
            if (gfp.vbr_level >= 0 && gfp.vbr_level <= 9) gfp.comp_ratio = kVbrCompRatio[gfp.vbr_level];
            break;
        default:
            gfp.comp_ratio = compression_ratio(gfp.output_rate, c.coded_channels, gfp.bitrate_kbps);
            break;
    }
    return 0;
}

// Steps 20 .. 22: the default mode; filter edges as fractions of Nyquist.
void settle_filter_edges(EncoderParams& gfp, ConfigState& c) {
    if (gfp.mode == kModeNotSet) gfp.mode = kJointStereo;
    if (gfp.highpass_hz > 0) {
        const float hp = static_cast<float>(gfp.highpass_hz);
        c.highpass_start = 2.0f * hp / gfp.output_rate;
        c.highpass_end = gfp.highpass_width_hz >= 0
                             ? 2.0f * (hp + static_cast<float>(gfp.highpass_width_hz)) / gfp.output_rate
                             : c.highpass_start;
    }
    if (gfp.lowpass_hz > 0) {
        c.lowpass_end = 2.0f * gfp.lowpass_hz / gfp.output_rate;
        if (gfp.lowpass_width_hz >= 0)
            c.lowpass_start =
                std::max(0.0f, 2.0f * (static_cast<float>(gfp.lowpass_hz) - static_cast<float>(gfp.lowpass_width_hz)) /
                                   gfp.output_rate);
        else
            c.lowpass_start = c.lowpass_end;
    }
}

// Whether a free-format frame of the bitrate can be coded.
bool free_format_fits(const EncoderParams& gfp, const ConfigState& c) {
    // A free-format frame, padded, may be no larger than decoders
    // buffer (the size of 640 kbit/s at 32 kHz).
    const long long frame_numerator = static_cast<long long>(gfp.version + 1) * 72000 * gfp.bitrate_kbps;
    const long long frame_bytes = frame_numerator / gfp.output_rate;
    const int padding_byte = frame_numerator % gfp.output_rate != 0 ? 1 : 0;
    // Nor may it be too short for its header and side information:
    // such frames could carry no main data at all.
    const int side_bytes = gfp.version == 1 ? (c.coded_channels == 1 ? 17 : 32) : (c.coded_channels == 1 ? 9 : 17);
    const int fixed_bytes = 4 + (gfp.crc_enabled ? 2 : 0) + side_bytes;
    return gfp.bitrate_kbps > 0 && frame_bytes + padding_byte <= kMaxFrameBytes && frame_bytes > fixed_bytes;
}

// Steps 23, 24: filter bands, then the header's sample-rate, emphasis and bitrate fields.
int settle_header_fields(EncoderParams& gfp, EncoderState& st) {
    ConfigState& c = st.cfg;
    filter_bands(gfp, st);
    c.sampling_index = rate_to_index(gfp.output_rate, &gfp.version);
    if (c.sampling_index < 0) return kEncBadSetting;
    if (gfp.emphasis < 0 || gfp.emphasis > 3 || gfp.emphasis == kEmphasisReserved) return kEncBadSetting;
    if (gfp.rate_mode == kCbr) {
        if (gfp.freeformat) {
            if (!free_format_fits(gfp, c)) return kEncBadSetting;
            c.bitrate_index = 0;
        } else {
            // Position 0 is the free-format slot: a bitrate of 0 is no bitrate here.
            c.bitrate_index = gfp.bitrate_kbps > 0
                                  ? bitrate_to_index(gfp.bitrate_kbps, gfp.version, gfp.output_rate)
                                  : -1;
            if (c.bitrate_index < 0) return kEncBadSetting;
        }
    }
    return 0;
}

// Steps 26 .. 30: bit buffer, band tables, side-information size, the first
// file's bitstream; the state is marked initialised here.
int start_bitstream(EncoderParams& gfp, EncoderState& st) {
    ConfigState& c = st.cfg;
    bitbuf_init(st);
    band_tables(gfp, st);
    if (gfp.version == 1)
        c.side_info_bytes = c.coded_channels == 1 ? 21 : 36;
    else
        c.side_info_bytes = c.coded_channels == 1 ? 13 : 21;
    if (gfp.crc_enabled) c.side_info_bytes += 2;

    if (const int r = enc_init_bitstream(gfp); r != 0) return r;
    st.marker = kStateMarker;
    st.drv.pe_history.fill(kNeutralPe * c.granules_per_frame * c.coded_channels);
    return 0;
}

// Steps 31, 32: the rate-control mode and its preset bundle.
void settle_rate_control(EncoderParams& gfp, EncoderState& st) {
    ConfigState& c = st.cfg;
    if (gfp.ath_formula == -1) gfp.ath_formula = 4;
    st.psy.tuning_file = gfp.handle_tuning_table[0];
    st.psy.psy_tuning.vbr_psy_flag = 0;

    if (gfp.rate_mode == kVbrMt) gfp.rate_mode = kVbrMtrh;
    switch (gfp.rate_mode) {
        case kVbrRh:
            apply_preset(gfp, 500 - 10 * gfp.vbr_level, 0);
            copy_mask_adjustments(gfp, st);
            if (gfp.psy_model_kind == 1) st.psy.psy_tuning.vbr_psy_flag = 1;
            c.code_band21_vbr = gfp.experimental_y ? 0 : (gfp.output_rate > 44000 ? 1 : 0);
            if (gfp.quality > 6) gfp.quality = 6;
            if (gfp.quality < 0) gfp.quality = 3;
            break;
        case kVbrMtrh:
            apply_preset(gfp, 500 - 10 * gfp.vbr_level, 0);
            if (gfp.quality < 0) gfp.quality = 3;
            if (gfp.quality > 7) {
                gfp.quality = 7;
                report_error(st, "VBR needs a psymodel, switching to quality level 7\n");
            }
            if (gfp.tonality_limit_hz < 1) gfp.tonality_limit_hz = static_cast<int>(gfp.output_rate * 0.42);
            st.psy.psy_tuning.vbr_psy_flag = 1;
            copy_mask_adjustments(gfp, st);
            c.code_band21_vbr = gfp.experimental_y ? 0 : (gfp.output_rate > 44000 ? 1 : 0);
            break;
        default: {
            c.code_band21_vbr = 0;
            if (gfp.quality < 0) gfp.quality = 3;
            if (gfp.rate_mode == kCbr) gfp.abr_target_kbps = gfp.bitrate_kbps;
            const int rate_mode = gfp.rate_mode;
            apply_preset(gfp, gfp.abr_target_kbps, 0);
            gfp.rate_mode = rate_mode;
            copy_mask_adjustments(gfp, st);
            break;
        }
    }
}

// Step 33: VBR and ABR bitrate bounds.
int settle_vbr_bounds(EncoderParams& gfp, ConfigState& c) {
    if (gfp.rate_mode != kCbr) {
        c.vbr_lowest_index = 1;
        c.vbr_highest_index = 14;
        if (gfp.min_bitrate_kbps != 0) {
            c.vbr_lowest_index = bitrate_to_index(gfp.min_bitrate_kbps, gfp.version, gfp.output_rate);
            if (c.vbr_lowest_index < 0) return kEncBadSetting;
        }
        if (gfp.max_bitrate_kbps != 0) {
            c.vbr_highest_index = bitrate_to_index(gfp.max_bitrate_kbps, gfp.version, gfp.output_rate);
            if (c.vbr_highest_index < 0) return kEncBadSetting;
        }
        gfp.min_bitrate_kbps = bitrate_kbps_at(gfp.version, c.vbr_lowest_index);
        gfp.max_bitrate_kbps = bitrate_kbps_at(gfp.version, c.vbr_highest_index);
        gfp.abr_target_kbps = std::min(gfp.abr_target_kbps, gfp.max_bitrate_kbps);
        gfp.abr_target_kbps = std::max(gfp.abr_target_kbps, gfp.min_bitrate_kbps);
    }
    return 0;
}

// Steps 34 .. 36: mask override, quality tools, ATH adjustment, tonality limit.
void settle_tools(EncoderParams& gfp, EncoderState& st) {
    ConfigState& c = st.cfg;
    if (gfp.masking_adjust_override_set) st.psy.psy_tuning.masking_adjust_db = gfp.masking_adjust_override;
    quality_tools(gfp, c);

    st.psy.ath.adjust_type = gfp.ath_adjust_type < 0 ? 3 : gfp.ath_adjust_type;
    st.psy.ath.adjust_sensitivity_power = static_cast<float>(std::pow(10.0, -gfp.ath_adjust_sensitivity_db / 10.0));
    st.psy.psy_tuning.tonality_limit_hz =
        gfp.tonality_limit_hz >= 1 ? static_cast<float>(gfp.tonality_limit_hz) : 8871.7f;
}

// Steps 37 .. 41: defaults of what is still not set.
void settle_defaults(EncoderParams& gfp, ConfigState& c) {
    if (gfp.short_block_policy == -1) gfp.short_block_policy = 0;
    if (gfp.short_block_policy == 0 && (gfp.mode == kStereo || gfp.mode == kJointStereo))
        gfp.short_block_policy = 1;
    if (gfp.quantization_comparison < 0) gfp.quantization_comparison = 1;
    if (gfp.quantization_comparison_short < 0) gfp.quantization_comparison_short = 0;
    if (gfp.kp_ms_fix < 0.0f) gfp.kp_ms_fix = 0.0f;
    if (gfp.psy_model_kind < 0 || gfp.psy_model_kind == 2) {
        gfp.psy_model_kind = 2;
        gfp.kp_tuning_bits |= 1;
    } else {
        gfp.psy_model_kind = 1;
        gfp.kp_tuning_bits &= ~1;
    }
    if (c.attack_threshold_lr < 0.0f) c.attack_threshold_lr = 4.4f;
    if (c.attack_threshold_side < 0.0f) c.attack_threshold_side = 25.0f;
    if (gfp.scale < 0.0f) gfp.scale = 1.0f;
    if (gfp.ath_formula < 0) gfp.ath_formula = 4;
    if (gfp.ath_shape < 0.0f) gfp.ath_shape = 4.0f;
    if (gfp.ath_adapt_threshold_type < 0) gfp.ath_adapt_threshold_type = 2;
    if (gfp.interchannel_ratio < 0.0f) gfp.interchannel_ratio = 0.0f;
    if (gfp.temporal_masking < 0) gfp.temporal_masking = 1;
}

// Steps 42, 43: the padding pattern and the quantizer tuning copies.
void settle_padding_and_quant_tuning(const EncoderParams& gfp, ConfigState& c) {
    c.padding_step = 0;
    c.padding_phase = 0;
    if (gfp.rate_mode == kCbr) {
        c.padding_step = static_cast<int>(
            (static_cast<long long>(gfp.version + 1) * 72000 * gfp.bitrate_kbps) % gfp.output_rate);
        c.padding_phase = c.padding_step;
    }

    c.quant_tuning_mode = gfp.quant_tuning_mode;
    c.quant_tuning_level = std::max(0.0f, gfp.quant_tuning_level_a);
    c.quant_tuning_span = std::clamp(gfp.quant_tuning_level_a - gfp.quant_tuning_level_b, 0.0f,
                                     c.quant_tuning_level);
}

int init_params(EncoderParams& gfp, EncoderState& st) {
    ConfigState& c = st.cfg;
    start_config(gfp, st);
    // Steps 2 and 3 need nothing: the processor picks the kernels (kernels.h),
    // and the ATH, tuning and ReplayGain records are part of the state.
    settle_channels(gfp, c);
    settle_bitrate(gfp, c);
    settle_lowpass_and_output_rate(gfp);
    settle_compression_ratio(gfp, c);
    if (const int r = settle_analysis(gfp, st); r != 0) return r;
    if (const int r = settle_frame_layout(gfp, st); r != 0) return r;
    settle_filter_edges(gfp, c);
    if (const int r = settle_header_fields(gfp, st); r != 0) return r;
    if (const int r = start_bitstream(gfp, st); r != 0) return r;
    settle_rate_control(gfp, st);
    if (const int r = settle_vbr_bounds(gfp, c); r != 0) return r;
    settle_tools(gfp, st);
    settle_defaults(gfp, c);
    settle_padding_and_quant_tuning(gfp, c);
    // Step 44: the stages' own set-up.
    quantizer_init(gfp, st);
    if (psy_init(gfp) != 0) return kEncPsyModelFailed;
    return 0;
}

}  // namespace

int rate_to_index(int rate, int* version) {
    int v = 0;
    int index = -1;
    switch (rate) {
        case 44100: v = 1; index = 0; break;
        case 48000: v = 1; index = 1; break;
        case 32000: v = 1; index = 2; break;
        case 22050: index = 0; break;
        case 24000: index = 1; break;
        case 16000: index = 2; break;
        case 11025: index = 0; break;
        case 12000: index = 1; break;
        case 8000: index = 2; break;
        default: break;
    }
    if (version != nullptr) *version = v;
    return index;
}

int bitrate_kbps_at(int version, int index) {
    if (index < 0 || index > 14) return -1;
    return tables::bitrate_kbps[version == 1 ? 0 : 1][2][index];
}

int bitrate_to_index(int kbps, int version, int /*rate*/) {
    for (int i = 0; i <= 14; ++i)
        if (bitrate_kbps_at(version, i) == kbps) return i;
    return -1;
}

int nearest_bitrate(int kbps, int version) {
    int best = bitrate_kbps_at(version, 1);
    for (int i = 2; i <= 14; ++i) {
        const int b = bitrate_kbps_at(version, i);
        if (std::abs(b - kbps) < std::abs(best - kbps)) best = b;
    }
    return best;
}

int map_to_standard_rate(int rate) {
    constexpr int kRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100};
    for (int r : kRates)
        if (r >= rate) return r;
    return 48000;
}

int lowpass_table_index(int kbps) {
    if (kbps >= kLowpassKbps[kLowpassRows - 1]) return kLowpassRows - 1;
    int best = 0;
    for (int i = 1; i < kLowpassRows; ++i)
        if (std::abs(kLowpassKbps[i] - kbps) <= std::abs(kLowpassKbps[best] - kbps)) best = i;
    return best;
}

}  // namespace tuvo::enc

namespace tuvo {

int enc_init_params(EncoderParams& gfp) {
    if (!gfp.state) return kEncNoMemory;
    const int result = enc::init_params(gfp, *gfp.state);
    // A failure after the bitstream start must not leave the encoder usable.
    if (result != 0) gfp.state->marker = 0;
    return result;
}

}  // namespace tuvo
