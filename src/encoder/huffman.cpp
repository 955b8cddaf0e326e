// Huffman and scalefactor coding.
#include "huffman.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "config.h"
#include "kernels.h"
#include "quantize.h"
#include "quantize_lines.h"
#include "tables/standard_tables.h"

namespace tuvo::enc {

namespace {

TUVO_KERNEL_BODY int largest_value_body(const int* begin, const int* end) {
    int max = 0;
    for (const int* p = begin; p < end; ++p) max = std::max(max, *p);
    return max;
}

// The pattern of a count1 quadruple, bit k set when its value k is 1.
inline int count1_pattern(const int* q) { return q[0] + 2 * q[1] + 4 * q[2] + 8 * q[3]; }

}  // namespace

int largest_value_portable(const int* begin, const int* end) { return largest_value_body(begin, end); }

// Every value of a quadruple is at most 1 exactly when their bitwise or is
// (the values are not negative).
int count1_run_portable(const int* ix, int end, const uint32_t* cost, uint32_t& sum) {
    int i = end;
    for (; i > 3; i -= 4) {
        const int* q = ix + i - 4;
        if ((q[0] | q[1] | q[2] | q[3]) > 1) break;
        sum += cost[count1_pattern(q)];
    }
    return i;
}

uint32_t pair_cost32_portable(const int* ix, const int* end, int row, const uint32_t* packed) {
    uint32_t sum = 0;
    for (; ix < end; ix += 2) sum += packed[ix[0] * row + ix[1]];
    return sum;
}

namespace {

// Pairs whose 10-bit length fields add up without carrying into each other.
constexpr int kTripleChunkPairs = 1023 / kTripleCostMaxLength;

// Three 10-bit sums moved into the 21-bit fields of the result.
inline uint64_t widen_triple(uint32_t s) {
    return (s & 0x3ff) | (uint64_t{(s >> 10) & 0x3ff} << 21) | (uint64_t{s >> 20} << 42);
}

}  // namespace

uint64_t triple_cost_portable(const int* ix, const int* end, int row, const uint32_t* packed) {
    uint64_t sum = 0;
    while (ix < end) {
        const int* stop = end - ix > 2 * kTripleChunkPairs ? ix + 2 * kTripleChunkPairs : end;
        uint32_t chunk = 0;
        for (; ix < stop; ix += 2) chunk += packed[ix[0] * row + ix[1]];
        sum += widen_triple(chunk);
    }
    return sum;
}

uint32_t escape_cost_portable(const int* ix, const int* end, const uint32_t* packed, int& big) {
    uint32_t sum = 0;
    for (; ix < end; ix += 2) {
        big += (ix[0] >= 15) + (ix[1] >= 15);
        sum += packed[std::min(ix[0], 15) * 16 + std::min(ix[1], 15)];
    }
    return sum;
}

#ifdef TUVO_HAVE_X86_64_V3
namespace {

TUVO_KERNEL_BODY TUVO_TARGET_X86_64_V3 __m256i load8(const int* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The table indices x * row + y of the pairs of ix[0, 16).
TUVO_TARGET_X86_64_V3 inline __m256i pair_indices_x8(const int* ix, __m256i row) {
    const __m256i evens_then_odds = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    const __m256i a =
        _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(ix)), evens_then_odds);
    const __m256i b =
        _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(ix + 8)), evens_then_odds);
    const __m256i x = _mm256_permute2x128_si256(a, b, 0x20);
    const __m256i y = _mm256_permute2x128_si256(a, b, 0x31);
    return _mm256_add_epi32(_mm256_mullo_epi32(x, row), y);
}

}  // namespace

TUVO_TARGET_X86_64_V3 uint32_t pair_cost32_x86_64_v3(const int* ix, const int* end, int row, const uint32_t* packed) {
    const __m256i vrow = _mm256_set1_epi32(row);
    __m256i acc = _mm256_setzero_si256();
    if (row <= 4) {
        // A table of up to 16 entries is read from two registers: much
        // cheaper than a gather. Masked loads read only its entries.
        const int n = row * row;
        const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        const auto* p = reinterpret_cast<const int*>(packed);
        const __m256i first8 = _mm256_maskload_epi32(p, _mm256_cmpgt_epi32(_mm256_set1_epi32(n), lane));
        const __m256i next8 = n > 8 ? _mm256_maskload_epi32(p + 8, _mm256_cmpgt_epi32(_mm256_set1_epi32(n - 8), lane))
                                    : _mm256_setzero_si256();
        for (; end - ix >= 16; ix += 16) {
            const __m256i k = pair_indices_x8(ix, vrow);
            const __m256i low = _mm256_permutevar8x32_epi32(first8, k);
            const __m256i high = _mm256_permutevar8x32_epi32(next8, k);
            const __m256i upper = _mm256_slli_epi32(k, 28);  // sign bit: entry 8 or later
            acc = _mm256_add_epi32(
                acc, _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(low), _mm256_castsi256_ps(high),
                                                          _mm256_castsi256_ps(upper))));
        }
    }
    for (; end - ix >= 16; ix += 16)
        acc = _mm256_add_epi32(
            acc, _mm256_i32gather_epi32(reinterpret_cast<const int*>(packed), pair_indices_x8(ix, vrow), 4));
    alignas(32) uint32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
    uint32_t sum = 0;
    for (uint32_t v : lanes) sum += v;
    return sum + pair_cost32_portable(ix, end, row, packed);
}

namespace {

// Entries k of a table held in `count` registers of eight, picked by the
// bits of k above its low three (the ones the permutation reads).
template <int count>
TUVO_KERNEL_BODY TUVO_TARGET_X86_64_V3 __m256i lookup_registers(const __m256i* regs, __m256i k) {
    __m256i level[count];
    for (int r = 0; r < count; ++r) level[r] = _mm256_permutevar8x32_epi32(regs[r], k);
    int n = count;
    for (int bit = 3; n > 1; ++bit) {
        const __m256 upper = _mm256_castsi256_ps(_mm256_slli_epi32(k, 31 - bit));
        for (int r = 0; 2 * r < n; ++r)
            level[r] = 2 * r + 1 < n
                           ? _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(level[2 * r]),
                                                                  _mm256_castsi256_ps(level[2 * r + 1]), upper))
                           : level[2 * r];
        n = (n + 1) / 2;
    }
    return level[0];
}

TUVO_KERNEL_BODY TUVO_TARGET_X86_64_V3 uint32_t lane_sum(__m256i v) {
    __m128i h = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0x4e));
    h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0xb1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(h));
}

