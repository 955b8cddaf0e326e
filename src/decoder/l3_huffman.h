// Layer III Huffman decoding tables, built once from the standard codewords.
#pragma once

#include <cstdint>
#include <vector>

namespace tuvo::dec {

// Multi-level lookup: an entry is either a leaf,
// (total << 16) | (len << 8) | (x << 4) | y, with len the codeword's bits and
// total those and the linbits and sign bits of the pair behind it, or a link,
// kLink | (width << 24) | offset, to a sub-table indexed by the next `width` bits.
inline constexpr uint32_t kHuffLink = 0x80000000u;
inline constexpr int kHuffRootBits = 10;

struct PairTable {
    const uint32_t* entries = nullptr;  // null: every pair is (0, 0), no bits
    int root_bits = 0;
    int linbits = 0;
};

struct HuffmanTables {
    std::vector<uint32_t> storage[32];
    PairTable pair[32];
    // count1 tables A and B: 6-bit direct look-up, entry (len << 4) | vwxy.
    uint8_t quad[2][64];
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
inline int leaf_x(uint32_t e) { return int((e >> 4) & 15); }
inline int leaf_y(uint32_t e) { return int(e & 15); }
inline int leaf_code_bits(uint32_t e) { return int((e >> 8) & 31); }
inline int leaf_pair_bits(uint32_t e) { return int((e >> 16) & 63); }
void build_huffman_tables();

}  // namespace tuvo::dec
