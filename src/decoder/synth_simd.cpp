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

template <class V>
TUVO_DEC_KERNEL_BODY int pcm16_body(const float* sum, unsigned char* frames, int channels, int channel) {
    using F = typename V::F;
    using I = typename V::I;
    using U = typename V::U;
    constexpr int L = V::kLanes;
    const F hi = F{} + 32767.0f, lo = F{} - 32768.0f;
    const I half = (I)(F{} + 0.5f), sign = I{} + int32_t(0x80000000u);
    const U keep = U{} + (channel ? 0x0000FFFFu : 0xFFFF0000u);
    I clips{};
    for (int k = 0; k < 32 / L; ++k) {
        const F s = load<F>(sum + L * k);
        clips -= (s > hi) | (s < lo);
        F c = (F)((I)s & (s == s));  // NaN gives 0
        c = select<V>(c > hi, hi, c);
        c = select<V>(c < lo, lo, c);
        // Half away from zero: a zero rounds to zero with either sign of the half.
        const F r = c + (F)(half | ((I)c & sign));
        const U pcm = (U) __builtin_convertvector(r, I);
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
    int n = 0;
    for (int j = 0; j < L; ++j) n += clips[j];
    return n;
}

// The fast DCT of synth_kernels.h level by level, four values per vector:
// every butterfly, product and sum of the recursive form, in its order (a
// -0 fills the place of the missing last neighbour: adding it changes no value).
TUVO_DEC_KERNEL_BODY void dct32_body(const float* x, Lanes4::F* X, const float (*cos_tab)[16]) {
    using F = Lanes4::F;
    const F nz = F{} - 0.0f;
    F v[8], t[8];
TUVO_UNROLL8
    for (int m = 0; m < 8; ++m) v[m] = load<F>(x + 4 * m);
        // Butterflies of the blocks of 32, 16 and 8 values: vectors per block nv.
TUVO_UNROLL8
    for (int level = 0, nv = 8; nv >= 2; ++level, nv /= 2) {
        const float* c = cos_tab[level];
TUVO_UNROLL8
        for (int block = 0; block < 8; block += nv)
TUVO_UNROLL8
            for (int m = 0; m < nv / 2; ++m) {
                const F lo = v[block + m];
                const F hi = __builtin_shufflevector(v[block + nv - 1 - m], v[block + nv - 1 - m], 3, 2, 1, 0);
                t[block + m] = lo + hi;
                t[block + nv / 2 + m] = (lo - hi) * load<F>(c + 4 * m);
            }
TUVO_UNROLL8
        for (int m = 0; m < 8; ++m) v[m] = t[m];
    }
    // Blocks of 4 (one vector each), two at a time.
    const F c3 = {cos_tab[3][0], cos_tab[3][1], cos_tab[3][0], cos_tab[3][1]};
TUVO_UNROLL8
    for (int m = 0; m < 8; m += 2) {
        const F lo = __builtin_shufflevector(v[m], v[m + 1], 0, 1, 4, 5);
        const F hi = __builtin_shufflevector(v[m], v[m + 1], 3, 2, 7, 6);
        const F a = lo + hi, b = (lo - hi) * c3;
        v[m] = __builtin_shufflevector(a, b, 0, 1, 4, 5);
        v[m + 1] = __builtin_shufflevector(a, b, 2, 3, 6, 7);
    }
    // Blocks of 2.
    const float c4 = cos_tab[4][0];
TUVO_UNROLL8
    for (int m = 0; m < 8; m += 2) {
        const F lo = __builtin_shufflevector(v[m], v[m + 1], 0, 2, 4, 6);
        const F hi = __builtin_shufflevector(v[m], v[m + 1], 1, 3, 5, 7);
        const F a = lo + hi, b = (lo - hi) * c4;
        v[m] = __builtin_shufflevector(a, b, 0, 4, 1, 5);
        v[m + 1] = __builtin_shufflevector(a, b, 2, 6, 3, 7);
    }
    // Recombination of blocks of 4: [A0 A1 B0 B1] to [A0, B0 + B1, A1, B1].
TUVO_UNROLL8
    for (int m = 0; m < 8; ++m) {
        const F p = __builtin_shufflevector(v[m], nz, 2, 2, 3, 3);
        const F q = __builtin_shufflevector(v[m], nz, 3, 3, 4, 4);
        v[m] = __builtin_shufflevector(v[m], p + q, 0, 4, 1, 6);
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
                const F s = B[m] + __builtin_shufflevector(B[m], next, 1, 2, 3, 4);
                t[block + 2 * m] = __builtin_shufflevector(A[m], s, 0, 4, 1, 5);
                t[block + 2 * m + 1] = __builtin_shufflevector(A[m], s, 2, 6, 3, 7);
            }
        }
TUVO_UNROLL8
        for (int m = 0; m < 8; ++m) v[m] = t[m];
    }
TUVO_UNROLL8
    for (int m = 0; m < 8; ++m) X[m] = v[m];
}

// The V vector, as matrix_portable builds it, from the DCT's vectors.
TUVO_DEC_KERNEL_BODY void matrix_body(const float* bands, float* out, const float (*cos_tab)[16]) {
    using F = Lanes4::F;
    F x[8], nr[8];
    dct32_body(bands, x, cos_tab);
    for (int m = 0; m < 8; ++m) nr[m] = -__builtin_shufflevector(x[m], x[m], 3, 2, 1, 0);
    for (int m = 0; m < 4; ++m) store(out + 4 * m, x[4 + m]);
    store(out + 16, __builtin_shufflevector(F{}, nr[7], 0, 4, 5, 6));
    for (int m = 1; m < 8; ++m) store(out + 16 + 4 * m, __builtin_shufflevector(nr[8 - m], nr[7 - m], 3, 4, 5, 6));
    for (int m = 0; m < 4; ++m) store(out + 48 + 4 * m, -x[m]);
}

}  // namespace

void matrix_sse2(const float* bands, float* v, const float (*cos_tab)[16]) { matrix_body(bands, v, cos_tab); }

TUVO_DEC_TARGET_AVX2 void matrix_avx2(const float* bands, float* v, const float (*cos_tab)[16]) {
    matrix_body(bands, v, cos_tab);
}

void window_sse2(const float (*ring)[64], int offset, const float* window, float* sum) {
    window_body<Lanes4>(ring, offset, window, sum);
}

int pcm16_sse2(const float* sum, unsigned char* frames, int channels, int channel) {
    return pcm16_body<Lanes4>(sum, frames, channels, channel);
}

TUVO_DEC_TARGET_AVX2 void window_avx2(const float (*ring)[64], int offset, const float* window, float* sum) {
    window_body<Lanes8>(ring, offset, window, sum);
}

TUVO_DEC_TARGET_AVX2 int pcm16_avx2(const float* sum, unsigned char* frames, int channels, int channel) {
    return pcm16_body<Lanes8>(sum, frames, channels, channel);
}

}  // namespace tuvo::dec

#endif
