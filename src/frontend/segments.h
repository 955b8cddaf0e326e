// One file on several cores (--threads N). With --segments a long input is
// cut at frame boundaries into parts encoded at once, each on its own encoder
// instance, and joined into one stream whose frame grid, delay and padding,
// length, info tag and ReplayGain are those of the whole file. The bytes
// differ from a one-core encode: no frame borrows bits across a cut.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "frontend/frontend.h"
#include "frontend/sound_in.h"

namespace tuvo {
struct EncoderParams;
}

namespace tuvo::fe {

class StreamVerifier;

// Parts are at least this long; the last one holds the rest.
inline constexpr double kMinSegmentSeconds = 10.0;
// Frames encoded ahead of a part and thrown away: the filterbank needs one,
// the perceptual-entropy smoothing looks back 19, and the ATH adjustment
// settles within about 30.
inline constexpr int kPreRollFrames = 32;

// Where the cuts fall: every `part_frames` frames, `parts` parts.
struct SegmentPlan {
    int64_t part_frames = 0;
    int parts = 1;
};

// Parts of at least kMinSegmentSeconds, about two per thread so that a slow
// part does not hold the others up, for an input of `samples` samples per
// channel at the output rate.
SegmentPlan plan_segments(uint64_t samples, int samples_per_frame, int output_rate, int threads);

// Encodes the open input to `out` as encode_file does; with --segments (and an
// input that can be read at an offset, else after a one-line note) in parts on
// opt.threads threads. argc and argv are the run's command line: each part's
// encoder is configured from it like the run's own. Afterwards gfp holds the
// whole stream's frame count, padding, info tag and ReplayGain, so the run
// finishes the file as after a one-core encode.
int encode_file_on_threads(EncoderParams& gfp, FrontEndOptions& opt, SoundReader& rd, std::FILE* out,
                           const std::string& in_path, const std::string& out_path, StreamVerifier* verifier, int argc,
                           const char* const* argv);

}  // namespace tuvo::fe
