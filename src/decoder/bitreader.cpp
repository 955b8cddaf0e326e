// Bit reader over the current frame buffer, and the Layer III step back into
// the main data of earlier frames.
#include <algorithm>
#include <cstring>

#include "decoder/internal.h"

namespace tuvo {

using dec::current_buffer;

namespace {

// Four bytes from byte offset p of the current buffer, big-endian. The
// buffer has zero bytes behind its end, so p up to its size is safe.
inline uint32_t load32(const unsigned char* b, int p) {
    return (uint32_t(b[p]) << 24) | (uint32_t(b[p + 1]) << 16) | (uint32_t(b[p + 2]) << 8) |
           uint32_t(b[p + 3]);
}

inline unsigned int read_bits(DecoderState& st, int n) {
    if (n <= 0 || !st.has_read_pointer) return 0;
    if (st.read_pointer >= kDecFrameBufferSize) return 0;  // past the end: zero bits
    uint32_t w = load32(current_buffer(st), st.read_pointer) << st.bit_index;
    unsigned int v = w >> (32 - n);
    int pos = st.read_pointer * 8 + st.bit_index + n;
    dec::set_bit_position(st, pos);
    return v;
}

}  // namespace

void dec::set_bit_position(DecoderState& st, int bitpos) {
    bitpos = std::clamp(bitpos, 0, kDecFrameBufferSize * 8);
    st.read_pointer = bitpos >> 3;
    st.bit_index = bitpos & 7;
}

unsigned int dec_get_bits(DecoderState& st, int n) { return read_bits(st, std::min(n, 24)); }

unsigned int dec_get_bits_fast(DecoderState& st, int n) { return read_bits(st, std::min(n, 16)); }

int dec_step_back(DecoderState& st, int n) {
    if (n <= 0) {
        st.bit_index = 0;
        return 0;
    }
    const int other = 1 - st.buffer_index;
    // Main data of earlier frames that the previous buffer really holds (never
    // bytes from before the first frame, nor more than the buffer reaches).
    int available = st.previous_frame_size < 0 ? 0 : st.reservoir_valid[other];
    available = std::min({available, kDecReservoirFront + st.buffer_fill[other], st.read_pointer});
    // Keep the main-data stream continuous even when it falls short, so that
    // later frames can reach back through this one.
    const int k = std::min(n, available);
    if (k > 0) {
        const unsigned char* src =
            st.frame_buffers[other] + kDecReservoirFront + st.buffer_fill[other] - k;
        std::memcpy(current_buffer(st) + st.read_pointer - k, src, size_t(k));
    }
    st.reservoir_carried = k;
    if (k < n) {
        dec::message("Can't step back %ld!\n", long(n));
        return -1;
    }
    st.read_pointer -= n;
    st.bit_index = 0;
    return 0;
}

}  // namespace tuvo
