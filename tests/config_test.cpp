// enc_init_params: settled rates, bitrates, modes, filters, tools and failures.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>

#include "encoder/config.h"
#include "encoder/state.h"
#include "tuvo/encoder.h"

using namespace tuvo;

namespace {

// Closes through the library when initialised, else frees the record itself
// (enc_close refuses an encoder that never initialised).
struct Encoder {
    EncoderParams* p = enc_create();
    Encoder() { EXPECT_NE(p, nullptr); }
    ~Encoder() {
        if (p->state && p->state->marker == enc::kStateMarker)
            EXPECT_EQ(enc_close(*p), 0);
        else
            delete p;
    }
    EncoderParams* operator->() { return p; }
    EncoderParams& operator*() { return *p; }
    // Tests read the settled values through this after enc_init_params has returned 0; a refused
    // init leaves them partly settled.
    enc::EncoderConfig& cfg() { return p->state->cfg; }
};

// Both strings keep growing across the tests of one process, so a test that compares one clears it
// first.
std::string g_errors;
std::string g_messages;
// The callback gets no user pointer, which is why the text goes to a global. vsnprintf cuts a
// message at 511 characters instead of overrunning the buffer.
void capture_error(const char* format, std::va_list args) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, format, args);
    g_errors += buf;
}
void capture_message(const char* format, std::va_list args) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, format, args);
    g_messages += buf;
}

TEST(Config, DefaultsGive44100HzAnd128Kbps) {
    Encoder e;
    ASSERT_EQ(enc_init_params(*e), 0);
    EXPECT_EQ(e->state->marker, enc::kStateMarker);
    EXPECT_EQ(e->output_rate, 44100);
    EXPECT_EQ(e->bitrate_kbps, 128);
    EXPECT_EQ(e->rate_mode, kCbr);
    EXPECT_EQ(e->version, 1);
    EXPECT_EQ(e->samples_per_frame, 1152);
    EXPECT_EQ(e->coding_delay, 576);
    EXPECT_EQ(e->mode, kJointStereo);
    EXPECT_EQ(e->quality, 3);
    EXPECT_EQ(e->lowpass_hz, 17000);
    // The ratio and the bitrate agree: 44100 Hz * 16 bits * 2 channels / 11.025 = 128000 bit/s.
    EXPECT_NEAR(e->comp_ratio, 11.025f, 1e-4);
    EXPECT_EQ(e->abr_target_kbps, 128);
    EXPECT_EQ(e->preset, 128);
    EXPECT_EQ(e->short_block_policy, 1);  // stereo: channel coupled

    enc::EncoderConfig& c = e.cfg();
    EXPECT_EQ(c.sampling_index, 0);
    EXPECT_EQ(c.bitrate_index, 9);
    EXPECT_EQ(c.granules_per_frame, 2);
    EXPECT_EQ(c.coded_channels, 2);
    EXPECT_EQ(c.input_channels, 2);
    EXPECT_EQ(c.mode_extension, 2);
    // 4 header bytes and the 32 bytes of side information of an MPEG-1 stereo frame.
    EXPECT_EQ(c.side_info_bytes, 36);
    EXPECT_EQ(c.padding_step, 42300);  // 2 * 72000 * 128 mod 44100
    // The phase starts at one full step, not at 0, so the padding pattern depends on where it
    // begins as well as on the step.
    EXPECT_EQ(e->state->drv.padding_phase, 42300);
    EXPECT_FLOAT_EQ(e->state->in.resampler.rate_ratio, 1.0f);
    EXPECT_FLOAT_EQ(e->state->drv.pe_history[18], 2800.0f);

    // The 128 kbps bundle filled what was not set, then the defaults the rest.
    EXPECT_FLOAT_EQ(e->scale, 0.95f);
    EXPECT_EQ(e->quantization_comparison, 9);
    EXPECT_EQ(e->quantization_comparison_short, 9);
    EXPECT_FLOAT_EQ(e->kp_ms_fix, 1.95f);
    EXPECT_FLOAT_EQ(c.attack_threshold_lr, 6.4f);
    EXPECT_FLOAT_EQ(c.attack_threshold_side, 140.0f);
    EXPECT_EQ(e->psy_model_kind, 2);
    EXPECT_EQ(e->kp_tuning_bits & 1, 1);
    EXPECT_EQ(e->ath_formula, 4);
    EXPECT_FLOAT_EQ(e->ath_shape, 4.0f);
    EXPECT_EQ(e->ath_adapt_threshold_type, 2);
    EXPECT_EQ(e->temporal_masking, 1);
    EXPECT_EQ(e->state->psy.ath.adjust_type, 3);
    EXPECT_FLOAT_EQ(e->state->psy.ath.adjust_sensitivity_power, 1.0f);
    // The value in force while tonality_limit_hz is not set; VbrMtrhNeedsAPsymodel shows it
    // replaced by a limit derived from the rate.
    EXPECT_FLOAT_EQ(e->state->psy.psy_tuning.tonality_limit_hz, 8871.7f);
    // Level and span come from two settings; QuantTuningSpanIsClamped traces how they combine.
    EXPECT_FLOAT_EQ(c.quant_tuning_level, 9.0f);
    EXPECT_FLOAT_EQ(c.quant_tuning_span, 6.0f);

    // Quality 3 tools; noise shaping 2 comes from the bundle.
    EXPECT_EQ(c.quantization, 1);
    EXPECT_EQ(c.noise_shaping, 2);
    EXPECT_EQ(c.noise_shaping_amplification, 1);
    EXPECT_EQ(c.noise_shaping_stopping, 1);
    EXPECT_EQ(c.subblock_gain, 1);
    EXPECT_EQ(c.huffman_search, 1);
    EXPECT_EQ(c.exhaustive_outer_loop, 0);
    EXPECT_EQ(c.psymodel_in_use, 1);

    // Bands for 44.1 kHz, with band 21 split in six.
    const auto& t = e->state->quant.band_table;
    EXPECT_EQ(t.long_bounds[21], 418);
    EXPECT_EQ(t.short_bounds[12], 136);
    // Band 21 is 576 - 418 = 158 lines wide, and 158 / 6 gives 26 a part. The remainder goes to
    // the last part, 548 to 576, which is 28 wide. Short band 12 works the same way: 56 / 6 gives
    // 9, and the last part takes 11.
    const int parts21[7] = {418, 444, 470, 496, 522, 548, 576};
    const int parts12[7] = {136, 145, 154, 163, 172, 181, 192};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(t.band21_parts[i], parts21[i]) << i;
        EXPECT_EQ(t.short_band12_parts[i], parts12[i]) << i;
    }
}

