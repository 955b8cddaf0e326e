// Polyphase analysis filterbank, MDCT and alias reduction.
//
// The lines come out on the scale of a standard Layer III decoder: dequantised
// and synthesised, they give back the input divided by 32768.
#include "filterbank.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "float_lanes.h"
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
    // dct_factor, dct18 and the long windows with each coefficient repeated
    // for the eight lanes of a vector.
    alignas(32) float dct_factor_lanes[6][16][8];
    alignas(32) float dct18_lanes[18][18][8];
    alignas(32) float long_window_lanes[4][36][8];
    float dct6[6][6];
    float cs[8];
    float ca[8];

    FilterbankTables() {
        for (int n = 0; n < 512; ++n) window_rev[n] = static_cast<float>(tables::analysis_window[511 - n]);
        for (int n = 2, level = 1; n <= 32; n *= 2, ++level)
            for (int i = 0; i < n / 2; ++i)
                dct_factor[level][i] = static_cast<float>(0.5 / std::cos(kPi * (2 * i + 1) / (2.0 * n)));
        for (int level = 0; level < 6; ++level)
            for (int i = 0; i < 16; ++i)
                for (float& c : dct_factor_lanes[level][i]) c = dct_factor[level][i];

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
        for (int t = 0; t < 4; ++t)
            for (int n = 0; n < 36; ++n)
                for (float& c : long_window_lanes[t][n]) c = long_window[t][n];
        for (int n = 0; n < 12; ++n) short_window[n] = static_cast<float>(std::sin(kPi / 12.0 * (n + 0.5)));
        // With the decoder's unscaled inverse transform, 2/N makes the
        // overlap-add reconstruct the subband signal.
        for (int n = 0; n < 18; ++n)
            for (int k = 0; k < 18; ++k)
                dct18[n][k] = static_cast<float>(std::cos(kPi / 18.0 * (n + 0.5) * (k + 0.5)) * (2.0 / 18.0) *
                                                 kOutputScale);
        for (int n = 0; n < 18; ++n)
            for (int k = 0; k < 18; ++k)
                for (float& c : dct18_lanes[n][k]) c = dct18[n][k];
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
// and the pairwise-summed odd inputs, each a transform of half the size. V is
// a float or a vector of floats, one transform per lane.
template <typename V, int N, int Level>
TUVO_KERNEL_BODY void dct3(const FilterbankTables& t, const V* x, V* y) {
    if constexpr (N == 1) {
        y[0] = x[0];
    } else {
        V even[N / 2], odd[N / 2], e[N / 2], o[N / 2];
        even[0] = x[0];
        odd[0] = x[1];
        for (int p = 1; p < N / 2; ++p) {
            even[p] = x[2 * p];
            odd[p] = x[2 * p + 1] + x[2 * p - 1];
        }
        dct3<V, N / 2, Level - 1>(t, even, e);
        dct3<V, N / 2, Level - 1>(t, odd, o);
        for (int i = 0; i < N / 2; ++i) {
            V v;
            if constexpr (std::is_same_v<V, float>) v = o[i] * t.dct_factor[Level][i];
            else v = o[i] * lanes::load_lanes<sizeof(V) / sizeof(float)>(t.dct_factor_lanes[Level][i]);
            y[i] = e[i] + v;
            y[N - 1 - i] = e[i] - v;
        }
    }
}

// The windowed sum of one time slot folded to the DCT's 32 inputs.
TUVO_KERNEL_BODY void polyphase_fold(const FilterbankTables& t, const float* in, float* a) {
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
    a[0] = yr[47];
    for (int m = 1; m <= 16; ++m) a[m] = yr[47 - m] + yr[47 + m];
    for (int m = 17; m < 32; ++m) a[m] = yr[47 - m] - yr[m - 17];
}

TUVO_KERNEL_BODY void polyphase_slot_impl(const FilterbankTables& t, const float* in, float* out32) {
    float a[32];
    polyphase_fold(t, in, a);
    // s[i] = sum over m of a[m] cos((2i + 1) m pi / 64).
    dct3<float, 32, 5>(t, a, out32);
}

using SubbandHalf = std::array<std::array<float, 32>, 18>;  // [time slot][subband]

// The band's type: a mixed block's two lowest bands are long.
TUVO_KERNEL_BODY int band_block_type(int type, int mixed, int band) { return (mixed && band < 2) ? 0 : type; }

TUVO_KERNEL_BODY int long_window_index(int band_type) { return (band_type >= 0 && band_type <= 3) ? band_type : 0; }

TUVO_KERNEL_BODY const float* long_window_of(const FilterbankTables& t, int band_type) {
    return t.long_window[long_window_index(band_type)];
}

// MDCT of 2N windowed samples z as a DCT-IV of the folded u = (-c' - d,
// a - b'), quarters a b c d, ' = reversed: three short transforms.
TUVO_KERNEL_BODY void mdct_short(const FilterbankTables& t, const float* seq, float* lines) {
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
}

// The windowed 36 samples z folded to the DCT-IV's 18 inputs. T is float, or
// a vector of floats for a form with a band in each lane.
template <typename T>
TUVO_KERNEL_BODY void fold_long(const T* z, T* u) {
    for (int n = 0; n < 9; ++n) {
        u[n] = -z[26 - n] - z[27 + n];
        u[n + 9] = z[n] - z[17 - n];
    }
}

TUVO_KERNEL_BODY void window_fold_long(const float* win, const float* seq, float* u) {
    float z[36];
    for (int n = 0; n < 36; ++n) z[n] = seq[n] * win[n];
    fold_long(z, u);
}

TUVO_KERNEL_BODY void mdct_long(const FilterbankTables& t, const float* win, const float* seq, float* lines) {
    float u[18];
    window_fold_long(win, seq, u);
    float x[18] = {};
    for (int n = 0; n < 18; ++n) {
        const float v = u[n];
        const float* row = t.dct18[n];
        for (int k = 0; k < 18; ++k) x[k] += v * row[k];
    }
    for (int k = 0; k < 18; ++k) lines[k] = x[k];
}

// Gain, then MDCT, of one band from the two halves of its subband samples.
TUVO_KERNEL_BODY void mdct_band(const FilterbankTables& t, const SubbandHalf& old, SubbandHalf& fresh, int band,
                                float gain, int band_type, float* lines) {
    if (gain == 0.0f) {
        for (int k = 0; k < 18; ++k) lines[k] = 0.0f;
        return;
    }
    if (gain != 1.0f)
        for (int s = 0; s < 18; ++s) fresh[s][band] *= gain;
    float seq[36];
    for (int s = 0; s < 18; ++s) {
        seq[s] = old[s][band];
        seq[18 + s] = fresh[s][band];
    }
    if (band_type == 2) mdct_short(t, seq, lines);
    else mdct_long(t, long_window_of(t, band_type), seq, lines);
}

// Alias reduction between neighbouring long bands; the inverse of the
// decoder's butterfly.
TUVO_KERNEL_BODY void alias_reduce(const FilterbankTables& t, float* xr, int type, int mixed) {
    for (int band = 1; band < 32; ++band) {
        if (band_block_type(type, mixed, band) == 2) continue;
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

TUVO_KERNEL_BODY float band_gain(const FilterbankJob& job, int band) {
    return job.subband_gain ? job.subband_gain[band] : 1.0f;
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
            for (int band = 0; band < 32; ++band)
                mdct_band(t, old, fresh, band, band_gain(job, band), band_block_type(type, mixed, band),
                          xr + 18 * band);
            alias_reduce(t, xr, type, mixed);
        }
        if (job.granules == 1) sb[0] = sb[1];
    }
}

// ---- The lane forms: the operations of the body above on N values at once,
// the same ones per value. The polyphase runs N time slots in the lanes, the
// long MDCT N bands; vectors are transposed between the two.

using namespace lanes;

// Bitwise and: clears the lanes whose mask is zero (to +0).
template <int N>
TUVO_KERNEL_BODY FloatLanes<N> keep_lanes(FloatLanes<N> v, MaskLanes<N> mask) {
    return reinterpret_cast<FloatLanes<N>>(reinterpret_cast<MaskLanes<N>>(v) & mask);
}

// Elements 7 .. 14 of a followed by b.
TUVO_KERNEL_BODY Float8 from_seventh(Float8 a, Float8 b) {
    return __builtin_shufflevector(a, b, 7, 8, 9, 10, 11, 12, 13, 14);
}

// polyphase_fold on vectors of eight window outputs.
TUVO_KERNEL_BODY void polyphase_fold_lanes(const FilterbankTables& t, const float* in, float* a) {
    Float8 yr[8];
    for (int b = 0; b < 8; ++b) {
        const float* w = t.window_rev + 8 * b;
        const float* x = in + 8 * b;
        Float8 sum = load_lanes<8>(w) * load_lanes<8>(x);
        for (int j = 1; j < 8; ++j) sum = sum + load_lanes<8>(w + 64 * j) * load_lanes<8>(x + 64 * j);
        yr[b] = sum;
    }
    // a[m] = yr[47 - m] + yr[47 + m] for m = 1 .. 16, a[0] = yr[47], and
    // a[m] = yr[47 - m] - yr[m - 17] above.
    Float8 a0 = reversed<8>(yr[5]) + from_seventh(yr[5], yr[6]);
    a0[0] = yr[5][7];
    const Float8 a1 = reversed<8>(yr[4]) + from_seventh(yr[6], yr[7]);
    const Float8 high = reversed<8>(yr[3]), low = from_seventh(yr[7], yr[0]);
    Float8 a2 = high - low;
    a2[0] = high[0] + low[0];
    const Float8 a3 = reversed<8>(yr[2]) - from_seventh(yr[0], yr[1]);
    store_lanes<8>(a, a0);
    store_lanes<8>(a + 8, a1);
    store_lanes<8>(a + 16, a2);
    store_lanes<8>(a + 24, a3);
}

// N time slots, one per lane: in[l] is slot l's input, out[l] its 32
// subband samples, frequency-inverted where invert[l].
template <int N>
TUVO_KERNEL_BODY void polyphase_lanes(const FilterbankTables& t, const float* const* in, float* const* out,
                                      const bool* invert) {
    using V = FloatLanes<N>;
    alignas(32) float a[N][32];
    for (int l = 0; l < N; ++l) polyphase_fold_lanes(t, in[l], a[l]);
    V x[32], y[32];
    for (int m = 0; m < 32; m += N) {
        for (int l = 0; l < N; ++l) x[m + l] = load_lanes<N>(a[l] + m);
        transpose(x + m);
    }
    dct3<V, 32, 5>(t, x, y);
    // Sign masks of the odd bands for the inverted slots, none for the others.
    MaskLanes<N> flip[N] = {};
    for (int l = 0; l < N; ++l)
        for (int b = 0; b < N; ++b) flip[l][b] = invert[l] && (b & 1) ? INT32_MIN : 0;
    for (int band = 0; band < 32; band += N) {
        transpose(y + band);
        for (int l = 0; l < N; ++l)
            store_lanes<N>(out[l] + band, reinterpret_cast<V>(reinterpret_cast<MaskLanes<N>>(y[band + l]) ^ flip[l]));
    }
}

// Bands band0 .. band0 + N - 1 of one long block type, one per lane.
template <int N>
TUVO_KERNEL_BODY void mdct_long_lanes(const FilterbankTables& t, int type, const SubbandHalf& old, SubbandHalf& fresh,
                                      int band0, const float* gain, float* xr) {
    using V = FloatLanes<N>;
    using M = MaskLanes<N>;
    // A band without gain keeps its samples and gives zero lines; a gain of
    // one leaves the samples as they are.
    const V g = load_lanes<N>(gain);
    const M keep = g != V{};
    V ones;
    for (int l = 0; l < N; ++l) ones[l] = 1.0f;
    const V scale = reinterpret_cast<V>((reinterpret_cast<M>(g) & keep) | (reinterpret_cast<M>(ones) & ~keep));
    const auto& win = t.long_window_lanes[long_window_index(type)];
    V z[36];
    for (int s = 0; s < 18; ++s) {
        z[s] = load_lanes<N>(old[s].data() + band0) * load_lanes<N>(win[s]);
        const V f = load_lanes<N>(fresh[s].data() + band0) * scale;
        store_lanes<N>(fresh[s].data() + band0, f);
        z[18 + s] = f * load_lanes<N>(win[18 + s]);
    }
    V u[18];
    fold_long(z, u);
    // Six lines at a time: each u[n] loaded once for six products.
    constexpr int kBlock = 6;
    V x[18];
    for (int k = 0; k < 18; k += kBlock) {
        V sum[kBlock] = {};
#pragma GCC unroll 18
        for (int n = 0; n < 18; ++n)
            for (int j = 0; j < kBlock; ++j) sum[j] += u[n] * load_lanes<N>(t.dct18_lanes[n][k + j]);
        for (int j = 0; j < kBlock; ++j) x[k + j] = keep_lanes<N>(sum[j], keep);
    }
    // Lanes are bands: transpose blocks of N lines, the last two one by one.
    for (int k = 0; k + N <= 16; k += N) {
        transpose(x + k);
        for (int l = 0; l < N; ++l) store_lanes<N>(xr + 18 * (band0 + l) + k, x[k + l]);
    }
    for (int l = 0; l < N; ++l) {
        xr[18 * (band0 + l) + 16] = x[16][l];
        xr[18 * (band0 + l) + 17] = x[17][l];
    }
}

// alias_reduce with the eight butterflies of a band boundary in one vector.
TUVO_KERNEL_BODY void alias_reduce_lanes(const FilterbankTables& t, float* xr, int type, int mixed) {
    const Float8 cs = load_lanes<8>(t.cs), ca = load_lanes<8>(t.ca);
    for (int band = 1; band < 32; ++band) {
        if (band_block_type(type, mixed, band) == 2) continue;
        float* upper_band = xr + 18 * band - 8;
        float* lower_band = xr + 18 * band;
        const Float8 upper = reversed<8>(load_lanes<8>(upper_band));
        const Float8 lower = load_lanes<8>(lower_band);
        store_lanes<8>(upper_band, reversed<8>(upper * cs + lower * ca));
        store_lanes<8>(lower_band, lower * cs - upper * ca);
    }
}

// The polyphase of one granule of every channel, N slots at a time (fewer
// left over take a group of four, the spare lanes computed and dropped).
template <int N>
TUVO_KERNEL_BODY void polyphase_granule(const FilterbankTables& t, FilterbankState& fb, const FilterbankJob& job,
                                        int gr) {
    const float* in[2 * 18];
    float* out[2 * 18];
    bool invert[2 * 18];
    int count = 0;
    for (int ch = 0; ch < job.channels; ++ch)
        for (int slot = 0; slot < 18; ++slot, ++count) {
            in[count] = job.input[ch] + 576 * gr + 32 * slot;
            out[count] = fb.subband_samples[ch][1 - gr][slot].data();
            invert[count] = slot & 1;
        }
    int first = 0;
    for (; first + N <= count; first += N) polyphase_lanes<N>(t, in + first, out + first, invert + first);
    for (; first < count; first += 4) {
        float spare[4][32];
        const float* rest_in[4];
        float* rest_out[4];
        bool rest_invert[4];
        for (int l = 0; l < 4; ++l) {
            const bool real = first + l < count;
            rest_in[l] = in[real ? first + l : first];
            rest_out[l] = real ? out[first + l] : spare[l];
            rest_invert[l] = real && invert[first + l];
        }
        polyphase_lanes<4>(t, rest_in, rest_out, rest_invert);
    }
}

template <int N>
TUVO_KERNEL_BODY void filterbank_lanes_body(FilterbankState& fb, const FilterbankJob& job) {
    const FilterbankTables& t = fb_tables();
    float ones[32];
    for (float& g : ones) g = 1.0f;
    const float* gains = job.subband_gain ? job.subband_gain : ones;
    for (int gr = 0; gr < job.granules; ++gr) {
        polyphase_granule<N>(t, fb, job, gr);
        for (int ch = 0; ch < job.channels; ++ch) {
            auto& sb = fb.subband_samples[ch];
            auto& fresh = sb[1 - gr];
            const auto& old = sb[gr];
            float* xr = job.xr[gr][ch];
            const int type = job.block_type[gr][ch];
            const int mixed = job.mixed_block_flag[gr][ch];
            for (int band0 = 0; band0 < 32; band0 += N) {
                // Above the lowpass every band of a group may be empty.
                bool silent = true;
                for (int l = 0; l < N; ++l) silent = silent && gains[band0 + l] == 0.0f;
                if (silent) {
                    std::memset(xr + 18 * band0, 0, sizeof(float) * 18 * N);
                } else if (type != 2 && (!mixed || band0 >= 2)) {
                    mdct_long_lanes<N>(t, type, old, fresh, band0, gains + band0, xr);
                } else {
                    for (int band = band0; band < band0 + N; ++band)
                        mdct_band(t, old, fresh, band, gains[band], band_block_type(type, mixed, band), xr + 18 * band);
                }
            }
            alias_reduce_lanes(t, xr, type, mixed);
        }
    }
    if (job.granules == 1)
        for (int ch = 0; ch < job.channels; ++ch) fb.subband_samples[ch][0] = fb.subband_samples[ch][1];
}

}  // namespace

void polyphase_slot(const float* in, float* out32) { polyphase_slot_impl(fb_tables(), in, out32); }

void filterbank_portable(FilterbankState& fb, const FilterbankJob& job) { filterbank_body(fb, job); }

#ifdef TUVO_HAVE_SSE2
void filterbank_sse2(FilterbankState& fb, const FilterbankJob& job) { filterbank_lanes_body<4>(fb, job); }
#endif

#ifdef TUVO_HAVE_X86_64_V3
TUVO_TARGET_X86_64_V3 void filterbank_x86_64_v3(FilterbankState& fb, const FilterbankJob& job) {
    filterbank_lanes_body<8>(fb, job);
}
#endif

void filterbank_run(FilterbankState& fb, const FilterbankJob& job) { kernels().filterbank(fb, job); }


}  // namespace tuvo::enc
