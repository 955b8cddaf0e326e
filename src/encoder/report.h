// Configuration report through the message routine: the short summary and the
// verbose tool listing.
#pragma once
#include <array>

#include "psy_types.h"

namespace tuvo::enc {

struct EncoderConfig;

// Masking adjustment per long scalefactor band (the quantizer's set-up).
using BandMaskFactors = std::array<float, kLongBands>;

// rate_ratio: input rate over output rate.
void print_config(const EncoderConfig& c, float rate_ratio);
void print_internals(const EncoderConfig& c, const BandMaskFactors& band_mask_factor_long);

}  // namespace tuvo::enc
