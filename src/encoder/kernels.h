// Processor-specific kernels, in one table filled once from the processor's
// features. Every kernel has a portable form that is always compiled; the
// other forms give bit-identical results (kernels_test runs each against the
// portable one). Stages call kernels().NAME, never a variant directly.
#pragma once

#include <cstdint>
#include <span>

#include "quantize.h"

namespace tuvo::enc {

struct PsyState;
struct FilterbankState;
struct FilterbankJob;

// Forms built for x86-64-v3 (AVX2, FMA, BMI2) are the portable body compiled
// again under this attribute: the body is always inlined into the wrapper, so
// nothing compiled for v3 is reachable from the baseline code. -ffp-contract=off
// (project flags) keeps FMA out of them, so the results stay the same.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define TUVO_HAVE_X86_64_V3 1
#if defined(__clang__)
#define TUVO_TARGET_X86_64_V3 __attribute__((target("avx2,fma,bmi,bmi2,popcnt,sse4.2")))
#else
#define TUVO_TARGET_X86_64_V3 __attribute__((target("arch=x86-64-v3")))
#endif
#endif
#if defined(__SSE2__)
#define TUVO_HAVE_SSE2 1
#endif
// A kernel's body, written once and instantiated by each form's wrapper.
#define TUVO_KERNEL_BODY [[gnu::always_inline]] inline

using MeasureNoiseKernel = void (*)(const GranuleInfo& gi, const float* xmin, float* distortion, NoiseResult& res,
                                    QuantCache* cache);
using SpreadKernel = void (*)(const PsyState& psy, int partitions, const float* wt, const float* ath_lf,
                              float* spread);
// Largest of [begin, end) (0 when empty).
using LargestValueKernel = int (*)(const int* begin, const int* end);
// Count1 run: from `end` (a multiple of 2) down, the quadruples holding only 0
// and 1; returns where the run starts and adds cost[pattern] of each quadruple
// to sum, bit k of the pattern set when the quadruple's value k is 1.
using Count1RunKernel = int (*)(const int* ix, int end, const uint32_t* cost, uint32_t& sum);
// Sum of packed[x * row + y] over the pairs (x, y) of [ix, end) (an even count).
using PairCost32Kernel = uint32_t (*)(const int* ix, const int* end, int row, const uint32_t* packed);
// The escape tables' pair sum: packed[min(x, 15) * 16 + min(y, 15)] over the
// pairs of [ix, end); `big` counts the values of 15 and more (their linbits).
using EscapeCostKernel = uint32_t (*)(const int* ix, const int* end, const uint32_t* packed, int& big);
// Three tables' sums at once over the pairs (x, y) of [ix, end) (an even
// count): packed[x * row + y] holds their lengths in 10-bit fields, the first
// table lowest, each at most kTripleCostMaxLength; its row * row entries are
// padded to a multiple of eight. Returns the sums in 21-bit fields the same
// way (at most 288 pairs keep them apart).
using TripleCostKernel = uint64_t (*)(const int* ix, const int* end, int row, const uint32_t* packed);
constexpr int kTripleCostMaxLength = 28;
// mag34[begin, end) *= factor; returns the larger of max and the new values.
using AmplifyKernel = float (*)(float* mag34, int begin, int end, float factor, float max);
// Largest magnitude of 64 samples, at least 1; NaN samples are passed over.
using BlockPeakKernel = float (*)(const float* h);
// Subband analysis, gains, MDCT and butterflies of one frame.
using FilterbankKernel = void (*)(FilterbankState& fb, const FilterbankJob& job);
// The rotation butterflies of one transform stage for i = 1 .. kx - 1.
using RotateKernel = void (*)(float* fz, const float* fn, int kx, int k1, int k2, int k3, int k4, const float* tc1,
                              const float* ts1, const float* tc2, const float* ts2);
// Noise energy of n lines quantized by the table rule with multiplier `quant`
// and reconstructed with step `step`, summed in line order. It stops after the
// first group of eight lines that leaves the sum above `limit` and returns that
// partial sum: the sum only grows, so how it compares with limit is unchanged.
using BandNoiseKernel = float (*)(const float* xr, const float* mag34, int n, float quant, float step, float limit);
// The first stage of a transform of fn - fz points (a multiple of 16): the
// butterflies of each block of 16 and its one rotation, by tc1[1] .. ts2[1].
using FirstStageKernel = void (*)(float* fz, const float* fn, const float* tc1, const float* ts1, const float* tc2,
                                  const float* ts2);
// Power of a Hartley transform of n points: energy[0] = x[0]^2 and
// energy[j] = (x[j]^2 + x[n - j]^2) / 2 for j = 1 .. n / 2.
using PowerSpectrumKernel = void (*)(const float* x, int n, float* energy);
// The attack detector's high-pass of one granule's look-ahead: h[i] for
// i = 0 .. 575 from x[i .. i + 20].
using AttackHighPassKernel = void (*)(const float* x, float* h);

struct KernelTable {
    const char* name;                  // "portable", "sse2", "x86-64-v3"
    QuantizeKernel quantize_table;     // table quantizer
    Mag34Kernel mag34;                 // |xr|^(3/4), sum and maximum
    LargestValueKernel largest_value;  // Huffman region scan
    Count1RunKernel count1_run;        // Huffman count1 region
    PairCost32Kernel pair_cost32;      // Huffman table costs, two tables at a time
    EscapeCostKernel escape_cost;      // Huffman table costs, the escape tables
    AmplifyKernel amplify;             // noise-shaping amplification of a band
    BlockPeakKernel block_peak;        // attack detection
    RotateKernel fft_rotate;           // transform butterflies
    MeasureNoiseKernel measure_noise;  // noise against the allowed noise
    SpreadKernel spread_long;          // masking spreading, long blocks
    FilterbankKernel filterbank;       // polyphase filterbank and MDCT
    BandNoiseKernel band_noise;        // new VBR: a band's noise at one gain
    FirstStageKernel fft_first_stage;  // transform's first stage
    PowerSpectrumKernel power_spectrum;     // the model's line energies
    AttackHighPassKernel attack_high_pass;  // attack detection's look-ahead filter
    TripleCostKernel triple_cost;           // Huffman table costs, three tables at a time
};

// The fastest table this processor runs (chosen on first use, thread-safe).
const KernelTable& kernels();
// Every table this processor runs, the portable one first.
std::span<const KernelTable> kernel_variants();

// The forms (defined in their stages' sources).
void quantize_table_avx2(int count, const float* mag34, int* out, float step);
float mag34_portable(const float* xr, float* mag34, int count, float* mag34_max);
float mag34_sse2(const float* xr, float* mag34, int count, float* mag34_max);
int largest_value_portable(const int* begin, const int* end);
int largest_value_x86_64_v3(const int* begin, const int* end);
int count1_run_portable(const int* ix, int end, const uint32_t* cost, uint32_t& sum);
int count1_run_sse2(const int* ix, int end, const uint32_t* cost, uint32_t& sum);
int count1_run_x86_64_v3(const int* ix, int end, const uint32_t* cost, uint32_t& sum);
uint32_t pair_cost32_portable(const int* ix, const int* end, int row, const uint32_t* packed);
uint32_t pair_cost32_x86_64_v3(const int* ix, const int* end, int row, const uint32_t* packed);
uint64_t triple_cost_portable(const int* ix, const int* end, int row, const uint32_t* packed);
uint64_t triple_cost_x86_64_v3(const int* ix, const int* end, int row, const uint32_t* packed);
uint32_t escape_cost_portable(const int* ix, const int* end, const uint32_t* packed, int& big);
uint32_t escape_cost_x86_64_v3(const int* ix, const int* end, const uint32_t* packed, int& big);
float amplify_portable(float* mag34, int begin, int end, float factor, float max);
float amplify_sse2(float* mag34, int begin, int end, float factor, float max);
float block_peak_portable(const float* h);
float block_peak_sse2(const float* h);
void attack_high_pass_portable(const float* x, float* h);
void attack_high_pass_x86_64_v3(const float* x, float* h);
void fft_rotate_portable(float* fz, const float* fn, int kx, int k1, int k2, int k3, int k4, const float* tc1,
                         const float* ts1, const float* tc2, const float* ts2);
void fft_rotate_sse2(float* fz, const float* fn, int kx, int k1, int k2, int k3, int k4, const float* tc1,
                     const float* ts1, const float* tc2, const float* ts2);
void fft_rotate_x86_64_v3(float* fz, const float* fn, int kx, int k1, int k2, int k3, int k4, const float* tc1,
                          const float* ts1, const float* tc2, const float* ts2);
void fft_first_stage_portable(float* fz, const float* fn, const float* tc1, const float* ts1, const float* tc2,
                              const float* ts2);
void fft_first_stage_sse2(float* fz, const float* fn, const float* tc1, const float* ts1, const float* tc2,
                          const float* ts2);
void fft_first_stage_x86_64_v3(float* fz, const float* fn, const float* tc1, const float* ts1, const float* tc2,
                               const float* ts2);
void power_spectrum_portable(const float* x, int n, float* energy);
void power_spectrum_x86_64_v3(const float* x, int n, float* energy);
void measure_noise_portable(const GranuleInfo& gi, const float* xmin, float* distortion, NoiseResult& res,
                            QuantCache* cache);
void measure_noise_x86_64_v3(const GranuleInfo& gi, const float* xmin, float* distortion, NoiseResult& res,
                             QuantCache* cache);
void filterbank_portable(FilterbankState& fb, const FilterbankJob& job);
void filterbank_sse2(FilterbankState& fb, const FilterbankJob& job);
void filterbank_x86_64_v3(FilterbankState& fb, const FilterbankJob& job);
void spread_long_portable(const PsyState& psy, int partitions, const float* wt, const float* ath_lf, float* spread);
void spread_long_x86_64_v3(const PsyState& psy, int partitions, const float* wt, const float* ath_lf,
                           float* spread);
float band_noise_portable(const float* xr, const float* mag34, int n, float quant, float step, float limit);
float band_noise_x86_64_v3(const float* xr, const float* mag34, int n, float quant, float step, float limit);

}  // namespace tuvo::enc
