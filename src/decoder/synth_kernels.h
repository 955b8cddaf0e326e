// Synthesis tables and the fast 32-point DCT (shared with the tests, which
// check it against the direct formula).
#pragma once

#include "decoder/dsp_attr.h"

namespace tuvo::dec {

struct SynthTables {
    // dct_cos[level][k] = 1 / (2 cos((2k + 1) pi / (2n))), n = 32 >> level.
    float dct_cos[5][16];
    // Synthesis window D[i] scaled to the 16-bit output.
    alignas(16) float window[512];
};
extern SynthTables g_synth;

// DCT-II without normalisation, X[k] = sum x[n] cos(pi (2n + 1) k / (2N)),
// by recursive even/odd splitting (N/2 butterflies and one scaling per level).
template <int N>
TUVO_DSP_KERNEL inline void dct_split(const float* x, float* X, const float (*cos_tab)[16]) {
    if constexpr (N == 1) {
        X[0] = x[0];
    } else {
        constexpr int H = N / 2;
        constexpr int level = N == 32 ? 0 : N == 16 ? 1 : N == 8 ? 2 : N == 4 ? 3 : 4;
        const float* c = cos_tab[level];
        float a[H], b[H], A[H], B[H];
        for (int i = 0; i < H; ++i) {
            a[i] = x[i] + x[N - 1 - i];
            b[i] = (x[i] - x[N - 1 - i]) * c[i];
        }
        dct_split<H>(a, A, cos_tab);
        dct_split<H>(b, B, cos_tab);
        for (int k = 0; k < H - 1; ++k) {
            X[2 * k] = A[k];
            X[2 * k + 1] = B[k] + B[k + 1];
        }
        X[N - 2] = A[H - 1];
        X[N - 1] = B[H - 1];
    }
}

TUVO_DSP_KERNEL inline void dct32(const float* x, float* X, const float (*cos_tab)[16]) {
    dct_split<32>(x, X, cos_tab);
}

}  // namespace tuvo::dec
