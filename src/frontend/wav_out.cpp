#include "frontend/wav_out.h"

namespace tuvo::fe {

namespace {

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

}  // namespace

void make_wav_header(uint8_t out[kWavHeaderSize], uint32_t data_length, int sample_rate,
                     int channels, int bits) {
    const uint32_t bytes = static_cast<uint32_t>((bits + 7) / 8);
    const uint32_t ch = static_cast<uint32_t>(channels);
    const uint32_t rate = static_cast<uint32_t>(sample_rate);
    const uint8_t riff[4] = {'R', 'I', 'F', 'F'};
    const uint8_t wavefmt[8] = {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
    const uint8_t data[4] = {'d', 'a', 't', 'a'};
    for (int i = 0; i < 4; ++i) out[i] = riff[i];
    put_le32(out + 4, data_length + 36u);
    for (int i = 0; i < 8; ++i) out[8 + i] = wavefmt[i];
    put_le32(out + 16, 16);
    put_le16(out + 20, 1);
    put_le16(out + 22, ch);
    put_le32(out + 24, rate);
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
    return std::ferror(f) ? -1 : 0;
}

}  // namespace tuvo::fe
