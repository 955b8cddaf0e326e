// Table of the fast logarithm.
#include "fast_log.h"

#include <cmath>

namespace tuvo::enc {

std::array<float, kFastLogSize> fast_log_table{};
std::array<int8_t, (kLogSixteenthsOctaves << kFastLogBits)> fast_log_sixteenths_table{};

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

}  // namespace

void fast_log_init() {
    static const bool filled = [] {
        for (int j = 0; j < kFastLogSize; ++j)
            fast_log_table[j] = static_cast<float>(std::log(1.0 + j / 512.0) / std::log(2.0));
        for (int octave = 0; octave < kLogSixteenthsOctaves; ++octave)
            for (int j = 0; j < (1 << kFastLogBits); ++j)
                fast_log_sixteenths_table[(octave << kFastLogBits) + j] =
                    static_cast<int8_t>(segment_sixteenths(octave, j));
        return true;
    }();
    (void)filled;
}

}  // namespace tuvo::enc
