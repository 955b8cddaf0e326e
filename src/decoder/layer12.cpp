// Layer I and Layer II: allocation, scalefactors, requantization of the
// sub-band samples, and synthesis of each block of 32.
#include <algorithm>
#include <mutex>

#include "decoder/internal.h"
#include "tables/standard_tables.h"

namespace tuvo::dec {

namespace {

// Scalefactor values 2^(1 - i/3); index 63 is silent.
float g_scale[64];

// The mask keeps the index inside the table. The factors are zero until build_layer12_tables has
// run.
inline float scale_of(int index) { return g_scale[index & 63]; }

// Synthesises one block of sub-band values per channel.
int synth_block(DecoderState& st, const float* left, const float* right, int nch, unsigned char* out,
                int* pos, SynthMonoFn mono, SynthStereoFn stereo) {
    return nch == 1 ? mono(st, left, out, pos) : stereo(st, left, right, out, pos);
}

}  // namespace

// Must run before either decoder here; repeated and concurrent calls are harmless because the fill
// happens once.
void build_layer12_tables() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int i = 0; i < 63; ++i) g_scale[i] = float(tables::l12_scalefactor[i]);
        g_scale[63] = 0.0f;
    });
}

// Reads the fields in stream order: allocations, scalefactors, then 12 blocks of samples, each
// synthesised as soon as its 32 sub-bands are filled. Returns the sum of the synthesis results and
// stores the final output position in *done.
int layer1_decode(DecoderState& st, unsigned char* out, int* done, SynthMonoFn mono,
                  SynthStereoFn stereo) {
    FrameHeader& h = st.header;
    const int nch = h.channels;
    // In joint stereo, mode_extension 1 gives 8: sub-bands 0 to 7 carry samples per channel, 8 to
    // 31 one shared set.
    h.stereo_bound = h.mode == 1 ? 4 * (h.mode_extension + 1) : 32;
    // Mono gets 32, so none of the shared sub-band paths below run for it.
    const int bound = nch == 2 ? h.stereo_bound : 32;

    int alloc[2][32] = {};
    int scale[2][32] = {};
    for (int sb = 0; sb < bound; ++sb)
        for (int ch = 0; ch < nch; ++ch) alloc[ch][sb] = int(dec_get_bits(st, 4));
    // The shared allocation is stored for both channels because each still sends its own
    // scalefactor.
    for (int sb = bound; sb < 32; ++sb) alloc[0][sb] = alloc[1][sb] = int(dec_get_bits(st, 4));
    for (int sb = 0; sb < 32; ++sb)
        for (int ch = 0; ch < nch; ++ch)
            if (alloc[ch][sb]) scale[ch][sb] = int(dec_get_bits(st, 6));

    int clip = 0, pos = 0;
    float fraction[2][32];
    for (int block = 0; block < 12; ++block) {
        for (int sb = 0; sb < 32; ++sb) {
            for (int ch = 0; ch < nch; ++ch) {
                // A shared sample is in the stream once, and the pass for channel 0 has already
                // filled channel 1.
                if (sb >= bound && ch == 1) break;
                const int n = alloc[ch][sb];
                // Both allocations mean silence and read no sample bits.
                if (n == 0 || n == 15) {
                    fraction[ch][sb] = 0.0f;
                    if (sb >= bound) fraction[1][sb] = 0.0f;
                    continue;
                }
                // n + 1 bits; level s - 2^n + 1 on a scale of 2 / (2^(n+1) - 1).
                const int code = int(dec_get_bits(st, n + 1));
                // For n = 2 the 3-bit codes 0, 3 and 6 give -6/7, 0 and 6/7.
                const float level = float(code - (1 << n) + 1) * (2.0f / float((2 << n) - 1));
                fraction[ch][sb] = level * scale_of(scale[ch][sb]);
                // The shared level is scaled by the second channel's own scalefactor, which keeps
                // the two loudnesses apart.
                if (sb >= bound && nch == 2) fraction[1][sb] = level * scale_of(scale[1][sb]);
            }
        }
        clip += synth_block(st, fraction[0], fraction[1], nch, out, &pos, mono, stereo);
    }
    *done = pos;
    return clip;
}

namespace {

// The indexed MPEG-1 bitrate that chooses the allocation table: the header's,
// or for a free-format frame the highest one its measured size reaches.
int layer2_bitrate_index_kbps(const DecoderState& st) {
    const FrameHeader& h = st.header;
    if (h.bitrate_index != 0) return tables::bitrate_kbps[0][1][h.bitrate_index];
    const int bytes = st.frame_size + 4 - h.padding;
    // A frame of 1152 samples holds 144000 * kbps / rate bytes. 417 bytes at 44100 Hz give 127.7,
    // and the 0.5 added below lets that reach the 128 entry despite the rounding to whole bytes.
    const double kbps = double(bytes) * kSampleRates[h.sample_rate_index] / 144000.0;
    // Sizes below the lowest bitrate still get the first entry.
    int chosen = tables::bitrate_kbps[0][1][1];
    for (int index = 1; index < 15; ++index)
        if (tables::bitrate_kbps[0][1][index] <= kbps + 0.5) chosen = tables::bitrate_kbps[0][1][index];
    return chosen;
}

}  // namespace

