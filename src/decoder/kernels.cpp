// The decoder's kernel table: which form of each kernel this processor runs.
#include "decoder/kernels.h"

#include "tables/kernel_choice.h"

namespace tuvo::dec {

namespace {

constexpr DspKernels kPortable = {
    .name = "portable",
    .matrix = matrix_portable,
    .matrix_pair = matrix_pair_portable,
    .window = window_portable,
    .pcm16 = pcm16_portable,
    .hybrid_long = hybrid_long_portable,
};

#if TUVO_DEC_HAVE_SSE2
constexpr DspKernels kSse2 = {
    .name = "sse2",
    .matrix = matrix_sse2,
    .matrix_pair = matrix_pair_sse2,
    .window = window_sse2,
    .pcm16 = pcm16_sse2,
    .hybrid_long = hybrid_long_sse2,
};
#endif

#if TUVO_DEC_HAVE_AVX2
constexpr DspKernels kAvx2 = {
    .name = "avx2",
    .matrix = matrix_avx2,
    .matrix_pair = matrix_pair_avx2,
    .window = window_avx2,
    .pcm16 = pcm16_avx2,
    .hybrid_long = hybrid_long_avx2,
};

bool runs_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#endif

// The tables this processor runs, slowest first.
const KernelChoice<DspKernels, 3>& supported() {
    static const KernelChoice<DspKernels, 3> s = [] {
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
    static const DspKernels& best = supported().best();
    return best;
}

std::span<const DspKernels> dsp_variants() { return supported().all(); }

}  // namespace tuvo::dec
