// Huffman and scalefactor coding: bit counting, table choice, region split,
// scalefactor compression (MPEG-1 with scfsi, MPEG-2/2.5 partitions).
#pragma once
#include <array>
#include <cstdint>

namespace tuvo::enc {

struct EncoderConfig;
struct EncoderState;
struct QuantState;            // quantize.h
struct ScalefactorBandTable;  // quantize.h
struct GranuleInfo;  // quantize.h
struct SideInfo;     // quantize.h
struct QuantCache;   // quantize.h

// Bit count meaning "this granule cannot be coded".
constexpr int kLargeBits = 100000;
// Largest magnitude the escape tables can code (15 + 2^13 - 1).
constexpr int kMaxQuantValue = 8206;

// One Huffman record per table number 0..33 (32 = count1 A, 33 = count1 B).
// `lengths` include one sign bit per nonzero value of the pair/quadruple.
// Record 14 is table 16 used for values up to 15: lengths only, plus one bit
// per coordinate equal to 15 (the linbit that value costs in table 16).
struct HuffmanRecord {
    int row_len = 0;   // tables 1..15 (and 14): values per coordinate; 16 for 16..31
    int linbits = 0;   // tables 16..31
    int linmax = 0;    // 2^linbits - 1 for 16..31, else 0
    const uint16_t* codes = nullptr;   // codeword (count1: shifted left by the sign count)
    const uint8_t* lengths = nullptr;  // codeword length + sign bits
};

// Built once per process from the standard tables on first use.
const std::array<HuffmanRecord, 34>& huffman_records();

// Region split per even big-values count: index i / 2 for i = 0..576.
struct RegionSplit {
    uint8_t region0_count = 0;
    uint8_t region1_count = 0;
    uint8_t count1_band = 0;  // first long band starting at or above i (22: none)
};
using RegionSplitTable = std::array<RegionSplit, 289>;

// Fill the region-split table from the long band boundaries. Called once by
// the quantizer initialisation.
void build_region_table(const ScalefactorBandTable& bands, RegionSplitTable& table);

// What the Huffman coder and the quantizer read while coding a granule: the
// settled configuration, the quantizer's record (band table, the channel's
// half-step marks, kernel) and the region-split table. The rate-control loops
// make it from the whole state (the constructor from EncoderState is in state.h).
struct CodingView {
    const EncoderConfig& cfg;
    const QuantState& quant;
    const RegionSplitTable& region_split;
    int channel = 0;  // whose search state (QuantState::search) the granule uses
    CodingView(const EncoderConfig& c, const QuantState& q, const RegionSplitTable& r)
        : cfg(c), quant(q), region_split(r) {}
    inline CodingView(const EncoderState& st);
};

// Cheapest table for the pairs in [values, end); adds its cost to bits and
// returns the table number (14 = table 16 limited to 15). Returns -1 and sets
// bits to kLargeBits when a value exceeds kMaxQuantValue.
int select_huffman_table(const int* values, const int* end, int& bits);

// Region layout, tables and cost of an already quantized granule.
int count_quantized_bits(const CodingView& st, GranuleInfo& gi, QuantCache* cache);

// Quantize gi at its gains and scalefactors, then count. kLargeBits when
// some value would not be codable.
int quantize_and_count(const CodingView& st, const float* mag34, GranuleInfo& gi, QuantCache* cache);

// Exhaustive region-split search plus moving one pair into count1.
void search_region_split(const CodingView& st, GranuleInfo& gi);

// MPEG-1: choose scalefac_compress (may set preflag). Nonzero when the
// scalefactors cannot be coded.
int count_scalefactor_bits(GranuleInfo& gi);

// MPEG-2/2.5: choose the partition table, slen and scalefac_compress.
// Nonzero when the scalefactors cannot be coded (nothing changed then).
int count_scalefactor_bits_mpeg2(const CodingView& st, GranuleInfo& gi);

// Final scalefactor clean-up of a finished granule (gr, ch) of l3_side.
void store_best_scalefactors(const CodingView& st, int gr, int ch, SideInfo& side);

// MPEG-1 scalefactor sharing of granule 1 with granule 0 for channel ch.
void compute_scfsi(int ch, SideInfo& side);

// Scalefactor cost by scalefac_compress (MPEG-1): long, short, mixed.
extern const int scalefac_bits_long[16];
extern const int scalefac_bits_short[16];
extern const int scalefac_bits_mixed[16];

}  // namespace tuvo::enc
