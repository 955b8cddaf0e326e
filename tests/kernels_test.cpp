// Every kernel form this processor runs gives bit for bit what the portable
// form gives, on random data: the output bytes must not depend on the
// processor. The forms that ran are printed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "encoder/fast_log.h"
#include "encoder/filterbank.h"
#include "encoder/kernels.h"
#include "encoder/psy.h"
#include "encoder/quantize.h"
#include "encoder/state.h"
#include "support/kernel_checks.h"
#include "support/signals.h"
#include "tables/standard_tables.h"
#include "tuvo/encoder.h"

namespace {

using namespace tuvo;
using namespace tuvo::enc;

// Rounds per variant; the heavier tests run a tenth of them, 30. Many tests pick their cases by
// round modulo a small number, so a much smaller count would drop cases. In the filterbank test
// the choices repeat after 12 rounds, which 30 still covers.
constexpr int kRounds = 300;

using test::same_bits;

// Magnitudes over many octaves, exact zeros and the odd negative line.
float random_line(test::Lcg& rng) {
    // One draw makes three choices from separate bits: the low four pick a zero (one pattern in
    // 16), bit 4 the sign, and the top eight the exponent. A zero returns before the second draw,
    // so the number of draws depends on the data.
    const uint32_t r = rng.next();
    if ((r & 15) == 0) return 0.0f;
    // The exponent runs from -20 to 19. A top byte of 255 gives 255 % 40 - 20 = -5, and a top byte
    // of 39 gives 19.
    const float mag = static_cast<float>(std::ldexp(1.0 + rng.uniform(), int(r >> 24) % 40 - 20));
    return (r & 16) ? -mag : mag;
}

// The variants after the portable one, each checked by `check`.
template <typename Check>
void for_each_variant(const char* kernel, Check check) {
    // The portable form has to be entry 0, as it is the reference handed to each check. Where it
    // is the only entry the loop does nothing, and the test passes after printing just "portable".
    const auto variants = kernel_variants();
    ASSERT_GE(variants.size(), 1u);
    ASSERT_STREQ(variants[0].name, "portable");
    std::string ran = "portable";
    for (size_t v = 1; v < variants.size(); ++v) {
        SCOPED_TRACE(variants[v].name);
        // An ASSERT that fails inside check leaves only that call, so the remaining variants are
        // still tried and the trace above names the one at fault. Each check seeds its own
        // generator, so every variant meets the same data.
        check(variants[0], variants[v]);
        ran += std::string(", ") + variants[v].name;
    }
    std::printf("%-14s %s\n", kernel, ran.c_str());
}

using Encoder = test::Cbr128Encoder;

TEST(Kernels, TheChosenTableIsTheFastestSupported) {
    const auto variants = kernel_variants();
    // This ties the choice made by kernels() to the order of the list: kernel_variants() has to
    // keep its fastest form last.
    EXPECT_STREQ(kernels().name, variants.back().name);
    std::printf("in use: %s\n", kernels().name);
}

TEST(Kernels, TableQuantizer) {
    // The quantizer tables are built once, before any form runs, so that all forms read the same
    // finished tables.
    build_quantizer_tables();
    for_each_variant("quantize", [](const KernelTable& p, const KernelTable& v) {
        test::Lcg rng(1);
        std::vector<float> mag(576);
        std::vector<int> a(576), b(576);
        for (int round = 0; round < kRounds; ++round) {
            // Counts run from 0 to 576 inclusive, so empty input, a whole granule and lengths that
            // leave a remainder after full vectors all come up.
            const int count = int(rng.next() % 577);
            const float step = static_cast<float>(std::ldexp(1.0, int(rng.next() % 16) - 8));
            // Every third round only small results (up to 16, the usual case,
            // read without the gather), else over many octaves.
            const bool small = round % 3 == 0;
            // Dividing by step cancels the scaling inside the quantizer, so the size of the result
            // does not depend on the step drawn. With step 2 and a draw of 0.5 the magnitude is
            // 4.15, which scales back to 8.3.
            for (float& m : mag)
                m = small ? float(std::fabs(rng.uniform()) * 16.6 / step) : std::fabs(random_line(rng)) * 50.0f;
            p.quantize_table(count, mag.data(), a.data(), step);
            v.quantize_table(count, mag.data(), b.data(), step);
            ASSERT_TRUE(same_bits(a.data(), b.data(), size_t(count))) << "round " << round;
        }
    });
}

TEST(Kernels, Mag34) {
    for_each_variant("mag34", [](const KernelTable& p, const KernelTable& v) {
        test::Lcg rng(2);
        std::vector<float> xr(576), a(576), b(576);
        for (int round = 0; round < kRounds; ++round) {
            const int count = int(rng.next() % 577);
            for (float& x : xr) x = random_line(rng);
            // The maximum is passed in as well as out. Starting it at a random value covers both a
            // start that no line exceeds and one that the data replaces.
            float max_a = std::fabs(random_line(rng)), max_b = max_a;
            const float sum_a = p.mag34(xr.data(), a.data(), count, &max_a);
            const float sum_b = v.mag34(xr.data(), b.data(), count, &max_b);
            ASSERT_TRUE(same_bits(a.data(), b.data(), size_t(count))) << "round " << round;
            // Float addition is not associative, so equal bits here mean that a vector form must
            // group its additions in a way that rounds exactly like the portable one.
            ASSERT_TRUE(same_bits(sum_a, sum_b)) << "round " << round;
            ASSERT_TRUE(same_bits(max_a, max_b)) << "round " << round;
        }
    });
}

TEST(Kernels, LargestValue) {
    for_each_variant("largest_value", [](const KernelTable& p, const KernelTable& v) {
        test::Lcg rng(3);
        std::vector<int> ix(576);
        for (int round = 0; round < kRounds; ++round) {
            // The range is a power of two from 1 to 16384. At 1 all the values are zero, and at
            // small ranges the maximum occurs many times.
            const uint32_t range = 1u << (rng.next() % 15);
            for (int& x : ix) x = int(rng.next() % range);
            const int from = int(rng.next() % 577);
            // The end never passes 576 and may equal the start. From 576 the remainder is taken
            // modulo 1, which leaves an empty range, so the forms must agree on that as well.
            const int to = from + int(rng.next() % (577 - from));
            ASSERT_EQ(p.largest_value(ix.data() + from, ix.data() + to),
                      v.largest_value(ix.data() + from, ix.data() + to))
                << "round " << round;
        }
    });
}

// A single largest value anywhere in a range of any length, the rest small:
// every form finds it, wherever the range starts and ends.
TEST(Kernels, LargestValueFindsASinglePeak) {
    for_each_variant("largest_value", [](const KernelTable& p, const KernelTable& v) {
        test::Lcg rng(13);
        std::vector<int> ix(576);
        // Forty consecutive starts cover every alignment of the range within a vector of up to 16
        // ints, while the ends advance by 1 to 7 to vary the leftover length.
        for (int from = 0; from < 40; ++from)
            for (int to = from + 1; to <= 576; to += 1 + int(rng.next() % 7)) {
                for (int& x : ix) x = int(rng.next() % 4);
                const int peak = from + int(rng.next() % unsigned(to - from));
                // The other values are at most 3, so a form that skips the peak's position returns
                // something below 9. Comparing with the constant checks the portable form too, not
                // just agreement between the two.
                ix[size_t(peak)] = 9;
                ASSERT_EQ(p.largest_value(ix.data() + from, ix.data() + to), 9) << from << " " << to;
                ASSERT_EQ(v.largest_value(ix.data() + from, ix.data() + to), 9) << from << " " << to << " " << peak;
            }
    });
}

TEST(Kernels, Count1Run) {
    for_each_variant("count1_run", [](const KernelTable& p, const KernelTable& v) {
        test::Lcg rng(10);
        std::vector<int> ix(576);
        uint32_t cost[16];
        for (int round = 0; round < kRounds; ++round) {
            // Each entry packs two costs of 0 to 19, one in each 16-bit half. The values are small
            // so that a sum over a granule stays inside its half: even 576 additions of 19 make
            // 10944, far below 65536.
            for (uint32_t& c : cost) c = rng.next() % 20 | (rng.next() % 20) << 16;
            // Zeros and ones with the odd larger value, more often towards the bottom.
            for (int i = 0; i < 576; ++i)
                ix[size_t(i)] = rng.next() % (40 + i) == 0 ? 2 + int(rng.next() % 300) : int(rng.next() % 2);
            // The end is even, from 0 to 576, so it falls on a pair boundary.
            const int end = int(rng.next() % 289) * 2;
            // The sums start at the round number rather than zero, so a form that overwrites the
            // caller's sum instead of adding to it is caught from round 1 on.
            uint32_t sum_p = round, sum_v = round;
            ASSERT_EQ(p.count1_run(ix.data(), end, cost, sum_p), v.count1_run(ix.data(), end, cost, sum_v))
                << "round " << round;
            // The return value and the sum are checked separately: two forms could agree on one
            // and still differ in the other.
            ASSERT_EQ(sum_p, sum_v) << "round " << round;
        }
    });
}

TEST(Kernels, PairCost) {
    for_each_variant("pair_cost", [](const KernelTable& p, const KernelTable& v) {
        test::Lcg rng(11);
        std::vector<int> ix(576);
        std::vector<uint32_t> packed32(256);
        for (int round = 0; round < kRounds; ++round) {
            const int rows[] = {2, 3, 4, 6, 8, 16};
            // The row is the width of the cost table, and the values are drawn below it, so an
            // index x * row + y stays inside the 256 entries. The largest is 15 * 16 + 15 = 255.
            const int row = rows[rng.next() % 6];
            for (int& x : ix) x = int(rng.next() % unsigned(row));
            for (uint32_t& c : packed32) c = rng.next();
            const int from = int(rng.next() % 289) * 2;
            // Both ends are even, because the values are costed in pairs, and the range stays
            // inside the granule. From 570 the draw is below 289 - 285 = 4, so the end is at most
            // 576; from 576 the range is empty.
            const int to = from + int(rng.next() % unsigned(289 - from / 2)) * 2;
            const int* a = ix.data() + from;
            const int* b = ix.data() + to;
            ASSERT_EQ(p.pair_cost32(a, b, row, packed32.data()), v.pair_cost32(a, b, row, packed32.data()))
                << "round " << round;
            // Escape-table values: up to the largest codable, a 15 or more every few values.
            std::vector<int> esc(576);
            // Two thirds of the values lie from 0 to 14 and the rest from 15 to 15 + 8191 = 8206,
            // so pairs with no, one and two escapes all occur.
            for (int& x : esc) x = rng.next() % 3 ? int(rng.next() % 15) : 15 + int(rng.next() % 8192);
            // Like the sums in the count1 test, this in-out count starts at the round number so
            // that adding and overwriting give different results.
            int big_p = round, big_v = round;
            ASSERT_EQ(p.escape_cost(esc.data() + from, esc.data() + to, packed32.data(), big_p),
                      v.escape_cost(esc.data() + from, esc.data() + to, packed32.data(), big_v))
                << "round " << round;
            ASSERT_EQ(big_p, big_v) << "round " << round;
        }
    });
}

// Random lengths up to the largest the fields take, over ranges up to a whole
// granule of pairs: each form gives the three sums counted one by one.
TEST(Kernels, TripleCost) {
    for_each_variant("triple_cost", [](const KernelTable& p, const KernelTable& v) {
        test::Lcg rng(12);
        std::vector<int> ix(576);
        std::vector<uint32_t> packed(256);
        for (int round = 0; round < kRounds; ++round) {
            const int rows[] = {6, 8, 16};
            const int row = rows[rng.next() % 3];
            for (int& x : ix) x = int(rng.next() % unsigned(row));
            // The three lengths are or-ed into fields at bits 0, 10 and 20. That needs entries
            // that start at zero, which is why the table is cleared at the end of every round.
            for (uint32_t& c : packed)
                for (int f = 0; f < 3; ++f) c |= (rng.next() % (kTripleCostMaxLength + 1)) << (10 * f);
            const int from = int(rng.next() % 289) * 2;
            const int to = from + int(rng.next() % unsigned(289 - from / 2)) * 2;
            uint64_t expected = 0;
            for (int k = from; k < to; k += 2) {
                const uint32_t c = packed[std::size_t(ix[k] * row + ix[k + 1])];
                // The 10-bit fields are spread to 21-bit lanes at bits 0, 21 and 42, so lengths 5,
                // 7 and 9 add 5 + 7 * 2^21 + 9 * 2^42. A lane cannot carry into the next: 288
                // pairs of at most 1023 make 294624, below 2^21 = 2097152.
                expected += (c & 0x3ff) | (uint64_t{(c >> 10) & 0x3ff} << 21) | (uint64_t{c >> 20} << 42);
            }
            const int* a = ix.data() + from;
            const int* b = ix.data() + to;
            // Both forms are held to the sum counted above, so an error shared by the portable and
            // the vector form would show as well.
            ASSERT_EQ(p.triple_cost(a, b, row, packed.data()), expected) << "round " << round;
            ASSERT_EQ(v.triple_cost(a, b, row, packed.data()), expected) << "round " << round;
            std::fill(packed.begin(), packed.end(), 0u);
        }
    });
}

TEST(Kernels, Amplify) {
    for_each_variant("amplify", [](const KernelTable& p, const KernelTable& v) {
        test::Lcg rng(4);
        std::vector<float> a(576), b(576);
        for (int round = 0; round < kRounds; ++round) {
            for (float& x : a) x = std::fabs(random_line(rng));
            // The kernel scales in place, so each form needs its own copy of the same input.
            b = a;
            const int begin = int(rng.next() % 577);
            const int end = begin + int(rng.next() % (577 - begin));
            const float factor = 1.0f + std::fabs(float(rng.uniform()));
            const float max = std::fabs(random_line(rng));
            const float ma = p.amplify(a.data(), begin, end, factor, max);
            const float mb = v.amplify(b.data(), begin, end, factor, max);
            // The whole granule is compared, not just begin to end, so a vector write that spills
            // over either edge of the range shows up.
            ASSERT_TRUE(same_bits(a.data(), b.data(), a.size())) << "round " << round;
            // The returned maximum starts from the random max passed in, so it may come from that
            // argument or from an amplified line.
            ASSERT_TRUE(same_bits(ma, mb)) << "round " << round;
        }
    });
}

TEST(Kernels, BlockPeak) {
    for_each_variant("block_peak", [](const KernelTable& p, const KernelTable& v) {
        test::Lcg rng(5);
        float h[64];
        for (int round = 0; round < kRounds; ++round) {
            for (float& x : h) x = random_line(rng) * 100.0f;
            // With a NaN the result of a maximum depends on how the comparison is written and in
            // which order the operands stand. The forms must therefore handle it in the same way,
            // wherever in the 64 samples it lies.
            if (round % 3 == 0) h[rng.next() % 64] = std::nanf("");
            if (round % 7 == 0)
                for (float& x : h) x *= 1e-6f;  // all below the floor of 1
            ASSERT_TRUE(same_bits(p.block_peak(h), v.block_peak(h))) << "round " << round;
        }
    });
}

TEST(Kernels, TransformRotations) {
    for_each_variant("fft_rotate", [](const KernelTable& p, const KernelTable& v) {
        test::Lcg rng(6);
        for (int n : {256, 1024}) {  // the short and the long transform
            std::vector<float> a(static_cast<size_t>(n)), b;
            // The factors are random rather than true cosines and sines, as only equal arithmetic
            // is tested. 512 entries are ample: the largest stage uses 128.
            std::vector<float> tc1(512), ts1(512), tc2(512), ts2(512);
            for (int round = 0; round < kRounds / 10; ++round) {
                for (float& x : a) x = random_line(rng);
                b = a;
                int k4 = 4;
                do {  // the stages of the transform
                    // The first pass has kx 2 and offsets 4, 8 and 12, and hands on k4 as 16. Each
                    // pass multiplies k4 by four, so 256 points take three stages and 1024 take
                    // four, the last one with k4 equal to n.
                    const int kx = k4 >> 1, k1 = k4, k2 = k4 << 1, k3 = k2 + k1;
                    k4 = k2 << 1;
                    for (int i = 0; i < kx; ++i) {
                        tc1[size_t(i)] = float(rng.uniform());
                        ts1[size_t(i)] = float(rng.uniform());
                        tc2[size_t(i)] = float(rng.uniform());
                        ts2[size_t(i)] = float(rng.uniform());
                    }
                    p.fft_rotate(a.data(), a.data() + n, kx, k1, k2, k3, k4, tc1.data(), ts1.data(), tc2.data(),
                                 ts2.data());
                    v.fft_rotate(b.data(), b.data() + n, kx, k1, k2, k3, k4, tc1.data(), ts1.data(), tc2.data(),
                                 ts2.data());
                    // The check comes after every stage because each one works on the output of
                    // the one before. A difference is reported at the stage where it arises.
                    ASSERT_TRUE(same_bits(a.data(), b.data(), a.size())) << "n " << n << " round " << round;
                } while (k4 < n);
            }
        }
    });
}

TEST(Kernels, TransformFirstStage) {
    for_each_variant("fft_first_stage", [](const KernelTable& p, const KernelTable& v) {
        test::Lcg rng(16);
        // The short and the long transform, and a length the lanes do not fill.
        for (int n : {256, 1024, 16 * 11}) {
            std::vector<float> a(static_cast<size_t>(n)), b;
            for (int round = 0; round < kRounds / 10; ++round) {
                for (float& x : a) x = random_line(rng);
                b = a;
                float rotation[4][2];
                // Only element 1 of each pair gets a value. A form that also used element 0 would
                // need it filled here first.
                for (auto& r : rotation) r[1] = float(rng.uniform());
                p.fft_first_stage(a.data(), a.data() + n, rotation[0], rotation[1], rotation[2], rotation[3]);
                v.fft_first_stage(b.data(), b.data() + n, rotation[0], rotation[1], rotation[2], rotation[3]);
                ASSERT_TRUE(same_bits(a.data(), b.data(), a.size())) << "n " << n << " round " << round;
            }
        }
    });
}

TEST(Kernels, PowerSpectrum) {
    for_each_variant("power_spectrum", [](const KernelTable& p, const KernelTable& v) {
        test::Lcg rng(17);
        for (int n : {256, 1024}) {  // the short and the long transform
            std::vector<float> x(static_cast<size_t>(n));
            // A real transform of n points has n / 2 + 1 distinct power bins, both ends included:
            // 129 for the short one and 513 for the long.
            std::vector<float> a(static_cast<size_t>(n / 2 + 1)), b(a.size());
            for (int round = 0; round < kRounds / 10; ++round) {
                for (float& line : x) line = random_line(rng);
                p.power_spectrum(x.data(), n, a.data());
                v.power_spectrum(x.data(), n, b.data());
                ASSERT_TRUE(same_bits(a.data(), b.data(), a.size())) << "n " << n << " round " << round;
            }
        }
    });
}

TEST(Kernels, AttackHighPass) {
    for_each_variant("attack_high_pass", [](const KernelTable& p, const KernelTable& v) {
        test::Lcg rng(23);
        // The input is 20 samples longer than the 576 outputs, which leaves the filter room to
        // reach past the last output's own position.
        std::vector<float> x(596);
        float a[576], b[576];
        for (int round = 0; round < kRounds / 10; ++round) {
            for (float& s : x) s = random_line(rng) * 1000.0f;
            // Rounds with a NaN, with an infinity and with finite data alternate. A special value
            // affects each output whose filter window holds it, so the forms must also agree on
            // how far it spreads.
            if (round % 4 == 1) x[rng.next() % x.size()] = std::nanf("");
            if (round % 4 == 2) x[rng.next() % x.size()] = -INFINITY;
            p.attack_high_pass(x.data(), a);
            v.attack_high_pass(x.data(), b);
            ASSERT_TRUE(same_bits(a, b, 576)) << "round " << round;
        }
    });
}

// Lines within half a step of the level their quantized value stands for
// (the count1 values as they are, 0 past them), as a quantizer leaves them:
// then every line's error depends on its value, its region and its band's step.
void near_levels(GranuleInfo& gi, test::Lcg& rng) {
    // The first line of band i. It advances by each band's width, and the loops stop at whichever
    // ends first, the bands or the granule.
    int j = 0;
    for (int i = 0; i < kSfbEntries && j < kGranuleLines; ++i) {
        // The table is offset by 116, so an effective gain of 100 reads entry 216. The clamp keeps
        // the index in range when large scalefactors pull the gain far down: -120 would give -4
        // and reads entry 0.
        const float step = gain_table[std::clamp(effective_gain(gi, i) + 116, 0, 373)];
        for (int l = j; l < std::min(j + gi.band_width[size_t(i)], kGranuleLines); ++l) {
            const int v = gi.quantized[size_t(l)];
            // Big values stand for their 4/3 power, so 8 stands for 16. The index is capped
            // because the test draws values up to 8999, which may lie past the table's end. The
            // big value region is tested first, so it wins when count1_end lies below it.
            const float level = l < gi.big_values   ? pow_4_3_table[std::min(v, kPow43Size - 1)]
                                : l < gi.count1_end ? float(v)
                                                    : 0.0f;
            const float x = (level + 0.5f * float(rng.uniform())) * step;
            // The sign comes from bit 8, not bit 0, because the generator's low bits repeat with a
            // short period.
            gi.xr[size_t(l)] = rng.next() & 0x100 ? -x : x;
        }
        j += gi.band_width[size_t(i)];
    }
}

TEST(Kernels, MeasureNoise) {
    Encoder e;
    for_each_variant("measure_noise", [&](const KernelTable& p, const KernelTable& v) {
        test::Lcg rng(7);
        // From the generator's high bits: its low bits repeat with a short period.
        const auto pick = [&rng](uint32_t n) { return int((rng.next() >> 8) % n); };
        for (int round = 0; round < kRounds; ++round) {
            GranuleInfo gi;
            // The block type is set before init_granule so that the call can set the granule up
            // for it. Every fourth round is a short block.
            gi.block_type = round % 4 == 0 ? 2 : 0;
            init_granule(*e.gfp, e.st(), gi);
            for (float& x : gi.xr) x = random_line(rng) * 1000.0f;
            // Every other round only values up to 15 (the usual ones), else some large.
            const bool small = round % 4 < 2;
            // In the rounds that are not small about half of the lines still stay below 16, so
            // small and large values mix within one vector.
            for (int& q : gi.quantized) q = pick(small || pick(2) ? 16 : 9000);
            gi.last_nonzero = pick(576);
            gi.big_values = pick(577) & ~1;
            // The count1 region is a multiple of four lines, at most 296, and is cut off at the
            // end of the granule.
            gi.count1_end = std::min(576, gi.big_values + (pick(300) & ~3));
            if (round % 8 == 3) gi.count1_end = gi.big_values / 2;  // no count1 region: zeros follow the big values
            gi.global_gain = 100 + pick(140);
            gi.scalefac_scale = pick(2);
            for (int& s : gi.scalefac) s = pick(8);
            // This has to follow the gain, the scalefactors and the region bounds, since
            // near_levels reads them to place each line.
            if (round % 3 == 0) near_levels(gi, rng);
            std::vector<float> xmin(kSfbEntries);
            // The added 1e-3 keeps each allowed noise above zero even when random_line returns
            // exactly zero.
            for (float& x : xmin) x = std::fabs(random_line(rng)) * 1e4f + 1e-3f;
            QuantCache ca{}, cb{};
            const bool cached = round % 2 == 1;
            if (cached) {  // a cache of an earlier measurement, partly stale
                for (int i = 0; i < kSfbEntries; ++i) {
                    // About half of the bands carry their current effective gain and so look up to
                    // date, while the others get -1. The noise planted beside them is random, so a
                    // form that reuses or remeasures a different set of bands gives different
                    // results.
                    ca.band_step[size_t(i)] = pick(2) ? effective_gain(gi, i) : -1;
                    ca.band_noise[size_t(i)] = std::fabs(random_line(rng));
                    ca.band_noise_log[size_t(i)] = float(rng.uniform());
                }
                // The measurement can update the cache, so each form works on its own copy of the
                // same starting state.
                cb = ca;
            }
            float da[kSfbEntries] = {}, db[kSfbEntries] = {};
            NoiseResult ra, rb;
            p.measure_noise(gi, xmin.data(), da, ra, cached ? &ca : nullptr);
            v.measure_noise(gi, xmin.data(), db, rb, cached ? &cb : nullptr);
            ASSERT_TRUE(same_bits(da, db, size_t(gi.psy_band_limit))) << "round " << round;
            ASSERT_TRUE(same_bits(ra.over_sum, rb.over_sum) && same_bits(ra.total, rb.total) &&
                        same_bits(ra.max, rb.max))
                << "round " << round;
            ASSERT_EQ(ra.bands_over, rb.bands_over);
            ASSERT_EQ(ra.over_square_sum, rb.over_square_sum);
            // The caches are compared after the call as well, because what one measurement leaves
            // there is input to the next. In rounds without a cache both are still all zero.
            ASSERT_TRUE(same_bits(ca.band_noise.data(), cb.band_noise.data(), ca.band_noise.size()));
            ASSERT_TRUE(same_bits(ca.band_noise_log.data(), cb.band_noise_log.data(), ca.band_noise_log.size()));
            ASSERT_EQ(ca.band_step, cb.band_step);
        }
    });
}

TEST(Kernels, MaskingSpreading) {
    Encoder e;
    const PsyState& psy = e.st().psy;
    const int np = psy.partitions_long;
    // With no partitions the comparisons below would cover nothing and pass.
    ASSERT_GT(np, 0);
    for_each_variant("spread_long", [&](const KernelTable& p, const KernelTable& v) {
        test::Lcg rng(8);
        for (int round = 0; round < kRounds; ++round) {
            float wt[kMaxPartitions], ath[kMaxPartitions], a[kMaxPartitions] = {}, b[kMaxPartitions] = {};
            for (int i = 0; i < kMaxPartitions; ++i) {
                wt[i] = std::fabs(random_line(rng)) * 1e6f;
                ath[i] = std::fabs(random_line(rng)) * 1e3f + 1e-6f;
            }
            p.spread_long(psy, np, wt, ath, a);
            v.spread_long(psy, np, wt, ath, b);
            ASSERT_TRUE(same_bits(a, b, size_t(np))) << "round " << round;
        }
    });
}

TEST(Kernels, BandNoise) {
    build_quantizer_tables();
    for_each_variant("band_noise", [](const KernelTable& p, const KernelTable& v) {
        test::Lcg rng(9);
        std::vector<float> xr(576), mag(576);
        for (int round = 0; round < kRounds; ++round) {
            const int n = int(rng.next() % 577);
            // Every fifth round takes an end of the gain range, 0 and 255 in turn, and the others
            // a random gain between them.
            const int g = round % 5 == 0 ? (round % 10 == 0 ? 0 : 255) : int(rng.next() % 256);
            const float quant = inv_gain_table[g], step = gain_table[g + 116];
            // Every third round only values quantized below 16 (no gather),
            // else magnitudes over many octaves.
            const bool small = round % 3 == 0;
            for (int i = 0; i < 576; ++i) {
                xr[size_t(i)] =
                    small ? float(rng.uniform() * 37.0 / std::pow(quant, 4.0 / 3.0)) : random_line(rng) * 1e3f;
                // Two square roots give the 3/4 power, as the kernel expects mag to belong to xr:
                // for 16 it is sqrt(16 * 4) = 8.
                mag[size_t(i)] = std::sqrt(std::fabs(xr[size_t(i)]) * std::sqrt(std::fabs(xr[size_t(i)])));
            }
            // The portable sum without a limit gives the scale for the limits below. Using full
            // itself as a limit tests the case where the sum only just reaches it.
            const float full = p.band_noise(xr.data(), mag.data(), n, quant, step, INFINITY);
            // Limits the sum passes early, late and never.
            for (const float limit : {full * 0.1f, full * 0.9f, full, INFINITY}) {
                // If a form stops once the limit is passed, the sum it returns depends on where it
                // looks. The forms must therefore test the limit at the same points, not merely
                // agree that it was passed.
                const float a = p.band_noise(xr.data(), mag.data(), n, quant, step, limit);
                const float b = v.band_noise(xr.data(), mag.data(), n, quant, step, limit);
                ASSERT_TRUE(same_bits(a, b)) << "round " << round << ", limit " << limit;
            }
        }
    });
}

// The spreading at every rate's partitioning (each has its own last, partly
// filled group of partitions and rows of other lengths), on weights that reach
// each branch of the masking addition: silence, equal neighbours, levels close
// enough to be boosted near or far, and masking around the ATH energy, where
// the boost fades. Nothing is written past the partitions.
TEST(Kernels, MaskingSpreadingAtEveryRate) {
    for (int rate : {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000}) {
        SCOPED_TRACE(rate);
        fast_log_init();
        auto psy = std::make_unique<PsyState>();
        PsyInitConfig c;
        c.output_rate = rate;
        const int row = tables::sfb_rate_row(rate);
        c.long_edges = tables::sfb_long[row];
        c.short_edges = tables::sfb_short[row];
        ASSERT_EQ(psy_init_tables(*psy, c), 0);
        const int np = psy->partitions_long;
        for_each_variant("spread_long", [&](const KernelTable& p, const KernelTable& v) {
            test::Lcg rng{uint32_t(rate)};
            for (int round = 0; round < kRounds; ++round) {
                float wt[kMaxPartitions], ath[kMaxPartitions], a[kMaxPartitions], b[kMaxPartitions];
                const int kind = round % 4;
                double level = 1e6;
                for (int i = 0; i < kMaxPartitions; ++i) {
                    // Each step changes the level by a factor of at most about 2, since 10^0.3 is
                    // 1.995, so neighbouring partitions stay within range of each other's masking.
                    level *= std::pow(10.0, 0.3 * rng.uniform());  // a spectrum drifting over tens of dB
                    switch (kind) {
                        case 0: wt[i] = std::fabs(random_line(rng)) * 1e6f; break;
                        case 1: wt[i] = rng.next() % 3 ? float(level) : 0.0f; break;
                        case 2: wt[i] = float(level * (1.0 + 0.5 * rng.uniform())); break;
                        // Three in four weights are exactly 1e4, which gives runs of equal
                        // neighbours broken by the drifting level.
                        default: wt[i] = rng.next() % 4 ? 1e4f : float(level); break;
                    }
                    // ATH energies from far below to above the masking, where the boost fades.
                    ath[i] = float(level * std::pow(10.0, 2.0 * rng.uniform()) * (kind == 0 ? 1e-3 : 0.2));
                }
                // Filling with -1 marks entries that no form has written, as a spread energy is
                // not negative.
                std::fill_n(a, kMaxPartitions, -1.0f);
                std::fill_n(b, kMaxPartitions, -1.0f);
                p.spread_long(*psy, np, wt, ath, a);
                v.spread_long(*psy, np, wt, ath, b);
                ASSERT_TRUE(same_bits(a, b, kMaxPartitions)) << "round " << round;
                // The last partition, often in a partly filled vector, must have been written, and
                // the entry after it must still hold the mark. That second check needs np below
                // the array size, or the entry would not exist.
                ASSERT_NE(b[np - 1], -1.0f);
                if (np < kMaxPartitions) ASSERT_EQ(b[np], -1.0f);
            }
        });
    }
}

// A weight w for which first / (coef * w), in float, is ratio, or as close
// above it as a few steps of w come.
float weight_for_ratio(float first, float coef, float ratio) {
    // The ratio falls as w grows, so each step moves w up when the ratio is too high and down when
    // it is too low. Rounding can make the exact ratio unreachable, hence the limit of 64 steps.
    // The last loop then lowers w until the ratio is no longer below the target, so the table
    // index cannot slip down. With first 8, coef 0.5 and ratio 4 the start value 4 is already
    // exact.
    float w = first / ratio / coef;
    for (int n = 0; n < 64 && first / (coef * w) != ratio; ++n)
        w = std::nextafter(w, first / (coef * w) > ratio ? 1e30f : 0.0f);
    while (first / (coef * w) < ratio) w = std::nextafter(w, 0.0f);
    return w;
}

// The masking addition's edges, one at a time: partition b's only two
// contributions, the second one from column b + offset, at a ratio below the
// first on a step of the table index (or a float below it), with the ATH
// energy of that column far below their sum, equal to it, at the boosted
// limit or in the fading range between.
TEST(Kernels, MaskingAdditionEdges) {
    fast_log_init();
    auto psy = std::make_unique<PsyState>();
    PsyInitConfig c;
    c.long_edges = tables::sfb_long[tables::sfb_rate_row(44100)];
    c.short_edges = tables::sfb_short[tables::sfb_rate_row(44100)];
    ASSERT_EQ(psy_init_tables(*psy, c), 0);
    const int np = psy->partitions_long;
    // The smallest ratio with index k (the index rises at 1.15, 1.33, ... 31.6).
    auto step = [](int k) {
        // The power is only a starting guess, as the fast logarithm may change index a few floats
        // away from it. The first loop walks down to just below the change and the second back up
        // to the first float with index k. The bound at 1 stops the walk for k = 0.
        float x = static_cast<float>(std::pow(10.0, k / 16.0));
        while (fast_log10_sixteenths(x) >= k && x > 1.0f) x = std::nextafter(x, 0.0f);
        while (fast_log10_sixteenths(x) < k) x = std::nextafter(x, 32.0f);
        return x;
    };
    // Where the ATH energy of the second column stands against the sum of the two contributions;
    // the switch in the loop turns each into a number.
    enum Ath { kFarBelow, kEqualToSum, kAtLimit, kFading };
    struct Case {
        int offset;
        int index;  // of the ratio (0: ratio 1)
        // A count of float steps from the boundary: -1 gives the largest ratio that still has the
        // index below, so index 4 with -1 tests the top end of index 3.
        int ulps;   // from the index's first ratio
        Ath ath;
    };
    const Case cases[] = {
        {0, 0, 0, kFarBelow},   {1, 4, -1, kFarBelow},    {-1, 8, 0, kFarBelow},      // near
        {0, 9, 0, kFarBelow},   {2, 9, -1, kFarBelow},                                // near: at its limit
        {-4, 13, 0, kFarBelow}, {-4, 14, 0, kEqualToSum}, {-5, 14, -1, kEqualToSum},  // far: the third table's end
        {-4, 16, 0, kFarBelow}, {-4, 16, -1, kFarBelow},                              // far: the lookup's halves
        {-4, 18, 0, kFarBelow}, {4, 18, 0, kFarBelow},    {5, 18, 0, kFarBelow},      // far: the early rise
        {-4, 18, 1, kFarBelow}, {5, 18, 2, kFarBelow},    {-4, 20, 0, kAtLimit},
        {5, 3, 0, kFading},     {-4, 23, 0, kFading},     {4, 0, 0, kFading},
    };
    for_each_variant("spread_long", [&](const KernelTable& p, const KernelTable& v) {
        for (int b : {10, 20, 30, 45, np - 2}) {
            // The range is inclusive, and the stored row begins at column lo, so the coefficient
            // for column k is row[k - lo].
            const int lo = psy->spread_range_l[b][0], hi = psy->spread_range_l[b][1];
            const float* row = psy->spread_l + psy->spread_offset_l[b];
            for (const Case& e : cases) {
                const int k2 = b + e.offset, k1 = k2 - 1;
                // Both columns must lie in the partition's range, otherwise one contribution would
                // be missing. Such a case is skipped for this partition and left to the others.
                if (k1 < lo || k2 > hi) continue;
                SCOPED_TRACE(testing::Message() << "partition " << b << " offset " << e.offset << " index " << e.index);
                float wt[kMaxPartitions] = {}, ath[kMaxPartitions], a[kMaxPartitions], r[kMaxPartitions];
                std::fill_n(ath, kMaxPartitions, 1.0f);
                // All other weights stay zero, so the two columns are the only contributions and
                // their ratio alone decides the branch taken.
                wt[k1] = 1e6f;
                const float first = row[k1 - lo] * wt[k1];
                float ratio = step(e.index);
                for (int n = 0; n < std::abs(e.ulps); ++n) ratio = std::nextafter(ratio, e.ulps < 0 ? 0.0f : 32.0f);
                wt[k2] = weight_for_ratio(first, row[k2 - lo], ratio);
                // The sum is formed in float from the same products, because the equal and limit
                // cases depend on its exact bits.
                const float sum = first + row[k2 - lo] * wt[k2];
                switch (e.ath) {
                    case kFarBelow: ath[k2] = 1e-30f; break;
                    case kEqualToSum: ath[k2] = sum; break;
                    case kFading: ath[k2] = sum / 3.0f; break;
                    case kAtLimit: {
                        // The division may round, so x is nudged by up to 8 floats until the limit
                        // times x gives the sum exactly. A value one float off would land on one
                        // side of the boundary instead of on it.
                        float x = sum / psy->addition_limit_ath;
                        for (int n = 0; n < 8 && psy->addition_limit_ath * x != sum; ++n)
                            x = std::nextafter(x, psy->addition_limit_ath * x < sum ? 1e30f : 0.0f);
                        ath[k2] = x;
                        break;
                    }
                }
                p.spread_long(*psy, np, wt, ath, a);
                v.spread_long(*psy, np, wt, ath, r);
                ASSERT_TRUE(same_bits(a, r, size_t(np)));
            }
        }
    });
}

TEST(Kernels, Filterbank) {
    for_each_variant("filterbank", [](const KernelTable& p, const KernelTable& v) {
        test::Lcg rng(9);
        std::vector<float> in[2] = {std::vector<float>(4000), std::vector<float>(4000)};
        float gain[32];
        for (int round = 0; round < kRounds / 10; ++round) {
            for (auto& ch : in)
                for (float& x : ch) x = float(rng.uniform()) * 30000.0f;
            // About three quarters of the subbands keep a gain of exactly 1 and the rest get a
            // random one, so scaled and unscaled bands sit side by side.
            for (float& g : gain) g = rng.next() % 4 ? 1.0f : float(rng.uniform());
            FilterbankState fa;
            for (auto& c : fa.subband_samples)
                for (auto& half : c)
                    for (auto& slot : half)
                        for (float& x : slot) x = float(rng.uniform()) * 1000.0f;
            // The filterbank changes its state, so each form gets its own copy, filled with random
            // earlier samples rather than silence.
            FilterbankState fb = fa;
            std::vector<float> xa(4 * 576), xb(4 * 576);
            FilterbankJob ja, jb;
            // Channels alternate every round, granules every two, and every third round passes no
            // gains, so 12 rounds go through all the combinations.
            ja.channels = jb.channels = 1 + round % 2;
            ja.granules = jb.granules = 1 + (round / 2) % 2;
            ja.subband_gain = jb.subband_gain = round % 3 ? gain : nullptr;
            for (int gr = 0; gr < 2; ++gr)
                for (int ch = 0; ch < 2; ++ch) {
                    ja.input[ch] = jb.input[ch] = in[ch].data();
                    ja.block_type[gr][ch] = jb.block_type[gr][ch] = int(rng.next() % 4);
                    ja.mixed_block_flag[gr][ch] = jb.mixed_block_flag[gr][ch] = int(rng.next() % 4 == 0);
                    // Each granule and channel has its own 576 lines, the last starting at 576 * 3
                    // = 1728. Slots the job does not use stay zero, so a stray write by one form
                    // shows in the comparison of the whole buffer.
                    ja.xr[gr][ch] = xa.data() + 576 * (2 * gr + ch);
                    jb.xr[gr][ch] = xb.data() + 576 * (2 * gr + ch);
                }
            p.filterbank(fa, ja);
            v.filterbank(fb, jb);
            ASSERT_TRUE(same_bits(xa.data(), xb.data(), xa.size())) << "round " << round;
            // The state left behind is compared as one flat run of floats, since it feeds the next
            // call: a difference there would surface only a granule later.
            ASSERT_TRUE(same_bits(&fa.subband_samples[0][0][0][0], &fb.subband_samples[0][0][0][0],
                                  sizeof fa.subband_samples / sizeof(float)))
                << "round " << round;
        }
    });
}

}  // namespace
