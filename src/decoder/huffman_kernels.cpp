// Forms of the Huffman pair decoding of the big-values region: integer
// work only, so every form gives the same values; the AVX2 table's form is
// built with the processor's one-step variable shifts, which the bit reader
// takes several of per pair.
#include <bit>

#include "decoder/kernels.h"

namespace tuvo::dec {

namespace {

// A big value: v, or v plus the linbits that follow it for v = 15 (none
// when the table has none). used moves over them.
TUVO_DEC_KERNEL_BODY int value_with_linbits(uint64_t w, int v, int linbits, int& used) {
    const int n = v == 15 ? linbits : 0;
    // Shifted twice so that n = 0 needs no shift by 64.
    v += int(((w << used) >> 1) >> (63 - n));
    used += n;
    return v;
}

// The sign bit at `used` when v is not zero (it has one then), else 0.
TUVO_DEC_KERNEL_BODY uint32_t sign_of(uint64_t w, int v, int& used) {
    const uint32_t nonzero = v != 0;
    const uint32_t sign = uint32_t((w << used) >> 63) & nonzero;
    used += int(nonzero);
    return sign;
}

TUVO_DEC_KERNEL_BODY float with_sign(float magnitude, uint32_t sign) {
    return std::bit_cast<float>(std::bit_cast<uint32_t>(magnitude) ^ (sign << 31));
}

TUVO_DEC_KERNEL_BODY int big_values_body(BitCursor& cursor, const PairTable& table, const float* pow43,
                                         const Segments& seg, int& band, float* xr, int line, int end) {
    BitCursor bc = cursor;  // in registers for the loop
    const uint32_t* entries = table.entries;
    const int root_bits = table.root_bits, linbits = table.linbits;
    int s = band;
    while (line < end) {
        // Band edges are even, so a pair never straddles two gains.
        while (s < seg.count - 1 && line >= seg.end[s]) ++s;
        const int chunk_end = std::min(end, seg.end[s]);
        const float gain = seg.gain[s];
        for (; line < chunk_end; line += 2) {
            // A pair takes at most 19 + 2 x (13 + 1) = 47 bits: one refill holds it.
            bc.refill();
            const uint64_t w = bc.window();
            const uint32_t e = find_pair_leaf(entries, root_bits, w);
            // Zeros and signs take no branch: which values are zero is what
            // the data says, no predictor guesses it. The next pair waits
            // only for the leaf's bit count.
            int used = leaf_code_bits(e);
            const int x = value_with_linbits(w, leaf_x(e), linbits, used);
            const uint32_t sx = sign_of(w, x, used);
            const int y = value_with_linbits(w, leaf_y(e), linbits, used);
            const uint32_t sy = sign_of(w, y, used);
            bc.skip(leaf_pair_bits(e));
            xr[line] = with_sign(pow43[x], sx) * gain;
            xr[line + 1] = with_sign(pow43[y], sy) * gain;
        }
    }
    cursor = bc;
    band = s;
    return line;
}

}  // namespace

TUVO_DSP_KERNEL int big_values_portable(BitCursor& bc, const PairTable& table, const float* pow43, const Segments& seg,
                                        int& s, float* xr, int line, int end) {
    return big_values_body(bc, table, pow43, seg, s, xr, line, end);
}

#if TUVO_DEC_HAVE_AVX2
TUVO_DEC_TARGET_AVX2 int big_values_avx2(BitCursor& bc, const PairTable& table, const float* pow43, const Segments& seg,
                                         int& s, float* xr, int line, int end) {
    return big_values_body(bc, table, pow43, seg, s, xr, line, end);
}
#endif

}  // namespace tuvo::dec
