#include "fft.h"

#include <array>
#include <cmath>
#include <cstring>

#include "float_lanes.h"
#include "kernels.h"

namespace tuvo::enc {

namespace {

constexpr float kSqrt2 = 1.41421356237309504880f;
constexpr float kSqrtHalf = 0.70710678118654752440f;

// (cos, sin) of pi/8, pi/32, pi/128, pi/512: one rotation per stage.
constexpr float kTwiddle[4][2] = {
    {0.9238795f, 0.38268343f},
    {0.9951847f, 0.09801714f},
    {0.9996988f, 0.024541229f},
    {0.99998116f, 0.0061358847f},
};

constexpr unsigned char make_rev(int i) {
    int r = 0;
    for (int b = 0; b < 8; ++b)
        if (i & (1 << b)) r |= 1 << (7 - b);
    return static_cast<unsigned char>(r);
}

struct BitReverse {
    unsigned char v[128];
    constexpr BitReverse() : v{} {
        for (int i = 0; i < 128; ++i) v[i] = make_rev(i);
    }
};
constexpr BitReverse kRev;

// Rotations of the last stage of the 1024-point transform, and the lane a
// vector form loads for i = kx.
constexpr int kMaxRotations = 129;

constexpr int kFirstStageBlock = 16;  // k4 of the first stage

// The radix-4 butterflies of a stage, ahead of its rotations: per block of k4,
// those of the lines at 0 and at kx.
template <typename T>
TUVO_KERNEL_BODY void stage_butterflies(T* fz, const T* fn, int kx, int k1, int k2, int k3, int k4) {
    T* fi = fz;
    T* gi = fi + kx;
    do {
        T f0, f1, f2, f3;
        f1 = fi[0] - fi[k1];
        f0 = fi[0] + fi[k1];
        f3 = fi[k2] - fi[k3];
        f2 = fi[k2] + fi[k3];
        fi[k2] = f0 - f2;
        fi[0] = f0 + f2;
        fi[k3] = f1 - f3;
        fi[k1] = f1 + f3;
        f1 = gi[0] - gi[k1];
        f0 = gi[0] + gi[k1];
        f3 = kSqrt2 * gi[k3];
        f2 = kSqrt2 * gi[k2];
        gi[k2] = f0 - f2;
        gi[0] = f0 + f2;
        gi[k3] = f1 - f3;
        gi[k1] = f1 + f3;
        gi += k4;
        fi += k4;
    } while (fi < fn);
}

// The butterflies of rotations first .. kx - 1, one at a time. T is float, or
// a vector of floats for a form that has a block in each lane.
template <typename T>
TUVO_KERNEL_BODY void rotate_from(int first, T* fz, const T* fn, int kx, int k1, int k2, int k3, int k4,
                                  const float* tc1, const float* ts1, const float* tc2, const float* ts2) {
    for (int i = first; i < kx; ++i) {
        const float c1 = tc1[i], s1 = ts1[i], c2 = tc2[i], s2 = ts2[i];
        T* fi = fz + i;
        T* gi = fz + k1 - i;
        do {
            T a, b, g0, f0, f1, g1, f2, g2, f3, g3;
            b = s2 * fi[k1] - c2 * gi[k1];
            a = c2 * fi[k1] + s2 * gi[k1];
            f1 = fi[0] - a;
            f0 = fi[0] + a;
            g1 = gi[0] - b;
            g0 = gi[0] + b;
            b = s2 * fi[k3] - c2 * gi[k3];
            a = c2 * fi[k3] + s2 * gi[k3];
            f3 = fi[k2] - a;
            f2 = fi[k2] + a;
            g3 = gi[k2] - b;
            g2 = gi[k2] + b;
            b = s1 * f2 - c1 * g3;
            a = c1 * f2 + s1 * g3;
            fi[k2] = f0 - a;
            fi[0] = f0 + a;
            gi[k3] = g1 - b;
            gi[k1] = g1 + b;
            b = c1 * g2 - s1 * f3;
            a = s1 * g2 + c1 * f3;
            gi[k2] = g0 - a;
            gi[0] = g0 + a;
            fi[k3] = f1 - b;
            fi[k1] = f1 + b;
            gi += k4;
            fi += k4;
        } while (fi < fn);
    }
}

using namespace lanes;

// Lanes 0 .. N - 2 of v, the last one of keep.
template <int N>
TUVO_KERNEL_BODY FloatLanes<N> all_but_last(FloatLanes<N> v, FloatLanes<N> keep) {
    if constexpr (N == 4) return __builtin_shufflevector(v, keep, 0, 1, 2, 7);
    else return __builtin_shufflevector(v, keep, 0, 1, 2, 3, 4, 5, 6, 15);
}

// Lanes 1 .. N - 1 of v, the first one of keep.
template <int N>
TUVO_KERNEL_BODY FloatLanes<N> all_but_first(FloatLanes<N> v, FloatLanes<N> keep) {
    if constexpr (N == 4) return __builtin_shufflevector(v, keep, 4, 1, 2, 3);
    else return __builtin_shufflevector(v, keep, 8, 1, 2, 3, 4, 5, 6, 7);
}

// The rotation butterflies of i .. i + N - 1 over every block of a stage: the
// lines of neighbouring i are disjoint and each gets the same operations as in
// the scalar loop. With kLastIsMiddle, i + N - 1 is kx, whose lines are no
// rotation's (they are shared by its f and g side): that lane stores back what
// it loaded.
template <int N, bool kLastIsMiddle>
TUVO_KERNEL_BODY void rotate_lanes(int i, float* fz, const float* fn, int k1, int k2, int k3, int k4, const float* tc1,
                                   const float* ts1, const float* tc2, const float* ts2) {
    using V = FloatLanes<N>;
    const V c1 = load_lanes<N>(tc1 + i), s1 = load_lanes<N>(ts1 + i);
    const V c2 = load_lanes<N>(tc2 + i), s2 = load_lanes<N>(ts2 + i);
    float* fi = fz + i;
    float* gi = fz + k1 - i - (N - 1);  // lanes run backwards from k1 - i
    // Stores of the f side and of the g side (in memory order). Inlined like
    // every lane helper: a lambda does not take the caller's target, and an
    // eight-lane argument of a call built without AVX arrives as garbage.
    auto store_f = [](float* p, V v, V loaded) __attribute__((always_inline)) {
        if constexpr (kLastIsMiddle) v = all_but_last<N>(v, loaded);
        store_lanes<N>(p, v);
    };
    auto store_g = [](float* p, V v, V loaded) __attribute__((always_inline)) {
        v = reversed<N>(v);
        if constexpr (kLastIsMiddle) v = all_but_first<N>(v, loaded);
        store_lanes<N>(p, v);
    };
    do {
        const V fk1 = load_lanes<N>(fi + k1), gk1m = load_lanes<N>(gi + k1), gk1 = reversed<N>(gk1m);
        V b = s2 * fk1 - c2 * gk1;
        V a = c2 * fk1 + s2 * gk1;
        const V f0i = load_lanes<N>(fi), g0m = load_lanes<N>(gi), g0i = reversed<N>(g0m);
        const V f1 = f0i - a, f0 = f0i + a;
        const V g1 = g0i - b, g0 = g0i + b;
        const V fk3 = load_lanes<N>(fi + k3), gk3m = load_lanes<N>(gi + k3), gk3 = reversed<N>(gk3m);
        b = s2 * fk3 - c2 * gk3;
        a = c2 * fk3 + s2 * gk3;
        const V fk2 = load_lanes<N>(fi + k2), gk2m = load_lanes<N>(gi + k2), gk2 = reversed<N>(gk2m);
        const V f3 = fk2 - a, f2 = fk2 + a;
        const V g3 = gk2 - b, g2 = gk2 + b;
        b = s1 * f2 - c1 * g3;
        a = c1 * f2 + s1 * g3;
        store_f(fi + k2, f0 - a, fk2);
        store_f(fi, f0 + a, f0i);
        store_g(gi + k3, g1 - b, gk3m);
        store_g(gi + k1, g1 + b, gk1m);
        b = c1 * g2 - s1 * f3;
        a = s1 * g2 + c1 * f3;
        store_g(gi + k2, g0 - a, gk2m);
        store_g(gi, g0 + a, g0m);
        store_f(fi + k3, f1 - b, fk3);
        store_f(fi + k1, f1 + b, fk1);
        gi += k4;
        fi += k4;
    } while (fi < fn);
}

// The rotation butterflies of one stage for i = first, first + 1, ... N at a
// time, and the N - 1 left before kx in one more group. Returns the first i
// left to the scalar loop.
template <int N>
TUVO_KERNEL_BODY int rotate_n_at_a_time(int first, float* fz, const float* fn, int kx, int k1, int k2, int k3, int k4,
                                        const float* tc1, const float* ts1, const float* tc2, const float* ts2) {
    int i = first;
    for (; i + N <= kx; i += N) rotate_lanes<N, false>(i, fz, fn, k1, k2, k3, k4, tc1, ts1, tc2, ts2);
    if (kx - i == N - 1 && k1 == 2 * kx) {
        rotate_lanes<N, true>(i, fz, fn, k1, k2, k3, k4, tc1, ts1, tc2, ts2);
        i = kx;
    }
    return i;
}

// The first stage: butterflies and rotation of each block of 16.
template <typename T>
TUVO_KERNEL_BODY void first_stage(T* fz, const T* fn, const float* tc1, const float* ts1, const float* tc2,
                                  const float* ts2) {
    stage_butterflies(fz, fn, 2, 4, 8, 12, kFirstStageBlock);
    rotate_from(1, fz, fn, 2, 4, 8, 12, kFirstStageBlock, tc1, ts1, tc2, ts2);
}

// first_stage with a block in each of N lanes, transposed in and out.
template <int N>
TUVO_KERNEL_BODY void first_stage_lanes(float* fz, const float* fn, const float* tc1, const float* ts1,
                                        const float* tc2, const float* ts2) {
    using V = FloatLanes<N>;
    float* blocks = fz;
    for (; fn - blocks >= kFirstStageBlock * N; blocks += kFirstStageBlock * N) {
        V e[kFirstStageBlock];  // e[j]: line j of each block
        for (int r = 0; r < kFirstStageBlock; r += N) {
            for (int l = 0; l < N; ++l) e[r + l] = load_lanes<N>(blocks + kFirstStageBlock * l + r);
            transpose(e + r);
        }
        first_stage(e, e + kFirstStageBlock, tc1, ts1, tc2, ts2);
        for (int r = 0; r < kFirstStageBlock; r += N) {
            transpose(e + r);
            for (int l = 0; l < N; ++l) store_lanes<N>(blocks + kFirstStageBlock * l + r, e[r + l]);
        }
    }
    if (blocks < fn) first_stage(blocks, fn, tc1, ts1, tc2, ts2);
}

}  // namespace

void fft_first_stage_portable(float* fz, const float* fn, const float* tc1, const float* ts1, const float* tc2,
                              const float* ts2) {
    first_stage(fz, fn, tc1, ts1, tc2, ts2);
}

#ifdef TUVO_HAVE_SSE2
void fft_first_stage_sse2(float* fz, const float* fn, const float* tc1, const float* ts1, const float* tc2,
                          const float* ts2) {
    first_stage_lanes<4>(fz, fn, tc1, ts1, tc2, ts2);
}
#endif

#ifdef TUVO_HAVE_X86_64_V3
TUVO_TARGET_X86_64_V3 void fft_first_stage_x86_64_v3(float* fz, const float* fn, const float* tc1, const float* ts1,
                                                     const float* tc2, const float* ts2) {
    first_stage_lanes<8>(fz, fn, tc1, ts1, tc2, ts2);
}
#endif

namespace {

TUVO_KERNEL_BODY void power_spectrum_body(const float* x, int n, float* energy) {
    energy[0] = x[0] * x[0];
    for (int j = 1; j <= n / 2; ++j) energy[j] = (x[j] * x[j] + x[n - j] * x[n - j]) * 0.5f;
}

}  // namespace

void power_spectrum_portable(const float* x, int n, float* energy) { power_spectrum_body(x, n, energy); }

#ifdef TUVO_HAVE_X86_64_V3
TUVO_TARGET_X86_64_V3 void power_spectrum_x86_64_v3(const float* x, int n, float* energy) {
    power_spectrum_body(x, n, energy);
}
#endif

void fft_rotate_portable(float* fz, const float* fn, int kx, int k1, int k2, int k3, int k4, const float* tc1,
                         const float* ts1, const float* tc2, const float* ts2) {
    rotate_from(1, fz, fn, kx, k1, k2, k3, k4, tc1, ts1, tc2, ts2);
}

#ifdef TUVO_HAVE_SSE2
void fft_rotate_sse2(float* fz, const float* fn, int kx, int k1, int k2, int k3, int k4, const float* tc1,
                     const float* ts1, const float* tc2, const float* ts2) {
    const int first = rotate_n_at_a_time<4>(1, fz, fn, kx, k1, k2, k3, k4, tc1, ts1, tc2, ts2);
    rotate_from(first, fz, fn, kx, k1, k2, k3, k4, tc1, ts1, tc2, ts2);
}
#endif

#ifdef TUVO_HAVE_X86_64_V3
// Eight rotations at a time, then four, then one.
TUVO_TARGET_X86_64_V3 void fft_rotate_x86_64_v3(float* fz, const float* fn, int kx, int k1, int k2, int k3, int k4,
                                                const float* tc1, const float* ts1, const float* tc2,
                                                const float* ts2) {
    int first = rotate_n_at_a_time<8>(1, fz, fn, kx, k1, k2, k3, k4, tc1, ts1, tc2, ts2);
    first = rotate_n_at_a_time<4>(first, fz, fn, kx, k1, k2, k3, k4, tc1, ts1, tc2, ts2);
    rotate_from(first, fz, fn, kx, k1, k2, k3, k4, tc1, ts1, tc2, ts2);
}
#endif

namespace {

// Rotations of a stage: cos/sin of i and 2i steps for i = 1 .. kx - 1.
struct StageRotations {
    float c1[kMaxRotations], s1[kMaxRotations], c2[kMaxRotations], s2[kMaxRotations];
};

// The same for every transform, so made once (by the recurrence the
// transforms always used, so the values are those).
const std::array<StageRotations, 4>& stage_rotations() {
    static const std::array<StageRotations, 4> table = [] {
        std::array<StageRotations, 4> t{};
        for (int stage = 0; stage < 4; ++stage) {
            const float* tri = kTwiddle[stage];
            const int kx = 2 << (2 * stage);  // 2, 8, 32, 128
            StageRotations& r = t[static_cast<std::size_t>(stage)];
            float c1 = tri[0];
            float s1 = tri[1];
            for (int i = 1; i < kx; ++i) {
                r.c1[i] = c1;
                r.s1[i] = s1;
                r.c2[i] = 1.0f - (2.0f * s1) * s1;
                r.s2[i] = (2.0f * s1) * c1;
                const float c = c1;
                c1 = c * tri[0] - s1 * tri[1];
                s1 = c * tri[1] + s1 * tri[0];
            }
        }
        return t;
    }();
    return table;
}

}  // namespace

void hartley_transform(float* fz, int n) {
    const std::array<StageRotations, 4>& rotations = stage_rotations();
    n <<= 1;  // full length
    float* const fn = fz + n;
    const StageRotations& first = rotations[0];
    kernels().fft_first_stage(fz, fn, first.c1, first.s1, first.c2, first.s2);
    std::size_t stage = 1;
    int k4 = kFirstStageBlock;
    while (k4 < n) {
        const int kx = k4 >> 1;
        const int k1 = k4;
        const int k2 = k4 << 1;
        const int k3 = k2 + k1;
        k4 = k2 << 1;
        stage_butterflies(fz, fn, kx, k1, k2, k3, k4);
        const StageRotations& r = rotations[stage++];
        kernels().fft_rotate(fz, fn, kx, k1, k2, k3, k4, r.c1, r.s1, r.c2, r.s2);
    }
}

void fft_init(PsyState& psy) {
    for (int i = 0; i < 1024; ++i)
        psy.fft_window[i] = static_cast<float>(0.42 - 0.5 * std::cos(2 * M_PI * (i + 0.5) / 1024) +
                                               0.08 * std::cos(4 * M_PI * (i + 0.5) / 1024));
    for (int i = 0; i < 128; ++i)
        psy.fft_window_s[i] = static_cast<float>(0.5 * (1.0 - std::cos(2 * M_PI * (i + 0.5) / 256)));
    psy.fht = hartley_transform;
}

namespace {

// (p[0], p[1], p[gap], p[gap + 1]).
inline Float4 two_pairs(const float* p, int gap) {
    typedef float Float2 __attribute__((vector_size(8)));
    Float2 low, high;
    std::memcpy(&low, p, sizeof low);
    std::memcpy(&high, p + gap, sizeof high);
    return __builtin_shufflevector(low, high, 0, 1, 2, 3);
}

// (p[1], p[0], p[gap + 1], p[gap]).
inline Float4 two_pairs_swapped(const float* p, int gap) {
    const Float4 v = two_pairs(p, gap);
    return __builtin_shufflevector(v, v, 1, 0, 3, 2);
}

// The first radix-4 pass on windowed lines: lane l of a, b, c, d gives the
// four lines at out[l].
inline void first_radix4(Float4 a, Float4 b, Float4 c, Float4 d, float* const out[4]) {
    Float4 o[4] = {a + b + (c + d), a - b + (c - d), a + b - (c + d), a - b - (c - d)};
    transpose(o);
    for (int l = 0; l < 4; ++l) store_lanes<4>(out[l], o[l]);
}

}  // namespace

// Windowing folded into the first radix-4 pass, inputs taken in bit-reversed
// order. Lanes run over the two lines k, k + 1 of two neighbouring i, whose k
// differ by the reversed lowest bit.
void spectrum_long(const PsyState& psy, float out[1024], const float* x) {
    const float* w = psy.fft_window;
    for (int i = 126; i >= 0; i -= 2) {
        const int k = kRev.v[i];  // kRev.v[i + 1] is k + 128
        const Float4 a = two_pairs(w + k, 128) * two_pairs(x + k, 128);
        const Float4 b = two_pairs(w + k + 512, 128) * two_pairs(x + k + 512, 128);
        const Float4 c = two_pairs(w + k + 256, 128) * two_pairs(x + k + 256, 128);
        const Float4 d = two_pairs(w + k + 768, 128) * two_pairs(x + k + 768, 128);
        float* const o[4] = {out + 4 * i, out + 512 + 4 * i, out + 4 * (i + 1), out + 512 + 4 * (i + 1)};
        first_radix4(a, b, c, d, o);
    }
    psy.fht(out, 512);
}

void spectrum_short(const PsyState& psy, float out[3][256], const float* x) {
    const float* w = psy.fft_window_s;
    for (int blk = 0; blk < 3; ++blk) {
        const float* xs = x + 192 * (blk + 1);
        float* ob = out[blk];
        for (int m = 30; m >= 0; m -= 2) {
            const int k = kRev.v[4 * m];  // kRev.v[4 * (m + 1)] is k + 32
            // Hann window: sample j >= 128 uses w[255 - j].
            const Float4 a = two_pairs(w + k, 32) * two_pairs(xs + k, 32);
            const Float4 b = two_pairs_swapped(w + 126 - k, -32) * two_pairs(xs + k + 128, 32);
            const Float4 c = two_pairs(w + k + 64, 32) * two_pairs(xs + k + 64, 32);
            const Float4 d = two_pairs_swapped(w + 62 - k, -32) * two_pairs(xs + k + 192, 32);
            float* const o[4] = {ob + 4 * m, ob + 128 + 4 * m, ob + 4 * (m + 1), ob + 128 + 4 * (m + 1)};
            first_radix4(a, b, c, d, o);
        }
        psy.fht(ob, 128);
    }
}

void compute_spectrum(PsyState& psy, bool loudness, float energy[513], float energy_s[3][129],
                      int gr, int chn, const float* const buffer[2]) {
    if (chn < 2) {
        spectrum_long(psy, psy.wsamp_l[chn], buffer[chn]);
        spectrum_short(psy, psy.wsamp_s[chn], buffer[chn]);
    } else if (chn == 2) {
        // Mid/side from the stored left/right transforms; slots 0/1 become M/S.
        float* l = psy.wsamp_l[0];
        float* r = psy.wsamp_l[1];
        for (int j = 0; j < 1024; ++j) {
            const float a = l[j], b = r[j];
            l[j] = (a + b) * kSqrtHalf;
            r[j] = (a - b) * kSqrtHalf;
        }
        for (int blk = 0; blk < 3; ++blk) {
            float* ls = psy.wsamp_s[0][blk];
            float* rs = psy.wsamp_s[1][blk];
            for (int j = 0; j < 256; ++j) {
                const float a = ls[j], b = rs[j];
                ls[j] = (a + b) * kSqrtHalf;
                rs[j] = (a - b) * kSqrtHalf;
            }
        }
    }
    const KernelTable& k = kernels();
    k.power_spectrum(psy.wsamp_l[chn & 1], 1024, energy);
    for (int blk = 0; blk < 3; ++blk) k.power_spectrum(psy.wsamp_s[chn & 1][blk], 256, energy_s[blk]);
    float sum = 0.0f;
    if (loudness && chn < 2) {
        // Both sums in one pass, each in its own order: the two chains of
        // additions overlap.
        const float* w = psy.ath.loudness_weight;
        float l = 0.0f;
        for (int j = 0; j < 11; ++j) l += energy[j] * w[j];
        for (int j = 11; j < 512; ++j) {
            sum += energy[j];
            l += energy[j] * w[j];
        }
        sum += energy[512];
        psy.loudness_power[gr & 1][chn] = psy.loudness_saved[chn];
        psy.loudness_saved[chn] = l * 8.974871343596633e-12f;
    } else {
        for (int j = 11; j <= 512; ++j) sum += energy[j];
    }
    psy.spectrum_energy[chn] = sum;
}

}  // namespace tuvo::enc
