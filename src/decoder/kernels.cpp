// The decoder's kernel table: which form of each kernel this processor runs.
#include "decoder/kernels.h"

#include "tables/kernel_choice.h"

namespace tuvo::dec {

namespace {

// Added to the list on every build and processor, so the list of usable tables is never empty.
constexpr DspKernels kPortable = {
    .name = "portable",
    .matrix = matrix_portable,
    .matrix_pair = matrix_pair_portable,
    .window = window_portable,
    .window_pair = window_pair_portable,
    .pcm16 = pcm16_portable,
    .pcm16_pair = pcm16_pair_portable,
    .hybrid_long = hybrid_long_portable,
    .hybrid_short = hybrid_short_portable,
    .big_values = big_values_portable,
    .alias_reduce = alias_reduce_portable,
};

#if TUVO_DEC_HAVE_SSE2
// Needs no run-time check: SSE2 belongs to the x86-64 baseline, the only target this is compiled
// for.
constexpr DspKernels kSse2 = {
    .name = "sse2",
    .matrix = matrix_sse2,
    .matrix_pair = matrix_pair_sse2,
    .window = window_sse2,
    .window_pair = window_pair_sse2,
    .pcm16 = pcm16_sse2,
    .pcm16_pair = pcm16_pair_sse2,
    .hybrid_long = hybrid_long_sse2,
    .hybrid_short = hybrid_short_sse2,
    .big_values = big_values_portable,  // the baseline processor has nothing to add
    .alias_reduce = alias_reduce_sse2,
};
#endif

#if TUVO_DEC_HAVE_AVX2
// Its functions may hold AVX2 or BMI2 instructions, which fault on a processor lacking them, so
// supported() must test before adding it.
constexpr DspKernels kAvx2 = {
    .name = "avx2",
    .matrix = matrix_avx2,
    .matrix_pair = matrix_pair_avx2,
    .window = window_avx2,
    .window_pair = window_pair_avx2,
    .pcm16 = pcm16_avx2,
    .pcm16_pair = pcm16_pair_avx2,
    .hybrid_long = hybrid_long_avx2,
    .hybrid_short = hybrid_short_avx2,
    .big_values = big_values_avx2,
    .alias_reduce = alias_reduce_avx2,
};

// Both features are tested because TUVO_DEC_TARGET_AVX2 lets the compiler use either.
bool runs_avx2() {
    // Matters if a static constructor gets here before the runtime has detected the processor;
    // repeating it is harmless.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
}
#endif

// The tables this processor runs, slowest first.
const KernelChoice<DspKernels, 3>& supported() {
    static const KernelChoice<DspKernels, 3> s = [] {
        // Capacity 3 covers portable, SSE2 and AVX2; a fourth table needs a larger count.
        KernelChoice<DspKernels, 3> choice;
        choice.add(kPortable);
#if TUVO_DEC_HAVE_SSE2
        choice.add(kSse2);
#endif
#if TUVO_DEC_HAVE_AVX2
        if (runs_avx2()) choice.add(kAvx2);
#endif
        return choice;
    }();
    return s;
}

}  // namespace

const DspKernels& dsp() {
    // Bound once, on the first call, so the choice stays fixed for the whole process.
    static const DspKernels& best = supported().best();
    return best;
}

std::span<const DspKernels> dsp_variants() { return supported().all(); }

}  // namespace tuvo::dec
