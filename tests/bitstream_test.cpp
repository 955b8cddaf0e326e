// Frame formatter: bit writing, header ring, fill, CRC, and whole streams read
// back by a small Layer III main-data reader built from the standard tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "encoder/bitstream.h"
#include "encoder/huffman.h"
#include "encoder/quantize.h"
#include "encoder/reservoir.h"
#include "encoder/state.h"
#include "tables/standard_tables.h"
#include "tuvo/encoder.h"

using namespace tuvo;
using namespace tuvo::enc;

namespace {

// The error callback receives just a format and its arguments, so its results are kept in globals.
// The set-up code of each test that installs it zeroes the counter but not the message, which
// therefore means something only while g_errors is above zero.
int g_errors = 0;
std::string g_last_error;
void count_error(const char* format, std::va_list args) {
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, format, args);
    ++g_errors;
    g_last_error = buf;
}

// byte_index is the index of the last byte written, -1 when there is none, so byte_index + 1 bytes
// are pending; the extra 16 keep the vector non-empty even then. The size 0 passed to copy_output
// means no limit, so the vector must be large enough by itself. A negative result becomes an empty
// vector.
std::vector<uint8_t> drain_to_vector(EncoderParams& gfp, EncoderState& st) {
    std::vector<uint8_t> out(static_cast<size_t>(st.bs.byte_index + 1 + 16));
    const int n = copy_output(gfp, st, out.data(), 0, 0);
    out.resize(static_cast<size_t>(std::max(n, 0)));
    return out;
}

// Gives a test a fresh state with just the bit buffer set up. side_info_bytes is the number of
// bytes a header slot puts into the stream; tests that want no header in their output leave it at
// 0 or move slot 0 out of reach.
struct Fixture {
    EncoderParams gfp;
    std::unique_ptr<EncoderState> st = std::make_unique<EncoderState>();
    explicit Fixture(int side_info_bytes = 0) {
        st->cfg.side_info_bytes = side_info_bytes;
        st->cfg.report_error = count_error;
        bitbuf_init(*st);
        g_errors = 0;
    }
};

// Independent bit-serial CRC-16 (x^16 + x^15 + x^2 + 1), register 0xFFFF.
uint16_t crc_reference(const std::vector<uint8_t>& bytes) {
    uint16_t crc = 0xFFFF;
    for (uint8_t b : bytes)
        for (int i = 7; i >= 0; --i) {
            // Comparing the outgoing bit with the input bit is the same as feeding the input into
            // the top of the register. From 0xFFFF, an input of 1 just shifts to 0xFFFE, while an
            // input of 0 also applies the polynomial and gives 0x7FFB.
            const bool top = (crc & 0x8000) != 0;
            const bool in = ((b >> i) & 1) != 0;
            crc = static_cast<uint16_t>(crc << 1);
            if (top != in) crc ^= 0x8005;
        }
    return crc;
}

}  // namespace

TEST(BitBuffer, BitsAreWrittenMostSignificantFirstAcrossBytes) {
    Fixture f;
    f.st->bs.header_ring[0].write_at_bit = 1 << 30;  // no header due
    bitbuf_put_bits(f.st->bs, 0x5, 3);               // 101
    bitbuf_put_bits(f.st->bs, 0x1ABC, 13);           // 1101010111100
    bitbuf_put_bits(f.st->bs, 0x3FFFF, 18);          // all ones
    bitbuf_put_bits(f.st->bs, 0x0, 6);
    // The fields add up to 3 + 13 + 18 + 6 = 40 bits. The first two fill 0xBA 0xBC exactly; the 18
    // ones give two bytes of 0xFF and two bits over, which the six zeros complete to 0xC0.
    EXPECT_EQ(f.st->bs.total_bits, 40);
    const auto out = drain_to_vector(f.gfp, *f.st);
    EXPECT_EQ(out, (std::vector<uint8_t>{0xBA, 0xBC, 0xFF, 0xFF, 0xC0}));
}

TEST(BitBuffer, HeaderIsInsertedAtItsExactBitPositionOnTheNextByte) {
    Fixture f(5);
    HeaderSlot& slot = f.st->bs.header_ring[0];
    slot.write_at_bit = 24;
    for (int i = 0; i < 5; ++i) slot.bytes[i] = static_cast<uint8_t>(0xA0 + i);
    // Moving header_write past slot 0 marks that slot as queued. The slot is due after 24 bits,
    // which is exactly the payload written next.
    f.st->bs.header_write = 1;
    bitbuf_put_bits(f.st->bs, 0x123456, 24);
    EXPECT_EQ(f.st->bs.header_read, 0);  // not yet: only the next bit triggers it
    bitbuf_put_bits(f.st->bs, 1, 1);
    EXPECT_EQ(f.st->bs.header_read, 1);
    // The 40 header bits count towards the total, so positions are measured in the finished stream
    // and not in payload. The lone 1 bit lands at the top of its byte, giving 0x80.
    EXPECT_EQ(f.st->bs.total_bits, 24 + 40 + 1);
    const auto out = drain_to_vector(f.gfp, *f.st);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x12, 0x34, 0x56, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0x80}));
}

TEST(BitBuffer, RawBytesShiftEveryPendingHeader) {
    Fixture f(4);
    f.st->bs.header_ring[0].write_at_bit = 0;
    f.st->bs.header_ring[0].bytes[0] = 0xFF;
    f.st->bs.header_ring[7].write_at_bit = 100;
    // Raw bytes do not set off a header, although slot 0 is due at bit 0. Each one instead moves
    // the due position of the slots by 8, so three bytes turn 0 into 24 and 100 into 124. Slot 7
    // moves too, though nothing has been queued in it.
    for (uint8_t b : {'I', 'D', '3'}) bitbuf_put_raw_byte(f.st->bs, b);
    EXPECT_EQ(f.st->bs.header_ring[0].write_at_bit, 24);
    EXPECT_EQ(f.st->bs.header_ring[7].write_at_bit, 124);
    EXPECT_EQ(f.st->bs.header_read, 0);
    bitbuf_put_bits(f.st->bs, 0, 8);  // header of slot 0 now goes in front of this byte
    const auto out = drain_to_vector(f.gfp, *f.st);
    // Three raw bytes, the four header bytes of slot 0 and one payload byte. Index 3 is the first
    // header byte, right behind the tag.
    ASSERT_EQ(out.size(), 8u);
    EXPECT_EQ(out[0], 'I');
    EXPECT_EQ(out[3], 0xFF);
}

