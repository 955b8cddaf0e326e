// Interleaved PCM sample blocks as WAVE, AIFF and raw input store them.
#pragma once

#include "frontend/readers/container.h"

namespace tuvo::fe {

// How the samples of a PCM stream are stored.
struct PcmLayout {
    int bits = 16;            // sample width; read in (bits + 7) / 8 bytes
    bool big_endian = false;
};

// The read operation of the PCM readers: up to frame_samples samples per
// channel from rd.stream (stopping at the sample count when the container
// gives one exactly).
int read_pcm_block(const FrontEndOptions& opt, SoundReader& rd, int frame_samples, const SampleTarget& out);

}  // namespace tuvo::fe
