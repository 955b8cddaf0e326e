// Layer III Huffman decoding tables, built once from the standard codewords.
#pragma once

#include <cstdint>
#include <vector>

namespace tuvo::dec {

// Multi-level lookup: an entry is either a leaf,
// (y << 20) | (x << 16) | (len << 8) | total, with len the codeword's bits and
// total those and the linbits and sign bits of the pair behind it (in the low
// byte: the next codeword waits for it), or a link,
// kLink | (width << 24) | offset, to a sub-table indexed by the next `width` bits.
inline constexpr uint32_t kHuffLink = 0x80000000u;
inline constexpr int kHuffRootBits = 10;
// A quadruple's codeword (up to 6 bits) and its four signs.
inline constexpr int kQuadBits = 10;

struct PairTable {
    const uint32_t* entries = nullptr;  // null: every pair is (0, 0), no bits
    int root_bits = 0;
    int linbits = 0;
};

struct HuffmanTables {
    std::vector<uint32_t> storage[32];
    PairTable pair[32];
    // count1 tables A and B, looked up by the next kQuadBits bits (a
    // codeword and its signs): (bits << 8) | (negative << 4) | nonzero, the
    // last two with a bit per value (v first, in bit 3).
    uint16_t quad[2][1 << kQuadBits];
};

extern HuffmanTables g_huffman;

// The leaf of the pair codeword at the start of w (left-aligned bits).
inline uint32_t find_pair_leaf(const uint32_t* entries, int root_bits, uint64_t w) {
    uint32_t e = entries[w >> (64 - root_bits)];
    int depth = root_bits;
    while (e & kHuffLink) {
        const int width = int((e >> 24) & 31);
        e = entries[(e & 0xFFFFFF) + uint32_t((w << depth) >> (64 - width))];
        depth += width;
    }
    return e;
}
inline int leaf_x(uint32_t e) { return int((e >> 16) & 15); }
inline int leaf_y(uint32_t e) { return int((e >> 20) & 15); }
inline int leaf_code_bits(uint32_t e) { return int((e >> 8) & 31); }
inline int leaf_pair_bits(uint32_t e) { return int(e & 0xFF); }
inline int quad_bits(uint16_t e) { return e >> 8; }
inline int quad_nonzero(uint16_t e) { return e & 15; }
inline int quad_negative(uint16_t e) { return (e >> 4) & 15; }
void build_huffman_tables();

}  // namespace tuvo::dec
