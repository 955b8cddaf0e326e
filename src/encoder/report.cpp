// Configuration report: the short summary and the verbose tool listing.
#include <cmath>

#include "config.h"
#include "messages.h"
#include "state.h"
#include "tuvo/encoder.h"

namespace tuvo {

using enc::report_message;

void enc_print_config(EncoderParams& gfp) {
    if (!gfp.state) return;
    const enc::EncoderState& st = *gfp.state;
    const enc::EncoderConfig& c = st.cfg;
    const double out_rate = gfp.output_rate;

    report_message(gfp, "TUVO %s %s (%s)\n", enc_get_version_string(), enc_get_features_string(),
                   enc_get_web_address());

    if (gfp.channel_count == 2 && c.coded_channels == 1)
        report_message(gfp, "Autoconverting from stereo to mono. Setting encoding to mono mode.\n");

    const float ratio = st.in.resampler.rate_ratio;
    if (ratio != 1.0f)
        report_message(gfp, "Resampling:  input %g kHz  output %g kHz\n", out_rate * ratio / 1000.0,
                       out_rate / 1000.0);

    const double nyquist = out_rate / 2.0;
    if (c.filter_type != 0) {
        report_message(gfp, "polyphase filters disabled\n");
    } else {
        if (c.highpass_end > 0.0f)
            report_message(gfp, "Using polyphase highpass filter, transition band: %5.0f Hz - %5.0f Hz\n",
                           c.highpass_start * nyquist, c.highpass_end * nyquist);
        if (c.lowpass_start <= 0.0f || c.lowpass_start >= 1.0f)
            report_message(gfp, "polyphase lowpass filter disabled\n");
        else
            report_message(gfp, "Using polyphase lowpass filter, transition band: %5.0f Hz - %5.0f Hz\n",
                           c.lowpass_start * nyquist, c.lowpass_end * nyquist);
    }

    if (gfp.freeformat) {
        report_message(gfp, "Warning: many decoders cannot handle free format bitstreams\n");
        if (gfp.bitrate_kbps > 320)
            report_message(gfp,
                           "Warning: many decoders cannot handle free format bitrates >320 kbps (see "
                           "documentation)\n");
    }
}

namespace {

const char* mode_name(int mode) {
    switch (mode) {
        case kStereo: return "stereo";
        case kJointStereo: return "joint stereo";
        case kDualChannel: return "dual channel";
        case kMono: return "mono";
        case kModeNotSet: return "not set (error)";
        default: return "unknown (error)";
    }
}

const char* short_block_name(int policy) {
    switch (policy) {
        case 0: return "allowed";
        case 1: return "channel coupled";
        case 2: return "dispensed";
        case 3: return "forced";
        default: return "?";
    }
}

double factor_db(float factor) { return factor > 0.0f ? 10.0 * std::log10(factor) : 0.0; }

}  // namespace

void enc_print_internals(EncoderParams& gfp) {
    if (!gfp.state) return;
    const enc::EncoderState& st = *gfp.state;
    const enc::EncoderConfig& c = st.cfg;

    report_message(gfp, "\nmisc:\n\n");
    report_message(gfp, "\tscaling: %g\n", gfp.scale);
    report_message(gfp, "\tch0 (left) scaling: %g\n", gfp.scale_l);
    report_message(gfp, "\tch1 (right) scaling: %g\n", gfp.scale_r);
    report_message(gfp, "\tfilter type: %d\n", c.filter_type);
    report_message(gfp, "\tquantization: %s\n", c.quantization == 1 ? "xr^3/4" : "ISO");
    const char* huffman = c.huffman_search == 1   ? "best (outside loop)"
                          : c.huffman_search == 2 ? "best (inside loop, slow)"
                                                  : "normal";
    report_message(gfp, "\thuffman search: %s\n", huffman);
    report_message(gfp, "\texperimental Y=%d\n", gfp.experimental_y);
    report_message(gfp, "\t...\n");

    report_message(gfp, "\nstream format:\n\n");
    const char* mpeg = gfp.version == 1 ? "1" : (gfp.output_rate < 16000 ? "2.5" : "2");
    report_message(gfp, "\tMPEG-%s Layer 3\n", mpeg);
    report_message(gfp, "\t%d channel - %s\n", c.coded_channels, mode_name(gfp.mode));
    report_message(gfp, "\tpadding: %s\n", gfp.rate_mode == kCbr ? "off" : "all");
    const char* note = gfp.rate_mode == kVbrRh ? "(default)" : (gfp.freeformat ? "(free format)" : "");
    switch (gfp.rate_mode) {
        case kCbr: report_message(gfp, "\tconstant bitrate - CBR %s\n", note); break;
        case kVbrMt: report_message(gfp, "\tvariable bitrate - VBR mt %s\n", note); break;
        case kVbrRh: report_message(gfp, "\tvariable bitrate - VBR rh %s\n", note); break;
        case kAbr: report_message(gfp, "\tvariable bitrate - ABR %s\n", note); break;
        case kVbrMtrh: report_message(gfp, "\tvariable bitrate - VBR mtrh %s\n", note); break;
        default: report_message(gfp, "\t ?? oops, some new one ?? \n"); break;
    }
    if (gfp.info_tag_enabled) report_message(gfp, "\tusing TUVO Tag\n");
    report_message(gfp, "\t...\n");

    report_message(gfp, "\npsychoacoustic:\n\n");
    const bool kp = gfp.psy_model_kind == 2;
    report_message(gfp, "\tusing psychoacoustic model: %d\n", c.psymodel_in_use);
    report_message(gfp, "\tpsychoacoustic model: %s\n", kp ? "KPVudarez" : "Veltro");
    report_message(gfp, "\ttonality estimation limit: %f Hz %s\n", st.cfg.psy_tonality_limit_hz,
                   kp ? "(not relevant)" : "");
    report_message(gfp, "\tusing short blocks: %s\n", short_block_name(gfp.short_block_policy));
    report_message(gfp, "\tsubblock gain: %d\n", c.subblock_gain);
    report_message(gfp, "\tadjust masking: %g dB\n", gfp.masking_adjust_db);
    report_message(gfp, "\tadjust masking short: %g dB\n", gfp.masking_adjust_short_db);
    report_message(gfp, "\tquantization comparison: %d\n", gfp.quantization_comparison);
    report_message(gfp, "\t ^ comparison short blocks: %d\n", gfp.quantization_comparison_short);
    report_message(gfp, "\tnoise shaping: %d\n", c.noise_shaping);
    report_message(gfp, "\t ^ amplification: %d\n", c.noise_shaping_amplification);
    report_message(gfp, "\t ^ stopping: %d\n", c.noise_shaping_stopping);

    const char* ath = "using";
    if (gfp.ath_exclusive_short) ath = "the only masking for short blocks";
    if (gfp.ath_exclusive) ath = "the only masking";
    if (gfp.ath_disabled) ath = "not used";
    report_message(gfp, "\tATH: %s\n", ath);
    report_message(gfp, "\t ^ type: %d\n", gfp.ath_formula);
    report_message(gfp, "\t ^ shape: %g%s\n", gfp.ath_shape, " (only for type 4)");
    report_message(gfp, "\t ^ level adjustement: %g\n", gfp.ath_level_adjust);
    report_message(gfp, "\t ^ adjust type: %d\n", st.cfg.ath_adjust_type_used);
    report_message(gfp, "\t ^ adjust sensitivity power: %f\n", st.cfg.ath_adjust_sensitivity_power);
    report_message(gfp, "\t ^ adapt threshold type: %d\n", gfp.ath_adapt_threshold_type);

    if (kp) {
        const auto& f = st.quant.band_mask_factor_long;
        const double treble = factor_db(f[14]);
        report_message(gfp, "\texperimental psychoacoustic tunings by the tuvo developers\n");
        report_message(gfp, "\t   adjust masking bass=%g dB, alto=%g dB, treble=%g dB, sfb21=%g dB\n",
                       factor_db(f[0]), factor_db(f[7]), treble, factor_db(f[21]) - treble);
    }

    report_message(gfp, "\tusing temporal masking effect: %s\n", gfp.temporal_masking ? "yes" : "no");
    report_message(gfp, "\tinterchannel masking ratio: %g\n", gfp.interchannel_ratio);
    report_message(gfp, "\t...\n");
    report_message(gfp, "\n");
}

}  // namespace tuvo
