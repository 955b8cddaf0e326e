// The IMDCT outputs are an unfolded DCT-IV: for N inputs, y[n] = u[n + N/2]
// for n < N/2, -u[3N/2 - 1 - n] for n < 3N/2 and -u[n - 3N/2] above. The
// DCT-IV of N = 2M values is an M-point complex DFT between two twiddle
// stages; M = 9 is split into 3 x 3.
#include "decoder/imdct.h"

#include <cmath>

#include "decoder/dsp_attr.h"
#include <mutex>

namespace tuvo::dec {

namespace {

struct Cx {
    float re, im;
};

TUVO_DSP_KERNEL inline Cx mul(Cx a, Cx b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }

struct ImdctTables {
    Cx pre18[9], post18[9];
    Cx tw9[3][3];  // W9^(n2 k1)
    Cx pre6[3], post6[3];
    float win[4][36];
};
ImdctTables g_t;

constexpr float kSin60 = 0.86602540378443864676f;

// In-place 3-point DFT with W3 = exp(-2 pi i / 3).
TUVO_DSP_KERNEL inline void dft3(Cx& a, Cx& b, Cx& c) {
    const Cx s{b.re + c.re, b.im + c.im};
    const Cx d{b.re - c.re, b.im - c.im};
    const Cx m{a.re - 0.5f * s.re, a.im - 0.5f * s.im};
    a = {a.re + s.re, a.im + s.im};
    b = {m.re + kSin60 * d.im, m.im - kSin60 * d.re};
    c = {m.re - kSin60 * d.im, m.im + kSin60 * d.re};
}

// DCT-IV of 18 values: u[k] = sum_n x[n] cos(pi/18 (n + 1/2)(k + 1/2)).
TUVO_DSP_KERNEL inline void dct4_18(const float* x, float* u) {
    Cx z[9];
    for (int n = 0; n < 9; ++n) z[n] = mul({x[2 * n], x[17 - 2 * n]}, g_t.pre18[n]);
    // 9-point DFT: three DFTs over n1 (index 3 n1 + n2), twiddles, three over n2.
    Cx a[3][3];
    for (int n2 = 0; n2 < 3; ++n2) {
        a[n2][0] = z[n2];
        a[n2][1] = z[3 + n2];
        a[n2][2] = z[6 + n2];
        dft3(a[n2][0], a[n2][1], a[n2][2]);
    }
    for (int n2 = 1; n2 < 3; ++n2)
        for (int k1 = 1; k1 < 3; ++k1) a[n2][k1] = mul(a[n2][k1], g_t.tw9[n2][k1]);
    Cx Z[9];
    for (int k1 = 0; k1 < 3; ++k1) {
        Cx p = a[0][k1], q = a[1][k1], r = a[2][k1];
        dft3(p, q, r);
        Z[k1] = p;
        Z[k1 + 3] = q;
        Z[k1 + 6] = r;
    }
    for (int k = 0; k < 9; ++k) {
        const Cx y = mul(Z[k], g_t.post18[k]);
        u[2 * k] = y.re;
        u[17 - 2 * k] = -y.im;
    }
}

TUVO_DSP_KERNEL inline void dct4_6(const float* x, int stride, float* u) {
    Cx z[3];
    for (int n = 0; n < 3; ++n)
        z[n] = mul({x[2 * n * stride], x[(5 - 2 * n) * stride]}, g_t.pre6[n]);
    dft3(z[0], z[1], z[2]);
    for (int k = 0; k < 3; ++k) {
        const Cx y = mul(z[k], g_t.post6[k]);
        u[2 * k] = y.re;
        u[5 - 2 * k] = -y.im;
    }
}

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

TUVO_DSP_KERNEL void imdct36(const float* X, float* raw) {
    float u[18];
    dct4_18(X, u);
    for (int n = 0; n < 9; ++n) raw[n] = u[n + 9];
    for (int n = 9; n < 27; ++n) raw[n] = -u[26 - n];
    for (int n = 27; n < 36; ++n) raw[n] = -u[n - 27];
}

TUVO_DSP_KERNEL void imdct12(const float* X, int stride, float* raw) {
    float u[6];
    dct4_6(X, stride, u);
    for (int n = 0; n < 3; ++n) raw[n] = u[n + 3];
    for (int n = 3; n < 9; ++n) raw[n] = -u[8 - n];
    for (int n = 9; n < 12; ++n) raw[n] = -u[n - 9];
}

}  // namespace tuvo::dec
