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
// Rows must stay in ascending order and in step with kLowpassHz, as lowpass_table_index searches
// this array and its result indexes the other one.
constexpr int kLowpassKbps[kLowpassRows] = {8,  16, 24,  32,  40,  48,  56,  64,  80,
                                            96, 112, 128, 160, 192, 224, 256, 320};
constexpr int kLowpassHz[kLowpassRows] = {2000,  3700,  3900,  5500,  7000,  7500,  10000, 11000, 13500,
                                          15100, 15600, 17000, 17500, 18600, 19400, 19700, 20500};

// VBR levels 0..9.
constexpr int kVbrLowpassHz[10] = {19500, 19000, 18600, 18000, 17500, 16000, 15600, 14900, 12500, 10000};
constexpr float kVbrCompRatio[10] = {5.7f, 6.5f, 7.3f, 8.2f, 10.0f, 11.9f, 13.0f, 14.0f, 15.0f, 16.5f};

// The result is a first proposal: settle_lowpass_and_output_rate still limits it to 20500 Hz and
// half the output rate. A VBR level outside 0..9 gets 16000.
int lowpass_for(const EncoderConfig& c) {
    double hz;
    switch (c.rate_mode) {
        case kCbr: hz = kLowpassHz[lowpass_table_index(c.bitrate_kbps)]; break;
        case kAbr: hz = kLowpassHz[lowpass_table_index(c.abr_target_kbps)]; break;
        default: hz = c.vbr_level >= 0 && c.vbr_level <= 9 ? kVbrLowpassHz[c.vbr_level] : 16000; break;
    }
    // With a bitrate target, a single coded channel has all the bits to itself, so it can afford a
    // wider band: 64 kbps gives 11000 Hz in stereo and 16500 in mono. VBR cutoffs follow the level
    // and are not raised.
    if (c.mode == kMono && (c.rate_mode == kCbr || c.rate_mode == kAbr)) hz *= 1.5;
    return static_cast<int>(hz);
}

// The input rate first picks the highest MPEG rate not above it; a low cutoff then brings that
// down, since a higher rate would only carry empty spectrum. At 44100 Hz input, a cutoff of 11000
// falls in the 11220 row and gives 24000.
int automatic_output_rate(const EncoderConfig& c) {
    const int in = c.input_rate;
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

    // -1 means no lowpass, so there is no cutoff to choose by. A cutoff above 15960 matches no row
    // and keeps the rate picked from the input.
    if (c.lowpass_hz != -1) {
        const int lp = c.lowpass_hz;
        if (lp <= 3970) rate = 8000;
        else if (lp <= 4510) rate = 11025;
        else if (lp <= 5420) rate = 12000;
        else if (lp <= 7230) rate = 16000;
        else if (lp <= 9970) rate = 22050;
        else if (lp <= 11220) rate = 24000;
        else if (lp <= 15250) rate = 32000;
        else if (lp <= 15960) rate = 44100;
        // The rows look at the cutoff alone and may name a rate above the input's; this keeps the
        // choice from upsampling.
        if (rate > in) rate = in;
    }
    // Inputs below the lowest MPEG rate are resampled up to it.
    return std::max(rate, 8000);
}

// Ratio of 16-bit PCM at the output rate to the coded bitrate. For 44100 Hz, two channels and 128
// kbps: 1411200 / 128000 = 11.025.
float compression_ratio(int output_rate, int coded_channels, int kbps) {
    if (kbps <= 0) return 0.0f;
    return static_cast<float>(output_rate * 16.0 * coded_channels / (1000.0 * kbps));
}

