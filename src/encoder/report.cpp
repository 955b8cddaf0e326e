// Configuration report: the short summary and the verbose tool listing.
#include <cmath>

#include "report.h"

#include "config.h"
#include "messages.h"
#include "tuvo/encoder.h"

namespace tuvo::enc {

void print_config(const EncoderConfig& c, float rate_ratio) {
    // Held as double so the divisions below keep their fractions: 44100 prints as 44.1 kHz.
    const double out_rate = c.output_rate;

    report_message(c, "TUVO %s %s (%s)\n", enc_get_version_string(), enc_get_features_string(),
                   enc_get_web_address());

    // Two input channels coded as one mean a downmix. Mono input has channel_count 1, so it prints
    // nothing here.
    if (c.channel_count == 2 && c.coded_channels == 1)
        report_message(c, "Autoconverting from stereo to mono. Setting encoding to mono mode.\n");

    // The input rate is rebuilt from the ratio instead of being read from the configuration:
    // output 44100 with ratio 1.088435 prints about 48 kHz.
    const float ratio = rate_ratio;
    if (ratio != 1.0f)
        report_message(c, "Resampling:  input %g kHz  output %g kHz\n", out_rate * ratio / 1000.0,
                       out_rate / 1000.0);

    // The band edges are held as fractions of half the output rate, so 0.5 at 44100 Hz prints as
    // 11025 Hz.
    const double nyquist = out_rate / 2.0;
    // A nonzero filter type hides both band lines, whatever edges the configuration holds.
    if (c.filter_type != 0) {
        report_message(c, "polyphase filters disabled\n");
    } else {
        if (c.highpass_end > 0.0f)
            report_message(c, "Using polyphase highpass filter, transition band: %5.0f Hz - %5.0f Hz\n",
                           c.highpass_start * nyquist, c.highpass_end * nyquist);
        // Only a start strictly between 0 and 1 counts as an active lowpass; at 1.0 the band would
        // begin at half the output rate, with nothing left above it to remove.
        if (c.lowpass_start <= 0.0f || c.lowpass_start >= 1.0f)
            report_message(c, "polyphase lowpass filter disabled\n");
        else
            report_message(c, "Using polyphase lowpass filter, transition band: %5.0f Hz - %5.0f Hz\n",
                           c.lowpass_start * nyquist, c.lowpass_end * nyquist);
    }

    if (c.freeformat) {
        report_message(c, "Warning: many decoders cannot handle free format bitstreams\n");
        // 320 itself passes with the general free-format warning alone; the second one needs a
        // higher rate.
        if (c.bitrate_kbps > 320)
            report_message(c,
                           "Warning: many decoders cannot handle free format bitrates >320 kbps (see "
                           "documentation)\n");
    }
}

namespace {

// Returns string literals, so the caller owns nothing. The default keeps the %s argument valid for
// a value outside the enumeration.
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

// Takes the policy as a plain int; a value outside 0 to 3 still yields a printable string.
const char* short_block_name(int policy) {
    switch (policy) {
        case 0: return "allowed";
        case 1: return "channel coupled";
        case 2: return "dispensed";
        case 3: return "forced";
        default: return "?";
    }
}

// Converts a power ratio to decibels: 2.0 gives about 3.01 and 0.5 about -3.01. Zero and negative
// factors have no finite logarithm, so they report 0 dB, the same as a factor of 1.
double factor_db(float factor) { return factor > 0.0f ? 10.0 * std::log10(factor) : 0.0; }

}  // namespace

// Prints three sections in a fixed order: misc, stream format, psychoacoustic. It only reads its
// arguments, and band_mask_factor_long matters only when psy_model_kind is 2.
void print_internals(const EncoderConfig& c, const BandMaskFactors& band_mask_factor_long) {

    report_message(c, "\nmisc:\n\n");
    report_message(c, "\tscaling: %g\n", c.scale);
    report_message(c, "\tch0 (left) scaling: %g\n", c.scale_l);
    report_message(c, "\tch1 (right) scaling: %g\n", c.scale_r);
    report_message(c, "\tfilter type: %d\n", c.filter_type);
    report_message(c, "\tquantization: %s\n", c.quantization == 1 ? "xr^3/4" : "ISO");
    // Values other than 1 and 2 fall through to "normal", so a new search mode needs its own
    // branch here to be reported.
    const char* huffman = c.huffman_search == 1   ? "best (outside loop)"
                          : c.huffman_search == 2 ? "best (inside loop, slow)"
                                                  : "normal";
    report_message(c, "\thuffman search: %s\n", huffman);
    report_message(c, "\texperimental Y=%d\n", c.experimental_y);
    report_message(c, "\t...\n");

    report_message(c, "\nstream format:\n\n");
    // The version field only tells MPEG-1 from the rest; the output rate then splits the lower
    // ones. With a version other than 1, 11025 Hz prints "2.5", while 16000 and 22050 Hz print
    // "2".
    const char* mpeg = c.version == 1 ? "1" : (c.output_rate < 16000 ? "2.5" : "2");
    report_message(c, "\tMPEG-%s Layer 3\n", mpeg);
    report_message(c, "\t%d channel - %s\n", c.coded_channels, mode_name(c.mode));
    report_message(c, "\tpadding: %s\n", c.rate_mode == kCbr ? "off" : "all");
    // The VBR rh test comes first, so that mode prints "(default)" even when freeformat is set.
    // The other modes show the free-format note or an empty string.
    const char* note = c.rate_mode == kVbrRh ? "(default)" : (c.freeformat ? "(free format)" : "");
    switch (c.rate_mode) {
        case kCbr: report_message(c, "\tconstant bitrate - CBR %s\n", note); break;
        case kVbrMt: report_message(c, "\tvariable bitrate - VBR mt %s\n", note); break;
        case kVbrRh: report_message(c, "\tvariable bitrate - VBR rh %s\n", note); break;
        case kAbr: report_message(c, "\tvariable bitrate - ABR %s\n", note); break;
        case kVbrMtrh: report_message(c, "\tvariable bitrate - VBR mtrh %s\n", note); break;
        // Reached by a rate mode without a case above; a mode added to the enumeration needs its
        // own line here, and this branch leaves the note out.
        default: report_message(c, "\t ?? oops, some new one ?? \n"); break;
    }
    if (c.info_tag_enabled) report_message(c, "\tusing TUVO Tag\n");
    report_message(c, "\t...\n");

    report_message(c, "\npsychoacoustic:\n\n");
    // Decides three things below: the model name, the remark after the tonality limit, and whether
    // the band tunings are printed.
    const bool kp = c.psy_model_kind == 2;
    report_message(c, "\tusing psychoacoustic model: %d\n", c.psymodel_in_use);
    report_message(c, "\tpsychoacoustic model: %s\n", kp ? "KPVudarez" : "Veltro");
    report_message(c, "\ttonality estimation limit: %f Hz %s\n", c.psy_tonality_limit_hz,
                   kp ? "(not relevant)" : "");
    report_message(c, "\tusing short blocks: %s\n", short_block_name(c.short_block_policy));
    report_message(c, "\tsubblock gain: %d\n", c.subblock_gain);
    report_message(c, "\tadjust masking: %g dB\n", c.masking_adjust_db);
    report_message(c, "\tadjust masking short: %g dB\n", c.masking_adjust_short_db);
    report_message(c, "\tquantization comparison: %d\n", c.quantization_comparison);
    report_message(c, "\t ^ comparison short blocks: %d\n", c.quantization_comparison_short);
    report_message(c, "\tnoise shaping: %d\n", c.noise_shaping);
    report_message(c, "\t ^ amplification: %d\n", c.noise_shaping_amplification);
    report_message(c, "\t ^ stopping: %d\n", c.noise_shaping_stopping);

    // The tests run from weakest to strongest and each overwrites the one before, so their order
    // is the precedence. With both ath_exclusive_short and ath_exclusive set, the text is "the
    // only masking"; ath_disabled wins over both.
    const char* ath = "using";
    if (c.ath_exclusive_short) ath = "the only masking for short blocks";
    if (c.ath_exclusive) ath = "the only masking";
    if (c.ath_disabled) ath = "not used";
    report_message(c, "\tATH: %s\n", ath);
    report_message(c, "\t ^ type: %d\n", c.ath_formula);
    report_message(c, "\t ^ shape: %g%s\n", c.ath_shape, " (only for type 4)");
    report_message(c, "\t ^ level adjustement: %g\n", c.ath_level_adjust);
    report_message(c, "\t ^ adjust type: %d\n", c.ath_adjust_type_used);
    report_message(c, "\t ^ adjust sensitivity power: %f\n", c.ath_adjust_sensitivity_power);
    report_message(c, "\t ^ adapt threshold type: %d\n", c.ath_adapt_threshold_type);

    if (kp) {
        // Four single bands stand for the regions: 0, 7, 14 and 21. The array must therefore hold
        // at least 22 entries.
        const auto& f = band_mask_factor_long;
        // Kept in a variable because it is printed itself and is also the reference for the sfb21
        // figure.
        const double treble = factor_db(f[14]);
        report_message(c, "\texperimental psychoacoustic tunings by the tuvo developers\n");
        // The sfb21 figure is relative to treble, not absolute: factors of 2.0 in band 14 and 4.0
        // in band 21 print treble 3.01 dB and sfb21 3.01 dB, from 6.02 less 3.01.
        report_message(c, "\t   adjust masking bass=%g dB, alto=%g dB, treble=%g dB, sfb21=%g dB\n",
                       factor_db(f[0]), factor_db(f[7]), treble, factor_db(f[21]) - treble);
    }

    report_message(c, "\tusing temporal masking effect: %s\n", c.temporal_masking ? "yes" : "no");
    report_message(c, "\tinterchannel masking ratio: %g\n", c.interchannel_ratio);
    report_message(c, "\t...\n");
    report_message(c, "\n");
}

}  // namespace tuvo::enc
