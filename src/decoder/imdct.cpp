// The IMDCT outputs are an unfolded DCT-IV: for N inputs, y[n] = u[n + N/2]
// for n < N/2, -u[3N/2 - 1 - n] for n < 3N/2 and -u[n - 3N/2] above. The
// DCT-IV of N = 2M values is an M-point complex DFT between two twiddle
// stages; M = 9 is split into 3 x 3.
#include "decoder/imdct.h"

#include <cmath>
#include <mutex>

#include "decoder/kernels.h"
#include "decoder/simd.h"

namespace tuvo::dec {

namespace {

// A complex value of T: a float, or a vector of floats in the vector forms.
template <class T>
struct CxOf {
    T re, im;
};
using Cx = CxOf<float>;

template <class T, class U>
TUVO_DEC_KERNEL_BODY CxOf<T> mul(CxOf<T> a, CxOf<U> b) {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

struct ImdctTables {
    Cx pre18[9], post18[9];
    Cx tw9[3][3];  // W9^(n2 k1)
    Cx pre6[3], post6[3];
    float win[4][36];
};
ImdctTables g_t;

constexpr float kSin60 = 0.86602540378443864676f;

// In-place 3-point DFT with W3 = exp(-2 pi i / 3).
template <class T>
TUVO_DEC_KERNEL_BODY void dft3(CxOf<T>& a, CxOf<T>& b, CxOf<T>& c) {
    const CxOf<T> s{b.re + c.re, b.im + c.im};
    const CxOf<T> d{b.re - c.re, b.im - c.im};
    const CxOf<T> m{a.re - 0.5f * s.re, a.im - 0.5f * s.im};
    a = {a.re + s.re, a.im + s.im};
    b = {m.re + kSin60 * d.im, m.im - kSin60 * d.re};
    c = {m.re - kSin60 * d.im, m.im + kSin60 * d.re};
}

// DCT-IV of 18 values: u[k] = sum_n x[n] cos(pi/18 (n + 1/2)(k + 1/2)).
template <class T>
TUVO_DEC_KERNEL_BODY void dct4_18(const T* x, T* u) {
    using C = CxOf<T>;
    C z[9];
    for (int n = 0; n < 9; ++n) z[n] = mul(C{x[2 * n], x[17 - 2 * n]}, g_t.pre18[n]);
    // 9-point DFT: three DFTs over n1 (index 3 n1 + n2), twiddles, three over n2.
    C a[3][3];
    for (int n2 = 0; n2 < 3; ++n2) {
        a[n2][0] = z[n2];
        a[n2][1] = z[3 + n2];
        a[n2][2] = z[6 + n2];
        dft3(a[n2][0], a[n2][1], a[n2][2]);
    }
    for (int n2 = 1; n2 < 3; ++n2)
        for (int k1 = 1; k1 < 3; ++k1) a[n2][k1] = mul(a[n2][k1], g_t.tw9[n2][k1]);
    C Z[9];
    for (int k1 = 0; k1 < 3; ++k1) {
        C p = a[0][k1], q = a[1][k1], r = a[2][k1];
        dft3(p, q, r);
        Z[k1] = p;
        Z[k1 + 3] = q;
        Z[k1 + 6] = r;
    }
    for (int k = 0; k < 9; ++k) {
        const C y = mul(Z[k], g_t.post18[k]);
        u[2 * k] = y.re;
        u[17 - 2 * k] = -y.im;
    }
}

template <class T>
TUVO_DEC_KERNEL_BODY void dct4_6(const T* x, int stride, T* u) {
    using C = CxOf<T>;
    C z[3];
    for (int n = 0; n < 3; ++n) z[n] = mul(C{x[2 * n * stride], x[(5 - 2 * n) * stride]}, g_t.pre6[n]);
    dft3(z[0], z[1], z[2]);
    for (int k = 0; k < 3; ++k) {
        const C y = mul(z[k], g_t.post6[k]);
        u[2 * k] = y.re;
        u[5 - 2 * k] = -y.im;
    }
}

// The unfolded DCT-IV: raw[0..11] from 6 inputs, every stride-th of X.
template <class T>
TUVO_DEC_KERNEL_BODY void imdct12_body(const T* X, int stride, T* raw) {
    T u[6];
    dct4_6(X, stride, u);
    for (int n = 0; n < 3; ++n) raw[n] = u[n + 3];
    for (int n = 3; n < 9; ++n) raw[n] = -u[8 - n];
    for (int n = 9; n < 12; ++n) raw[n] = -u[n - 9];
}

// The unfolded DCT-IV: raw[0..35] from 18 inputs.
template <class T>
TUVO_DEC_KERNEL_BODY void imdct36_body(const T* X, T* raw) {
    T u[18];
    dct4_18(X, u);
    for (int n = 0; n < 9; ++n) raw[n] = u[n + 9];
    for (int n = 9; n < 27; ++n) raw[n] = -u[26 - n];
    for (int n = 27; n < 36; ++n) raw[n] = -u[n - 27];
}

// One long block: res[0..17] the windowed first half plus the overlap, and
// the windowed second half into ov.
template <class T>
TUVO_DEC_KERNEL_BODY void long_block(const T* x, const float* window, T* ov, T* res) {
    T raw[36];
    imdct36_body(x, raw);
    for (int i = 0; i < 18; ++i) {
        res[i] = raw[i] * window[i] + ov[i];
        ov[i] = raw[18 + i] * window[18 + i];
    }
}

// One short block: the three windows' IMDCTs (values x[3 k + w]) windowed
// and overlapped in place, res[0..17] the first half plus the overlap, the
// second half into ov.
template <class T>
TUVO_DEC_KERNEL_BODY void short_block(const T* x, const float* window, T* ov, T* res) {
    T z[36];
    for (T& v : z) v = T{};
    for (int w = 0; w < 3; ++w) {
        T raw[12];
        imdct12_body(x + w, 3, raw);
        for (int i = 0; i < 12; ++i) z[6 + 6 * w + i] += raw[i] * window[i];
    }
    for (int i = 0; i < 18; ++i) {
        res[i] = z[i] + ov[i];
        ov[i] = z[18 + i];
    }
}

// One sub-band of a block kind: its overlap taken from and put back into
// the slot-major overlap, the odd slots of an odd sub-band negated.
template <bool kShort>
TUVO_DEC_KERNEL_BODY void hybrid_one(const float* xr, const float* window, float (*overlap)[32], float (*out)[32],
                                     int sb) {
    float res[18], ov[18];
    for (int i = 0; i < 18; ++i) ov[i] = overlap[i][sb];
    if constexpr (kShort) short_block(xr + 18 * sb, window, ov, res);
    else long_block(xr + 18 * sb, window, ov, res);
    for (int i = 0; i < 18; ++i) overlap[i][sb] = ov[i];
    if (sb & 1)
        for (int i = 1; i < 18; i += 2) res[i] = -res[i];
    for (int i = 0; i < 18; ++i) out[i][sb] = res[i];
}

#if TUVO_DEC_HAVE_SSE2
// Lanes take neighbouring butterflies of a boundary, the values below it
// reversed into place.
template <class V>
TUVO_DEC_KERNEL_BODY void alias_reduce_body(float* xr, int boundaries, const float* cs, const float* ca) {
    using F = typename V::F;
    constexpr int L = V::kLanes;
    for (int sb = 1; sb <= boundaries; ++sb) {
        float* lo = xr + 18 * sb;
        for (int h = 0; h < 8; h += L) {
            const F bd = simd::load<F>(lo + h);
            const F bu = simd::reversed<V>(simd::load<F>(lo - h - L));
            const F c = simd::load<F>(cs + h), a = simd::load<F>(ca + h);
            simd::store(lo - h - L, simd::reversed<V>(bu * c - bd * a));
            simd::store(lo + h, bd * c + bu * a);
        }
    }
}

// Lanes take consecutive sub-bands; the rest go one at a time.
template <bool kShort, class V>
TUVO_DEC_KERNEL_BODY void hybrid_body(const float* xr, const float* window, float (*overlap)[32], float (*out)[32],
                                      int begin, int end) {
    using F = typename V::F;
    using I = typename V::I;
    constexpr int L = V::kLanes;
    // Sign bits of the odd lanes of a group that starts on an even sub-band,
    // and of the even lanes.
    I odd_lanes{}, even_lanes{};
    for (int j = 0; j < L; ++j) ((j & 1) ? odd_lanes : even_lanes)[j] = int32_t(0x80000000u);
    int sb = begin;
    for (; sb + L <= end; sb += L) {
        F x[18], ov[18], res[18];
        // Lane j takes sub-band sb + j: squares of L values transposed, the
        // last two values gathered.
        for (int k0 = 0; k0 + L <= 16; k0 += L) {
            for (int j = 0; j < L; ++j) x[k0 + j] = simd::load<F>(xr + 18 * (sb + j) + k0);
            simd::transpose<V>(x + k0);
        }
        for (int k = 16; k < 18; ++k) {
            float lanes[L];
            for (int j = 0; j < L; ++j) lanes[j] = xr[18 * (sb + j) + k];
            x[k] = simd::load<F>(lanes);
        }
        for (int k = 0; k < 18; ++k) ov[k] = simd::load<F>(&overlap[k][sb]);
        if constexpr (kShort) short_block(x, window, ov, res);
        else long_block(x, window, ov, res);
        const I flip = (sb & 1) ? even_lanes : odd_lanes;
        for (int i = 1; i < 18; i += 2) res[i] = (F)((I)res[i] ^ flip);
        for (int i = 0; i < 18; ++i) {
            simd::store(&out[i][sb], res[i]);
            simd::store(&overlap[i][sb], ov[i]);
        }
    }
    for (; sb < end; ++sb) hybrid_one<kShort>(xr, window, overlap, out, sb);
}
#endif

Cx expi(double a) { return {float(std::cos(a)), float(std::sin(a))}; }

}  // namespace

void build_imdct_tables() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int n = 0; n < 9; ++n) {
            g_t.pre18[n] = expi(-M_PI * (n + 0.25) / 18.0);
            g_t.post18[n] = expi(-M_PI * n / 18.0);
        }
        for (int n2 = 0; n2 < 3; ++n2)
            for (int k1 = 0; k1 < 3; ++k1) g_t.tw9[n2][k1] = expi(-2.0 * M_PI * n2 * k1 / 9.0);
        for (int n = 0; n < 3; ++n) {
            g_t.pre6[n] = expi(-M_PI * (n + 0.25) / 6.0);
            g_t.post6[n] = expi(-M_PI * n / 6.0);
        }
        float(&w)[4][36] = g_t.win;
        for (int i = 0; i < 36; ++i) w[0][i] = float(std::sin(M_PI / 36 * (i + 0.5)));
        for (int i = 0; i < 18; ++i) w[1][i] = w[0][i];
        for (int i = 18; i < 24; ++i) w[1][i] = 1.0f;
        for (int i = 24; i < 30; ++i) w[1][i] = float(std::sin(M_PI / 12 * (i - 18 + 0.5)));
        for (int i = 30; i < 36; ++i) w[1][i] = 0.0f;
        for (int i = 0; i < 6; ++i) w[3][i] = 0.0f;
        for (int i = 6; i < 12; ++i) w[3][i] = float(std::sin(M_PI / 12 * (i - 6 + 0.5)));
        for (int i = 12; i < 18; ++i) w[3][i] = 1.0f;
        for (int i = 18; i < 36; ++i) w[3][i] = w[0][i];
        for (int i = 0; i < 36; ++i) w[2][i] = i < 12 ? float(std::sin(M_PI / 12 * (i + 0.5))) : 0.0f;
    });
}