TEST(BitBuffer, GrowsInsteadOfOverrunningForVeryLargeTags) {
    Fixture f(4);
    f.st->bs.header_ring[0].write_at_bit = 1 << 30;
    // Nothing is copied out during the loop, so the buffer has to hold three times its initial
    // capacity at once.
    for (int i = 0; i < 3 * kBitBufferCapacity; ++i) bitbuf_put_raw_byte(f.st->bs, static_cast<uint8_t>(i));
    std::vector<uint8_t> out(3 * kBitBufferCapacity);
    ASSERT_EQ(copy_output(f.gfp, *f.st, out.data(), static_cast<int>(out.size()), 0), 3 * kBitBufferCapacity);
    // A position deep in the data shows that growing kept the earlier bytes and their order: 40000
    // modulo 256 is 64.
    EXPECT_EQ(out[40000], static_cast<uint8_t>(40000));
}

TEST(CopyOutput, EmptyTooSmallAndUnlimited) {
    Fixture f;
    f.st->bs.header_ring[0].write_at_bit = 1 << 30;
    uint8_t buf[8] = {};
    EXPECT_EQ(copy_output(f.gfp, *f.st, buf, 8, 0), 0);
    bitbuf_put_bits(f.st->bs, 0xABCD, 16);
    bitbuf_put_bits(f.st->bs, 0xEF, 8);
    // Three bytes are pending and two fit, so the call fails as a whole. The next call still
    // returns all three, which proves that the failed one removed nothing.
    EXPECT_EQ(copy_output(f.gfp, *f.st, buf, 2, 0), -1);  // bytes stay
    EXPECT_EQ(copy_output(f.gfp, *f.st, buf, 0, 0), 3);
    EXPECT_EQ(buf[0], 0xAB);
    EXPECT_EQ(buf[2], 0xEF);
    EXPECT_EQ(copy_output(f.gfp, *f.st, buf, 0, 0), 0);
    // A zero-width field (slen 0) right after a copy-out touches nothing.
    bitbuf_put_bits(f.st->bs, 0, 0);
    // An index of -1 means there is no current byte, so a zero-width write that touched the buffer
    // would land in front of it. total_bits keeps its 24, because copying out empties the buffer
    // without restarting the bit count.
    EXPECT_EQ(f.st->bs.byte_index, -1);
    EXPECT_EQ(f.st->bs.total_bits, 24);
}

// The fill is the word "TUVO" as far as whole bytes allow, then the version text if enough bits
// remain, then single bits. Those alternate 0 and 1 when the reservoir is in use and stay 0 when
// it is not. With 20 bits that gives "TU" and 0101; with 44 bits and no reservoir, "TUVO" and
// twelve zeros.
TEST(AncillaryFill, WordVersionAndToggleBits) {
    struct Case {
        int bits;
        int no_reservoir;
        std::string text;     // whole bytes expected first
        std::string toggles;  // then single bits
    } cases[] = {
        {0, 0, "", ""},
        {5, 0, "", "01010"},
        {7, 1, "", "0000000"},
        {8, 0, "T", ""},
        {20, 0, "TU", "0101"},
        {31, 0, "TUV", "0101010"},
        {32, 0, "TUVO", ""},
        {40, 0, "TUVO", "01010101"},  // 8 bits left: too few for the version
        {64, 0, "TUVO3.97", ""},
        {200, 0, "TUVO3.97 (beta)", std::string(80, 'x')},
        {44, 1, "TUVO", "000000000000"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.st->cfg.no_reservoir = c.no_reservoir;
        f.st->bs.header_ring[0].write_at_bit = 1 << 30;
        write_ancillary(f.st->cfg, f.st->bs, c.bits);
        EXPECT_EQ(f.st->bs.total_bits, c.bits);
        const auto out = drain_to_vector(f.gfp, *f.st);
        ASSERT_GE(out.size(), c.text.size());
        EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(c.text.size())), c.text) << c.bits;
        std::string toggles;
        for (size_t i = 0; i < c.toggles.size(); ++i) {
            // The single bits begin right after the text bytes. For the 20-bit case the text takes
            // 16 bits, so the first toggle is bit 16, the top bit of byte 2.
            const size_t bit = 8 * c.text.size() + i;
            toggles += ((out[bit / 8] >> (7 - bit % 8)) & 1) ? '1' : '0';
        }
        // An 'x' marks a run too long to spell out; for it the first four bits are compared and
        // the rest is left unchecked.
        if (c.toggles.find('x') == std::string::npos) EXPECT_EQ(toggles, c.toggles) << c.bits;
        else EXPECT_EQ(toggles.substr(0, 4), "0101");
    }
}

// 38 bytes are 4 of header, 2 for the CRC and 32 of MPEG-1 stereo side information. Bytes 4 and 5
// hold the CRC itself, so they must stay outside the sum.
TEST(FrameCrc, CoversHeaderBytesTwoAndThreeThenTheSideInformation) {
    std::vector<uint8_t> frame(38);
    std::mt19937 rng(3);
    for (auto& b : frame) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> covered = {frame[2], frame[3]};
    covered.insert(covered.end(), frame.begin() + 6, frame.end());
    EXPECT_EQ(frame_crc16(frame.data(), 38), crc_reference(covered));
    // The standard check value of this CRC for "123456789".
    const char* check = "12__3456789";
    // With two bytes put in front, '1' and '2' land at indexes 2 and 3 and the underscores at 4
    // and 5, the place of the CRC. The covered bytes are then exactly "123456789".
    std::vector<uint8_t> f2(check, check + 11);
    f2.insert(f2.begin(), 2, 0);  // bytes 0, 1 are not covered
    f2[4] = f2[5] = 0;
    EXPECT_EQ(frame_crc16(f2.data(), 13), 0xAEE7);
    // Storing changes bytes 4 and 5 only, which are not covered, so the reference computed earlier
    // still applies. The high byte comes first.
    frame_crc_store(frame.data(), 38);
    EXPECT_EQ((frame[4] << 8) | frame[5], crc_reference(covered));
}

// ---------------------------------------------------------------------------
// Whole streams: frames formatted from random granules with the real
// reservoir, then read back.

namespace {

// Reads bits most significant first. It holds a reference, so the vector must outlive the reader.
// Past the end it returns zeros but keeps advancing, which lets callers detect an overrun by
// comparing positions instead of crashing on it.
class BitReader {
public:
    BitReader(const std::vector<uint8_t>& d, size_t byte_pos) : d_(d), pos_(byte_pos * 8) {}
    uint32_t get(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            const size_t byte = pos_ / 8;
            const int bit = byte < d_.size() ? (d_[byte] >> (7 - pos_ % 8)) & 1 : 0;
            v = (v << 1) | static_cast<uint32_t>(bit);
            ++pos_;
        }
        return v;
    }
    size_t pos() const { return pos_; }

private:
    const std::vector<uint8_t>& d_;
    size_t pos_;
};

