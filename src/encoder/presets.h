// Numbered tuning bundles: VBR levels 410..500, ABR bitrates 8..320, named 1000..1007.
#pragma once
#include "tuvo/encoder.h"

namespace tuvo::enc {

// enforce 1 writes every value of the bundle; enforce 0 only fields still at
// their "not set" value. Returns the preset number after mapping the named
// profiles (1000 -> 470, 1003 -> 320 ...); gfp.preset receives it, or 0 when
// the number is no preset (nothing else changes then).
int apply_preset(EncoderParams& gfp, int preset, int enforce);

// The ABR bundle nearest to `kbps`; returns kbps.
int apply_abr_preset(EncoderParams& gfp, int kbps, int enforce);

}  // namespace tuvo::enc
