// Presets: VBR levels (both columns), ABR rows, named profiles, and the
// "enforce" rule that lets explicit settings win at initialisation.
#include <gtest/gtest.h>

#include <memory>

#include "encoder/presets.h"
#include "encoder/state.h"
#include "tuvo/encoder.h"

using namespace tuvo;

namespace {

// Each test owns a fresh parameter block through this deleter, applies a preset to it and reads
// the fields back, without initialising the encoder. Presets go in either through enc_set_preset,
// which takes the public numbers and replaces earlier settings, or through the enc::apply_
// functions, whose last argument says whether to enforce. Fields a test has not set still hold
// their unset values, and the tests without enforcement depend on that.
struct ParamsDeleter {
    void operator()(EncoderParams* p) const { delete p; }
};
using ParamsPtr = std::unique_ptr<EncoderParams, ParamsDeleter>;

// The null check is an EXPECT because the ASSERT macros only compile in functions returning void.
// A failed creation is therefore reported here, but the caller still receives the null pointer.
ParamsPtr make_params() {
    ParamsPtr p(enc_create());
    EXPECT_NE(p, nullptr);
    return p;
}

// Extracts the six bits 20 to 25, so the result lies in 0..63 whatever the neighbouring bits hold.
int sfb21_field(const EncoderParams& p) { return (p.kp_tuning_bits >> 20) & 63; }

// Profile 1002 has to switch the rate mode to kVbrRh as well as apply level 500. The expected
// values are those of the rh column: masking is -4.2 and the sfb21 field 21, where the other
// column gives -3.6 and 26 for the same level.
TEST(Presets, NamedProfile1002OverridesEverything) {
    auto p = make_params();
    // Prior settings that an enforced preset must replace.
    p->rate_mode = kVbrMtrh;
    p->vbr_level = 7;
    p->masking_adjust_db = 3.0f;
    p->masking_adjust_short_db = 3.0f;
    enc_set_ath_level_adjust(*p, -10.0f);
    p->ath_shape = 9.0f;
    p->experimental_y = 0;

    // The call returns the level that the profile resolves to, not the number passed in, and the
    // preset field stores that same level.
    EXPECT_EQ(enc_set_preset(*p, 1002), 500);
    EXPECT_EQ(p->preset, 500);
    EXPECT_EQ(p->rate_mode, kVbrRh);
    EXPECT_EQ(p->vbr_level, 0);
    EXPECT_FLOAT_EQ(p->masking_adjust_db, -4.2f);
    EXPECT_FLOAT_EQ(p->masking_adjust_short_db, -6.3f);
    EXPECT_NEAR(enc_get_ath_level_adjust(*p), 4.8f, 1e-5);
    EXPECT_FLOAT_EQ(p->ath_shape, 1.0f);
    EXPECT_FLOAT_EQ(p->kp_ms_fix, 0.97f);
    EXPECT_EQ(p->quantization_comparison, 9);
    EXPECT_EQ(p->quantization_comparison_short, 9);
    EXPECT_EQ(p->psy_model_kind, 2);
    EXPECT_FLOAT_EQ(p->attack_threshold_lr, 5.2f);
    EXPECT_FLOAT_EQ(p->attack_threshold_side, 125.0f);
    EXPECT_NE(p->kp_tuning_bits & 2, 0);
    EXPECT_EQ(sfb21_field(*p), 21);
    EXPECT_EQ(p->experimental_y, 0);
    // Levels 480..500 leave the sensitivity and interchannel ratio alone.
    EXPECT_FLOAT_EQ(p->ath_adjust_sensitivity_db, 0.0f);
    EXPECT_FLOAT_EQ(p->interchannel_ratio, -1.0f);
}

// The rh column is used only for rate mode 2; every other mode takes "other".
struct LevelCase {
    int preset;
    // An input as well as an expectation: it is set before the preset is applied, selects the
    // column, and must come out unchanged.
    int rate_mode;
    int vbr_level;
    int quant_comp;
    float mask, mask_short;
    float ath_db;
    int sfb21;         // quarter dB in bits 20..25; 0 when the level adds none
    int experimental_y;
    // Expected value of bit 1 of kp_tuning_bits, as 0 or 1.
    int safe_joint;
};

TEST(Presets, VbrLevelColumns) {
    // Pairing one level with different modes tells the columns apart. Level 470 gives mask -1.8
    // and sfb21 20 under kVbrRh, but -1.45 and 15 under kVbrMtrh. The kCbr and kAbr rows show that
    // modes other than VBR take the second column too.
    const LevelCase cases[] = {
        {410, kVbrRh, 9, 9, 1.6f, 1.6f, -36.0f, 0, 1, 0},
        {410, kVbrMtrh, 9, 0, 1.75f, 1.75f, -39.5f, 0, 1, 0},
        {430, kVbrMtrh, 7, 0, 0.8f, 0.78f, -22.0f, 0, 1, 0},
        {460, kVbrRh, 4, 9, -0.7f, -1.1f, 1.1f, 0, 1, 1},
        {460, kCbr, 4, 0, -0.7f, -1.1f, 0.0f, 0, 1, 1},
        {470, kVbrRh, 3, 9, -1.8f, -2.8f, 2.6f, 20, 1, 1},
        {470, kVbrMtrh, 3, 0, -1.45f, -2.45f, 1.1f, 15, 1, 1},
        {480, kVbrRh, 2, 9, -2.2f, -3.5f, 2.8f, 21, 0, 1},
        {480, kAbr, 2, 0, -1.7f, -3.2f, 2.0f, 18, 0, 1},
        {490, kVbrMtrh, 1, 0, -3.4f, -5.4f, 4.5f, 21, 0, 1},
        {500, kVbrMt, 0, 0, -3.6f, -5.6f, 7.5f, 26, 0, 1},
    };
    for (const LevelCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.preset << " mode " << c.rate_mode);
        auto p = make_params();
        // Must precede apply_preset, which picks the column from the mode it finds.
        p->rate_mode = c.rate_mode;
        EXPECT_EQ(enc::apply_preset(*p, c.preset, 1), c.preset);
        EXPECT_EQ(p->rate_mode, c.rate_mode);  // levels never change the mode
        EXPECT_EQ(p->vbr_level, c.vbr_level);
        EXPECT_EQ(p->quantization_comparison, c.quant_comp);
        EXPECT_EQ(p->quantization_comparison_short, c.quant_comp);
        EXPECT_FLOAT_EQ(p->masking_adjust_db, c.mask);
        EXPECT_FLOAT_EQ(p->masking_adjust_short_db, c.mask_short);
        EXPECT_NEAR(enc_get_ath_level_adjust(*p), c.ath_db, 1e-5);
        EXPECT_EQ(sfb21_field(*p), c.sfb21);
        EXPECT_EQ(p->experimental_y, c.experimental_y);
        EXPECT_EQ((p->kp_tuning_bits >> 1) & 1, c.safe_joint);
    }
}

