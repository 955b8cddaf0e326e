// AIFF and AIFF-C input.
#include <climits>
#include <cmath>

#include "frontend/readers/byte_source.h"
#include "frontend/readers/pcm.h"
#include "frontend/sound_in.h"

namespace tuvo::fe {

namespace {

bool probe_aiff(uint32_t magic) { return magic == fourcc("FORM"); }

int open_aiff(FrontEndOptions& opt, SoundReader& rd, const std::string& path) {
    HeaderReader h{rd};
    int64_t remaining = int32_t(h.u32be());
    const uint32_t form_type = h.u32be();
    if (!h.ok || (form_type != fourcc("AIFF") && form_type != fourcc("AIFC"))) return 0;
    const bool aifc = form_type == fourcc("AIFC");

    int channels = 0, sample_size = 0;
    uint32_t frames = 0;
    double rate = 0.0;
    uint32_t block_size = 0;
    bool have_ssnd = false;
    bool swap = opt.swap_bytes;
    while (remaining > 0) {
        const uint32_t id = h.u32be();
        if (!h.ok) return 0;
        if (id == fourcc("COMM")) {
            const int32_t s = int32_t(h.u32be());
            remaining -= 4 + int64_t(s);
            channels = h.s16be();
            frames = h.u32be();
            sample_size = h.s16be();
            rate = h.extended();
            if (!h.ok) return 0;
            if (!aifc) {
                if (src_skip(rd, int64_t(s) - 18, opt.quiet_level) != 0) return 0;
            } else {
                const uint32_t type = h.u32be();
                if (type != fourcc("sowt") && type != fourcc("twos") && type != fourcc("NONE")) return 0;
                if (sample_size == 16) swap = opt.swap_bytes != (type == fourcc("sowt"));
                if (src_skip(rd, int64_t(s) - 22, opt.quiet_level) != 0) return 0;
            }
        } else if (id == fourcc("SSND")) {
            (void)h.u32be();  // size
            const int32_t offset = int32_t(h.u32be());
            block_size = h.u32be();
            if (!h.ok) return 0;
            if (src_skip(rd, offset, opt.quiet_level) != 0) return 0;
            have_ssnd = true;
            break;
        } else {
            const int32_t s = int32_t(h.u32be());
            if (!h.ok) return 0;
            remaining -= 4 + int64_t(s);
            if (src_skip(rd, s, opt.quiet_level) != 0) return 0;
        }
    }
    if (!have_ssnd) return 0;

    if (sample_size != 16) {
        if (info_allowed(opt)) std::fprintf(stderr, "Sound data is not %i bits in '%s'\n", 16, path.c_str());
        return 0;
    }
    if (channels != 1 && channels != 2) {
        if (info_allowed(opt)) std::fprintf(stderr, "Sound data is not mono or stereo in '%s'\n", path.c_str());
        return 0;
    }
    if (block_size != 0) {
        if (info_allowed(opt)) std::fprintf(stderr, "Block size is not 0 bytes in '%s'\n", path.c_str());
        return 0;
    }
    rd.channel_count = channels;
    // Out-of-range rates are left for the encoder's rate check to refuse.
    if (std::isnan(rate))
        rd.input_rate = 0;
    else if (rate >= double(INT_MAX))
        rd.input_rate = INT_MAX;
    else if (rate <= double(INT_MIN))
        rd.input_rate = INT_MIN;
    else
        rd.input_rate = int(rate);
    rd.pcm.bits = 16;
    rd.pcm.big_endian = !swap;
    rd.sample_count = frames;
    opt.input_format = InputFormat::aiff;
    rd.count_exactly = true;
    return 1;
}

}  // namespace

const ContainerReader kAiffReader{"AIFF", probe_aiff, open_aiff, read_pcm_block};

}  // namespace tuvo::fe
