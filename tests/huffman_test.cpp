// Huffman table choice, region layout and scalefactor coding, checked against
// costs computed directly from the standard codewords.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "encoder/huffman.h"
#include "encoder/kernels.h"
#include "encoder/quantize.h"
#include "encoder/state.h"
#include "tables/standard_tables.h"

using namespace tuvo;
using namespace tuvo::enc;

namespace {

// Larger than any real cost, yet small enough that three of them plus a count1 cost still fit in
// an int (3 * 2^28 is about 805 million). brute_force_split relies on this when it adds up
// regions.
constexpr int kNoTable = 1 << 28;

// Cost of pair (x, y) in table t straight from the standard codewords, or
// kNoTable when t cannot code it. Table 14 stands for table 16 limited to 15.
int ref_pair_cost(int t, int x, int y) {
    // Table 14 borrows table 16's codewords and linbits, so a 15 still pays for its linbit, but 16
    // is refused although table 16 can code it.
    int limit_to_15 = 0;
    if (t == 14) {
        t = 16;
        limit_to_15 = 1;
    }
    // codebook names the table that holds the codewords, and a negative one marks a number with no
    // code. The linbits come from t itself, since tables that share codewords differ only in them.
    const auto& info = tables::huffman_info[t];
    if (info.codebook < 0) return kNoTable;
    const int xlen = tables::huffman_info[info.codebook].xlen;
    const int lin = info.linbits;
    // One sign bit for each nonzero value; a zero has no sign.
    int cost = (x != 0) + (y != 0);
    int cx = x, cy = y;
    if (lin > 0) {
        if (limit_to_15 && (x > 15 || y > 15)) return kNoTable;
        for (int* v : {&cx, &cy}) {
            if (*v >= 15) {
                // A value of 15 or more is sent as 15 plus the rest in linbits. With 1 linbit the
                // largest value is 15 + 1 = 16, with 13 linbits it is 15 + 8191 = 8206.
                if (*v - 15 > (1 << lin) - 1) return kNoTable;
                *v = 15;
                cost += lin;
            }
        }
    } else if (x >= xlen || y >= xlen) {
        // Without linbits a value has to be below the side length of the table.
        return kNoTable;
    }
    return cost + tables::huffman_codes[info.codebook][cx * xlen + cy].len;
}

// Cost of n values in table t; n must be even, as values are coded in pairs. Table 0 sends no bits
// and so fits only zeros. An empty region costs 0 in every table, which ref_layout_cost needs for
// regions that are cut to nothing.
int ref_region_cost(int t, const int* v, int n) {
    if (t == 0) {
        for (int i = 0; i < n; ++i)
            if (v[i] != 0) return kNoTable;
        return 0;
    }
    long sum = 0;
    for (int i = 0; i < n; i += 2) {
        const int c = ref_pair_cost(t, v[i], v[i + 1]);
        if (c == kNoTable) return kNoTable;
        sum += c;
    }
    return static_cast<int>(sum);
}

// The candidate tables in preference order (earlier wins a tie).
std::vector<int> candidates(int m) {
    // m is the largest value of the region, and must not exceed 8206: above that, the two loops
    // below would find no table with enough linbits.
    if (m == 0) return {0};
    if (m == 1) return {1};
    if (m == 2) return {2, 3};
    if (m == 3) return {5, 6};
    if (m <= 5) return {7, 8, 9};
    if (m <= 7) return {10, 11, 12};
    if (m <= 15) return {13, 14, 15};
    // Two families share codewords, from 16 and from 24 up; in each the first table whose linbits
    // hold m - 15 is taken. For m = 30 the excess is 15, four linbits, giving tables 19 and 24.
    // For m = 31 it is 16, giving tables 20 and 25.
    const int e = m - 15;
    int a = 24, b = 16;
    while ((1 << tables::huffman_info[a].linbits) - 1 < e) ++a;
    while ((1 << tables::huffman_info[b].linbits) - 1 < e) ++b;
    // The family from 16 comes first, so it wins when both cost the same.
    return {b, a};
}

// Compares the encoder's choice with the cheapest candidate, priced from the standard codes. The
// strict comparison in the loop keeps the earlier candidate on a tie, so the table number is
// checked and not just the cost.
void expect_choice(const std::vector<int>& v) {
    const int m = *std::max_element(v.begin(), v.end());
    int best = -1, best_cost = kNoTable;
    for (int t : candidates(m)) {
        const int c = ref_region_cost(t, v.data(), static_cast<int>(v.size()));
        if (c < best_cost) {
            best = t;
            best_cost = c;
        }
    }
    int bits = 7;  // the kernel adds to what is there
    const int t = select_huffman_table(v.data(), v.data() + v.size(), bits);
    ASSERT_EQ(t, best) << "max " << m << " pairs " << v.size();
    EXPECT_EQ(bits, 7 + best_cost) << "max " << m;
}

const int kRow44k = 0;  // 44100 Hz row of the band tables

// Fills only the parts of the state that the tests here rely on. Rate rows 0 to 2 go with two
// granules per frame (MPEG-1), higher rows with one.
std::unique_ptr<EncoderState> make_state(int rate_row = kRow44k, int granules = 2) {
    auto st = std::make_unique<EncoderState>();
    // 23 bounds enclose 22 long bands and 14 bounds enclose 13 short ones. They go in before
    // build_region_table, whose splits the tests check against these bounds.
    for (int i = 0; i < 23; ++i) st->quant.band_table.long_bounds[i] = tables::sfb_long[rate_row][i];
    for (int i = 0; i < 14; ++i) st->quant.band_table.short_bounds[i] = tables::sfb_short[rate_row][i];
    st->cfg.granules_per_frame = granules;
    st->cfg.huffman_search = 0;
    build_region_table(*st);
    return st;
}

// Resets gi to a long granule with all values zero. All 22 bands get a width, so that the widths
// cover the 576 lines, but only 21 have a scalefactor.
void long_granule(const EncoderState& st, GranuleInfo& gi) {
    gi = GranuleInfo{};
    const auto& lb = st.quant.band_table.long_bounds;
    for (int b = 0; b < 22; ++b) {
        gi.band_width[b] = lb[b + 1] - lb[b];
        gi.band_window[b] = 3;
    }
    gi.sfb_count = 21;
    // The first 11 scalefactors use the first bit length (slen1) and the other 10 the second
    // (slen2).
    gi.sfb_split = 11;
    gi.last_nonzero = 575;
    gi.global_gain = 210;
    gi.sfb_partition = tables::mpeg2_nsfb[0][0];
}

// Short counterpart of long_granule. Entries run window by window within a band: band b, window w
// is entry 3 * b + w, so entry 26 is band 8, window 2.
void short_granule(const EncoderState& st, GranuleInfo& gi) {
    gi = GranuleInfo{};
    const auto& sb = st.quant.band_table.short_bounds;
    for (int b = 0; b < 13; ++b)
        for (int w = 0; w < 3; ++w) {
            gi.band_width[b * 3 + w] = sb[b + 1] - sb[b];
            gi.band_window[b * 3 + w] = w;
        }
    gi.block_type = 2;
    // 12 of the 13 bands have scalefactors, times three windows; the split after 6 bands is entry
    // 18.
    gi.sfb_count = 36;
    gi.sfb_split = 18;
    gi.last_nonzero = 575;
    gi.global_gain = 210;
    gi.sfb_partition = tables::mpeg2_nsfb[0][1];
}

// Typical spectrum: large values at low frequencies falling to 0/1 and zeros.
void fill_spectrum(GranuleInfo& gi, std::mt19937& rng, int peak, int big_end, int count1_end) {
    // The generator gives the same sequence everywhere for one seed, but the standard leaves the
    // distribution's algorithm open, so the spectra may differ between standard libraries. The
    // tests must hold for any of them.
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int i = 0; i < 576; ++i) {
        int v = 0;
        if (i < big_end) {
            const double scale = peak * (1.0 - 0.9 * i / big_end);
            v = static_cast<int>(u(rng) * u(rng) * scale + 0.5);
        } else if (i < count1_end) {
            v = u(rng) < 0.4 ? 1 : 0;
        }
        gi.quantized[i] = v;
        // xr gets a random sign and is never zero, even where the quantized value is.
        gi.xr[i] = (u(rng) < 0.5 ? -1.0f : 1.0f) * (static_cast<float>(v) + 0.1f);
    }
}