// The default rate mode is not kVbrRh, so these values come from the "other" column. Fields for
// which the level has no value, here kp_ms_fix and scale, keep the unset marker -1.
TEST(Presets, VbrLevelOnlyTouchesItsFields) {
    auto p = make_params();
    enc::apply_preset(*p, 410, 1);
    EXPECT_FLOAT_EQ(p->kp_ms_fix, -1.0f);  // "-" for 410
    EXPECT_FLOAT_EQ(p->interchannel_ratio, 0.0008f);
    EXPECT_FLOAT_EQ(p->ath_adjust_sensitivity_db, -25.0f);
    EXPECT_FLOAT_EQ(p->ath_shape, 11.0f);
    EXPECT_FLOAT_EQ(p->attack_threshold_lr, 6.6f);
    EXPECT_FLOAT_EQ(p->scale, -1.0f);

    // A second block keeps values written by level 410 from passing as results of level 450.
    auto q = make_params();
    enc::apply_preset(*q, 450, 1);
    EXPECT_FLOAT_EQ(q->kp_ms_fix, 1.95f);
    EXPECT_FLOAT_EQ(q->attack_threshold_lr, 6.4f);
    EXPECT_FLOAT_EQ(q->attack_threshold_side, 140.0f);
}

TEST(Presets, NotEnforcedKeepsExplicitSettings) {
    auto p = make_params();
    p->rate_mode = kVbrRh;
    p->masking_adjust_db = 0.5f;
    p->quantization_comparison = 3;
    p->psy_model_kind = 1;
    p->ath_shape = 7.0f;
    enc_set_attack_thresholds(*p, 3.0f, 30.0f);
    enc::apply_preset(*p, 480, 0);
    EXPECT_FLOAT_EQ(p->masking_adjust_db, 0.5f);
    EXPECT_FLOAT_EQ(p->masking_adjust_short_db, -3.5f);  // still unset, so written
    EXPECT_EQ(p->quantization_comparison, 3);
    EXPECT_EQ(p->quantization_comparison_short, 9);
    EXPECT_EQ(p->psy_model_kind, 1);
    EXPECT_FLOAT_EQ(p->ath_shape, 7.0f);
    EXPECT_FLOAT_EQ(p->attack_threshold_lr, 3.0f);
    EXPECT_FLOAT_EQ(p->attack_threshold_side, 30.0f);
    // The unconditional extras apply regardless.
    EXPECT_NE(p->kp_tuning_bits & 2, 0);
    EXPECT_EQ(sfb21_field(*p), 21);
}

