// The faster VBR quantizer: per-band gains straight from the allowed noise,
// then one quantization, with two bit-fitting searches only when too large.
#pragma once

namespace tuvo::enc {

struct CodingView;
struct GranuleInfo;

// Codes granule gi, already prepared by init_granule and
// compute_allowed_noise, within max_bits. 0 on success; -1 when its
// scalefactors cannot be coded and -2 when it needs more than 99999 bits
// (part2_3_length is 100000 in both cases).
int vbr_new_encode_granule(const CodingView& coding, GranuleInfo& gi, const float* mag34, const float* xmin,
                           int max_bits);

// More than the noise energy of n lines quantized at `gain` by either rounding
// rule, from their energy (sum of squares) and largest |xr|^(3/4): the gain
// search takes a gain whose bound is within the allowed noise as within
// without quantizing. Infinite when the largest value is not codable.
float band_noise_bound(int n, float energy, float largest_mag34, int gain);

}  // namespace tuvo::enc
