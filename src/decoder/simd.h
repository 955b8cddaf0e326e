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

// The lanes in the opposite order.
template <class V>
TUVO_DEC_KERNEL_BODY typename V::F reversed(typename V::F v) {
    if constexpr (V::kLanes == 4) return __builtin_shufflevector(v, v, 3, 2, 1, 0);
    else return __builtin_shufflevector(v, v, 7, 6, 5, 4, 3, 2, 1, 0);
}

// Transposes a square of vectors: rows[j][k] becomes rows[k][j].
template <class V>
TUVO_DEC_KERNEL_BODY void transpose(typename V::F* rows) {
    using F = typename V::F;
    if constexpr (V::kLanes == 4) {
        const F t0 = __builtin_shufflevector(rows[0], rows[1], 0, 4, 1, 5);
        const F t1 = __builtin_shufflevector(rows[0], rows[1], 2, 6, 3, 7);
        const F t2 = __builtin_shufflevector(rows[2], rows[3], 0, 4, 1, 5);
        const F t3 = __builtin_shufflevector(rows[2], rows[3], 2, 6, 3, 7);
        rows[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
        rows[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
        rows[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
        rows[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
    } else {
        // In each 128-bit half first, then the halves.
        F t[8], u[8];
        for (int j = 0; j < 8; j += 2) {
            t[j] = __builtin_shufflevector(rows[j], rows[j + 1], 0, 8, 1, 9, 4, 12, 5, 13);
            t[j + 1] = __builtin_shufflevector(rows[j], rows[j + 1], 2, 10, 3, 11, 6, 14, 7, 15);
        }
        for (int j = 0; j < 8; j += 4)
            for (int h = 0; h < 2; ++h) {
                u[j + 2 * h] = __builtin_shufflevector(t[j + h], t[j + h + 2], 0, 1, 8, 9, 4, 5, 12, 13);
                u[j + 2 * h + 1] = __builtin_shufflevector(t[j + h], t[j + h + 2], 2, 3, 10, 11, 6, 7, 14, 15);
            }
        for (int k = 0; k < 4; ++k) {
            rows[k] = __builtin_shufflevector(u[k], u[k + 4], 0, 1, 2, 3, 8, 9, 10, 11);
            rows[k + 4] = __builtin_shufflevector(u[k], u[k + 4], 4, 5, 6, 7, 12, 13, 14, 15);
        }
    }
}

}  // namespace tuvo::dec::simd

#endif