// Reads one codeword of a prefix code given as (length, code) pairs.
int read_code(BitReader& br, const tables::HuffmanCode* codes, int n) {
    // The code grows bit by bit and is compared with the entries of that length. No codeword of a
    // prefix code begins another, so the first match is the right one. After 19 bits without a
    // match the result is -1.
    uint32_t v = 0;
    for (int len = 1; len <= 19; ++len) {
        v = (v << 1) | br.get(1);
        for (int i = 0; i < n; ++i)
            if (codes[i].len == len && codes[i].code == v) return i;
    }
    return -1;
}

// What the reader recovers for one granule and channel. part23 is the length the side information
// declares, bits_used the length the reader really consumed; the tests require the two to agree.
// big_values is kept in lines, twice the number of pairs in the stream.
struct DecodedGranule {
    std::array<int, 576> value{};  // signed quantized values
    std::array<int, 39> scalefac{};
    int part23 = 0, bits_used = 0, global_gain = 0, block_type = 0;
    int region0 = 0, region1 = 0, table[3] = {0, 0, 0}, count1table = 0, big_values = 0;
    int scalefac_compress = 0, preflag = 0, scalefac_scale = 0;
};

// crc_ok starts at 1 so that frames without a CRC pass the same check. length is the whole frame
// in bytes with its padding, and main_data_begin is in bytes too.
struct DecodedFrame {
    int version = 0, bitrate_index = 0, sampling_index = 0, padding = 0, mode = 0, mode_ext = 0;
    int crc_ok = 1, main_data_begin = 0, length = 0;
    int scfsi[2][4] = {};
    DecodedGranule gr[2][2];
};

// version is 1 for MPEG-1 and 0 for the lower sampling rates. The tests fill the fields by
// position, so {1, 44100, 128, 2, 0, 0} is a 128 kbps stereo stream without CRC and with the
// reservoir; reordering the fields would silently change each of them.
struct StreamSpec {
    int version, rate, kbps, channels, crc, no_reservoir;
};

// A frame holds 1152 samples in MPEG-1 and 576 otherwise; divided by 8 bits and multiplied by 1000
// for kbps this gives 144000 and 72000. For 128 kbps at 44100 Hz the division yields 417, or 418
// with padding.
int frame_bytes(const StreamSpec& s, int padding) {
    return (s.version == 1 ? 144000 : 72000) * s.kbps / s.rate + padding;
}

void read_huffman(BitReader& br, const ScalefactorBandTable& bt, DecodedGranule& g, size_t end) {
    const auto& lb = bt.long_bounds;
    int r1, r2;
    // Granules with window switching transmit no region sizes, so the first boundary is fixed by
    // the band table and the second is the end of the spectrum, which leaves table[2] unused.
    if (g.block_type == 2) {
        r1 = 3 * bt.short_bounds[3];
        r2 = 576;
    } else if (g.block_type != 0) {
        r1 = lb[8];
        r2 = 576;
    } else {
        r1 = lb[g.region0 + 1];
        // The region fields hold the number of bands minus one. They can add up to more than the
        // table has: 15 + 7 + 2 is 24, so the index is held at 22, the end of the last band.
        r2 = lb[std::min(g.region0 + g.region1 + 2, 22)];
    }
    const int bv = g.big_values;
    for (int i = 0; i < bv; i += 2) {
        const int t = i < r1 ? g.table[0] : (i < r2 ? g.table[1] : g.table[2]);
        // Table 0 codes a pair of zeros in no bits at all. The values are already zero, so nothing
        // is read.
        if (t == 0) continue;
        const auto& info = tables::huffman_info[t];
        // Several tables share one codebook and differ in linbits, so the grid size comes from the
        // codebook while linbits come from the selected table. Entries are in row order: with xlen
        // 16, index 35 is the pair 2, 3.
        const int xlen = tables::huffman_info[info.codebook].xlen;
        const int k = read_code(br, tables::huffman_codes[info.codebook], xlen * xlen);
        ASSERT_GE(k, 0) << "bad codeword at " << i;
        int x = k / xlen, y = k % xlen;
        // The order is fixed: extra bits of x, sign of x, then the same for y. A 15 is an escape
        // only when the table has linbits, otherwise it is the plain value. A zero has no sign
        // bit, so reading one would shift everything after it.
        if (info.linbits > 0 && x == 15) x += static_cast<int>(br.get(info.linbits));
        if (x != 0 && br.get(1)) x = -x;
        if (info.linbits > 0 && y == 15) y += static_cast<int>(br.get(info.linbits));
        if (y != 0 && br.get(1)) y = -y;
        g.value[i] = x;
        g.value[i + 1] = y;
    }
    int i = bv;
    // The stream holds no count of quadruples; they go on until the bits declared for the granule
    // are used up. The line limit protects the array if a damaged stream has bits left over.
    while (br.pos() < end && i + 4 <= 576) {
        const int k = read_code(br, tables::count1_codes[g.count1table], 16);
        ASSERT_GE(k, 0);
        for (int b = 0; b < 4; ++b) {
            // The index of the codeword is itself the pattern of non-zero lines, first line in the
            // top bit. Index 10, binary 1010, sets the first and third lines, and a sign follows
            // for each of them.
            int v = (k >> (3 - b)) & 1;
            if (v && br.get(1)) v = -1;
            g.value[i + b] = v;
        }
        i += 4;
    }
}

