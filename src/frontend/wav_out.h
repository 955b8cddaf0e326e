// WAV header of the decoder's output.
#pragma once

#include <cstdint>
#include <cstdio>

namespace tuvo::fe {

inline constexpr uint32_t kProvisionalWavLength = 0x7FFFFFFF;
inline constexpr int kWavHeaderSize = 44;

// Fills the 44-byte canonical PCM header (sums taken modulo 2^32).
void make_wav_header(uint8_t out[kWavHeaderSize], uint32_t data_length, int sample_rate,
                     int channels, int bits);

// Writes that header at the current position. Returns 0, or -1 when the
// stream reports an error.
int write_wav_header(std::FILE* f, uint32_t data_length, int sample_rate, int channels, int bits);

}  // namespace tuvo::fe
