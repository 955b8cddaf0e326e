// Numbered tuning bundles: VBR levels 410..500, ABR bitrates 8..320, named 1000..1007.
#pragma once
#include "tuvo/encoder.h"

namespace tuvo::enc {

// enforce 1 writes every value of the bundle; enforce 0 only fields still at
// their "not set" value. Returns the preset number after mapping the named
// profiles (1000 -> 470, 1003 -> 320 ...); gfp.preset receives it, or 0 when
// the number is no preset (nothing else changes then).
int apply_preset(EncoderSettings& gfp, int preset, int enforce);

// The ABR bundle nearest to `kbps`; returns kbps.
int apply_abr_preset(EncoderSettings& gfp, int kbps, int enforce);

// Request values as the setters store them (the presets store them the same way).
void store_bitrate_kbps(EncoderSettings& s, int kbps);     // above 320 also sets no_reservoir
bool store_interchannel_ratio(EncoderSettings& s, float ratio);  // false (nothing stored) outside 0..1
inline float ath_level_from_db(float db) { return -db * 0.1f; }
inline int noise_shaping_from_switch(int v) { return v == 0 ? 1 : 2; }

}  // namespace tuvo::enc