// Splits the stream into frames and reads every granule back.
std::vector<DecodedFrame> read_stream(const std::vector<uint8_t>& data, const StreamSpec& s,
                                      const ScalefactorBandTable& bt) {
    std::vector<DecodedFrame> frames;
    std::vector<uint8_t> reservoir;
    size_t p = 0;
    // The loop also stops at a lost sync or a frame cut short. Neither is reported here:
    // check_stream finds out by the number of frames and the sum of their lengths.
    while (p + 4 <= data.size()) {
        DecodedFrame f;
        BitReader h(data, p);
        const uint32_t sync = h.get(11);
        if (sync != 0x7FF) break;
        // This bit is 0 for the rates below 16000 Hz, the MPEG-2.5 extension, and 1 for the
        // others.
        const int v25 = static_cast<int>(h.get(1));
        f.version = static_cast<int>(h.get(1));
        EXPECT_EQ(v25, s.rate >= 16000 ? 1 : 0);
        EXPECT_EQ(h.get(2), 1u);  // layer III
        // The bit is inverted: 0 means that a 16-bit CRC follows the header.
        const int protection = static_cast<int>(h.get(1));
        EXPECT_EQ(protection, s.crc ? 0 : 1);
        f.bitrate_index = static_cast<int>(h.get(4));
        f.sampling_index = static_cast<int>(h.get(2));
        f.padding = static_cast<int>(h.get(1));
        h.get(1);
        f.mode = static_cast<int>(h.get(2));
        f.mode_ext = static_cast<int>(h.get(2));
        h.get(4);
        const int channels = f.mode == 3 ? 1 : 2;
        f.length = frame_bytes(s, f.padding);
        if (p + static_cast<size_t>(f.length) > data.size()) break;
        const int side = f.version == 1 ? (channels == 2 ? 32 : 17) : (channels == 2 ? 17 : 9);
        if (!protection) {
            std::vector<uint8_t> covered = {data[p + 2], data[p + 3]};
            covered.insert(covered.end(), data.begin() + static_cast<long>(p) + 6,
                           data.begin() + static_cast<long>(p) + 6 + side);
            const int stored = (data[p + 4] << 8) | data[p + 5];
            f.crc_ok = stored == crc_reference(covered);
            h.get(16);
        }
        const int granules = f.version == 1 ? 2 : 1;
        f.main_data_begin = static_cast<int>(h.get(f.version == 1 ? 9 : 8));
        // Skips the private bits, whose number depends on version and channels.
        h.get(f.version == 1 ? (channels == 2 ? 3 : 5) : (channels == 2 ? 2 : 1));
        if (f.version == 1)
            for (int ch = 0; ch < channels; ++ch)
                for (int g = 0; g < 4; ++g) f.scfsi[ch][g] = static_cast<int>(h.get(1));
        for (int gr = 0; gr < granules; ++gr)
            for (int ch = 0; ch < channels; ++ch) {
                DecodedGranule& g = f.gr[gr][ch];
                g.part23 = static_cast<int>(h.get(12));
                // The field counts pairs, so doubling it gives a line index.
                g.big_values = 2 * static_cast<int>(h.get(9));
                g.global_gain = static_cast<int>(h.get(8));
                g.scalefac_compress = static_cast<int>(h.get(f.version == 1 ? 4 : 9));
                if (h.get(1)) {
                    g.block_type = static_cast<int>(h.get(2));
                    EXPECT_EQ(h.get(1), 0u);  // no mixed blocks in these streams
                    g.table[0] = static_cast<int>(h.get(5));
                    g.table[1] = static_cast<int>(h.get(5));
                    // Skips three gains of 3 bits, one for each window of a short block. This
                    // branch leaves region0 and region1 at zero, since read_huffman does not use
                    // them for such granules.
                    h.get(9);
                } else {
                    for (int& t : g.table) t = static_cast<int>(h.get(5));
                    g.region0 = static_cast<int>(h.get(4));
                    g.region1 = static_cast<int>(h.get(3));
                }
                if (f.version == 1) g.preflag = static_cast<int>(h.get(1));
                g.scalefac_scale = static_cast<int>(h.get(1));
                g.count1table = static_cast<int>(h.get(1));
            }
        const size_t data_start = p + 4 + (protection ? 0 : 2) + static_cast<size_t>(side);
        // Checks that the fields read so far add up to exactly the side information length for
        // this version and channel count.
        EXPECT_EQ(h.pos(), 8 * data_start);
        // Main data starts main_data_begin bytes back in the reservoir.
        EXPECT_LE(static_cast<size_t>(f.main_data_begin), reservoir.size());
        // Takes the last main_data_begin bytes of earlier main data. The minimum keeps the
        // iterator inside the vector when the check above has already failed, so the test goes on
        // with a failure instead of undefined behaviour.
        std::vector<uint8_t> md(reservoir.end() - std::min<long>(f.main_data_begin, static_cast<long>(reservoir.size())),
                                reservoir.end());
        md.insert(md.end(), data.begin() + static_cast<long>(data_start),
                  data.begin() + static_cast<long>(p) + f.length);
        // The frame's own bytes join the reservoir only after md is built. Added earlier, they
        // would be counted as the tail that main_data_begin points back into.
        reservoir.insert(reservoir.end(), data.begin() + static_cast<long>(data_start),
                         data.begin() + static_cast<long>(p) + f.length);
        BitReader br(md, 0);
        for (int gr = 0; gr < granules; ++gr)
            for (int ch = 0; ch < channels; ++ch) {
                DecodedGranule& g = f.gr[gr][ch];
                const size_t start = br.pos();
                if (f.version == 1) {
                    const int s1 = tables::slen1[g.scalefac_compress];
                    const int s2 = tables::slen2[g.scalefac_compress];
                    if (g.block_type == 2) {
                        // Six bands of three windows use the first length and the next six the
                        // second, giving 36 scalefactors.
                        for (int k = 0; k < 36; ++k) g.scalefac[k] = static_cast<int>(br.get(k < 18 ? s1 : s2));
                    } else {
                        // The second granule can take over a group of bands from the first, and
                        // then no bits are sent for it. The length changes at band 11 and not at a
                        // group limit of its own, so it is chosen for each band.
                        for (int grp = 0; grp < 4; ++grp)
                            for (int b = tables::scfsi_band_start[grp]; b < tables::scfsi_band_start[grp + 1]; ++b)
                                g.scalefac[b] = (gr == 1 && f.scfsi[ch][grp])
                                                    ? f.gr[0][ch].scalefac[b]
                                                    : static_cast<int>(br.get(b < 11 ? s1 : s2));
                    }
                } else {
                    int slen[4], table;
                    const int c = g.scalefac_compress;
                    // Codes from 500 up pack two lengths and imply preflag, which has no bit of
                    // its own in these streams. Code 507 leaves 7, so the lengths are 2, 1, 0 and
                    // 0.
                    if (c >= 500) {
                        table = 2;
                        slen[0] = (c - 500) / 3;
                        slen[1] = (c - 500) % 3;
                        slen[2] = slen[3] = 0;
                        g.preflag = 1;
                    } else {
                        table = 0;
                        // The upper part packs two lengths in base 5, the lower four bits two more
                        // of 2 bits each. Code 200 gives 12 and 8, so the lengths are 2, 2, 2 and
                        // 0.
                        slen[0] = (c >> 4) / 5;
                        slen[1] = (c >> 4) % 5;
                        slen[2] = (c & 15) >> 2;
                        slen[3] = c & 3;
                    }
                    const int* part = tables::mpeg2_nsfb[table][g.block_type == 2 ? 1 : 0];
                    int e = 0;
                    for (int q = 0; q < 4; ++q)
                        for (int k = 0; k < part[q]; ++k) g.scalefac[e++] = static_cast<int>(br.get(slen[q]));
                }
                const size_t end = start + static_cast<size_t>(g.part23);
                read_huffman(br, bt, g, end);
                // Taken before the rest is skipped, so a granule that leaves declared bits unused
                // shows up as a difference from part23. Skipping then puts the next granule at its
                // declared start.
                g.bits_used = static_cast<int>(br.pos() - start);
                if (br.pos() > end) ADD_FAILURE() << "granule overran its part2_3_length";
                while (br.pos() < end) br.get(1);
            }
        frames.push_back(f);
        p += static_cast<size_t>(f.length);
    }
    return frames;
}

