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
#pragma GCC unroll 8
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
        const U pcm = (U)__builtin_convertvector(r, I);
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

}  // namespace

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
