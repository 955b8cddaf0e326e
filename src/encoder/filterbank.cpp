// Polyphase analysis filterbank, MDCT and alias reduction.
//
// The lines come out on the scale of a standard Layer III decoder: dequantised
// and synthesised, they give back the input divided by 32768.
#include "filterbank.h"

#include <cmath>
#include <cstring>

#include "kernels.h"
#include "tables/standard_tables.h"

namespace tuvo::enc {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kOutputScale = 1.0 / 32768.0;

struct FilterbankTables {
    // Analysis window reversed so that it multiplies the buffer in its own order.
    float window_rev[512];
    // 1 / (2 cos(pi (2i + 1) / (2N))) for the DCT-III splits of size N = 32 .. 2.
    float dct_factor[6][16];
    // Windows of the long block types (0 normal, 1 start, 3 stop) and the
    // short window.
    float long_window[4][36];
    float short_window[12];
    // The MDCT folds its windowed input to half length and applies a DCT-IV,
    // scaled: [n][k].
    float dct18[18][18];
    float dct6[6][6];
    float cs[8];
    float ca[8];

    FilterbankTables() {
        for (int n = 0; n < 512; ++n) window_rev[n] = static_cast<float>(tables::analysis_window[511 - n]);
        for (int n = 2, level = 1; n <= 32; n *= 2, ++level)
            for (int i = 0; i < n / 2; ++i)
                dct_factor[level][i] = static_cast<float>(0.5 / std::cos(kPi * (2 * i + 1) / (2.0 * n)));

        double win[4][36];
        for (int n = 0; n < 36; ++n) win[0][n] = std::sin(kPi / 36.0 * (n + 0.5));
        for (int n = 0; n < 18; ++n) win[1][n] = win[0][n];
        for (int n = 18; n < 24; ++n) win[1][n] = 1.0;
        for (int n = 24; n < 30; ++n) win[1][n] = std::sin(kPi / 12.0 * (n - 18 + 0.5));
        for (int n = 30; n < 36; ++n) win[1][n] = 0.0;
        for (int n = 0; n < 6; ++n) win[3][n] = 0.0;
        for (int n = 6; n < 12; ++n) win[3][n] = std::sin(kPi / 12.0 * (n - 6 + 0.5));
        for (int n = 12; n < 18; ++n) win[3][n] = 1.0;
        for (int n = 18; n < 36; ++n) win[3][n] = win[0][n];
        for (int n = 0; n < 36; ++n) win[2][n] = 0.0;  // short blocks use short_mdct
        for (int t = 0; t < 4; ++t)
            for (int n = 0; n < 36; ++n) long_window[t][n] = static_cast<float>(win[t][n]);
        for (int n = 0; n < 12; ++n) short_window[n] = static_cast<float>(std::sin(kPi / 12.0 * (n + 0.5)));
        // With the decoder's unscaled inverse transform, 2/N makes the
        // overlap-add reconstruct the subband signal.
        for (int n = 0; n < 18; ++n)
            for (int k = 0; k < 18; ++k)
                dct18[n][k] = static_cast<float>(std::cos(kPi / 18.0 * (n + 0.5) * (k + 0.5)) * (2.0 / 18.0) *
                                                 kOutputScale);
        for (int n = 0; n < 6; ++n)
            for (int k = 0; k < 6; ++k)
                dct6[n][k] = static_cast<float>(std::cos(kPi / 6.0 * (n + 0.5) * (k + 0.5)) * (2.0 / 6.0) *
                                                kOutputScale);
        for (int i = 0; i < 8; ++i) {
            cs[i] = static_cast<float>(tables::alias_cs[i]);
            ca[i] = static_cast<float>(tables::alias_ca[i]);
        }
    }
};

const FilterbankTables& fb_tables() {
    static const FilterbankTables t;
    return t;
}

// y[i] = sum over m of x[m] cos(pi m (2i + 1) / (2N)): split into the even
// and the pairwise-summed odd inputs, each a transform of half the size.
template <int N, int Level>
TUVO_KERNEL_BODY void dct3(const FilterbankTables& t, const float* x, float* y) {
    if constexpr (N == 1) {
        y[0] = x[0];
    } else {
        float even[N / 2], odd[N / 2], e[N / 2], o[N / 2];
        even[0] = x[0];
        odd[0] = x[1];
        for (int p = 1; p < N / 2; ++p) {
            even[p] = x[2 * p];
            odd[p] = x[2 * p + 1] + x[2 * p - 1];
        }
        dct3<N / 2, Level - 1>(t, even, e);
        dct3<N / 2, Level - 1>(t, odd, o);
        for (int i = 0; i < N / 2; ++i) {
            const float v = o[i] * t.dct_factor[Level][i];
            y[i] = e[i] + v;
            y[N - 1 - i] = e[i] - v;
        }
    }
}

TUVO_KERNEL_BODY void polyphase_slot_impl(const FilterbankTables& t, const float* in, float* out32) {
    // The window runs backwards over the buffer (its first coefficient on the
    // newest sample), so with the reversed window the eight 64-sample blocks
    // sum in buffer order: yr[m] = y[63 - m].
    float yr[64];
    const float* w = t.window_rev;
    for (int m = 0; m < 64; ++m)
        yr[m] = w[m] * in[m] + w[64 + m] * in[64 + m] + w[128 + m] * in[128 + m] + w[192 + m] * in[192 + m] +
                w[256 + m] * in[256 + m] + w[320 + m] * in[320 + m] + w[384 + m] * in[384 + m] +
                w[448 + m] * in[448 + m];
    // Fold the 64 matrix columns onto 32: cos((2i+1)(k-16)pi/64) is even in
    // k - 16 and changes sign between k - 16 = m and 64 - m.
    float a[32];
    a[0] = yr[47];
    for (int m = 1; m <= 16; ++m) a[m] = yr[47 - m] + yr[47 + m];
    for (int m = 17; m < 32; ++m) a[m] = yr[47 - m] - yr[m - 17];
    // s[i] = sum over m of a[m] cos((2i + 1) m pi / 64).
    dct3<32, 5>(t, a, out32);
}

TUVO_KERNEL_BODY void filterbank_body(FilterbankState& fb, const FilterbankJob& job) {
    const FilterbankTables& t = fb_tables();
    for (int ch = 0; ch < job.channels; ++ch) {
        auto& sb = fb.subband_samples[ch];
        for (int gr = 0; gr < job.granules; ++gr) {
            const float* in = job.input[ch] + 576 * gr;
            auto& fresh = sb[1 - gr];
            const auto& old = sb[gr];
            for (int slot = 0; slot < 18; slot += 2) {
                polyphase_slot_impl(t, in + 32 * slot, fresh[slot].data());
                polyphase_slot_impl(t, in + 32 * (slot + 1), fresh[slot + 1].data());
                // Frequency inversion, undone by the decoder after its inverse MDCT.
                for (int band = 1; band < 32; band += 2) fresh[slot + 1][band] = -fresh[slot + 1][band];
            }

            float* xr = job.xr[gr][ch];
            const int type = job.block_type[gr][ch];
            const int mixed = job.mixed_block_flag[gr][ch];
            for (int band = 0; band < 32; ++band) {
                float* lines = xr + 18 * band;
                const float gain = job.subband_gain ? job.subband_gain[band] : 1.0f;
                if (gain == 0.0f) {
                    for (int k = 0; k < 18; ++k) lines[k] = 0.0f;
                    continue;
                }
                if (gain != 1.0f)
                    for (int s = 0; s < 18; ++s) fresh[s][band] *= gain;
                float seq[36];
                for (int s = 0; s < 18; ++s) {
                    seq[s] = old[s][band];
                    seq[18 + s] = fresh[s][band];
                }
                const int band_type = (mixed && band < 2) ? 0 : type;
                // MDCT of 2N windowed samples z as a DCT-IV of the folded
                // u = (-c' - d, a - b'), quarters a b c d, ' = reversed.
                if (band_type == 2) {
                    for (int w = 0; w < 3; ++w) {
                        float z[12];
                        for (int n = 0; n < 12; ++n) z[n] = seq[6 + 6 * w + n] * t.short_window[n];
                        float u[6];
                        for (int n = 0; n < 3; ++n) {
                            u[n] = -z[8 - n] - z[9 + n];
                            u[n + 3] = z[n] - z[5 - n];
                        }
                        float x[6] = {};
                        for (int n = 0; n < 6; ++n)
                            for (int k = 0; k < 6; ++k) x[k] += u[n] * t.dct6[n][k];
                        for (int k = 0; k < 6; ++k) lines[3 * k + w] = x[k];
                    }
                } else {
                    const float* win = t.long_window[(band_type >= 0 && band_type <= 3) ? band_type : 0];
                    float z[36];
                    for (int n = 0; n < 36; ++n) z[n] = seq[n] * win[n];
                    float u[18];
                    for (int n = 0; n < 9; ++n) {
                        u[n] = -z[26 - n] - z[27 + n];
                        u[n + 9] = z[n] - z[17 - n];
                    }
                    float x[18] = {};
                    for (int n = 0; n < 18; ++n) {
                        const float v = u[n];
                        const float* row = t.dct18[n];
                        for (int k = 0; k < 18; ++k) x[k] += v * row[k];
                    }
                    for (int k = 0; k < 18; ++k) lines[k] = x[k];
                }
            }

            // Alias reduction between neighbouring long bands; the inverse of
            // the decoder's butterfly.
            for (int band = 1; band < 32; ++band) {
                const int band_type = (mixed && band < 2) ? 0 : type;
                if (band_type == 2) continue;
                float* upper_band = xr + 18 * band - 1;
                float* lower_band = xr + 18 * band;
                for (int i = 0; i < 8; ++i) {
                    const float upper = upper_band[-i];
                    const float lower = lower_band[i];
                    upper_band[-i] = upper * t.cs[i] + lower * t.ca[i];
                    lower_band[i] = lower * t.cs[i] - upper * t.ca[i];
                }
            }
        }
        if (job.granules == 1) sb[0] = sb[1];
    }
}

}  // namespace

void polyphase_slot(const float* in, float* out32) { polyphase_slot_impl(fb_tables(), in, out32); }

void filterbank_portable(FilterbankState& fb, const FilterbankJob& job) { filterbank_body(fb, job); }

#ifdef TUVO_HAVE_X86_64_V3
TUVO_TARGET_X86_64_V3 void filterbank_x86_64_v3(FilterbankState& fb, const FilterbankJob& job) {
    filterbank_body(fb, job);
}
#endif

void filterbank_run(FilterbankState& fb, const FilterbankJob& job) { kernels().filterbank(fb, job); }


}  // namespace tuvo::enc