// The sum of the pairs of [ix, end) in eight lanes, the table's entries in
// `count` registers; the pairs of a last partial step are left to the caller.
template <int count>
TUVO_KERNEL_BODY TUVO_TARGET_X86_64_V3 uint64_t triple_lanes(const int*& ix, const int* end, int row,
                                                             const uint32_t* packed) {
    __m256i regs[count];
    for (int r = 0; r < count; ++r) regs[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(packed + 8 * r));
    const __m256i vrow = _mm256_set1_epi32(row);
    uint64_t sum = 0;
    while (end - ix >= 16) {
        // Each lane adds one pair of eight: a chunk per lane per pass.
        const int steps = static_cast<int>(std::min<std::ptrdiff_t>((end - ix) / 16, kTripleChunkPairs));
        __m256i acc = _mm256_setzero_si256();
        for (int k = 0; k < steps; ++k, ix += 16)
            acc = _mm256_add_epi32(acc, lookup_registers<count>(regs, pair_indices_x8(ix, vrow)));
        // The lanes' first two fields add up in 16-bit halves, the third alone.
        const __m256i first = _mm256_and_si256(acc, _mm256_set1_epi32(0x3ff));
        const __m256i second = _mm256_and_si256(_mm256_slli_epi32(acc, 6), _mm256_set1_epi32(0x3ff0000));
        const uint32_t low = lane_sum(_mm256_or_si256(first, second));
        const uint32_t third = lane_sum(_mm256_srli_epi32(acc, 20));
        sum += (low & 0xffff) | (uint64_t{low >> 16} << 21) | (uint64_t{third} << 42);
    }
    return sum;
}

}  // namespace

// Tables of up to 64 entries are read from registers.
TUVO_TARGET_X86_64_V3 uint64_t triple_cost_x86_64_v3(const int* ix, const int* end, int row, const uint32_t* packed) {
    if (row > 8) return triple_cost_portable(ix, end, row, packed);
    const uint64_t sum = row <= 6 ? triple_lanes<5>(ix, end, row, packed) : triple_lanes<8>(ix, end, row, packed);
    return sum + triple_cost_portable(ix, end, row, packed);
}

TUVO_TARGET_X86_64_V3 uint32_t escape_cost_x86_64_v3(const int* ix, const int* end, const uint32_t* packed, int& big) {
    const __m256i row = _mm256_set1_epi32(16);
    const __m256i fifteen = _mm256_set1_epi32(15);
    __m256i acc = _mm256_setzero_si256();
    __m256i count = _mm256_setzero_si256();  // minus the values of 15 and more, per lane
    for (; end - ix >= 16; ix += 16) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ix));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ix + 8));
        count = _mm256_add_epi32(count, _mm256_cmpgt_epi32(a, _mm256_set1_epi32(14)));
        count = _mm256_add_epi32(count, _mm256_cmpgt_epi32(b, _mm256_set1_epi32(14)));
        alignas(32) int clamped[16];
        _mm256_store_si256(reinterpret_cast<__m256i*>(clamped), _mm256_min_epi32(a, fifteen));
        _mm256_store_si256(reinterpret_cast<__m256i*>(clamped + 8), _mm256_min_epi32(b, fifteen));
        acc = _mm256_add_epi32(
            acc, _mm256_i32gather_epi32(reinterpret_cast<const int*>(packed), pair_indices_x8(clamped, row), 4));
    }
    alignas(32) uint32_t sums[8];
    alignas(32) int counts[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(sums), acc);
    _mm256_store_si256(reinterpret_cast<__m256i*>(counts), count);
    uint32_t sum = 0;
    for (int k = 0; k < 8; ++k) {
        sum += sums[k];
        big -= counts[k];
    }
    return sum + escape_cost_portable(ix, end, packed, big);
}
#endif

#ifdef TUVO_HAVE_SSE2
int count1_run_sse2(const int* ix, int end, const uint32_t* cost, uint32_t& sum) {
    const __m128i one = _mm_set1_epi32(1);
    int i = end;
    for (; i > 3; i -= 4) {
        const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ix + i - 4));
        if (_mm_movemask_epi8(_mm_cmpgt_epi32(q, one)) != 0) break;
        sum += cost[_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(q, one)))];
    }
    return i;
}
#endif

#ifdef TUVO_HAVE_X86_64_V3
// Eight quadruples at a time while all hold only 0 and 1, their patterns
// made in the lanes and their costs read from two registers; then two at a
// time; the quadruple where the run ends is left to the one-at-a-time loop.
// The packed costs add up in any order without carrying between the halves.
TUVO_TARGET_X86_64_V3 int count1_run_x86_64_v3(const int* ix, int end, const uint32_t* cost, uint32_t& sum) {
    const __m256i one = _mm256_set1_epi32(1);
    int i = end;
    if (i >= 32) {
        const __m256i first8 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cost));
        const __m256i next8 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cost + 8));
        const __m256i weights = _mm256_set1_epi32(0x08040201);  // value k of a quadruple weighs 2^k
        __m256i acc = _mm256_setzero_si256();
        for (; i >= 32; i -= 32) {
            const auto* q = reinterpret_cast<const __m256i*>(ix + i - 32);
            const __m256i a = _mm256_loadu_si256(q);
            const __m256i b = _mm256_loadu_si256(q + 1);
            const __m256i c = _mm256_loadu_si256(q + 2);
            const __m256i d = _mm256_loadu_si256(q + 3);
            const __m256i big =
                _mm256_or_si256(_mm256_or_si256(_mm256_cmpgt_epi32(a, one), _mm256_cmpgt_epi32(b, one)),
                                _mm256_or_si256(_mm256_cmpgt_epi32(c, one), _mm256_cmpgt_epi32(d, one)));
            if (!_mm256_testz_si256(big, big)) break;
            // Packing keeps each quadruple's four values together, in order.
            const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
            const __m256i pattern = _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, weights), _mm256_set1_epi16(1));
            const __m256i upper = _mm256_slli_epi32(pattern, 28);  // sign bit: entry 8 or later
            acc = _mm256_add_epi32(acc, _mm256_castps_si256(_mm256_blendv_ps(
                                            _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(first8, pattern)),
                                            _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(next8, pattern)),
                                            _mm256_castsi256_ps(upper))));
        }
        sum += lane_sum(acc);
    }
    for (; i >= 8; i -= 8) {
        const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ix + i - 8));
        if (!_mm256_testz_si256(_mm256_cmpgt_epi32(q, one), _mm256_cmpgt_epi32(q, one))) break;
        const int ones = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(q, one)));
        sum += cost[ones >> 4] + cost[ones & 15];
    }
    return count1_run_portable(ix, i, cost, sum);
}

// Sixteen lines a time in two chains; the last eight lines are read once more
// from the end (a maximum does not mind seeing a line twice).
TUVO_TARGET_X86_64_V3 int largest_value_x86_64_v3(const int* begin, const int* end) {
    if (end - begin < 8) return largest_value_body(begin, end);
    __m256i m0 = _mm256_max_epi32(_mm256_setzero_si256(), load8(begin));
    __m256i m1 = load8(end - 8);
    const int* p = begin + 8;
    for (; end - p >= 16; p += 16) {
        m0 = _mm256_max_epi32(m0, load8(p));
        m1 = _mm256_max_epi32(m1, load8(p + 8));
    }
    if (end - p > 8) m0 = _mm256_max_epi32(m0, load8(p));
    const __m256i m = _mm256_max_epi32(m0, m1);
    __m128i h = _mm_max_epi32(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1));
    h = _mm_max_epi32(h, _mm_shuffle_epi32(h, 0x4e));
    h = _mm_max_epi32(h, _mm_shuffle_epi32(h, 0xb1));
    return _mm_cvtsi128_si32(h);
}
#endif

