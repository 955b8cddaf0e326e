// Sound-file readers fed from memory: WAVE/RF64/AIFF/FLAC/raw identification,
// sample reading in every width, byte order and coding (integer, float,
// G.711, downmixed), the tags they carry, and MPEG input through the
// decoder. The first two bytes choose the options; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "frontend/sound_in.h"

using namespace tuvo::fe;

namespace {

// A stream that cannot seek, like a pipe.
struct Cookie {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

ssize_t cookie_read(void* c, char* buf, size_t n) {
    Cookie* k = static_cast<Cookie*>(c);
    const size_t take = std::min(n, k->size - k->pos);
    std::memcpy(buf, k->data + k->pos, take);
    k->pos += take;
    return ssize_t(take);
}

int cookie_close(void*) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t a = data[0], b = data[1];
    data += 2;
    size -= 2;

    static const InputFormat kinds[8] = {InputFormat::unknown, InputFormat::raw, InputFormat::wave,
                                         InputFormat::aiff,    InputFormat::mp1, InputFormat::mp2,
                                         InputFormat::mp3,     InputFormat::unknown};
    static const int widths[4] = {16, 8, 24, 32};
    FrontEndOptions opt;
    opt.quiet_level = 10;  // the paths are the same; keep the output quiet
    opt.input_format = kinds[a & 7];
    opt.swap_bytes = a & 8;
    opt.raw_bitwidth = widths[(a >> 4) & 3];
    const bool pipe_like = a & 0x40;
    const int frame = (a & 0x80) ? 576 : 1152;
    opt.downmix = b & 8;

    SoundReader rd;
    rd.channel_count = (b & 1) ? 1 : 2;
    rd.input_rate = 44100;

    // fmemopen needs a writable buffer of non-zero size.
    std::vector<uint8_t> copy(data, data + size);
    if (copy.empty()) copy.push_back(0);
    Cookie cookie{copy.data(), size, 0};
    std::FILE* f = nullptr;
    if (pipe_like) {
        cookie_io_functions_t io{cookie_read, nullptr, nullptr, cookie_close};
        f = fopencookie(&cookie, "rb", io);
    } else {
        f = fmemopen(copy.data(), size ? size : 1, "rb");
    }
    if (!f) return 0;

    if (open_input_stream(opt, rd, f, pipe_like, "fuzz") == 0) {
        int32_t l32[kMaxFrameSamples], r32[kMaxFrameSamples];
        int16_t l16[kMaxFrameSamples], r16[kMaxFrameSamples];
        float lf[kMaxFrameSamples], rf[kMaxFrameSamples];
        // MPEG decoding has a fuzz target of its own: a few frames show the
        // reader's side of it.
        const int frames = is_mpeg_input(opt.input_format) ? 8 : 400;
        for (int i = 0; i < frames; ++i) {
            const int n = (b & 4)   ? read_samples_float_frame(opt, rd, frame, lf, rf)
                          : (b & 2) ? read_samples_short_frame(opt, rd, frame, l16, r16)
                                    : read_samples_int_frame(opt, rd, frame, l32, r32);
            if (n <= 0) break;
            if (n > kMaxFrameSamples) __builtin_trap();
        }
    }
    close_input(opt, rd);  // the stream is the target's: only the reader's state goes
    std::fclose(f);
    return 0;
}
