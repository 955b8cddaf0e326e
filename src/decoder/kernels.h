// Processor-specific decoder kernels, in one table chosen once from the
// processor's features. Every kernel has a portable form that is always
// compiled; the vector forms do the same operations in the same order per
// output value, so their results are bit-identical (decoder_synth_test runs
// each against the portable one). Callers use dsp().NAME, never a form.
#pragma once

#include <span>

#include "decoder/dsp_attr.h"

namespace tuvo::dec {

// Matrixing: the 64-value V vector from 32 sub-band samples, through the
// fast DCT of synth_kernels.h (cos_tab its table).
using MatrixKernel = void (*)(const float* bands, float* v, const float (*cos_tab)[16]);
// The same for the two channels of a stereo time slot.
using MatrixPairKernel = void (*)(const float* left, const float* right, float* v_left, float* v_right,
                                  const float (*cos_tab)[16]);
// sum[j] = sum over i = 0..15, in that order, of
// window[32 i + j] * ring[(offset + i) & 15][32 (i & 1) + j], for j < 32.
using WindowKernel = void (*)(const float (*ring)[64], int offset, const float* window, float* sum);
// Rounds 32 sums half away from zero and clips them to 16 bits (NaN gives 0),
// storing them as sample `channel` of 32 frames of `channels` (1 or 2) 16-bit
// samples at `frames`; the other channel's samples are kept. Returns the
// number of clipped sums.
using Pcm16Kernel = int (*)(const float* sum, unsigned char* frames, int channels, int channel);

// Long-block hybrid filterbank of sub-bands [begin, end) of a granule: the
// 36-point IMDCT of xr[18 sb ...], windowed by window[36], overlapped with
// overlap[i][sb] (which then holds the second half), the odd time slots of odd
// sub-bands negated, slot i going to out[i][sb].
using HybridLongKernel = void (*)(const float* xr, const float* window, float (*overlap)[32], float (*out)[32],
                                  int begin, int end);

struct DspKernels {
    const char* name;  // "portable", "sse2", "avx2"
    MatrixKernel matrix;
    MatrixPairKernel matrix_pair;
    WindowKernel window;
    Pcm16Kernel pcm16;
    HybridLongKernel hybrid_long;
};

// The fastest table this processor runs (chosen on first use, thread-safe).
const DspKernels& dsp();
// Every table this processor runs, the portable one first.
std::span<const DspKernels> dsp_variants();

// The forms.
void matrix_portable(const float* bands, float* v, const float (*cos_tab)[16]);
void matrix_pair_portable(const float* left, const float* right, float* v_left, float* v_right,
                          const float (*cos_tab)[16]);
void window_portable(const float (*ring)[64], int offset, const float* window, float* sum);
int pcm16_portable(const float* sum, unsigned char* frames, int channels, int channel);
void hybrid_long_portable(const float* xr, const float* window, float (*overlap)[32], float (*out)[32], int begin,
                          int end);
#if TUVO_DEC_HAVE_SSE2
void matrix_sse2(const float* bands, float* v, const float (*cos_tab)[16]);
void matrix_pair_sse2(const float* left, const float* right, float* v_left, float* v_right,
                      const float (*cos_tab)[16]);
void window_sse2(const float (*ring)[64], int offset, const float* window, float* sum);
int pcm16_sse2(const float* sum, unsigned char* frames, int channels, int channel);
void hybrid_long_sse2(const float* xr, const float* window, float (*overlap)[32], float (*out)[32], int begin, int end);
#endif
#if TUVO_DEC_HAVE_AVX2
void matrix_avx2(const float* bands, float* v, const float (*cos_tab)[16]);
void matrix_pair_avx2(const float* left, const float* right, float* v_left, float* v_right,
                      const float (*cos_tab)[16]);
void window_avx2(const float (*ring)[64], int offset, const float* window, float* sum);
int pcm16_avx2(const float* sum, unsigned char* frames, int channels, int channel);
void hybrid_long_avx2(const float* xr, const float* window, float (*overlap)[32], float (*out)[32], int begin, int end);
#endif

}  // namespace tuvo::dec
