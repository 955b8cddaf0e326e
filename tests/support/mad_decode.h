// An independent decoder (libmad) as a black box: what it makes of a stream,
// frame by frame, and the decoded signal on the 16-bit scale.
#pragma once

#include <mad.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tuvo::test {

// One frame's header as libmad read it.
struct MadFrame {
    int bitrate_kbps = 0, rate = 0, padding = 0, crc = 0, mode = 0, bytes = 0, mpeg25 = 0, lsf = 0, free_format = 0;
};

struct MadDecoded {
    std::vector<float> ch[2];  // 16-bit scale
    std::vector<MadFrame> frames;
    int errors = 0;
    std::string first_error;
    int channels = 0;
    int rate = 0;
};

// Decodes the stream, calling `on_frame` with each decoded frame's PCM; the
// result's channels stay empty. An ID3v2 tag in front is skipped; any other
// byte that is not a frame counts as an error.
MadDecoded decode_mad_frames(std::vector<uint8_t> bytes,
                             const std::function<void(const MadFrame&, const mad_pcm&)>& on_frame);

// The same, keeping the decoded signal.
MadDecoded decode_mad(std::vector<uint8_t> bytes);

}  // namespace tuvo::test
