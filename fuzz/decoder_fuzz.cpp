// libFuzzer target: arbitrary bytes through dec_decode_frame, with 16-bit and
// float output, and through the one-frame wrapper, fed in slices whose size
// the first input byte chooses; and through the front end's MPEG content check. The sanitizers catch reads and writes outside
// the decoder's buffers; the checks below catch results no frame can have.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "frontend/mpeg_in.h"
#include "tuvo/decoder.h"

namespace {

tuvo::DecoderState& state(int which) {
    static tuvo::DecoderState* states[3] = {new tuvo::DecoderState, new tuvo::DecoderState,
                                            new tuvo::DecoderState};
    return *states[which];
}

// The one-frame wrapper with stream information and info-tag fields.
void run_wrapper(tuvo::DecoderState& st, const uint8_t* data, size_t size, size_t slice) {
    tuvo::dec_state_reset(st);
    int16_t l[1152], r[1152];
    tuvo::DecodedStreamInfo info{};
    int delay = -1, padding = -1;
    for (size_t p = 0; p <= size; p += slice) {
        const int len = p < size ? int(size - p < slice ? size - p : slice) : 0;
        int n = tuvo::dec_decode_one_delay(st, len ? data + p : nullptr, len, l, r, &info, &delay, &padding);
        for (int guard = 0; n > 0 && guard < 64; ++guard) {
            if (n > 1152) std::abort();
            n = tuvo::dec_decode_one_delay(st, nullptr, 0, l, r, &info, &delay, &padding);
        }
        if (info.header_parsed && (info.channels < 1 || info.channels > 2)) std::abort();
        if (delay < -1 || delay > 3000 || padding < -1 || padding > 3000) std::abort();
        if (p >= size) break;
    }
}

void run(tuvo::DecoderState& st, const uint8_t* data, size_t size, size_t slice, bool use_float) {
    tuvo::dec_state_reset(st);
    alignas(16) unsigned char out[tuvo::kDecMinOutFloat];
    const int limit = use_float ? tuvo::kDecMinOutFloat : tuvo::kDecMinOut16;
    auto drain = [&](const unsigned char* in, int len) {
        for (int guard = 0; guard < 64; ++guard) {
            int done = -1;
            const int r = use_float ? tuvo::dec_decode_frame_float(st, in, len, out, sizeof out, &done)
                                    : tuvo::dec_decode_frame_16(st, in, len, out, sizeof out, &done);
            in = nullptr;
            len = 0;
            if (r != tuvo::kDecFrameDone) {
                if (r != tuvo::kDecNeedMore && r != tuvo::kDecError && r != tuvo::kDecFatal) std::abort();
                return;
            }
            if (done < 0 || done > limit) std::abort();
        }
    };
    for (size_t p = 0; p < size; p += slice)
        drain(data + p, int(size - p < slice ? size - p : slice));
    drain(nullptr, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t slice = 1 + size_t(data[0] & 0x7F) * 23;
    run(state(0), data + 1, size - 1, slice, false);
    run(state(1), data + 1, size - 1, slice, true);
    run_wrapper(state(2), data + 1, size - 1, slice);
    // The front end's content check of an input of unknown kind.
    int layer = 0;
    if (tuvo::fe::mpeg_probe(data + 1, size - 1, &layer) && (layer < 1 || layer > 3)) std::abort();
    return 0;
}
