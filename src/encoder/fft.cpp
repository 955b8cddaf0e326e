#include "fft.h"

#include <array>
#include <cmath>

#include "kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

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

constexpr int kMaxRotations = 128;  // rotations of the last stage of the 1024-point transform

// The butterflies of rotations first .. kx - 1, one at a time.
TUVO_KERNEL_BODY void rotate_from(int first, float* fz, const float* fn, int kx, int k1, int k2, int k3, int k4,
                                  const float* tc1, const float* ts1, const float* tc2, const float* ts2) {
    for (int i = first; i < kx; ++i) {
        const float c1 = tc1[i], s1 = ts1[i], c2 = tc2[i], s2 = ts2[i];
        float* fi = fz + i;
        float* gi = fz + k1 - i;
        do {
            float a, b, g0, f0, f1, g1, f2, g2, f3, g3;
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

#ifdef __SSE2__
TUVO_KERNEL_BODY __m128 reversed(__m128 v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)); }

// The rotation butterflies of one stage for i = first, first + 1, ... four at
// a time: the lines of neighbouring i are disjoint and each gets the same
// operations as in the scalar loop. Returns the first i left to that loop.
TUVO_KERNEL_BODY int rotate_four_at_a_time(int first, float* fz, const float* fn, int kx, int k1, int k2, int k3,
                                           int k4, const float* tc1, const float* ts1, const float* tc2,
                                           const float* ts2) {
    int i = first;
    for (; i + 4 <= kx; i += 4) {
        const __m128 c1 = _mm_loadu_ps(tc1 + i), s1 = _mm_loadu_ps(ts1 + i);
        const __m128 c2 = _mm_loadu_ps(tc2 + i), s2 = _mm_loadu_ps(ts2 + i);
        float* fi = fz + i;
        float* gi = fz + k1 - i - 3;  // lanes run backwards from k1 - i
        do {
            const __m128 fk1 = _mm_loadu_ps(fi + k1), gk1 = reversed(_mm_loadu_ps(gi + k1));
            __m128 b = _mm_sub_ps(_mm_mul_ps(s2, fk1), _mm_mul_ps(c2, gk1));
            __m128 a = _mm_add_ps(_mm_mul_ps(c2, fk1), _mm_mul_ps(s2, gk1));
            const __m128 f0i = _mm_loadu_ps(fi), g0i = reversed(_mm_loadu_ps(gi));
            const __m128 f1 = _mm_sub_ps(f0i, a), f0 = _mm_add_ps(f0i, a);
            const __m128 g1 = _mm_sub_ps(g0i, b), g0 = _mm_add_ps(g0i, b);
            const __m128 fk3 = _mm_loadu_ps(fi + k3), gk3 = reversed(_mm_loadu_ps(gi + k3));
            b = _mm_sub_ps(_mm_mul_ps(s2, fk3), _mm_mul_ps(c2, gk3));
            a = _mm_add_ps(_mm_mul_ps(c2, fk3), _mm_mul_ps(s2, gk3));
            const __m128 fk2 = _mm_loadu_ps(fi + k2), gk2 = reversed(_mm_loadu_ps(gi + k2));
            const __m128 f3 = _mm_sub_ps(fk2, a), f2 = _mm_add_ps(fk2, a);
            const __m128 g3 = _mm_sub_ps(gk2, b), g2 = _mm_add_ps(gk2, b);
            b = _mm_sub_ps(_mm_mul_ps(s1, f2), _mm_mul_ps(c1, g3));
            a = _mm_add_ps(_mm_mul_ps(c1, f2), _mm_mul_ps(s1, g3));
            _mm_storeu_ps(fi + k2, _mm_sub_ps(f0, a));
            _mm_storeu_ps(fi, _mm_add_ps(f0, a));
            _mm_storeu_ps(gi + k3, reversed(_mm_sub_ps(g1, b)));
            _mm_storeu_ps(gi + k1, reversed(_mm_add_ps(g1, b)));
            b = _mm_sub_ps(_mm_mul_ps(c1, g2), _mm_mul_ps(s1, f3));
            a = _mm_add_ps(_mm_mul_ps(s1, g2), _mm_mul_ps(c1, f3));
            _mm_storeu_ps(gi + k2, reversed(_mm_sub_ps(g0, a)));
            _mm_storeu_ps(gi, reversed(_mm_add_ps(g0, a)));
            _mm_storeu_ps(fi + k3, _mm_sub_ps(f1, b));
            _mm_storeu_ps(fi + k1, _mm_add_ps(f1, b));
            gi += k4;
            fi += k4;
        } while (fi < fn);
    }
    return i;
}
#endif

#ifdef TUVO_HAVE_X86_64_V3
TUVO_TARGET_X86_64_V3 inline __m256 reversed8(__m256 v) {
    return _mm256_permutevar8x32_ps(v, _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0));
}

