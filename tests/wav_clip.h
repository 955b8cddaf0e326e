// Reads a 16-bit PCM WAV test clip into two float channels (mono clips give
// the same samples in both), walking the RIFF chunks.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

inline bool read_wav(const std::string& path, std::vector<float>& left, std::vector<float>& right) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::vector<char> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (d.size() < 12 || std::memcmp(d.data(), "RIFF", 4) || std::memcmp(d.data() + 8, "WAVE", 4)) return false;
    int channels = 0;
    size_t pos = 12;
    while (pos + 8 <= d.size()) {
        uint32_t len;
        std::memcpy(&len, d.data() + pos + 4, 4);
        if (!std::memcmp(d.data() + pos, "fmt ", 4)) {
            int16_t ch;
            std::memcpy(&ch, d.data() + pos + 10, 2);
            channels = ch;
        } else if (!std::memcmp(d.data() + pos, "data", 4) && channels > 0) {
            const size_t n = std::min<size_t>(len, d.size() - pos - 8) / (2 * channels);
            for (size_t i = 0; i < n; ++i) {
                int16_t l, r;
                std::memcpy(&l, d.data() + pos + 8 + 2 * channels * i, 2);
                std::memcpy(&r, d.data() + pos + 8 + 2 * channels * i + 2 * (channels - 1), 2);
                left.push_back(l);
                right.push_back(r);
            }
            return true;
        }
        pos += 8 + len + (len & 1);
    }
    return false;
}
