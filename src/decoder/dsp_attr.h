// Attributes for the signal-processing kernels.
#pragma once

// Fuzzing builds skip coverage instrumentation in the arithmetic kernels:
// their branches say nothing about the input's structure, and the hooks in
// their inner loops would slow every run down many times.
#if defined(__clang__)
#define TUVO_DSP_KERNEL __attribute__((no_sanitize("coverage")))
#else
#define TUVO_DSP_KERNEL
#endif

// Vector forms of the kernels: x86-64 only (their frame stores assume little
// endian). The AVX2 forms take no FMA, so that no product is fused into a sum
// whatever the contraction flags. They also take the one-step variable
// shifts (BMI2); their table is chosen only where the processor has both.
#if defined(__x86_64__) && defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#define TUVO_DEC_HAVE_SSE2 1
#define TUVO_DEC_HAVE_AVX2 1
#define TUVO_DEC_TARGET_AVX2 __attribute__((target("avx2,bmi2")))
#else
#define TUVO_DEC_HAVE_SSE2 0
#define TUVO_DEC_HAVE_AVX2 0
#endif
// A vector kernel's body, written once and instantiated by each form.
#define TUVO_DEC_KERNEL_BODY [[gnu::always_inline]] inline TUVO_DSP_KERNEL