int ref_count1_cost(const GranuleInfo& gi, int table) {
    int sum = 0;
    for (int i = gi.big_values; i < gi.count1_end; i += 4) {
        // The four values form the index, the first with weight 8: 1, 0, 1, 1 gives 11. They must
        // be 0 or 1, which also makes their sum the number of sign bits.
        const int p = gi.quantized[i] * 8 + gi.quantized[i + 1] * 4 + gi.quantized[i + 2] * 2 +
                      gi.quantized[i + 3];
        sum += tables::count1_codes[table][p].len + gi.quantized[i] + gi.quantized[i + 1] +
               gi.quantized[i + 2] + gi.quantized[i + 3];
    }
    return sum;
}

// Bits of the layout recorded in gi, recomputed from the standard codewords.
int ref_layout_cost(const EncoderState& st, const GranuleInfo& gi) {
    const auto& lb = st.quant.band_table.long_bounds;
    const int bv = gi.big_values;
    int a1, a2;
    if (gi.block_type == 2) {
        // In short blocks region 0 covers the first three bands of all three windows, 3 * 12 = 36
        // lines at 44.1 kHz. Region 1 takes the rest and region 2 stays empty.
        a1 = std::min(3 * st.quant.band_table.short_bounds[3], bv);
        a2 = bv;
    } else {
        // The stored counts are one less than the number of bands, hence the + 1 here and the + 2
        // below. At 44.1 kHz counts 6 and 7 end the regions at lb[7] = 30 and lb[15] = 134.
        // Cutting at bv can leave later regions empty.
        a1 = std::min(lb[gi.region0_count + 1], bv);
        a2 = std::min(lb[std::min(gi.region0_count + gi.region1_count + 2, 22)], bv);
    }
    const int* q = gi.quantized.data();
    long sum = ref_region_cost(gi.table_select[0], q, a1);
    sum += ref_region_cost(gi.table_select[1], q + a1, a2 - a1);
    sum += ref_region_cost(gi.table_select[2], q + a2, bv - a2);
    sum += ref_count1_cost(gi, gi.count1table_select);
    // A single region that its table cannot code makes the whole layout uncodable.
    return sum >= kNoTable ? kNoTable : static_cast<int>(sum);
}

}  // namespace

TEST(SelectHuffmanTable, EverySinglePairMatchesTheStandardCodes) {
    for (int x = 0; x < 16; ++x)
        for (int y = 0; y < 16; ++y) {
            // An all-zero pair takes table 0 and is covered by EdgesOfTheCodableRange.
            if (x == 0 && y == 0) continue;
            expect_choice({x, y});
        }
}

TEST(SelectHuffmanTable, RandomRegionsMatchTheStandardCodes) {
    std::mt19937 rng(12345);
    // Many of these sit where the choice of table changes. 15 is the last value without an escape,
    // and 16, 30, 46, 270, 1038 and 8206 are 15 plus the most that 1, 4, 5, 8, 10 and 13 linbits
    // hold.
    const int maxima[] = {1, 2, 3, 4, 5, 6, 7, 8, 12, 15, 16, 17, 30, 31, 46, 100, 270, 1000, 1038, 8206};
    for (int m : maxima)
        for (int trial = 0; trial < 40; ++trial) {
            const int pairs = 1 + static_cast<int>(rng() % 80);
            std::vector<int> v(static_cast<size_t>(2 * pairs));
            // Mostly small values, as in real spectra, with the maximum placed once.
            for (auto& x : v) {
                const int r = static_cast<int>(rng() % 100);
                x = r < 60 ? static_cast<int>(rng() % (std::min(m, 3) + 1))
                           : static_cast<int>(rng() % (m + 1));
            }
            // Placed last, so that m really is the maximum and the intended group of tables is the
            // one tested.
            v[rng() % v.size()] = m;
            expect_choice(v);
        }
}

