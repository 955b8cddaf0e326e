// Interleaved PCM sample blocks as WAVE, AIFF and raw input store them, and
// the channel layout check (mono, stereo, or a downmix to stereo).
#pragma once

#include <string>
#include <vector>

#include "frontend/readers/container.h"

namespace tuvo::fe {

enum class SampleCoding : uint8_t {
    integer,         // two's complement; 8-bit WAVE (and raw) samples are offset binary
    signed8,         // 8-bit two's complement (AIFF)
    floating,        // IEEE float, 32 or 64 bits
    alaw,            // G.711 8-bit
    ulaw,
};

// Most channels a stream may store: one per speaker position of the downmix.
inline constexpr int kMaxStoredChannels = 18;

// How the samples of a PCM stream are stored.
struct PcmLayout {
    int bits = 16;  // container width: integers 8, 16, 24, 32; floats 32, 64
    int valid_bits = 0;  // integer bits that carry the signal (0 = all); the rest are cleared
    bool big_endian = false;
    SampleCoding coding = SampleCoding::integer;
    int file_channels = 0;  // channels stored (0 = rd.channel_count)
    std::vector<float> downmix;  // left gains then right gains per stored channel, when mixing
};

// The read operation of the PCM readers: up to frame_samples samples per
// channel from rd.stream (stopping at the sample count when the container
// gives one exactly).
int read_pcm_block(const FrontEndOptions& opt, SoundReader& rd, int frame_samples, const SampleTarget& out);

// Speaker positions (WAVE channel mask bit numbers) of `channels` stored
// channels in the order of `mask` (0 = the default order FL FR FC LFE BL BR
// ...); fewer than `channels` when the positions run out.
std::vector<uint8_t> speaker_positions(unsigned channels, uint32_t mask);

// Settles rd.channel_count for a file with `channels` stored channels at
// `positions`: mono and stereo as they are, more mixed down to stereo with
// --downmix. Prints the error and returns -1 otherwise, 0 when settled.
int settle_channels(const FrontEndOptions& opt, SoundReader& rd, const std::string& path, unsigned channels,
                    const std::vector<uint8_t>& positions);

// One frame of stored channels (values on the 16-bit scale) mixed to stereo
// with the gains of PcmLayout::downmix.
void mix_to_stereo(const std::vector<float>& gains, int channels, const double* values, float* left, float* right);

// Samples per channel of `bytes` bytes of interleaved samples.
uint64_t frames_in(const SoundReader& rd, uint64_t bytes);

// A sample value, or 0 for NaN and infinities (warned about once).
double finite_or_silence(const FrontEndOptions& opt, SoundReader& rd, double v);

// Error about the input, printed whatever the quiet level ("tuvo: 'path' ...").
void input_error(const std::string& path, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace tuvo::fe