namespace {

// Derived length and code tables, built from the standard codewords.
struct DerivedTables {
    std::array<HuffmanRecord, 34> records{};
    // Codes and lengths (with sign bits) per codebook table number.
    std::array<std::array<uint16_t, 256>, 32> codes{};
    std::array<std::array<uint8_t, 256>, 32> lengths{};
    std::array<uint8_t, 256> lengths14{};                  // table 16 limited to 15
    std::array<std::array<uint16_t, 16>, 2> count1_code{};  // shifted by the sign count
    std::array<std::array<uint8_t, 16>, 2> count1_len{};
    // Count1 lengths by count1_pattern: table A's in the low 16 bits, B's above.
    std::array<uint32_t, 16> count1_packed{};
    // Packed lengths: high 16 bits first candidate, low 16 bits second.
    std::array<uint32_t, 4> packed1{};  // table 1 alone
    std::array<uint32_t, 9> packed23{};
    std::array<uint32_t, 16> packed56{};
    std::array<uint32_t, 256> packed1624{};
    // Lengths of the triples 7-9, 10-12 in 10-bit fields and 13-15 in 21-bit
    // ones (first table lowest), so one load prices a pair in all three.
    std::array<uint32_t, 40> packed789{};  // padded to whole registers of eight
    std::array<uint32_t, 64> packed101112{};
    std::array<uint64_t, 256> packed131415{};
    // By the bit width of max - 15: the first escape table of 16-23 and of
    // 24-31 whose linbits code it.
    std::array<uint8_t, 14> escape16{};
    std::array<uint8_t, 14> escape24{};
    const KernelTable* kernels = nullptr;  // kernels(), fetched once
};

DerivedTables build_tables() {
    DerivedTables d;
    d.kernels = &kernels();
    for (int t = 1; t < 32; ++t) {
        const auto& info = tables::huffman_info[t];
        if (info.codebook < 0) continue;
        const int cb = info.codebook;
        const int xlen = tables::huffman_info[cb].xlen;
        const tables::HuffmanCode* src = tables::huffman_codes[cb];
        if (cb == t && src != nullptr) {
            for (int x = 0; x < xlen; ++x)
                for (int y = 0; y < xlen; ++y) {
                    const int k = x * xlen + y;
                    d.codes[t][k] = static_cast<uint16_t>(src[k].code);
                    d.lengths[t][k] = static_cast<uint8_t>(src[k].len + (x != 0) + (y != 0));
                }
        }
        HuffmanRecord& r = d.records[t];
        r.row_len = info.xlen;
        r.linbits = info.linbits;
        r.linmax = info.linbits > 0 ? (1 << info.linbits) - 1 : 0;
        r.codes = d.codes[cb].data();
        r.lengths = d.lengths[cb].data();
    }
    // Record 14: table 16 used for values up to 15; a 15 costs its linbit.
    for (int x = 0; x < 16; ++x)
        for (int y = 0; y < 16; ++y)
            d.lengths14[x * 16 + y] =
                static_cast<uint8_t>(d.lengths[16][x * 16 + y] + (x == 15) + (y == 15));
    d.records[14].row_len = 16;
    d.records[14].lengths = d.lengths14.data();
    for (int s = 0; s < 2; ++s) {
        for (int k = 0; k < 16; ++k) {
            const int ones = __builtin_popcount(static_cast<unsigned>(k));
            d.count1_code[s][k] = static_cast<uint16_t>(tables::count1_codes[s][k].code << ones);
            d.count1_len[s][k] = static_cast<uint8_t>(tables::count1_codes[s][k].len + ones);
        }
        HuffmanRecord& r = d.records[32 + s];
        r.row_len = 16;
        r.codes = d.count1_code[s].data();
        r.lengths = d.count1_len[s].data();
    }
    for (int pattern = 0; pattern < 16; ++pattern) {
        const int k = ((pattern & 1) << 3) | ((pattern & 2) << 1) | ((pattern & 4) >> 1) | (pattern >> 3);
        d.count1_packed[pattern] = d.count1_len[0][k] | (uint32_t{d.count1_len[1][k]} << 16);
    }
    for (int k = 0; k < 4; ++k) d.packed1[k] = d.lengths[1][k];
    for (int k = 0; k < 9; ++k)
        d.packed23[k] = (uint32_t{d.lengths[2][k]} << 16) | d.lengths[3][k];
    for (int k = 0; k < 16; ++k)
        d.packed56[k] = (uint32_t{d.lengths[5][k]} << 16) | d.lengths[6][k];
    for (int k = 0; k < 256; ++k)
        d.packed1624[k] = (uint32_t{d.lengths[16][k]} << 16) | d.lengths[24][k];
    auto pack3 = [&](auto* out, int t, int field) {
        using Entry = std::remove_reference_t<decltype(*out)>;
        const int n = d.records[t].row_len * d.records[t].row_len;
        for (int k = 0; k < n; ++k)
            out[k] = Entry{d.records[t].lengths[k]} | (Entry{d.records[t + 1].lengths[k]} << field) |
                     (Entry{d.records[t + 2].lengths[k]} << 2 * field);
    };
    pack3(d.packed789.data(), 7, 10);
    pack3(d.packed101112.data(), 10, 10);
    pack3(d.packed131415.data(), 13, 21);
    for (int width = 0; width < 14; ++width) {
        int a = 24, b = 16;
        while (d.records[a].linbits < width) ++a;
        while (d.records[b].linbits < width) ++b;
        d.escape24[width] = static_cast<uint8_t>(a);
        d.escape16[width] = static_cast<uint8_t>(b);
    }
    return d;
}

const DerivedTables& derived() {
    static const DerivedTables d = build_tables();
    return d;
}

// Table-choice kernels by the largest value of a region.
using ChooseKernel = int (*)(const DerivedTables&, const int*, const int*, int, int&);

int choose_table1(const DerivedTables& d, const int* ix, const int* end, int, int& bits) {
    bits += static_cast<int>(d.kernels->pair_cost32(ix, end, 2, d.packed1.data()));
    return 1;
}

int choose_table_from2(const DerivedTables& d, const int* ix, const int* end, int max, int& bits) {
    int t;
    uint32_t sum;
    if (max == 2) {
        t = 2;
        sum = d.kernels->pair_cost32(ix, end, 3, d.packed23.data());
    } else {
        t = 5;
        sum = d.kernels->pair_cost32(ix, end, 4, d.packed56.data());
    }
    const int s0 = static_cast<int>(sum >> 16);
    const int s1 = static_cast<int>(sum & 0xffff);
    if (s1 < s0) {
        bits += s1;
        return t + 1;
    }
    bits += s0;
    return t;
}

// The three sums of the triple starting at table t (7, 10 or 13) over the
// pairs of [ix, end). The largest tables are too big for registers: their
// 64-bit entries are summed as loaded. (Gathering them ran no faster.)
std::array<int, 3> triple_sums(const DerivedTables& d, int t, const int* ix, const int* end) {
    uint64_t sum = 0;
    if (t == 13) {
        for (; ix < end; ix += 2) sum += d.packed131415[static_cast<std::size_t>(ix[0] * 16 + ix[1])];
    } else {
        sum =
            d.kernels->triple_cost(ix, end, d.records[t].row_len, t == 7 ? d.packed789.data() : d.packed101112.data());
    }
    constexpr uint64_t kField = (uint64_t{1} << 21) - 1;
    return {static_cast<int>(sum & kField), static_cast<int>((sum >> 21) & kField), static_cast<int>(sum >> 42)};
}

int choose_table_from3(const DerivedTables& d, const int* ix, const int* end, int max, int& bits) {
    const int t = max <= 5 ? 7 : (max <= 7 ? 10 : 13);
    const auto [s0, s1, s2] = triple_sums(d, t, ix, end);
    int choice = t;
    int best = s0;
    if (s1 < best) {
        choice = t + 1;
        best = s1;
    }
    if (s2 < best) {
        choice = t + 2;
        best = s2;
    }
    bits += best;
    return choice;
}

// The escape tables that code a largest value max (16 or more): the first of
// 24-31 and the first of 16-23 with enough linbits.
struct EscapePair {
    int a, b;
};
EscapePair escape_pair(const DerivedTables& d, int max) {
    const auto width = std::bit_width(static_cast<unsigned>(max - 15));
    return {d.escape24[width], d.escape16[width]};
}

int choose_table_esc(const DerivedTables& d, const int* ix, const int* end, int max, int& bits) {
    const auto [a, b] = escape_pair(d, max);
    const uint32_t lin = (static_cast<uint32_t>(d.records[b].linbits) << 16) |
                         static_cast<uint32_t>(d.records[a].linbits);
    int big = 0;
    uint32_t sum = d.kernels->escape_cost(ix, end, d.packed1624.data(), big);
    sum += static_cast<uint32_t>(big) * lin;
    const int sb = static_cast<int>(sum >> 16);
    const int sa = static_cast<int>(sum & 0xffff);
    if (sa >= sb) {
        bits += sb;
        return b;
    }
    bits += sa;
    return a;
}

constexpr ChooseKernel kChooseByMax[16] = {
    nullptr,           choose_table1,     choose_table_from2, choose_table_from2,
    choose_table_from3, choose_table_from3, choose_table_from3, choose_table_from3,
    choose_table_from3, choose_table_from3, choose_table_from3, choose_table_from3,
    choose_table_from3, choose_table_from3, choose_table_from3, choose_table_from3,
};

// The largest-value scan is the bulk of the work here (a kernel: in wide
// registers where the processor has them).
int select_table(const DerivedTables& d, const int* ix, const int* end, int& bits) {
    const int max = d.kernels->largest_value(ix, end);
    if (max > kMaxQuantValue) {
        bits = kLargeBits;
        return -1;
    }
    if (max == 0) return 0;
    if (max < 16) return kChooseByMax[max](d, ix, end, max, bits);
    return choose_table_esc(d, ix, end, max, bits);
}

// The cheaper count1 table of a packed length sum; returns its cost.
int cheaper_count1(uint32_t sum, int& table) {
    const int a = static_cast<int>(sum & 0xffff);
    const int b = static_cast<int>(sum >> 16);
    table = b < a ? 1 : 0;
    return b < a ? b : a;
}

// Count1 cost of the quadruples in [from, to) (to - from a multiple of 4),
// counted from the top down; returns the cheaper sum and sets the table.
int count1_bits(const DerivedTables& d, const int* ix, int from, int to, int& table) {
    uint32_t sum = 0;
    for (int i = to; i > from; i -= 4) sum += d.count1_packed[count1_pattern(ix + i - 4)];
    return cheaper_count1(sum, table);
}

// The layout fields of a granule that the region-split search varies.
struct Layout {
    int part2_3_length, big_values, count1_end, count1table_select, count1_cost;
    int region0_count, region1_count;
    std::array<int, 3> table_select;
};

Layout layout_of(const GranuleInfo& gi) {
    return Layout{gi.part2_3_length, gi.big_values,    gi.count1_end,    gi.count1table_select,
                  gi.count1_cost,    gi.region0_count, gi.region1_count, gi.table_select};
}

void apply_layout(GranuleInfo& gi, const Layout& l) {
    gi.part2_3_length = l.part2_3_length;
    gi.big_values = l.big_values;
    gi.count1_end = l.count1_end;
    gi.count1table_select = l.count1table_select;
    gi.count1_cost = l.count1_cost;
    gi.region0_count = l.region0_count;
    gi.region1_count = l.region1_count;
    gi.table_select = l.table_select;
}

// Huffman costs of a granule's spectrum per scalefactor band, filled on
// demand. The region-split search prices a few hundred ranges of whole bands
// (plus the part of a band below big_values); summing band costs gives the
// same integers as scanning each range.
class BandCoster {
public:
    BandCoster(const DerivedTables& d, const int* ix, const int* bounds, int bigv)
        : d_(d), ix_(ix), bounds_(bounds) {
        tail_.lo = -1;
        for (int b = 0; b < kLongBands && bounds[b + 1] <= bigv; ++b) {
            init_segment(seg_[b], bounds[b], bounds[b + 1]);
            full_ = b + 1;
        }
        suffix_max_[full_] = 0;
        for (int b = full_ - 1; b >= 0; --b) suffix_max_[b] = std::max(suffix_max_[b + 1], seg_[b].max);
    }

