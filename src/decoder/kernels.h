// Processor-specific decoder kernels, in one table chosen once from the
// processor's features. Every kernel has a portable form that is always
// compiled; the vector forms do the same operations in the same order per
// output value, so their results are bit-identical (decoder_synth_test and
// decoder_layer3_test run each against the portable one). Callers use dsp().NAME, never a form.
#pragma once

#include <span>

#include "decoder/bit_cursor.h"
#include "decoder/dsp_attr.h"
#include "decoder/l3_huffman.h"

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
// The same for the two channels of a stereo time slot (the vector forms
// interleave their sums' chains, which a single channel leaves too few of).
using WindowPairKernel = void (*)(const float (*ring_left)[64], const float (*ring_right)[64], int offset,
                                  const float* window, float* sum_left, float* sum_right);
// Rounds 32 sums half away from zero and clips them to 16 bits (NaN gives 0),
// storing them as sample `channel` of 32 frames of `channels` (1 or 2) 16-bit
// samples at `frames`; the other channel's samples are kept. Returns the
// number of clipped sums.
using Pcm16Kernel = int (*)(const float* sum, unsigned char* frames, int channels, int channel);
// The same for both channels of 32 stereo frames.
using Pcm16PairKernel = int (*)(const float* left, const float* right, unsigned char* frames);

// Long-block hybrid filterbank of sub-bands [begin, end) of a granule: the
// 36-point IMDCT of xr[18 sb ...], windowed by window[36], overlapped with
// overlap[i][sb] (which then holds the second half), the odd time slots of odd
// sub-bands negated, slot i going to out[i][sb].
using HybridLongKernel = void (*)(const float* xr, const float* window, float (*overlap)[32], float (*out)[32],
                                  int begin, int end);
// hybrid_short takes the same arguments for short blocks: the three 12-point
// IMDCTs of xr[18 sb + 3 k + w], windowed by window[12] and laid out over the
// 36 values.

// The gains of a granule's bands in the order its values are sent: band k
// ends before line end[k].
struct Segments {
    int end[48];
    float gain[48];
    int count;
};

// Huffman decoding of the big-value pairs of lines [line, end) with `table`
// from bc into xr (send order): each value pow43[|v|] with its sign, times
// the gain of its band (band s or a later one; s is left at the last one
// used). Returns the line after the last pair.
using BigValuesKernel = int (*)(BitCursor& bc, const PairTable& table, const float* pow43, const Segments& seg, int& s,
                                float* xr, int line, int end);

// Alias reduction of a granule's long blocks: the butterflies
// (bu, bd) -> (bu cs[i] - bd ca[i], bd cs[i] + bu ca[i]) of the 8 values on
// each side of the sub-band boundaries 1 .. boundaries (bu = xr[18 sb - 1 - i],
// bd = xr[18 sb + i]).
using AliasKernel = void (*)(float* xr, int boundaries, const float* cs, const float* ca);

struct DspKernels {
    const char* name;  // "portable", "sse2", "avx2"
    MatrixKernel matrix;
    MatrixPairKernel matrix_pair;
    WindowKernel window;
    WindowPairKernel window_pair;
    Pcm16Kernel pcm16;
    Pcm16PairKernel pcm16_pair;
    HybridLongKernel hybrid_long;
    HybridLongKernel hybrid_short;
    BigValuesKernel big_values;
    AliasKernel alias_reduce;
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
void window_pair_portable(const float (*ring_left)[64], const float (*ring_right)[64], int offset, const float* window,
                          float* sum_left, float* sum_right);
int pcm16_portable(const float* sum, unsigned char* frames, int channels, int channel);
int pcm16_pair_portable(const float* left, const float* right, unsigned char* frames);
int big_values_portable(BitCursor& bc, const PairTable& table, const float* pow43, const Segments& seg, int& s,
                        float* xr, int line, int end);
void alias_reduce_portable(float* xr, int boundaries, const float* cs, const float* ca);
void hybrid_long_portable(const float* xr, const float* window, float (*overlap)[32], float (*out)[32], int begin,
                          int end);
void hybrid_short_portable(const float* xr, const float* window, float (*overlap)[32], float (*out)[32], int begin,
                           int end);
#if TUVO_DEC_HAVE_SSE2
void matrix_sse2(const float* bands, float* v, const float (*cos_tab)[16]);
void matrix_pair_sse2(const float* left, const float* right, float* v_left, float* v_right, const float (*cos_tab)[16]);
void window_sse2(const float (*ring)[64], int offset, const float* window, float* sum);
void window_pair_sse2(const float (*ring_left)[64], const float (*ring_right)[64], int offset, const float* window,
                      float* sum_left, float* sum_right);
int pcm16_sse2(const float* sum, unsigned char* frames, int channels, int channel);
int pcm16_pair_sse2(const float* left, const float* right, unsigned char* frames);
void alias_reduce_sse2(float* xr, int boundaries, const float* cs, const float* ca);
void hybrid_long_sse2(const float* xr, const float* window, float (*overlap)[32], float (*out)[32], int begin, int end);
void hybrid_short_sse2(const float* xr, const float* window, float (*overlap)[32], float (*out)[32], int begin,
                       int end);
#endif
#if TUVO_DEC_HAVE_AVX2
void matrix_avx2(const float* bands, float* v, const float (*cos_tab)[16]);
void matrix_pair_avx2(const float* left, const float* right, float* v_left, float* v_right, const float (*cos_tab)[16]);
void window_avx2(const float (*ring)[64], int offset, const float* window, float* sum);
void window_pair_avx2(const float (*ring_left)[64], const float (*ring_right)[64], int offset, const float* window,
                      float* sum_left, float* sum_right);
int pcm16_avx2(const float* sum, unsigned char* frames, int channels, int channel);
int pcm16_pair_avx2(const float* left, const float* right, unsigned char* frames);
int big_values_avx2(BitCursor& bc, const PairTable& table, const float* pow43, const Segments& seg, int& s, float* xr,
                    int line, int end);
void alias_reduce_avx2(float* xr, int boundaries, const float* cs, const float* ca);
void hybrid_long_avx2(const float* xr, const float* window, float (*overlap)[32], float (*out)[32], int begin, int end);
void hybrid_short_avx2(const float* xr, const float* window, float (*overlap)[32], float (*out)[32], int begin,
                       int end);
#endif

}  // namespace tuvo::dec
