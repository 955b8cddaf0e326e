// Parameter record: defaults, setter range checks, the odd accessors,
// versions, report routines and the fast logarithm.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>

#include "encoder/fast_log.h"
#include "encoder/messages.h"
#include "encoder/state.h"
#include "tuvo/encoder.h"

using namespace tuvo;

namespace {

// Checks the encoder's parameter record from the outside: a test creates a record, drives it
// through the public setters or by writing fields directly, then compares getters, raw fields and
// return codes. Records come from make_params and are freed by deletion when the smart pointer
// goes out of scope, so tests share no encoder settings. What they do share is g_captured, where
// capture appends formatted reports, so a test that reads it clears it first. None of the tests
// initialises the encoder, so the state behind the record is seen as creation left it, apart from
// fields a test fills by hand. The last test needs a record only because creating one fills the
// logarithm table.
struct ParamsDeleter {
    void operator()(EncoderParams* p) const { delete p; }
};
using ParamsPtr = std::unique_ptr<EncoderParams, ParamsDeleter>;

ParamsPtr make_params() {
    // Ownership passes to the smart pointer at once, so the record is released even if a later
    // assertion ends the test early.
    ParamsPtr p(enc_create());
    // A non-fatal check is used because the fatal ASSERT macros only compile in functions
    // returning void.
    EXPECT_NE(p, nullptr);
    return p;
}

std::string g_captured;
// Has the signature of a report routine, so it can be installed in a record or a state. Text is
// appended rather than replaced, so several reports build up in order.
void capture(const char* format, std::va_list args) {
    char buf[512];
    // Output longer than 511 characters is cut to fit, and the buffer is still terminated, so the
    // append below stays valid.
    std::vsnprintf(buf, sizeof buf, format, args);
    g_captured += buf;
}

TEST(Params, CreateGivesDefaults) {
    auto p = make_params();
    const EncoderParams& g = *p;
    EXPECT_EQ(g.sample_count, 0xFFFFFFFFu);
    EXPECT_EQ(g.channel_count, 2);
    EXPECT_EQ(g.input_rate, 44100);
    EXPECT_EQ(g.output_rate, 0);
    EXPECT_FLOAT_EQ(g.scale, -1.0f);
    EXPECT_EQ(g.info_tag_enabled, 1);
    EXPECT_EQ(g.quality, -1);
    EXPECT_EQ(g.mode, 4);
    EXPECT_EQ(g.original, 1);
    EXPECT_EQ(g.quantization_comparison, -1);
    EXPECT_EQ(g.quantization_comparison_short, -1);
    EXPECT_EQ(g.vbr_level, 4);
    EXPECT_EQ(g.abr_target_kbps, 128);
    EXPECT_EQ(g.lowpass_width_hz, -1);
    EXPECT_EQ(g.highpass_width_hz, -1);
    EXPECT_EQ(g.psy_model_kind, -1);
    EXPECT_EQ(g.ath_formula, -1);
    EXPECT_FLOAT_EQ(g.ath_shape, -1.0f);
    EXPECT_EQ(g.ath_adjust_type, -1);
    EXPECT_EQ(g.ath_adapt_threshold_type, -1);
    EXPECT_EQ(g.short_block_policy, -1);
    // The flag setter for this field refuses -1, so once a caller has chosen 0 or 1 the setter
    // cannot bring this default back.
    EXPECT_EQ(g.temporal_masking, -1);
    EXPECT_FLOAT_EQ(g.interchannel_ratio, -1.0f);
    EXPECT_FLOAT_EQ(g.kp_ms_fix, -1.0f);
    EXPECT_FLOAT_EQ(g.quant_tuning_level_a, 9.0f);
    EXPECT_FLOAT_EQ(g.quant_tuning_level_b, 3.0f);
    EXPECT_EQ(g.owned_by_create, 1);
    // With each switch holding 0 or 1, a sum of 3 means all three start switched on. The CPU
    // extension test relies on that when it switches them off.
    EXPECT_EQ(g.use_mmx + g.use_3dnow + g.use_sse, 3);
    EXPECT_EQ(g.report_message, nullptr);

    // Fatal on purpose: the reference taken next would dereference a null pointer.
    ASSERT_NE(g.state, nullptr);
    const enc::EncoderState& st = *g.state;
    // Creation alone must not leave the marker value in the state.
    EXPECT_NE(st.marker, enc::kStateMarker);
    EXPECT_FLOAT_EQ(st.in.resampler.rate_ratio, 1.0f);
    EXPECT_EQ(st.in.analysis_fill, 528);
    EXPECT_EQ(st.in.samples_owed, 1728);
    EXPECT_EQ(g.subblock_gain, -1);
    EXPECT_FLOAT_EQ(g.attack_threshold_lr, -1.0f);
    EXPECT_FLOAT_EQ(g.attack_threshold_side, -1.0f);
    EXPECT_FLOAT_EQ(st.rg.safe_scale, -1.0f);
    EXPECT_EQ(st.cfg.vbr_lowest_index, 1);
    EXPECT_EQ(st.cfg.vbr_highest_index, 13);
    EXPECT_EQ(st.quant.start_gain[0], 180);
    EXPECT_EQ(st.quant.start_gain[1], 180);
    EXPECT_EQ(st.quant.step_size[1], 4);
    EXPECT_FLOAT_EQ(st.quant.mask_lowering, 1.0f);
}

// Every 0/1 setter: 0 and 1 stored, 2 and -1 refused with the field kept.
struct FlagCase {
    const char* name;
    std::function<int(EncoderParams&, int)> set;
    // The getter may carry another name than the setter. The analyse_gain case reads back through
    // enc_get_replaygain_analysis and detect_peak through enc_get_clip_detect_decode, which shows
    // that both setters of a pair reach the same setting.
    std::function<int(const EncoderParams&)> get;
};

TEST(Params, FlagSettersAcceptOnlyZeroAndOne) {
    const FlagCase cases[] = {
        {"spare_switch", enc_set_spare_switch, enc_get_spare_switch},
        {"info_tag_enabled", enc_set_info_tag_enabled, enc_get_info_tag_enabled},
        {"decode_requested", enc_set_decode_requested, enc_get_decode_requested},
        {"ms_forced", enc_set_ms_forced, enc_get_ms_forced},
        {"freeformat", enc_set_freeformat, enc_get_freeformat},
        {"replaygain_analysis", enc_set_replaygain_analysis, enc_get_replaygain_analysis},
        {"analyse_gain", enc_set_analyse_gain, enc_get_replaygain_analysis},
        {"clip_detect_decode", enc_set_clip_detect_decode, enc_get_clip_detect_decode},
        {"detect_peak", enc_set_detect_peak, enc_get_clip_detect_decode},
        {"copyright", enc_set_copyright, enc_get_copyright},
        {"original", enc_set_original, enc_get_original},
        {"crc_enabled", enc_set_crc_enabled, enc_get_crc_enabled},
        {"private_extension", enc_set_private_extension, enc_get_private_extension},
        {"strictly_enforce_iso", enc_set_strictly_enforce_iso, enc_get_strictly_enforce_iso},
        {"no_reservoir", enc_set_no_reservoir, enc_get_no_reservoir},
        {"enforce_min_bitrate", enc_set_enforce_min_bitrate, enc_get_enforce_min_bitrate},
        {"temporal_masking", enc_set_temporal_masking, enc_get_temporal_masking},
    };
    for (const FlagCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new record per case keeps one setter's effects out of the next case.
        auto p = make_params();
        EXPECT_EQ(c.set(*p, 1), 0);
        EXPECT_EQ(c.get(*p), 1);
        // Refusals are tried while the field holds 1, so a setter that turned -1 into 0 would be
        // noticed by the next read.
        EXPECT_EQ(c.set(*p, 2), -1);
        EXPECT_EQ(c.set(*p, -1), -1);
        EXPECT_EQ(c.get(*p), 1);
        EXPECT_EQ(c.set(*p, 0), 0);
        EXPECT_EQ(c.get(*p), 0);
        // Repeated from 0 because the earlier round could not tell a kept 1 from a 2 clamped to 1.
        // Here a clamp would read back as 1 instead of 0.
        EXPECT_EQ(c.set(*p, 2), -1);
        EXPECT_EQ(c.get(*p), 0);
    }
}

struct RangeCase {
    const char* name;
    std::function<int(EncoderParams&, int)> set;
    std::function<int(const EncoderParams&)> get;
    // Both ends are inclusive. For channel_count, 1 and 2 are stored while 0 and 3 are refused.
    int lo, hi;
};

TEST(Params, RangeSettersRefuseOutsideTheirRange) {
    const RangeCase cases[] = {
        {"mode", enc_set_mode, enc_get_mode, 0, 4},
        {"rate_mode", enc_set_rate_mode, enc_get_rate_mode, 0, 4},
        {"vbr_level", enc_set_vbr_level, enc_get_vbr_level, 0, 9},
        {"noise_shaping_refine", enc_set_noise_shaping_refine, enc_get_noise_shaping_refine, 0, 7},
        {"channel_count", enc_set_channel_count, enc_get_channel_count, 1, 2},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = make_params();
        EXPECT_EQ(c.set(*p, c.lo), 0);
        EXPECT_EQ(c.get(*p), c.lo);
        // The upper bound is stored last, so the closing read expects hi. A lower refusal that
        // clamped would leave lo there instead.
        EXPECT_EQ(c.set(*p, c.hi), 0);
        EXPECT_EQ(c.get(*p), c.hi);
        EXPECT_EQ(c.set(*p, c.lo - 1), -1);
        EXPECT_EQ(c.set(*p, c.hi + 1), -1);
        EXPECT_EQ(c.get(*p), c.hi);
    }
}

TEST(Params, EmphasisTakesNoneFiftyFifteenAndCcittButNotTheReservedValue) {
    auto p = make_params();
    // The accepted values have a gap at 2, so a plain range check from 0 to 3 would not do. The
    // loop ends on 3, which is the value the refusals below must leave in place.
    for (int v : {0, 1, 3}) {
        EXPECT_EQ(enc_set_emphasis(*p, v), 0);
        EXPECT_EQ(enc_get_emphasis(*p), v);
    }
    for (int v : {2, -1, 4}) EXPECT_EQ(enc_set_emphasis(*p, v), -1) << v;
    EXPECT_EQ(enc_get_emphasis(*p), 3);
}

TEST(Params, InterchannelRatioRangeIsInclusive) {
    auto p = make_params();
    EXPECT_EQ(enc_set_interchannel_ratio(*p, 0.0f), 0);
    EXPECT_EQ(enc_set_interchannel_ratio(*p, 1.0f), 0);
    EXPECT_EQ(enc_set_interchannel_ratio(*p, -0.01f), -1);
    EXPECT_EQ(enc_set_interchannel_ratio(*p, 1.01f), -1);
    // Every ordered comparison with NaN is false, so a check that only rejects values below 0 or
    // above 1 would let it through. The setter has to refuse anything not shown to be inside the
    // range.
    EXPECT_EQ(enc_set_interchannel_ratio(*p, std::nanf("")), -1);
    EXPECT_FLOAT_EQ(enc_get_interchannel_ratio(*p), 1.0f);
}

TEST(Params, AthLevelAdjustIsStoredScaledAndReadBackInDb) {
    auto p = make_params();
    EXPECT_EQ(enc_set_ath_level_adjust(*p, 3.0f), 0);
    // The field holds the argument divided by -10, so 3 dB becomes -0.3, and the getter multiplies
    // by -10 to return 3. Code reading the field directly sees the scaled, negated number.
    EXPECT_FLOAT_EQ(p->ath_level_adjust, -0.3f);
    EXPECT_FLOAT_EQ(enc_get_ath_level_adjust(*p), 3.0f);
}

TEST(Params, BitrateAbove320KeepsReservoirOff) {
    auto p = make_params();
    enc_set_bitrate_kbps(*p, 320);
    EXPECT_EQ(p->no_reservoir, 0);
    // 320 is the last rate that leaves the reservoir setting alone; anything higher tested here
    // switches it off as a side effect.
    enc_set_bitrate_kbps(*p, 400);
    EXPECT_EQ(p->no_reservoir, 1);
    // The side effect is one way: going back to 128 changes the rate but does not clear
    // no_reservoir.
    enc_set_bitrate_kbps(*p, 128);
    EXPECT_EQ(p->no_reservoir, 1);
    EXPECT_EQ(enc_get_bitrate_kbps(*p), 128);
}

TEST(Params, BlockPolicySettersAndGetters) {
    auto p = make_params();
    // Getters for policy -1, 0, 1, 2, 3.
    const int long_only[] = {-1, 0, 0, 1, 0};
    const int short_only[] = {-1, 0, 0, 0, 1};
    // Only policy 0 counts as per-channel. The unset value -1 reads as 0 here, whereas the two
    // getters above pass -1 through.
    const int per_channel[] = {0, 1, 0, 0, 0};
    for (int policy = -1; policy <= 3; ++policy) {
        // Written directly so that each getter is checked against all five values, including -1.
        // The tables start at policy -1, hence the index of policy + 1.
        p->short_block_policy = policy;
        EXPECT_EQ(enc_get_long_blocks_only(*p), long_only[policy + 1]) << policy;
        EXPECT_EQ(enc_get_short_blocks_only(*p), short_only[policy + 1]) << policy;
        EXPECT_EQ(enc_get_per_channel_blocks(*p), per_channel[policy + 1]) << policy;
    }

    // On selects policy 2 and off selects 0, while 2 as an argument is refused like in the plain
    // flag setters.
    EXPECT_EQ(enc_set_long_blocks_only(*p, 1), 0);
    EXPECT_EQ(p->short_block_policy, 2);
    EXPECT_EQ(enc_set_long_blocks_only(*p, 2), -1);
    EXPECT_EQ(enc_set_long_blocks_only(*p, 0), 0);
    EXPECT_EQ(p->short_block_policy, 0);

    // Short blocks only is policy 3, and switching it off from there falls back to 0.
    EXPECT_EQ(enc_set_short_blocks_only(*p, 1), 0);
    EXPECT_EQ(p->short_block_policy, 3);
    EXPECT_EQ(enc_set_short_blocks_only(*p, 0), 0);
    EXPECT_EQ(p->short_block_policy, 0);
    p->short_block_policy = 2;  // "off" undoes only a forced setting
    EXPECT_EQ(enc_set_short_blocks_only(*p, 0), 0);
    EXPECT_EQ(p->short_block_policy, 2);
    EXPECT_EQ(enc_set_short_blocks_only(*p, -1), -1);

    // The sense is inverted between argument and field: 0 stores policy 1, and a nonzero argument
    // such as 5 stores policy 0 without being refused.
    enc_set_per_channel_blocks(*p, 0);
    EXPECT_EQ(p->short_block_policy, 1);
    enc_set_per_channel_blocks(*p, 5);
    EXPECT_EQ(p->short_block_policy, 0);
}

TEST(Params, CombinedAndOddSetters) {
    auto p = make_params();
    // One call writes both fields, but the getter answers 1 only while both are set, so clearing
    // replaygain_analysis alone turns it to 0.
    EXPECT_EQ(enc_set_gain_and_decode(*p, 1), 0);
    EXPECT_EQ(p->clip_detect_decode, 1);
    EXPECT_EQ(p->replaygain_analysis, 1);
    EXPECT_EQ(enc_get_gain_and_decode(*p), 1);
    p->replaygain_analysis = 0;
    EXPECT_EQ(enc_get_gain_and_decode(*p), 0);
    EXPECT_EQ(enc_set_gain_and_decode(*p, 3), -1);
    EXPECT_EQ(p->clip_detect_decode, 1);

    p->mode = kStereo;
    // The argument is checked but does not choose the mode: even 0 moves stereo to joint stereo. A
    // refused 2 leaves mono untouched, and the getter still answers 1.
    EXPECT_EQ(enc_set_mode_automatic(*p, 0), 0);
    EXPECT_EQ(p->mode, kJointStereo);
    p->mode = kMono;
    EXPECT_EQ(enc_set_mode_automatic(*p, 2), -1);
    EXPECT_EQ(p->mode, kMono);
    EXPECT_EQ(enc_get_mode_automatic(*p), 1);

    EXPECT_EQ(enc_set_quantization_comparison_both(*p, 5), 0);
    EXPECT_EQ(p->quantization_comparison, 5);
    EXPECT_EQ(p->quantization_comparison_short, 5);

    // The field stores the choice plus one, so 0 is kept as 1 and a nonzero argument such as 7 as
    // 2. The getter subtracts one again, giving 0 and 1.
    EXPECT_EQ(enc_set_noise_shaping(*p, 0), 0);
    EXPECT_EQ(p->noise_shaping, 1);
    EXPECT_EQ(enc_get_noise_shaping(*p), 0);
    enc_set_noise_shaping(*p, 7);
    EXPECT_EQ(p->noise_shaping, 2);
    EXPECT_EQ(enc_get_noise_shaping(*p), 1);

    // Returns the value just stored, not a 0 or -1 status, so callers must not treat a nonzero
    // result as failure.
    EXPECT_EQ(enc_set_subblock_gain(*p, 42), 42);
    EXPECT_EQ(enc_get_subblock_gain(*p), 42);

    EXPECT_EQ(enc_set_attack_thresholds(*p, 5.5f, 99.0f), 0);
    EXPECT_FLOAT_EQ(enc_get_attack_threshold_lr(*p), 5.5f);
    EXPECT_FLOAT_EQ(enc_get_attack_threshold_side(*p), 99.0f);

    // The setter also raises a separate flag, so an override can be told from a field that was
    // never set whatever its value.
    enc_set_masking_adjust_override(*p, -2.5f);
    EXPECT_EQ(p->masking_adjust_override_set, 1);
    EXPECT_FLOAT_EQ(p->masking_adjust_override, -2.5f);

    enc_set_kp_ms_fix(*p, 1.25);
    EXPECT_FLOAT_EQ(enc_get_kp_ms_fix(*p), 1.25f);

    enc_set_gapless_count(*p, 4);
    enc_set_gapless_index(*p, 2);
    EXPECT_EQ(enc_get_gapless_count(*p), 4);
    EXPECT_EQ(enc_get_gapless_index(*p), 2);
}

// These calls answer with fixed values whatever was passed: the padding setter accepts 7 yet the
// getter says 2, and the format setter refuses even 0.
TEST(Params, RetiredAccessors) {
    auto p = make_params();
    EXPECT_EQ(enc_set_retired_format(*p, 0), -1);
    EXPECT_EQ(enc_get_retired_format(*p), 0);
    EXPECT_EQ(enc_set_retired_padding(*p, 7), 0);
    EXPECT_EQ(enc_get_retired_padding(*p), 2);
    EXPECT_EQ(enc_set_retired_z(*p, 1), 0);
    EXPECT_EQ(enc_get_retired_z(*p), 0);
    EXPECT_EQ(enc_get_retired_min_bitrate_hard(*p), 0);
    EXPECT_EQ(enc_get_retired_ath_lower(*p), 0);
}

TEST(Params, AdaptThresholdSetterOnlyReportsObsolete) {
    auto p = make_params();
    g_captured.clear();
    // Must be installed before the setter runs, because without a routine the report would go to
    // standard error and g_captured would stay empty.
    enc_set_report_error(*p, capture);
    EXPECT_EQ(enc_set_ath_adapt_threshold_type(*p, 5), 0);
    EXPECT_EQ(g_captured, "--athaa-loudapprox is obsolete\n");
    // The setter returns success but stores nothing: the field keeps its default of -1, and the
    // getter answers 2 rather than either the field or the 5 passed in.
    EXPECT_EQ(p->ath_adapt_threshold_type, -1);
    EXPECT_EQ(enc_get_ath_adapt_threshold_type(*p), 2);
}

TEST(Params, CpuExtensionRequests) {
    auto p = make_params();
    // The return value is the extension number passed in, not a status. Switching off comes first
    // because creation leaves the switch on, so the 0 proves a write.
    EXPECT_EQ(enc_set_cpu_extension(*p, 1, 0), 1);
    EXPECT_EQ(p->use_mmx, 0);
    EXPECT_EQ(enc_set_cpu_extension(*p, 1, 1), 1);
    EXPECT_EQ(p->use_mmx, 1);
    EXPECT_EQ(enc_set_cpu_extension(*p, 2, 2), 2);  // only exactly 1 means on
    EXPECT_EQ(p->use_3dnow, 0);
    EXPECT_EQ(enc_set_cpu_extension(*p, 3, 0), 3);
    EXPECT_EQ(p->use_sse, 0);
    // An unknown number is also returned as given, and the switch set earlier stays as it was.
    EXPECT_EQ(enc_set_cpu_extension(*p, 9, 1), 9);
    EXPECT_EQ(p->use_mmx, 1);
}

TEST(Params, TuningSlotsReturnPreviousAndRefuseBadSlots) {
    auto p = make_params();
    // Returns what the slot held before, so a new record gives 0 and the second call gives the 11
    // stored by the first.
    EXPECT_EQ(enc_set_int_tuning(*p, 3, 11), 0);
    EXPECT_EQ(enc_set_int_tuning(*p, 3, 12), 11);
    // Slot 15 is the highest one that stores; 16 is refused further down.
    EXPECT_FLOAT_EQ(enc_set_float_tuning(*p, 15, 1.5f), 0.0f);
    EXPECT_FLOAT_EQ(enc_set_float_tuning(*p, 15, 2.5f), 1.5f);
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(enc_set_handle_tuning(*p, 1, f), nullptr);
    // Emptying the slot hands the stream back before it is closed, so the record is not left
    // pointing at a closed file. The test stays responsible for closing it.
    EXPECT_EQ(enc_set_handle_tuning(*p, 1, nullptr), f);
    std::fclose(f);

    // A refused slot returns 0, or null for handles, which is the same answer an unused slot
    // gives. Callers cannot detect a bad slot from the result.
    EXPECT_EQ(enc_set_int_tuning(*p, 16, 5), 0);
    EXPECT_EQ(enc_set_int_tuning(*p, -1, 5), 0);
    EXPECT_FLOAT_EQ(enc_set_float_tuning(*p, 99, 5.0f), 0.0f);
    EXPECT_EQ(enc_set_handle_tuning(*p, 16, stderr), nullptr);
    EXPECT_EQ(p->kp_tuning_table[3], 12);
}

TEST(Params, CloseBeforeInitRefusesAndFreesNothing) {
    auto p = make_params();
    EXPECT_EQ(enc_get_pending_bytes(*p), 0);  // nothing to measure yet, and no crash
    // Closing before init reports -3 and leaves the record and its state allocated, which is why
    // the smart pointer deletes records instead of closing them.
    EXPECT_EQ(enc_close(*p), -3);
    EXPECT_NE(p->state, nullptr);  // still usable; the deleter frees it
}

TEST(Params, TotalFramesEstimate) {
    auto p = make_params();
    EXPECT_EQ(enc_get_total_frames_estimate(*p), 0);  // nothing settled yet
    p->sample_count = 44100 * 10;
    p->input_rate = 44100;
    p->output_rate = 44100;
    p->samples_per_frame = 1152;
    // 441000 samples over 1152 per frame is 382.8; adding 2 gives 384.8, which is truncated, not
    // rounded, to 384.
    EXPECT_EQ(enc_get_total_frames_estimate(*p), 384);  // 382.8 + 2
    p->sample_count = 0xFFFFFFFFu;                      // unknown length counts as unsigned
    p->output_rate = 22050;
    p->samples_per_frame = 576;
    // Sample count is first scaled by 22050 / 44100, because frames are counted at the output
    // rate. The default count then gives about 3728272 frames, whereas reading it as a signed -1
    // would give about 2. Doubles keep the product from overflowing 32 bits.
    EXPECT_EQ(enc_get_total_frames_estimate(*p), static_cast<int>(4294967295.0 * 22050 / (44100.0 * 576) + 2));
}

TEST(Params, Versions) {
    EXPECT_STREQ(enc_get_version_string(), "3.97 (beta 2, Aug 30 2006)");
    EXPECT_STREQ(enc_get_version_brief(), "3.97 (beta)");
    EXPECT_STREQ(enc_get_tag_version(), "TUVO3.97b");
    EXPECT_EQ(std::string(enc_get_tag_version()).size(), 9u);
    EXPECT_STREQ(enc_get_psy_model_version(), "0.90");
    EXPECT_STREQ(enc_get_features_string(), "32bits");
    VersionNumbers v;
    enc_get_version_numbers(&v);
    // The numbers must agree with the strings above, so a version change has to touch both: 3.97
    // beta 2 appears here as 3, 97, alpha 0 and beta 2.
    EXPECT_EQ(v.major, 3);
    EXPECT_EQ(v.minor, 97);
    EXPECT_EQ(v.alpha, 0);
    EXPECT_EQ(v.beta, 2);
    EXPECT_EQ(v.psy_major, 0);
    EXPECT_EQ(v.psy_minor, 90);
    EXPECT_STREQ(v.features, "");
    // A null destination must be ignored, so reaching the end of the test is the check.
    enc_get_version_numbers(nullptr);
}

TEST(Params, HistogramGettersIgnoreMissingArraysAndReadTheDriverTables) {
    auto p = make_params();
    // These three calls pass by not crashing; a null destination is skipped.
    enc_get_bitrate_histogram(*p, nullptr);
    enc_get_bitrate_stereo_histogram(*p, nullptr);
    enc_get_block_histogram(*p, nullptr);

    auto& drv = p->state->drv;
    // Rows are bitrate indexes and column 4 holds the count that the plain bitrate histogram
    // returns. Distinct values at chosen cells show which cell each getter reads.
    drv.frames_by_rate_and_stereo[9][4] = 7;
    drv.frames_by_rate_and_stereo[9][2] = 5;
    // Row 15 is where the histogram taken over all rates is read from. It is a stored total: the
    // getter does not add up the rows, so the test has to fill it itself.
    drv.frames_by_rate_and_stereo[15][2] = 5;
    drv.blocks_by_rate_and_type[14][5] = 3;
    drv.blocks_by_rate_and_type[15][4] = 2;

    int rates[14] = {};
    enc_get_bitrate_histogram(*p, rates);
    EXPECT_EQ(rates[8], 7);  // bitrate index 9
    int stereo[14][4] = {};
    enc_get_bitrate_stereo_histogram(*p, stereo);
    EXPECT_EQ(stereo[8][2], 5);
    int stereo_sum[4] = {};
    enc_get_stereo_histogram(*p, stereo_sum);
    EXPECT_EQ(stereo_sum[2], 5);
    int blocks[14][6] = {};
    enc_get_bitrate_block_histogram(*p, blocks);
    // Output arrays have 14 rows for bitrate indexes 1 to 14, so index 14 lands in row 13.
    EXPECT_EQ(blocks[13][5], 3);
    int block_sum[6] = {};
    enc_get_block_histogram(*p, block_sum);
    EXPECT_EQ(block_sum[4], 2);

    int kbps[14] = {};
    // The table depends on version: 1 gives 32 to 320 kbps and 0 gives 8 to 160, again for the 14
    // indexes starting at 1.
    p->version = 1;
    enc_get_bitrate_table(*p, kbps);
    EXPECT_EQ(kbps[0], 32);
    EXPECT_EQ(kbps[13], 320);
    p->version = 0;
    enc_get_bitrate_table(*p, kbps);
    EXPECT_EQ(kbps[0], 8);
    EXPECT_EQ(kbps[13], 160);
}

TEST(Messages, CallerRoutineOrStandardError) {
    auto p = make_params();
    g_captured.clear();
    enc_set_report_message(*p, capture);
    enc::report_message(*p, "a%db%s\n", 5, "x");
    EXPECT_EQ(g_captured, "a5bx\n");

    // The state's copies are empty until init: those reports go to stderr.
    g_captured.clear();
    testing::internal::CaptureStderr();
    // The overload taking the state looks at the state's own routine, so the capture installed in
    // the record is not used here.
    enc::report_message(*p->state, "to %s\n", "stderr");
    // Each kind of report has its own routine. Only the message routine was installed, so an error
    // falls through to standard error rather than borrowing it.
    enc::report_error(*p, "err %d\n", 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr\nerr 1\n");
    EXPECT_EQ(g_captured, "");

    // Set directly in the state's configuration, standing in for the copy made by init. The
    // expected text is exact because nothing was captured since the last clear.
    p->state->cfg.report_debug = capture;
    enc::report_debug(*p->state, "dbg %.1f", 2.5);
    EXPECT_EQ(g_captured, "dbg 2.5");
}

TEST(FastLog, TableAndInterpolation) {
    ParamsPtr p(enc_create());  // fills the table
    EXPECT_FLOAT_EQ(enc::fast_log_table[0], 0.0f);
    // Entry i holds log2(1 + i / 512), so entry 256 is log2(1.5). Entry 512 closes the interval,
    // giving values just under 2, such as 1.9999, an upper neighbour to interpolate towards.
    EXPECT_FLOAT_EQ(enc::fast_log_table[256], static_cast<float>(std::log2(1.5)));
    EXPECT_FLOAT_EQ(enc::fast_log_table[512], 1.0f);
    for (float x : {1e-10f, 0.001f, 0.7f, 1.0f, 1.9999f, 2.0f, 3.14159f, 1000.0f, 6.5e12f}) {
        // The tolerance is relative for large logarithms and absolute near zero, where a relative
        // one would shrink to nothing at x = 1. For 1e-10 the logarithm is about -33.2, allowing
        // an error of about 6.6e-5.
        EXPECT_NEAR(enc::fast_log2(x), std::log2(x), 2e-6 * std::max(1.0, std::fabs(std::log2(static_cast<double>(x))))) << x;
        EXPECT_NEAR(enc::fast_log10(x), std::log10(x), 2e-6 * std::max(1.0, std::fabs(std::log10(static_cast<double>(x))))) << x;
    }
    // Exact equality is intended: a power of two has mantissa 1, which falls on table entry 0, so
    // only the exponent 3 contributes.
    EXPECT_EQ(enc::fast_log2(8.0f), 3.0f);
}

}  // namespace
