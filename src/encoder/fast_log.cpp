// Table of the fast logarithm.
#include "fast_log.h"

#include <cmath>
#include <limits>

namespace tuvo::enc {

std::array<float, kFastLogSize> fast_log_table{};
std::array<int8_t, (kLogSixteenthsOctaves << kFastLogBits)> fast_log_sixteenths_table{};
SixteenthsRises fast_log_sixteenths_rises{};

namespace {

// A segment's sixteenths plus one when 16 * fast_log10 stays clear of a whole
// number over it: its ends, in double, keep a margin far above the float
// rounding of the interpolation (a few 1e-6).
int segment_sixteenths(int octave, int j) {
    constexpr double kMargin = 1e-3;
    constexpr double kScale = 16.0 * 0.30102999566398119521;
    const double first = kScale * (octave + static_cast<double>(fast_log_table[j]));
    const double last = kScale * (octave + static_cast<double>(fast_log_table[j + 1]));
    const double n = std::floor(first - kMargin);
    return n >= 0.0 && n == std::floor(last + kMargin) ? static_cast<int>(n) + 1 : 0;
}

// The float of [1, 32) from which on the sixteenths are at least k (32 when
// there is none): found by bisection, then made sure of over the floats around
// it, where the rounding can make the index step back once. A float below it
// with index k already is stored as the octave's early rise.
float rise_to_sixteenths(int k, SixteenthsRises& r) {
    constexpr uint32_t kAround = 32;
    uint32_t lo = std::bit_cast<uint32_t>(1.0f), hi = std::bit_cast<uint32_t>(32.0f);
    const auto index = [](uint32_t bits) { return fast_log10_sixteenths(std::bit_cast<float>(bits)); };
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (index(mid) >= k) hi = mid;
        else lo = mid + 1;
    }
    const uint32_t end = std::bit_cast<uint32_t>(32.0f);
    if (lo == end) return 32.0f;
    uint32_t rise = lo - kAround;
    for (uint32_t bits = lo + kAround; bits > lo - kAround; --bits)
        if (index(bits) < k) {
            rise = bits + 1;
            break;
        }
    for (uint32_t bits = lo - kAround; bits < rise; ++bits)
        if (index(bits) >= k) r.early[sixteenths_octave_slot(std::bit_cast<float>(bits))] = std::bit_cast<float>(bits);
    return std::bit_cast<float>(rise);
}

void fill_sixteenths_rises(SixteenthsRises& r) {
    for (int slot = 0; slot < 8; ++slot) {
        r.start[slot] = 0;
        for (auto& rise : r.rise) rise[slot] = std::numeric_limits<float>::infinity();
        r.early[slot] = std::numeric_limits<float>::quiet_NaN();
    }
    for (int octave = 0; octave < kLogSixteenthsOctaves; ++octave) {
        const float first = std::ldexp(1.0f, octave), next = 2.0f * first;
        const int slot = sixteenths_octave_slot(first);
        const int start = fast_log10_sixteenths(first);
        r.start[slot] = start;
        for (int q = 0; q < kSixteenthsRisesPerOctave; ++q)
            if (const float x = rise_to_sixteenths(start + q + 1, r); x < next) r.rise[q][slot] = x;
    }
}

}  // namespace

void fast_log_init() {
    static const bool filled = [] {
        for (int j = 0; j < kFastLogSize; ++j)
            fast_log_table[j] = static_cast<float>(std::log(1.0 + j / 512.0) / std::log(2.0));
        for (int octave = 0; octave < kLogSixteenthsOctaves; ++octave)
            for (int j = 0; j < (1 << kFastLogBits); ++j)
                fast_log_sixteenths_table[(octave << kFastLogBits) + j] =
                    static_cast<int8_t>(segment_sixteenths(octave, j));
        fill_sixteenths_rises(fast_log_sixteenths_rises);
        return true;
    }();
    (void)filled;
}

}  // namespace tuvo::enc
