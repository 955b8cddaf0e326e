// The Layer III main-data bit reader.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "tuvo/decoder.h"

namespace tuvo::dec {

// Bit reader over the current frame buffer: the buffer's bytes, then zeros.
// It keeps the next bits in a register, so that a codeword's decoding waits
// for the previous one's length, not for a load.
class BitCursor {
public:
    static constexpr int kMaxBitsAfterRefill = 56;

    BitCursor(const unsigned char* buf, int pos) : buf_(buf) { seek(pos); }

    int pos() const { return 8 * next_ - count_; }
    void seek(int pos) {
        pos = std::max(pos, 0);
        next_ = pos >> 3;
        bits_ = 0;
        count_ = 0;
        refill();
        skip(pos & 7);
    }
    // Makes at least kMaxBitsAfterRefill bits available.
    void refill() {
        bits_ |= load(next_) >> count_;
        next_ += (63 - count_) >> 3;
        count_ |= kMaxBitsAfterRefill;
    }
    // The next 64 bits, most significant first; at least the first
    // kMaxBitsAfterRefill are real after a refill.
    uint64_t window() const { return bits_; }
    void skip(int n) {
        bits_ <<= n;
        count_ -= n;
    }
    uint32_t get(int n) {
        if (n <= 0) return 0;
        refill();
        const uint32_t v = uint32_t(bits_ >> (64 - n));
        skip(n);
        return v;
    }

private:
    // Eight bytes from byte p, big-endian; the buffer has 8 zero bytes at its
    // end, and nothing is read further on.
    uint64_t load(int p) const {
        if (p > kDecFrameBufferSize) return 0;
        uint64_t w;
        std::memcpy(&w, buf_ + p, 8);
        return __builtin_bswap64(w);
    }

    const unsigned char* buf_;
    uint64_t bits_;
    int next_;   // the byte after the last one loaded whole
    int count_;  // bits of bits_ still to be read
};

}  // namespace tuvo::dec