TEST(SelectHuffmanTable, EdgesOfTheCodableRange) {
    std::vector<int> zeros(20, 0);
    int bits = 5;
    // Zeros need no bits, so the count passed in must come back unchanged.
    EXPECT_EQ(select_huffman_table(zeros.data(), zeros.data() + zeros.size(), bits), 0);
    EXPECT_EQ(bits, 5);

    std::vector<int> fifteen = {15, 0, 3, 2};
    bits = 0;
    const int t15 = select_huffman_table(fifteen.data(), fifteen.data() + 4, bits);
    EXPECT_TRUE(t15 == 13 || t15 == 14 || t15 == 15) << t15;

    std::vector<int> sixteen = {16, 0, 3, 2};
    bits = 0;
    EXPECT_GE(select_huffman_table(sixteen.data(), sixteen.data() + 4, bits), 16);

    std::vector<int> largest = {8206, 1};
    bits = 0;
    // 8206 needs all 13 linbits, which only the last table of each family has.
    const int t = select_huffman_table(largest.data(), largest.data() + 2, bits);
    EXPECT_TRUE(t == 23 || t == 31) << t;
    EXPECT_LT(bits, kLargeBits);

    std::vector<int> too_large = {8207, 0};
    bits = 3;
    // One above the limit. The count is replaced by kLargeBits, not added to, so the 3 put in
    // before is lost and callers can test the total alone.
    EXPECT_EQ(select_huffman_table(too_large.data(), too_large.data() + 2, bits), -1);
    EXPECT_EQ(bits, kLargeBits);
}

// The records hold the full price of a pair, with signs and linbits, at index 16 * x + y. So (15,
// 15) includes two signs and two linbits, while (3, 4) has no linbits.
TEST(SelectHuffmanTable, RecordFourteenCostsTheLinbitOfFifteen) {
    const auto& r = huffman_records();
    // (0, 15) in table 16: codeword + sign + one linbit.
    EXPECT_EQ(r[14].lengths[0 * 16 + 15], ref_pair_cost(16, 0, 15));
    EXPECT_EQ(r[14].lengths[15 * 16 + 15], ref_pair_cost(16, 15, 15));
    EXPECT_EQ(r[14].lengths[3 * 16 + 4], ref_pair_cost(16, 3, 4));
}

// The three-table sums pack each length of tables 7 to 15 in a narrow field.
TEST(SelectHuffmanTable, LengthsOfTheTripleTablesFitTheirFields) {
    const auto& r = huffman_records();
    // These tables compete in threes: 7 to 9, 10 to 12, 13 to 15. A length too large for its field
    // would spill into the sum of a neighbouring table and spoil the choice.
    for (int t = 7; t <= 15; ++t)
        for (int k = 0; k < r[t].row_len * r[t].row_len; ++k)
            ASSERT_LE(r[t].lengths[k], kTripleCostMaxLength) << "table " << t << " entry " << k;
}

TEST(RegionSplitTable, KnownRowsAt44kHz) {
    auto st = make_state();
    struct Case {
        int big_values, r0, r1;
    } cases[] = {{2, 0, 0}, {10, 0, 0}, {20, 0, 1}, {100, 3, 4}, {576, 6, 7}};
    for (const auto& c : cases) {
        // The split table is indexed by pairs, hence the halving. For 100 big values, counts 3 and
        // 4 end region 0 at lb[4] = 16 and region 1 at lb[9] = 44.
        const RegionSplit rs = st->bs.region_split_table[c.big_values / 2];
        EXPECT_EQ(rs.region0_count, c.r0) << c.big_values;
        EXPECT_EQ(rs.region1_count, c.r1) << c.big_values;
    }
}

TEST(RegionSplitTable, RegionsStayInsideTheBandTableForEveryRate) {
    for (int row = 0; row < tables::kSfbRateCount; ++row) {
        auto st = make_state(row, row < 3 ? 2 : 1);
        const auto& lb = st->quant.band_table.long_bounds;
        for (int i = 0; i <= 576; i += 2) {
            const RegionSplit rs = st->bs.region_split_table[i / 2];
            // The count1 bands: those starting at or above i.
            const int first = rs.count1_band;
            ASSERT_LE(first, 22) << row << " " << i;
            // Together the two checks say that first is the lowest band starting at or above i. 22
            // stands for the end of the table.
            if (first < 22) EXPECT_GE(lb[first], i) << row << " " << i;
            if (first > 0) EXPECT_LT(lb[first - 1], i) << row << " " << i;
            if (i == 0) continue;
            // Keeps the end of region 1 a valid index into the 23 bounds.
            ASSERT_LE(rs.region0_count + rs.region1_count + 2, 22) << row << " " << i;
            // Region 0 ends inside the big values whenever the first band does.
            if (lb[1] <= i) {
                EXPECT_LE(lb[rs.region0_count + 1], i) << row << " " << i;
            }
        }
    }
}

TEST(CountQuantizedBits, SilentGranuleCostsNothing) {
    auto st = make_state();
    GranuleInfo gi;
    long_granule(*st, gi);
    // Stale values on purpose: the count must clear the table choices and the cached band, not
    // just return 0.
    gi.table_select = {5, 6, 7};
    QuantCache cache;
    cache.count1_band = 9;
    EXPECT_EQ(count_quantized_bits(*st, gi, &cache), 0);
    EXPECT_EQ(gi.big_values, 0);
    EXPECT_EQ(gi.count1_end, 0);
    EXPECT_EQ(gi.table_select, (std::array<int, 3>{0, 0, 0}));
    EXPECT_EQ(cache.count1_band, 0);
}

