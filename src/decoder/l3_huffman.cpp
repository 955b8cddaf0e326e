// Builds the Layer III Huffman look-up tables from the standard codewords.
#include "decoder/l3_huffman.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "tables/standard_tables.h"

namespace tuvo::dec {

HuffmanTables g_huffman;

namespace {

struct Code {
    uint32_t code;
    int len;
    int x, y;
};

struct Level {
    uint32_t offset;
    int width;
};

uint32_t leaf(int code_bits, int x, int y, int linbits) {
    auto extra = [&](int v) { return (v != 0) + (v == 15 ? linbits : 0); };
    const int total = code_bits + extra(x) + extra(y);
    return (uint32_t(total) << 16) | (uint32_t(code_bits) << 8) | (uint32_t(x) << 4) | uint32_t(y);
}

// Fills one level for codes sharing their first `depth` bits; returns where it starts.
Level build_level(std::vector<uint32_t>& tab, const std::vector<Code>& codes, int depth,
                  int max_width, int linbits) {
    int maxlen = 0;
    for (const Code& c : codes) maxlen = std::max(maxlen, c.len);
    const int w = std::max(1, std::min(maxlen - depth, max_width));
    const uint32_t base = uint32_t(tab.size());
    // Unassigned slots (none in a complete code) take w bits and give (0, 0).
    tab.resize(base + (1u << w), leaf(depth + w, 0, 0, linbits));
    std::map<uint32_t, std::vector<Code>> groups;
    for (const Code& c : codes) {
        const int rest = c.len - depth;
        const uint32_t bits = c.code & ((1u << rest) - 1);
        if (rest <= w) {
            const uint32_t first = bits << (w - rest);
            const uint32_t n = 1u << (w - rest);
            for (uint32_t k = 0; k < n; ++k) tab[base + first + k] = leaf(c.len, c.x, c.y, linbits);
        } else {
            groups[bits >> (rest - w)].push_back(c);
        }
    }
    for (auto& [index, group] : groups) {
        const Level sub = build_level(tab, group, depth + w, 8, linbits);
        tab[base + index] = kHuffLink | (uint32_t(sub.width) << 24) | sub.offset;
    }
    return {base, w};
}

}  // namespace

void build_huffman_tables() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int t = 0; t < 32; ++t) {
            const tables::HuffmanTableInfo& info = tables::huffman_info[t];
            PairTable& pt = g_huffman.pair[t];
            pt.linbits = info.linbits;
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
            pt.entries = tab.data();
            pt.root_bits = root.width;
        }
        for (int t = 0; t < 2; ++t) {
            for (uint8_t& e : g_huffman.quad[t]) e = uint8_t(6 << 4);
            for (int v = 0; v < 16; ++v) {
                const tables::HuffmanCode& c = tables::count1_codes[t][v];
                if (c.len == 0 || c.len > 6) continue;
                const uint32_t first = c.code << (6 - c.len);
                for (uint32_t k = 0; k < (1u << (6 - c.len)); ++k)
                    g_huffman.quad[t][first + k] = uint8_t((c.len << 4) | v);
            }
        }
    });
}

}  // namespace tuvo::dec
