// FLAC input through libFLAC (when the build found it).
#pragma once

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

// At the end of the input: 0, or -1 when the stream had errors (reported
// when they were found) and the program must end with status 1.
int finish_flac(const FrontEndOptions& opt, SoundReader& rd);

}  // namespace tuvo::fe
