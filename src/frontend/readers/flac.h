// FLAC input through libFLAC (when the build found it).
#pragma once

#include <cstdint>
#include <memory>

#include "frontend/readers/container.h"

namespace tuvo::fe {

extern const ContainerReader kFlacReader;

// The decoder and its queue of decoded samples; opaque outside flac.cpp.
struct FlacInput;
struct FlacInputDeleter {
    void operator()(FlacInput* f) const;
};
using FlacInputPtr = std::unique_ptr<FlacInput, FlacInputDeleter>;

// Whether the input is a file the decoder can seek in (not a pipe).
bool flac_can_seek(const SoundReader& rd);

// The next samples read are those from `sample` (per channel) on, exactly as
// a read from the start gives them. 0, or -1 when the decoder cannot get there.
int seek_flac(SoundReader& rd, uint64_t sample);

// At the end of the input: 0, or -1 when the stream had errors (reported
// when they were found) and the program must end with status 1.
int finish_flac(const FrontEndOptions& opt, SoundReader& rd);

}  // namespace tuvo::fe