TEST(CountQuantizedBits, LayoutAndCostAgreeWithTheStandardCodes) {
    std::mt19937 rng(777);
    struct Case {
        int rate_row, granules, block_type, peak, big_end, count1_end;
    } cases[] = {
        {0, 2, 0, 40, 300, 420}, {0, 2, 0, 3, 120, 500}, {0, 2, 0, 900, 200, 210},
        {0, 2, 0, 9000, 100, 100},  // escape values beyond 8206 get clipped below
        {1, 2, 1, 20, 250, 300},    {2, 2, 3, 12, 400, 576}, {0, 2, 2, 30, 200, 380},
        {3, 1, 0, 60, 350, 480},    {6, 1, 2, 10, 150, 300}, {8, 1, 0, 5, 560, 576},
    };
    for (const auto& c : cases)
        for (int trial = 0; trial < 10; ++trial) {
            auto st = make_state(c.rate_row, c.granules);
            GranuleInfo gi;
            if (c.block_type == 2)
                short_granule(*st, gi);
            else
                long_granule(*st, gi);
            gi.block_type = c.block_type;
            fill_spectrum(gi, rng, std::min(c.peak, kMaxQuantValue), c.big_end, c.count1_end);
            int last = 575;
            while (last > 0 && gi.quantized[last] == 0) --last;
            // Set to the true last nonzero line, or 0 when the granule is all zero, as the count
            // is given it as the top of the spectrum.
            gi.last_nonzero = last;
            QuantCache cache;
            const int bits = count_quantized_bits(*st, gi, &cache);
            // The returned bits must match the price of the layout written into gi; a right total
            // with wrong region counts or tables would fail.
            ASSERT_EQ(bits, ref_layout_cost(*st, gi)) << c.rate_row << " bt " << c.block_type;
            // Everything from count1_end on is zero; the count1 region holds only 0/1.
            for (int i = gi.count1_end; i < 576; ++i) ASSERT_EQ(gi.quantized[i], 0);
            for (int i = gi.big_values; i < gi.count1_end; ++i) ASSERT_LE(gi.quantized[i], 1);
            ASSERT_EQ((gi.count1_end - gi.big_values) % 4, 0);
            // The last big-values quadruple boundary could not have joined count1.
            if (gi.big_values >= 4) {
                int m = 0;
                for (int i = gi.big_values - 4; i < gi.big_values; ++i) m = std::max(m, gi.quantized[i]);
                // A quadruple with nothing above 1 belongs to count1, so big_values must not reach
                // over one.
                EXPECT_GT(m, 1);
            }
            EXPECT_EQ(gi.count1_cost, ref_count1_cost(gi, gi.count1table_select));
            // The other of the two count1 tables must not be cheaper.
            EXPECT_LE(gi.count1_cost, ref_count1_cost(gi, 1 - gi.count1table_select));
            if (c.block_type == 0) {
                const auto& lb = st->quant.band_table.long_bounds;
                // In normal blocks count1_band is the first band at or above big_values; in the
                // other block types it stays 0, as checked below.
                EXPECT_GE(lb[cache.count1_band], gi.big_values);
                if (cache.count1_band > 0) {
                    EXPECT_LT(lb[cache.count1_band - 1], gi.big_values);
                }
            } else {
                EXPECT_EQ(cache.count1_band, 0);
            }
            if (c.block_type == 0 && gi.big_values > 0) {
                // The normal search takes the split from the precomputed table.
                const RegionSplit rs = st->bs.region_split_table[gi.big_values / 2];
                EXPECT_EQ(gi.region0_count, rs.region0_count);
                EXPECT_EQ(gi.region1_count, rs.region1_count);
            }
            if (c.block_type == 1 || c.block_type == 3) {
                // Start and stop blocks use a fixed split: region 0 has 8 bands, and 7 + 13 + 2 =
                // 22 puts the end of region 1 at the last bound, so region 2 is empty.
                EXPECT_EQ(gi.region0_count, 7);
                EXPECT_EQ(gi.region1_count, 13);
            }
        }
}

TEST(CountQuantizedBits, QuantizeAndCountRefusesUncodableGains) {
    build_quantizer_tables();
    auto st = make_state();
    GranuleInfo gi;
    long_granule(*st, gi);
    std::vector<float> mag34(576, 0.0f);
    gi.global_gain = 210;  // step 1.0
    // Above the largest codable value, 8206. The magnitudes themselves are all zero, so the
    // refusal can come only from this maximum.
    gi.mag34_max = 8300.0f;
    EXPECT_EQ(quantize_and_count(*st, mag34.data(), gi, nullptr), kLargeBits);
}

namespace {

// One step of what the loops do to a granule between two counts.
void mutate(GranuleInfo& gi, std::mt19937& rng, const GranuleInfo& other) {
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    int* q = gi.quantized.data();
    switch (pick(7)) {
        case 0:  // nothing changed: the cache answers
            break;
        case 1: {  // one band amplified or coarsened
            // Adds up the widths to find where band b starts, then raises or lowers that band by
            // one. Lowering leaves zeros alone, so no value goes negative.
            int lo = 0, b = pick(22);
            for (int k = 0; k < b; ++k) lo += gi.band_width[k];
            const int hi = std::min(576, lo + std::max(gi.band_width[b], 2));
            const int delta = pick(2) ? 1 : -1;
            for (int i = lo; i < hi; ++i)
                if (q[i] > 0 || delta > 0) q[i] = std::max(0, q[i] + delta);
            break;
        }
        case 2: {  // a line near the top of big_values: count1 and big_values move
            // Uses big_values from the last count and hits a line from 4 below to 3 above it. The
            // values 0 to 2 can push the border either way.
            const int at = std::clamp(gi.big_values - 4 + pick(8), 0, 575);
            q[at] = pick(3);
            break;
        }
        case 3: {  // the tail cleared from some line up
            const int from = 100 + pick(476);
            std::fill(q + from, q + 576, 0);
            break;
        }
        case 4: {  // a new gain: every value scaled
            // Integer division, so 8 becomes 7 and 1 becomes 0: the tail shrinks too.
            for (int i = 0; i < 576; ++i) q[i] = q[i] * 7 / 8;
            break;
        }
        case 5: {  // a large value: the escape tables, rarely beyond what they code
            // One time in ten the value is just beyond the codable range, so the cache also has to
            // cope with a count that ends in kLargeBits.
            q[pick(200)] = pick(10) == 0 ? kMaxQuantValue + 1 : 16 + pick(3000);
            break;
        }
        default:  // the whole granule replaced by another (the loops restoring their best)
            // Only the values are copied. The layout fields keep the results of the last count,
            // which no longer fit them.
            gi.quantized = other.quantized;
            break;
    }
    // Every change may move the end of the spectrum, so last_nonzero is found again before the
    // next count.
    int last = 575;
    while (last > 0 && q[last] == 0) --last;
    gi.last_nonzero = last;
}

}  // namespace