const float* imdct_window(int bt) { return g_t.win[bt & 3]; }

TUVO_DSP_KERNEL void imdct36(const float* X, float* raw) { imdct36_body(X, raw); }

TUVO_DSP_KERNEL void imdct12(const float* X, int stride, float* raw) { imdct12_body(X, stride, raw); }

TUVO_DSP_KERNEL void alias_reduce_portable(float* xr, int boundaries, const float* cs, const float* ca) {
    for (int sb = 1; sb <= boundaries; ++sb) {
        float* lo = xr + 18 * sb;
        for (int i = 0; i < 8; ++i) {
            const float bu = lo[-1 - i], bd = lo[i];
            lo[-1 - i] = bu * cs[i] - bd * ca[i];
            lo[i] = bd * cs[i] + bu * ca[i];
        }
    }
}

TUVO_DSP_KERNEL void hybrid_long_portable(const float* xr, const float* window, float (*overlap)[32], float (*out)[32],
                                          int begin, int end) {
    for (int sb = begin; sb < end; ++sb) hybrid_one<false>(xr, window, overlap, out, sb);
}

TUVO_DSP_KERNEL void hybrid_short_portable(const float* xr, const float* window, float (*overlap)[32], float (*out)[32],
                                           int begin, int end) {
    for (int sb = begin; sb < end; ++sb) hybrid_one<true>(xr, window, overlap, out, sb);
}