// One row per configuration: what is set, what must come out.
struct RateCase {
    const char* name;
    // A 0 in bitrate, lowpass or output_rate means not set, so init has to choose the value.
    int input_rate, channels, rate_mode, bitrate, vbr_level, lowpass, output_rate;
    int result;
    // Compared for refused rows too, so there they record how far the fields had been settled when
    // init gave up.
    int out_rate, out_bitrate, out_lowpass, out_rate_mode, out_version;
};

TEST(Config, RatesBitratesAndLowpass) {
    // Neighbouring rows isolate one rule each. At 22050 Hz the lowpass is held to half the rate,
    // 11025, and 160 kbps is the top of the MPEG-2 row, so 192 is refused. An input of 6000 Hz is
    // raised to 8000 and one of 96000 Hz is brought down to 48000, the ends of the supported
    // range.
    const RateCase cases[] = {
        {"lowpass 5000 caps the rate", 44100, 2, kCbr, 128, 4, 5000, 0, 0, 12000, 128, 5000, kCbr, 0},
        {"lowpass 5000 on 11025 input", 11025, 2, kCbr, 64, 4, 5000, 0, 0, 11025, 64, 5000, kCbr, 0},
        {"VBR at 320 becomes CBR", 44100, 2, kVbrMtrh, 320, 4, 0, 0, 0, 44100, 320, 20500, kCbr, 1},
        {"22050 Hz 160 kbps", 44100, 2, kCbr, 160, 4, 0, 22050, 0, 22050, 160, 11025, kCbr, 0},
        {"22050 Hz 192 kbps", 44100, 2, kCbr, 192, 4, 0, 22050, -1, 22050, 192, 11025, kCbr, 0},
        {"-V 9", 44100, 2, kVbrRh, 0, 9, 0, 0, 0, 24000, 0, 10000, kVbrRh, 0},
        {"-V 0", 48000, 2, kVbrRh, 0, 0, 0, 0, 0, 48000, 0, 19500, kVbrRh, 1},
        {"VBR mt runs as mtrh", 44100, 2, kVbrMt, 0, 2, 0, 0, 0, 44100, 0, 18600, kVbrMtrh, 1},
        {"ABR lowpass from target", 44100, 2, kAbr, 0, 4, 0, 0, 0, 32000, 96, 15100, kAbr, 1},
        {"unsupported output rate", 44100, 2, kCbr, 128, 4, 0, 44000, -1, 44000, 128, 17000, kCbr, 0},
        {"bitrate not in the row", 44100, 2, kCbr, 100, 4, 0, 0, -1, 32000, 100, 15100, kCbr, 1},
        {"input below 8000 Hz", 6000, 1, kVbrRh, 0, 4, 0, 0, 0, 8000, 0, 4000, kVbrRh, 0},
        {"input above 48000 Hz", 96000, 2, kCbr, 192, 4, 0, 0, 0, 48000, 192, 18600, kCbr, 1},
        {"no input rate", 0, 2, kCbr, 64, 4, 0, 0, -1, 8000, 64, 4000, kCbr, 0},
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.name);
        Encoder e;
        e->input_rate = c.input_rate;
        e->channel_count = c.channels;
        e->rate_mode = c.rate_mode;
        e->bitrate_kbps = c.bitrate;
        e->vbr_level = c.vbr_level;
        e->lowpass_hz = c.lowpass;
        e->output_rate = c.output_rate;
        // The table has no column for the ABR target, so an ABR row uses 96. Its bitrate of 0 must
        // then come out as 96, with the lowpass and the output rate following from the target.
        if (c.rate_mode == kAbr) e->abr_target_kbps = 96;
        EXPECT_EQ(enc_init_params(*e), c.result);
        EXPECT_EQ(e->output_rate, c.out_rate);
        EXPECT_EQ(e->bitrate_kbps, c.out_bitrate);
        EXPECT_EQ(e->lowpass_hz, c.out_lowpass);
        EXPECT_EQ(e->rate_mode, c.out_rate_mode);
        EXPECT_EQ(e->version, c.out_version);
        if (c.result != 0) {
            // Without the marker the Encoder destructor frees the record directly instead of
            // calling enc_close.
            EXPECT_NE(e->state->marker, enc::kStateMarker);
        }
    }
}

TEST(Config, MonoInputCodesMonoWithWiderLowpass) {
    Encoder e;
    e->channel_count = 1;
    e->ms_forced = 1;
    ASSERT_EQ(enc_init_params(*e), 0);
    EXPECT_EQ(e->mode, kMono);
    EXPECT_EQ(e.cfg().coded_channels, 1);
    EXPECT_EQ(e.cfg().input_channels, 1);
    // Forced mid/side coding has no meaning with one channel, so the request set above must be
    // cleared.
    EXPECT_EQ(e->ms_forced, 0);
    EXPECT_EQ(e->bitrate_kbps, 64);    // 44100 * 16 / 11025
    EXPECT_EQ(e->lowpass_hz, 16500);   // 11000 * 1.5
    // 4 header bytes and the 17 bytes of side information of an MPEG-1 mono frame.
    EXPECT_EQ(e.cfg().side_info_bytes, 21);
    EXPECT_EQ(e->short_block_policy, 0);  // allowed: no channel coupling in mono
    // Mono starts from half the 2800 that DefaultsGive44100HzAnd128Kbps finds for stereo.
    EXPECT_FLOAT_EQ(e->state->drv.pe_history[0], 1400.0f);
}

TEST(Config, StereoInputCodedAsMonoAndMpeg2SideInfo) {
    Encoder e;
    e->mode = kMono;
    e->output_rate = 16000;
    e->bitrate_kbps = 32;
    e->crc_enabled = 1;
    ASSERT_EQ(enc_init_params(*e), 0);
    // Input and coded channels are separate counts: the caller still supplies two channels
    // although one is coded.
    EXPECT_EQ(e.cfg().input_channels, 2);
    EXPECT_EQ(e.cfg().coded_channels, 1);
    // 13 is 4 header bytes and 9 of MPEG-2 mono side information; the CRC adds 2 more.
    EXPECT_EQ(e.cfg().side_info_bytes, 13 + 2);
    EXPECT_EQ(e.cfg().granules_per_frame, 1);
    EXPECT_EQ(e->samples_per_frame, 576);
    EXPECT_NEAR(e->state->in.resampler.rate_ratio, 44100.0f / 16000.0f, 1e-6);
}