// The encoder's side of the comparison: one entry for each frame in the vectors, the whole stream
// in bytes, and the band table that read_stream needs to find the regions.
struct Encoded {
    std::vector<std::array<std::array<GranuleInfo, 2>, 2>> granules;
    std::vector<int> main_data_begin;
    std::vector<int> padding;
    std::vector<uint8_t> bytes;
    ScalefactorBandTable bands;
};

// Fills a granule the way a quantizer would leave it: larger values up to a random line, then
// zeros and ones, then zeros. budget_scale bounds the end of the large values and so, roughly, the
// number of bits. The granule is reset first, so nothing stays from an earlier attempt.
void random_granule(const EncoderState& st, GranuleInfo& gi, std::mt19937& rng, int block_type,
                    int budget_scale) {
    gi = GranuleInfo{};
    const auto& bt = st.quant.band_table;
    if (block_type == 2) {
        // Thirteen bands of three windows describe the 576 lines, but sfb_count stays at 36
        // because the last band has no scalefactors. The long case is alike: 22 widths and 21
        // scalefactors.
        for (int b = 0; b < 13; ++b)
            for (int w = 0; w < 3; ++w) {
                gi.band_width[b * 3 + w] = bt.short_bounds[b + 1] - bt.short_bounds[b];
                gi.band_window[b * 3 + w] = w;
            }
        gi.sfb_count = 36;
        gi.sfb_split = 18;
        gi.sfb_partition = tables::mpeg2_nsfb[0][1];
    } else {
        for (int b = 0; b < 22; ++b) {
            gi.band_width[b] = bt.long_bounds[b + 1] - bt.long_bounds[b];
            gi.band_window[b] = 3;
        }
        gi.sfb_count = 21;
        gi.sfb_split = 11;
        gi.sfb_partition = tables::mpeg2_nsfb[0][0];
    }
    gi.block_type = block_type;
    gi.global_gain = 120 + static_cast<int>(rng() % 100);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const int big_end = static_cast<int>(rng() % static_cast<unsigned>(budget_scale + 1));
    const int c1_end = std::min(576, big_end + static_cast<int>(rng() % static_cast<unsigned>(std::min(200, budget_scale) + 1)));
    // One granule in ten, on average, may reach large values and so exercise the escape codes; the
    // others peak at 40 or less.
    const int peak = (rng() % 10 == 0) ? 2000 : 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < 576; ++i) {
        int v = 0;
        // The product of three uniform numbers leans strongly towards zero, so small values
        // dominate and large ones stay rare.
        if (i < big_end) v = static_cast<int>(u(rng) * u(rng) * u(rng) * peak + 0.3);
        else if (i < c1_end) v = u(rng) < 0.3;
        gi.quantized[i] = v;
        // The sign travels in xr, while quantized holds magnitudes. The added 0.25 keeps xr away
        // from zero, so a sign is defined for each line.
        gi.xr[i] = (u(rng) < 0.5 ? -1.0f : 1.0f) * (static_cast<float>(v) + 0.25f);
    }
    int last = 575;
    while (last > 0 && gi.quantized[last] == 0) --last;
    gi.last_nonzero = last;
    for (int k = 0; k < gi.sfb_count; ++k)
        gi.scalefac[k] = static_cast<int>(rng() % (k < gi.sfb_split ? 10 : 6));
}

