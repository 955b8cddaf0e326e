// Windowed-sinc resampler: one Blackman-windowed sinc table per fractional
// position, built once for the reduced ratio of the two rates.
#include "resample.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace tuvo::enc {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Sizes the stack buffer in resample_channel: the longest filter has order 32, hence 33 taps.
// Raising the order in resampler_init means raising this too.
constexpr int kMaxTaps = 33;

// Blackman window times the sinc of cutoff fcn, at tap position i less the
// fractional offset of the table.
float windowed_sinc(double i, double offset, double fcn, int order) {
    double x = (i - offset) / order;
    // Positions beyond the window are pinned to its ends, where the Blackman terms cancel (0.42 -
    // 0.5 + 0.08 = 0).
    x = std::clamp(x, 0.0, 1.0);
    const double xm = x - 0.5;
    const double window = 0.42 - 0.5 * std::cos(2.0 * kPi * x) + 0.08 * std::cos(4.0 * kPi * x);
    // At the centre the quotient would be 0/0; its limit is fcn, as the window is 1 there.
    if (std::fabs(xm) < 1e-9) return static_cast<float>(fcn);
    return static_cast<float>(window * std::sin(kPi * order * fcn * xm) / (kPi * order * xm));
}

}  // namespace

// Euclid's algorithm. With a < b the first step merely swaps them: 44100 and 48000 reduce to 300.
int gcd_int(int a, int b) {
    while (b != 0) {
        const int t = a % b;
        a = b;
        b = t;
    }
    return a;
}

int resampler_init(ResamplerState& rs, int in_rate, int out_rate, float ratio) {
    // Rejected before the state is touched; this also keeps a zero divisor out of the reduction.
    if (in_rate <= 0 || out_rate <= 0) return -1;
    const int g = gcd_int(out_rate, in_rate);
    // The reduced output rate is the number of distinct fractional positions: 48000 to 44100 gives
    // 147, so 295 tables. The cap of 320 bounds memory at 641 tables.
    rs.bpc = std::min(out_rate / g, 320);
    // A whole-number ratio gets an even order, so the filter's centre falls on a tap.
    const int integral = std::fabs(ratio - std::floor(ratio + 0.5)) < 0.0001 ? 1 : 0;
    // When downsampling, the cutoff drops to the output's band: ratio 2 gives 0.5. Upsampling
    // keeps 1.
    const double fcn = std::min(1.0, 1.0 / ratio);
    rs.filter_order = 31 + integral;
    rs.rate_ratio = ratio;
    const int taps = rs.filter_order + 1;
    try {
        rs.tables.assign(static_cast<size_t>(2 * rs.bpc + 1) * taps, 0.0f);
        for (auto& h : rs.history) h.assign(taps, 0.0f);
    } catch (const std::bad_alloc&) {
        // Leaves no half-built tables behind, and ready is not set on this path.
        rs.tables.clear();
        for (auto& h : rs.history) h.clear();
        return -2;
    }
    for (int j = 0; j <= 2 * rs.bpc; ++j) {
        float* table = &rs.tables[static_cast<size_t>(j) * taps];
        // Runs from -0.5 to 0.5 and is 0 at j = bpc; resample_channel inverts this mapping to pick
        // a table.
        const double offset = static_cast<double>(j - rs.bpc) / (2.0 * rs.bpc);
        double sum = 0.0;
        for (int i = 0; i <= rs.filter_order; ++i) {
            table[i] = windowed_sinc(i, offset, fcn, rs.filter_order);
            sum += table[i];
        }
        // Scales the taps to sum to 1, so a constant signal keeps its level whichever table is
        // chosen.
        for (int i = 0; i <= rs.filter_order; ++i) table[i] = static_cast<float>(table[i] / sum);
    }
    rs.phase[0] = rs.phase[1] = 0.0f;
    rs.ready = 1;
    return 0;
}

void resampler_start_at(ResamplerState& rs, double offset) {
    // An output stands `phase` before the time its index gives.
    rs.phase[0] = rs.phase[1] = static_cast<float>(-offset);
}

int resample_channel(ResamplerState& rs, int ch, float* out, int desired, const float* in, int len,
                     int* n_in) {
    const int order = rs.filter_order;
    const int taps = order + 1;
    const int half = order / 2;
    const float ratio = rs.rate_ratio;
    const float* hist = rs.history[ch].data();
    float& phase = rs.phase[ch];
    const int table_count = 2 * rs.bpc + 1;

    int k = 0;
    int j = 0;
    for (; k < desired; ++k) {
        const float time0 = static_cast<float>(k) * ratio;
        j = static_cast<int>(std::floor(time0 - phase));
        // The last tap would read past the input. Here j already belongs to the output not made,
        // and the consumed count below relies on that.
        if (order + j - half >= len) break;
        const float offset = time0 - phase - (static_cast<float>(j) + 0.5f * static_cast<float>(order % 2));
        // Rounds to the nearest table: offset 0.25 with bpc 147 gives 221.
        int table_index = static_cast<int>(std::floor(offset * 2.0f * rs.bpc + rs.bpc + 0.5f));
        table_index = std::clamp(table_index, 0, table_count - 1);
        const float* filter = &rs.tables[static_cast<size_t>(table_index) * taps];
        const int first = j - half;
        // Taps before the start of this call's input come from the history.
        const float* y = in + first;
        float joined[kMaxTaps];
        if (first < 0) {
            for (int i = 0; i <= order; ++i) {
                const int n = first + i;
                // Input -1 maps to the newest history entry, taps - 1.
                const int h = taps + n;
                joined[i] = n >= 0 ? in[n] : (h >= 0 ? hist[h] : 0.0f);
            }
            y = joined;
        }
        // Four running sums keep the adds from waiting on each other.
        float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
        int i = 0;
        for (; i + 3 <= order; i += 4) {
            s0 += y[i] * filter[i];
            s1 += y[i + 1] * filter[i + 1];
            s2 += y[i + 2] * filter[i + 2];
            s3 += y[i + 3] * filter[i + 3];
        }
        for (; i <= order; ++i) s0 += y[i] * filter[i];
        out[k] = (s0 + s1) + (s2 + s3);
    }
    int used = std::min(len, order + j - half);
    if (used < 0) used = 0;
    *n_in = used;
    // Rebases time to the next call's first input. From phase 0, with ratio 1.088435, order 31 and
    // 1152 inputs, 1044 outputs leave about 15.67, so the next output reaches back into the
    // history.
    phase += static_cast<float>(used) - static_cast<float>(k) * ratio;

    std::vector<float>& h = rs.history[ch];
    if (used >= taps) {
        std::copy(in + used - taps, in + used, h.begin());
    } else if (used > 0) {
        // Shifts left before appending, so the order stays oldest to newest; a forward copy is
        // valid for this overlap.
        std::copy(h.begin() + used, h.end(), h.begin());
        std::copy(in, in + used, h.end() - used);
    }
    return k;
}

}  // namespace tuvo::enc
