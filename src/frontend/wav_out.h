// WAV output of the decoder: the header, and the 16-bit samples behind it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

namespace tuvo::fe {

inline constexpr uint32_t kProvisionalWavLength = 0x7FFFFFFF;
inline constexpr int kWavHeaderSize = 44;

// Fills the 44-byte canonical PCM header (sums taken modulo 2^32).
void make_wav_header(uint8_t out[kWavHeaderSize], uint32_t data_length, int sample_rate,
                     int channels, int bits);

// Writes that header at the current position. Returns 0, or -1 when the
// stream reports an error.
int write_wav_header(std::FILE* f, uint32_t data_length, int sample_rate, int channels, int bits);

// 16-bit samples interleaved in the file's byte order, written in large
// blocks: a write per decoded frame costs more in the kernel than the
// decoding of the frame's last stages.
class PcmWriter {
public:
    // channels 1 (left only) or 2; msb_first for big-endian samples.
    PcmWriter(std::FILE* f, int channels, bool msb_first);
    PcmWriter(const PcmWriter&) = delete;
    PcmWriter& operator=(const PcmWriter&) = delete;

    // Queues n frames. False when a write has failed (nothing more is written).
    bool add(const int16_t* left, const int16_t* right, int n);
    // Writes what is queued (the caller does, before it seeks or closes).
    // False when this or an earlier write failed.
    bool flush();

private:
    std::FILE* file_;
    int channels_;
    bool msb_first_;
    bool failed_ = false;
    std::vector<uint8_t> block_;
    size_t used_ = 0;
};

}  // namespace tuvo::fe