// Snaps the filter edges to the polyphase subbands and derives the per-subband gains.
void filter_bands(EncoderConfig& c) {
    // Subband k sits at k / 31 of Nyquist. stop_band is the first band at or above the upper edge,
    // first_partial the first band inside the transition. A start of 0 skips the snapping.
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
        // The start lies three quarters of a band below the first attenuated band. 17000 Hz at
        // 44100 with no width gives an edge of 0.771, so stop_band is 24 and the edges become
        // 23.25 / 31 and 24 / 31: band 23 passes whole and band 24 is muted.
        c.lowpass_start = ((first_partial >= 0 ? first_partial : stop_band) - 0.75f) / 31.0f;
        c.lowpass_end = stop_band / 31.0f;
    }

    if (c.highpass_end > 0.0f) {
        // At 44100 Hz output this turns off a highpass whose upper edge is below about 480 Hz.
        // Both edges go to 0, which the gain formula below treats as full pass.
        if (c.highpass_end < 0.021774193f) {
            c.highpass_start = 0.0f;
            c.highpass_end = 0.0f;
            report_message(c, "Warning: highpass filter disabled.  highpass frequency too small\n");
        } else {
            int stop_band = -1;
            // Unlike the lowpass search, this loop has no break: each variable ends on the highest
            // matching band. 1000 Hz at 44100 with no width gives stop_band 1 and an end of 1.75 /
            // 31, so bands 0 and 1 are muted and band 2 passes.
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

    // x runs from 0 at the passing edge to 1 at the stopping edge, with a quarter cosine between
    // them; values outside that span clamp to gain 1 or 0.
    auto edge_gain = [](float x) -> float {
        if (x > 1.0f) return 0.0f;
        if (x > 0.0f) return static_cast<float>(std::cos(std::numbers::pi / 2 * x));
        return 1.0f;
    };
    for (int k = 0; k < 32; ++k) {
        const float f = k / 31.0f;
        // The tiny constants prevent a division by zero when both edges are equal, and their signs
        // matter. With both edges at 0, x comes out zero or negative in either formula, so an
        // unused filter has gain 1 in all bands. Swapping the sign in the lowpass line would mute
        // every band above 0.
        const float hp = edge_gain((c.highpass_end - f) / (c.highpass_end - c.highpass_start + 1e-37f));
        const float lp = edge_gain((f - c.lowpass_start) / (c.lowpass_end - c.lowpass_start - 1e-37f));
        c.subband_gain[k] = hp * lp;
    }
}

// Tool switches by quality; "if 0" / "if -1" entries keep an explicit setting.
void quality_tools(EncoderConfig& c) {
    // Level 8 would otherwise fall past the q <= 7 test below and lose the psychoacoustic model;
    // only level 9 does without it.
    if (c.quality == 8) c.quality = 7;
    const int q = c.quality;
    if (q < 0 || q > 9) return;
    c.filter_type = 0;
    c.quantization = q <= 5 ? 1 : 0;
    if (q <= 6) {
        if (c.noise_shaping == 0) c.noise_shaping = 1;
        if (c.subblock_gain == -1) c.subblock_gain = 1;
    } else {
        // From level 7 up, noise shaping is switched off even if the caller asked for it, while
        // subblock_gain keeps its value, which may still be -1.
        c.noise_shaping = 0;
    }
    c.noise_shaping_amplification = q <= 1 ? 2 : (q <= 3 ? 1 : 0);
    c.noise_shaping_stopping = q <= 3 ? 1 : 0;
    if (q <= 2 && c.noise_shaping_refine == 0) c.noise_shaping_refine = 2;
    c.huffman_search = q <= 4 ? 1 : 0;
    c.exhaustive_outer_loop = q == 0 ? 1 : 0;
    c.psymodel_in_use = q <= 7 ? 1 : 0;
}

// Run after apply_preset, so that the working copies take the values as the preset left them.
// settle_tools may then replace the long-block one.
void copy_mask_adjustments(EncoderConfig& c) {
    c.psy_masking_adjust_db = c.masking_adjust_db;
    c.psy_masking_adjust_short_db = c.masking_adjust_short_db;
}

// Whether a free-format frame of the bitrate can be coded.
bool free_format_fits(const EncoderConfig& c) {
    // A free-format frame, padded, may be no larger than decoders
    // buffer (the size of 640 kbit/s at 32 kHz).
    const long long frame_numerator = static_cast<long long>(c.version + 1) * 72000 * c.bitrate_kbps;
    // Frame size rounded down; any remainder means some frames carry a padding byte. 128 kbps at
    // 44100 Hz: 18432000 / 44100 = 417 with a remainder, so the largest frame is 418 bytes.
    const long long frame_bytes = frame_numerator / c.output_rate;
    const int padding_byte = frame_numerator % c.output_rate != 0 ? 1 : 0;
    // Nor may it be too short for its header and side information:
    // such frames could carry no main data at all.
    return c.bitrate_kbps > 0 && frame_bytes + padding_byte <= kMaxFrameBytes &&
           frame_bytes > side_info_bytes(c.version, c.coded_channels, c.crc_enabled != 0);
}

}  // namespace

