// Line and band helpers shared by the quantizer and the noise measurement.
#pragma once

#include <algorithm>
#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "kernels.h"
#include "quantize.h"

namespace tuvo::enc {

// Lines from `start` (even) in whole pairs up to and including line `last`.
// Rounding the count down would leave the highest nonzero line uncoded and
// unmeasured whenever it sits at an even index.
inline int pairs_through(int last, int start) {
    return std::max(0, std::min((last - start + 2) & ~1, kGranuleLines - start));
}

// Line offsets of gi's entries up to the one holding line last_nonzero (the
// widths reach past it), that one ending at last's pair; returns its index.
// Every entry below it is measured and quantized whole, the ones above it not at all.
inline int entry_offsets(const GranuleInfo& gi, int* start) {
    const int last = gi.last_nonzero;
    int top = 0;
    start[0] = 0;
    while (start[top] + gi.band_width[top] <= last) {
        start[top + 1] = start[top] + gi.band_width[top];
        ++top;
    }
    start[top + 1] = start[top] + pairs_through(last, start[top]);
    return top;
}

// entry_offsets kept in the cache, found again when gi's last_nonzero or block
// kind differs from the one they were found for; returns the top entry.
inline int cached_entry_offsets(const GranuleInfo& gi, QuantCache& cache) {
    const int block_kind = 2 * gi.block_type + gi.mixed_block_flag;
    if (cache.layout_last != gi.last_nonzero || cache.layout_block_kind != block_kind) {
        cache.layout_top = entry_offsets(gi, cache.layout_start.data());
        cache.layout_last = gi.last_nonzero;
        cache.layout_block_kind = block_kind;
    }
    return cache.layout_top;
}

// pretab by entry, zero past the long bands (effective_gain's offsets).
const std::array<int, kSfbEntries>& pretab_by_entry();

// effective_gain of entries [0, n) in one pass that vectorises.
TUVO_KERNEL_BODY void entry_gains(const GranuleInfo& gi, int n, int* gains) {
    const int* pre = pretab_by_entry().data();
    const int* sf = gi.scalefac.data();
    const int* window = gi.band_window.data();
    const int shift = gi.scalefac_scale + 1;
    const int g = gi.global_gain;
    const int window_gain[4] = {8 * gi.subblock_gain[0], 8 * gi.subblock_gain[1], 8 * gi.subblock_gain[2],
                                8 * gi.subblock_gain[3]};
    if (gi.preflag) {
        for (int i = 0; i < n; ++i) gains[i] = g - ((sf[i] + pre[i]) << shift) - window_gain[window[i]];
    } else {
        for (int i = 0; i < n; ++i) gains[i] = g - (sf[i] << shift) - window_gain[window[i]];
    }
}

#ifdef TUVO_HAVE_X86_64_V3
// entry_gains eight entries at a time (the same integer operations); gains
// has room for n rounded up to eight.
TUVO_TARGET_X86_64_V3 inline void entry_gains_x86_64_v3(const GranuleInfo& gi, int n, int* gains) {
    const int* pre = gi.preflag ? pretab_by_entry().data() : nullptr;
    const __m256i window_gain = _mm256_setr_epi32(8 * gi.subblock_gain[0], 8 * gi.subblock_gain[1],
                                                  8 * gi.subblock_gain[2], 8 * gi.subblock_gain[3], 0, 0, 0, 0);
    const __m128i shift = _mm_cvtsi32_si128(gi.scalefac_scale + 1);
    const __m256i g = _mm256_set1_epi32(gi.global_gain);
    for (int i = 0; i < n; i += 8) {
        const __m256i lanes = _mm256_cmpgt_epi32(_mm256_set1_epi32(n - i), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        __m256i sf = _mm256_maskload_epi32(gi.scalefac.data() + i, lanes);
        if (pre) sf = _mm256_add_epi32(sf, _mm256_maskload_epi32(pre + i, lanes));
        const __m256i window = _mm256_maskload_epi32(gi.band_window.data() + i, lanes);
        const __m256i gain = _mm256_sub_epi32(_mm256_sub_epi32(g, _mm256_sll_epi32(sf, shift)),
                                              _mm256_permutevar8x32_epi32(window_gain, window));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(gains + i), gain);
    }
}

// A table's entries at eight indices (each a valid one): from two registers
// when all are below 16, as most quantized values are, else by a gather.
class SmallFirstLookup {
public:
    TUVO_TARGET_X86_64_V3 explicit SmallFirstLookup(const float* table)
        : table_(table), first8_(_mm256_loadu_ps(table)), next8_(_mm256_loadu_ps(table + 8)) {}

    TUVO_TARGET_X86_64_V3 __m256 operator()(__m256i index) const {
        if (!_mm256_testz_si256(index, _mm256_set1_epi32(~15))) return _mm256_i32gather_ps(table_, index, 4);
        const __m256 low = _mm256_permutevar8x32_ps(first8_, index);
        const __m256 high = _mm256_permutevar8x32_ps(next8_, index);
        return _mm256_blendv_ps(low, high, _mm256_castsi256_ps(_mm256_slli_epi32(index, 28)));  // index >= 8
    }

private:
    const float* table_;
    __m256 first8_, next8_;
};
#endif

}  // namespace tuvo::enc