// rotate_four_at_a_time eight at a time.
TUVO_TARGET_X86_64_V3 int rotate_eight_at_a_time(float* fz, const float* fn, int kx, int k1, int k2, int k3, int k4,
                                                 const float* tc1, const float* ts1, const float* tc2,
                                                 const float* ts2) {
    int i = 1;
    for (; i + 8 <= kx; i += 8) {
        const __m256 c1 = _mm256_loadu_ps(tc1 + i), s1 = _mm256_loadu_ps(ts1 + i);
        const __m256 c2 = _mm256_loadu_ps(tc2 + i), s2 = _mm256_loadu_ps(ts2 + i);
        float* fi = fz + i;
        float* gi = fz + k1 - i - 7;  // lanes run backwards from k1 - i
        do {
            const __m256 fk1 = _mm256_loadu_ps(fi + k1), gk1 = reversed8(_mm256_loadu_ps(gi + k1));
            __m256 b = _mm256_sub_ps(_mm256_mul_ps(s2, fk1), _mm256_mul_ps(c2, gk1));
            __m256 a = _mm256_add_ps(_mm256_mul_ps(c2, fk1), _mm256_mul_ps(s2, gk1));
            const __m256 f0i = _mm256_loadu_ps(fi), g0i = reversed8(_mm256_loadu_ps(gi));
            const __m256 f1 = _mm256_sub_ps(f0i, a), f0 = _mm256_add_ps(f0i, a);
            const __m256 g1 = _mm256_sub_ps(g0i, b), g0 = _mm256_add_ps(g0i, b);
            const __m256 fk3 = _mm256_loadu_ps(fi + k3), gk3 = reversed8(_mm256_loadu_ps(gi + k3));
            b = _mm256_sub_ps(_mm256_mul_ps(s2, fk3), _mm256_mul_ps(c2, gk3));
            a = _mm256_add_ps(_mm256_mul_ps(c2, fk3), _mm256_mul_ps(s2, gk3));
            const __m256 fk2 = _mm256_loadu_ps(fi + k2), gk2 = reversed8(_mm256_loadu_ps(gi + k2));
            const __m256 f3 = _mm256_sub_ps(fk2, a), f2 = _mm256_add_ps(fk2, a);
            const __m256 g3 = _mm256_sub_ps(gk2, b), g2 = _mm256_add_ps(gk2, b);
            b = _mm256_sub_ps(_mm256_mul_ps(s1, f2), _mm256_mul_ps(c1, g3));
            a = _mm256_add_ps(_mm256_mul_ps(c1, f2), _mm256_mul_ps(s1, g3));
            _mm256_storeu_ps(fi + k2, _mm256_sub_ps(f0, a));
            _mm256_storeu_ps(fi, _mm256_add_ps(f0, a));
            _mm256_storeu_ps(gi + k3, reversed8(_mm256_sub_ps(g1, b)));
            _mm256_storeu_ps(gi + k1, reversed8(_mm256_add_ps(g1, b)));
            b = _mm256_sub_ps(_mm256_mul_ps(c1, g2), _mm256_mul_ps(s1, f3));
            a = _mm256_add_ps(_mm256_mul_ps(s1, g2), _mm256_mul_ps(c1, f3));
            _mm256_storeu_ps(gi + k2, reversed8(_mm256_sub_ps(g0, a)));
            _mm256_storeu_ps(gi, reversed8(_mm256_add_ps(g0, a)));
            _mm256_storeu_ps(fi + k3, _mm256_sub_ps(f1, b));
            _mm256_storeu_ps(fi + k1, _mm256_add_ps(f1, b));
            gi += k4;
            fi += k4;
        } while (fi < fn);
    }
    return i;
}
#endif

}  // namespace

void fft_rotate_portable(float* fz, const float* fn, int kx, int k1, int k2, int k3, int k4, const float* tc1,
                         const float* ts1, const float* tc2, const float* ts2) {
    rotate_from(1, fz, fn, kx, k1, k2, k3, k4, tc1, ts1, tc2, ts2);
}

#ifdef TUVO_HAVE_SSE2
void fft_rotate_sse2(float* fz, const float* fn, int kx, int k1, int k2, int k3, int k4, const float* tc1,
                     const float* ts1, const float* tc2, const float* ts2) {
    const int first = rotate_four_at_a_time(1, fz, fn, kx, k1, k2, k3, k4, tc1, ts1, tc2, ts2);
    rotate_from(first, fz, fn, kx, k1, k2, k3, k4, tc1, ts1, tc2, ts2);
}
#endif