TEST(Presets, AbrRowIsNearestWithTiesGoingUp) {
    struct Case {
        int kbps;
        float kp_ms_fix;  // identifies the row
        int abr_target;
    };
    // The row supplies the tuning, but the target stays at the requested rate: 100 takes the
    // tuning of the 96 row and still aims at 100 kbps.
    const Case cases[] = {
        {100, 2.5f, 100},   // 96 row: |100-96| < |112-100|
        {104, 2.25f, 104},  // tie between 96 and 112 -> 112
        {8, 0.0f, 8},
        {320, 0.90f, 320},
        {144, 1.79f, 144},  // tie between 128 and 160 -> 160
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kbps);
        auto p = make_params();
        EXPECT_EQ(enc_set_preset(*p, c.kbps), c.kbps);
        EXPECT_EQ(p->preset, c.kbps);
        EXPECT_FLOAT_EQ(p->kp_ms_fix, c.kp_ms_fix);
        EXPECT_EQ(p->rate_mode, kAbr);
        EXPECT_EQ(p->abr_target_kbps, c.abr_target);
        EXPECT_EQ(p->bitrate_kbps, c.abr_target);
    }
    // Above the table: the last row, target clamped to 320.
    auto p = make_params();
    enc_set_preset(*p, 448);  // not a preset number at all
    EXPECT_EQ(p->preset, 0);
    EXPECT_EQ(p->rate_mode, kCbr);
    // Called directly, the ABR function accepts rates that enc_set_preset rejects. It returns the
    // request as given, 448, and clamps only the target.
    EXPECT_EQ(enc::apply_abr_preset(*p, 448, 1), 448);
    EXPECT_EQ(p->abr_target_kbps, 320);
    EXPECT_FLOAT_EQ(p->kp_ms_fix, 0.90f);
    // The low end clamps likewise, 3 becoming a target of 8. Enforcement matters here because the
    // block already holds the values of the previous call.
    EXPECT_EQ(enc::apply_abr_preset(*p, 3, 1), 3);
    EXPECT_EQ(p->abr_target_kbps, 8);
    EXPECT_FLOAT_EQ(enc_get_ath_level_adjust(*p), -30.0f);
}

TEST(Presets, AbrRowValues) {
    auto p = make_params();
    enc_set_preset(*p, 192);
    EXPECT_FLOAT_EQ(p->masking_adjust_db, -4.0f);
    EXPECT_FLOAT_EQ(p->masking_adjust_short_db, -4.4f);
    EXPECT_FLOAT_EQ(p->scale, 0.97f);
    EXPECT_NEAR(enc_get_ath_level_adjust(*p), 7.0f, 1e-5);
    EXPECT_FLOAT_EQ(p->ath_shape, 3.0f);
    EXPECT_FLOAT_EQ(p->interchannel_ratio, 0.0f);
    EXPECT_EQ(p->quantization_comparison, 9);
    EXPECT_EQ(p->quantization_comparison_short, 9);
    EXPECT_EQ(p->psy_model_kind, 2);
    EXPECT_FLOAT_EQ(p->attack_threshold_lr, 5.6f);
    EXPECT_FLOAT_EQ(p->attack_threshold_side, 125.0f);
    EXPECT_NE(p->kp_tuning_bits & 2, 0);         // safe joint from 160 up
    EXPECT_EQ(p->noise_shaping, 0);  // no noise shaping in the 192 row

    // A new block, so that bit 1 set by the 192 row cannot affect the check that 128 leaves it
    // clear.
    auto q = make_params();
    enc_set_preset(*q, 128);
    EXPECT_EQ(q->kp_tuning_bits & 2, 0);
    EXPECT_EQ(q->noise_shaping, 2);  // enc_set_noise_shaping(1)
    EXPECT_FLOAT_EQ(q->masking_adjust_db, 0.0f);
    EXPECT_FLOAT_EQ(q->masking_adjust_short_db, 0.0f);
    EXPECT_FLOAT_EQ(q->interchannel_ratio, 0.0002f);
}