// Needs the version already settled by rate_to_index. For version 1 in stereo this is 4 + 32 = 36
// bytes, or 38 with the CRC, which must fit a header slot's kMaxSideInfoBytes.
int side_info_bytes(int version, int coded_channels, bool crc) {
    const int side = version == 1 ? (coded_channels == 1 ? 17 : 32) : (coded_channels == 1 ? 9 : 17);
    return 4 + side + (crc ? 2 : 0);
}

// Steps 4, 5: input and coded channels.
void settle_channels(EncoderConfig& c) {
    c.input_channels = c.channel_count;
    if (c.input_channels == 1) c.mode = kMono;
    // A mode that is still not set counts as two channels here; settle_filter_edges later turns it
    // into joint stereo, which agrees with that count.
    c.coded_channels = c.mode == kMono ? 1 : 2;
    if (c.mode == kMono) c.ms_forced = 0;
}

// Steps 6 .. 10: rate mode and bitrate (a compression ratio becomes a bitrate).
void settle_bitrate(EncoderConfig& c) {
    // An ABR target given without a bitrate serves as the CBR bitrate, except for 128. That case
    // goes on to the default ratio below, which itself yields about 128 kbps for 44100 Hz stereo.
    if (c.rate_mode == kCbr && c.abr_target_kbps != 128 && c.bitrate_kbps == 0) c.bitrate_kbps = c.abr_target_kbps;
    if (c.rate_mode != kCbr) c.freeformat = 0;
    if (c.rate_mode == kCbr && c.bitrate_kbps == 0 && c.comp_ratio == 0.0f) c.comp_ratio = 11.025f;
    if (c.rate_mode == kCbr && c.comp_ratio > 0.0f) {
        // A ratio can become a bitrate only once the output rate is known. The factor lets an
        // input slightly above a standard rate drop to it: 45000 * 0.97 = 43650, rounded up to
        // 44100, while 44100 itself stays at 44100.
        if (c.output_rate == 0) c.output_rate = map_to_standard_rate(static_cast<int>(0.97 * c.input_rate));
        const double kbps = c.output_rate * 16.0 * c.coded_channels / (1000.0 * c.comp_ratio);
        // A ratio near zero would ask for more than an int holds.
        c.bitrate_kbps = static_cast<int>(std::clamp(kbps, 0.0, 1.0e6));
        // Called for the version alone, which selects the bitrate row nearest_bitrate searches.
        // Free format keeps the exact bitrate.
        rate_to_index(c.output_rate, &c.version);
        if (!c.freeformat) c.bitrate_kbps = nearest_bitrate(c.bitrate_kbps, c.version);
    }
    if (c.rate_mode != kCbr && c.bitrate_kbps > 319) c.rate_mode = kCbr;
}

// Steps 11 .. 13: lowpass and output rate.
void settle_lowpass_and_output_rate(EncoderConfig& c) {
    // The order matters: automatic_output_rate reads the cutoff, and the last line needs the
    // output rate to hold the cutoff at or below Nyquist. Mono at 128 kbps proposes 25500 Hz and
    // ends at 20500. A cutoff of -1 passes through untouched.
    if (c.lowpass_hz == 0) c.lowpass_hz = lowpass_for(c);
    if (c.output_rate == 0) c.output_rate = automatic_output_rate(c);
    if (c.lowpass_hz != -1) c.lowpass_hz = std::min({c.lowpass_hz, 20500, c.output_rate / 2});
}

// Step 14: the compression ratio of the bitrate.
void settle_compression_ratio(EncoderConfig& c) {
    if (c.rate_mode == kCbr) c.comp_ratio = compression_ratio(c.output_rate, c.coded_channels, c.bitrate_kbps);
    else if (c.rate_mode == kAbr) c.comp_ratio = compression_ratio(c.output_rate, c.coded_channels, c.abr_target_kbps);
}

