// Records the psychoacoustic models hand to the quantizer.
#pragma once

namespace tuvo::enc {

constexpr int kLongBands = 22;   // long scalefactor bands carrying psychoacoustic data
constexpr int kShortBands = 13;  // short scalefactor bands
constexpr int kShortWindows = 3;

// Allowed masking (threshold energy) and signal energy per scalefactor band,
// for one granule, one channel and one stereo coding (left/right or mid/side).
struct MaskingResult {
    float allowed_l[kLongBands] = {};
    float allowed_s[kShortBands][kShortWindows] = {};
    float energy_l[kLongBands] = {};
    float energy_s[kShortBands][kShortWindows] = {};
};

}  // namespace tuvo::enc
