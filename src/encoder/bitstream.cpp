// Frame formatter and output buffer.
#include "bitstream.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "config.h"
#include "frame_record.h"
#include "info_tag.h"
#include "messages.h"
#include "quantize.h"
#include "replaygain.h"
#include "reservoir.h"
#include "tuvo/decoder.h"
#include "tables/standard_tables.h"

namespace tuvo::enc {

namespace {

// Room for the byte being started plus a header slot inserted in front of it.
void ensure_room(BitBuffer& bs, int needed) {
    // needed is an index that has to be valid, not a size, so it must stay strictly below the
    // capacity.
    if (needed < bs.capacity) return;
    int cap = std::max(bs.capacity, kBitBufferCapacity);
    while (cap <= needed) cap *= 2;
    // Resizing keeps the bytes already written but can move them, so no pointer into data may be
    // held across this call.
    bs.data.resize(static_cast<size_t>(cap));
    bs.capacity = cap;
}

// Starts the next byte; a header that falls due goes in front of it.
inline void start_byte(BitBuffer& bs) {
    bs.bits_left = 8;
    ++bs.byte_index;
    const int sib = std::clamp(bs.header_bytes, 0, kMaxSideInfoBytes);
    // Covers the worst case, a whole header plus the data byte behind it, before anything is
    // stored.
    if (bs.byte_index + sib + 1 >= bs.capacity) [[unlikely]]
        ensure_room(bs, bs.byte_index + sib + 1);
    HeaderSlot& slot = bs.header_ring[static_cast<size_t>(bs.header_read)];
    // The comparison is for equality, so a due position has to coincide with the start of a byte;
    // a position that is stepped over would leave the header waiting.
    if (bs.total_bits == slot.write_at_bit) {
        std::memcpy(&bs.data[static_cast<size_t>(bs.byte_index)], slot.bytes.data(), static_cast<size_t>(sib));
        // The index moves past the header, so the new data byte lands right behind it. The
        // header's bits count in total_bits too, because due positions are measured in the
        // finished stream.
        bs.byte_index += sib;
        bs.total_bits += 8 * sib;
        bs.header_read = (bs.header_read + 1) & (kMaxHeaderBuf - 1);
    }
    // Later writes or their bits into this byte, so it must start at zero.
    bs.data[static_cast<size_t>(bs.byte_index)] = 0;
}

// The n bits (n <= 57) with the byte being filled as one big-endian word, when
// no header falls due at any byte they start and the word fits the buffer;
// false (nothing written) otherwise. Bytes past the last one written get zeros,
// which start_byte would write there anyway.
inline bool put_bits_in_word(BitBuffer& bs, uint64_t value, int n) {
    // Example: byte_index 10, bits_left 3 and n 12 give at 10, used 5, end_bit 17 and 2 new bytes.
    // Afterwards byte_index is 12 and bits_left is 7, as 3 + 8 + 1 bits went into bytes 10 to 12.
    const int partial = bs.bits_left != 0;
    const int at = bs.byte_index + 1 - partial;             // first byte the word covers
    const int used = 8 - bs.bits_left - 8 * (1 - partial);  // its bits already written
    const int end_bit = used + n;
    const int new_bytes = (end_bit - 1) / 8 + 1 - partial;
    // The first new byte starts at this total; headers go in front of new bytes only.
    const int first_start = bs.total_bits + bs.bits_left;
    const int due = bs.header_ring[static_cast<size_t>(bs.header_read)].write_at_bit;
    // One unsigned comparison tests first_start <= due < first_start + 8 * new_bytes, since a due
    // position already passed wraps to a huge number. With first_start 800 and 2 new bytes, 800 to
    // 815 send the caller to the slow loop.
    if (static_cast<unsigned>(due - first_start) < static_cast<unsigned>(8 * new_bytes)) return false;
    // The store below is a full 8 bytes wide, however few bits are meant. Near the end the slow
    // loop takes over, and it can enlarge the buffer.
    if (at + 8 > bs.capacity) return false;
    uint8_t* p = bs.data.data() + at;
    // At most 7 bits are in use beforehand, so n <= 57 keeps end_bit within 64 and the shift from
    // going negative.
    uint64_t word = (value & ((uint64_t{1} << n) - 1u)) << (64 - end_bit);
    // The store overwrites the partly filled byte, so its earlier bits are merged in at the top.
    if (partial) word |= uint64_t{*p} << 56;
    // Swapped so that the first bit of the stream ends up in the lowest address on a little-endian
    // machine.
    word = __builtin_bswap64(word);
    std::memcpy(p, &word, sizeof word);
    bs.byte_index = at + (end_bit - 1) / 8;
    bs.bits_left = 7 - (end_bit - 1) % 8;
    bs.total_bits += n;
    return true;
}

// Up to 57 bits of value, most significant first.
inline void put_bits(BitBuffer& bs, uint64_t value, int n) {
    if (n <= 0) return;  // zero-width scalefactors; the buffer may be empty
    // Bits that fit in the current byte start no new one, so no header can fall due here.
    if (n <= bs.bits_left) {
        bs.bits_left -= n;
        bs.data[static_cast<size_t>(bs.byte_index)] |=
            static_cast<uint8_t>((value & ((uint64_t{1} << n) - 1u)) << bs.bits_left);
        bs.total_bits += n;
        return;
    }
    if (put_bits_in_word(bs, value, n)) return;
    while (n > 0) {
        // May insert a header between two parts of the same value; a decoder takes the headers out
        // again when it joins the main data.
        if (bs.bits_left == 0) start_byte(bs);
        const int k = std::min(n, bs.bits_left);
        n -= k;
        bs.bits_left -= k;
        // n has already been lowered by k, so the shift brings down the highest bits not yet
        // written.
        const uint32_t part = static_cast<uint32_t>(value >> n) & ((1u << k) - 1u);
        bs.data[static_cast<size_t>(bs.byte_index)] |= static_cast<uint8_t>(part << bs.bits_left);
        bs.total_bits += k;
    }
}

// Codes gathered into one word, handed to put_bits when the next does not fit:
// the bits and their order are those of one put_bits per code.
class PendingBits {
public:
    explicit PendingBits(BitBuffer& bs) : bs_(bs) {}
    PendingBits(const PendingBits&) = delete;
    PendingBits& operator=(const PendingBits&) = delete;
    // The last bits reach the buffer at the end of the scope. Anything written straight to the
    // same BitBuffer before that would come out ahead of them.
    ~PendingBits() { put_bits(bs_, bits_, count_); }

