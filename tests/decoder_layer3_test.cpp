// Layer III building blocks: the fast IMDCTs against the direct formula and
// the Huffman look-up tables against every codeword of the standard.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

#include "decoder/imdct.h"
#include "decoder/l3_huffman.h"
#include "tables/standard_tables.h"
#include "tuvo/decoder.h"

namespace {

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
            for (int k = 0; k < 18; ++k) ref += X[k] * std::cos(M_PI / 72.0 * (2 * n + 1 + 18) * (2 * k + 1));
            ASSERT_NEAR(raw[n], ref, 1e-4) << "n " << n;
        }
        // Short: the 6 inputs of one window, every third value.
        float Xs[18], raw12[12];
        for (float& v : Xs) v = dist(rng);
        for (int w = 0; w < 3; ++w) {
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
    const float* normal = tuvo::dec::imdct_window(0);
    const float* start = tuvo::dec::imdct_window(1);
    const float* stop = tuvo::dec::imdct_window(3);
    for (int i = 0; i < 36; ++i) {
        EXPECT_NEAR(normal[i], std::sin(M_PI / 36 * (i + 0.5)), 1e-6);
        // Start and stop windows mirror each other.
        EXPECT_NEAR(start[i], stop[35 - i], 1e-6);
    }
    EXPECT_EQ(start[20], 1.0f);
    EXPECT_EQ(start[32], 0.0f);
}

TEST(DecoderHuffman, EveryCodewordDecodesToItsPair) {
    build_tables();
    std::mt19937_64 rng(6);
    int checked = 0;
    for (int t = 1; t < 32; ++t) {
        const auto& info = tuvo::tables::huffman_info[t];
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
                const uint32_t e = tuvo::dec::find_pair_leaf(pt.entries, pt.root_bits, bits);
                ASSERT_EQ(tuvo::dec::leaf_code_bits(e), c.len) << "table " << t << " (" << x << "," << y << ")";
                ASSERT_EQ(tuvo::dec::leaf_x(e), x);
                ASSERT_EQ(tuvo::dec::leaf_y(e), y);
                // The pair's bits: its codeword, a sign for each value not
                // zero, and the linbits of each 15 of a table that has them.
                const int lin = (x == 15) + (y == 15);
                ASSERT_EQ(tuvo::dec::leaf_pair_bits(e), c.len + (x != 0) + (y != 0) + lin * info.linbits);
                ++checked;
            }
    }
    EXPECT_GT(checked, 2000);
}

TEST(DecoderHuffman, Count1Tables) {
    build_tables();
    for (int t = 0; t < 2; ++t)
        for (int v = 0; v < 16; ++v) {
            const auto& c = tuvo::tables::count1_codes[t][v];
            for (uint32_t tail = 0; tail < (1u << (6 - c.len)); ++tail) {
                const uint8_t e = tuvo::dec::g_huffman.quad[t][(c.code << (6 - c.len)) | tail];
                ASSERT_EQ(e >> 4, c.len) << "table " << t << " value " << v;
                ASSERT_EQ(e & 15, v);
            }
        }
}

}  // namespace