    // Largest value of whole band b.
    int band_max(int b) const { return seg_[b].max; }

    // select over bands [first, last) whose largest value the caller kept.
    int select_known(int first, int last, int max, int& bits) { return choose(first, last, false, max, bits); }

    // select_table over [bounds[first], end): whole bands, then the rest.
    int select_to(int first, int end, int& bits) {
        // The whole bands below end are the same for every first.
        if (end != whole_end_) {
            whole_end_ = end;
            whole_ = 0;
            while (whole_ < full_ && bounds_[whole_ + 1] <= end) ++whole_;
        }
        const int last = std::max(first, whole_);
        const bool tail = bounds_[last] < end;
        if (tail && (tail_.lo != bounds_[last] || tail_.hi != end))
            init_segment(tail_, bounds_[last], end);
        int max = tail ? tail_.max : 0;
        if (last == full_) {
            max = std::max(max, suffix_max_[first]);
        } else {
            for (int b = first; b < last; ++b) max = std::max(max, seg_[b].max);
        }
        return choose(first, last, tail, max, bits);
    }

private:
    // Table classes by the largest value: 1; 2-3; 5-6; 7-9; 10-12; 13-15; escape.
    static constexpr int kClasses = 7;
    struct Segment {
        int lo = 0, hi = 0, max = 0;
        unsigned have = 0;  // bit per class whose sums are filled
        std::array<std::array<int, 3>, kClasses> sums;  // valid where `have` says
    };

    void init_segment(Segment& s, int lo, int hi) {
        s.lo = lo;
        s.hi = hi;
        s.have = 0;
        int m = 0;
        for (int i = lo; i < hi; ++i) m = std::max(m, ix_[i]);
        s.max = m;
    }

    static int class_of(int max) {
        static constexpr int8_t kClassOf[16] = {0, 0, 1, 2, 3, 3, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5};
        return max < 16 ? kClassOf[max] : 6;
    }

