// Layer III building blocks: the fast IMDCTs against the direct formula, the
// Huffman look-up tables against every codeword of the standard, and every
// form of the pair decoding against a stream of known pairs.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "decoder/imdct.h"
#include "decoder/kernels.h"
#include "decoder/l3_huffman.h"
#include "tables/standard_tables.h"
#include "tuvo/decoder.h"

namespace {

// Resetting a decoder state is done for its side effect: the tests read shared data such as
// g_huffman and not this state, which is freed on return. Each test here calls this first.
void build_tables() {
    auto st = std::make_unique<tuvo::DecoderState>();
    tuvo::dec_state_reset(*st);
}

TEST(DecoderImdct, LongAndShortMatchTheDirectFormula) {
    build_tables();
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int round = 0; round < 20; ++round) {
        float X[18], raw[36];
        for (float& v : X) v = dist(rng);
        tuvo::dec::imdct36(X, raw);
        for (int n = 0; n < 36; ++n) {
            double ref = 0.0;
            // The plain sum, with no window or scale factor, so raw must be the transform before
            // windowing. It is summed in double so that the tolerance covers the error of the
            // float routine.
            for (int k = 0; k < 18; ++k) ref += X[k] * std::cos(M_PI / 72.0 * (2 * n + 1 + 18) * (2 * k + 1));
            ASSERT_NEAR(raw[n], ref, 1e-4) << "n " << n;
        }
        // Short: the 6 inputs of one window, every third value.
        float Xs[18], raw12[12];
        for (float& v : Xs) v = dist(rng);
        for (int w = 0; w < 3; ++w) {
            // The stride of 3 picks out one window of interleaved input: w = 2 reads Xs[2], 5, 8,
            // 11, 14 and 17.
            tuvo::dec::imdct12(Xs + w, 3, raw12);
            for (int n = 0; n < 12; ++n) {
                double ref = 0.0;
                for (int k = 0; k < 6; ++k)
                    ref += Xs[3 * k + w] * std::cos(M_PI / 24.0 * (2 * n + 1 + 6) * (2 * k + 1));
                ASSERT_NEAR(raw12[n], ref, 1e-5) << "w " << w << " n " << n;
            }
        }
    }
}

TEST(DecoderImdct, WindowsHaveTheStandardShapes) {
    build_tables();
    // The argument is the block type. Type 2, the short blocks, is left out because its window has
    // another shape.
    const float* normal = tuvo::dec::imdct_window(0);
    const float* start = tuvo::dec::imdct_window(1);
    const float* stop = tuvo::dec::imdct_window(3);
    for (int i = 0; i < 36; ++i) {
        EXPECT_NEAR(normal[i], std::sin(M_PI / 36 * (i + 0.5)), 1e-6);
        // Start and stop windows mirror each other.
        EXPECT_NEAR(start[i], stop[35 - i], 1e-6);
    }
    // Sample 20 lies in the flat part of the start window and 32 in its zero tail, so both are
    // compared exactly. By the mirror check above, stop[15] and stop[3] are held to the same
    // values within the tolerance.
    EXPECT_EQ(start[20], 1.0f);
    EXPECT_EQ(start[32], 0.0f);
}

