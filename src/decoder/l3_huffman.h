// Layer III Huffman decoding tables, built once from the standard codewords.
#pragma once

#include <cstdint>
#include <vector>

namespace tuvo::dec {

// Multi-level lookup: an entry is either a leaf, (len << 8) | (x << 4) | y with
// len the bits it takes at its level, or a link, kLink | (width << 24) | offset,
// to a sub-table indexed by the next `width` bits.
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
void build_huffman_tables();

}  // namespace tuvo::dec