TEST(Config, VbrLevelNineSettlesRatioAndLowpass) {
    Encoder e;
    e->rate_mode = kVbrRh;
    e->vbr_level = 9;
    e->quality = 8;
    ASSERT_EQ(enc_init_params(*e), 0);
    EXPECT_EQ(e->lowpass_hz, 10000);
    EXPECT_FLOAT_EQ(e->comp_ratio, 16.5f);
    EXPECT_EQ(e->quality, 6);  // VBR rh limits quality to 6
    EXPECT_EQ(e->preset, 410);
    EXPECT_EQ(e.cfg().code_band21_vbr, 0);  // 24 kHz output
    EXPECT_EQ(e->experimental_y, 1);
    // VBR bounds cover the whole MPEG-2 row.
    EXPECT_EQ(e.cfg().vbr_lowest_index, 1);
    EXPECT_EQ(e.cfg().vbr_highest_index, 14);
    EXPECT_EQ(e->min_bitrate_kbps, 8);
    EXPECT_EQ(e->max_bitrate_kbps, 160);
}

TEST(Config, VbrMtrhNeedsAPsymodel) {
    Encoder e;
    g_errors.clear();
    enc_set_report_error(*e, capture_error);
    e->rate_mode = kVbrMtrh;
    e->vbr_level = 2;  // levels 5..9 set experimental_y, which turns band 21 off
    // Level 9 runs without a psychoacoustic model, as the last row of QualityTools shows. This
    // rate mode needs one, so init raises the quality to 7 and reports it instead of refusing.
    e->quality = 9;
    ASSERT_EQ(enc_init_params(*e), 0);
    EXPECT_EQ(e->quality, 7);
    EXPECT_EQ(g_errors, "VBR needs a psymodel, switching to quality level 7\n");
    // The expected value repeats the product and the cast, so it is truncated in the same way as
    // the settled one; it is near 18522 Hz.
    EXPECT_EQ(e->tonality_limit_hz, static_cast<int>(44100 * 0.42));
    EXPECT_FLOAT_EQ(e->state->psy.psy_tuning.tonality_limit_hz, static_cast<float>(e->tonality_limit_hz));
    EXPECT_EQ(e->state->psy.psy_tuning.vbr_psy_flag, 1);
    EXPECT_EQ(e.cfg().code_band21_vbr, 1);  // 44.1 kHz
    EXPECT_EQ(e.cfg().psymodel_in_use, 1);
    EXPECT_FLOAT_EQ(e->state->psy.psy_tuning.masking_adjust_db, -1.7f);  // level 2, "other" column
    EXPECT_FLOAT_EQ(e->state->psy.psy_tuning.masking_adjust_short_db, -3.2f);
}

TEST(Config, EightKilohertzBandTable) {
    Encoder e;
    e->output_rate = 8000;
    e->bitrate_kbps = 16;
    ASSERT_EQ(enc_init_params(*e), 0);
    EXPECT_EQ(e.cfg().granules_per_frame, 1);
    // As in a frame header, 8 kHz shares index 2 with 16 kHz, so the index and the version
    // together do not tell the two rates apart.
    EXPECT_EQ(e.cfg().sampling_index, 2);
    EXPECT_EQ(e->version, 0);
    const auto& t = e->state->quant.band_table;
    const int longs[23] = {0,   12,  24,  36,  48,  60,  72,  88,  108, 132, 160, 192,
                           232, 280, 336, 400, 476, 566, 568, 570, 572, 574, 576};
    const int shorts[14] = {0, 8, 16, 24, 36, 52, 72, 96, 124, 160, 162, 164, 166, 192};
    for (int i = 0; i < 23; ++i) EXPECT_EQ(t.long_bounds[i], longs[i]) << i;
    for (int i = 0; i < 14; ++i) EXPECT_EQ(t.short_bounds[i], shorts[i]) << i;
    // Band 21 is just 574 to 576 here, and 2 / 6 is 0: five parts are empty and the last takes
    // both lines. Short band 12 has 26 lines, so 4 a part and 6 in the last.
    const int parts21[7] = {574, 574, 574, 574, 574, 574, 576};
    const int parts12[7] = {166, 170, 174, 178, 182, 186, 192};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(t.band21_parts[i], parts21[i]) << i;
        EXPECT_EQ(t.short_band12_parts[i], parts12[i]) << i;
    }
}

TEST(Config, LowpassSnapsToSubbands) {
    Encoder e;  // 17000 Hz at 44.1 kHz
    ASSERT_EQ(enc_init_params(*e), 0);
    const enc::EncoderConfig& c = e.cfg();
    // 17000 / 22050 * 31 = 23.9, so subband 24 is the first one stopped. With no width asked for,
    // the start is put 0.75 of a subband below the end, at 23.25, which leaves subband 23 at full
    // gain.
    EXPECT_FLOAT_EQ(c.lowpass_start, 23.25f / 31.0f);
    EXPECT_FLOAT_EQ(c.lowpass_end, 24.0f / 31.0f);
    for (int k = 0; k <= 23; ++k) EXPECT_FLOAT_EQ(c.subband_gain[k], 1.0f) << k;
    for (int k = 24; k < 32; ++k) EXPECT_NEAR(c.subband_gain[k], 0.0f, 1e-6) << k;
}

TEST(Config, LowpassWithWidthHasAPartialBand) {
    Encoder e;
    e->bitrate_kbps = 128;
    e->output_rate = 44100;
    e->lowpass_hz = 15000;
    e->lowpass_width_hz = 2000;
    ASSERT_EQ(enc_init_params(*e), 0);
    // Edges 13000 and 15000 Hz: 0.5896 and 0.6803 of Nyquist.
    const enc::EncoderConfig& c = e.cfg();
    // 13000 Hz is 18.28 on the subband scale (0.5896 * 31), so 19 is the first subband inside the
    // slope and the start lies 0.75 below it. 15000 Hz is 21.09, so 22 is the first one stopped.
    EXPECT_FLOAT_EQ(c.lowpass_start, (19 - 0.75f) / 31.0f);  // first partial subband 19
    EXPECT_FLOAT_EQ(c.lowpass_end, 22.0f / 31.0f);           // stop band 22
    EXPECT_FLOAT_EQ(c.subband_gain[18], 1.0f);
    // The slope is checked by order and range, not by exact gains, so its shape may change as long
    // as it falls from subband 18 to 22.
    EXPECT_GT(c.subband_gain[19], 0.5f);
    EXPECT_LT(c.subband_gain[19], 1.0f);
    EXPECT_GT(c.subband_gain[20], c.subband_gain[21]);
    EXPECT_NEAR(c.subband_gain[22], 0.0f, 1e-6);
}

