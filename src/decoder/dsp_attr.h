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