TEST(DecoderHuffman, EveryCodewordDecodesToItsPair) {
    build_tables();
    std::mt19937_64 rng(6);
    int checked = 0;
    for (int t = 1; t < 32; ++t) {
        const auto& info = tuvo::tables::huffman_info[t];
        // Some table numbers have no codewords. Their negative codebook must not reach the index
        // below.
        if (info.codebook < 0) continue;
        const auto* codes = tuvo::tables::huffman_codes[info.codebook];
        ASSERT_NE(codes, nullptr);
        const tuvo::dec::PairTable& pt = tuvo::dec::g_huffman.pair[t];
        ASSERT_NE(pt.entries, nullptr) << "table " << t;
        EXPECT_EQ(pt.linbits, info.linbits);
        for (int x = 0; x < info.xlen; ++x)
            for (int y = 0; y < info.xlen; ++y) {
                const auto& c = codes[x * info.xlen + y];
                // The codeword followed by random bits.
                const uint64_t bits = (uint64_t(c.code) << (64 - c.len)) | (rng() >> c.len);
                // The codeword is left-aligned in bits: a length of 5 takes bits 63 to 59 and
                // random bits fill the other 59. A leaf that depended on what follows the codeword
                // would fail the checks below.
                const uint32_t e = tuvo::dec::find_pair_leaf(pt.entries, pt.root_bits, bits);
                ASSERT_EQ(tuvo::dec::leaf_code_bits(e), c.len) << "table " << t << " (" << x << "," << y << ")";
                ASSERT_EQ(tuvo::dec::leaf_x(e), x);
                ASSERT_EQ(tuvo::dec::leaf_y(e), y);
                // The pair's bits: its codeword, a sign for each value not
                // zero, and the linbits of each 15 of a table that has them.
                const int lin = (x == 15) + (y == 15);
                // With 4 linbits, the pair (15, 3) takes c.len + 1 + 1 + 4 bits. In a table
                // without linbits 15 is an ordinary value, and lin adds nothing.
                ASSERT_EQ(tuvo::dec::leaf_pair_bits(e), c.len + (x != 0) + (y != 0) + lin * info.linbits);
                ++checked;
            }
    }
    // Guards against a pass in which the loops skipped nearly everything.
    EXPECT_GT(checked, 2000);
}

// Every codeword with every combination of signs and following bits.
TEST(DecoderHuffman, Count1TablesGiveTheValuesAndTheirSigns) {
    build_tables();
    constexpr int kBits = tuvo::dec::kQuadBits;
    for (int t = 0; t < 2; ++t)
        for (int v = 0; v < 16; ++v) {
            const auto& c = tuvo::tables::count1_codes[t][v];
            const int nonzero = __builtin_popcount(unsigned(v));
            // For v = 0 there are no sign bits, and the loop still runs once with signs = 0.
            for (uint32_t signs = 0; signs < (1u << nonzero); ++signs)
                for (uint32_t tail = 0; tail < (1u << (kBits - c.len - nonzero)); ++tail) {
                    // The index holds the codeword on top, then the signs, then the tail, so every
                    // entry that shares this prefix must give the same answer.
                    const uint32_t bits = (c.code << (kBits - c.len)) | (signs << (kBits - c.len - nonzero)) | tail;
                    const uint16_t e = tuvo::dec::g_huffman.quad[t][bits];
                    ASSERT_EQ(tuvo::dec::quad_bits(e), c.len + nonzero) << "table " << t << " value " << v;
                    ASSERT_EQ(tuvo::dec::quad_nonzero(e), v);
                    // The signs follow the codeword in the order of the values.
                    int negative = 0;
                    // The first nonzero value takes the highest sign bit. With v = 1010 and signs
                    // = 01 in binary, bit 3 gets 0 and bit 1 gets 1, so negative is 0010.
                    for (int i = 3, k = nonzero - 1; i >= 0; --i)
                        if (v & (1 << i)) negative |= int((signs >> k--) & 1) << i;
                    ASSERT_EQ(tuvo::dec::quad_negative(e), negative);
                }
        }
}

// Big-value pairs written with the standard codewords, their linbits and
// signs, into a frame buffer (zeros behind), and what decoding gives back.
struct PairStream {
    std::vector<unsigned char> buf = std::vector<unsigned char>(tuvo::kDecFrameBufferSize + 8, 0);
    // Position of the next bit to write, counted from the start of buf; after the last pair it is
    // also where a reader must stop.
    int bits = 0;
    std::vector<int> values;  // signed, in stream order
    std::mt19937 signs{3};

    // Writes the highest bit first: at bits = 10 the mask is 0x20 in byte 1. Only ones are stored,
    // so the area written to must still be zero.
    void put(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i, ++bits)
            if ((v >> i) & 1) buf[size_t(bits >> 3)] |= uint8_t(0x80 >> (bits & 7));
    }
    // Writes the codeword, then linbits and sign of x, then those of y. With 16 values a side and
    // 4 linbits, (20, 0) becomes the code of (15, 0), the number 5 in 4 bits and one sign. Neither
    // value may exceed what the table can express.
    void put_pair(int table, int x, int y) {
        const auto& info = tuvo::tables::huffman_info[table];
        const int cx = std::min(x, info.xlen - 1), cy = std::min(y, info.xlen - 1);
        const auto& c = tuvo::tables::huffman_codes[info.codebook][cx * info.xlen + cy];
        put(c.code, c.len);
        for (const auto& [v, coded] : {std::pair{x, cx}, std::pair{y, cy}}) {
            // A value of exactly 15 still needs its linbits, written as 0.
            if (coded == 15 && info.linbits) put(uint32_t(v - 15), info.linbits);
            const bool negative = v && (signs() & 1);
            if (v) put(negative, 1);
            values.push_back(negative ? -v : v);
        }
    }
};