    // The length sums the kernels of class `cls` compare, over one segment.
    const std::array<int, 3>& sums(Segment& s, int cls) {
        if ((s.have >> cls) & 1) return s.sums[cls];
        s.have |= 1u << cls;
        auto& out = s.sums[cls];
        out = {0, 0, 0};
        const int* p = ix_ + s.lo;
        const int* end = ix_ + s.hi;
        if (cls == 6) {
            int n15 = 0;
            const uint32_t sum = d_.kernels->escape_cost(p, end, d_.packed1624.data(), n15);
            out = {static_cast<int>(sum >> 16), static_cast<int>(sum & 0xffff), n15};
            return out;
        }
        if (cls >= 3) {
            out = triple_sums(d_, cls == 3 ? 7 : (cls == 4 ? 10 : 13), p, end);
            return out;
        }
        if (cls == 0) {
            out[0] = static_cast<int>(d_.kernels->pair_cost32(p, end, 2, d_.packed1.data()));
            return out;
        }
        const uint32_t sum = cls == 1 ? d_.kernels->pair_cost32(p, end, 3, d_.packed23.data())
                                      : d_.kernels->pair_cost32(p, end, 4, d_.packed56.data());
        out[0] = static_cast<int>(sum >> 16);
        out[1] = static_cast<int>(sum & 0xffff);
        return out;
    }

    // Running sums of a class over the whole bands, so a band range costs a
    // subtraction.
    const std::array<std::array<int, 3>, kLongBands + 1>& prefix(int cls) {
        auto& pre = prefix_[cls];
        if ((prefix_have_ >> cls) & 1) return pre;
        prefix_have_ |= 1u << cls;
        // A band holding larger values than the class codes never lies in a
        // range of that class: it adds nothing (its lines would index past
        // the class's tables).
        static constexpr int kClassMax[kClasses] = {1, 2, 3, 5, 7, 15, kMaxQuantValue};
        pre[0] = {0, 0, 0};
        for (int b = 0; b < full_; ++b) {
            pre[b + 1] = pre[b];
            if (seg_[b].max > kClassMax[cls]) continue;
            const auto& v = sums(seg_[b], cls);
            for (int k = 0; k < 3; ++k) pre[b + 1][k] += v[k];
        }
        return pre;
    }

    // The choice of the scanning kernels, from the sums of the segments.
    int choose(int first, int last, bool tail, int max, int& bits) {
        if (max > kMaxQuantValue) {
            bits = kLargeBits;
            return -1;
        }
        if (max == 0) return 0;
        const int cls = class_of(max);
        const auto& pre = prefix(cls);
        int s[3];
        for (int k = 0; k < 3; ++k) s[k] = pre[last][k] - pre[first][k];
        if (tail) {
            const auto& v = sums(tail_, cls);
            for (int k = 0; k < 3; ++k) s[k] += v[k];
        }
        switch (cls) {
            case 0:
                bits += s[0];
                return 1;
            case 1:
            case 2: {
                const int t = cls == 1 ? 2 : 5;
                if (s[1] < s[0]) {
                    bits += s[1];
                    return t + 1;
                }
                bits += s[0];
                return t;
            }
            case 6: {
                const auto [a, b] = escape_pair(d_, max);
                const int sb = s[0] + s[2] * d_.records[b].linbits;
                const int sa = s[1] + s[2] * d_.records[a].linbits;
                if (sa >= sb) {
                    bits += sb;
                    return b;
                }
                bits += sa;
                return a;
            }
            default: {
                const int t = cls == 3 ? 7 : (cls == 4 ? 10 : 13);
                int choice = t;
                int best = s[0];
                if (s[1] < best) {
                    choice = t + 1;
                    best = s[1];
                }
                if (s[2] < best) {
                    choice = t + 2;
                    best = s[2];
                }
                bits += best;
                return choice;
            }
        }
    }

    const DerivedTables& d_;
    const int* ix_;
    const int* bounds_;
    int full_ = 0;  // bands lying wholly below big_values
    int whole_end_ = -1, whole_ = 0;              // select_to's last end and its whole bands
    std::array<int, kLongBands + 1> suffix_max_;  // largest value of bands [b, full_)
    std::array<Segment, kLongBands> seg_;  // the first full_ are set
    Segment tail_;  // lo = -1 until a range below big_values needs it
    unsigned prefix_have_ = 0;  // bit per class whose running sums are filled
    // Filled per class on first use only: a search reads few of them.
    std::array<std::array<std::array<int, 3>, kLongBands + 1>, kClasses> prefix_;
};

// Best region-0/region-1 split per sum k = r0 + r1, for region-1 ends below bigv.
struct SplitCandidates {
    std::array<int, 23> bits;
    std::array<int, 23> r0;
    std::array<int, 23> t0;
    std::array<int, 23> t1;
};

void split_candidates_init(BandCoster& cost, const int* bounds, int bigv, SplitCandidates& c) {
    c.bits.fill(kLargeBits);
    c.r0.fill(0);
    c.t0.fill(0);
    c.t1.fill(0);
    int max0 = 0;  // of region 0, then of region 1, as they grow by a band
    for (int r0 = 0; r0 < 16; ++r0) {
        const int a1 = bounds[r0 + 1];
        if (a1 >= bigv) break;
        max0 = std::max(max0, cost.band_max(r0));
        int r0bits = 0;
        const int t0 = cost.select_known(0, r0 + 1, max0, r0bits);
        int max1 = 0;
        for (int r1 = 0; r1 < 8; ++r1) {
            const int a2 = bounds[r0 + r1 + 2];
            if (a2 >= bigv) break;
            max1 = std::max(max1, cost.band_max(r0 + r1 + 1));
            int bits = r0bits;
            const int t1 = cost.select_known(r0 + 1, r0 + r1 + 2, max1, bits);
            if (c.bits[r0 + r1] > bits) {
                c.bits[r0 + r1] = bits;
                c.r0[r0 + r1] = r0;
                c.t0[r0 + r1] = t0;
                c.t1[r0 + r1] = t1;
            }
        }
    }
}

// Tries every region-2 start for the layout `trial`; takes the cheapest into gi.
void split_region2(BandCoster& cost, const int* bounds, const SplitCandidates& c,
                   const Layout& trial, GranuleInfo& gi) {
    const int bigv = trial.big_values;
    for (int r2 = 2; r2 < 23; ++r2) {
        const int a2 = bounds[r2];
        if (a2 >= bigv) break;
        int bits = c.bits[r2 - 2] + trial.count1_cost;
        if (gi.part2_3_length <= bits) break;
        const int t2 = cost.select_to(r2, bigv, bits);
        if (gi.part2_3_length <= bits) continue;
        Layout l = trial;
        l.part2_3_length = bits;
        l.region0_count = c.r0[r2 - 2];
        l.region1_count = r2 - 2 - l.region0_count;
        l.table_select = {c.t0[r2 - 2], c.t1[r2 - 2], t2};
        apply_layout(gi, l);
    }
}

// The subdivision preferred for a big-values region ending in long band j.
constexpr uint8_t kSubdivide[22][2] = {
    {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 1}, {1, 1}, {1, 1}, {1, 2}, {2, 2}, {2, 3}, {2, 3},
    {3, 4}, {3, 4}, {3, 4}, {4, 5}, {4, 5}, {4, 6}, {5, 6}, {5, 6}, {5, 7}, {6, 7}, {6, 7},
};

constexpr int kMaxRangeMpeg2[6][4] = {
    {15, 15, 7, 7}, {15, 15, 7, 0}, {7, 3, 0, 0}, {15, 31, 31, 0}, {7, 7, 7, 0}, {3, 3, 0, 0},
};
constexpr int kBitWidth[16] = {0, 1, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4};

}  // namespace

