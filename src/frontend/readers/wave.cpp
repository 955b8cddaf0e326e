// RIFF WAVE input.
#include <climits>

#include "frontend/readers/byte_source.h"
#include "frontend/readers/pcm.h"
#include "frontend/sound_in.h"

namespace tuvo::fe {

namespace {

bool probe_wave(uint32_t magic) { return magic == fourcc("RIFF"); }

// Returns 1 when the header was understood, 0 when it was not, or a fatal value.
int parse_wave(FrontEndOptions& opt, SoundReader& rd) {
    HeaderReader h{rd};
    (void)h.u32le();  // RIFF size
    if (h.u32be() != fourcc("WAVE") || !h.ok) return 0;

    int format_tag = 0, channels = 0, bits = 0;
    uint32_t rate = 0, data_length = 0;
    bool have_data = false;
    for (int chunk = 0; chunk < 20; ++chunk) {
        const uint32_t id = h.u32be();
        if (!h.ok) break;
        if (id == fourcc("fmt ")) {
            const int32_t size = int32_t(h.u32le());
            if (size < 16) return 0;
            format_tag = h.s16le();
            channels = h.s16le();
            rate = h.u32le();
            (void)h.u32le();  // bytes per second
            (void)h.s16le();  // block alignment
            bits = h.s16le();
            if (src_skip(rd, int64_t(size) - 16, opt.quiet_level) != 0) return 0;
        } else if (id == fourcc("data")) {
            data_length = h.u32le();
            have_data = h.ok;
            break;
        } else {
            const int32_t size = int32_t(h.u32le());
            if (src_skip(rd, size, opt.quiet_level) != 0) return 0;
        }
    }
    if (format_tag != 1 || !have_data) return 0;

    if (channels != 1 && channels != 2) {
        if (info_allowed(opt)) std::fprintf(stderr, "Unsupported number of channels: %ud\n", unsigned(channels));
        return -1;
    }
    rd.channel_count = channels;
    rd.input_rate = int(rate > uint32_t(INT_MAX) ? uint32_t(INT_MAX) : rate);
    rd.pcm.bits = bits;
    rd.pcm.big_endian = opt.swap_bytes;
    const int bytes_per_sample = (bits + 7) / 8;
    // A width of zero bytes is refused when the samples are read.
    rd.sample_count = bytes_per_sample > 0 ? data_length / uint32_t(channels * bytes_per_sample) : kUnknownLength;
    return 1;
}

int open_wave(FrontEndOptions& opt, SoundReader& rd, const std::string&) {
    const int r = parse_wave(opt, rd);
    if (r == 0 && info_allowed(opt)) std::fprintf(stderr, "Warning: corrupt or unsupported WAVE format\n");
    if (r > 0) {
        opt.input_format = InputFormat::wave;
        rd.count_exactly = true;
    }
    return r;
}

}  // namespace

const ContainerReader kWaveReader{"WAVE", probe_wave, open_wave, read_pcm_block};

}  // namespace tuvo::fe
