// Presets: VBR levels, ABR bitrates and the named profiles.
#include "presets.h"

#include <algorithm>
#include <cstdlib>

#include "config.h"

namespace tuvo::enc {

namespace {

// Turns a preset number into encoder settings by picking a row of a constant table and writing it
// field by field. apply_preset maps the named numbers onto plain ones, then hands 410..500 in
// steps of ten to apply_vbr_level and 8..320 to apply_abr_preset. Writer decides per field whether
// a value the caller already chose survives; bitrate, VBR level and tuning bits bypass it, so they
// change even with enforce 0.
constexpr float kUntouched = -1000.0f;  // a row value that leaves the field alone

// The _rh columns serve rate mode kVbrRh, the _other columns any other mode; the remaining columns
// are shared.
struct VbrLevelRow {
    int level;                 // vbr_level written
    float threshold_lr, threshold_s;
    float kp_ms_fix;           // kUntouched: not set by this level
    float mask_rh, mask_short_rh;
    float mask_other, mask_short_other;
    float interchannel;        // kUntouched: not set
    float ath_db_rh, ath_db_other;
    float ath_shape;
    float sensitivity_db;      // kUntouched: not set
};

// Preset 410 + 10 * i, i.e. V9 .. V0.
constexpr VbrLevelRow kVbrLevels[10] = {
    {9, 6.6f, 145.0f, kUntouched, 1.6f, 1.6f, 1.75f, 1.75f, 0.0008f, -36.0f, -39.5f, 11.0f, -25.0f},
    {8, 6.6f, 145.0f, kUntouched, 1.2f, 1.15f, 1.2f, 1.15f, 0.0007f, -27.5f, -30.0f, 10.0f, -23.0f},
    {7, 6.6f, 145.0f, 2.7f, 0.8f, 0.75f, 0.8f, 0.78f, 0.0006f, -19.7f, -22.0f, 8.0f, -22.0f},
    {6, 6.6f, 145.0f, 2.3f, 0.67f, 0.65f, 0.67f, 0.65f, 0.0004f, -14.7f, -14.5f, 6.5f, -19.0f},
    {5, 6.4f, 140.0f, 1.95f, 0.5f, 0.4f, 0.45f, 0.35f, 0.0002f, -7.5f, -7.7f, 4.0f, -12.0f},
    {4, 6.0f, 135.0f, 1.79f, -0.7f, -1.1f, -0.7f, -1.1f, kUntouched, 1.1f, 0.0f, 3.5f, -8.0f},
    {3, 5.8f, 130.0f, 1.64f, -1.8f, -2.8f, -1.45f, -2.45f, kUntouched, 2.6f, 1.1f, 3.0f, -4.0f},
    {2, 5.6f, 125.0f, 1.49f, -2.2f, -3.5f, -1.7f, -3.2f, kUntouched, 2.8f, 2.0f, 2.0f, kUntouched},
    {1, 5.3f, 125.0f, 1.35f, -3.6f, -5.6f, -3.4f, -5.4f, kUntouched, 4.5f, 4.5f, 1.5f, kUntouched},
    {0, 5.2f, 125.0f, 0.97f, -4.2f, -6.3f, -3.6f, -5.6f, kUntouched, 4.8f, 7.5f, 1.0f, kUntouched},
};

// sfb21 adjustment (quarter dB) of levels 470..500: {rh, other}.
constexpr int kSfb21Quarters[4][2] = {{20, 15}, {21, 18}, {21, 21}, {21, 26}};

// Unlike the VBR rows there is no kUntouched here. In safe_joint, noise_shaping and bass_db a 0
// means the setting is left as it is.
struct AbrRow {
    int kbps;
    int quant_comp;
    int quant_comp_short;
    int safe_joint;
    float kp_ms_fix;
    float threshold_lr;
    float threshold_s;
    float bass_db;
    float scale;
    float mask_db;
    float ath_db;
    float ath_shape;
    float interchannel;
    int noise_shaping;
};

// lowpass_table_index picks the row by position, so the order and number of rows must stay in step
// with the indices it returns.
constexpr AbrRow kAbrRows[17] = {
    {8, 9, 9, 0, 0.0f, 6.6f, 145.0f, 0.0f, 0.95f, 0.0f, -30.0f, 11.0f, 0.0012f, 1},
    {16, 9, 9, 0, 0.0f, 6.6f, 145.0f, 0.0f, 0.95f, 0.0f, -25.0f, 11.0f, 0.0010f, 1},
    {24, 9, 9, 0, 0.0f, 6.6f, 145.0f, 0.0f, 0.95f, 0.0f, -20.0f, 11.0f, 0.0010f, 1},
    {32, 9, 9, 0, 0.0f, 6.6f, 145.0f, 0.0f, 0.95f, 0.0f, -15.0f, 11.0f, 0.0010f, 1},
    {40, 9, 9, 0, 0.0f, 6.6f, 145.0f, 0.0f, 0.95f, 0.0f, -10.0f, 11.0f, 0.0009f, 1},
    {48, 9, 9, 0, 0.0f, 6.6f, 145.0f, 0.0f, 0.95f, 0.0f, -10.0f, 11.0f, 0.0009f, 1},
    {56, 9, 9, 0, 0.0f, 6.6f, 145.0f, 0.0f, 0.95f, 0.0f, -6.0f, 11.0f, 0.0008f, 1},
    {64, 9, 9, 0, 0.0f, 6.6f, 145.0f, 0.0f, 0.95f, 0.0f, -2.0f, 11.0f, 0.0008f, 1},
    {80, 9, 9, 0, 0.0f, 6.6f, 145.0f, 0.0f, 0.95f, 0.0f, 0.0f, 8.0f, 0.0007f, 1},
    {96, 9, 9, 0, 2.5f, 6.6f, 145.0f, 0.0f, 0.95f, 0.0f, 1.0f, 5.5f, 0.0006f, 1},
    {112, 9, 9, 0, 2.25f, 6.6f, 145.0f, 0.0f, 0.95f, 0.0f, 2.0f, 4.5f, 0.0005f, 1},
    {128, 9, 9, 0, 1.95f, 6.4f, 140.0f, 0.0f, 0.95f, 0.0f, 3.0f, 4.0f, 0.0002f, 1},
    {160, 9, 9, 1, 1.79f, 6.0f, 135.0f, 0.0f, 0.95f, -2.0f, 5.0f, 3.5f, 0.0f, 1},
    {192, 9, 9, 1, 1.49f, 5.6f, 125.0f, 0.0f, 0.97f, -4.0f, 7.0f, 3.0f, 0.0f, 0},
    {224, 9, 9, 1, 1.25f, 5.2f, 125.0f, 0.0f, 0.98f, -6.0f, 9.0f, 2.0f, 0.0f, 0},
    {256, 9, 9, 1, 0.97f, 5.2f, 125.0f, 0.0f, 1.00f, -8.0f, 10.0f, 1.0f, 0.0f, 0},
    {320, 9, 9, 1, 0.90f, 5.2f, 125.0f, 0.0f, 1.00f, -10.0f, 12.0f, 0.0f, 0.0f, 0},
};

// Field writes of a bundle: always with enforce, else only while the field
// still holds its "not set" value.
struct Writer {
    int enforce;
    template <typename T, typename V>
    void set(T& field, T not_set, V value) const {
        // The comparison is exact, so a field that was deliberately given its "not set" value
        // still counts as unset. T is deduced from both field and not_set, so the two must have
        // the same type.
        if (enforce || field == not_set) field = static_cast<T>(value);
    }
};

// preset must be 410..500 in steps of ten, as apply_preset checks: 460 gives row 5, which is V4.
// rate_mode must be final before the call, since it selects the columns.
void apply_vbr_level(EncoderSettings& gfp, int preset, int enforce) {
    const int i = (preset - 410) / 10;
    const VbrLevelRow& r = kVbrLevels[i];
    const bool rh = gfp.rate_mode == kVbrRh;
    const Writer w{enforce};

    gfp.vbr_level = r.level;
    w.set(gfp.attack_threshold_lr, -1.0f, r.threshold_lr);
    w.set(gfp.attack_threshold_side, -1.0f, r.threshold_s);
    w.set(gfp.quantization_comparison, -1, rh ? 9 : 0);
    w.set(gfp.quantization_comparison_short, -1, rh ? 9 : 0);
    // Without this check an enforced V9 or V8 would store the -1000 marker as a real value.
    if (r.kp_ms_fix != kUntouched) w.set(gfp.kp_ms_fix, -1.0f, r.kp_ms_fix);
    w.set(gfp.masking_adjust_db, 0.0f, rh ? r.mask_rh : r.mask_other);
    w.set(gfp.masking_adjust_short_db, 0.0f, rh ? r.mask_short_rh : r.mask_short_other);
    if (r.interchannel != kUntouched && (enforce || gfp.interchannel_ratio == -1.0f))
        store_interchannel_ratio(gfp, r.interchannel);
    // The row is in dB but the field holds -dB / 10: V9 under kVbrRh has -36 dB and stores 3.6.
    if (enforce || gfp.ath_level_adjust == 0.0f) gfp.ath_level_adjust = ath_level_from_db(rh ? r.ath_db_rh : r.ath_db_other);
    w.set(gfp.ath_shape, -1.0f, r.ath_shape);
    if (r.sensitivity_db != kUntouched) w.set(gfp.ath_adjust_sensitivity_db, 0.0f, r.sensitivity_db);
    w.set(gfp.psy_model_kind, -1, 2);

    if (preset >= 460) gfp.kp_tuning_bits |= 2;  // safe joint
    // The quarter-dB value goes in from bit 20 up. Preset 500 takes row 3: 21 (5.25 dB) for
    // kVbrRh, otherwise 26 (6.5 dB).
    if (preset >= 470) gfp.kp_tuning_bits |= kSfb21Quarters[(preset - 470) / 10][rh ? 0 : 1] << 20;
    if (preset <= 470) gfp.experimental_y = 1;
}

}  // namespace

// Always ends in kAbr mode. The target is clamped but the return value is not: 5 stores 8 kbps and
// returns 5.
int apply_abr_preset(EncoderSettings& gfp, int kbps, int enforce) {
    const AbrRow& r = kAbrRows[lowpass_table_index(kbps)];
    const Writer w{enforce};

    gfp.rate_mode = kAbr;
    gfp.abr_target_kbps = std::clamp(kbps, 8, 320);
    store_bitrate_kbps(gfp, gfp.abr_target_kbps);
    w.set(gfp.psy_model_kind, -1, 2);

    if (r.safe_joint > 0) gfp.kp_tuning_bits |= 2;
    // The row's 1 is a switch position, not the stored value; the conversion makes it 2.
    if (r.noise_shaping > 0) gfp.noise_shaping = noise_shaping_from_switch(1);
    if (r.bass_db != 0.0f) {
        int k = static_cast<int>(r.bass_db * 4);
        // Wraps a negative offset into six-bit two's complement: -1.5 dB is -6 quarters, becomes
        // 58, and lands in bits 2..7, clear of the safe joint bit.
        if (k < 0) k += 64;
        gfp.kp_tuning_bits |= (k & 63) << 2;
    }

    w.set(gfp.quantization_comparison, -1, r.quant_comp);
    w.set(gfp.quantization_comparison_short, -1, r.quant_comp_short);
    w.set(gfp.kp_ms_fix, -1.0f, r.kp_ms_fix);
    w.set(gfp.attack_threshold_lr, -1.0f, r.threshold_lr);
    w.set(gfp.attack_threshold_side, -1.0f, r.threshold_s);
    w.set(gfp.scale, -1.0f, r.scale);
    w.set(gfp.masking_adjust_db, 0.0f, r.mask_db);
    // Short blocks get the lower value whichever the sign: -4 dB becomes -4.4, and +2 would become
    // 1.8.
    w.set(gfp.masking_adjust_short_db, 0.0f, r.mask_db <= 0.0f ? r.mask_db * 1.1f : r.mask_db * 0.9f);
    if (enforce || gfp.ath_level_adjust == 0.0f) gfp.ath_level_adjust = ath_level_from_db(r.ath_db);
    w.set(gfp.ath_shape, -1.0f, r.ath_shape);
    if (enforce || gfp.interchannel_ratio == -1.0f) store_interchannel_ratio(gfp, r.interchannel);
    return kbps;
}

int apply_preset(EncoderSettings& gfp, int preset, int enforce) {
    switch (preset) {
        // The mode has to be set here, before apply_vbr_level reads it. A plain 410..500 keeps the
        // caller's mode.
        case 1000: gfp.rate_mode = kVbrMtrh; preset = 470; break;
        case 1001: gfp.rate_mode = kVbrRh; preset = 480; break;
        case 1002: gfp.rate_mode = kVbrRh; preset = 500; break;
        // No mode is needed, as 320 falls in the ABR range and apply_abr_preset sets it.
        case 1003: preset = 320; break;
        case 1004: gfp.rate_mode = kVbrMtrh; preset = 480; break;
        case 1005: gfp.rate_mode = kVbrMtrh; preset = 500; break;
        case 1006: gfp.rate_mode = kVbrRh; preset = 460; break;
        case 1007: gfp.rate_mode = kVbrMtrh; preset = 460; break;
        default: break;
    }
    gfp.preset = preset;
    if (preset >= 410 && preset <= 500 && preset % 10 == 0) {
        apply_vbr_level(gfp, preset, enforce);
        return preset;
    }
    if (preset >= 8 && preset <= 320) return apply_abr_preset(gfp, preset, enforce);
    // Reached by numbers such as 415 or 330, and takes back the value stored above.
    gfp.preset = 0;
    return preset;
}

}  // namespace tuvo::enc