// Counting through the cache must give exactly what a fresh count gives,
// whatever changed in between.
TEST(CountQuantizedBits, CachedRegionsEqualAFullRecount) {
    std::mt19937 rng(2024);
    struct Case {
        int rate_row, granules, block_type;
    } cases[] = {{0, 2, 0}, {0, 2, 1}, {0, 2, 2}, {0, 2, 3}, {1, 2, 0}, {3, 1, 0}, {4, 1, 2}, {7, 1, 0}};
    int hits = 0;
    for (const auto& c : cases) {
        auto st = make_state(c.rate_row, c.granules);
        st->cfg.noise_shaping_amplification = 2;
        GranuleInfo gi, other;
        if (c.block_type == 2) {
            short_granule(*st, gi);
        } else {
            long_granule(*st, gi);
            gi.block_type = c.block_type;
        }
        // Copied after the block type is set, so both granules share the same bands and one can
        // replace the other in mutate.
        other = gi;
        fill_spectrum(gi, rng, 40, 300, 480);
        fill_spectrum(other, rng, 20, 250, 400);
        // One cache for all trials of a case, never reset: each count starts from what the
        // previous ones left in it.
        QuantCache cache;
        for (int trial = 0; trial < 3000; ++trial) {
            // Sometimes two changes at once, so that regions move while values change.
            for (int k = rng() % 3 == 0 ? 2 : 1; k > 0; --k) mutate(gi, rng, other);
            // Copied after the changes and before the cached count, since counting writes its
            // layout back into the granule. The empty cache beside it forces a full count.
            GranuleInfo fresh = gi;
            QuantCache fresh_cache;
            const int expected = count_quantized_bits(*st, fresh, &fresh_cache);
            const auto before = cache.huffman.region;
            const int bits = count_quantized_bits(*st, gi, &cache);
            // Counts the trials where region 0 kept its bounds, the situation in which stored
            // results can be used again.
            if (cache.huffman.region[0].lo == before[0].lo && cache.huffman.region[0].hi == before[0].hi &&
                gi.big_values > 0)
                ++hits;
            ASSERT_EQ(bits, expected) << "block " << c.block_type << " trial " << trial;
            ASSERT_EQ(gi.big_values, fresh.big_values);
            ASSERT_EQ(gi.count1_end, fresh.count1_end);
            ASSERT_EQ(gi.count1table_select, fresh.count1table_select);
            ASSERT_EQ(gi.count1_cost, fresh.count1_cost);
            ASSERT_EQ(gi.table_select, fresh.table_select) << "block " << c.block_type << " trial " << trial;
            ASSERT_EQ(gi.region0_count, fresh.region0_count);
            ASSERT_EQ(gi.region1_count, fresh.region1_count);
            ASSERT_EQ(cache.count1_band, fresh_cache.count1_band);
            // An uncodable granule has no layout to price, so the standard codes are consulted
            // only for finite counts.
            if (bits < kLargeBits) ASSERT_EQ(bits, ref_layout_cost(*st, gi));
        }
    }
    EXPECT_GT(hits, 3000);  // the cache was really used
}

namespace {

// Cheapest cost over every region split the search may consider.
int brute_force_split(const EncoderState& st, const GranuleInfo& gi) {
    // Returns kNoTable when no split leaves room for three regions, for example when the big
    // values end within the first band.
    const auto& lb = st.quant.band_table.long_bounds;
    const int bv = gi.big_values;
    const int* q = gi.quantized.data();
    auto best_table_cost = [&](int a, int b) {
        int m = 0;
        for (int i = a; i < b; ++i) m = std::max(m, q[i]);
        int best = kNoTable;
        for (int t : candidates(m)) best = std::min(best, ref_region_cost(t, q + a, b - a));
        return best;
    };
    int best = kNoTable;
    // Region 0 has a 4-bit count and region 1 a 3-bit count in the side information, which gives
    // the limits 16 and 8. The breaks keep both ends below big_values, so region 2 is never empty.
    for (int r0 = 0; r0 < 16; ++r0) {
        if (lb[r0 + 1] >= bv) break;
        for (int r1 = 0; r1 < 8 && r0 + r1 + 2 <= 22; ++r1) {
            if (lb[r0 + r1 + 2] >= bv) break;
            const int c = best_table_cost(0, lb[r0 + 1]) + best_table_cost(lb[r0 + 1], lb[r0 + r1 + 2]) +
                          best_table_cost(lb[r0 + r1 + 2], bv) + gi.count1_cost;
            best = std::min(best, c);
        }
    }
    return best;
}

}  // namespace

TEST(SearchRegionSplit, FindsTheCheapestSplitAndKeepsItsCostHonest) {
    std::mt19937 rng(99);
    int improved = 0, missed = 0;
    const int trials = 60;
    for (int trial = 0; trial < trials; ++trial) {
        auto st = make_state(trial % 3, 2);
        GranuleInfo gi;
        long_granule(*st, gi);
        fill_spectrum(gi, rng, 2 + static_cast<int>(rng() % 200), 100 + static_cast<int>(rng() % 300),
                      450 + static_cast<int>(rng() % 100));
        const int normal = count_quantized_bits(*st, gi, nullptr);
        // The search takes this length as the cost to beat, so it must be set before the call.
        gi.part2_3_length = normal;
        const int brute = brute_force_split(*st, gi);
        search_region_split(*st, gi);
        EXPECT_LE(gi.part2_3_length, normal);
        // The stored length must be the true price of the stored layout, whether or not the search
        // changed anything.
        EXPECT_EQ(gi.part2_3_length, ref_layout_cost(*st, gi));
        if (gi.part2_3_length < normal) ++improved;
        // The search prunes once the regions 0 and 1 alone cost too much, so it
        // may rarely miss the exhaustive optimum, but not as a rule.
        if (gi.part2_3_length > brute) ++missed;
    }
    // Over 60 trials more than 30 must improve, so a search that does nothing fails; at most 6 may
    // miss the optimum.
    EXPECT_GT(improved, trials / 2);
    EXPECT_LE(missed, trials / 10);
}

