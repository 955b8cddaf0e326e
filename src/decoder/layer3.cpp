// Layer III: side information, scalefactors, Huffman decoding with
// requantization, stereo processing, alias reduction and the hybrid
// filterbank, then synthesis of the 18 time slots of each granule.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>

#include "decoder/bit_cursor.h"
#include "decoder/dsp_attr.h"
#include "decoder/imdct.h"
#include "decoder/internal.h"
#include "decoder/kernels.h"
#include "decoder/l3_huffman.h"
#include "tables/standard_tables.h"

namespace tuvo::dec {

namespace {

// Turns Layer III frames into output samples. The side information is read first and fixes, per
// granule and channel, the gains, tables and regions that the main data is decoded with. Each
// granule then goes through scalefactors, Huffman decoding with gains, reordering of short blocks,
// stereo processing, alias reduction, the hybrid filterbank and 18 calls of the synthesis
// function. The overlap and the scalefactors in the decoder state carry over between granules, so
// they must be decoded in order. The shared tables have to be built before the first frame.
constexpr int kPow43Size = 8207;  // 15 + 2^13 - 1
constexpr int kGainSize = 512;

struct Layer3Tables {
    // The highest index, 8206, is a 15 extended by 13 linbits that are all ones.
    float pow43[kPow43Size];
    // gain[46] is 1 and four steps up halve it, so a larger index means a quieter band. A
    // global_gain of 210 gives index 46.
    float gain[kGainSize];  // gain[k] = 2^(-(k - 256 + 210) / 4)
    float cs[8], ca[8];
    // Intensity stereo factors [plain, with mid/side][position] (left, right).
    float is1_l[2][16], is1_r[2][16];
    float is2_l[2][2][32], is2_r[2][2][32];  // [ms][intensity_scale][position]
    // The four count1 values by quad_negative << 4 | quad_nonzero, v first.
    float quad_values[256][4];
};
// Written only by build_layer3_tables and just read while decoding.
Layer3Tables g_l3;

// Indices past the ends take the loudest or quietest entry.
inline float gain_at(int k) { return g_l3.gain[std::clamp(k, 0, kGainSize - 1)]; }

// Borrows edges from the constant tables. The short edges count lines of one window, so they are
// multiplied by 3 to get lines of the granule.
struct BandLayout {
    const int* l;  // long band edges (23)
    const int* s;  // short band edges per window (14)
};

BandLayout band_layout(const FrameHeader& h) {
    const int row = std::clamp(h.sample_rate_index, 0, tables::kSfbRateCount - 1);
    return {tables::sfb_long[row], tables::sfb_short[row]};
}

inline bool is_short(const GranuleInfo& g) { return g.window_switching && g.block_type == 2; }

// Long bands of a mixed block: those ending at or below line 36.
int mixed_long_bands(const BandLayout& b) {
    // The edges 0, 4, 8, 12, 16, 20, 24, 30, 36 give 8 bands.
    int n = 0;
    while (n < 22 && b.l[n + 1] <= 36) ++n;
    return n;
}

// ---- Scalefactors ----

int read_scalefactors_mpeg1(BitCursor& bc, const GranuleInfo& g, Scalefactors& sf, int gr) {
    const int slen1 = tables::slen1[g.scalefac_compress & 15];
    const int slen2 = tables::slen2[g.scalefac_compress & 15];
    int bits = 0;
    if (is_short(g)) {
        int band = 0;
        // A mixed block sends 8 long scalefactors for its lowest lines, and its short bands then
        // begin at band 3.
        if (g.mixed_block_flag) {
            for (int b = 0; b < 8; ++b) sf.l[b] = int(bc.get(slen1));
            bits += 8 * slen1;
            band = 3;
        }
        for (int b = band; b < 6; ++b)
            for (int w = 0; w < 3; ++w) sf.s[b][w] = int(bc.get(slen1));
        bits += (6 - band) * 3 * slen1;
        for (int b = 6; b < 12; ++b)
            for (int w = 0; w < 3; ++w) sf.s[b][w] = int(bc.get(slen2));
        bits += 18 * slen2;
        // No scalefactor is sent for the last short band, so its gain comes from the window gain
        // alone.
        for (int w = 0; w < 3; ++w) sf.s[12][w] = 0;
    } else {
        for (int group = 0; group < 4; ++group) {
            const int first = tables::scfsi_band_start[group];
            const int last = tables::scfsi_band_start[group + 1];
            const int slen = group < 2 ? slen1 : slen2;
            // A skipped group relies on the scalefactors of granule 0 still being in sf, so sf
            // must not be cleared between the granules. Bit 3 of scfsi stands for the first group.
            if (gr == 1 && g.scfsi >= 0 && (g.scfsi & (8 >> group))) continue;  // kept from granule 0
            for (int b = first; b < last; ++b) sf.l[b] = int(bc.get(slen));
            bits += (last - first) * slen;
        }
        // The top long band has no scalefactor in the stream either.
        sf.l[21] = sf.l[22] = 0;
    }
    return bits;
}

int read_scalefactors_lsf(BitCursor& bc, GranuleInfo& g, Scalefactors& sf, bool intensity_right) {
    // For the right channel of intensity stereo the low bit is not part of the width code:
    // intensity_stereo uses it to pick the intensity scale.
    const int v = intensity_right ? g.scalefac_compress >> 1 : g.scalefac_compress;
    const tables::Mpeg2SlenRow* row = nullptr;
    for (int i = 0; i < tables::mpeg2_slen_count; ++i) {
        const tables::Mpeg2SlenRow& r = tables::mpeg2_slen[i];
        if (r.is_right == (intensity_right ? 1 : 0) && v >= r.first && v <= r.last) {
            row = &r;
            break;
        }
    }
    // If no row matches, the widths stay zero, so no bits are read and the scalefactors become 0.
    int slen[4] = {0, 0, 0, 0};
    int table = 0;
    g.preflag = 0;
    if (row) {
        // The offset in the row is a mixed-radix number holding the four field widths. With
        // radices 5, 4, 4 for the last three, x = 100 gives 1, 1, 1, 0, because 80 + 16 + 4 + 0 =
        // 100.
        const int x = v - row->first;
        const int m2 = row->radix[1], m3 = row->radix[2], m4 = row->radix[3];
        slen[3] = x % m4;
        slen[2] = (x / m4) % m3;
        slen[1] = (x / (m4 * m3)) % m2;
        slen[0] = x / (m4 * m3 * m2);
        table = row->table;
        // These streams have no preflag bit in the side information; the flag follows from the
        // matching row.
        g.preflag = row->preflag;
    }
    const int kind = is_short(g) ? (g.mixed_block_flag ? 2 : 1) : 0;
    const int* counts = tables::mpeg2_nsfb[table][kind];
    int values[40];
    int n = 0, bits = 0;
    for (int p = 0; p < 4; ++p) {
        // A width of zero stands for scalefactors of 0 and takes nothing from the stream. The
        // limit keeps n inside values.
        for (int i = 0; i < counts[p] && n < 40; ++i) values[n++] = slen[p] ? int(bc.get(slen[p])) : 0;
        bits += counts[p] * slen[p];
    }
    for (int i = n; i < 40; ++i) values[i] = 0;
    // Clearing everything gives 0 to the bands that have no sent value, such as the last long and
    // short ones.
    sf = Scalefactors{};
    int k = 0;
    if (kind == 0) {
        for (int b = 0; b < 21; ++b) sf.l[b] = values[k++];
    } else {
        int band = 0;
        // Here a mixed block has 6 long scalefactors, then short bands from 3: 6 + 9 * 3 = 33
        // values, against 36 for a purely short block.
        if (kind == 2) {
            for (int b = 0; b < 6; ++b) sf.l[b] = values[k++];
            band = 3;
        }
        for (int b = band; b < 12; ++b)
            for (int w = 0; w < 3; ++w) sf.s[b][w] = values[k++];
    }
    return bits;
}

// ---- Huffman decoding and requantization ----

// Gain of every band in the order the spectral values are sent.
void build_segments(const GranuleInfo& g, const Scalefactors& sf, const BandLayout& b, Segments& seg) {
    // One scalefactor step moves the gain index by 2, or by 4 with scalefac_scale set: a factor of
    // 2^(-1/2) or 1/2.
    const int shift = 1 + g.scalefac_scale;
    int n = 0;
    auto add = [&](int end, float gain) {
        // Keeps the ends from decreasing or passing 576, so a search through the segments can only
        // move forward.
        end = std::clamp(end, n ? seg.end[n - 1] : 0, 576);
        seg.end[n] = end;
        seg.gain[n] = gain;
        ++n;
    };
    auto long_gain = [&](int band) {
        // The preflag adds a fixed table to the long scalefactors, lowering the gain of the bands
        // it covers.
        const int pre = g.preflag ? tables::pretab[std::min(band, 21)] : 0;
        return gain_at(g.gain_index + ((sf.l[band] + pre) << shift));
    };
    if (!is_short(g)) {
        for (int band = 0; band < 22; ++band) add(b.l[band + 1], long_gain(band));
    } else {
        int first_short = 0;
        if (g.mixed_block_flag) {
            const int nl = mixed_long_bands(b);
            for (int band = 0; band < nl; ++band) add(b.l[band + 1], long_gain(band));
            first_short = 3;
        }
        // Each short band is sent as three runs, one per window, and each run needs its own gain.
        // A band with edges 12 and 16 gives the ends 40, 44 and 48.
        for (int band = first_short; band < 13; ++band) {
            const int width = b.s[band + 1] - b.s[band];
            for (int w = 0; w < 3; ++w)
                add(3 * b.s[band] + (w + 1) * width,
                    gain_at(g.window_gain_index[w] + (sf.s[band][w] << shift)));
        }
    }
    if (n == 0 || seg.end[n - 1] < 576) add(576, 0.0f);
    seg.count = n;
}

// Scales lines [first, end) by the gains of their bands; segment s is
// that of `first` or an earlier one.
void apply_gains(const Segments& seg, int s, int first, int end, float* xr) {
    for (int line = first; line < end;) {
        while (s < seg.count - 1 && line >= seg.end[s]) ++s;
        // The last segment takes all remaining lines, so the loop advances even past its stated
        // end.
        const int stop = s < seg.count - 1 ? std::min(end, seg.end[s]) : end;
        const float gain = seg.gain[s];
        for (; line < stop; ++line) xr[line] *= gain;
    }
}

// Decodes the Huffman data of one granule and channel into xr (send order).
// Returns false when the data overran the granule's bits.
bool huffman_decode(BitCursor& bc, const GranuleInfo& g, const Segments& seg, int part2_end,
                    float* xr, int* nonzero_end) {
    int region_end[3];
    {
        // big_values and the region starts count pairs of lines, so the lengths are doubled below.
        // 100 pairs with starts 18 and 288 give the region ends 36, 200 and 200.
        const int bv = g.big_values;
        int r1 = g.region1_start_line, r2 = g.region2_start_line;
        int len0, len1, len2;
        if (bv <= r1) {
            len0 = bv, len1 = 0, len2 = 0;
        } else {
            len0 = r1;
            if (bv <= r2) {
                len1 = bv - r1, len2 = 0;
            } else {
                len1 = r2 - r1, len2 = bv - r2;
            }
        }
        int lens[3] = {len0, len1, len2};
        // A negative length counts as an empty region, so the ends do not step backwards.
        for (int& l : lens)
            if (l < 0) {
                message("trelin: Bogus region length (%d)\n", l);
                l = 0;
            }
        region_end[0] = std::min(576, 2 * lens[0]);
        region_end[1] = std::min(576, region_end[0] + 2 * lens[1]);
        region_end[2] = std::min(576, region_end[1] + 2 * lens[2]);
    }

    // The band position is carried through all regions and into the count1 gains, and it only
    // moves forward as lines do.
    int s = 0;
    int line = 0;

    for (int r = 0; r < 3; ++r) {
        const PairTable& pt = g_huffman.pair[g.table_select[r] & 31];
        const int end = region_end[r];
        // A region without codewords uses no bits. The band position stays behind, which is
        // allowed because later users advance it themselves.
        if (!pt.entries) {
            for (; line < end; ++line) xr[line] = 0.0f;
            continue;
        }
        line = dsp().big_values(bc, pt, g_l3.pow43, seg, s, xr, line, end);
        // Lines the kernel left undone up to the region end become 0, so no old values remain in
        // xr.
        for (; line < end; ++line) xr[line] = 0.0f;
    }

    // count1 region: quadruples until the granule's bits are used up.
    // Values of -1, 0 and 1 first, their gains after.
    const uint16_t* quad = g_huffman.quad[g.count1table_select & 1];
    // Remembered because the gains are applied in one sweep after the loop.
    const int count1_start = line;
    while (line < 576 && bc.pos() < part2_end) {
        const int start_pos = bc.pos();
        bc.refill();
        // One look-up gives the codeword, its signs and the bits used, so a single skip moves past
        // the quadruple.
        const uint16_t e = quad[bc.window() >> (64 - kQuadBits)];
        bc.skip(quad_bits(e));
        if (bc.pos() > part2_end) {
            // The last quadruple ran past the granule: it is not part of it.
            bc.seek(start_pos);
            break;
        }
        const int n = std::min(4, 576 - line);
        std::memcpy(xr + line, g_l3.quad_values[e & 0xFF], sizeof(float) * size_t(n));
        line += n;
    }
    apply_gains(seg, s, count1_start, line, xr);
    *nonzero_end = line;
    // The later stages read all 576 lines.
    for (; line < 576; ++line) xr[line] = 0.0f;

    // Unused bits are skipped, so the next channel starts where this granule's length says. Having
    // read too far is an error and leaves the cursor where it is.
    const int remaining = part2_end - bc.pos();
    if (remaining < 0) {
        message("trelin: Can't rewind stream by %d bits!\n", -remaining);
        return false;
    }
    bc.seek(part2_end);
    return true;
}

// Short-block values arrive band by band, window by window; the filterbank
// wants them per sub-band with the three windows interleaved.
void reorder_short(const GranuleInfo& g, const BandLayout& b, const float* in, float* out) {
    int first_short = 0;
    int line = 0;
    if (g.mixed_block_flag) {
        // The long part of a mixed block is already in frequency order and is copied unchanged.
        const int nl = mixed_long_bands(b);
        line = b.l[nl];
        std::memcpy(out, in, sizeof(float) * size_t(line));
        first_short = 3;
    }
    for (int band = first_short; band < 13; ++band) {
        const int start = b.s[band];
        const int width = b.s[band + 1] - start;
        for (int w = 0; w < 3; ++w)
            for (int j = 0; j < width; ++j) {
                const int src = 3 * start + w * width + j;
                const int dst = 3 * (start + j) + w;
                // Besides the array bounds, this keeps the short bands from overwriting the long
                // lines copied above.
                if (src < 576 && dst < 576 && dst >= line) out[dst] = in[src];
            }
    }
}

// ---- Stereo ----

// Applies the intensity factors to lines [first, end) with the given step.
inline void intensity_lines(float* l, float* r, int first, int end, int step, float kl, float kr) {
    for (int i = first; i < end; i += step) {
        // The left channel carries the common signal. It is read before being overwritten, and the
        // previous right value is dropped.
        const float v = l[i];
        l[i] = v * kl;
        r[i] = v * kr;
    }
}

// The settings shared by all intensity bands of one granule; together with the position they
// select a factor pair.
struct IntensityCtx {
    bool lsf, ms;
    int intensity_scale;
};

void intensity_band(const IntensityCtx& c, float* l, float* r, int is_pos, int first, int end, int step) {
    // Position 7 means no intensity coding, so the band keeps its plain or mid/side values.
    if (is_pos == 7 || first >= end) return;
    float kl, kr;
    if (!c.lsf) {
        kl = g_l3.is1_l[c.ms][is_pos & 15];
        kr = g_l3.is1_r[c.ms][is_pos & 15];
    } else {
        kl = g_l3.is2_l[c.ms][c.intensity_scale][is_pos & 31];
        kr = g_l3.is2_r[c.ms][c.intensity_scale][is_pos & 31];
    }
    // For short blocks the caller offsets l and r by the window. Starting at a multiple of 3 with
    // step 3, i is at most 573, so i + 2 stays inside the 576 lines.
    intensity_lines(l, r, first, std::min(end, 576), step, kl, kr);
}

// right_raw: the right channel as decoded (before mid/side), subband order.
void intensity_stereo(const FrameHeader& h, const GranuleInfo& gr_right, const Scalefactors& sf,
                      const float* right_raw, float* l, float* r, const BandLayout& b) {
    const IntensityCtx c{h.is_lsf != 0, (h.mode_extension & 2) != 0,
                         h.is_lsf ? (gr_right.scalefac_compress & 1) : 0};
    if (!is_short(gr_right)) {
        // Intensity starts above the last nonzero line of the right channel. The raw copy is
        // needed because after mid/side the right channel holds m - s, which is nonzero wherever
        // the left was.
        int last = -1;
        for (int i = 575; i >= 0; --i)
            if (right_raw[i] != 0.0f) {
                last = i;
                break;
            }
        int band = 0;
        if (last >= 0)
            while (band < 22 && b.l[band] <= last) ++band;
        for (; band < 22; ++band) {
            // The top band has no position of its own and uses that of the band below.
            const int pos = band < 21 ? sf.l[band] : sf.l[20];
            intensity_band(c, l, r, pos, b.l[band], b.l[band + 1], 1);
        }
        return;
    }
    const int first_short = gr_right.mixed_block_flag ? 3 : 0;
    bool short_part_nonzero = false;
    // Each window has its own boundary, since the right channel may end at a different band in
    // each.
    for (int w = 0; w < 3; ++w) {
        int last_band = first_short - 1;
        for (int band = 12; band >= first_short; --band) {
            bool nz = false;
            for (int f = b.s[band]; f < b.s[band + 1] && !nz; ++f) nz = right_raw[3 * f + w] != 0.0f;
            if (nz) {
                last_band = band;
                break;
            }
        }
        if (last_band >= first_short) short_part_nonzero = true;
        for (int band = last_band + 1; band < 13; ++band) {
            // As with long blocks, the last band borrows the position of the one before it.
            const int pos = band < 12 ? sf.s[band][w] : sf.s[11][w];
            intensity_band(c, l + w, r + w, pos, 3 * b.s[band], 3 * b.s[band + 1], 3);
        }
    }
    // The long part can use intensity only if the right channel has no short values in any window;
    // otherwise the boundary lies above it.
    if (gr_right.mixed_block_flag && !short_part_nonzero) {
        const int nl = mixed_long_bands(b);
        int last = -1;
        for (int i = b.l[nl] - 1; i >= 0; --i)
            if (right_raw[i] != 0.0f) {
                last = i;
                break;
            }
        int band = 0;
        if (last >= 0)
            while (band < nl && b.l[band] <= last) ++band;
        for (; band < nl; ++band) intensity_band(c, l, r, sf.l[band], b.l[band], b.l[band + 1], 1);
    }
}

// ---- Alias reduction and hybrid filterbank ----

TUVO_DSP_KERNEL void hybrid(const GranuleInfo& g, const float* xr, float (*overlap)[32], float (*out)[32], int nsb) {
    // The two lowest sub-bands of any window-switching granule with the mixed
    // flag take the normal long window, for start and stop blocks too: the
    // compliance streams' reference output is made that way.
    const bool mixed = g.window_switching && g.mixed_block_flag;
    const int normal = mixed ? std::min(2, nsb) : 0;
    // With normal at 0 the range is empty and the next call covers every sub-band in use.
    dsp().hybrid_long(xr, imdct_window(0), overlap, out, 0, normal);
    if (g.block_type != 2) dsp().hybrid_long(xr, imdct_window(g.block_type), overlap, out, normal, nsb);
    else dsp().hybrid_short(xr, imdct_window(2), overlap, out, normal, nsb);
    // Above the data only the overlap is left (odd slots of odd sub-bands negated).
    static constexpr float kOddSubBandsNegated[32] = {1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1,
                                                      1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1};
    // A sub-band of zeros adds nothing to the overlap, so copying it replaces a transform. The new
    // second half would be zero too, hence the clearing, without which the old tail would sound
    // again in the next granule.
    for (int i = 0; i < 18; ++i) {
        if (i & 1)
            for (int sb = nsb; sb < 32; ++sb) out[i][sb] = kOddSubBandsNegated[sb] * overlap[i][sb];
        else
            for (int sb = nsb; sb < 32; ++sb) out[i][sb] = overlap[i][sb];
        for (int sb = nsb; sb < 32; ++sb) overlap[i][sb] = 0.0f;
    }
}

}  // namespace

// Needed before any Layer III frame, as the decoder uses the Huffman and IMDCT tables as well as
// g_l3. Later calls leave the tables unchanged.
void build_layer3_tables() {
    build_huffman_tables();
    build_imdct_tables();
    static std::once_flag once;
    std::call_once(once, [] {
        for (int i = 0; i < kPow43Size; ++i) g_l3.pow43[i] = float(std::pow(double(i), 4.0 / 3.0));
        for (int k = 0; k < kGainSize; ++k) g_l3.gain[k] = float(std::pow(2.0, -(k - 256 + 210) / 4.0));
        for (int e = 0; e < 256; ++e)
            for (int k = 0; k < 4; ++k) {
                const int bit = 8 >> k;
                // Entry 0x2A has nonzero bits 1010 and negative bits 0010, which gives 1, 0, -1,
                // 0.
                g_l3.quad_values[e][k] = !(e & bit) ? 0.0f : (e >> 4) & bit ? -1.0f : 1.0f;
            }
        for (int i = 0; i < 8; ++i) {
            g_l3.cs[i] = float(tables::alias_cs[i]);
            g_l3.ca[i] = float(tables::alias_ca[i]);
        }
        // In mid/side frames gain_index is raised by 2, a factor of 1/sqrt(2). An intensity band
        // is not a sum of two channels, so its factors undo that.
        const double root2 = std::sqrt(2.0);
        for (int i = 0; i < 16; ++i) {
            double kl, kr;
            // The tangent is infinite at position 6, so the limit is set directly: everything to
            // the left.
            if (i == 6) {
                kl = 1.0, kr = 0.0;
            } else {
                const double t = std::tan(i * M_PI / 12.0);
                // At position 9 the tangent is -1 and the divisor 0; both factors are then set to
                // zero. Position 3 has tangent 1 and gives 0.5 to each side.
                if (std::fabs(1.0 + t) < 1e-9) {
                    kl = kr = 0.0;
                } else {
                    kl = t / (1.0 + t);
                    kr = 1.0 / (1.0 + t);
                }
            }
            g_l3.is1_l[0][i] = float(kl);
            g_l3.is1_r[0][i] = float(kr);
            g_l3.is1_l[1][i] = float(kl * root2);
            g_l3.is1_r[1][i] = float(kr * root2);
        }
        for (int scale = 0; scale < 2; ++scale) {
            const double io = scale ? std::pow(2.0, -0.5) : std::pow(2.0, -0.25);
            for (int i = 0; i < 32; ++i) {
                double kl = 1.0, kr = 1.0;
                // Odd positions lower the left channel and even ones the right, while the other
                // stays at 1. With scale 1, position 3 gives the left 0.5 and position 4 the right
                // 0.5.
                if (i & 1)
                    kl = std::pow(io, (i + 1) / 2);
                else if (i)
                    kr = std::pow(io, i / 2);
                for (int ms = 0; ms < 2; ++ms) {
                    g_l3.is2_l[ms][scale][i] = float(ms ? kl * root2 : kl);
                    g_l3.is2_r[ms][scale][i] = float(ms ? kr * root2 : kr);
                }
            }
        }
    });
}

// Reads the fields in their fixed stream order into st.side_info, which layer3_decode uses
// afterwards. Returns how many main data bits the granules need beyond the bytes reached by
// main_data_begin; this is negative if the earlier bytes hold more than enough.
int layer3_read_side_info(DecoderState& st) {
    const FrameHeader& h = st.header;
    SideInfo& si = st.side_info;
    const int lsf = h.is_lsf;
    const int nch = h.channels;
    const bool ms = h.mode == 1 && (h.mode_extension & 2);
    const BandLayout bands = band_layout(h);

    si.main_data_begin = int(dec_get_bits(st, lsf ? 8 : 9));
    si.private_bits = int(dec_get_bits(st, lsf ? (nch == 1 ? 1 : 2) : (nch == 1 ? 5 : 3)));
    if (!lsf)
        for (int ch = 0; ch < nch; ++ch) {
            // The first granule has nothing to reuse, and -1 marks that.
            si.gr[0][ch].scfsi = -1;
            si.gr[1][ch].scfsi = int(dec_get_bits(st, 4));
        }

    int bits = 0;
    const int ngr = lsf ? 1 : 2;
    for (int gr = 0; gr < ngr; ++gr)
        for (int ch = 0; ch < nch; ++ch) {
            GranuleInfo& g = si.gr[gr][ch];
            g.part2_3_length = int(dec_get_bits(st, 12));
            bits += g.part2_3_length;
            g.big_values = int(dec_get_bits(st, 9));
            // 288 pairs fill the 576 lines of a granule.
            if (g.big_values > 288) {
                message("big_values too large! %i\n", g.big_values);
                g.big_values = 288;
            }
            g.global_gain = int(dec_get_bits(st, 8));
            // The 2 added for mid/side is a factor of 1/sqrt(2), so the stereo step can use plain
            // sums and differences.
            g.gain_index = 256 - g.global_gain + (ms ? 2 : 0);
            g.scalefac_compress = int(dec_get_bits(st, lsf ? 9 : 4));
            g.window_switching = int(dec_get_bits(st, 1));
            if (g.window_switching) {
                g.block_type = int(dec_get_bits(st, 2));
                g.mixed_block_flag = int(dec_get_bits(st, 1));
                g.table_select[0] = int(dec_get_bits(st, 5));
                g.table_select[1] = int(dec_get_bits(st, 5));
                // Only two tables are sent here. The second region reaches pair 288, so the third
                // is empty.
                g.table_select[2] = 0;
                for (int w = 0; w < 3; ++w) {
                    g.subblock_gain[w] = int(dec_get_bits(st, 3));
                    // One step of subblock_gain is 8 index steps, a quarter of the amplitude.
                    g.window_gain_index[w] = g.gain_index + 8 * g.subblock_gain[w];
                }
                if (g.block_type == 0) message("Blocktype == 0 and window-switching == 1 not allowed.\n");
                g.region2_start_line = 288;
                if (!lsf) {
                    // In pairs: the first region covers 36 lines.
                    g.region1_start_line = 18;
                } else {
                    const bool eight = h.sample_rate_index == 8;
                    const bool shortb = g.block_type == 2 && !g.mixed_block_flag;
                    g.region1_start_line = shortb ? (eight ? 36 : 18) : (eight ? 54 : 27);
                }
            } else {
                for (int r = 0; r < 3; ++r) g.table_select[r] = int(dec_get_bits(st, 5));
                g.region0_count = int(dec_get_bits(st, 4));
                g.region1_count = int(dec_get_bits(st, 3));
                g.block_type = 0;
                g.mixed_block_flag = 0;
                for (int w = 0; w < 3; ++w) {
                    g.subblock_gain[w] = 0;
                    // Filled for long blocks too, so no gains of an earlier frame stay behind.
                    g.window_gain_index[w] = g.gain_index;
                }
                // The band edges count lines, so they are halved to pairs. The limit of 22 keeps
                // the sum of the two counts inside the 23 edges.
                g.region1_start_line = bands.l[std::min(g.region0_count + 1, 22)] / 2;
                g.region2_start_line =
                    bands.l[std::min(g.region0_count + g.region1_count + 2, 22)] / 2;
            }
            // For low sampling rates the value is set later, when the scalefactors are read.
            g.preflag = lsf ? 0 : int(dec_get_bits(st, 1));
            g.scalefac_scale = int(dec_get_bits(st, 1));
            g.count1table_select = int(dec_get_bits(st, 1));
        }
    return bits - 8 * si.main_data_begin;
}

// Needs the side information of the same frame in st. Finishes all stages of one granule for both
// channels before starting the next, appending its samples at pos. The return value is the sum of
// the synthesis results.
int layer3_decode(DecoderState& st, unsigned char* out, int* done, SynthMonoFn mono,
                  SynthStereoFn stereo) {
    const FrameHeader& h = st.header;
    SideInfo& si = st.side_info;
    const int nch = h.channels;
    const int ngr = h.is_lsf ? 1 : 2;
    const bool ms = h.mode == 1 && (h.mode_extension & 2);
    const bool intensity = h.mode == 1 && (h.mode_extension & 1);
    const BandLayout bands = band_layout(h);

    // Places the reader just behind the side information, the point from which main_data_begin
    // counts bytes back.
    st.read_pointer = kDecReservoirFront + st.side_info_size;
    st.bit_index = 0;
    // Without the earlier bytes nothing can be decoded: no samples are produced and *done keeps
    // the caller's value.
    if (dec_step_back(st, si.main_data_begin) < 0) return 0;

    // The cursor keeps its own position, so it has to be written back to st on both ways out
    // below.
    BitCursor bc{current_buffer(st), bit_position(st)};
    int clip = 0;
    int pos = 0;
    alignas(16) float sendorder[576];
    alignas(16) float right_raw[576];

    for (int gr = 0; gr < ngr; ++gr) {
        int nonzero[2] = {0, 0};
        for (int ch = 0; ch < nch; ++ch) {
            GranuleInfo& g = si.gr[gr][ch];
            const int part2_start = bc.pos();
            // part2_3_length covers the scalefactors and the Huffman data together, so the end is
            // measured from before the scalefactors.
            const int part2_end = part2_start + g.part2_3_length;
            if (h.is_lsf)
                read_scalefactors_lsf(bc, g, st.scalefac[ch], intensity && ch == 1);
            else
                read_scalefactors_mpeg1(bc, g, st.scalefac[ch], gr);
            Segments seg;
            build_segments(g, st.scalefac[ch], bands, seg);
            float* xr = st.spectrum[ch];
            const bool shortb = is_short(g);
            int end = 0;
            // Short blocks are decoded into a separate buffer because reorder_short cannot work in
            // place.
            const bool ok = huffman_decode(bc, g, seg, part2_end, shortb ? sendorder : xr, &end);
            if (shortb) {
                reorder_short(g, bands, sendorder, xr);
                // Reordering spreads the values over the sub-bands.
                end = 576;
                while (end > 0 && xr[end - 1] == 0.0f) --end;
            }
            // Ends the frame, but the granules already synthesised still count in *done.
            if (!ok) {
                *done = pos;
                set_bit_position(st, bc.pos());
                return clip;
            }
            nonzero[ch] = end;
        }

        if (nch == 2 && (ms || intensity)) {
            float* l = st.spectrum[0];
            float* r = st.spectrum[1];
            // Has to happen before mid/side overwrites r.
            if (intensity) std::memcpy(right_raw, r, sizeof right_raw);
            if (ms) {
                for (int i = 0; i < 576; ++i) {
                    const float m = l[i], s = r[i];
                    // No division by sqrt(2) is needed, as gain_index already includes it.
                    l[i] = m + s;
                    r[i] = m - s;
                }
            }
            if (intensity)
                intensity_stereo(h, si.gr[gr][1], st.scalefac[1], right_raw, l, r, bands);
            // Either channel may now have values wherever the other had them, so both take the
            // larger extent.
            nonzero[0] = nonzero[1] = std::max(nonzero[0], nonzero[1]);
        }

        for (int ch = 0; ch < nch; ++ch) {
            const GranuleInfo& g = si.gr[gr][ch];
            float* xr = st.spectrum[ch];
            // Rounds up to whole sub-bands: 37 lines give (37 + 17) / 18 = 3.
            int nsb = std::min(32, (nonzero[ch] + 17) / 18);
            if (!is_short(g)) {
                // The butterflies also cross the upper edge of the last sub-band in use, so values
                // leak into the one above and nsb must grow by one. There are only 31 inner
                // boundaries.
                const int boundaries = std::min(nsb, 31);
                dsp().alias_reduce(xr, boundaries, g_l3.cs, g_l3.ca);
                // An all-zero spectrum leaks nothing and stays at 0, leaving just the overlap to
                // be played out.
                if (nsb > 0) nsb = std::min(32, nsb + 1);
            } else if (g.mixed_block_flag) {
                // Only the boundary between the two long sub-bands is treated, and both must then
                // be transformed. Purely short blocks get no alias reduction.
                dsp().alias_reduce(xr, 1, g_l3.cs, g_l3.ca);
                nsb = std::max(nsb, 2);
            }
            hybrid(g, xr, st.overlap[ch], st.hybrid_out[ch], nsb);
        }

        // Runs after both channels have passed the filterbank, because the stereo function takes
        // the same time slot of each.
        for (int ts = 0; ts < 18; ++ts) {
            clip += nch == 1 ? mono(st, st.hybrid_out[0][ts], out, &pos)
                             : stereo(st, st.hybrid_out[0][ts], st.hybrid_out[1][ts], out, &pos);
        }
    }
    *done = pos;
    set_bit_position(st, bc.pos());
    return clip;
}

}  // namespace tuvo::dec
