// Lane types and helpers of the decoder's vector kernel forms (GCC/Clang
// vector extensions): Lanes4 for the SSE2 forms, Lanes8 for the AVX2 ones.
#pragma once

#include "decoder/dsp_attr.h"

#if TUVO_DEC_HAVE_SSE2

#include <cstdint>
#include <cstring>

// The helpers pass 32-byte vectors by value; they are always inlined into
// the AVX2 forms, so no call ever crosses the baseline calling convention.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wpsabi"
#elif defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

// Unrolled loops keep their accumulators in registers; unoptimised builds
// ignore the annotation (and GCC warns of it), so they get none.
#if defined(__OPTIMIZE__) && defined(__GNUC__) && !defined(__clang__)
#define TUVO_UNROLL8 _Pragma("GCC unroll 8")
#else
#define TUVO_UNROLL8
#endif

namespace tuvo::dec::simd {

struct Lanes4 {
    static constexpr int kLanes = 4;
    typedef float F __attribute__((vector_size(16)));
    typedef int32_t I __attribute__((vector_size(16)));
    typedef uint32_t U __attribute__((vector_size(16)));
};
struct Lanes8 {
    static constexpr int kLanes = 8;
    typedef float F __attribute__((vector_size(32)));
    typedef int32_t I __attribute__((vector_size(32)));
    typedef uint32_t U __attribute__((vector_size(32)));
};

template <class T>
TUVO_DEC_KERNEL_BODY T load(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
TUVO_DEC_KERNEL_BODY void store(void* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// a where mask is set, else b.
template <class V>
TUVO_DEC_KERNEL_BODY typename V::F select(typename V::I mask, typename V::F a, typename V::F b) {
    using I = typename V::I;
    return (typename V::F)(((I)a & mask) | ((I)b & ~mask));
}

}  // namespace tuvo::dec::simd

#endif