TEST(DecoderHuffman, EveryFormDecodesKnownPairs) {
    build_tables();
    // Covers values up to 8206, which is 15 plus the largest number 13 linbits can hold, 8191.
    std::vector<float> pow43(8207);
    for (size_t i = 0; i < pow43.size(); ++i) pow43[i] = float(std::pow(double(i), 4.0 / 3.0));
    std::mt19937 rng(11);
    for (const tuvo::dec::DspKernels& form : tuvo::dec::dsp_variants()) {
        std::printf("pair decoding form %s\n", form.name);
        SCOPED_TRACE(form.name);
        for (int t = 1; t < 32; ++t) {
            const auto& info = tuvo::tables::huffman_info[t];
            if (info.codebook < 0) continue;
            SCOPED_TRACE(t);
            // Mostly small values, as music has them, and the largest ones.
            const int top = info.linbits ? 15 + (1 << info.linbits) - 1 : info.xlen - 1;
            // With 4 linbits top is 15 + 16 - 1 = 30. One value in four is drawn from the full
            // range, so linbits occur among the small values.
            std::uniform_int_distribution<int> small(0, std::min(top, 3)), any(0, top), pick(0, 3);
            PairStream stream;
            const int start = int(rng() % 8);  // not on a byte edge
            stream.bits = start;
            constexpr int kPairs = 288;
            for (int k = 0; k < kPairs; ++k) {
                auto value = [&] { return pick(rng) == 0 ? any(rng) : small(rng); };
                // C++ leaves open which argument is evaluated first. That does no harm, as
                // put_pair records the values in the order it writes them.
                stream.put_pair(t, value(), value());
            }
            // Bands of even widths with gains of their own.
            tuvo::dec::Segments seg{};
            std::uniform_int_distribution<int> half_width(1, 12);
            std::uniform_real_distribution<float> gain(0.01f, 100.0f);
            for (int edge = 0; edge < 2 * kPairs; ++seg.count) {
                // Widths run from 2 to 24, and being even they never split a pair. The 48th band
                // takes all that is left, so no more than 48 are made: if 47 bands of width 2 end
                // at 94, the last one still reaches 576.
                edge = seg.count == 47 ? 2 * kPairs : std::min(2 * kPairs, edge + 2 * half_width(rng));
                seg.end[seg.count] = edge;
                seg.gain[seg.count] = gain(rng);
            }
            tuvo::dec::BitCursor bc(stream.buf.data(), start);
            std::vector<float> xr(2 * kPairs);
            int band = 0;
            EXPECT_EQ(
                form.big_values(bc, tuvo::dec::g_huffman.pair[t], pow43.data(), seg, band, xr.data(), 0, 2 * kPairs),
                2 * kPairs);
            // The zeros behind the stream could be read as further bits, so the cursor must stop
            // exactly where the writer did.
            EXPECT_EQ(bc.pos(), stream.bits);
            // band went in as 0 and must come back as the index of the last band, not one past it.
            EXPECT_EQ(band, seg.count - 1);
            for (int i = 0, s = 0; i < 2 * kPairs; ++i) {
                while (i >= seg.end[s]) ++s;
                const int v = stream.values[size_t(i)];
                const float want = (v < 0 ? -pow43[size_t(-v)] : pow43[size_t(v)]) * seg.gain[s];
                // Comparing bit patterns demands the same rounding from every form and also tells
                // -0 from +0: a decoded zero must be +0.
                ASSERT_EQ(std::bit_cast<uint32_t>(xr[size_t(i)]), std::bit_cast<uint32_t>(want)) << "value " << i;
            }
        }
    }
}

}  // namespace