TEST(Config, LowpassOffKeepsEveryGain) {
    Encoder e;
    // -1 switches the filter off, whereas 0 asks init to choose a cutoff. The gains are compared
    // exactly because an unused filter must leave them at 1.
    e->lowpass_hz = -1;
    ASSERT_EQ(enc_init_params(*e), 0);
    EXPECT_EQ(e->lowpass_hz, -1);
    for (int k = 0; k < 32; ++k) EXPECT_EQ(e.cfg().subband_gain[k], 1.0f) << k;
}

TEST(Config, Highpass) {
    {
        Encoder e;
        e->highpass_hz = 1000;
        e->highpass_width_hz = 1000;
        ASSERT_EQ(enc_init_params(*e), 0);
        // 1000..2000 Hz = 0.0454..0.0907 of Nyquist: stop band 1, partial band 2.
        const enc::EncoderConfig& c = e.cfg();
        // On the subband scale the edges are 1.41 and 2.81: subband 1 is the last one stopped and
        // 2 the last partial one. The end lies 0.75 above that, so subband 3 already has full
        // gain.
        EXPECT_FLOAT_EQ(c.highpass_start, 1.0f / 31.0f);
        EXPECT_FLOAT_EQ(c.highpass_end, 2.75f / 31.0f);
        EXPECT_EQ(c.subband_gain[0], 0.0f);
        EXPECT_NEAR(c.subband_gain[1], 0.0f, 1e-6);
        EXPECT_GT(c.subband_gain[2], 0.0f);
        EXPECT_LT(c.subband_gain[2], 1.0f);
        EXPECT_EQ(c.subband_gain[3], 1.0f);
    }
    {
        Encoder e;
        g_messages.clear();
        enc_set_report_message(*e, capture_message);
        // 400 Hz is 0.56 of a subband step (0.018 * 31), too low to act on any subband but the
        // first. Init still succeeds: it warns, clears both edges and leaves the first gain at 1.
        e->highpass_hz = 400;  // 0.018 of Nyquist
        ASSERT_EQ(enc_init_params(*e), 0);
        EXPECT_EQ(g_messages, "Warning: highpass filter disabled.  highpass frequency too small\n");
        EXPECT_EQ(e.cfg().highpass_start, 0.0f);
        EXPECT_EQ(e.cfg().highpass_end, 0.0f);
        EXPECT_EQ(e.cfg().subband_gain[0], 1.0f);
    }
}

TEST(Config, CompressionRatioPicksNearestBitrate) {
    // The bitrate wanted is rate * 16 * channels / ratio: at ratio 5, 1411.2 / 5 = 282.2 kbps,
    // nearer to 256 than to 320. At ratio 8 the result 160 depends on 176.4 being cut to 176
    // before the search, since only the whole number is a tie.
    struct Case {
        float ratio;
        int freeformat;
        int bitrate;
    };
    const Case cases[] = {
        {8.0f, 0, 160},   // 176.4 lies halfway between 160 and 192: the lower wins
        {5.0f, 0, 256},   // 282.2
        {5.0f, 1, 282},   // free format keeps the computed rate
        {50.0f, 0, 32},   // 28.2, below the row
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ratio);
        Encoder e;
        e->comp_ratio = c.ratio;
        e->freeformat = c.freeformat;
        ASSERT_EQ(enc_init_params(*e), 0);
        EXPECT_EQ(e->bitrate_kbps, c.bitrate);
        // Index 0 in the header marks free format, so the rate itself cannot be read from the
        // index there.
        EXPECT_EQ(e.cfg().bitrate_index, c.freeformat ? 0 : enc::bitrate_to_index(c.bitrate, 1, 44100));
    }
}

TEST(Config, NoBitrateIsRefusedInsteadOfFreeFormat) {
    Encoder e;
    e->comp_ratio = -1.0f;  // neither a ratio nor a bitrate
    // -1 counts as a ratio that was given, so the default of 11.025 does not step in, and no
    // bitrate can be derived from it.
    EXPECT_EQ(enc_init_params(*e), -1);
}

// A free-format frame, padded, may be no larger than decoders buffer (2880
// bytes, 640 kbit/s at 32 kHz); larger ones used to be accepted up to the
// size of the output buffer.
TEST(Config, FreeFormatFramesAreNoLargerThanDecodersBuffer) {
    // At 44100 Hz, 882 kbps gives exactly 2880 bytes and needs no padding; 881 gives 2876.7,
    // padded to 2877; 883 gives 2883.3 and is refused. For 1000000 kbps the product 144000 * kbps
    // is beyond a 32-bit int, and the refusal must still come.
    struct Case {
        int output_rate, bitrate, result;
    };
    // 144000 * kbps / rate bytes per MPEG-1 frame, 72000 * kbps / rate for MPEG-2
    // and 2.5, plus a padding byte when the division leaves a remainder.
    const Case cases[] = {{32000, 640, 0},  {32000, 641, -1},     {44100, 882, 0},  {44100, 881, 0},
                          {44100, 883, -1}, {48000, 960, 0},      {48000, 961, -1}, {24000, 960, 0},
                          {24000, 961, -1}, {8000, 320, 0},       {8000, 321, -1},  {11025, 441, 0},
                          {11025, 442, -1}, {44100, 1000000, -1}, {44100, -1, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.output_rate) + " Hz, " + std::to_string(c.bitrate) + " kbps");
        Encoder e;
        e->freeformat = 1;
        e->output_rate = c.output_rate;
        e->bitrate_kbps = c.bitrate;
        e->comp_ratio = -1.0f;  // keep the bitrate as given
        EXPECT_EQ(enc_init_params(*e), c.result);
    }
}

// Emphasis 2 is reserved: no decoder syncs on such a header.
TEST(Config, ReservedEmphasisIsRefused) {
    for (int emphasis : {0, 1, 2, 3}) {
        SCOPED_TRACE(emphasis);
        Encoder e;
        e->emphasis = emphasis;  // stored directly, past the setter
        // Init has to test the field itself, because a caller can write it without going through
        // the setter.
        EXPECT_EQ(enc_init_params(*e), emphasis == kEmphasisReserved ? -1 : 0);
    }
}

TEST(Config, AbrGivenBeforeCbrBecomesTheCbrRate) {
    Encoder e;
    // The rate mode stays CBR and no bitrate is set, so the ABR target takes its place ahead of
    // the default ratio.
    e->abr_target_kbps = 192;
    ASSERT_EQ(enc_init_params(*e), 0);
    EXPECT_EQ(e->bitrate_kbps, 192);
    EXPECT_EQ(e->rate_mode, kCbr);
}