const int scalefac_bits_long[16] = {0, 10, 20, 30, 33, 21, 31, 41, 32, 42, 52, 43, 53, 63, 64, 74};
const int scalefac_bits_short[16] = {0,  18, 36, 54, 54,  36,  54,  72,
                                     54, 72, 90, 72, 90, 108, 108, 126};
const int scalefac_bits_mixed[16] = {0,  18, 36, 54, 51,  35,  53,  71,
                                     52, 70, 88, 69, 87, 105, 104, 122};

const std::array<HuffmanRecord, 34>& huffman_records() { return derived().records; }

void build_region_table(const ScalefactorBandTable& bands, RegionSplitTable& table) {
    const auto& lb = bands.long_bounds;
    table[0] = RegionSplit{};
    for (int i = 2; i <= 576; i += 2) {
        int j = 0;
        while (j < 21 && lb[j + 1] < i) ++j;
        // j: the first band whose upper boundary reaches i.
        int r0 = kSubdivide[j][0];
        int r1 = kSubdivide[j][1];
        int v = r0;
        while (v >= 0 && lb[v + 1] > i) --v;
        if (v >= 0) r0 = v;
        v = r1;
        while (v >= 0 && lb[r0 + v + 2] > i) --v;
        if (v >= 0) r1 = v;
        table[i / 2].region0_count = static_cast<uint8_t>(r0);
        table[i / 2].region1_count = static_cast<uint8_t>(r1);
    }
    for (int i = 0; i <= 576; i += 2) {
        int j = 0;
        while (j < 22 && lb[j] < i) ++j;
        table[i / 2].count1_band = static_cast<uint8_t>(j);
    }
}

int select_huffman_table(const int* values, const int* end, int& bits) {
    return select_table(derived(), values, end, bits);
}

namespace {

// One past the last pair below i (even) holding a nonzero value, 0 when none
// does. The run of zeros above the spectrum is often long: eight lines at a
// time first.
int nonzero_pairs_end(const int* ix, int i) {
    while (i >= 8) {
#ifdef TUVO_HAVE_SSE2
        const __m128i any = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ix + i - 8)),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(ix + i - 4)));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(any, _mm_setzero_si128())) != 0xffff) break;
#else
        int any = 0;
        for (int k = 1; k <= 8; ++k) any |= ix[i - k];
        if (any != 0) break;
#endif
        i -= 8;
    }
    while (i > 1 && (ix[i - 1] | ix[i - 2]) == 0) i -= 2;
    return i;
}

// Lines [lo, hi) that may differ from the last count's values (empty: none).
struct ChangedLines {
    int lo = 0, hi = kGranuleLines;
    bool misses(int a, int b) const { return b <= lo || a >= hi; }
};

// select_table over lines [lo, hi) as region `slot`, taken from the cache when
// it holds that region counted from the same values: found so by the last
// count with none of its lines changed since, or by comparing them. The cached
// regions never overlap, so `counted` holds the values of each.
int select_region(const DerivedTables& d, const int* ix, int lo, int hi, HuffmanCache& cache, int slot,
                  const ChangedLines& changed, int& bits) {
    const auto bytes = static_cast<std::size_t>(hi - lo) * sizeof(int);
    int* counted = cache.counted.data();
    HuffmanCache::Region& same = cache.region[static_cast<std::size_t>(slot)];
    const bool same_lines = same.lo == lo && same.hi == hi;
    const bool unchanged = same.checked + 1 == cache.counts && changed.misses(lo, hi);
    if (same_lines && (unchanged || std::memcmp(ix + lo, counted + lo, bytes) == 0)) {
        same.checked = cache.counts;
        if (same.table < 0) bits = kLargeBits;
        else bits += same.bits;
        return same.table;
    }
    int cost = 0;
    const int table = select_table(d, ix + lo, ix + hi, cost);
    if (table < 0) bits = kLargeBits;
    else bits += cost;
    if (!same_lines)
        for (HuffmanCache::Region& r : cache.region)
            if (r.lo < hi && lo < r.hi) r.lo = r.hi = 0;
    std::memcpy(counted + lo, ix + lo, bytes);
    same = {lo, hi, table, cost, cache.counts};
    return table;
}

// Only where the loop amplifies a band or two per trial do most regions keep
// their values between counts; elsewhere comparing them costs more than it saves.
bool keeps_regions(const CodingView& st) { return st.cfg.noise_shaping_amplification == 2; }

// count_quantized_bits of values that differ from the last count's through
// the same cache in `changed` at most.
int count_bits(const CodingView& st, GranuleInfo& gi, QuantCache* cache, const ChangedLines& changed) {
    const DerivedTables& d = derived();
    const int* ix = gi.quantized.data();
    const auto& lb = st.quant.band_table.long_bounds;
    if (cache != nullptr) {
        cache->count1_band = 0;
        ++cache->huffman.counts;
    }

    int i = nonzero_pairs_end(ix, std::min(576, (gi.last_nonzero + 2) & ~1));
    gi.count1_end = i;

    uint32_t count1_sum = 0;
    i = d.kernels->count1_run(ix, i, d.count1_packed.data(), count1_sum);
    int bits = cheaper_count1(count1_sum, gi.count1table_select);
    gi.count1_cost = bits;
    gi.big_values = i;
    gi.table_select = {0, 0, 0};
    if (i == 0) return bits;

    int a1, a2;
    if (gi.block_type == 2) {
        a1 = 3 * st.quant.band_table.short_bounds[3];
        if (a1 > i) a1 = i;
        a2 = i;
    } else if (gi.block_type != 0) {
        gi.region0_count = 7;
        gi.region1_count = 13;
        a1 = lb[7 + 1];
        if (a1 > i) a1 = i;
        a2 = i;
    } else {
        const RegionSplit rs = st.region_split[i / 2];
        gi.region0_count = rs.region0_count;
        gi.region1_count = rs.region1_count;
        a1 = lb[rs.region0_count + 1];
        a2 = lb[rs.region0_count + rs.region1_count + 2];
    }
    a1 = std::min(a1, i);
    a2 = std::min(a2, i);
    HuffmanCache* regions = cache != nullptr && keeps_regions(st) ? &cache->huffman : nullptr;
    if (regions != nullptr) {
        if (a2 < i) gi.table_select[2] = select_region(d, ix, a2, i, *regions, 2, changed, bits);
        if (a1 > 0) gi.table_select[0] = select_region(d, ix, 0, a1, *regions, 0, changed, bits);
        if (a2 > a1) gi.table_select[1] = select_region(d, ix, a1, a2, *regions, 1, changed, bits);
    } else {
        if (a2 < i) gi.table_select[2] = select_table(d, ix + a2, ix + i, bits);
        if (a1 > 0) gi.table_select[0] = select_table(d, ix, ix + a1, bits);
        if (a2 > a1) gi.table_select[1] = select_table(d, ix + a1, ix + a2, bits);
    }

    if (st.cfg.huffman_search == 2) {
        gi.part2_3_length = bits;
        search_region_split(st, gi);
        bits = gi.part2_3_length;
    }

    if (cache != nullptr && gi.block_type == 0) cache->count1_band = st.region_split[gi.big_values / 2].count1_band;
    return bits;
}

}  // namespace

