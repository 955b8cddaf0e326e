/*
 * Builds the 44-byte WAV header and turns separate channel arrays into interleaved 16-bit file
 * data. PcmWriter::add fills one large block through interleave and calls flush whenever it is
 * full, so the caller must call flush itself for the remainder. The first failed write is
 * remembered, and nothing is written after it.
 */
#include "frontend/wav_out.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tuvo::fe {

namespace {

// Bytes queued before a write: one call for some 57 stereo frames of 1152.
constexpr size_t kPcmBlockBytes = size_t{1} << 18;

void put_le32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

void put_le16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// Interleaves n frames of the given channels into dst, two bytes a sample.
template <int kChannels, bool kMsbFirst>
void interleave(uint8_t* dst, const int16_t* left, const int16_t* right, int n) {
    if constexpr (!kMsbFirst && std::endian::native == std::endian::little) {
        // The samples' own bytes are in the file's order: whole frames a store.
        for (int i = 0; i < n; ++i) {
            if constexpr (kChannels == 2) {
                // Left sits in the low half and so comes first in memory: left 0x1122 and right
                // 0x3344 are stored as 22 11 44 33.
                const uint32_t frame = uint32_t(uint16_t(left[i])) | (uint32_t(uint16_t(right[i])) << 16);
                std::memcpy(dst + 4 * i, &frame, 4);
            } else {
                std::memcpy(dst + 2 * i, left + i, 2);
            }
        }
        return;
    }
    for (int i = 0; i < n; ++i) {
        for (int ch = 0; ch < kChannels; ++ch) {
            const uint16_t v = static_cast<uint16_t>(ch == 0 ? left[i] : right[i]);
            dst[kMsbFirst ? 1 : 0] = static_cast<uint8_t>(v);
            dst[kMsbFirst ? 0 : 1] = static_cast<uint8_t>(v >> 8);
            dst += 2;
        }
    }
}

}  // namespace

void make_wav_header(uint8_t out[kWavHeaderSize], uint32_t data_length, int sample_rate,
                     int channels, int bits) {
    // Rounds up to whole bytes, so 12 bits take 2.
    const uint32_t bytes = static_cast<uint32_t>((bits + 7) / 8);
    const uint32_t ch = static_cast<uint32_t>(channels);
    const uint32_t rate = static_cast<uint32_t>(sample_rate);
    const uint8_t riff[4] = {'R', 'I', 'F', 'F'};
    const uint8_t wavefmt[8] = {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
    const uint8_t data[4] = {'d', 'a', 't', 'a'};
    for (int i = 0; i < 4; ++i) out[i] = riff[i];
    // The RIFF length leaves out its own 8 bytes: 44 - 8 = 36, plus the data.
    put_le32(out + 4, data_length + 36u);
    for (int i = 0; i < 8; ++i) out[8 + i] = wavefmt[i];
    put_le32(out + 16, 16);
    put_le16(out + 20, 1);
    put_le16(out + 22, ch);
    put_le32(out + 24, rate);
    // Bytes per second, then bytes per frame: 176400 and 4 for 16-bit stereo at 44100 Hz.
    put_le32(out + 28, rate * ch * bytes);
    put_le16(out + 32, ch * bytes);
    put_le16(out + 34, static_cast<uint32_t>(bits));
    for (int i = 0; i < 4; ++i) out[36 + i] = data[i];
    put_le32(out + 40, data_length);
}

int write_wav_header(std::FILE* f, uint32_t data_length, int sample_rate, int channels, int bits) {
    uint8_t h[kWavHeaderSize];
    make_wav_header(h, data_length, sample_rate, channels, bits);
    std::fwrite(h, 1, sizeof h, f);
    // The error flag is sticky, so an earlier failure on the stream is reported here too unless it
    // was cleared.
    return std::ferror(f) ? -1 : 0;
}

PcmWriter::PcmWriter(std::FILE* f, int channels, bool msb_first)
    : file_(f), channels_(channels == 2 ? 2 : 1), msb_first_(msb_first), block_(kPcmBlockBytes) {}

bool PcmWriter::add(const int16_t* left, const int16_t* right, int n) {
    const size_t frame_bytes = size_t(2 * channels_);
    while (n > 0 && !failed_) {
        if (used_ == block_.size() && !flush()) break;
        // A frame of 2 or 4 bytes divides the block size exactly, so used_ reaches the end and
        // take is never 0. After 56 stereo calls of 1152 frames, 4096 bytes are left: the 57th
        // stores 1024 frames, flushes, then stores the other 128.
        const int take = static_cast<int>(std::min(size_t(n), (block_.size() - used_) / frame_bytes));
        uint8_t* dst = block_.data() + used_;
        if (channels_ == 2) {
            if (msb_first_) interleave<2, true>(dst, left, right, take);
            else interleave<2, false>(dst, left, right, take);
        } else {
            if (msb_first_) interleave<1, true>(dst, left, right, take);
            else interleave<1, false>(dst, left, right, take);
        }
        used_ += size_t(take) * frame_bytes;
        left += take;
        right += take;
        n -= take;
    }
    return !failed_;
}

bool PcmWriter::flush() {
    // The bytes go to stdio, which may still buffer them. A short write sets failed_ for good, and
    // the queue is emptied either way.
    if (!failed_ && used_ > 0 && std::fwrite(block_.data(), 1, used_, file_) != used_) failed_ = true;
    used_ = 0;
    return !failed_;
}

}  // namespace tuvo::fe
