#include "support/wav.h"

#include <algorithm>
#include <cstring>

#include "support/files.h"

namespace tuvo::test {

namespace {

uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void put_le(std::string& s, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
}

}  // namespace

bool parse_wav16(const std::vector<uint8_t>& d, Pcm& pcm, double max_seconds) {
    if (d.size() < 12 || std::memcmp(d.data(), "RIFF", 4) != 0 || std::memcmp(d.data() + 8, "WAVE", 4) != 0)
        return false;
    int bits = 0;
    for (size_t p = 12; p + 8 <= d.size();) {
        const uint32_t size = le32(&d[p + 4]);
        if (std::memcmp(&d[p], "fmt ", 4) == 0 && p + 24 <= d.size()) {
            pcm.channels = le16(&d[p + 10]);
            pcm.rate = static_cast<int>(le32(&d[p + 12]));
            bits = le16(&d[p + 22]);
        } else if (std::memcmp(&d[p], "data", 4) == 0) {
            if (bits != 16 || pcm.channels < 1 || pcm.channels > 2) return false;
            size_t n = std::min<size_t>(size, d.size() - p - 8) / (2 * size_t(pcm.channels));
            if (max_seconds * pcm.rate < double(n)) n = static_cast<size_t>(max_seconds * pcm.rate);
            for (int c = 0; c < pcm.channels; ++c) pcm.ch[c].resize(n);
            for (size_t i = 0; i < n; ++i)
                for (int c = 0; c < pcm.channels; ++c)
                    pcm.ch[c][i] = static_cast<int16_t>(le16(&d[p + 8 + 2 * (i * size_t(pcm.channels) + size_t(c))]));
            return true;
        }
        p += 8 + size_t(size) + (size & 1);
    }
    return false;
}

bool read_wav16(const std::string& path, Pcm& pcm, double max_seconds) {
    return parse_wav16(read_bytes(path), pcm, max_seconds);
}

std::string wav16_file(int channels, int rate, const std::vector<int16_t>& interleaved) {
    const uint32_t data_bytes = uint32_t(2 * interleaved.size());
    std::string f = "RIFF";
    put_le(f, 36 + data_bytes, 4);
    f += "WAVEfmt ";
    put_le(f, 16, 4);
    put_le(f, 1, 2);
    put_le(f, uint32_t(channels), 2);
    put_le(f, uint32_t(rate), 4);
    put_le(f, uint32_t(rate * 2 * channels), 4);
    put_le(f, uint32_t(2 * channels), 2);
    put_le(f, 16, 2);
    f += "data";
    put_le(f, data_bytes, 4);
    for (int16_t v : interleaved) put_le(f, uint16_t(v), 2);
    return f;
}

}  // namespace tuvo::test