#ifdef TUVO_HAVE_X86_64_V3
// Eight rotations at a time, then four, then one.
TUVO_TARGET_X86_64_V3 void fft_rotate_x86_64_v3(float* fz, const float* fn, int kx, int k1, int k2, int k3, int k4,
                                                const float* tc1, const float* ts1, const float* tc2,
                                                const float* ts2) {
    int first = rotate_eight_at_a_time(fz, fn, kx, k1, k2, k3, k4, tc1, ts1, tc2, ts2);
    first = rotate_four_at_a_time(first, fz, fn, kx, k1, k2, k3, k4, tc1, ts1, tc2, ts2);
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
    std::size_t stage = 0;
    n <<= 1;  // full length
    float* const fn = fz + n;
    int k4 = 4;
    do {
        const int kx = k4 >> 1;
        const int k1 = k4;
        const int k2 = k4 << 1;
        const int k3 = k2 + k1;
        k4 = k2 << 1;
        float* fi = fz;
        float* gi = fi + kx;
        do {
            float f0, f1, f2, f3;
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
        const StageRotations& r = rotations[stage++];
        kernels().fft_rotate(fz, fn, kx, k1, k2, k3, k4, r.c1, r.s1, r.c2, r.s2);
    } while (k4 < n);
}

void fft_init(PsyState& psy) {
    for (int i = 0; i < 1024; ++i)
        psy.fft_window[i] = static_cast<float>(0.42 - 0.5 * std::cos(2 * M_PI * (i + 0.5) / 1024) +
                                               0.08 * std::cos(4 * M_PI * (i + 0.5) / 1024));
    for (int i = 0; i < 128; ++i)
        psy.fft_window_s[i] = static_cast<float>(0.5 * (1.0 - std::cos(2 * M_PI * (i + 0.5) / 256)));
    psy.fht = hartley_transform;
}

void spectrum_long(const PsyState& psy, float out[1024], const float* x) {
    const float* w = psy.fft_window;
    // Windowing folded into the first radix-4 pass, inputs taken in bit-reversed order.
    for (int i = 127; i >= 0; --i) {
        const int k = kRev.v[i];
        float a = w[k] * x[k];
        float b = w[k + 512] * x[k + 512];
        float c = w[k + 256] * x[k + 256];
        float d = w[k + 768] * x[k + 768];
        float* o = out + 4 * i;
        o[0] = a + b + (c + d);
        o[1] = a - b + (c - d);
        o[2] = a + b - (c + d);
        o[3] = a - b - (c - d);
        const int k1 = k + 1;
        a = w[k1] * x[k1];
        b = w[k1 + 512] * x[k1 + 512];
        c = w[k1 + 256] * x[k1 + 256];
        d = w[k1 + 768] * x[k1 + 768];
        o = out + 512 + 4 * i;
        o[0] = a + b + (c + d);
        o[1] = a - b + (c - d);
        o[2] = a + b - (c + d);
        o[3] = a - b - (c - d);
    }
    psy.fht(out, 512);
}

void spectrum_short(const PsyState& psy, float out[3][256], const float* x) {
    const float* w = psy.fft_window_s;
    for (int blk = 0; blk < 3; ++blk) {
        const float* xs = x + 192 * (blk + 1);
        float* ob = out[blk];
        for (int m = 31; m >= 0; --m) {
            const int k = kRev.v[4 * m];
            // Hann window: sample j >= 128 uses w[255 - j].
            float a = w[k] * xs[k];
            float b = w[127 - k] * xs[k + 128];
            float c = w[k + 64] * xs[k + 64];
            float d = w[63 - k] * xs[k + 192];
            float* o = ob + 4 * m;
            o[0] = a + b + (c + d);
            o[1] = a - b + (c - d);
            o[2] = a + b - (c + d);
            o[3] = a - b - (c - d);
            const int k1 = k + 1;
            a = w[k1] * xs[k1];
            b = w[127 - k1] * xs[k1 + 128];
            c = w[k1 + 64] * xs[k1 + 64];
            d = w[63 - k1] * xs[k1 + 192];
            o = ob + 128 + 4 * m;
            o[0] = a + b + (c + d);
            o[1] = a - b + (c - d);
            o[2] = a + b - (c + d);
            o[3] = a - b - (c - d);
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
    const float* X = psy.wsamp_l[chn & 1];
    energy[0] = X[0] * X[0];
    for (int j = 1; j <= 512; ++j) energy[j] = (X[j] * X[j] + X[1024 - j] * X[1024 - j]) * 0.5f;
    for (int blk = 0; blk < 3; ++blk) {
        const float* Y = psy.wsamp_s[chn & 1][blk];
        energy_s[blk][0] = Y[0] * Y[0];
        for (int j = 1; j <= 128; ++j)
            energy_s[blk][j] = (Y[j] * Y[j] + Y[256 - j] * Y[256 - j]) * 0.5f;
    }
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