    // The low n bits of value (n <= kMaxBits).
    void add(uint64_t value, int n) { add_code(value & ((uint64_t{1} << n) - 1u), n); }

    // A code below 2^n, as the table codes with their sign bits are.
    void add_code(uint64_t code, int n) {
        // Flushes first when the sum would pass the limit: with 40 bits held, a 20-bit code sends
        // the 40 on and leaves 20 waiting.
        if (count_ + n > kMaxBits) {
            put_bits(bs_, bits_, count_);
            bits_ = 0;
            count_ = 0;
        }
        // The code is not masked here, so a bit above its n would corrupt the codes gathered
        // before it.
        bits_ = (bits_ << n) | code;
        count_ += n;
    }

    static constexpr int kMaxBits = 57;  // put_bits' limit

private:
    BitBuffer& bs_;
    uint64_t bits_ = 0;
    int count_ = 0;
};

// Header and side-information bits go into the slot, without insertion logic:
// gathered into a word, whole bytes stored as they fill.
class SlotBits {
public:
    explicit SlotBits(HeaderSlot& slot) : slot_(slot) { slot_.bit_count = 0; }
    SlotBits(const SlotBits&) = delete;
    SlotBits& operator=(const SlotBits&) = delete;

    // The low n bits of value (n <= 32).
    void put(uint32_t value, int n) {
        // Bits already stored stay in the upper part of the word and do no harm, because count_
        // tells how many low bits are still waiting. At most 7 wait between calls, so 32 more fit
        // easily.
        bits_ = (bits_ << n) | (value & ((uint64_t{1} << n) - 1u));
        count_ += n;
        slot_.bit_count += n;
        while (count_ >= 8) {
            count_ -= 8;
            store(static_cast<uint8_t>(bits_ >> count_));
        }
    }
    // Bits left without writing them (the CRC's place, filled in later).
    void skip(int n) { put(0, n); }
    // Stores the last, partial byte.
    void finish() {
        // The remaining bits move to the top of the byte, with zeros below them.
        if (count_ > 0) store(static_cast<uint8_t>(bits_ << (8 - count_)));
        count_ = 0;
    }

private:
    void store(uint8_t byte) {
        // Bytes beyond the slot are dropped, while the position keeps counting.
        if (at_ < slot_.bytes.size()) slot_.bytes[at_] = byte;
        ++at_;
    }