#if TUVO_DEC_HAVE_SSE2
void alias_reduce_sse2(float* xr, int boundaries, const float* cs, const float* ca) {
    alias_reduce_body<simd::Lanes4>(xr, boundaries, cs, ca);
}

TUVO_DEC_TARGET_AVX2 void alias_reduce_avx2(float* xr, int boundaries, const float* cs, const float* ca) {
    alias_reduce_body<simd::Lanes8>(xr, boundaries, cs, ca);
}

void hybrid_long_sse2(const float* xr, const float* window, float (*overlap)[32], float (*out)[32], int begin,
                      int end) {
    hybrid_body<false, simd::Lanes4>(xr, window, overlap, out, begin, end);
}

TUVO_DEC_TARGET_AVX2 void hybrid_long_avx2(const float* xr, const float* window, float (*overlap)[32], float (*out)[32],
                                           int begin, int end) {
    hybrid_body<false, simd::Lanes8>(xr, window, overlap, out, begin, end);
}

void hybrid_short_sse2(const float* xr, const float* window, float (*overlap)[32], float (*out)[32], int begin,
                       int end) {
    hybrid_body<true, simd::Lanes4>(xr, window, overlap, out, begin, end);
}

TUVO_DEC_TARGET_AVX2 void hybrid_short_avx2(const float* xr, const float* window, float (*overlap)[32],
                                            float (*out)[32], int begin, int end) {
    hybrid_body<true, simd::Lanes8>(xr, window, overlap, out, begin, end);
}
#endif

}  // namespace tuvo::dec
