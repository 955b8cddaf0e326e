// libFuzzer target: arbitrary bytes through dec_decode_frame, with 16-bit and
// float output, fed in slices whose size the first input byte chooses. The
// sanitizers catch reads and writes outside the decoder's buffers; the checks
// below catch frames that claim more output than a frame can have.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "tuvo/decoder.h"

namespace {

tuvo::DecoderState& state(int which) {
    static tuvo::DecoderState* states[2] = {new tuvo::DecoderState, new tuvo::DecoderState};
    return *states[which];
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
    return 0;
}