int count_quantized_bits(const CodingView& st, GranuleInfo& gi, QuantCache* cache) {
    return count_bits(st, gi, cache, ChangedLines{});
}

namespace {

// Lines of the entries marked for half steps that fall below the half-step
// threshold become 0. An entry kept from the last count, which cleared it at
// the same threshold, holds the same lines: they are cleared already. Lines
// past the quantized pairs are 0 whatever the pass does. Returns the lines it
// may have changed.
ChangedLines clear_half_steps(const CodingView& st, const float* mag34, GranuleInfo& gi, uint64_t kept,
                              QuantCache* cache) {
    const int gain = std::clamp(gi.global_gain + gi.scalefac_scale, 0, 256);
    const uint64_t marks = st.quant.search[st.channel].half_step_bands & ((uint64_t{1} << gi.sfb_count) - 1);
    uint64_t todo = marks;
    if (cache != nullptr) {
        if (cache->half_step_gain == gain) todo &= ~(kept & cache->half_step_cleared);
        cache->half_step_gain = gain;
        cache->half_step_cleared = marks;
    }
    const float threshold = 0.634521682242439f / inv_gain_table[gain];
    const int end = pairs_through(gi.last_nonzero, 0);
    int* q = gi.quantized.data();
    // Runs of consecutive entries to clear, lines [lo, hi) each. With a cache
    // the entry offsets are its layout, whose top entry ends at `end`: the
    // entries above hold no lines to clear.
    const int* start = cache != nullptr ? cache->layout_start.data() : nullptr;
    const int top = cache != nullptr ? cache->layout_top : 0;
    int sfb = 0, lo = 0;
    ChangedLines changed{kGranuleLines, 0};
    while (todo != 0) {
        const int first = std::countr_zero(todo);
        int hi;
        if (start != nullptr) {
            if (first > top) break;
            sfb = first + std::countr_one(todo >> first);
            lo = start[first];
            hi = start[std::min(sfb, top + 1)];
        } else {
            for (; sfb < first; ++sfb) lo += gi.band_width[sfb];
            hi = lo;
            for (; sfb < 64 && ((todo >> sfb) & 1) != 0; ++sfb) hi += gi.band_width[sfb];
        }
        todo &= sfb < 64 ? ~uint64_t{0} << sfb : 0;
        // Branch-free select: which lines fall below is unpredictable.
        const int stop = std::min(hi, end);
        int k = lo;
#ifdef TUVO_HAVE_SSE2
        for (; k + 4 <= stop; k += 4) {
            const __m128 below = _mm_cmplt_ps(_mm_loadu_ps(mag34 + k), _mm_set1_ps(threshold));
            auto* lines = reinterpret_cast<__m128i*>(q + k);
            _mm_storeu_si128(lines, _mm_andnot_si128(_mm_castps_si128(below), _mm_loadu_si128(lines)));
        }
#endif
        for (; k < stop; ++k) q[k] = mag34[k] < threshold ? 0 : q[k];
        changed.lo = std::min(changed.lo, lo);
        changed.hi = hi;
        lo = hi;
    }
    return changed;
}

}  // namespace

int quantize_and_count(const CodingView& st, const float* mag34, GranuleInfo& gi, QuantCache* cache) {
    const float step = inv_gain_table[std::clamp(gi.global_gain, 0, 256)];
    if (gi.mag34_max > static_cast<float>(kMaxQuantValue) / step) return kLargeBits;

    const uint64_t kept = quantize_bands(st, mag34, gi, cache);
    // Only the entries written differ from the last count's values (the top
    // entry's zeros above it too), and what the half-step pass clears.
    ChangedLines changed;
    if (cache != nullptr && keeps_regions(st)) {
        const int top = cache->layout_top;
        const uint64_t written = ~kept & ((uint64_t{2} << top) - 1);
        const int highest = 63 - std::countl_zero(written);
        changed = written == 0 ? ChangedLines{kGranuleLines, 0}
                               : ChangedLines{cache->layout_start[std::countr_zero(written)],
                                              highest == top ? kGranuleLines : cache->layout_start[highest + 1]};
    }
    if ((st.cfg.noise_shaping_refine & 2) != 0) {
        const ChangedLines cleared = clear_half_steps(st, mag34, gi, kept, cache);
        if (cleared.lo < cleared.hi) changed = {std::min(changed.lo, cleared.lo), std::max(changed.hi, cleared.hi)};
    }
    return count_bits(st, gi, cache, changed);
}

void search_region_split(const CodingView& st, GranuleInfo& gi) {
    if (gi.block_type == 2 && st.cfg.granules_per_frame == 1) return;
    const DerivedTables& d = derived();
    const int* ix = gi.quantized.data();
    const int* lb = st.quant.band_table.long_bounds.data();

    SplitCandidates c;
    BandCoster cost(d, ix, lb, gi.block_type == 0 ? gi.big_values : 0);
    if (gi.block_type == 0) {
        split_candidates_init(cost, lb, gi.big_values, c);
        split_region2(cost, lb, c, layout_of(gi), gi);
    }

    int i = gi.big_values;
    if (i == 0 || (ix[i - 2] | ix[i - 1]) > 1) return;
    i = gi.count1_end + 2;
    if (i > 576) return;

    Layout trial = layout_of(gi);
    trial.count1_end = i;
    const int new_bigv = gi.big_values - 2;
    trial.count1_cost = count1_bits(d, ix, new_bigv, i, trial.count1table_select);
    trial.big_values = new_bigv;

    if (gi.block_type == 0) {
        split_region2(cost, lb, c, trial, gi);
    } else {
        trial.part2_3_length = trial.count1_cost;
        const int a1 = std::min(lb[7 + 1], new_bigv);
        trial.table_select[0] = 0;
        if (a1 > 0) trial.table_select[0] = select_table(d, ix, ix + a1, trial.part2_3_length);
        trial.table_select[1] = 0;
        if (new_bigv > a1)
            trial.table_select[1] = select_table(d, ix + a1, ix + new_bigv, trial.part2_3_length);
        if (gi.part2_3_length > trial.part2_3_length) apply_layout(gi, trial);
    }
}

