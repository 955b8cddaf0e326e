/*
 * Converts between 16-bit WAVE bytes and samples. Parsing walks the chunks, keeps the layout found
 * in "fmt ", and stops at the first "data" chunk, whose frames it splits into one float vector per
 * channel. Writing builds the chunks with the sfb helpers.
 */
#include "support/wav.h"

#include <algorithm>
#include <cstring>

#include "sound_file_builders.h"
#include "support/files.h"

namespace tuvo::test {

namespace {

// The top byte is widened before its shift, which could otherwise reach the sign bit of int.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

bool parse_wav16(const std::vector<uint8_t>& d, Pcm& pcm, double max_seconds) {
    if (d.size() < 12 || std::memcmp(d.data(), "RIFF", 4) != 0 || std::memcmp(d.data() + 8, "WAVE", 4) != 0)
        return false;
    int bits = 0;
    for (size_t p = 12; p + 8 <= d.size();) {
        const uint32_t size = le32(&d[p + 4]);
        // The fields used end 24 bytes from the chunk's start: 8 of header and 16 of body.
        if (std::memcmp(&d[p], "fmt ", 4) == 0 && p + 24 <= d.size()) {
            pcm.channels = le16(&d[p + 10]);
            pcm.rate = static_cast<int>(le32(&d[p + 12]));
            bits = le16(&d[p + 22]);
        } else if (std::memcmp(&d[p], "data", 4) == 0) {
            // A "data" chunk ahead of any "fmt " finds bits still 0 and fails.
            if (bits != 16 || pcm.channels < 1 || pcm.channels > 2) return false;
            // A size beyond the file's end is cut to the bytes present, and a partial frame is
            // dropped: 10 stereo bytes give 2 frames.
            size_t n = std::min<size_t>(size, d.size() - p - 8) / (2 * size_t(pcm.channels));
            if (max_seconds * pcm.rate < double(n)) n = static_cast<size_t>(max_seconds * pcm.rate);
            for (int c = 0; c < pcm.channels; ++c) pcm.ch[c].resize(n);
            for (size_t i = 0; i < n; ++i)
                for (int c = 0; c < pcm.channels; ++c)
                    pcm.ch[c][i] = static_cast<int16_t>(le16(&d[p + 8 + 2 * (i * size_t(pcm.channels) + size_t(c))]));
            return true;
        }
        // Odd chunks carry a pad byte, so a size of 5 advances 14.
        p += 8 + size_t(size) + (size & 1);
    }
    return false;
}

bool read_wav16(const std::string& path, Pcm& pcm, double max_seconds) {
    return parse_wav16(read_bytes(path), pcm, max_seconds);
}

std::string wav16_file(int channels, int rate, const std::vector<int16_t>& interleaved) {
    std::string data;
    data.reserve(2 * interleaved.size());
    for (int16_t v : interleaved) data += sfb::le(uint16_t(v), 2);
    return sfb::riff(sfb::fmt_chunk(1, channels, uint32_t(rate), 16) + sfb::chunk("data", data));
}

}  // namespace tuvo::test
