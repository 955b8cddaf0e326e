// Fast IMDCTs of the Layer III hybrid filterbank (36-point for long blocks,
// 12-point for short ones), through a DCT-IV computed with a short complex FFT.
#pragma once

namespace tuvo::dec {

void build_imdct_tables();

// Window for block type bt (0, 1, 3: 36 values; 2: 12 values).
const float* imdct_window(int bt);

// raw[0..35] = sum_k X[k] cos(pi/72 (2n + 1 + 18)(2k + 1)), 18 inputs.
void imdct36(const float* X, float* raw);
// raw[0..11] = sum_k X[k * stride] cos(pi/24 (2n + 1 + 6)(2k + 1)), 6 inputs.
void imdct12(const float* X, int stride, float* raw);

}  // namespace tuvo::dec
