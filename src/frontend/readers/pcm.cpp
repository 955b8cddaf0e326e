#include "frontend/readers/pcm.h"

#include <algorithm>

#include "frontend/readers/byte_source.h"
#include "frontend/sound_in.h"

namespace tuvo::fe {

namespace {

int32_t left_justify(const uint8_t* p, int bytes, bool big_endian) {
    uint32_t v = 0;
    switch (bytes) {
        case 1:
            v = (uint32_t(p[0] ^ 0x80) << 24) | 0x007F0000u;
            break;
        case 2:
            v = big_endian ? (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16)
                           : (uint32_t(p[1]) << 24) | (uint32_t(p[0]) << 16);
            break;
        case 3:
            v = big_endian ? (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8)
                           : (uint32_t(p[2]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[0]) << 8);
            break;
        default:
            v = big_endian ? load_u32be(p) : load_u32le(p);
            break;
    }
    return int32_t(v);
}

// Samples per channel to read next: a frame, or what is left of an exact count.
int block_length(const SoundReader& rd, int frame_samples) {
    if (!rd.count_exactly || rd.sample_count == 0) return frame_samples;
    const uint64_t remaining = rd.sample_count - std::min(rd.sample_count, rd.samples_read);
    return remaining < uint64_t(frame_samples) ? int(remaining) : frame_samples;
}

}  // namespace

int read_pcm_block(const FrontEndOptions& opt, SoundReader& rd, int frame_samples, const SampleTarget& out) {
    const int count = block_length(rd, frame_samples);
    const int c = rd.channel_count;
    const int bits = rd.pcm.bits;
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32) {
        if (info_allowed(opt)) std::fprintf(stderr, "Only 8, 16, 24 and 32 bit input files supported \n");
        return -1;
    }
    const int bytes = bits / 8;
    const size_t want = size_t(count) * size_t(c) * size_t(bytes);
    if (rd.pcm_buf.size() < size_t(kMaxFrameSamples) * 2 * 4) rd.pcm_buf.resize(size_t(kMaxFrameSamples) * 2 * 4);
    const size_t got = want ? src_read(rd, rd.pcm_buf.data(), want) : 0;
    if (std::ferror(rd.stream)) {
        if (info_allowed(opt)) std::fprintf(stderr, "Error reading input file\n");
        return -1;
    }
    const int n = int(got / size_t(bytes) / size_t(c));
    const uint8_t* p = rd.pcm_buf.data();
    for (int i = 0; i < n; ++i)
        for (int ch = 0; ch < c; ++ch, p += bytes) out.ints[ch][i] = left_justify(p, bytes, rd.pcm.big_endian);
    return n;
}

}  // namespace tuvo::fe