// Drives the frame functions in the order an encoder needs: open the reservoir, draw granules that
// fit, settle scalefactors and tables, close the reservoir, format, copy out. The state is filled
// by hand, and the same seed and settings repeat the same draws. huffman_search is stored in the
// configuration, and level 1 also runs the region search here.
Encoded encode_stream(const StreamSpec& s, int frames, unsigned seed, int huffman_search) {
    Encoded e;
    EncoderParams gfp;
    auto stp = std::make_unique<EncoderState>();
    EncoderState& st = *stp;
    gfp.version = s.version;
    gfp.output_rate = s.rate;
    gfp.bitrate_kbps = s.kbps;
    gfp.crc_enabled = s.crc;
    gfp.no_reservoir = s.no_reservoir;
    gfp.mode = s.channels == 1 ? 3 : 1;
    static_cast<EncoderSettings&>(st.cfg) = gfp;  // as enc_init_params mirrors them
    int version = 0;
    st.cfg.sampling_index = rate_to_index(s.rate, &version);
    st.drv.frame.bitrate_index = bitrate_to_index(s.kbps, s.version, s.rate);
    st.cfg.coded_channels = s.channels;
    st.cfg.granules_per_frame = s.version == 1 ? 2 : 1;
    // Counts the header and the optional CRC as well as the side information, since the three are
    // written together. MPEG-1 stereo without CRC gives 4 + 32 = 36.
    st.cfg.side_info_bytes = 4 + (s.version == 1 ? (s.channels == 2 ? 32 : 17) : (s.channels == 2 ? 17 : 9)) +
                             (s.crc ? 2 : 0);
    st.drv.frame.mode_extension = s.channels == 2 ? 2 : 0;
    st.cfg.huffman_search = huffman_search;
    st.cfg.report_error = count_error;
    // The step is the remainder that the frame length division drops. For 128 kbps at 44100 Hz it
    // is 18432000 modulo 44100, which is 42300.
    st.cfg.padding_step = st.drv.padding_phase = ((s.version + 1) * 72000 * s.kbps) % s.rate;
    const int row = tables::sfb_rate_row(s.rate);
    for (int i = 0; i < 23; ++i) st.quant.band_table.long_bounds[i] = tables::sfb_long[row][i];
    for (int i = 0; i < 14; ++i) st.quant.band_table.short_bounds[i] = tables::sfb_short[row][i];
    e.bands = st.quant.band_table;
    build_region_table(st);
    bitbuf_init(st);
    g_errors = 0;
    std::mt19937 rng(seed);
    const int granules = st.cfg.granules_per_frame;
    std::vector<uint8_t> buf(20000);

    for (int fr = 0; fr < frames; ++fr) {
        st.drv.frame.padding = 0;
        // The phase collects the dropped fractions, and a padding byte is added when it falls
        // below zero. With step and start at 42300, the first frame reaches 0 and gets none; the
        // second reaches -42300, wraps to 1800 and is padded.
        st.drv.padding_phase -= st.cfg.padding_step;
        if (st.drv.padding_phase < 0) {
            st.drv.padding_phase += s.rate;
            st.drv.frame.padding = 1;
        }
        int mean_bits = 0;
        const int limit = resv_frame_begin(st, mean_bits);
        SideInfo& side = st.quant.l3_side;
        e.main_data_begin.push_back(side.main_data_begin);
        // The back pointer is in bytes and the reservoir in bits, so the two agree only if the
        // reservoir holds whole bytes at the start of a frame.
        EXPECT_EQ(8 * side.main_data_begin, st.resv.held_bits);
        // Quiet and busy frames alternate so the reservoir fills and drains.
        const int scale = (fr % 4 == 3) ? 576 : 60 + static_cast<int>(rng() % 200);
        // Each attempt draws the whole frame anew with half the previous scale, down to a floor of
        // 4: 576 becomes 288, then 144. A frame is accepted when it is within the limit and no
        // granule exceeds 4095 bits, the most its 12-bit length field can state.
        for (int attempt = 0;; ++attempt) {
            int used = 0;
            bool granule_too_big = false;
            for (int gr = 0; gr < granules; ++gr)
                for (int ch = 0; ch < s.channels; ++ch) {
                    GranuleInfo& gi = side.granules[gr][ch];
                    const int bt = (rng() % 5 == 0) ? static_cast<int>(rng() % 4) : 0;
                    random_granule(st, gi, rng, bt, std::max(4, scale >> attempt));
                    if (s.version == 1) {
                        // A non-zero result means no scalefactor code can hold these values.
                        // Halving them, rounding down, ends at the latest when they are all zero.
                        while (count_scalefactor_bits(gi) != 0)
                            for (auto& v : gi.scalefac) v /= 2;
                    } else {
                        while (count_scalefactor_bits_mpeg2(st, gi) != 0)
                            for (auto& v : gi.scalefac) v /= 2;
                    }
                    // At this point part2_3_length covers the spectrum alone and part2_length the
                    // scalefactors, so each sum here and in check_stream needs both.
                    gi.part2_3_length = count_quantized_bits(st, gi, nullptr);
                    used += gi.part2_3_length + gi.part2_length;
                    if (gi.part2_3_length + gi.part2_length > 4095) granule_too_big = true;
                }
            if (used <= limit && !granule_too_big) break;
            if (attempt >= 40) {
                ADD_FAILURE() << "no granule fits";
                return e;
            }
        }
        for (int gr = 0; gr < granules; ++gr)
            for (int ch = 0; ch < s.channels; ++ch) {
                // Runs once the draw is final, because the second granule may drop scalefactors
                // that repeat the first. The reservoir is charged afterwards, when the lengths no
                // longer change.
                store_best_scalefactors(st, gr, ch, side);
                if (huffman_search == 1) search_region_split(st, side.granules[gr][ch]);
                resv_adjust(st.resv, side.granules[gr][ch]);
            }
        resv_frame_end(st, mean_bits);
        e.padding.push_back(st.drv.frame.padding);
        format_frame(gfp, st);
        // Saved after formatting, because format_frame may still alter the side information, such
        // as a table number.
        e.granules.push_back(side.granules);
        const int n = copy_output(gfp, st, buf.data(), static_cast<int>(buf.size()), 0);
        EXPECT_GE(n, 0);
        e.bytes.insert(e.bytes.end(), buf.begin(), buf.begin() + std::max(n, 0));
    }
    // The last frame may still lack main data bytes; draining fills it up, and the equal ring
    // positions show that no header is left waiting.
    EXPECT_GE(drain_stream(st), 0);
    EXPECT_EQ(st.bs.header_read, st.bs.header_write);  // every header went out
    const int n = copy_output(gfp, st, buf.data(), static_cast<int>(buf.size()), 0);
    e.bytes.insert(e.bytes.end(), buf.begin(), buf.begin() + std::max(n, 0));
    EXPECT_EQ(g_errors, 0) << g_last_error;
    return e;
}

// Compares the stream with what was encoded, frame by frame. Frame count and total length are
// checked as well, because read_stream simply stops at a place it cannot read.
void check_stream(const StreamSpec& s, const Encoded& e, int frames) {
    const auto decoded = read_stream(e.bytes, s, e.bands);
    ASSERT_EQ(static_cast<int>(decoded.size()), frames);
    size_t total = 0;
    const int granules = s.version == 1 ? 2 : 1;
    for (int fr = 0; fr < frames; ++fr) {
        const DecodedFrame& f = decoded[fr];
        total += static_cast<size_t>(f.length);
        EXPECT_EQ(f.padding, e.padding[fr]);
        EXPECT_EQ(f.main_data_begin, e.main_data_begin[fr]) << "frame " << fr;
        EXPECT_TRUE(f.crc_ok) << "frame " << fr;
        if (s.no_reservoir) {
            EXPECT_EQ(f.main_data_begin, 0);
        }
        for (int gr = 0; gr < granules; ++gr)
            for (int ch = 0; ch < s.channels; ++ch) {
                const GranuleInfo& gi = e.granules[fr][gr][ch];
                const DecodedGranule& g = f.gr[gr][ch];
                ASSERT_EQ(g.part23, gi.part2_3_length + gi.part2_length);
                EXPECT_EQ(g.bits_used, g.part23) << "frame " << fr << " gr " << gr << " ch " << ch;
                EXPECT_EQ(g.big_values, gi.big_values);
                // Table 14 does not exist in the standard and must not reach a stream.
                for (int t : g.table) EXPECT_NE(t, 14);
                for (int i = 0; i < 576; ++i) {
                    const int want = gi.xr[i] < 0 ? -gi.quantized[i] : gi.quantized[i];
                    ASSERT_EQ(g.value[i], want) << "frame " << fr << " gr " << gr << " ch " << ch << " line " << i;
                }
                for (int k = 0; k < gi.sfb_count; ++k) {
                    // A stored -1 marks a scalefactor taken over from the first granule, so the
                    // value to expect is found there.
                    const int want = gi.scalefac[k] == -1 ? e.granules[fr][0][ch].scalefac[k] : gi.scalefac[k];
                    ASSERT_EQ(g.scalefac[k], want) << "frame " << fr << " gr " << gr << " ch " << ch << " sfb " << k;
                }
            }
    }
    // The quiet frames must have filled the reservoir for the busy ones.
    if (!s.no_reservoir) {
        EXPECT_GT(*std::max_element(e.main_data_begin.begin(), e.main_data_begin.end()), 0);
    }
    // Everything after the frames is gone: the drain completes the last frame.
    EXPECT_EQ(total, e.bytes.size());
}

}  // namespace