TEST(SearchRegionSplit, MovesATrailingSmallPairIntoCount1WhenCheaper) {
    // Big values end in a pair of ones just above three large pairs; count1 is
    // nearly empty, so the ones cost less as part of a quadruple.
    auto st = make_state();
    GranuleInfo gi;
    long_granule(*st, gi);
    for (int i = 0; i < 8; ++i) gi.quantized[i] = (i % 2) ? 2 : 3;
    gi.quantized[8] = 1;
    gi.quantized[9] = 1;
    gi.quantized[10] = 3;
    gi.quantized[11] = 1;
    for (int i = 0; i < 12; ++i) gi.xr[i] = 1.0f;
    gi.last_nonzero = 11;
    gi.part2_3_length = count_quantized_bits(*st, gi, nullptr);
    const GranuleInfo before = gi;
    search_region_split(*st, gi);
    EXPECT_LE(gi.part2_3_length, before.part2_3_length);
    EXPECT_EQ(gi.part2_3_length, ref_layout_cost(*st, gi));
    EXPECT_TRUE(gi.big_values == before.big_values || gi.big_values == before.big_values - 2);
}

TEST(SearchRegionSplit, InsideTheLoopTheCountReturnsTheSearchedCost) {
    std::mt19937 rng(5);
    for (int trial = 0; trial < 20; ++trial) {
        auto st = make_state();
        GranuleInfo a;
        long_granule(*st, a);
        fill_spectrum(a, rng, 50, 300, 500);
        // Copied before a is counted, so both start from the same values and no layout.
        GranuleInfo b = a;
        a.part2_3_length = count_quantized_bits(*st, a, nullptr);
        search_region_split(*st, a);
        // Switched on only after a has been counted and searched by hand; from here on the count
        // does the search itself, and b must end up with the same cost and tables.
        st->cfg.huffman_search = 2;
        EXPECT_EQ(count_quantized_bits(*st, b, nullptr), a.part2_3_length);
        EXPECT_EQ(b.table_select, a.table_select);
    }
}

TEST(SearchRegionSplit, LeavesMpeg2ShortBlocksAlone) {
    std::mt19937 rng(8);
    // Rate row 3 with one granule per frame is an MPEG-2 set-up.
    auto st = make_state(3, 1);
    GranuleInfo gi;
    short_granule(*st, gi);
    fill_spectrum(gi, rng, 30, 200, 300);
    gi.part2_3_length = count_quantized_bits(*st, gi, nullptr);
    const GranuleInfo before = gi;
    search_region_split(*st, gi);
    EXPECT_EQ(gi.part2_3_length, before.part2_3_length);
    EXPECT_EQ(gi.big_values, before.big_values);
}

TEST(ScalefactorBits, Mpeg1ChoosesTheCheapestCompression) {
    auto st = make_state();
    // sf lists the first factors and leaves the rest zero. In the rows that fail, compress is a
    // placeholder that is not compared, and part2 is kLargeBits. For {1} the pair 1/1 costs 11 +
    // 10 = 21 bits, less than 3/0 with its 33.
    struct Case {
        int block_type, mixed;
        std::vector<int> sf;  // entries from 0
        int expect_ok, compress, part2, preflag;
    } cases[] = {
        {0, 0, {}, 1, 0, 0, 0},
        {0, 0, {1}, 1, 5, 21, 0},                         // max1 1, max2 0 -> slen 1/1 (k 5)
        {0, 0, {15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, 1, 15, 74, 0},  // 4/3 bits
        {0, 0, {16}, 0, -1, kLargeBits, 0},               // too large for 4 bits
        {0, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8}, 0, -1, kLargeBits, 0},  // max2 8 > 3 bits
        // Entries 11..20 at least pretab: preflag takes them out.
        {0, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 3, 3, 2}, 1, 0, 0, 1},
        {2, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}, 1, 2, 36, 0},  // slen 0/2
        {2, 1, {1}, 1, 5, 35, 0},
    };
    for (const auto& c : cases) {
        GranuleInfo gi;
        if (c.block_type == 2)
            short_granule(*st, gi);
        else
            long_granule(*st, gi);
        gi.block_type = c.block_type;
        gi.mixed_block_flag = c.mixed;
        if (c.mixed) {
            // A mixed block has 8 long bands and then short bands 3 to 11 with three windows: 8 +
            // 27 = 35 factors, split after 8 + 9 = 17.
            gi.sfb_split = 17;
            gi.sfb_count = 35;
        }
        for (size_t i = 0; i < c.sf.size(); ++i) gi.scalefac[i] = c.sf[i];
        const int r = count_scalefactor_bits(gi);
        EXPECT_EQ(r == 0, c.expect_ok == 1) << c.sf.size();
        EXPECT_EQ(gi.part2_length, c.part2);
        if (c.expect_ok) {
            EXPECT_EQ(gi.scalefac_compress, c.compress);
        }
        EXPECT_EQ(gi.preflag, c.preflag);
        if (c.preflag) {
            // preflag makes the decoder add pretab again, so the stored factors must have it taken
            // off.
            for (int b = 11; b < 21; ++b) EXPECT_EQ(gi.scalefac[b], 0);
        }
    }
}

