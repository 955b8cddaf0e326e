// Vector forms of the synthesis kernels: the portable loops with the 32
// outputs of a block spread over the lanes, each lane doing the portable
// form's operations in its order.
#include "decoder/kernels.h"
#include "decoder/simd.h"

#if TUVO_DEC_HAVE_SSE2

namespace tuvo::dec {

namespace {

using simd::Lanes4;
using simd::Lanes8;
using simd::load;
using simd::select;
using simd::store;

template <class V>
TUVO_DEC_KERNEL_BODY void window_body(const float (*ring)[64], int offset, const float* window, float* sum) {
    using F = typename V::F;
    constexpr int L = V::kLanes, N = 32 / L;
    F acc[N];
    for (F& a : acc) a = F{};
    for (int i = 0; i < 16; ++i) {
        const float* v = ring[(offset + i) & 15] + ((i & 1) << 5);
        const float* w = window + 32 * i;
TUVO_UNROLL8
        for (int k = 0; k < N; ++k) acc[k] += load<F>(w + L * k) * load<F>(v + L * k);
    }
    for (int k = 0; k < N; ++k) store(sum + L * k, acc[k]);
}

// Both channels' accumulators in one loop, each summed in the one-channel order.
template <class V>
TUVO_DEC_KERNEL_BODY void window_pair_body(const float (*ring_left)[64], const float (*ring_right)[64], int offset,
                                           const float* window, float* sum_left, float* sum_right) {
    using F = typename V::F;
    constexpr int L = V::kLanes, N = 32 / L;
    F acc_left[N], acc_right[N];
    for (int k = 0; k < N; ++k) acc_left[k] = acc_right[k] = F{};
    for (int i = 0; i < 16; ++i) {
        const int row = (offset + i) & 15, half = (i & 1) << 5;
        const float* vl = ring_left[row] + half;
        const float* vr = ring_right[row] + half;
        const float* w = window + 32 * i;
        TUVO_UNROLL8
        for (int k = 0; k < N; ++k) {
            const F wk = load<F>(w + L * k);
            acc_left[k] += wk * load<F>(vl + L * k);
            acc_right[k] += wk * load<F>(vr + L * k);
        }
    }
    for (int k = 0; k < N; ++k) {
        store(sum_left + L * k, acc_left[k]);
        store(sum_right + L * k, acc_right[k]);
    }
}

// The sums rounded half away from zero and clipped to 16 bits (NaN gives 0),
// in the low half of each lane; clips counts the lanes clipped (negated).
template <class V>
TUVO_DEC_KERNEL_BODY typename V::U rounded16(typename V::F s, typename V::I& clips) {
    using F = typename V::F;
    using I = typename V::I;
    using U = typename V::U;
    const F hi = F{} + 32767.0f, lo = F{} - 32768.0f;
    const I half = (I)(F{} + 0.5f), sign = I{} + int32_t(0x80000000u);
    clips -= (s > hi) | (s < lo);
    F c = (F)((I)s & (s == s));
    c = select<V>(c > hi, hi, c);
    c = select<V>(c < lo, lo, c);
    // Half away from zero: a zero rounds to zero with either sign of the half.
    const F r = c + (F)(half | ((I)c & sign));
    return (U) __builtin_convertvector(r, I);
}

template <class V>
TUVO_DEC_KERNEL_BODY int lane_sum(typename V::I v) {
    int n = 0;
    for (int j = 0; j < V::kLanes; ++j) n += v[j];
    return n;
}

template <class V>
TUVO_DEC_KERNEL_BODY int pcm16_body(const float* sum, unsigned char* frames, int channels, int channel) {
    using F = typename V::F;
    using I = typename V::I;
    using U = typename V::U;
    constexpr int L = V::kLanes;
    const U keep = U{} + (channel ? 0x0000FFFFu : 0xFFFF0000u);
    I clips{};
    for (int k = 0; k < 32 / L; ++k) {
        const U pcm = rounded16<V>(load<F>(sum + L * k), clips);
        if (channels == 2) {
            unsigned char* p = frames + 4 * L * k;
            const U other = load<U>(p) & keep;
            store(p, other | (channel ? pcm << 16 : pcm & 0xFFFFu));
        } else {
            for (int j = 0; j < L; ++j) {
                const int16_t v = int16_t(pcm[j]);
                std::memcpy(frames + 2 * (L * k + j), &v, 2);
            }
        }
    }
    return lane_sum<V>(clips);
}

// Both channels at once: whole frames stored, nothing read back.
template <class V>
TUVO_DEC_KERNEL_BODY int pcm16_pair_body(const float* left, const float* right, unsigned char* frames) {
    using F = typename V::F;
    using I = typename V::I;
    using U = typename V::U;
    constexpr int L = V::kLanes;
    I clips{};
    for (int k = 0; k < 32 / L; ++k) {
        const U l = rounded16<V>(load<F>(left + L * k), clips);
        const U r = rounded16<V>(load<F>(right + L * k), clips);
        store(frames + 4 * L * k, (l & 0xFFFFu) | (r << 16));
    }
    return lane_sum<V>(clips);
}

// The matrixing works on groups of four values; an eight-lane vector takes
// a group of each of two channels, one in each half.
constexpr int half_lane(int i) { return i < 4 ? i : i + 4; }

// A four-lane shuffle of a and b (indices 4 to 7 taking b), in each half.
template <int i0, int i1, int i2, int i3, class F>
TUVO_DEC_KERNEL_BODY F shuffle4(F a, F b) {
    if constexpr (sizeof(F) == 16) {
        return __builtin_shufflevector(a, b, i0, i1, i2, i3);
    } else {
        return __builtin_shufflevector(a, b, half_lane(i0), half_lane(i1), half_lane(i2), half_lane(i3),
                                       half_lane(i0) + 4, half_lane(i1) + 4, half_lane(i2) + 4, half_lane(i3) + 4);
    }
}

template <class V>
TUVO_DEC_KERNEL_BODY typename V::F load_groups(const float* p0, const float* p1) {
    using F4 = Lanes4::F;
    if constexpr (V::kLanes == 4) {
        return load<F4>(p0);
    } else {
        return __builtin_shufflevector(load<F4>(p0), load<F4>(p1), 0, 1, 2, 3, 4, 5, 6, 7);
    }
}

template <class V>
TUVO_DEC_KERNEL_BODY void store_groups(float* p0, float* p1, typename V::F v) {
    if constexpr (V::kLanes == 4) {
        store(p0, v);
    } else {
        store(p0, __builtin_shufflevector(v, v, 0, 1, 2, 3));
        store(p1, __builtin_shufflevector(v, v, 4, 5, 6, 7));
    }
}

// The same group of four in every half.
template <class V>
TUVO_DEC_KERNEL_BODY typename V::F splat_group(const float* c) {
    return load_groups<V>(c, c);
}

// The fast DCT of synth_kernels.h level by level, four values per group:
// every butterfly, product and sum of the recursive form, in its order (a
// -0 fills the place of the missing last neighbour: adding it changes no value).
template <class V>
TUVO_DEC_KERNEL_BODY void dct32_body(const float* x0, const float* x1, typename V::F* X, const float (*cos_tab)[16]) {
    using F = typename V::F;
    const F nz = F{} - 0.0f;
    F v[8], t[8];
TUVO_UNROLL8
for (int m = 0; m < 8; ++m) v[m] = load_groups<V>(x0 + 4 * m, x1 + 4 * m);
// Butterflies of the blocks of 32, 16 and 8 values: groups per block nv.
TUVO_UNROLL8
    for (int level = 0, nv = 8; nv >= 2; ++level, nv /= 2) {
        const float* c = cos_tab[level];
TUVO_UNROLL8
        for (int block = 0; block < 8; block += nv)
TUVO_UNROLL8
            for (int m = 0; m < nv / 2; ++m) {
                const F lo = v[block + m];
                const F hi = shuffle4<3, 2, 1, 0>(v[block + nv - 1 - m], v[block + nv - 1 - m]);
                t[block + m] = lo + hi;
                t[block + nv / 2 + m] = (lo - hi) * splat_group<V>(c + 4 * m);
            }
TUVO_UNROLL8
        for (int m = 0; m < 8; ++m) v[m] = t[m];
    }
    // Blocks of 4 (one group each), two at a time.
    const float c3q[4] = {cos_tab[3][0], cos_tab[3][1], cos_tab[3][0], cos_tab[3][1]};
    const F c3 = splat_group<V>(c3q);
    TUVO_UNROLL8
    for (int m = 0; m < 8; m += 2) {
        const F lo = shuffle4<0, 1, 4, 5>(v[m], v[m + 1]);
        const F hi = shuffle4<3, 2, 7, 6>(v[m], v[m + 1]);
        const F a = lo + hi, b = (lo - hi) * c3;
        v[m] = shuffle4<0, 1, 4, 5>(a, b);
        v[m + 1] = shuffle4<2, 3, 6, 7>(a, b);
    }
    // Blocks of 2.
    const float c4 = cos_tab[4][0];
TUVO_UNROLL8
    for (int m = 0; m < 8; m += 2) {
        const F lo = shuffle4<0, 2, 4, 6>(v[m], v[m + 1]);
        const F hi = shuffle4<1, 3, 5, 7>(v[m], v[m + 1]);
        const F a = lo + hi, b = (lo - hi) * c4;
        v[m] = shuffle4<0, 4, 1, 5>(a, b);
        v[m + 1] = shuffle4<2, 6, 3, 7>(a, b);
    }
    // Recombination of blocks of 4: [A0 A1 B0 B1] to [A0, B0 + B1, A1, B1].
TUVO_UNROLL8
    for (int m = 0; m < 8; ++m) {
        const F p = shuffle4<2, 2, 3, 3>(v[m], nz);
        const F q = shuffle4<3, 3, 4, 4>(v[m], nz);
        v[m] = shuffle4<0, 4, 1, 6>(v[m], p + q);
    }
    // Blocks of 8, 16 and 32: A in the first half, B in the second.
TUVO_UNROLL8
    for (int nv = 2; nv <= 8; nv *= 2) {
TUVO_UNROLL8
        for (int block = 0; block < 8; block += nv) {
            const F* A = v + block;
            const F* B = v + block + nv / 2;
TUVO_UNROLL8
            for (int m = 0; m < nv / 2; ++m) {
                const F next = m + 1 < nv / 2 ? B[m + 1] : nz;
                const F s = B[m] + shuffle4<1, 2, 3, 4>(B[m], next);
                t[block + 2 * m] = shuffle4<0, 4, 1, 5>(A[m], s);
                t[block + 2 * m + 1] = shuffle4<2, 6, 3, 7>(A[m], s);
            }
        }
TUVO_UNROLL8
        for (int m = 0; m < 8; ++m) v[m] = t[m];
    }
TUVO_UNROLL8
    for (int m = 0; m < 8; ++m) X[m] = v[m];
}

// The V vector, as matrix_portable builds it, from the DCT's groups: of one
// channel with four lanes, of two (bands0 to out0, bands1 to out1) with eight.
template <class V>
TUVO_DEC_KERNEL_BODY void matrix_body(const float* bands0, const float* bands1, float* out0, float* out1,
                                      const float (*cos_tab)[16]) {
    using F = typename V::F;
    F x[8], nr[8];
    dct32_body<V>(bands0, bands1, x, cos_tab);
    for (int m = 0; m < 8; ++m) nr[m] = -shuffle4<3, 2, 1, 0>(x[m], x[m]);
    // No lambda here: it would not be inlined into the AVX2 form unoptimised,
    // and a call passing a vector would cross the calling conventions.
    for (int m = 0; m < 4; ++m) store_groups<V>(out0 + 4 * m, out1 + 4 * m, x[4 + m]);
    store_groups<V>(out0 + 16, out1 + 16, shuffle4<0, 4, 5, 6>(F{}, nr[7]));
    for (int m = 1; m < 8; ++m)
        store_groups<V>(out0 + 16 + 4 * m, out1 + 16 + 4 * m, shuffle4<3, 4, 5, 6>(nr[8 - m], nr[7 - m]));
    for (int m = 0; m < 4; ++m) store_groups<V>(out0 + 48 + 4 * m, out1 + 48 + 4 * m, -x[m]);
}

}  // namespace

void matrix_sse2(const float* bands, float* v, const float (*cos_tab)[16]) {
    matrix_body<Lanes4>(bands, nullptr, v, nullptr, cos_tab);
}

void matrix_pair_sse2(const float* left, const float* right, float* v_left, float* v_right,
                      const float (*cos_tab)[16]) {
    matrix_sse2(left, v_left, cos_tab);
    matrix_sse2(right, v_right, cos_tab);
}

TUVO_DEC_TARGET_AVX2 void matrix_avx2(const float* bands, float* v, const float (*cos_tab)[16]) {
    matrix_body<Lanes4>(bands, nullptr, v, nullptr, cos_tab);
}

TUVO_DEC_TARGET_AVX2 void matrix_pair_avx2(const float* left, const float* right, float* v_left, float* v_right,
                                           const float (*cos_tab)[16]) {
    matrix_body<Lanes8>(left, right, v_left, v_right, cos_tab);
}

void window_sse2(const float (*ring)[64], int offset, const float* window, float* sum) {
    window_body<Lanes4>(ring, offset, window, sum);
}

void window_pair_sse2(const float (*ring_left)[64], const float (*ring_right)[64], int offset, const float* window,
                      float* sum_left, float* sum_right) {
    // Four lanes leave eight chains per channel already: one at a time.
    window_sse2(ring_left, offset, window, sum_left);
    window_sse2(ring_right, offset, window, sum_right);
}

int pcm16_sse2(const float* sum, unsigned char* frames, int channels, int channel) {
    return pcm16_body<Lanes4>(sum, frames, channels, channel);
}

int pcm16_pair_sse2(const float* left, const float* right, unsigned char* frames) {
    return pcm16_pair_body<Lanes4>(left, right, frames);
}

TUVO_DEC_TARGET_AVX2 void window_avx2(const float (*ring)[64], int offset, const float* window, float* sum) {
    window_body<Lanes8>(ring, offset, window, sum);
}

TUVO_DEC_TARGET_AVX2 void window_pair_avx2(const float (*ring_left)[64], const float (*ring_right)[64], int offset,
                                           const float* window, float* sum_left, float* sum_right) {
    window_pair_body<Lanes8>(ring_left, ring_right, offset, window, sum_left, sum_right);
}

TUVO_DEC_TARGET_AVX2 int pcm16_avx2(const float* sum, unsigned char* frames, int channels, int channel) {
    return pcm16_body<Lanes8>(sum, frames, channels, channel);
}

TUVO_DEC_TARGET_AVX2 int pcm16_pair_avx2(const float* left, const float* right, unsigned char* frames) {
    return pcm16_pair_body<Lanes8>(left, right, frames);
}

}  // namespace tuvo::dec

#endif