// An unset scale is -1. The explicit 1.2 survives the first call and yields to 0.95 in the
// enforced one, so the unenforced call has to come first. The second block shows that an unset
// scale is filled even without enforcement.
TEST(Presets, AbrScaleOnlyWhenNotSetUnlessEnforced) {
    auto p = make_params();
    p->scale = 1.2f;
    enc::apply_preset(*p, 128, 0);
    EXPECT_FLOAT_EQ(p->scale, 1.2f);
    enc::apply_preset(*p, 128, 1);
    EXPECT_FLOAT_EQ(p->scale, 0.95f);

    auto q = make_params();
    enc::apply_preset(*q, 128, 0);
    EXPECT_FLOAT_EQ(q->scale, 0.95f);
}

TEST(Presets, NamedProfilesMapToLevels) {
    struct Case {
        int number, stored, rate_mode, vbr_level;
    };
    // Several profiles share a level and differ only in rate mode: 1001 and 1004 both store 480,
    // the first with kVbrRh and the second with kVbrMtrh.
    const Case cases[] = {
        {1000, 470, kVbrMtrh, 3}, {1001, 480, kVbrRh, 2},   {1002, 500, kVbrRh, 0},
        {1004, 480, kVbrMtrh, 2}, {1005, 500, kVbrMtrh, 0}, {1006, 460, kVbrRh, 4},
        {1007, 460, kVbrMtrh, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        auto p = make_params();
        EXPECT_EQ(enc_set_preset(*p, c.number), c.stored);
        EXPECT_EQ(p->preset, c.stored);
        EXPECT_EQ(p->rate_mode, c.rate_mode);
        EXPECT_EQ(p->vbr_level, c.vbr_level);
    }
    // Profile 1003 is apart from the table because it resolves to the 320 kbps ABR row instead of
    // a VBR level, so the stored preset is a bitrate.
    auto p = make_params();
    EXPECT_EQ(enc_set_preset(*p, 1003), 320);
    EXPECT_EQ(p->preset, 320);
    EXPECT_EQ(p->rate_mode, kAbr);
    EXPECT_EQ(p->abr_target_kbps, 320);
    EXPECT_EQ(p->bitrate_kbps, 320);
    EXPECT_EQ(p->no_reservoir, 0);
}

TEST(Presets, UnknownNumberStoresZeroAndChangesNothingElse) {
    // The numbers sit just outside or between accepted ones: 7 and 321 flank the ABR range 8..320,
    // 415 and 505 miss the VBR levels, and 999 and 1008 flank the named profiles.
    for (int number : {999, 0, 7, 321, 415, 505, 1008}) {
        SCOPED_TRACE(number);
        auto p = make_params();
        // Starting from a nonzero preset proves that the call writes the 0, rather than leaving a
        // default in place.
        p->preset = 128;
        enc_set_preset(*p, number);
        EXPECT_EQ(p->preset, 0);
        auto fresh = make_params();
        EXPECT_EQ(p->rate_mode, fresh->rate_mode);
        EXPECT_EQ(p->vbr_level, fresh->vbr_level);
        EXPECT_EQ(p->bitrate_kbps, fresh->bitrate_kbps);
        EXPECT_EQ(p->abr_target_kbps, fresh->abr_target_kbps);
        EXPECT_EQ(p->kp_tuning_bits, fresh->kp_tuning_bits);
        EXPECT_EQ(p->psy_model_kind, fresh->psy_model_kind);
        EXPECT_EQ(p->quantization_comparison, fresh->quantization_comparison);
        EXPECT_FLOAT_EQ(p->scale, fresh->scale);
        EXPECT_FLOAT_EQ(p->ath_level_adjust, fresh->ath_level_adjust);
        EXPECT_FLOAT_EQ(p->masking_adjust_db, fresh->masking_adjust_db);
        EXPECT_EQ(p->experimental_y, fresh->experimental_y);
        EXPECT_FLOAT_EQ(p->attack_threshold_lr, -1.0f);
        EXPECT_EQ(p->noise_shaping, 0);
    }
}

}  // namespace