TEST(Config, VbrBitrateBounds) {
    {
        Encoder e;
        e->rate_mode = kAbr;
        e->abr_target_kbps = 256;
        e->min_bitrate_kbps = 64;
        e->max_bitrate_kbps = 192;
        ASSERT_EQ(enc_init_params(*e), 0);
        // In the MPEG-1 row 64 kbps is index 5 and 192 is index 11. The target of 256 lies above
        // the upper bound and is pulled down to it.
        EXPECT_EQ(e.cfg().vbr_lowest_index, 5);
        EXPECT_EQ(e.cfg().vbr_highest_index, 11);
        EXPECT_EQ(e->abr_target_kbps, 192);
        EXPECT_EQ(e->rate_mode, kAbr);
    }
    {
        Encoder e;
        e->rate_mode = kAbr;
        e->abr_target_kbps = 40;
        e->min_bitrate_kbps = 64;
        ASSERT_EQ(enc_init_params(*e), 0);
        // The output rate follows from the requested 40 kbps; the bounds need the version that
        // this rate implies, so the target is raised to 64 only afterwards. The maximum was not
        // set and becomes the top of the MPEG-2 row.
        EXPECT_EQ(e->output_rate, 16000);  // lowpass 7000 Hz
        EXPECT_EQ(e->abr_target_kbps, 64);
        EXPECT_EQ(e->max_bitrate_kbps, 160);
    }
    for (int bad : {33, 8}) {  // 8 kbps exists only for MPEG-2
        SCOPED_TRACE(bad);
        Encoder e;
        e->rate_mode = kVbrRh;
        e->min_bitrate_kbps = bad;
        EXPECT_EQ(enc_init_params(*e), -1);
        EXPECT_NE(e->state->marker, enc::kStateMarker);
    }
    {
        Encoder e;  // CBR keeps the creation bounds and the kbps fields
        // 33 kbps is in no row and is refused for VBR above, but CBR does not use the bounds, so
        // it passes through unchanged.
        e->min_bitrate_kbps = 33;
        ASSERT_EQ(enc_init_params(*e), 0);
        EXPECT_EQ(e->min_bitrate_kbps, 33);
        EXPECT_EQ(e.cfg().vbr_lowest_index, 1);
        EXPECT_EQ(e.cfg().vbr_highest_index, 13);
    }
}

TEST(Config, QualityTools) {
    // Each row lists what one quality level must settle. Levels 7 to 9 expect -1 for subblock
    // gain, the value that stands for not set: those levels leave the field alone.
    struct Case {
        int quality;
        int quantization, noise_shaping, amplification, stopping, refine, subblock, huffman, exhaustive, psymodel;
    };
    // CBR 192: its bundle leaves noise shaping unset, so the table shows through.
    const Case cases[] = {
        {0, 1, 1, 2, 1, 2, 1, 1, 1, 1}, {1, 1, 1, 2, 1, 2, 1, 1, 0, 1}, {2, 1, 1, 1, 1, 2, 1, 1, 0, 1},
        {3, 1, 1, 1, 1, 0, 1, 1, 0, 1}, {4, 1, 1, 0, 0, 0, 1, 1, 0, 1}, {5, 1, 1, 0, 0, 0, 1, 0, 0, 1},
        {6, 0, 1, 0, 0, 0, 1, 0, 0, 1}, {7, 0, 0, 0, 0, 0, -1, 0, 0, 1}, {8, 0, 0, 0, 0, 0, -1, 0, 0, 1},
        {9, 0, 0, 0, 0, 0, -1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quality);
        Encoder e;
        e->bitrate_kbps = 192;
        e->quality = c.quality;
        ASSERT_EQ(enc_init_params(*e), 0);
        const enc::EncoderConfig& s = e.cfg();
        // Level 8 has no tools of its own and is settled as 7, so a settled quality is never 8.
        EXPECT_EQ(e->quality, c.quality == 8 ? 7 : c.quality);
        EXPECT_EQ(s.filter_type, 0);
        EXPECT_EQ(s.quantization, c.quantization);
        EXPECT_EQ(s.noise_shaping, c.noise_shaping);
        EXPECT_EQ(s.noise_shaping_amplification, c.amplification);
        EXPECT_EQ(s.noise_shaping_stopping, c.stopping);
        EXPECT_EQ(s.noise_shaping_refine, c.refine);
        EXPECT_EQ(s.subblock_gain, c.subblock);
        EXPECT_EQ(s.huffman_search, c.huffman);
        EXPECT_EQ(s.exhaustive_outer_loop, c.exhaustive);
        EXPECT_EQ(s.psymodel_in_use, c.psymodel);
    }
    // Explicit settings survive the "if 0" / "if -1" entries.
    Encoder e;
    e->bitrate_kbps = 192;
    e->quality = 0;
    // Level 0 would set refine to 2 and subblock gain to 1. It fills refine only while that is 0,
    // and subblock gain only while that is -1, so an explicit subblock gain of 0 counts as a
    // setting.
    enc_set_noise_shaping_refine(*e, 5);
    enc_set_subblock_gain(*e, 0);
    ASSERT_EQ(enc_init_params(*e), 0);
    EXPECT_EQ(e.cfg().noise_shaping_refine, 5);
    EXPECT_EQ(e.cfg().subblock_gain, 0);
}

TEST(Config, AnalysisSwitchesNeedTheInfoTag) {
    {
        Encoder e;
        e->replaygain_analysis = 1;
        e->clip_detect_decode = 1;
        e->info_tag_enabled = 0;
        ASSERT_EQ(enc_init_params(*e), 0);
        EXPECT_EQ(e->replaygain_analysis, 0);
        EXPECT_EQ(e->clip_detect_decode, 0);
        // One sum covers the three internal switches, which must be off together with the two
        // public ones.
        EXPECT_EQ(e.cfg().replaygain_on + e.cfg().decode_check_on + e.cfg().peak_search_on, 0);
    }
    {
        Encoder e;
        e->replaygain_analysis = 1;
        e->clip_detect_decode = 1;
        e->decode_requested = 1;  // the decoder is not started for the check then
        ASSERT_EQ(enc_init_params(*e), 0);
        EXPECT_EQ(e.cfg().replaygain_on, 1);
        EXPECT_EQ(e.cfg().decode_check_on, 1);
        // The peak search is not requested by itself; it comes on with the decode check.
        EXPECT_EQ(e.cfg().peak_search_on, 1);
    }
    {
        Encoder e;  // the rate is refused before any stage (the gain analysis too) is set up
        e->replaygain_analysis = 1;
        e->output_rate = 44000;
        EXPECT_EQ(enc_init_params(*e), kEncBadSetting);
        EXPECT_NE(e->state->marker, enc::kStateMarker);
    }
}