// Every pair of largest values of the two halves, in each block kind: the
// choice is the first compression of least cost (slen times the entries of
// each half) whose slen hold both, and none when no slen does.
TEST(ScalefactorBits, Mpeg1ChoiceForEveryPairOfLargestValues) {
    auto st = make_state();
    struct Kind {
        int block_type, mixed, split, count;
    } kinds[] = {{0, 0, 11, 21}, {2, 0, 18, 36}, {2, 1, 17, 35}};
    for (const Kind& kind : kinds) {
        // Up to 17 on both sides, past the limits of 15 (4 bits) and 7 (3 bits), so pairs that no
        // compression can hold are included.
        for (int max1 = 0; max1 <= 17; ++max1)
            for (int max2 = 0; max2 <= 17; ++max2) {
                GranuleInfo gi;
                if (kind.block_type == 2) short_granule(*st, gi);
                else long_granule(*st, gi);
                gi.block_type = kind.block_type;
                gi.mixed_block_flag = kind.mixed;
                gi.sfb_split = kind.split;
                gi.sfb_count = kind.count;
                gi.preflag = 1;  // no pretab folding: the values stay as set
                // The maxima sit in the last entry of each half, so a scan that stops one short,
                // or splits at the wrong place, gives another result.
                gi.scalefac[kind.split - 1] = max1;
                gi.scalefac[kind.count - 1] = max2;
                int want = -1, want_bits = kLargeBits;
                for (int k = 0; k < 16; ++k) {
                    const int bits = tables::slen1[k] * kind.split + tables::slen2[k] * (kind.count - kind.split);
                    // The strict comparison of bits keeps the first compression among equals,
                    // which fixes the expected index on ties.
                    if (max1 < (1 << tables::slen1[k]) && max2 < (1 << tables::slen2[k]) && bits < want_bits) {
                        want = k;
                        want_bits = bits;
                    }
                }
                // A mark that no valid choice can produce: it must survive when nothing fits.
                gi.scalefac_compress = -7;
                const int r = count_scalefactor_bits(gi);
                EXPECT_EQ(r != 0, want < 0) << max1 << " " << max2;
                EXPECT_EQ(gi.part2_length, want_bits) << max1 << " " << max2;
                EXPECT_EQ(gi.scalefac_compress, want < 0 ? -7 : want) << max1 << " " << max2;
            }
    }
}

TEST(ScalefactorBits, Mpeg2PartitionsAndLimits) {
    auto st = make_state(3, 1);
    {
        GranuleInfo gi;
        long_granule(*st, gi);
        // Partitions 6, 5, 5, 5: maxima 15, 3, 7, 1.
        gi.scalefac[2] = 15;
        gi.scalefac[7] = 3;
        gi.scalefac[12] = 7;
        gi.scalefac[20] = 1;
        ASSERT_EQ(count_scalefactor_bits_mpeg2(*st, gi), 0);
        // 15, 3, 7 and 1 need 4, 2, 3 and 1 bits. The index is then 320 + 32 + 12 + 1 = 365, and
        // the length 24 + 10 + 15 + 5 = 54 bits.
        EXPECT_EQ(gi.slen, (std::array<int, 4>{4, 2, 3, 1}));
        EXPECT_EQ(gi.scalefac_compress, 80 * 4 + 16 * 2 + 4 * 3 + 1);
        EXPECT_EQ(gi.part2_length, 6 * 4 + 5 * 2 + 5 * 3 + 5 * 1);
        EXPECT_EQ(gi.sfb_partition, tables::mpeg2_nsfb[0][0]);
    }
    {
        GranuleInfo gi;
        long_granule(*st, gi);
        gi.preflag = 1;  // table 2: partitions 11, 10 with limits 7, 3
        gi.scalefac[10] = 7;
        gi.scalefac[11] = 2;
        ASSERT_EQ(count_scalefactor_bits_mpeg2(*st, gi), 0);
        // 7 needs 3 bits and 2 needs 2, so the index is 500 + 9 + 2 = 511 and the length 33 + 20 =
        // 53.
        EXPECT_EQ(gi.scalefac_compress, 500 + 3 * 3 + 2);
        EXPECT_EQ(gi.part2_length, 11 * 3 + 10 * 2);
    }
    {
        GranuleInfo gi;
        long_granule(*st, gi);
        gi.scalefac[0] = 16;   // over partition 0's 15
        gi.scalefac[17] = 8;   // over partition 3's 7
        gi.scalefac_compress = 42;
        gi.part2_length = 42;
        // The result is the number of partitions over their limit, here two, and on failure the
        // index and length keep their old values.
        EXPECT_EQ(count_scalefactor_bits_mpeg2(*st, gi), 2);
        EXPECT_EQ(gi.scalefac_compress, 42);
        EXPECT_EQ(gi.part2_length, 42);
    }
    {
        GranuleInfo gi;
        short_granule(*st, gi);
        // Also the last of the partition's nine entries, 18 to 26, so its upper end is tested.
        gi.scalefac[26] = 9;  // band 8 window 2: partition 2 (bands 6..8), limit 7
        EXPECT_EQ(count_scalefactor_bits_mpeg2(*st, gi), 1);
        gi.scalefac[26] = 5;
        ASSERT_EQ(count_scalefactor_bits_mpeg2(*st, gi), 0);
        EXPECT_EQ(gi.slen, (std::array<int, 4>{0, 0, 3, 0}));
        EXPECT_EQ(gi.part2_length, 9 * 3);
        EXPECT_EQ(gi.sfb_partition, tables::mpeg2_nsfb[0][1]);
    }
}

namespace {

// A coded long granule: bands 0..14 carry values, the rest is zero.
void coded_long(const EncoderState& st, GranuleInfo& gi, const std::vector<int>& sf) {
    long_granule(st, gi);
    const auto& lb = st.quant.band_table.long_bounds;
    // Bands from 15 up stay zero, so any factor given there is one that store_best_scalefactors
    // can drop. The count at the end sets part2_length, the starting point for comparisons.
    for (int i = 0; i < lb[15]; ++i) {
        gi.quantized[i] = 1;
        gi.xr[i] = 1.0f;
    }
    for (size_t i = 0; i < sf.size(); ++i) gi.scalefac[i] = sf[i];
    count_scalefactor_bits(gi);
}

}  // namespace

