// Builds the Layer III Huffman look-up tables from the standard codewords.
#include "decoder/l3_huffman.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "tables/standard_tables.h"

namespace tuvo::dec {

// Expands the codeword lists of the standard tables into arrays that turn the next bits of the
// stream straight into values, one set for pairs and one for quadruples. A single guarded build
// fills g_huffman: for a pair table it gathers the used codewords and lays them out recursively as
// a root level with linked sub-levels in one vector, while the quadruple tables are flat. The
// PairTable entries point into that vector, so the storage must not grow or move afterwards.
// Decoding needs the build to have run, since until then the entries are null.
HuffmanTables g_huffman;

namespace {

// The codeword is right-aligned: its first bit in the stream is bit len - 1 of `code`.
struct Code {
    uint32_t code;
    int len;
    int x, y;
};

// The position is an index rather than a pointer because the vector still grows while levels are
// added.
struct Level {
    uint32_t offset;
    int width;
};

// A nonzero value adds a sign bit and a 15 also adds the linbits. With code_bits 8, linbits 4 and
// the pair (15, 1) the total is 8 + 5 + 1 = 14.
uint32_t leaf(int code_bits, int x, int y, int linbits) {
    auto extra = [&](int v) { return (v != 0) + (v == 15 ? linbits : 0); };
    const int total = code_bits + extra(x) + extra(y);
    return (uint32_t(y) << 20) | (uint32_t(x) << 16) | (uint32_t(code_bits) << 8) | uint32_t(total);
}

// Fills one level for codes sharing their first `depth` bits; returns where it starts.
Level build_level(std::vector<uint32_t>& tab, const std::vector<Code>& codes, int depth, int max_width, int linbits) {
    int maxlen = 0;
    for (const Code& c : codes) maxlen = std::max(maxlen, c.len);
    // At least one bit wide, so even an empty code list yields a valid level.
    const int w = std::max(1, std::min(maxlen - depth, max_width));
    const uint32_t base = uint32_t(tab.size());
    // Unassigned slots (none in a complete code) take w bits and give (0, 0).
    tab.resize(base + (1u << w), leaf(depth + w, 0, 0, linbits));
    std::map<uint32_t, std::vector<Code>> groups;
    for (const Code& c : codes) {
        const int rest = c.len - depth;
        const uint32_t bits = c.code & ((1u << rest) - 1);
        if (rest <= w) {
            // A code shorter than the level fills every slot that starts with it: 3 remaining bits
            // 101 in a 5-bit level fill slots 20 to 23.
            const uint32_t first = bits << (w - rest);
            const uint32_t n = 1u << (w - rest);
            for (uint32_t k = 0; k < n; ++k) tab[base + first + k] = leaf(c.len, c.x, c.y, linbits);
        } else {
            // Codes too long for this level are gathered by their next w bits, and each group gets
            // a sub-level of its own.
            groups[bits >> (rest - w)].push_back(c);
        }
    }
    for (auto& [index, group] : groups) {
        // The recursion appends to tab and may move it, so the link is stored by index after the
        // call.
        const Level sub = build_level(tab, group, depth + w, 8, linbits);
        tab[base + index] = kHuffLink | (uint32_t(sub.width) << 24) | sub.offset;
    }
    return {base, w};
}

// Every kQuadBits-bit pattern: the codeword at its start and the sign bits
// after it, one for each value that is not zero.
void build_quad_table(const tables::HuffmanCode codes[16], uint16_t* table) {
    constexpr int kCodeBits = 6;
    // Unassigned patterns (none in a complete code) take 6 bits and give zeros.
    int code_len[1 << kCodeBits], value[1 << kCodeBits];
    std::fill(code_len, code_len + (1 << kCodeBits), kCodeBits);
    std::fill(value, value + (1 << kCodeBits), 0);
    for (int v = 0; v < 16; ++v) {
        const tables::HuffmanCode& c = codes[v];
        if (c.len == 0 || c.len > kCodeBits) continue;
        const uint32_t first = c.code << (kCodeBits - c.len);
        for (uint32_t k = 0; k < (1u << (kCodeBits - c.len)); ++k) {
            code_len[first + k] = c.len;
            value[first + k] = v;
        }
    }
    for (uint32_t bits = 0; bits < (1u << kQuadBits); ++bits) {
        const uint32_t head = bits >> (kQuadBits - kCodeBits);
        const int len = code_len[head], v = value[head];
        int used = len, negative = 0;
        // Signs follow the codeword in value order, the value in bit 3 first, and a zero value has
        // none.
        for (int i = 3; i >= 0; --i)
            if (v & (1 << i)) {
                ++used;
                if ((bits >> (kQuadBits - used)) & 1) negative |= 1 << i;
            }
        table[bits] = uint16_t((used << 8) | (negative << 4) | v);
    }
}

}  // namespace

void build_huffman_tables() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int t = 0; t < 32; ++t) {
            const tables::HuffmanTableInfo& info = tables::huffman_info[t];
            PairTable& pt = g_huffman.pair[t];
            pt.linbits = info.linbits;
            // Without a codebook the entries stay null, which the decoder takes as a region of
            // zeros that uses no bits.
            if (info.codebook < 0 || !tables::huffman_codes[info.codebook]) continue;
            std::vector<Code> codes;
            const tables::HuffmanCode* hc = tables::huffman_codes[info.codebook];
            for (int x = 0; x < info.xlen; ++x)
                for (int y = 0; y < info.xlen; ++y) {
                    const tables::HuffmanCode& c = hc[x * info.xlen + y];
                    if (c.len > 0) codes.push_back({c.code, int(c.len), x, y});
                }
            std::vector<uint32_t>& tab = g_huffman.storage[t];
            const Level root = build_level(tab, codes, 0, kHuffRootBits, info.linbits);
            // Taken only once the vector has its final size, as growth would leave the pointer
            // dangling.
            pt.entries = tab.data();
            pt.root_bits = root.width;
        }
        for (int t = 0; t < 2; ++t) build_quad_table(tables::count1_codes[t], g_huffman.quad[t]);
    });
}

}  // namespace tuvo::dec