TEST(Config, ExplicitSettingsWinOverTheBundle) {
    Encoder e;
    e->scale = 1.5f;
    e->psy_model_kind = 1;
    e->quantization_comparison = 2;
    e->masking_adjust_db = 1.0f;
    // Asks for the second model's tuning bit although model 1 is chosen. The model decides, so
    // init must clear the bit.
    e->kp_tuning_bits = 1;
    enc_set_masking_adjust_override(*e, -3.0f);
    enc_set_attack_thresholds(*e, 7.0f, 50.0f);
    ASSERT_EQ(enc_init_params(*e), 0);
    EXPECT_FLOAT_EQ(e->scale, 1.5f);
    EXPECT_EQ(e->psy_model_kind, 1);
    EXPECT_EQ(e->kp_tuning_bits & 1, 0);  // the second model is off
    EXPECT_EQ(e->quantization_comparison, 2);
    // The short-block value was not set, so it still takes the bundle's 9: the bundle is applied
    // field by field, not all or nothing.
    EXPECT_EQ(e->quantization_comparison_short, 9);
    // The override changes the value the psychoacoustic stage uses, while the public field keeps
    // what the caller stored.
    EXPECT_FLOAT_EQ(e->masking_adjust_db, 1.0f);
    EXPECT_FLOAT_EQ(e->state->psy.psy_tuning.masking_adjust_db, -3.0f);
    EXPECT_FLOAT_EQ(e.cfg().attack_threshold_lr, 7.0f);
    EXPECT_FLOAT_EQ(e.cfg().attack_threshold_side, 50.0f);
}

TEST(Config, QuantTuningSpanIsClamped) {
    // The level is a, but at least 0. The span is the level less b, held between 0 and the level:
    // 9 and 3 give 6, 4 and 9 give -5 and so 0, 2 and -5 give 7 and so 2.
    struct Case {
        float a, b, level, span;
    };
    const Case cases[] = {{9, 3, 9, 6}, {-2, 3, 0, 0}, {4, 9, 4, 0}, {2, -5, 2, 2}};
    for (const Case& c : cases) {
        Encoder e;
        enc_set_quant_tuning_level_a(*e, c.a);
        enc_set_quant_tuning_level_b(*e, c.b);
        ASSERT_EQ(enc_init_params(*e), 0);
        EXPECT_FLOAT_EQ(e.cfg().quant_tuning_level, c.level) << c.a << "," << c.b;
        EXPECT_FLOAT_EQ(e.cfg().quant_tuning_span, c.span) << c.a << "," << c.b;
    }
}

TEST(Config, InitBitstreamStartsTheNextFile) {
    Encoder e;
    ASSERT_EQ(enc_init_params(*e), 0);
    // Values planted by hand stand in for an encoded file, so the zeros checked below can only
    // come from the reset.
    e->frames_encoded = 12;
    e->state->drv.frames_by_rate_and_stereo[9][4] = 12;
    e->state->drv.blocks_by_rate_and_type[15][5] = 48;
    e->state->rg.peak_sample = 1234.0f;
    EXPECT_EQ(enc_init_bitstream(*e), 0);
    EXPECT_EQ(e->frames_encoded, 0);
    EXPECT_EQ(e->state->drv.frames_by_rate_and_stereo[9][4], 0);
    EXPECT_EQ(e->state->drv.blocks_by_rate_and_type[15][5], 0);
    EXPECT_EQ(e->state->rg.peak_sample, 0.0f);
}

TEST(Config, CloseClosesTheTuningFile) {
    // A raw pointer is used because enc_close is called in the test; the Encoder destructor would
    // close the same record again.
    EncoderParams* p = enc_create();
    ASSERT_NE(p, nullptr);
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    // The encoder takes over the handle, so the test must not close the file itself after
    // enc_close.
    enc_set_handle_tuning(*p, 0, f);
    ASSERT_EQ(enc_init_params(*p), 0);
    EXPECT_EQ(p->state->psy.tuning_file, f);
    EXPECT_EQ(enc_close(*p), 0);  // frees p and closes f (ASan reports a leak otherwise)
}

TEST(Config, LookupHelpers) {
    // -5 is a value no lookup gives, so the first check of version proves that the call wrote it.
    int version = -5;
    EXPECT_EQ(enc::rate_to_index(48000, &version), 1);
    EXPECT_EQ(version, 1);
    EXPECT_EQ(enc::rate_to_index(12000, &version), 1);
    EXPECT_EQ(version, 0);
    // A rate outside the table gives -1, and the version then reads 0, so a caller has to test the
    // index before using the version.
    EXPECT_EQ(enc::rate_to_index(44000, &version), -1);
    EXPECT_EQ(version, 0);

    EXPECT_EQ(enc::bitrate_to_index(320, 1, 44100), 14);
    // 144 kbps exists in the MPEG-2 row but not in the MPEG-1 row, so the same number is found or
    // not depending on the version.
    EXPECT_EQ(enc::bitrate_to_index(144, 0, 22050), 13);
    EXPECT_EQ(enc::bitrate_to_index(144, 1, 44100), -1);

    // Values beyond the ends of a row settle on the end: 320 at the top of MPEG-1, 8 at the bottom
    // of MPEG-2.
    EXPECT_EQ(enc::nearest_bitrate(1000, 1), 320);
    EXPECT_EQ(enc::nearest_bitrate(0, 0), 8);
    EXPECT_EQ(enc::nearest_bitrate(136, 0), 128);  // tie 128 / 144: the lower

    // The mapping goes to the next standard rate at or above the input, not to the nearest: 44101
    // is one hertz over 44100 and becomes 48000.
    EXPECT_EQ(enc::map_to_standard_rate(42777), 44100);
    EXPECT_EQ(enc::map_to_standard_rate(44101), 48000);
    EXPECT_EQ(enc::map_to_standard_rate(11025), 11025);
    EXPECT_EQ(enc::map_to_standard_rate(1), 8000);

    EXPECT_EQ(enc::lowpass_table_index(100), 9);   // 96
    // Ties go the other way than in nearest_bitrate: 104 takes the upper entry here, while 136
    // took the lower one there.
    EXPECT_EQ(enc::lowpass_table_index(104), 10);  // tie 96 / 112: the higher
    EXPECT_EQ(enc::lowpass_table_index(500), 16);
    EXPECT_EQ(enc::lowpass_table_index(0), 0);
}

}  // namespace