// Steps 15 .. 17: analysis switches (they need the info tag).
void settle_analysis(EncoderConfig& c) {
    if (!c.info_tag_enabled) {
        c.clip_detect_decode = 0;
        c.replaygain_analysis = 0;
    }
    // The *_on fields are the working switches start_stages reads. They are copied after the
    // clearing above, so a missing info tag turns the analysis off in both sets.
    c.replaygain_on = c.replaygain_analysis;
    c.bands_over_tally_on = c.count_bands_over_mask;
    c.decode_check_on = c.clip_detect_decode;
    if (c.clip_detect_decode) c.peak_search_on = 1;
    if (!c.info_tag_enabled) c.peak_search_on = 0;
}

// Steps 18, 19: granules per frame, delay, compression ratio (an input
// without a sample rate has no ratio to the output).
int settle_frame_layout(EncoderConfig& c) {
    if (c.input_rate <= 0) return kEncBadSetting;
    // Rates above 24000 Hz are MPEG-1, with two granules and 1152 samples per frame; the lower
    // ones have one granule and 576 samples.
    c.granules_per_frame = c.output_rate > 24000 ? 2 : 1;
    c.samples_per_frame = 576 * c.granules_per_frame;
    c.coding_delay = kEncCodingDelay;
    switch (c.rate_mode) {
        case kAbr: c.comp_ratio = compression_ratio(c.output_rate, c.coded_channels, c.abr_target_kbps); break;
        case kVbrMt:
        case kVbrRh:
        case kVbrMtrh:
            // VBR has no bitrate to compute from, so the ratio is a nominal figure per level, 10.0
            // for level 4. A level out of range leaves the ratio as it was.
            if (c.vbr_level >= 0 && c.vbr_level <= 9) c.comp_ratio = kVbrCompRatio[c.vbr_level];
            break;
        default: c.comp_ratio = compression_ratio(c.output_rate, c.coded_channels, c.bitrate_kbps); break;
    }
    return 0;
}

// Steps 20 .. 22: the default mode; filter edges as fractions of Nyquist.
void settle_filter_edges(EncoderConfig& c) {
    if (c.mode == kModeNotSet) c.mode = kJointStereo;
    if (c.highpass_hz > 0) {
        const float hp = static_cast<float>(c.highpass_hz);
        // Twice the frequency over the sample rate is the fraction of Nyquist: 17000 Hz at 44100
        // is 0.771. A negative width means none was given, so both edges coincide and filter_bands
        // makes the transition.
        c.highpass_start = 2.0f * hp / c.output_rate;
        c.highpass_end = c.highpass_width_hz >= 0
                             ? 2.0f * (hp + static_cast<float>(c.highpass_width_hz)) / c.output_rate
                             : c.highpass_start;
    }
    if (c.lowpass_hz > 0) {
        c.lowpass_end = 2.0f * c.lowpass_hz / c.output_rate;
        if (c.lowpass_width_hz >= 0)
            c.lowpass_start =
                std::max(0.0f, 2.0f * (static_cast<float>(c.lowpass_hz) - static_cast<float>(c.lowpass_width_hz)) /
                                   c.output_rate);
        else
            c.lowpass_start = c.lowpass_end;
    }
}

// Steps 23, 24: filter bands, then the header's sample-rate, emphasis and bitrate fields.
int settle_header_fields(EncoderConfig& c) {
    filter_bands(c);
    // This sets the version for every rate mode; settle_bitrate does so only when it converts a
    // ratio. The bitrate lookups, free_format_fits and the side-information size below depend on
    // it. A rate outside the nine MPEG rates ends the set-up here.
    c.sampling_index = rate_to_index(c.output_rate, &c.version);
    if (c.sampling_index < 0) return kEncBadSetting;
    if (c.emphasis < 0 || c.emphasis > 3 || c.emphasis == kEmphasisReserved) return kEncBadSetting;
    if (c.rate_mode == kCbr) {
        if (c.freeformat) {
            if (!free_format_fits(c)) return kEncBadSetting;
            c.cbr_bitrate_index = 0;
        } else {
            // Position 0 is the free-format slot: a bitrate of 0 is no bitrate here.
            c.cbr_bitrate_index = c.bitrate_kbps > 0 ? bitrate_to_index(c.bitrate_kbps, c.version, c.output_rate) : -1;
            if (c.cbr_bitrate_index < 0) return kEncBadSetting;
        }
    }
    return 0;
}

