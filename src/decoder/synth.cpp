// Polyphase synthesis filterbank: 32 sub-band samples of one channel to 32
// PCM samples, with a fast 32-point DCT for the matrixing and a ring of the
// last 16 V vectors per channel.
#include <cmath>
#include <cstring>
#include <mutex>

#include "decoder/internal.h"
#include "decoder/kernels.h"
#include "decoder/synth_kernels.h"
#include "tables/standard_tables.h"

namespace tuvo {

namespace dec {

// Output scale: full scale of the 16-bit output.
constexpr double kSynthScale = 32768.0;

// Starts zeroed, so until build_synth_tables() has run the blocks come out as silence rather than
// failing.
SynthTables g_synth;

void build_synth_tables() {
    static std::once_flag once;
    // Concurrent first callers wait here until the tables are complete; later calls return without
    // touching them.
    std::call_once(once, [] {
        // Level sizes n run 32, 16, 8, 4, 2 and fill 16, 8, 4, 2 and 1 entries of each row. As 2k
        // + 1 stays below n, the angle stays below pi/2 and the cosine never reaches zero. Level 4
        // holds the single value 1 / (2 cos(pi/4)), about 0.7071.
        for (int level = 0, n = 32; n >= 2; ++level, n /= 2) {
            for (int k = 0; k < n / 2; ++k)
                g_synth.dct_cos[level][k] =
                    float(1.0 / (2.0 * std::cos((2 * k + 1) * M_PI / (2.0 * n))));
        }
        // Scaling the window here spares a multiplication per sample; the float outputs carry the
        // 16-bit scale too.
        for (int i = 0; i < 512; ++i) g_synth.window[i] = float(tables::synthesis_window[i] * kSynthScale);
    });
}

}  // namespace dec

namespace {

using dec::g_synth;

// One block of 32 outputs of a single channel before rounding.
TUVO_DSP_KERNEL inline void synth_block_mono(DecoderState& st, const float* bands, float* sum) {
    // The ring runs backwards, so row o holds the newest V vector and o + 1 the one before; the
    // mask wraps 0 to 15.
    st.synth_offset = (st.synth_offset - 1) & 15;
    const int o = st.synth_offset;
    float(*ring)[64] = st.synth_rings[0];
    dec::dsp().matrix(bands, ring[o], g_synth.dct_cos);
    dec::dsp().window(ring, o, g_synth.window, sum);
}

// One block of 32 outputs of each channel before rounding.
TUVO_DSP_KERNEL inline void synth_block_stereo(DecoderState& st, const float* left, const float* right, float* sum_left,
                                               float* sum_right) {
    // Both channels share this offset: step it once per block, not once per channel.
    st.synth_offset = (st.synth_offset - 1) & 15;
    const int o = st.synth_offset;
    float(*ring_left)[64] = st.synth_rings[0];
    float(*ring_right)[64] = st.synth_rings[1];
    // Must precede the windowing, which reads row o as its newest vector.
    dec::dsp().matrix_pair(left, right, ring_left[o], ring_right[o], g_synth.dct_cos);
    dec::dsp().window_pair(ring_left, ring_right, o, g_synth.window, sum_left, sum_right);
}

}  // namespace

namespace dec {

// Only 32 of the 64 values differ in magnitude: V from the DCT of the
// sub-band samples.
TUVO_DSP_KERNEL void matrix_portable(const float* bands, float* v, const float (*cos_tab)[16]) {
    float x[32];
    dct32(bands, x, cos_tab);
    // The DCT gives X[0] to X[31]; the other entries follow from cosine symmetry, as X[32] is zero
    // and X[32 + t] = -X[32 - t]. So v[17] is -x[31] and v[47] is -x[1].
    for (int t = 0; t < 16; ++t) v[t] = x[16 + t];
    v[16] = 0.0f;
    for (int t = 1; t < 16; ++t) v[16 + t] = -x[32 - t];
    for (int t = 0; t < 16; ++t) v[32 + t] = -x[16 - t];
    v[48] = -x[0];
    for (int t = 1; t < 16; ++t) v[48 + t] = -x[t];
}

TUVO_DSP_KERNEL void matrix_pair_portable(const float* left, const float* right, float* v_left, float* v_right,
                                          const float (*cos_tab)[16]) {
    matrix_portable(left, v_left, cos_tab);
    matrix_portable(right, v_right, cos_tab);
}

TUVO_DSP_KERNEL void window_portable(const float (*ring)[64], int offset, const float* window, float* sum) {
    for (int j = 0; j < 32; ++j) sum[j] = 0.0f;
    for (int i = 0; i < 16; ++i) {
        // Row i is the vector from i blocks ago; odd i take its upper 32 values. With offset 14
        // and i = 3 this is row 1, values 32 to 63, against window entries 96 to 127.
        const float* v = ring[(offset + i) & 15] + ((i & 1) << 5);
        const float* wi = window + 32 * i;
        // Sums run from newest to oldest, as in the vector forms; another order could round
        // differently.
        for (int j = 0; j < 32; ++j) sum[j] += wi[j] * v[j];
    }
}

TUVO_DSP_KERNEL void window_pair_portable(const float (*ring_left)[64], const float (*ring_right)[64], int offset,
                                          const float* window, float* sum_left, float* sum_right) {
    window_portable(ring_left, offset, window, sum_left);
    window_portable(ring_right, offset, window, sum_right);
}

// Writes one channel's 32 samples into interleaved frames, leaving the other channel's bytes
// alone, and returns how many were clipped.
TUVO_DSP_KERNEL int pcm16_portable(const float* sum, unsigned char* frames, int channels, int channel) {
    int clip = 0;
    for (int j = 0; j < 32; ++j) {
        const float s = sum[j];
        int16_t v;
        // The range is tested before the conversion, since casting an out-of-range float to int is
        // undefined. Exactly 32767 or -32768 passes without counting as clipped.
        if (s > 32767.0f) {
            ++clip;
            v = 32767;
        } else if (s < -32768.0f) {
            ++clip;
            v = -32768;
        } else if (s != s) {
            // NaN fails both comparisons above and becomes silence, not counted as a clip.
            v = 0;
        } else {
            // The cast truncates towards zero, so the added half rounds ties away from it: 2.5
            // gives 3, -2.5 gives -3.
            v = int16_t(s > 0.0f ? int(s + 0.5f) : int(s - 0.5f));
        }
        // For two channels, sample 3 of channel 1 lands at byte 2 * (2 * 3 + 1) = 14.
        std::memcpy(frames + 2 * (channels * j + channel), &v, 2);
    }
    return clip;
}

TUVO_DSP_KERNEL int pcm16_pair_portable(const float* left, const float* right, unsigned char* frames) {
    return pcm16_portable(left, frames, 2, 0) + pcm16_portable(right, frames, 2, 1);
}

}  // namespace dec

// Appends 32 stereo frames, 128 bytes, at *pos and advances it; the caller must provide the room,
// as nothing is checked here.
TUVO_DSP_KERNEL int synth_16(DecoderState& st, const float* left, const float* right, unsigned char* out, int* pos) {
    alignas(32) float sum[2][32];
    synth_block_stereo(st, left, right, sum[0], sum[1]);
    const int clip = dec::dsp().pcm16_pair(sum[0], sum[1], out + *pos);
    *pos += 128;
    return clip;
}

TUVO_DSP_KERNEL int synth_16_mono(DecoderState& st, const float* bands, unsigned char* out, int* pos) {
    alignas(32) float sum[32];
    synth_block_mono(st, bands, sum);
    const int clip = dec::dsp().pcm16(sum, out + *pos, 1, 0);
    *pos += 64;
    return clip;
}

// Interleaves unrounded floats in 8-byte frames: left sample 1 goes to byte 8, right to 12.
// Nothing is clipped, hence the constant 0 returned.
TUVO_DSP_KERNEL int synth_float(DecoderState& st, const float* left, const float* right, unsigned char* out, int* pos) {
    alignas(32) float sum[2][32];
    synth_block_stereo(st, left, right, sum[0], sum[1]);
    unsigned char* dst = out + *pos;
    for (int j = 0; j < 32; ++j)
        for (int ch = 0; ch < 2; ++ch) std::memcpy(dst + 8 * j + 4 * ch, &sum[ch][j], 4);
    *pos += 256;
    return 0;
}

TUVO_DSP_KERNEL int synth_float_mono(DecoderState& st, const float* bands, unsigned char* out, int* pos) {
    alignas(32) float sum[32];
    synth_block_mono(st, bands, sum);
    // A single channel needs no interleaving, so the block is copied whole.
    std::memcpy(out + *pos, sum, sizeof sum);
    *pos += 128;
    return 0;
}

}  // namespace tuvo