TEST(FormatFrame, StreamsReadBackExactly) {
    const StreamSpec specs[] = {
        {1, 44100, 128, 2, 0, 0}, {1, 48000, 320, 1, 1, 0}, {1, 32000, 32, 2, 0, 0},
        {1, 44100, 64, 2, 0, 1},  {0, 22050, 64, 2, 1, 0},  {0, 16000, 8, 1, 0, 0},
        {0, 8000, 8, 1, 1, 0},    {0, 11025, 160, 2, 0, 0}, {0, 24000, 32, 2, 0, 1},
    };
    unsigned seed = 1;
    for (const auto& s : specs) {
        SCOPED_TRACE(::testing::Message() << "version " << s.version << " rate " << s.rate << " kbps " << s.kbps
                                          << " ch " << s.channels << " crc " << s.crc << " nores "
                                          << s.no_reservoir);
        // In encode_stream the fourth of each four frames is a busy one, so 40 frames hold ten
        // that can draw on the reservoir.
        const int frames = 40;
        const Encoded e = encode_stream(s, frames, seed++, 0);
        check_stream(s, e, frames);
    }
}

TEST(FormatFrame, BestHuffmanSearchOutputStillReadsBack) {
    for (int search = 1; search <= 2; ++search) {
        const StreamSpec s = {1, 44100, 160, 2, 0, 0};
        const Encoded e = encode_stream(s, 30, 77u + static_cast<unsigned>(search), search);
        check_stream(s, e, 30);
    }
}

// The second byte ends the sync with 111, then has two version bits, layer 01 and the inverted CRC
// flag. MPEG-1 without CRC is 111 11 01 1, or 0xFB; version bits 10 give 0xF3 and 00 give 0xE3. A
// CRC clears the last bit.
TEST(FormatFrame, FirstBytesOfEachVersion) {
    struct Case {
        StreamSpec spec;
        uint8_t b0, b1;
    } cases[] = {
        {{1, 44100, 128, 2, 0, 0}, 0xFF, 0xFB}, {{1, 44100, 128, 2, 1, 0}, 0xFF, 0xFA},
        {{0, 22050, 64, 2, 0, 0}, 0xFF, 0xF3},  {{0, 22050, 64, 2, 1, 0}, 0xFF, 0xF2},
        {{0, 8000, 8, 1, 0, 0}, 0xFF, 0xE3},    {{0, 12000, 32, 1, 1, 0}, 0xFF, 0xE2},
    };
    for (const auto& c : cases) {
        const Encoded e = encode_stream(c.spec, 2, 5, 0);
        ASSERT_GE(e.bytes.size(), 2u);
        EXPECT_EQ(e.bytes[0], c.b0);
        EXPECT_EQ(e.bytes[1], c.b1) << c.spec.rate << " crc " << c.spec.crc;
    }
}

TEST(FormatFrame, ReportsABrokenReservoirAndResynchronises) {
    const StreamSpec s = {1, 44100, 128, 1, 0, 0};
    EncoderParams gfp;
    auto st = std::make_unique<EncoderState>();
    gfp.version = 1;
    gfp.output_rate = 44100;
    gfp.bitrate_kbps = 128;
    gfp.mode = 3;
    static_cast<EncoderSettings&>(st->cfg) = gfp;
    st->drv.frame.bitrate_index = 9;
    st->cfg.coded_channels = 1;
    st->cfg.granules_per_frame = 2;
    // 4 header bytes and 17 of MPEG-1 mono side information, without a CRC.
    st->cfg.side_info_bytes = 21;
    st->cfg.report_error = count_error;
    for (int i = 0; i < 23; ++i) st->quant.band_table.long_bounds[i] = tables::sfb_long[0][i];
    build_region_table(*st);
    bitbuf_init(*st);
    g_errors = 0;
    for (int gr = 0; gr < 2; ++gr) {
        GranuleInfo& gi = st->quant.l3_side.granules[gr][0];
        gi.sfb_count = 21;
        gi.sfb_split = 11;
    }
    // An empty frame leaves 417 - 21 bytes unused, but the reservoir is told 0.
    st->resv.held_bits = 0;
    format_frame(gfp, *st);
    EXPECT_GE(g_errors, 2);
    EXPECT_NE(g_last_error.find("1%"), std::string::npos);
    // After the report the reservoir is set from the real position in the stream, here 396 bytes
    // or 3168 bits, so later frames start from a consistent state.
    EXPECT_EQ(st->resv.held_bits, 8 * st->quant.l3_side.main_data_begin);
    EXPECT_EQ(st->quant.l3_side.main_data_begin, 417 - 21);
    (void)s;
}

