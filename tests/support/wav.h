// 16-bit PCM WAVE files: the test clips read into float channels, and
// canonical files written from interleaved samples.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tuvo::test {

struct Pcm {
    int rate = 0;
    int channels = 0;
    std::vector<float> ch[2];  // 16-bit scale
    size_t frames() const { return ch[0].size(); }
};

// Mono or stereo 16-bit PCM only, walking the RIFF chunks, at most
// `max_seconds` of it; false when the file is missing or of another kind.
bool read_wav16(const std::string& path, Pcm& pcm, double max_seconds = std::numeric_limits<double>::infinity());
bool parse_wav16(const std::vector<uint8_t>& bytes, Pcm& pcm,
                 double max_seconds = std::numeric_limits<double>::infinity());

// A canonical 44-byte-header WAVE file of interleaved 16-bit samples.
std::string wav16_file(int channels, int rate, const std::vector<int16_t>& interleaved);

}  // namespace tuvo::test