namespace {

// Random mixes of sensible and absurd settings: init must either refuse with
// one of its codes or settle a consistent configuration (and, under the
// sanitizers, do neither with undefined arithmetic).
TEST(Config, RandomSettingsSettleConsistently) {
    // The fixed seed repeats the same draws in each run, so a failing iteration can be found
    // again. Adding, removing or reordering a pick shifts the draws after it and gives a different
    // set of configurations.
    std::mt19937 rng(20061);
    auto pick = [&rng](std::initializer_list<int> values) {
        // The bounds are inclusive, hence the - 1, and a list must not be empty. A value written
        // more than once is drawn more often, which keeps usual settings frequent enough for init
        // to succeed.
        std::uniform_int_distribution<size_t> d(0, values.size() - 1);
        return *(values.begin() + d(rng));
    };
    int accepted = 0;
    for (int iteration = 0; iteration < 400; ++iteration) {
        SCOPED_TRACE(iteration);
        Encoder e;
        EncoderParams& g = *e;
        enc_set_report_message(g, capture_message);
        enc_set_report_error(g, capture_error);
        // The preset goes in first, so the setters below act on top of whatever it stored.
        if (pick({0, 1}) == 1) enc_set_preset(g, pick({8, 128, 200, 320, 410, 450, 500, 999, 1000, 1001, 1003, 1007}));
        enc_set_input_rate(g, pick({0, 1, 6000, 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 96000,
                                    200000}));
        enc_set_channel_count(g, pick({1, 2}));
        enc_set_output_rate(g, pick({0, 0, 0, 8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 44000, -5}));
        enc_set_rate_mode(g, pick({0, 1, 2, 3, 4}));
        if (pick({0, 1})) enc_set_bitrate_kbps(g, pick({0, 8, 32, 64, 100, 128, 160, 192, 320, 400, 640, -1}));
        enc_set_vbr_level(g, pick({0, 2, 4, 7, 9}));
        enc_set_quality(g, pick({-1, 0, 2, 3, 5, 7, 8, 9}));
        enc_set_mode(g, pick({0, 1, 2, 3, 4, 4}));
        enc_set_lowpass_hz(g, pick({0, 0, -1, 500, 5000, 16000, 30000, -100}));
        enc_set_lowpass_width_hz(g, pick({-1, 0, 1000, 100000}));
        enc_set_highpass_hz(g, pick({0, 0, 10, 1000, 20000, 100000}));
        // The largest 32-bit int: added to a highpass frequency in int arithmetic it would
        // overflow, which the sanitizers would report.
        enc_set_highpass_width_hz(g, pick({-1, 0, 500, 2147483647}));
        // The 1e-9 factor makes a ratio so small that the bitrate derived from it is far beyond
        // the range of an int.
        if (pick({0, 1, 2}) == 0) enc_set_comp_ratio(g, static_cast<float>(pick({1, 2, 11, 100, -1})) * (pick({0, 1}) ? 1e-9f : 1.0f));
        enc_set_freeformat(g, pick({0, 1}));
        enc_set_replaygain_analysis(g, pick({0, 1}));
        enc_set_clip_detect_decode(g, pick({0, 0, 1}));
        enc_set_info_tag_enabled(g, pick({0, 1, 1}));
        enc_set_crc_enabled(g, pick({0, 1}));
        enc_set_min_bitrate_kbps(g, pick({0, 0, 8, 32, 64, 33}));
        enc_set_max_bitrate_kbps(g, pick({0, 0, 160, 320, 33}));
        enc_set_abr_target_kbps(g, pick({8, 64, 128, 128, 320, 1000}));
        enc_set_psy_model_kind(g, pick({-1, -1, 1, 2, 7}));
        enc_set_short_blocks_only(g, pick({0, 1}));

        const int r = enc_init_params(g);
        ASSERT_TRUE(r == 0 || r == -1 || r == -6) << r;
        if (r != 0) {
            EXPECT_NE(g.state->marker, enc::kStateMarker);
            // A refused configuration may be half settled, so none of the consistency checks below
            // apply to it.
            continue;
        }
        ++accepted;
        const enc::EncoderConfig& c = e.cfg();
        EXPECT_EQ(g.state->marker, enc::kStateMarker);
        int version = -1;
        // Looking the settled rate up again must give the stored index and version, so the header
        // fields cannot disagree with the rate.
        EXPECT_EQ(enc::rate_to_index(g.output_rate, &version), c.sampling_index);
        EXPECT_EQ(version, g.version);
        EXPECT_EQ(c.granules_per_frame, g.output_rate > 24000 ? 2 : 1);
        EXPECT_EQ(g.samples_per_frame, 576 * c.granules_per_frame);
        EXPECT_GE(g.mode, 0);
        // The mode 4 that is among the picks must have been replaced by a real one, since a header
        // has room for 0 to 3 alone.
        EXPECT_LE(g.mode, 3);
        EXPECT_EQ(c.coded_channels, g.mode == kMono ? 1 : 2);
        EXPECT_GE(g.quality, 0);
        EXPECT_LE(g.quality, 9);
        EXPECT_NE(g.quality, 8);
        EXPECT_GE(g.short_block_policy, 0);
        EXPECT_LE(g.short_block_policy, 3);
        // -1 means that the lowpass is off; otherwise it may exceed neither 20500 Hz nor half the
        // output rate.
        if (g.lowpass_hz != -1) {
            EXPECT_LE(g.lowpass_hz, std::min(20500, g.output_rate / 2));
        }
        if (g.rate_mode == kCbr && !g.freeformat) {
            EXPECT_EQ(enc::bitrate_kbps_at(g.version, c.bitrate_index), g.bitrate_kbps);
            // Index 0 would announce free format to a decoder, so an ordinary CBR stream must not
            // have it.
            EXPECT_GT(c.bitrate_index, 0);
        }
        if (g.rate_mode != kCbr) {
            // The indexes and the kbps fields describe the same bounds and must match whether the
            // caller set them or init filled them in.
            EXPECT_EQ(enc::bitrate_kbps_at(g.version, c.vbr_lowest_index), g.min_bitrate_kbps);
            EXPECT_EQ(enc::bitrate_kbps_at(g.version, c.vbr_highest_index), g.max_bitrate_kbps);
        }
        for (int k = 0; k < 32; ++k) {
            EXPECT_GE(c.subband_gain[k], 0.0f) << k;
            EXPECT_LE(c.subband_gain[k], 1.0f) << k;
        }
        // 4 header bytes plus side information: 17 or 32 bytes for MPEG-1 mono or stereo, 9 or 17
        // for MPEG-2.
        const int base = (g.version == 1 ? (c.coded_channels == 1 ? 21 : 36) : (c.coded_channels == 1 ? 13 : 21));
        EXPECT_EQ(c.side_info_bytes, base + (g.crc_enabled ? 2 : 0));
        // The last edges must close the spectrum: 576 lines in a granule, or 192 in each of its
        // three short windows.
        EXPECT_EQ(g.state->quant.band_table.long_bounds[22], 576);
        EXPECT_EQ(g.state->quant.band_table.short_bounds[13], 192);
    }
    EXPECT_GT(accepted, 100);  // the mix must exercise the success path too
}

}  // namespace