// Works like layer1_decode, but the allocation field widths come from a table, a frame has three
// scalefactor parts, and samples come in threes. The 12 rounds of three blocks give 36 blocks of
// 32 values per channel.
int layer2_decode(DecoderState& st, unsigned char* out, int* done, SynthMonoFn mono,
                  SynthStereoFn stereo) {
    FrameHeader& h = st.header;
    const int nch = h.channels;
    // Low sampling rate streams use table 4; the others choose by the bitrate per channel, hence
    // the halving for stereo.
    int table = 4;
    if (!h.is_lsf) {
        const int kbps = layer2_bitrate_index_kbps(st);
        table = tables::l2_alloc_table(kSampleRates[h.sample_rate_index], nch == 1 ? kbps : kbps / 2,
                                       false);
    }
    table = std::clamp(table, 0, 4);
    const int sblimit = std::clamp(tables::l2_alloc_sblimit[table], 0, 32);
    h.l2_table = table;
    h.sblimit = sblimit;
    // The shared range cannot start above sblimit, since no sub-band from there on is coded.
    h.stereo_bound = h.mode == 1 ? std::min(4 * (h.mode_extension + 1), sblimit) : sblimit;
    const int bound = nch == 2 ? h.stereo_bound : sblimit;
    const tables::Layer2AllocRow* rows = tables::l2_alloc[table];

    int alloc[2][32] = {};
    int scfsi[2][32] = {};
    int scale[2][32][3] = {};
    for (int sb = 0; sb < bound; ++sb)
        for (int ch = 0; ch < nch; ++ch) alloc[ch][sb] = int(dec_get_bits(st, rows[sb].nbal));
    for (int sb = bound; sb < sblimit; ++sb)
        alloc[0][sb] = alloc[1][sb] = int(dec_get_bits(st, rows[sb].nbal));
    for (int sb = 0; sb < sblimit; ++sb)
        for (int ch = 0; ch < nch; ++ch)
            if (alloc[ch][sb]) scfsi[ch][sb] = int(dec_get_bits(st, 2));
    for (int sb = 0; sb < sblimit; ++sb)
        for (int ch = 0; ch < nch; ++ch) {
            if (!alloc[ch][sb]) continue;
            int* s = scale[ch][sb];
            // The selector says which of the three parts share a scalefactor: none for 0, the
            // first two for 1, all for 2, the last two for 3. The 6-bit fields must be read in
            // part order.
            switch (scfsi[ch][sb]) {
            case 0:
                s[0] = int(dec_get_bits(st, 6));
                s[1] = int(dec_get_bits(st, 6));
                s[2] = int(dec_get_bits(st, 6));
                break;
            case 1:
                s[0] = s[1] = int(dec_get_bits(st, 6));
                s[2] = int(dec_get_bits(st, 6));
                break;
            case 2:
                s[0] = s[1] = s[2] = int(dec_get_bits(st, 6));
                break;
            default:
                s[0] = int(dec_get_bits(st, 6));
                s[1] = s[2] = int(dec_get_bits(st, 6));
                break;
            }
        }

    int clip = 0, pos = 0;
    float (*fraction)[3][32] = st.l12_fraction;
    for (int gr = 0; gr < 12; ++gr) {
        // Rounds 0 to 3, 4 to 7 and 8 to 11 use the first, second and third scalefactor.
        const int part = gr / 4;
        for (int sb = 0; sb < 32; ++sb) {
            for (int ch = 0; ch < nch; ++ch) {
                if (sb >= bound && ch == 1) break;
                const int a = sb < sblimit ? alloc[ch][sb] : 0;
                const int cls = a ? rows[sb].classes[a & 15] : -1;
                // Uncoded sub-bands and classes outside 0 to 16 read no bits, but must be cleared
                // because st.l12_fraction keeps the values of earlier rounds.
                if (cls < 0 || cls > 16) {
                    for (int j = 0; j < 3; ++j) {
                        fraction[ch][j][sb] = 0.0f;
                        if (sb >= bound && nch == 2) fraction[1][j][sb] = 0.0f;
                    }
                    continue;
                }
                const tables::Layer2QuantClass& q = tables::l2_quant_class[cls];
                int v[3];
                if (q.grouped) {
                    // Three samples share one codeword as digits in base `steps`, lowest first:
                    // with 3 steps, code 14 gives 2, 1, 1.
                    int code = int(dec_get_bits(st, q.bits_per_codeword));
                    for (int& x : v) {
                        x = code % q.steps;
                        code /= q.steps;
                    }
                } else {
                    for (int& x : v) x = int(dec_get_bits(st, q.bits_per_sample));
                }
                // The code read with its top bit inverted as a fraction, then C (s + D).
                const int half = 1 << (q.bits_per_sample - 1);
                for (int j = 0; j < 3; ++j) {
                    const float level =
                        float(q.c) * (float(v[j] - half) / float(half) + float(q.d));
                    fraction[ch][j][sb] = level * scale_of(scale[ch][sb][part]);
                    if (sb >= bound && nch == 2)
                        fraction[1][j][sb] = level * scale_of(scale[1][sb][part]);
                }
            }
        }
        // The three samples of a sub-band are consecutive in time, so each j is a block of its
        // own.
        for (int j = 0; j < 3; ++j)
            clip += synth_block(st, fraction[0][j], fraction[1][j], nch, out, &pos, mono, stereo);
    }
    *done = pos;
    return clip;
}

}  // namespace tuvo::dec
