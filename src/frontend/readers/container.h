// One reader per container kind behind a small interface: the first four
// bytes of a stream choose the reader (probe), the reader parses its header
// (open) and delivers blocks of samples (read). Raw PCM and MPEG input are
// readers too, chosen by the options or the file name instead of a probe.
#pragma once

#include <cstdint>
#include <string>

#include "frontend/frontend.h"

namespace tuvo::fe {

struct SoundReader;

// Where a reader puts one block: integer readers fill `ints` with
// left-justified 32-bit values, float readers `floats` on the 16-bit scale
// (full scale +-32768). Mono fills channel 0 only.
struct SampleTarget {
    int32_t* ints[2] = {nullptr, nullptr};
    float* floats[2] = {nullptr, nullptr};
};

struct ContainerReader {
    const char* name;
    // Does a stream that starts with these four bytes belong to this reader?
    bool (*probe)(uint32_t magic);
    // Parses the header (probed readers: after the four bytes) and fills the
    // stream properties of rd. Returns 1 when the stream is ready to read,
    // 0 when it is to be read as raw PCM instead, or a fatal value.
    int (*open)(FrontEndOptions& opt, SoundReader& rd, const std::string& path);
    // Up to frame_samples samples per channel; returns the count, 0 at the
    // end, or a fatal value.
    int (*read)(const FrontEndOptions& opt, SoundReader& rd, int frame_samples, const SampleTarget& out);
};

extern const ContainerReader kWaveReader;  // RIFF WAVE
extern const ContainerReader kAiffReader;  // AIFF, AIFF-C
extern const ContainerReader kRawReader;   // headerless PCM
extern const ContainerReader kMpegReader;  // Layer I, II, III through the decoder

// One decoded MPEG frame in the decoder's own 16-bit form, for the callers
// that want it so (kMpegReader's read widens it). Returns the samples per
// channel, 0 at the end, or a fatal value.
int read_mpeg_samples(const FrontEndOptions& opt, SoundReader& rd, int16_t* left, int16_t* right);

}  // namespace tuvo::fe
