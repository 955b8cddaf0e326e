// Structural checks on the generated standard tables: a generator slip (a row
// shifted, a code truncated) breaks these invariants.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "tables/standard_tables.h"

using namespace tuvo::tables;

namespace {

// Sum of 2^-len over a code's entries is 1 for a complete prefix code.
double kraft_sum(const HuffmanCode* codes, int n) {
    double s = 0;
    // Powers of two add without rounding here: lengths 1, 2 and 2 give 0.5 + 0.25 + 0.25 = 1.
    for (int i = 0; i < n; ++i) s += std::ldexp(1.0, -codes[i].len);
    return s;
}

// Needed beside the Kraft sum, which looks at lengths alone and would still be 1 if two codes
// collided.
bool prefix_free(const HuffmanCode* codes, int n) {
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            // Pairs come in both orders, so skipping the longer-first one loses nothing. Equal
            // lengths stay in, with a shift of 0, which catches duplicates.
            if (i == j || codes[i].len > codes[j].len) continue;
            // Dropping the extra low bits leaves the longer code's start: 101 against 10 becomes
            // 10, a clash.
            if ((codes[j].code >> (codes[j].len - codes[i].len)) == codes[i].code) return false;
        }
    return true;
}

}  // namespace

TEST(StandardTables, BigValueCodebooksAreCompletePrefixCodes) {
    int books = 0;
    for (int t = 0; t < 32; ++t) {
        const HuffmanTableInfo& info = huffman_info[t];
        if (info.codebook < 0) {
            EXPECT_EQ(huffman_codes[t], nullptr) << t;
            continue;
        }
        // Tables may borrow another's codebook, so the codes are looked up through info.codebook
        // and not t.
        const HuffmanCode* codes = huffman_codes[info.codebook];
        ASSERT_NE(codes, nullptr) << t;
        // One code per pair of values, each below xlen.
        const int n = info.xlen * info.xlen;
        EXPECT_DOUBLE_EQ(kraft_sum(codes, n), 1.0) << "table " << t;
        // The pairwise check runs once per codebook, at the table that owns it, and books counts
        // those owners.
        if (info.codebook == t) {
            EXPECT_TRUE(prefix_free(codes, n)) << "table " << t;
            ++books;
        }
    }
    EXPECT_EQ(books, 15);  // 1,2,3,5..13,15,16,24
    EXPECT_EQ(huffman_info[23].linbits, 13);
    EXPECT_EQ(huffman_info[31].codebook, 24);
}

TEST(StandardTables, Count1CodesAreCompleteAndTableBIsInvertedValue) {
    for (int t = 0; t < 2; ++t) {
        EXPECT_DOUBLE_EQ(kraft_sum(count1_codes[t], 16), 1.0);
        EXPECT_TRUE(prefix_free(count1_codes[t], 16));
    }
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(count1_codes[1][i].len, 4);
        // Value 5 (0101) has code 10 (1010).
        EXPECT_EQ(count1_codes[1][i].code, 15u - i);
    }
}

TEST(StandardTables, WindowsKeepTheirSymmetryAndScale) {
    EXPECT_DOUBLE_EQ(synthesis_window[256], 1.144989013671875);
    for (int i = 1; i < 256; ++i) {
        // The halves mirror around 256 with the sign flipped, except at multiples of 64, where it
        // is kept: entry 448 equals entry 64, but 511 is minus entry 1.
        const double expected = (i == 64 || i == 128 || i == 192) ? synthesis_window[i] : -synthesis_window[i];
        EXPECT_DOUBLE_EQ(synthesis_window[512 - i], expected) << i;
        EXPECT_EQ(analysis_window_int[i], synthesis_window_int[i]) << i;
        EXPECT_DOUBLE_EQ(analysis_window[i] * 32, synthesis_window[i]) << i;
    }
}

TEST(StandardTables, BandEdgesRiseToTheirEnds) {
    for (int r = 0; r < kSfbRateCount; ++r) {
        // Edges are one more than bands: 23 edges bound 22 long bands over 576 lines, and 14 bound
        // 13 short bands over the 192 lines of one window.
        EXPECT_EQ(sfb_long[r][0], 0);
        EXPECT_EQ(sfb_long[r][22], 576);
        EXPECT_EQ(sfb_short[r][13], 192);
        for (int b = 1; b < 23; ++b) EXPECT_LT(sfb_long[r][b - 1], sfb_long[r][b]);
        for (int b = 1; b < 14; ++b) EXPECT_LT(sfb_short[r][b - 1], sfb_short[r][b]);
    }
    EXPECT_EQ(sfb_rate_row(8000), 8);
    EXPECT_EQ(sfb_rate_row(44100), 0);
    // Rates must match exactly; a near miss is not rounded to 44100.
    EXPECT_EQ(sfb_rate_row(44000), -1);
    EXPECT_EQ(sfb_long[sfb_rate_row(24000)][18], 332);
}

TEST(StandardTables, Mpeg2PartitionCountsSumToTheBandCounts) {
    // Scalefactors for long, short and mixed blocks: 21, then 12 bands in 3 windows, then 6 long
    // bands plus 9 short ones in 3 windows.
    const int expected[3] = {21, 36, 33};
    for (int t = 0; t < 6; ++t)
        for (int b = 0; b < 3; ++b) {
            int s = 0;
            for (int p = 0; p < 4; ++p) s += mpeg2_nsfb[t][b][p];
            EXPECT_EQ(s, expected[b]) << t << "," << b;
        }
}

TEST(StandardTables, SmallTables) {
    EXPECT_EQ(bitrate_kbps[0][2][14], 320);
    EXPECT_EQ(bitrate_kbps[1][2][1], 8);
    EXPECT_EQ(bitrate_kbps[0][1][14], 384);
    EXPECT_EQ(sample_rate_hz[2][2], 8000);
    // Each pair is the cosine and sine of a rotation, so the butterflies keep the energy.
    for (int i = 0; i < 8; ++i)
        EXPECT_NEAR(alias_cs[i] * alias_cs[i] + alias_ca[i] * alias_ca[i], 1.0, 1e-15);
    EXPECT_DOUBLE_EQ(l12_scalefactor[0], 2.0);
    // Three steps halve the factor. The last is near 1.2e-6, hence a tolerance far below the one
    // used for values around 1.
    EXPECT_NEAR(l12_scalefactor[62], std::pow(2.0, 1.0 - 62.0 / 3.0), 1e-18);
    EXPECT_EQ(l2_alloc_sblimit[0], 27);
    EXPECT_EQ(l2_alloc_table(48000, 0, false), 0);
    EXPECT_EQ(l2_alloc_table(32000, 32, false), 3);
    EXPECT_EQ(l2_alloc_table(44100, 384, false), 1);
    EXPECT_EQ(l2_alloc_table(22050, 64, true), 4);
    for (int c = 0; c < 17; ++c) {
        const Layer2QuantClass& q = l2_quant_class[c];
        // The factor stretches the steps to the full range of their bits: 3 steps in 2 bits need
        // 4/3.
        EXPECT_NEAR(q.c, std::ldexp(1.0, q.bits_per_sample) / q.steps, 1e-15) << c;
    }
}