TEST(StoreBestScalefactors, MarksEmptyBandsAndHalvesEvenFactors) {
    auto st = make_state();
    SideInfo& side = st->quant.l3_side;
    GranuleInfo& gi = side.granules[0][0];
    // At first the maxima 6 and 7 need 3 bits in both halves, 63 bits in all. Without the factors
    // of the empty bands, and with the others halved, the maxima are 3 and 0, and lengths 2/1 cost
    // 22 + 10 = 32.
    coded_long(*st, gi, {2, 4, 6, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 7, 7, 7, 7, 7});
    const int before = gi.part2_length;
    store_best_scalefactors(*st, 0, 0, side);
    // Bands 15..20 hold no values: their factors are not needed (0).
    for (int b = 15; b < 21; ++b) EXPECT_EQ(gi.scalefac[b], 0) << b;
    // scalefac_scale doubles the step of each factor, so the halved factors amplify the bands as
    // before.
    EXPECT_EQ(gi.scalefac_scale, 1);
    EXPECT_EQ(gi.scalefac[0], 1);
    EXPECT_EQ(gi.scalefac[1], 2);
    EXPECT_EQ(gi.scalefac[2], 3);
    EXPECT_LT(gi.part2_length, before);
    // Recounting a copy must change nothing, which shows that the stored length and index belong
    // to the final factors.
    GranuleInfo check = gi;
    count_scalefactor_bits(check);
    EXPECT_EQ(gi.part2_length, check.part2_length);
    EXPECT_EQ(gi.scalefac_compress, check.scalefac_compress);
}

TEST(StoreBestScalefactors, OddFactorsKeepTheirScale) {
    auto st = make_state();
    SideInfo& side = st->quant.l3_side;
    GranuleInfo& gi = side.granules[0][1];
    // The 3 alone prevents halving, since half of it is not a whole number, though the 4 is even.
    coded_long(*st, gi, {3, 4});
    store_best_scalefactors(*st, 0, 1, side);
    EXPECT_EQ(gi.scalefac_scale, 0);
    EXPECT_EQ(gi.scalefac[0], 3);
}

TEST(StoreBestScalefactors, ScfsiSharesEqualGroupsOfTheSecondGranule) {
    auto st = make_state();
    SideInfo& side = st->quant.l3_side;
    const std::vector<int> sf0 = {5, 3, 1, 0, 7, 2, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2};
    std::vector<int> sf1 = sf0;
    sf1[7] = 3;  // group 1 (bands 6..10) differs
    coded_long(*st, side.granules[0][0], sf0);
    coded_long(*st, side.granules[1][0], sf1);
    // Granule 0 goes first: granule 1 is compared with its final factors.
    store_best_scalefactors(*st, 0, 0, side);
    store_best_scalefactors(*st, 1, 0, side);
    const GranuleInfo& g1 = side.granules[1][0];
    // The groups are bands 0 to 5, 6 to 10, 11 to 15 and 16 to 20. A 1 means that the second
    // granule reuses the first one's factors; its own entries become -1, which marks them as not
    // sent.
    EXPECT_EQ(side.scfsi[0], (std::array<int, 4>{1, 0, 1, 1}));
    for (int b = 0; b < 6; ++b) EXPECT_EQ(g1.scalefac[b], -1) << b;
    EXPECT_EQ(g1.scalefac[7], 3);
    for (int b = 11; b < 21; ++b) EXPECT_EQ(g1.scalefac[b], -1) << b;
    // Only bands 6..10 are sent: 5 values below 4 -> 2 bits each, no slen2 bits.
    EXPECT_EQ(g1.part2_length, 5 * 2);
    EXPECT_EQ(tables::slen1[g1.scalefac_compress], 2);
}

TEST(StoreBestScalefactors, NoScfsiWhenEitherGranuleIsShort) {
    auto st = make_state();
    SideInfo& side = st->quant.l3_side;
    coded_long(*st, side.granules[0][0], {1, 1, 1});
    GranuleInfo& g1 = side.granules[1][0];
    short_granule(*st, g1);
    for (int i = 0; i < 100; ++i) g1.quantized[i] = 1;
    g1.scalefac[0] = 1;
    count_scalefactor_bits(g1);
    store_best_scalefactors(*st, 0, 0, side);
    store_best_scalefactors(*st, 1, 0, side);
    EXPECT_EQ(side.scfsi[0], (std::array<int, 4>{0, 0, 0, 0}));
    // No entry may carry the -1 mark of a shared factor, as nothing is shared here.
    for (int k = 0; k < g1.sfb_count; ++k) EXPECT_GE(g1.scalefac[k], 0);
}

TEST(StoreBestScalefactors, Mpeg1SetsPreflagWhenTheHighBandsAllowIt) {
    auto st = make_state();
    SideInfo& side = st->quant.l3_side;
    GranuleInfo& gi = side.granules[0][0];
    long_granule(*st, gi);
    for (int i = 0; i < 576; ++i) {
        // Every line is nonzero, so no band counts as empty and all the factors stay in play.
        gi.quantized[i] = 1;
        gi.xr[i] = -1.0f;
    }
    // Odd values so the halving does not apply first; each at or above pretab.
    const int sf[21] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3};
    for (int b = 0; b < 21; ++b) gi.scalefac[b] = sf[b];
    count_scalefactor_bits(gi);  // this already applies preflag
    // The count above has already folded pretab into the factors. Flag and factors are put back so
    // that store_best_scalefactors has to find the preflag by itself.
    gi.preflag = 0;
    for (int b = 0; b < 21; ++b) gi.scalefac[b] = sf[b];
    store_best_scalefactors(*st, 0, 0, side);
    EXPECT_EQ(gi.preflag, 1);
    for (int b = 11; b < 21; ++b) EXPECT_EQ(gi.scalefac[b], 3 - tables::pretab[b]) << b;
}