// Step 28: the side-information size.
void settle_side_info(EncoderConfig& c) {
    // The formatter counts the side information with its 4 header bytes.
    c.side_info_bytes = side_info_bytes(c.version, c.coded_channels, c.crc_enabled != 0);
}

// Steps 31, 32: the rate-control mode and its preset bundle.
void settle_rate_control(EncoderConfig& c) {
    if (c.ath_formula == -1) c.ath_formula = 4;
    c.psy_vbr_flag = 0;

    // From here on the two modes are one, so the switch and all later steps need no kVbrMt case.
    if (c.rate_mode == kVbrMt) c.rate_mode = kVbrMtrh;
    switch (c.rate_mode) {
        case kVbrRh:
            // Levels map to preset numbers going down in tens: level 0 is 500, level 4 is 460,
            // level 9 is 410.
            apply_preset(c, 500 - 10 * c.vbr_level, 0);
            copy_mask_adjustments(c);
            // The model kind may still be negative here. settle_defaults turns that into 2, so
            // leaving the flag at 0 agrees with the final choice.
            if (c.psy_model_kind == 1) c.psy_vbr_flag = 1;
            c.code_band21_vbr = c.experimental_y ? 0 : (c.output_rate > 44000 ? 1 : 0);
            // Quality 6 is the last level at which quality_tools leaves noise shaping on.
            if (c.quality > 6) c.quality = 6;
            if (c.quality < 0) c.quality = 3;
            break;
        case kVbrMtrh:
            apply_preset(c, 500 - 10 * c.vbr_level, 0);
            if (c.quality < 0) c.quality = 3;
            if (c.quality > 7) {
                c.quality = 7;
                report_error(c, "VBR needs a psymodel, switching to quality level 7\n");
            }
            // Must be filled before settle_tools, which would otherwise fall back to 8871.7 Hz. At
            // 44100 Hz this gives 18522.
            if (c.tonality_limit_hz < 1) c.tonality_limit_hz = static_cast<int>(c.output_rate * 0.42);
            c.psy_vbr_flag = 1;
            copy_mask_adjustments(c);
            c.code_band21_vbr = c.experimental_y ? 0 : (c.output_rate > 44000 ? 1 : 0);
            break;
        default: {
            c.code_band21_vbr = 0;
            if (c.quality < 0) c.quality = 3;
            // CBR borrows the ABR presets by using its bitrate as the target. The mode is saved
            // and restored around the call, so the preset cannot change it.
            if (c.rate_mode == kCbr) c.abr_target_kbps = c.bitrate_kbps;
            const int rate_mode = c.rate_mode;
            apply_preset(c, c.abr_target_kbps, 0);
            c.rate_mode = rate_mode;
            copy_mask_adjustments(c);
            break;
        }
    }
}

// Step 33: VBR and ABR bitrate bounds.
int settle_vbr_bounds(EncoderConfig& c) {
    if (c.rate_mode != kCbr) {
        // Index 0 is the free-format slot, so the full range is 1 to 14. A bound the caller gives
        // must be an exact table bitrate for this version, or the set-up fails.
        c.vbr_lowest_index = 1;
        c.vbr_highest_index = 14;
        if (c.min_bitrate_kbps != 0) {
            c.vbr_lowest_index = bitrate_to_index(c.min_bitrate_kbps, c.version, c.output_rate);
            if (c.vbr_lowest_index < 0) return kEncBadSetting;
        }
        if (c.max_bitrate_kbps != 0) {
            c.vbr_highest_index = bitrate_to_index(c.max_bitrate_kbps, c.version, c.output_rate);
            if (c.vbr_highest_index < 0) return kEncBadSetting;
        }
        // The bounds are written back as bitrates, so that unset ones hold real numbers for the
        // clamp below. The lower bound is applied last and wins if the two are crossed.
        c.min_bitrate_kbps = bitrate_kbps_at(c.version, c.vbr_lowest_index);
        c.max_bitrate_kbps = bitrate_kbps_at(c.version, c.vbr_highest_index);
        c.abr_target_kbps = std::min(c.abr_target_kbps, c.max_bitrate_kbps);
        c.abr_target_kbps = std::max(c.abr_target_kbps, c.min_bitrate_kbps);
    }
    return 0;
}