namespace {

// Bit widths of the largest scalefactor of a half that matter: 0..4, and 5 for
// more than any slen codes.
constexpr int kWidths = 6;
using CompressChoice = std::array<std::array<int8_t, kWidths>, kWidths>;

// Scalefactor cost by scalefac_compress of long, short and mixed blocks.
const int* const kScalefacBits[3] = {scalefac_bits_long, scalefac_bits_short, scalefac_bits_mixed};

// The cheapest scalefac_compress (the first of equal cost) whose slen fit
// the two halves' bit widths, -1 where none does; per kScalefacBits table.
const CompressChoice& cheapest_compress(int table) {
    static const auto choices = [] {
        std::array<CompressChoice, 3> t{};
        const auto& costs = kScalefacBits;
        for (int c = 0; c < 3; ++c)
            for (int w1 = 0; w1 < kWidths; ++w1)
                for (int w2 = 0; w2 < kWidths; ++w2) {
                    int best = -1;
                    for (int k = 0; k < 16; ++k)
                        if (w1 <= tables::slen1[k] && w2 <= tables::slen2[k] &&
                            (best < 0 || costs[c][k] < costs[c][best]))
                            best = k;
                    t[c][w1][w2] = static_cast<int8_t>(best);
                }
        return t;
    }();
    return choices[table];
}

}  // namespace

int count_scalefactor_bits(GranuleInfo& gi) {
    auto& sf = gi.scalefac;
    const int table = gi.block_type != 2 ? 0 : (gi.mixed_block_flag ? 2 : 1);
    if (gi.block_type != 2) {
        if (!gi.preflag) {
            int b = 11;
            while (b < 21 && sf[b] >= tables::pretab[b]) ++b;
            if (b == 21) {
                gi.preflag = 1;
                for (b = 11; b < 21; ++b) sf[b] -= tables::pretab[b];
            }
        }
    }
    int max1 = 0, max2 = 0;
    for (int k = 0; k < gi.sfb_split; ++k) max1 = std::max(max1, sf[k]);
    for (int k = gi.sfb_split; k < gi.sfb_count; ++k) max2 = std::max(max2, sf[k]);

    const auto width = [](int max) {
        return std::min(static_cast<int>(std::bit_width(static_cast<unsigned>(max))), kWidths - 1);
    };
    const int k = cheapest_compress(table)[width(max1)][width(max2)];
    gi.part2_length = k < 0 ? kLargeBits : kScalefacBits[table][k];
    if (k >= 0) gi.scalefac_compress = k;
    return k < 0;
}

int count_scalefactor_bits_mpeg2(const CodingView&, GranuleInfo& gi) {
    const int table = gi.preflag ? 2 : 0;
    const int row = gi.block_type == 2 ? 1 : 0;
    const int* part = tables::mpeg2_nsfb[table][row];
    int maxv[4] = {0, 0, 0, 0};
    int entry = 0;
    for (int p = 0; p < 4; ++p) {
        // Short rows count entries (bands x 3 windows), so entries run in order.
        for (int k = 0; k < part[p] && entry < kSfbEntries; ++k, ++entry)
            maxv[p] = std::max(maxv[p], gi.scalefac[entry]);
    }
    int over = 0;
    for (int p = 0; p < 4; ++p)
        if (maxv[p] > kMaxRangeMpeg2[table][p]) ++over;
    if (over != 0) return over;

    gi.sfb_partition = part;
    for (int p = 0; p < 4; ++p) gi.slen[p] = kBitWidth[maxv[p]];
    if (table == 2)
        gi.scalefac_compress = 500 + 3 * gi.slen[0] + gi.slen[1];
    else
        gi.scalefac_compress = 80 * gi.slen[0] + 16 * gi.slen[1] + 4 * gi.slen[2] + gi.slen[3];
    gi.part2_length = 0;
    for (int p = 0; p < 4; ++p) gi.part2_length += gi.slen[p] * part[p];
    return 0;
}

void compute_scfsi(int ch, SideInfo& side) {
    GranuleInfo& g1 = side.granules[1][ch];
    const GranuleInfo& g0 = side.granules[0][ch];
    const int* start = tables::scfsi_band_start;
    for (int g = 0; g < 4; ++g) {
        int b = start[g];
        while (b < start[g + 1] && (g0.scalefac[b] == g1.scalefac[b] || g1.scalefac[b] < 0)) ++b;
        if (b == start[g + 1]) {
            for (b = start[g]; b < start[g + 1]; ++b) g1.scalefac[b] = -1;
            side.scfsi[ch][g] = 1;
        }
    }
    int c1 = 0, max1 = 0, c2 = 0, max2 = 0;
    for (int b = 0; b < 11; ++b) {
        if (g1.scalefac[b] == -1) continue;
        ++c1;
        max1 = std::max(max1, g1.scalefac[b]);
    }
    for (int b = 11; b < 21; ++b) {
        if (g1.scalefac[b] == -1) continue;
        ++c2;
        max2 = std::max(max2, g1.scalefac[b]);
    }
    for (int k = 0; k < 16; ++k) {
        if (max1 < (1 << tables::slen1[k]) && max2 < (1 << tables::slen2[k])) {
            const int c = tables::slen1[k] * c1 + tables::slen2[k] * c2;
            if (g1.part2_length > c) {
                g1.part2_length = c;
                g1.scalefac_compress = k;
            }
        }
    }
}

void store_best_scalefactors(const CodingView& st, int gr, int ch, SideInfo& side) {
    GranuleInfo& gi = side.granules[gr][ch];
    auto& sf = gi.scalefac;
    const bool mpeg1 = st.cfg.granules_per_frame == 2;
    int recalc = 0;

    int j = 0;
    for (int k = 0; k < gi.sfb_count; ++k) {
        const int width = gi.band_width[k];
        bool zero = true;
        for (int l = j; l < j + width && l < 576; ++l)
            if (gi.quantized[l] != 0) {
                zero = false;
                break;
            }
        j += width;
        if (zero) {
            sf[k] = -2;
            recalc = 1;
        }
    }

    if (!gi.scalefac_scale && !gi.preflag) {
        int s = 0;
        for (int k = 0; k < gi.sfb_count; ++k)
            if (sf[k] > 0) s |= sf[k];
        if (s != 0 && (s & 1) == 0) {
            for (int k = 0; k < gi.sfb_count; ++k)
                if (sf[k] > 0) sf[k] >>= 1;
            gi.scalefac_scale = 1;
            recalc = 1;
        }
    }

    if (!gi.preflag && gi.block_type != 2 && mpeg1) {
        int b = 11;
        while (b < 21 && (sf[b] >= tables::pretab[b] || sf[b] == -2)) ++b;
        if (b == 21) {
            for (b = 11; b < 21; ++b)
                if (sf[b] > 0) sf[b] -= tables::pretab[b];
            gi.preflag = 1;
            recalc = 1;
        }
    }

    side.scfsi[ch] = {0, 0, 0, 0};
    if (mpeg1 && gr == 1 && side.granules[0][ch].block_type != 2 &&
        side.granules[1][ch].block_type != 2) {
        compute_scfsi(ch, side);
        recalc = 0;
    }

    for (int k = 0; k < gi.sfb_count; ++k)
        if (sf[k] == -2) sf[k] = 0;

    if (recalc) {
        if (mpeg1)
            count_scalefactor_bits(gi);
        else
            count_scalefactor_bits_mpeg2(st, gi);
    }
}

}  // namespace tuvo::enc
