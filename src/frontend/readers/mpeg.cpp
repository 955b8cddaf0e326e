// MPEG audio input: the hand-off to mpeg_in, which decodes through the
// decoder library.
#include <algorithm>
#include <cstring>

#include "frontend/readers/container.h"
#include "frontend/readers/pcm.h"
#include "frontend/readers/byte_source.h"
#include "frontend/sound_in.h"

namespace tuvo::fe {

namespace {

// Returns 1 when the input is open and -1 after a failure. Negative totals and those from
// kUnknownSampleCount up become kUnknownLength, so that later code meets a single value for an
// unknown length.
int open_mpeg(FrontEndOptions& opt, SoundReader& rd, const std::string& path) {
    const int r = open_mpeg_input(opt, rd.mpeg, rd.stream);
    if (r == kDecFatal) return -1;  // the decoder has said why
    if (r != 0) {
        std::fprintf(stderr, "Error reading headers in mp3 input file %s.\n", path.c_str());
        return -1;
    }
    if (rd.mpeg.channels != 1 && rd.mpeg.channels != 2) {
        input_error(path, "has %d channels; only mono and stereo can be encoded", rd.mpeg.channels);
        return -1;
    }
    rd.channel_count = rd.mpeg.channels;
    rd.input_rate = rd.mpeg.sample_rate;
    rd.tags = rd.mpeg.tags;
    const int64_t total = rd.mpeg.total_samples;
    rd.sample_count = total < 0 || total >= int64_t(kUnknownSampleCount) ? kUnknownLength : uint64_t(total);
    return 1;
}

// The requested frame length is ignored; the decoder's own block length is returned. Samples move
// to the top 16 bits through unsigned types, as shifting a negative value may be undefined: -1
// becomes 0xFFFF0000.
int read_mpeg(const FrontEndOptions& opt, SoundReader& rd, int, const SampleTarget& out) {
    int16_t l16[kMaxFrameSamples], r16[kMaxFrameSamples];
    const int n = read_mpeg_samples(opt, rd, l16, r16);
    if (n < 0) return -1;
    for (int i = 0; i < n; ++i) out.ints[0][i] = int32_t(uint32_t(uint16_t(l16[i])) << 16);
    if (rd.channel_count == 2)
        for (int i = 0; i < n; ++i) out.ints[1][i] = int32_t(uint32_t(uint16_t(r16[i])) << 16);
    return n;
}

}  // namespace

int read_mpeg_samples(const FrontEndOptions& opt, SoundReader& rd, int16_t* left, int16_t* right) {
    for (;;) {
        int n = read_mpeg_frame(opt, rd.mpeg, rd.stream, rd.channel_count, rd.input_rate, left, right);
        if (n <= 0) return n < 0 ? -1 : 0;
        // With a lead of 1500 and frames of 1152, the first frame is dropped whole, and the second
        // loses 348 samples and returns 804. Both buffers are shifted even for mono, so right must
        // always be a valid buffer.
        const int dropped = int(std::min<int64_t>(n, rd.mpeg.lead_to_drop));
        if (dropped == 0) return n;
        rd.mpeg.lead_to_drop -= dropped;
        n -= dropped;
        std::memmove(left, left + dropped, sizeof(int16_t) * size_t(n));
        std::memmove(right, right + dropped, sizeof(int16_t) * size_t(n));
        // A frame that was all lead is no end of the input.
        if (n > 0) return n;
    }
}

// open_mpeg and read_mpeg are local to this file and are reached through this entry.
const ContainerReader kMpegReader{"MPEG", nullptr, open_mpeg, read_mpeg};

}  // namespace tuvo::fe