// Steps 34 .. 36: mask override, quality tools, ATH adjustment, tonality limit.
void settle_tools(EncoderConfig& c) {
    // This follows settle_rate_control, which would overwrite the override with the preset's
    // value; the same step also settles a negative quality before quality_tools reads it.
    if (c.masking_adjust_override_set) c.psy_masking_adjust_db = c.masking_adjust_override;
    quality_tools(c);
    c.ath_adjust_type_used = c.ath_adjust_type < 0 ? 3 : c.ath_adjust_type;
    // Decibels to a power factor with the sign turned: a sensitivity of 10 dB gives 0.1, and 0 dB
    // gives 1.
    c.ath_adjust_sensitivity_power = static_cast<float>(std::pow(10.0, -c.ath_adjust_sensitivity_db / 10.0));
    c.psy_tonality_limit_hz = c.tonality_limit_hz >= 1 ? static_cast<float>(c.tonality_limit_hz) : 8871.7f;
}

// Steps 37 .. 41: defaults of what is still not set.
void settle_defaults(EncoderConfig& c) {
    if (c.short_block_policy == -1) c.short_block_policy = 0;
    // Relies on the mode being settled. An unset policy becomes 0 one line above and then 1 for
    // both stereo modes, so an explicit 0 does not survive there either.
    if (c.short_block_policy == 0 && (c.mode == kStereo || c.mode == kJointStereo)) c.short_block_policy = 1;
    if (c.quantization_comparison < 0) c.quantization_comparison = 1;
    if (c.quantization_comparison_short < 0) c.quantization_comparison_short = 0;
    if (c.kp_ms_fix < 0.0f) c.kp_ms_fix = 0.0f;
    // Bit 0 of kp_tuning_bits is kept in step with the model kind: set for 2, cleared for 1. Any
    // negative kind becomes 2, and every other value becomes 1.
    if (c.psy_model_kind < 0 || c.psy_model_kind == 2) {
        c.psy_model_kind = 2;
        c.kp_tuning_bits |= 1;
    } else {
        c.psy_model_kind = 1;
        c.kp_tuning_bits &= ~1;
    }
    if (c.attack_threshold_lr < 0.0f) c.attack_threshold_lr = 4.4f;
    if (c.attack_threshold_side < 0.0f) c.attack_threshold_side = 25.0f;
    if (c.scale < 0.0f) c.scale = 1.0f;
    if (c.ath_formula < 0) c.ath_formula = 4;
    if (c.ath_shape < 0.0f) c.ath_shape = 4.0f;
    if (c.ath_adapt_threshold_type < 0) c.ath_adapt_threshold_type = 2;
    if (c.interchannel_ratio < 0.0f) c.interchannel_ratio = 0.0f;
    if (c.temporal_masking < 0) c.temporal_masking = 1;
}

// Steps 42, 43: the padding pattern and the quantizer tuning.
void settle_padding_and_quant_tuning(EncoderConfig& c) {
    // The remainder of the frame-size division, in units of 1 / output_rate byte: 42300 for 128
    // kbps at 44100 Hz, and 0 at 48000, where frames are exactly 384 bytes. start_stages loads it
    // as the first padding phase.
    c.padding_step = 0;
    if (c.rate_mode == kCbr)
        c.padding_step =
            static_cast<int>((static_cast<long long>(c.version + 1) * 72000 * c.bitrate_kbps) % c.output_rate);
    // The level is floored at 0 first because it is the upper limit of the clamp, which must not
    // lie below the lower one. With a = 3 and b = -2 the difference 5 is cut to a span of 3, so
    // level minus span stays at or above 0.
    c.quant_tuning_level = std::max(0.0f, c.quant_tuning_level_a);
    c.quant_tuning_span = std::clamp(c.quant_tuning_level_a - c.quant_tuning_level_b, 0.0f, c.quant_tuning_level);
}

