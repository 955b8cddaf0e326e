// Fast base-2 logarithm: exponent plus linear interpolation in a table of
// log2(1 + j/512) indexed by the top 9 mantissa bits.
#pragma once
#include <array>
#include <bit>
#include <cstdint>

namespace tuvo::enc {

constexpr int kFastLogBits = 9;
constexpr int kFastLogSize = (1 << kFastLogBits) + 1;  // 513 entries

extern std::array<float, kFastLogSize> fast_log_table;

// Fills the table; later calls do nothing. enc_create calls it.
void fast_log_init();

// log2(x) for x > 0 (finite, normal).
inline float fast_log2(float x) {
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    const int exponent = static_cast<int>((bits >> 23) & 0xFF) - 127;
    const uint32_t mantissa = bits & 0x7FFFFF;
    constexpr int kLowBits = 23 - kFastLogBits;
    const float frac = static_cast<float>(mantissa & ((1u << kLowBits) - 1)) * (1.0f / (1u << kLowBits));
    const uint32_t j = mantissa >> kLowBits;
    return static_cast<float>(exponent) + fast_log_table[j] * (1.0f - frac) + fast_log_table[j + 1] * frac;
}

inline float fast_log10(float x) { return fast_log2(x) * 0.30102999566398119521f; }  // log10(2)
inline float fast_ln(float x) { return fast_log2(x) * 0.69314718055994530942f; }      // ln(2)

// static_cast<int>(16 * fast_log10(x)) is constant over most table segments
// of [1, 32): per segment its value plus one, or 0 where the segment straddles
// a step (or the table is not filled) and the logarithm decides.
constexpr int kLogSixteenthsOctaves = 5;
extern std::array<int8_t, (kLogSixteenthsOctaves << kFastLogBits)> fast_log_sixteenths_table;

// static_cast<int>(16.0f * fast_log10(x)), bit for bit, without the
// logarithm for nearly every x in [1, 32).
inline int fast_log10_sixteenths(float x) {
    const uint32_t segment = (std::bit_cast<uint32_t>(x) >> (23 - kFastLogBits)) - (127u << kFastLogBits);
    if (segment < fast_log_sixteenths_table.size()) {
        if (const int v = fast_log_sixteenths_table[segment]; v != 0) return v - 1;
    }
    return static_cast<int>(16.0f * fast_log10(x));
}

// Where fast_log10_sixteenths rises over [1, 32), for lane code that counts
// instead of looking up: per octave, at slot (biased exponent) & 7, the index
// at the octave's first value and the values from which on it is one, two, ...
// more (+inf past the octave's last rise). The rounding of the interpolation
// makes it rise early at a few values: there the index is one more than the
// count (at most one per octave; NaN when none). Filled by fast_log_init.
constexpr int kSixteenthsRisesPerOctave = 5;  // 16 log10(2) < 5
struct SixteenthsRises {
    int32_t start[8];
    float rise[kSixteenthsRisesPerOctave][8];
    float early[8];
};
extern SixteenthsRises fast_log_sixteenths_rises;

// The octave slot of x in SixteenthsRises.
inline int sixteenths_octave_slot(float x) { return static_cast<int>((std::bit_cast<uint32_t>(x) >> 23) & 7); }

}  // namespace tuvo::enc