// ---- the settle step on its own -------------------------------------------------

namespace {

// Settling reads only the request: a plain settings record, no encoder, gives
// the configuration enc_init_params mirrors back, and the request stays as asked.
TEST(Settle, PureFunctionOfTheRequest) {
    EncoderSettings request;
    request.rate_mode = kVbrMt;
    request.vbr_level = 2;
    request.input_rate = 48000;
    request.channel_count = 1;
    // Two results from one request: a difference between them would show that settling depends on
    // something besides the request.
    enc::EncoderConfig a, b;
    ASSERT_EQ(enc::settle_config(request, a), 0);
    ASSERT_EQ(enc::settle_config(request, b), 0);
    // The request keeps kVbrMt although the result says kVbrMtrh, and its unset quality and mode
    // stay unset; replacements go into the configuration alone.
    EXPECT_EQ(request.rate_mode, kVbrMt);
    EXPECT_EQ(request.quality, -1);
    EXPECT_EQ(request.mode, kModeNotSet);
    EXPECT_EQ(a.rate_mode, kVbrMtrh);
    EXPECT_EQ(a.mode, kMono);
    EXPECT_EQ(a.coded_channels, 1);
    EXPECT_EQ(a.quality, 3);
    EXPECT_EQ(a.output_rate, 48000);
    EXPECT_EQ(a.psy_vbr_flag, 1);
    EXPECT_EQ(std::memcmp(&a.subband_gain, &b.subband_gain, sizeof a.subband_gain), 0);
    EXPECT_EQ(a.kp_tuning_bits, b.kp_tuning_bits);
    EXPECT_FLOAT_EQ(a.ath_level_adjust, b.ath_level_adjust);

    // The same four settings through a full init: the values mirrored into the public record must
    // be those that settling alone produced.
    Encoder e;
    e->rate_mode = kVbrMt;
    e->vbr_level = 2;
    e->input_rate = 48000;
    e->channel_count = 1;
    ASSERT_EQ(enc_init_params(*e), 0);
    EXPECT_EQ(e->quality, a.quality);
    EXPECT_EQ(e->lowpass_hz, a.lowpass_hz);
    EXPECT_FLOAT_EQ(e->kp_ms_fix, a.kp_ms_fix);
    EXPECT_FLOAT_EQ(e->masking_adjust_db, a.masking_adjust_db);
    EXPECT_EQ(e->short_block_policy, a.short_block_policy);
}

// The steps that turn a request into header fields and the padding pattern.
TEST(Settle, BitrateStepsFromCompressionRatioToPadding) {
    struct Case {
        int input_rate;
        float comp_ratio;
        int bitrate_kbps;
        int freeformat;
        // The padding step is the remainder of the frame size division. 128 kbps at 48000 Hz
        // divides evenly, 18432000 / 48000 = 384, so the step is 0; 450 kbps at 44100 Hz leaves
        // 17100, free format included.
        int want_kbps, want_rate, want_index, want_padding_step;
    };
    const Case cases[] = {
        {44100, 0.0f, 128, 0, 128, 44100, 9, 42300},  // 2 * 72000 * 128 mod 44100
        {44100, 11.025f, 0, 0, 128, 44100, 9, 42300},
        {48000, 0.0f, 0, 0, 128, 48000, 9, 0},      // no bitrate: ratio 11.025 nearest 128
        {22050, 0.0f, 64, 0, 64, 22050, 8, 21600},  // 72000 * 64 mod 22050
        {44100, 0.0f, 450, 1, 450, 44100, 0, 17100},  // free format
    };
    for (const Case& k : cases) {
        // Puts rate and bitrate into one number for the trace: 44100 and 128 read as 44100128.
        SCOPED_TRACE(k.input_rate * 1000 + k.bitrate_kbps);
        EncoderSettings request;
        request.input_rate = k.input_rate;
        request.comp_ratio = k.comp_ratio;
        request.bitrate_kbps = k.bitrate_kbps;
        request.freeformat = k.freeformat;
        enc::EncoderConfig c;
        ASSERT_EQ(enc::settle_config(request, c), 0);
        EXPECT_EQ(c.bitrate_kbps, k.want_kbps);
        EXPECT_EQ(c.output_rate, k.want_rate);
        EXPECT_EQ(c.cbr_bitrate_index, k.want_index);
        EXPECT_EQ(c.padding_step, k.want_padding_step);
    }
}

// Each refusing step refuses on its own, without the rest of the sequence.
TEST(Settle, RefusingSteps) {
    enc::EncoderConfig c;
    c.input_rate = 0;
    EXPECT_EQ(enc::settle_frame_layout(c), kEncBadSetting);

    // A fresh record for each step, so that a refusal cannot stem from a value the step before
    // left behind.
    c = enc::EncoderConfig{};
    c.output_rate = 44000;
    EXPECT_EQ(enc::settle_header_fields(c), kEncBadSetting);

    c = enc::EncoderConfig{};
    c.output_rate = 44100;
    // In the full sequence an earlier step settles the version; called alone, this step needs it
    // set by hand to know which bitrate row to search.
    c.version = 1;
    c.rate_mode = kAbr;
    c.min_bitrate_kbps = 100;  // no such bitrate
    EXPECT_EQ(enc::settle_vbr_bounds(c), kEncBadSetting);
    // The record is used again after the refusal with a valid minimum. 96 kbps is index 7 and 256
    // is index 13 in the MPEG-1 row, and the target of 300 is held to the upper bound.
    c.min_bitrate_kbps = 96;
    c.max_bitrate_kbps = 256;
    c.abr_target_kbps = 300;
    EXPECT_EQ(enc::settle_vbr_bounds(c), 0);
    EXPECT_EQ(c.vbr_lowest_index, 7);
    EXPECT_EQ(c.vbr_highest_index, 13);
    EXPECT_EQ(c.abr_target_kbps, 256);
}

}  // namespace