namespace {

// One mono 44.1 kHz 128 kbps frame: fill(gr, gi) gives each granule its lines
// (quantized, xr for the signs, last_nonzero); the granules are counted and
// the frame formatted, filled to its length and read back.
struct MonoFrame {
    SideInfo counted;  // side information as counted
    SideInfo written;  // as format_frame left it
    std::vector<DecodedFrame> read;
};

// Builds a single frame without the reservoir functions, so a test can choose the exact lines.
// fill must set last_nonzero and runs before the counting, which depends on its values. The frame
// starts with an empty reservoir and is padded to its full length.
template <class Fill>
MonoFrame format_mono_frame(Fill fill) {
    const StreamSpec s = {1, 44100, 128, 1, 0, 0};
    EncoderParams gfp;
    auto st = std::make_unique<EncoderState>();
    gfp.version = 1;
    gfp.output_rate = 44100;
    gfp.bitrate_kbps = 128;
    gfp.mode = 3;
    static_cast<EncoderSettings&>(st->cfg) = gfp;
    st->drv.frame.bitrate_index = 9;
    st->cfg.coded_channels = 1;
    st->cfg.granules_per_frame = 2;
    st->cfg.side_info_bytes = 21;
    st->cfg.report_error = count_error;
    for (int i = 0; i < 23; ++i) st->quant.band_table.long_bounds[i] = tables::sfb_long[0][i];
    for (int i = 0; i < 14; ++i) st->quant.band_table.short_bounds[i] = tables::sfb_short[0][i];
    build_region_table(*st);
    bitbuf_init(*st);
    g_errors = 0;
    int used = 0;
    for (int gr = 0; gr < 2; ++gr) {
        GranuleInfo& gi = st->quant.l3_side.granules[gr][0];
        gi.sfb_count = 21;
        gi.sfb_split = 11;
        gi.global_gain = 150;
        fill(gr, gi);
        count_scalefactor_bits(gi);
        gi.part2_3_length = count_quantized_bits(*st, gi, nullptr);
        used += gi.part2_3_length + gi.part2_length;
    }
    MonoFrame m;
    // The copy is taken before format_frame runs, so a test can see what formatting changed.
    m.counted = st->quant.l3_side;
    const int frame_bits = 8 * 417;
    // The frame has 3336 bits, of which 168 are header and side information. What the granules
    // leave of the other 3168 is declared as stuffing, so the frame is full and nothing is carried
    // over.
    st->quant.l3_side.resv_drain_post = frame_bits - 8 * 21 - used;
    format_frame(gfp, *st);
    m.written = st->quant.l3_side;
    EXPECT_EQ(drain_stream(*st), 0);
    std::vector<uint8_t> out(2000);
    // The copy finishes before resize runs, so it writes into the full 2000 bytes. With the size 0
    // copy_output checks no limit.
    out.resize(static_cast<size_t>(copy_output(gfp, *st, out.data(), 0, 0)));
    EXPECT_EQ(out.size(), 417u);
    EXPECT_EQ(g_errors, 0) << g_last_error;
    m.read = read_stream(out, s, st->quant.band_table);
    return m;
}

}  // namespace

TEST(FormatFrame, TableFourteenIsWrittenAsSixteen) {
    // Find a pair that table 16 limited to 15 codes most cheaply.
    int px = -1, py = -1;
    for (int x = 0; x < 16 && px < 0; ++x)
        for (int y = 0; y < 16; ++y) {
            const int v[2] = {x, y};
            int bits = 0;
            // The choice is made for this single pair. Repeating a pair multiplies the cost of
            // each table alike, so the 40 lines built from it should lead to the same choice; the
            // check on the counted table confirms that.
            if (select_huffman_table(v, v + 2, bits) == 14) {
                px = x;
                py = y;
                break;
            }
        }
    ASSERT_GE(px, 0) << "no pair prefers table 16 limited to 15";
    const MonoFrame m = format_mono_frame([&](int, GranuleInfo& gi) {
        for (int i = 0; i < 40; i += 2) {
            gi.quantized[i] = px;
            gi.quantized[i + 1] = py;
            // The signs differ within a pair, so a swap of the two sign bits would show up in the
            // values read back.
            gi.xr[i] = -1.0f;
            gi.xr[i + 1] = 1.0f;
        }
        gi.last_nonzero = 39;
    });
    ASSERT_EQ(m.counted.granules[0][0].table_select[0], 14);
    EXPECT_EQ(m.written.granules[0][0].table_select[0], 16);
    ASSERT_EQ(m.read.size(), 1u);
    for (int gr = 0; gr < 2; ++gr) {
        EXPECT_EQ(m.read[0].gr[gr][0].table[0], 16);
        EXPECT_EQ(m.read[0].gr[gr][0].bits_used, m.read[0].gr[gr][0].part23);
        EXPECT_EQ(m.read[0].gr[gr][0].value[0], px == 0 ? 0 : -px);
        EXPECT_EQ(m.read[0].gr[gr][0].value[1], py);
    }
}

// The writer's corner cases read back value for value: escapes at the largest
// value of their table's linbits (8206 for 13, 270 for 8) and just at the
// escape (15, no linbits set), both signs on each side of a pair, pairs with a
// zero, small-value tables after them, and count1 quadruples of every pattern
// with signs.
TEST(FormatFrame, EscapesLinbitsMaximaCount1AndSignsReadBack) {
    const int peak[2] = {15 + 8191, 15 + 255};
    std::array<std::array<int, 576>, 2> want{};
    for (int gr = 0; gr < 2; ++gr) {
        auto& v = want[static_cast<size_t>(gr)];
        const int head[] = {peak[gr], -peak[gr], -15, 15, 0, -peak[gr], peak[gr] - 1, 0, 16, -16, -1, 14};
        int i = 0;
        for (int x : head) v[static_cast<size_t>(i++)] = x;
        for (; i < 200; ++i) v[static_cast<size_t>(i)] = (i % 3 == 0 ? -1 : 1) * ((i * 7) % 16);
        for (int q = 0; q < 16; ++q, i += 4)
            for (int b = 0; b < 4; ++b) v[static_cast<size_t>(i + b)] = ((q >> (3 - b)) & 1) * ((q + b) % 2 ? -1 : 1);
    }
    const MonoFrame m = format_mono_frame([&](int gr, GranuleInfo& gi) {
        int last = 0;
        for (int i = 0; i < 576; ++i) {
            const int x = want[static_cast<size_t>(gr)][static_cast<size_t>(i)];
            gi.quantized[i] = std::abs(x);
            // Half a unit is added away from zero, so xr carries the sign of the line and a zero
            // line counts as positive.
            gi.xr[i] = x < 0 ? -0.5f - static_cast<float>(-x) : 0.5f + static_cast<float>(x);
            if (x != 0) last = i;
        }
        gi.last_nonzero = last;
    });
    ASSERT_EQ(m.read.size(), 1u);
    for (int gr = 0; gr < 2; ++gr) {
        SCOPED_TRACE(gr);
        const GranuleInfo& gi = m.written.granules[static_cast<size_t>(gr)][0];
        EXPECT_EQ(tables::huffman_info[gi.table_select[0]].linbits, gr == 0 ? 13 : 8);
        EXPECT_LE(gi.big_values, 200);
        EXPECT_GE(gi.count1_end, 200 + 64);
        const DecodedGranule& g = m.read[0].gr[gr][0];
        EXPECT_EQ(g.bits_used, g.part23);
        for (int i = 0; i < 576; ++i)
            ASSERT_EQ(g.value[static_cast<size_t>(i)], want[static_cast<size_t>(gr)][static_cast<size_t>(i)])
                << "line " << i;
    }
}