    HeaderSlot& slot_;
    uint64_t bits_ = 0;
    int count_ = 0;
    size_t at_ = 0;
};

// Number 14 has no codes to write with, so the side information and the main data both use 16 in
// its place.
int table_for_writing(int t) { return t == 14 ? 16 : t; }

// The pair codes for writing, code and length in one word (code above bit 8).
// Tables without escapes hold the code with zeroed sign places and count the
// signs in the length, so a pair's signs are just or-ed in; escape tables hold
// the bare codeword and its length, as their escape bits come before the signs.
struct PairCodeTables {
    std::vector<uint32_t> entries;
    // These point into entries. Moving the struct keeps them valid, but a copy would still point
    // at the storage of the original.
    std::array<const uint32_t*, 32> table{};  // null: never written (4, 14)
};

constexpr int kPairLengthBits = 8;

const PairCodeTables& pair_code_tables() {
    // Built on the first call and constant afterwards; the language makes this initialisation
    // happen once even when several threads arrive together.
    static const PairCodeTables tables = [] {
        PairCodeTables p;
        const auto& records = huffman_records();
        std::array<int, 32> offset{};
        offset.fill(-1);
        for (size_t t = 1; t < offset.size(); ++t) {
            const HuffmanRecord& r = records[t];
            if (r.codes == nullptr) continue;
            // Tables with the same code and length arrays share one run of entries, so those that
            // differ in linbits alone take no extra room.
            for (size_t u = 1; u < t && offset[t] < 0; ++u)
                if (records[u].codes == r.codes && records[u].lengths == r.lengths) offset[t] = offset[u];
            if (offset[t] >= 0) continue;
            offset[t] = static_cast<int>(p.entries.size());
            for (int x = 0; x < r.row_len; ++x)
                for (int y = 0; y < r.row_len; ++y) {
                    const int k = x * r.row_len + y;
                    const int signs = (x != 0) + (y != 0);
                    // The record lengths include the sign bits. A table without escapes makes room
                    // for them in the code, while an escape table takes them off the length. For
                    // the pair (3, 0) there is one sign, so the shift or the subtraction is 1.
                    const uint32_t code = r.linbits == 0 ? uint32_t{r.codes[k]} << signs : r.codes[k];
                    const uint32_t length = r.linbits == 0 ? r.lengths[k] : r.lengths[k] - signs;
                    p.entries.push_back(code << kPairLengthBits | length);
                }
        }
        // Pointers are taken after the last push_back, since a growing vector moves its storage.
        for (size_t t = 1; t < offset.size(); ++t)
            if (offset[t] >= 0) p.table[t] = p.entries.data() + offset[t];
        return p;
    }();
    return tables;
}

// The code sits in the low length bits, ready to be joined with its neighbour by a shift and an
// or.
struct PairBits {
    uint64_t bits;
    int length;
};

// A pair of a table without escapes, signs included.
inline PairBits small_pair(const uint32_t* codes, int row_len, const int* q, const float* xr) {
    const int x = q[0], y = q[1];
    // Sign bits by arithmetic: whether a value is zero is unpredictable.
    const uint32_t nx = x != 0, ny = y != 0;
    // The quantized values are magnitudes; the sign comes from the spectrum line, and a zero value
    // gets no sign bit.
    const uint32_t sx = nx & (xr[0] < 0.0f ? 1u : 0u);
    const uint32_t sy = ny & (xr[1] < 0.0f ? 1u : 0u);
    const uint32_t e = codes[x * row_len + y];
    // The sign of x moves up only if y has one as well. A negative x and a positive y, both
    // nonzero, give 10; with y zero the sign of x is the last bit.
    return {(e >> kPairLengthBits) | (sx << ny) | sy, static_cast<int>(e & ((1u << kPairLengthBits) - 1u))};
}

// A pair of an escape table: codeword, then per value its linbits (when 15 or
// more) and its sign (when nonzero).
inline PairBits escape_pair(const uint32_t* codes, int linbits, const int* q, const float* xr) {
    const int x = q[0], y = q[1];
    const uint32_t nx = x != 0, ny = y != 0;
    // The codeword can express values up to 15, and 15 announces that linbits follow with the
    // excess.
    const int xc = x >= 15 ? 15 : x, yc = y >= 15 ? 15 : y;
    const int xlen = (x >= 15 ? linbits : 0) + static_cast<int>(nx);
    const int ylen = (y >= 15 ? linbits : 0) + static_cast<int>(ny);
    // For x = 20, negative, with 4 linbits, the excess 5 and the sign give 5 * 2 + 1 = 11 in 5
    // bits, or 01011. A value of exactly 15 still sends its linbits, all zero.
    const uint64_t xpart = (static_cast<uint64_t>(x - xc) << nx) | (nx & (xr[0] < 0.0f ? 1u : 0u));
    const uint64_t ypart = (static_cast<uint64_t>(y - yc) << ny) | (ny & (xr[1] < 0.0f ? 1u : 0u));
    // An escape table has 16 entries per row, for the values 0 to 15.
    const uint32_t e = codes[xc * 16 + yc];
    const uint64_t code = e >> kPairLengthBits;
    return {(((code << xlen) | xpart) << ylen) | ypart,
            static_cast<int>(e & ((1u << kPairLengthBits) - 1u)) + xlen + ylen};
}

// Big-values pairs in [start, end) with table t; returns the bits written.
int write_pairs(PendingBits& out, const GranuleInfo& gi, int t, int start, int end) {
    // Table 0 has no codewords: its region adds no bits, and a decoder takes the values as zero.
    // An empty region also ends here.
    if (t <= 0 || t > 31 || start >= end) return 0;
    const uint32_t* codes = pair_code_tables().table[static_cast<size_t>(t)];
    if (codes == nullptr) return 0;  // tables 4 and 14 are never written
    const HuffmanRecord& r = huffman_records()[static_cast<size_t>(t)];
    const int* q = gi.quantized.data();
    const float* xr = gi.xr.data();
    int bits = 0;
    int i = start;
    if (r.linbits == 0) {
        // Two pairs per word: at most 2 x 21 bits.
        for (; i + 2 < end; i += 4) {
            // Two whole pairs remain here because the region bounds are even; a single last pair
            // is handled after the loop.
            const PairBits a = small_pair(codes, r.row_len, q + i, xr + i);
            const PairBits b = small_pair(codes, r.row_len, q + i + 2, xr + i + 2);
            out.add_code((a.bits << b.length) | b.bits, a.length + b.length);
            bits += a.length + b.length;
        }
        if (i < end) {
            const PairBits a = small_pair(codes, r.row_len, q + i, xr + i);
            out.add_code(a.bits, a.length);
            bits += a.length;
        }
        return bits;
    }
    for (; i < end; i += 2) {
        const PairBits a = escape_pair(codes, r.linbits, q + i, xr + i);
        // Escape pairs go out one by one, as linbits for both values can make a pair too long to
        // share a word with another.
        out.add(a.bits, a.length);
        bits += a.length;
    }
    return bits;
}

int write_huffman_long(PendingBits& out, const ScalefactorBandTable& bands, const GranuleInfo& gi) {
    const auto& lb = bands.long_bounds;
    const int bigv = gi.big_values;
    // The counts are stored one less than the number of bands: region0_count 7 and region1_count 5
    // end the regions at band bounds 8 and 14. Index 22 is the last bound.
    const int i1 = std::min(gi.region0_count + 1, 22);
    const int i2 = std::min(gi.region0_count + gi.region1_count + 2, 22);
    // Clipped to the big values, so a region that starts beyond them becomes empty and writes
    // nothing.
    const int a1 = std::min(lb[static_cast<size_t>(i1)], bigv);
    const int a2 = std::min(lb[static_cast<size_t>(i2)], bigv);
    int bits = write_pairs(out, gi, gi.table_select[0], 0, a1);
    bits += write_pairs(out, gi, gi.table_select[1], a1, a2);
    bits += write_pairs(out, gi, gi.table_select[2], a2, bigv);
    return bits;
}

int write_huffman_short(PendingBits& out, const ScalefactorBandTable& bands, const GranuleInfo& gi) {
    const int bigv = gi.big_values;
    const int a1 = std::min(3 * bands.short_bounds[3], bigv);
    int bits = write_pairs(out, gi, gi.table_select[0], 0, a1);
    bits += write_pairs(out, gi, gi.table_select[1], a1, bigv);
    return bits;
}

// A quadruple of values 0 or 1: its code (sign places zeroed) with the signs.
inline PairBits count1_quad(const HuffmanRecord& r, const int* q, const float* xr) {
    uint32_t p = 0;
    uint32_t signs = 0;
    for (int k = 0; k < 4; ++k) {
        const uint32_t v = q[k] != 0;
        // The first value becomes the highest bit of the index: 1, 0, 0, 1 selects entry 9. Signs
        // are collected for nonzero values alone, so that entry gets two.
        p = p * 2 + v;
        signs = (signs << v) | (v & (xr[k] < 0.0f ? 1u : 0u));
    }
    return {r.codes[p] | signs, r.lengths[p]};
}

int write_count1(PendingBits& out, const GranuleInfo& gi) {
    // The two quadruple tables follow the 32 pair tables in the records.
    const HuffmanRecord& r = huffman_records()[static_cast<size_t>(32 + (gi.count1table_select & 1))];
    const int* q = gi.quantized.data();
    const float* xr = gi.xr.data();
    int bits = 0;
    const int end = std::min(gi.count1_end, kGranuleLines);
    // Continues where the pairs stopped, so big_values must be the same number that the region
    // writers used.
    int i = gi.big_values;
    // Two quadruples per word: at most 2 x 10 bits.
    for (; i + 8 <= end; i += 8) {
        const PairBits a = count1_quad(r, q + i, xr + i);
        const PairBits b = count1_quad(r, q + i + 4, xr + i + 4);
        out.add_code((a.bits << b.length) | b.bits, a.length + b.length);
        bits += a.length + b.length;
    }
    // Fewer than four remaining lines are not coded, so count1_end should lie a multiple of 4
    // above big_values.
    if (i + 4 <= end) {
        const PairBits a = count1_quad(r, q + i, xr + i);
        out.add_code(a.bits, a.length);
        bits += a.length;
    }
    return bits;
}

int write_granule_data(PendingBits& out, const ScalefactorBandTable& bands, const GranuleInfo& gi) {
    // Start and stop blocks take the long path too; only type 2 is laid out in short bands.
    const int bits = gi.block_type == 2 ? write_huffman_short(out, bands, gi) : write_huffman_long(out, bands, gi);
    return bits + write_count1(out, gi);
}

int write_main_data(const EncoderConfig& cfg, BitBuffer& bs, const ScalefactorBandTable& bands, const SideInfo& side) {
    const int channels = cfg.coded_channels;
    int bits = 0;
    if (cfg.granules_per_frame == 2) {
        for (int gr = 0; gr < 2; ++gr)
            for (int ch = 0; ch < channels; ++ch) {
                const GranuleInfo& gi = side.granules[static_cast<size_t>(gr)][static_cast<size_t>(ch)];
                // One gatherer per granule and channel: its destructor empties it before the next
                // one starts, which keeps the parts in stream order.
                PendingBits out(bs);
                // One index selects a pair of widths, the first for the entries below split and
                // the second for the rest.
                const int s1 = tables::slen1[gi.scalefac_compress & 15];
                const int s2 = tables::slen2[gi.scalefac_compress & 15];
                const int split = std::min(gi.sfb_split, kSfbEntries);
                const int count = std::min(gi.sfb_count, kSfbEntries);
                for (int k = 0; k < count; ++k) {
                    const int sf = gi.scalefac[static_cast<size_t>(k)];
                    if (sf == -1) continue;  // shared with granule 0
                    const int w = k < split ? s1 : s2;
                    out.add(static_cast<uint32_t>(sf), w);
                    bits += w;
                }
                bits += write_granule_data(out, bands, gi);
            }
    } else {
        for (int ch = 0; ch < channels; ++ch) {
            const GranuleInfo& gi = side.granules[0][static_cast<size_t>(ch)];
            PendingBits out(bs);
            // Without a partition table no scalefactors are written. Otherwise each of the four
            // parts has its own width, and entry runs on from one part to the next.
            if (gi.sfb_partition != nullptr) {
                int entry = 0;
                for (int p = 0; p < 4; ++p) {
                    const int w = gi.slen[static_cast<size_t>(p)];
                    for (int k = 0; k < gi.sfb_partition[p] && entry < kSfbEntries; ++k, ++entry) {
                        out.add(static_cast<uint32_t>(gi.scalefac[static_cast<size_t>(entry)]), w);
                        bits += w;
                    }
                }
            }
            bits += write_granule_data(out, bands, gi);
        }
    }
    return bits;
}

void write_side_info(const EncoderConfig& cfg, SideInfo& side, SlotBits& slot) {
    const int channels = cfg.coded_channels;
    const bool mpeg1 = cfg.version == 1;
    if (mpeg1) {
        // The back pointer counts bytes, and its width limits the reservoir: 511 bytes with 9
        // bits, 255 with the 8 used below.
        slot.put(static_cast<uint32_t>(side.main_data_begin), 9);
        // The private bits round the side information up to whole bytes. In stereo 9 + 3 + 8 + 4 *
        // 59 bits make 32 bytes, in mono 9 + 5 + 4 + 2 * 59 make 17.
        slot.put(static_cast<uint32_t>(side.private_bits), channels == 2 ? 3 : 5);
        for (int ch = 0; ch < channels; ++ch)
            for (int g = 0; g < 4; ++g)
                slot.put(static_cast<uint32_t>(side.scfsi[static_cast<size_t>(ch)][static_cast<size_t>(g)]), 1);
    } else {
        slot.put(static_cast<uint32_t>(side.main_data_begin), 8);
        slot.put(static_cast<uint32_t>(side.private_bits), channels == 2 ? 2 : 1);
    }
    const int granules = mpeg1 ? 2 : 1;
    for (int gr = 0; gr < granules; ++gr)
        for (int ch = 0; ch < channels; ++ch) {
            GranuleInfo& gi = side.granules[static_cast<size_t>(gr)][static_cast<size_t>(ch)];
            // Changes the granule itself, so this has to run before write_main_data; otherwise the
            // header could name one table and the data use another.
            for (auto& t : gi.table_select) t = table_for_writing(t);
            // The stream's field covers scalefactors and Huffman bits together, while the struct
            // keeps the two lengths apart.
            slot.put(static_cast<uint32_t>(gi.part2_3_length + gi.part2_length), 12);
            slot.put(static_cast<uint32_t>(gi.big_values / 2), 9);
            slot.put(static_cast<uint32_t>(gi.global_gain), 8);
            slot.put(static_cast<uint32_t>(gi.scalefac_compress), mpeg1 ? 4 : 9);
            if (gi.block_type != 0) {
                // A granule with a window type sends two tables and no region counts, so the
                // regions used for its data must be those a decoder assumes. Both branches take 23
                // bits, which keeps the size of the side information fixed.
                slot.put(1, 1);
                slot.put(static_cast<uint32_t>(gi.block_type), 2);
                slot.put(static_cast<uint32_t>(gi.mixed_block_flag), 1);
                slot.put(static_cast<uint32_t>(gi.table_select[0]), 5);
                slot.put(static_cast<uint32_t>(gi.table_select[1]), 5);
                for (int w = 0; w < 3; ++w)
                    slot.put(static_cast<uint32_t>(gi.subblock_gain[static_cast<size_t>(w)]), 3);
            } else {
                slot.put(0, 1);
                for (int r = 0; r < 3; ++r) slot.put(static_cast<uint32_t>(gi.table_select[static_cast<size_t>(r)]), 5);
                slot.put(static_cast<uint32_t>(gi.region0_count), 4);
                slot.put(static_cast<uint32_t>(gi.region1_count), 3);
            }
            if (mpeg1) slot.put(static_cast<uint32_t>(gi.preflag), 1);
            slot.put(static_cast<uint32_t>(gi.scalefac_scale), 1);
            slot.put(static_cast<uint32_t>(gi.count1table_select), 1);
        }
}

}  // namespace

// Decodes the bytes just handed out for the peak and the ReplayGain of the
// output. The decoder keeps what it cannot use yet for the next call.
int decode_check(const FrameOutput& o, const uint8_t* bytes, int n) {
    BitBuffer& bs = o.bs;
    const int channels = o.cfg.coded_channels == 2 ? 2 : 1;
    const uint8_t* in = bytes;
    int len = n;
    // The first pass hands in the new bytes; later passes give no input and fetch frames the
    // decoder can already complete.
    for (;;) {
        const int samples =
            dec_decode_one_float(*bs.check_decoder, in, len, bs.decoded[0].data(), bs.decoded[1].data());
        in = nullptr;
        len = 0;
        // 0: more input needed; negative: a decoder error, which must end the loop too.
        if (samples <= 0) break;
        if (o.cfg.peak_search_on) rg_track_peak(o.rg, bs.decoded[0].data(), bs.decoded[1].data(), samples, channels);
        if (o.cfg.replaygain_on &&
            rg_analyze(o.rg, bs.decoded[0].data(), bs.decoded[1].data(), static_cast<size_t>(samples), channels) == 0)
            return kEncReplayGainFailed;
    }
    // Success returns the byte count, not a number of samples, because copy_output passes this
    // result on as its own.
    return n;
}

int decode_check_init(BitBuffer& bs) {
    // Allocation failure is reported by return value instead of an exception. A decoder from an
    // earlier setup is released here.
    bs.check_decoder.reset(new (std::nothrow) DecoderState());
    if (!bs.check_decoder) return kEncNoMemory;
    dec_state_reset(*bs.check_decoder);
    return 0;
}

void bitbuf_init(BitBuffer& bs, int header_bytes) {
    bs.header_bytes = header_bytes;
    bs.data.assign(static_cast<size_t>(kBitBufferCapacity), 0);
    bs.capacity = kBitBufferCapacity;
    bs.total_bits = 0;
    // Index -1 with no bits left means empty: the first bit written starts byte 0.
    bs.byte_index = -1;
    bs.bits_left = 0;
    bs.header_write = 0;
    bs.header_read = 0;
    // The first header is due at bit 0, so it goes out ahead of the first main data.
    bs.header_ring[0].write_at_bit = 0;
}

void bitbuf_put_bits(BitBuffer& bs, uint32_t value, int n) { put_bits(bs, value, n); }

namespace {

// Writes like the slow loop of put_bits but ignores the header ring, so a pending header cannot
// land inside raw data such as a tag.
void put_byte_bits(BitBuffer& bs, uint8_t byte) {
    int n = 8;
    while (n > 0) {
        if (bs.bits_left == 0) {
            bs.bits_left = 8;
            ++bs.byte_index;
            ensure_room(bs, bs.byte_index + 1);
            bs.data[static_cast<size_t>(bs.byte_index)] = 0;
        }
        const int k = std::min(n, bs.bits_left);
        n -= k;
        bs.bits_left -= k;
        const uint32_t part = (uint32_t{byte} >> n) & ((1u << k) - 1u);
        bs.data[static_cast<size_t>(bs.byte_index)] |= static_cast<uint8_t>(part << bs.bits_left);
        bs.total_bits += k;
    }
}

}  // namespace

void bitbuf_put_raw_byte(BitBuffer& bs, uint8_t byte) { bitbuf_put_raw_bytes(bs, &byte, 1); }

void bitbuf_put_raw_bytes(BitBuffer& bs, const uint8_t* bytes, size_t count) {
    // These bytes raise total_bits, so the due positions must rise by the same amount afterwards.
    // Each pending header then keeps its distance to the main data around it.
    for (size_t i = 0; i < count; ++i) put_byte_bits(bs, bytes[i]);
    // The pending headers move once for the whole run, not once per byte (a tag
    // with a large picture is megabytes long).
    for (auto& slot : bs.header_ring) slot.write_at_bit += static_cast<int>(8 * count);
}

// Fills exactly n bits, with text as far as it fits. For n = 45 the word takes 32, the remaining
// 13 are too few for the version, and single bits fill them.
void write_ancillary(const EncoderConfig& cfg, BitBuffer& bs, int n) {
    if (n >= 8) {
        static constexpr char kWord[] = "TUVO";
        for (int i = 0; i < 4 && n >= 8; ++i) {
            put_bits(bs, static_cast<uint8_t>(kWord[i]), 8);
            n -= 8;
        }
    }
    if (n >= 32) {
        const char* version = enc_get_version_brief();
        for (size_t i = 0; version[i] != '\0' && n >= 8; ++i) {
            put_bits(bs, static_cast<uint8_t>(version[i]), 8);
            n -= 8;
        }
    }
    for (; n > 0; --n) {
        put_bits(bs, static_cast<uint32_t>(bs.ancillary_toggle & 1), 1);
        // The filler alternates between 0 and 1, and the toggle carries over to the next call.
        // Without a reservoir it stays constant.
        if (!cfg.no_reservoir) bs.ancillary_toggle ^= 1;
    }
}

uint16_t frame_crc16(const uint8_t* frame, int side_info_bytes) {
    uint32_t crc = 0xFFFF;
    auto feed = [&crc](uint8_t byte) {
        for (int bit = 7; bit >= 0; --bit) {
            const uint32_t in = (byte >> bit) & 1u;
            const uint32_t top = (crc >> 15) & 1u;
            crc = (crc << 1) & 0xFFFFu;
            if (top ^ in) crc ^= 0x8005u;
        }
    };
    // The sum skips the sync bytes 0 and 1 and its own place in bytes 4 and 5. side_info_bytes is
    // counted from the start of the frame, so it includes the header.
    feed(frame[2]);
    feed(frame[3]);
    for (int i = 6; i < side_info_bytes; ++i) feed(frame[i]);
    return static_cast<uint16_t>(crc);
}

void frame_crc_store(uint8_t* frame, int side_info_bytes) {
    const uint16_t crc = frame_crc16(frame, side_info_bytes);
    frame[4] = static_cast<uint8_t>(crc >> 8);
    frame[5] = static_cast<uint8_t>(crc & 0xFF);
}

int format_frame(const FrameOutput& o, const FrameDecisions& frame, SideInfo& side, const ScalefactorBandTable& bands) {
    const EncoderConfig& cfg = o.cfg;
    BitBuffer& bs = o.bs;
    const int sib = std::clamp(cfg.side_info_bytes, 0, kMaxSideInfoBytes);
    const int bits_per_frame = frame_length_bits(cfg, frame);

    write_ancillary(cfg, bs, side.resv_drain_pre);

    HeaderSlot& header = bs.header_ring[static_cast<size_t>(bs.header_write)];
    // Ring slots are reused, so bytes of an earlier frame are cleared first.
    std::fill(header.bytes.begin(), header.bytes.begin() + sib, uint8_t{0});
    SlotBits slot(header);

    // Rates below 16000 Hz clear the last of the 12 bits, which marks the MPEG 2.5 extension.
    slot.put(cfg.output_rate >= 16000 ? 0xFFFu : 0xFFEu, 12);
    slot.put(static_cast<uint32_t>(cfg.version & 1), 1);
    slot.put(1, 2);
    // The bit is inverted in the format: 0 says that a CRC follows.
    slot.put(cfg.crc_enabled ? 0u : 1u, 1);
    slot.put(static_cast<uint32_t>(frame.bitrate_index & 15), 4);
    slot.put(static_cast<uint32_t>(cfg.sampling_index & 3), 2);
    slot.put(static_cast<uint32_t>(frame.padding & 1), 1);
    slot.put(static_cast<uint32_t>(cfg.private_extension & 1), 1);
    slot.put(static_cast<uint32_t>(cfg.mode & 3), 2);
    slot.put(static_cast<uint32_t>(frame.mode_extension & 3), 2);
    slot.put(static_cast<uint32_t>(cfg.copyright & 1), 1);
    slot.put(static_cast<uint32_t>(cfg.original & 1), 1);
    slot.put(static_cast<uint32_t>(cfg.emphasis & 3), 2);
    // The header fields before this add up to 32 bits, so the gap falls on bytes 4 and 5, where
    // frame_crc_store writes.
    if (cfg.crc_enabled) slot.skip(16);

    write_side_info(cfg, side, slot);
    slot.finish();

    // Has to follow finish, because the sum covers the last byte of the side information.
    if (cfg.crc_enabled) frame_crc_store(header.bytes.data(), sib);

    const int prev_write_at = header.write_at_bit;
    bs.header_write = (bs.header_write + 1) & (kMaxHeaderBuf - 1);
    // The next header is due one frame length later, wherever this frame's main data ends. After a
    // header at bit 0 and a 417-byte frame it is due at bit 3336.
    bs.header_ring[static_cast<size_t>(bs.header_write)].write_at_bit = prev_write_at + bits_per_frame;
    // Once the write position catches up with the read position, the next frame would overwrite a
    // header that has not gone out yet.
    if (bs.header_write == bs.header_read) report_error(cfg, "Error: MAX_HEADER_BUF too small in bitstream \n");

    const int data_bits = write_main_data(cfg, bs, bands, side);
    write_ancillary(cfg, bs, side.resv_drain_post);

    const int bits = 8 * sib + data_bits + side.resv_drain_post;
    // Space the frame leaves unused becomes the next frame's back pointer. Of 3336 bits, 288 for
    // the header and 2800 of data leave 248, so 31 bytes are added.
    side.main_data_begin += (bits_per_frame - bits) / 8;

    int pending = 0;
    // Two independent counts must agree: the main data room still open in the scheduled frames,
    // and the level the reservoir code keeps.
    if (compute_flush_bits(cfg, bs, bits_per_frame, pending) != o.resv.held_bits)
        report_error(cfg, "Internal buffer inconsistency. flushbits <> ResvSize");
    if (8 * side.main_data_begin != o.resv.held_bits) {
        report_error(cfg,
                     "bit reservoir error: \n"
                     "l3_side->main_data_begin: %i \n"
                     "Resvoir size:             %i \n"
                     "resv drain (post)         %i \n"
                     "resv drain (pre)          %i \n"
                     "header and sideinfo:      %i \n"
                     "data bits:                %i \n"
                     "total bits:               %i (remainder: %i) \n"
                     "bitsperframe:             %i \n",
                     8 * side.main_data_begin, o.resv.held_bits, side.resv_drain_post, side.resv_drain_pre, 8 * sib,
                     bits - side.resv_drain_post - 8 * sib, bits, bits % 8, bits_per_frame);
        report_error(cfg, "This is a fatal error.  It has several possible causes:");
        report_error(cfg, "90%%  An aggressive compiler optimisation miscompiled the encoder");
        report_error(cfg, " 9%%  The system is overclocked");
        report_error(cfg, " 1%%  A defect in the TUVO encoding library");
        // After reporting, the formatter's own figure replaces the reservoir level, so the
        // following frames start from matching numbers.
        o.resv.held_bits = 8 * side.main_data_begin;
    }

    // Keeps the int counter from overflowing in long streams. Counter and due positions drop by
    // the same amount, so their differences stay the same.
    if (bs.total_bits > 1000000000) {
        for (auto& s : bs.header_ring) s.write_at_bit -= bs.total_bits;
        bs.total_bits = 0;
    }
    return 0;
}

int compute_flush_bits(const EncoderConfig& cfg, const BitBuffer& bs, int frame_bits, int& bytes_pending) {
    // header_write already points at the next slot, so the newest finished header is one behind;
    // the mask wraps -1 to the end of the ring.
    const int last = (bs.header_write - 1) & (kMaxHeaderBuf - 1);
    const int f = bs.header_ring[static_cast<size_t>(last)].write_at_bit - bs.total_bits;
    int flushbits = f;
    if (f >= 0) {
        // Counts the headers still waiting, both ends included: reading at 3 with the last at 5
        // leaves 3. A negative f means the last one is already out and there is nothing to
        // subtract.
        int remaining = 1 + last - bs.header_read;
        if (last < bs.header_read) remaining += kMaxHeaderBuf;
        flushbits -= remaining * 8 * cfg.side_info_bytes;
    }
    // Example: the last header is due 1000 bits ahead, 36 bytes long and the only one waiting.
    // Then 1000 - 288 + 3336 = 4048 bits of main data complete the frame.
    flushbits += frame_bits;
    const int total = f + frame_bits;
    // Rounds up for both signs: 13 bits give 2 bytes and -13 give -1. Unlike flushbits, this total
    // includes the headers, as they will occupy the output too.
    const int bytes = total >= 0 ? (total + 7) / 8 : -((-total) / 8);
    bytes_pending = bytes + bs.byte_index + 1;
    if (flushbits < 0) report_error(cfg, "strange error flushing buffer ... \n");
    return flushbits;
}

int empty_reservoir(const FrameOutput& o, int frame_bits, SideInfo& side) {
    int pending = 0;
    const int flushbits = compute_flush_bits(o.cfg, o.bs, frame_bits, pending);
    // A negative count leaves the buffer and the reservoir as they were, and the caller gets it as
    // the error.
    if (flushbits < 0) return flushbits;
    // Filling the open room also pushes out the waiting headers, as the bits run past their due
    // positions.
    write_ancillary(o.cfg, o.bs, flushbits);
    o.resv.held_bits = 0;
    // With the reservoir empty, the next frame's data begins in its own body.
    side.main_data_begin = 0;
    return flushbits;
}

int drain_bitstream(const FrameOutput& o, int frame_bits, SideInfo& side) {
    const int flushbits = empty_reservoir(o, frame_bits, side);
    if (flushbits < 0) return flushbits;
    // The track's gain is concluded after the flush, and is skipped if the flush failed.
    rg_finish_track(o.rg, o.cfg.replaygain_on, o.cfg.peak_search_on, o.cfg.scale);
    return flushbits;
}

int copy_output(const FrameOutput& o, uint8_t* out, int capacity, int is_frame_data) {
    BitBuffer& bs = o.bs;
    const int n = bs.byte_index + 1;
    if (n <= 0) return 0;
    // A capacity of 0 turns the check off, so out must then be large enough by agreement. A
    // refusal keeps the bytes, and the call can be repeated with more room.
    if (capacity != 0 && capacity < n) return kEncBufferTooSmall;
    std::memcpy(out, bs.data.data(), static_cast<size_t>(n));
    bs.byte_index = -1;
    // The next bit starts a new byte at index 0. total_bits is left alone, so due positions remain
    // valid across calls.
    bs.bits_left = 0;
    // Bytes that are not frames, such as tags, stay out of the music CRC and the check decoder.
    if (!is_frame_data) return n;
    music_crc_update(o.seek, out, static_cast<size_t>(n));
    if (!o.cfg.decode_check_on) return n;
    // By now the bytes are in out and the buffer is empty, so an error from the check does not
    // hold them back.
    return decode_check(o, out, n);
}

}  // namespace tuvo::enc
