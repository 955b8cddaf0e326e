// The encoder's sizes, limits and rate-control constants, each with its
// meaning and unit. Tables of the psychoacoustic models stay with their
// model (psy.h, psy_kp.cpp); the standard's tables are in src/tables.
#pragma once

namespace tuvo::enc {

// ---- frame and granule sizes -------------------------------------------------
inline constexpr int kGranuleLines = 576;       // MDCT lines (and samples) of one granule and channel
inline constexpr int kMaxFrameSamples = 1152;   // samples per channel of an MPEG-1 frame (two granules)
inline constexpr int kMaxFrameBytes = 2880;     // bytes of the largest frame decoders buffer, padding
                                                // included: 640 kbit/s free format at 32 kHz

// ---- bit limits ----------------------------------------------------------------
inline constexpr int kMaxChannelGranuleBits = 4095;     // bits of one channel's granule (part2_3_length has 12)
inline constexpr int kMaxTwoChannelGranuleBits = 7680;  // bits of a two-channel granule: half the main data
                                                        // of the largest MPEG-1 frame plus a full reservoir

// The bit ceiling of one granule of `channels` coded channels, in bits.
constexpr int granule_bit_ceiling(int channels) {
    return channels * kMaxChannelGranuleBits < kMaxTwoChannelGranuleBits ? channels * kMaxChannelGranuleBits
                                                                          : kMaxTwoChannelGranuleBits;
}

// ---- rate control --------------------------------------------------------------
inline constexpr float kNeutralPe = 700.0f;       // perceptual entropy of an average granule: no extra bits
inline constexpr float kNeutralPeVeltro = 750.0f; // the same for the first (Veltro) model's bit wish
inline constexpr float kPePerExtraBit = 1.4f;     // entropy units above neutral that ask for one more bit
inline constexpr int kMinSideChannelBits = 125;   // bits the side channel keeps when bits move to mid

}  // namespace tuvo::enc
