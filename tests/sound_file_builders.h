// Byte builders for hand-made sound files (WAVE, RF64, AIFF/AIFF-C, ID3v2)
// shared by the reader tests.
#pragma once

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace sfb {

inline std::string le(uint64_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s.push_back(char(v >> (8 * i)));
    return s;
}
inline std::string be(uint64_t v, int bytes) {
    std::string s;
    for (int i = bytes - 1; i >= 0; --i) s.push_back(char(v >> (8 * i)));
    return s;
}
inline std::string reversed(std::string s) { return std::string(s.rbegin(), s.rend()); }

inline std::string f32le(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return le(u, 4);
}
inline std::string f64le(double d) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    return le(u, 8);
}

// A chunk with its pad byte; sizes little-endian (RIFF) or big-endian (IFF).
inline std::string chunk(const char* id, const std::string& body, bool big_endian = false) {
    std::string s(id, 4);
    s += big_endian ? be(body.size(), 4) : le(body.size(), 4);
    s += body;
    if (body.size() & 1) s.push_back('\0');
    return s;
}

inline std::string riff(const std::string& chunks, const char* magic = "RIFF") {
    std::string s(magic, 4);
    s += std::strcmp(magic, "RIFF") == 0 ? le(4 + chunks.size(), 4) : le(0xFFFFFFFFu, 4);
    return s + "WAVE" + chunks;
}

// fmt chunk of a plain format tag (PCM 1, float 3, A-law 6, mu-law 7, ...).
inline std::string fmt_chunk(int tag, int channels, uint32_t rate, int bits) {
    const int block = channels * ((bits + 7) / 8);
    std::string b = le(uint32_t(tag), 2) + le(uint32_t(channels), 2) + le(rate, 4) + le(rate * uint32_t(block), 4) +
                    le(uint32_t(block), 2) + le(uint32_t(bits), 2);
    if (tag != 1) b += le(0, 2);
    return chunk("fmt ", b);
}

// WAVE_FORMAT_EXTENSIBLE with the PCM (1) or IEEE float (3) sub-format.
inline std::string fmt_extensible(int channels, uint32_t rate, int bits, int valid_bits, uint32_t mask, int sub = 1) {
    const int block = channels * bits / 8;
    std::string b = le(0xFFFE, 2) + le(uint32_t(channels), 2) + le(rate, 4) + le(rate * uint32_t(block), 4) +
                    le(uint32_t(block), 2) + le(uint32_t(bits), 2) + le(22, 2) + le(uint32_t(valid_bits), 2) +
                    le(mask, 4) + le(uint32_t(sub), 2) +
                    std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    return chunk("fmt ", b);
}

// ds64 chunk of an RF64 file.
inline std::string ds64_chunk(uint64_t riff_size, uint64_t data_size, uint64_t samples) {
    return chunk("ds64", le(riff_size, 8) + le(data_size, 8) + le(samples, 8) + le(0, 4));
}

// 80-bit extended float of an integral rate.
inline std::string extended(double rate) {
    if (rate == 0) return std::string(10, '\0');
    int exponent = 0;
    const double m = std::frexp(rate, &exponent);  // rate = m * 2^exponent, 0.5 <= m < 1
    const uint64_t mantissa = uint64_t(std::ldexp(m, 64));
    return be(uint64_t(16383 + exponent - 1), 2) + be(mantissa, 8);
}

// AIFF (compression nullptr) or AIFF-C.
inline std::string aiff(int channels, uint32_t frames, int bits, double rate, const char* compression,
                        const std::string& data, const std::string& extra_chunks = "") {
    std::string comm = be(uint32_t(channels), 2) + be(frames, 4) + be(uint32_t(bits), 2) + extended(rate);
    if (compression) comm += std::string(compression, 4) + std::string("\0\0", 2);
    std::string body = compression ? "AIFC" : "AIFF";
    body += chunk("COMM", comm, true);
    body += extra_chunks;
    body += chunk("SSND", be(0, 4) + be(0, 4) + data, true);
    return "FORM" + be(body.size(), 4) + body;
}

// ID3v2 tag (version 3 or 4) around the given frames.
inline std::string id3v2(int version, const std::string& frames) {
    const uint32_t n = uint32_t(frames.size());
    std::string s = "ID3";
    s.push_back(char(version));
    s.push_back('\0');
    s.push_back('\0');
    for (int shift = 21; shift >= 0; shift -= 7) s.push_back(char((n >> shift) & 0x7F));
    return s + frames;
}

inline std::string id3_frame(int version, const char* id, const std::string& body) {
    std::string size;
    if (version == 4)
        for (int shift = 21; shift >= 0; shift -= 7) size.push_back(char((body.size() >> shift) & 0x7F));
    else
        size = be(body.size(), 4);
    return std::string(id, 4) + size + std::string("\0\0", 2) + body;
}

// Text as UTF-16LE with a byte-order mark.
inline std::string utf16le_bom(const std::u16string& text) {
    std::string s("\xFF\xFE", 2);
    for (char16_t c : text) s += le(c, 2);
    return s;
}

// A stream that cannot seek, holding `bytes` (small: they must fit the pipe).
inline std::FILE* pipe_holding(const std::string& bytes) {
    int fds[2];
    if (pipe(fds) != 0) return nullptr;
    const bool written = write(fds[1], bytes.data(), bytes.size()) == ssize_t(bytes.size());
    close(fds[1]);
    if (!written) {
        close(fds[0]);
        return nullptr;
    }
    return fdopen(fds[0], "rb");
}

}  // namespace sfb