// Step 44: the M/S switching tuning of the KPVudarez model when not set.
void settle_ms_fix(EncoderConfig& c) {
    // By now 0 stands for not set, as settle_defaults has turned negative values into 0.
    if (c.psy_model_kind == 2 && c.kp_ms_fix == 0.0f) c.kp_ms_fix = (c.kp_tuning_bits & 2) ? 1.0f : 3.5f;
}

// The settle steps run in a fixed order, each reading fields that earlier ones filled. On an error
// the rest are skipped and cfg stays partly settled. request must not be part of cfg, which is
// cleared before the request is read.
int settle_config(const EncoderSettings& request, EncoderConfig& cfg) {
    cfg = EncoderConfig{};
    static_cast<EncoderSettings&>(cfg) = request;
    EncoderConfig& c = cfg;
    settle_channels(c);
    settle_bitrate(c);
    settle_lowpass_and_output_rate(c);
    settle_compression_ratio(c);
    settle_analysis(c);
    if (const int r = settle_frame_layout(c); r != 0) return r;
    settle_filter_edges(c);
    if (const int r = settle_header_fields(c); r != 0) return r;
    settle_side_info(c);
    settle_rate_control(c);
    if (const int r = settle_vbr_bounds(c); r != 0) return r;
    settle_tools(c);
    settle_defaults(c);
    settle_padding_and_quant_tuning(c);
    settle_ms_fix(c);
    return 0;
}

namespace {

void band_tables(const EncoderConfig& c, ScalefactorBandTable& t) {
    const int row = tables::sfb_rate_row(c.output_rate);
    if (row < 0) return;  // rate already validated
    std::copy(std::begin(tables::sfb_long[row]), std::end(tables::sfb_long[row]), t.long_bounds.begin());
    std::copy(std::begin(tables::sfb_short[row]), std::end(tables::sfb_short[row]), t.short_bounds.begin());
    // Integer division rounds the six parts down, so the last bound is set outright to the end of
    // the spectrum. At 44100 Hz the long band 418..576 has a step of 26: 418, 444 and so on to
    // 548, then 576, which makes the last part 28 lines wide.
    const int l_step = (t.long_bounds[22] - t.long_bounds[21]) / 6;
    const int s_step = (t.short_bounds[13] - t.short_bounds[12]) / 6;
    for (int i = 0; i < 6; ++i) {
        t.band21_parts[i] = t.long_bounds[21] + i * l_step;
        t.short_band12_parts[i] = t.short_bounds[12] + i * s_step;
    }
    t.band21_parts[6] = 576;
    t.short_band12_parts[6] = 192;
}

// Every stage set up from the settled
// configuration, the first file's bitstream started; the state is marked
// initialised before the models' set-up.
int start_stages(EncoderParams& gfp, EncoderState& st) {
    const EncoderConfig& c = st.cfg;
    // rg_init reports failure with 0, whereas decode_check_init and psy_init report it with a
    // nonzero value.
    if (c.replaygain_on && rg_init(st.rg, c.output_rate) == 0) return kEncReplayGainFailed;
    // A spare thread takes the gain analysis off the encode's path (same bits; in line when it cannot start).
    if (c.replaygain_on && c.threads > 1) rg_use_worker(st.rg, true);
    if (c.decode_check_on && decode_check_init(st.bs) != 0) return kEncNoMemory;
    st.in.resampler.rate_ratio = static_cast<float>(c.input_rate) / static_cast<float>(c.output_rate);
    st.psy.tuning_file = gfp.handle_tuning_table[0];
    // The header slots take their size from the settled side information, and enc_init_bitstream
    // below needs the buffer ready.
    bitbuf_init(st.bs, c.side_info_bytes);
    band_tables(c, st.quant.band_table);
    st.drv.padding_phase = c.padding_step;
    st.drv.frame = FrameDecisions{};
    st.drv.frame.bitrate_index = c.cbr_bitrate_index;
    if (const int r = enc_init_bitstream(gfp); r != 0) return r;
    st.marker = kStateMarker;
    // The history starts at a neutral value for a whole frame, scaled by its number of
    // granule-channels: four for MPEG-1 stereo, one for a low-rate mono stream.
    st.drv.pe_history.fill(kNeutralPe * c.granules_per_frame * c.coded_channels);
    quantizer_init(gfp, st);
    if (psy_init(c, st.quant.band_table, st.psy) != 0) return kEncPsyModelFailed;
    // Reset on every start, then given the threshold levels from the psychoacoustic state, so this
    // has to come after psy_init and before the pipeline starts.
    st.ahead = AnalysisState{};
    st.ahead.ath_level = st.psy.ath.level_factor;
    st.ahead.ath_floor = st.psy.ath.level_floor;
    // Spare threads analyse the frames ahead (same bits; in line when none can start).
    pipeline_start(st);
    return 0;
}

// The marker is cleared first, so the state does not count as initialised while it is rebuilt. The
// settled values go back to the caller even on an error, and they replace the request: a second
// call starts from them, not from the original unset fields.
int init_params(EncoderParams& gfp, EncoderState& st) {
    st.marker = 0;
    const int settled = settle_config(gfp, st.cfg);
    // The one place the settled values reach the caller's record (the getters read them there).
    static_cast<EncoderSettings&>(gfp) = st.cfg;
    if (settled != 0) return settled;
    return start_stages(gfp, st);
}

}  // namespace

