// Vectors of 4 or 8 floats for the kernels' lane forms: the arithmetic on
// them is that of each lane, so a lane gets the operations of the scalar code.
// Every helper is always inlined, so passing eight lanes by value in a function
// built without AVX changes no calling convention.
#pragma once

#include <cstdint>
#include <cstring>

#include "kernels.h"

#if defined(__clang__)
#pragma clang diagnostic ignored "-Wpsabi"
#elif defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace tuvo::enc::lanes {

typedef float Float4 __attribute__((vector_size(16)));
typedef float Float8 __attribute__((vector_size(32)));
typedef int32_t Int4 __attribute__((vector_size(16)));
typedef int32_t Int8 __attribute__((vector_size(32)));

template <int N>
struct LanesOf;
template <>
struct LanesOf<4> {
    using type = Float4;
    using mask = Int4;
};
template <>
struct LanesOf<8> {
    using type = Float8;
    using mask = Int8;
};
template <int N>
using FloatLanes = typename LanesOf<N>::type;
// Lanes of 32-bit integers as wide as FloatLanes<N>, for bitwise operations.
template <int N>
using MaskLanes = typename LanesOf<N>::mask;

template <int N>
TUVO_KERNEL_BODY FloatLanes<N> load_lanes(const float* p) {
    FloatLanes<N> v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <int N>
TUVO_KERNEL_BODY void store_lanes(float* p, FloatLanes<N> v) {
    std::memcpy(p, &v, sizeof v);
}

template <int N>
TUVO_KERNEL_BODY FloatLanes<N> reversed(FloatLanes<N> v) {
    if constexpr (N == 4) return __builtin_shufflevector(v, v, 3, 2, 1, 0);
    else return __builtin_shufflevector(v, v, 7, 6, 5, 4, 3, 2, 1, 0);
}

// Rows r[0 .. N - 1] become the columns.
TUVO_KERNEL_BODY void transpose(Float4* r) {
    const Float4 t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5);
    const Float4 t1 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
    const Float4 t2 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5);
    const Float4 t3 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
    r[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    r[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    r[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    r[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

TUVO_KERNEL_BODY void transpose(Float8* r) {
    Float8 t[8], s[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = __builtin_shufflevector(r[i], r[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        t[i + 1] = __builtin_shufflevector(r[i], r[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    for (int i = 0; i < 8; i += 4)
        for (int j = 0; j < 2; ++j) {
            s[i + 2 * j] = __builtin_shufflevector(t[i + j], t[i + j + 2], 0, 1, 8, 9, 4, 5, 12, 13);
            s[i + 2 * j + 1] = __builtin_shufflevector(t[i + j], t[i + j + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        }
    for (int i = 0; i < 4; ++i) {
        r[i] = __builtin_shufflevector(s[i], s[i + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        r[i + 4] = __builtin_shufflevector(s[i], s[i + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

}  // namespace tuvo::enc::lanes