// Returns the header's sample-rate index, or -1 for an unknown rate. The version is 1 from 32000
// Hz up and 0 below, and it is written even when the rate is unknown.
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

// Index 15 is rejected along with negative ones, so -1 can be told from a bitrate.
int bitrate_kbps_at(int version, int index) {
    if (index < 0 || index > 14) return -1;
    return tables::bitrate_kbps[version == 1 ? 0 : 1][2][index];
}

// Needs an exact match. Position 0 is searched too, so callers rule out a bitrate of 0 beforehand.
int bitrate_to_index(int kbps, int version, int /*rate*/) {
    for (int i = 0; i <= 14; ++i)
        if (bitrate_kbps_at(version, i) == kbps) return i;
    return -1;
}

// The search starts at 1 to skip the free-format slot. The strict comparison keeps the earlier
// entry on a tie: 144 kbps in version 1 lies midway between 128 and 160 and gives 128.
int nearest_bitrate(int kbps, int version) {
    int best = bitrate_kbps_at(version, 1);
    for (int i = 2; i <= 14; ++i) {
        const int b = bitrate_kbps_at(version, i);
        if (std::abs(b - kbps) < std::abs(best - kbps)) best = b;
    }
    return best;
}

// Rounds up: the first rate at or above the request, and 48000 for anything over 44100.
int map_to_standard_rate(int rate) {
    constexpr int kRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100};
    for (int r : kRates)
        if (r >= rate) return r;
    return 48000;
}

// Nearest row, with ties going to the higher bitrate because of the <= test: 72 is as far from 64
// as from 80 and takes the row of 80, a cutoff of 13500 Hz.
int lowpass_table_index(int kbps) {
    if (kbps >= kLowpassKbps[kLowpassRows - 1]) return kLowpassRows - 1;
    int best = 0;
    for (int i = 1; i < kLowpassRows; ++i)
        if (std::abs(kLowpassKbps[i] - kbps) <= std::abs(kLowpassKbps[best] - kbps)) best = i;
    return best;
}

}  // namespace tuvo::enc

namespace tuvo {

// Requires the state to be allocated already. start_stages sets the marker before the models are
// ready, so a failure after that point is undone here.
int enc_init_params(EncoderParams& gfp) {
    if (!gfp.state) return kEncNoMemory;
    const int result = enc::init_params(gfp, *gfp.state);
    // A failure after the bitstream start must not leave the encoder usable.
    if (result != 0) gfp.state->marker = 0;
    return result;
}

}  // namespace tuvo
