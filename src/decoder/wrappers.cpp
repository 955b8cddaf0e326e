// One-frame wrappers: decode, report the stream's properties and split the
// interleaved PCM into a left and a right array.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "decoder/internal.h"
#include "tables/standard_tables.h"

namespace tuvo {

namespace {

// Decodes one frame per call into the decoder state's byte buffer, then copies the samples out as
// two channel arrays. One template serves both sample types: it runs the matching frame decoder,
// copies the stream's properties from the state, and turns the decoder's result into a sample
// count or an error code. The looping variant hands the input over once and then calls with no
// input, so that frames already buffered in the state come out. That state carries everything from
// one call to the next, so calls for one stream must share it and keep their order.
int samples_per_frame(const FrameHeader& h) {
    if (h.layer == 1) return 384;
    if (h.layer == 2) return 1152;
    return h.is_lsf ? 576 : 1152;
}

void fill_info(const DecoderState& st, DecodedStreamInfo* info, int* enc_delay, int* enc_padding) {
    // Before a header or frame size is known the outputs stay as they are, so info keeps the
    // header_parsed = 0 set by decode_one.
    if (!(st.header_parsed || st.previous_frame_size > 0 || st.frame_size > 0)) return;
    const FrameHeader& h = st.header;
    const int spf = samples_per_frame(h);
    const int rate = dec::kSampleRates[std::clamp(h.sample_rate_index, 0, 8)];
    if (info) {
        info->header_parsed = 1;
        info->channels = h.channels;
        info->sample_rate = rate;
        info->mode = h.mode;
        info->mode_extension = h.mode_extension;
        info->samples_per_frame = spf;
        // The completed frame's size is preferred to that of the frame in progress; with neither,
        // the bitrate comes from the header index. The size leaves out the 4 header bytes: 413 at
        // 44100 Hz with 1152 samples gives 8 * 417 * 44100 / 1152000 = 127.7, rounded to 128.
        const int f = st.previous_frame_size > 0 ? st.previous_frame_size
                      : st.frame_size > 0        ? st.frame_size
                                                 : 0;
        if (f > 0)
            info->bitrate = int(8.0 * (f + 4) * rate / (1000.0 * spf) + 0.5);
        else if (h.layer >= 1 && h.layer <= 3 && h.bitrate_index >= 0 && h.bitrate_index < 15)
            info->bitrate = tables::bitrate_kbps[h.is_lsf][h.layer - 1][h.bitrate_index];
        else
            info->bitrate = 0;
    }
    // Length, delay and padding are known from a tag that counts frames; without one the caller's
    // variables are not written.
    if (st.tag_frames > 0) {
        if (info) {
            info->total_frames = st.tag_frames;
            // Multiplied in 64 bits and capped: 2,000,000 frames of 1152 samples would already
            // exceed an int.
            info->total_samples = int(std::min<int64_t>(int64_t(st.tag_frames) * spf, INT32_MAX));
        }
        if (enc_delay) *enc_delay = st.tag_encoder_delay;
        if (enc_padding) *enc_padding = st.tag_encoder_padding;
    }
}

template <typename Sample>
int decode_one(DecoderState& st, const unsigned char* in, int len, Sample* pcm_l, Sample* pcm_r,
               DecodedStreamInfo* info, int* enc_delay, int* enc_padding, int* status = nullptr) {
    constexpr bool is_float = std::is_same_v<Sample, float>;
    if (info) info->header_parsed = 0;
    int done = 0;
    const int ret = is_float ? dec_decode_frame_float(st, in, len, st.pcm_buffer,
                                                      int(sizeof st.pcm_buffer), &done)
                             : dec_decode_frame_16(st, in, len, st.pcm_buffer,
                                                   int(sizeof st.pcm_buffer), &done);
    // Filled before the result is examined, so the caller gets the properties even when no samples
    // come out.
    fill_info(st, info, enc_delay, enc_padding);
    if (status) *status = ret;
    // Zero can also mean a finished frame without samples; callers that must tell the two apart
    // pass status.
    if (ret == kDecNeedMore) return 0;
    if (ret == kDecFatal) return kDecFatal;
    if (ret != kDecFrameDone) return kDecError;

    const int nch = st.header.channels == 1 ? 1 : 2;
    // done counts bytes over both channels: 4608 bytes of 16-bit stereo are 4608 / 2 / 2 = 1152
    // samples each.
    const int n = std::min(1152, done / int(sizeof(Sample)) / nch);
    const unsigned char* p = st.pcm_buffer;
    if (nch == 1) {
        // Mono fills the left array and leaves the right one untouched.
        if (pcm_l) std::memcpy(pcm_l, p, sizeof(Sample) * size_t(n));
    } else {
        for (int i = 0; i < n; ++i) {
            Sample l, r;
            // The PCM buffer is an array of bytes, so samples are copied out instead of being read
            // through a cast pointer.
            std::memcpy(&l, p + sizeof(Sample) * size_t(2 * i), sizeof(Sample));
            std::memcpy(&r, p + sizeof(Sample) * size_t(2 * i + 1), sizeof(Sample));
            if (pcm_l) pcm_l[i] = l;
            if (pcm_r) pcm_r[i] = r;
        }
    }
    return n;
}

int decode_all(DecoderState& st, const unsigned char* in, int len, int16_t* pcm_l, int16_t* pcm_r, int capacity,
               DecodedStreamInfo* info) {
    // The capacity is in samples per channel. One decode_one call may write 1152 of them, so less
    // room is refused before any input is taken.
    if (capacity < 1152) {
        dec::message("To less out space\n");
        return kDecError;
    }
    int total = 0;
    int status = kDecFrameDone;
    const unsigned char* feed = in;
    int feed_len = len;
    // Keep going while frames come out (a frame may have no samples) and
    // another one still fits.
    // The call that finds a stream's first header decodes nothing yet, so the
    // call after the one with the input is always made.
    for (int call = 0; (status == kDecFrameDone || call == 1) && capacity - total >= 1152; ++call) {
        const int n = decode_one<int16_t>(st, feed, feed_len, pcm_l ? pcm_l + total : nullptr,
                                          pcm_r ? pcm_r + total : nullptr, info, nullptr, nullptr,
                                          &status);
        // The state holds the input after the first call; passing it again would feed the same
        // bytes twice.
        feed = nullptr;
        feed_len = 0;
        // An error replaces the count, even if earlier passes have put samples in the arrays.
        if (n < 0) return n;
        total += n;
    }
    return total;
}

}  // namespace

int dec_decode_one_info(DecoderState& st, const unsigned char* in, int len, int16_t* pcm_l,
                        int16_t* pcm_r, DecodedStreamInfo* info) {
    return decode_one<int16_t>(st, in, len, pcm_l, pcm_r, info, nullptr, nullptr);
}

// The delay and padding are written when the stream's tag has a frame count, so set them to a
// known value beforehand.
int dec_decode_one_delay(DecoderState& st, const unsigned char* in, int len, int16_t* pcm_l,
                         int16_t* pcm_r, DecodedStreamInfo* info, int* enc_delay,
                         int* enc_padding) {
    return decode_one<int16_t>(st, in, len, pcm_l, pcm_r, info, enc_delay, enc_padding);
}

int dec_decode_one_float(DecoderState& st, const unsigned char* in, int len, float* pcm_l,
                         float* pcm_r) {
    return decode_one<float>(st, in, len, pcm_l, pcm_r, nullptr, nullptr, nullptr);
}

int dec_decode_one_float_info(DecoderState& st, const unsigned char* in, int len, float* pcm_l,
                              float* pcm_r, DecodedStreamInfo* info) {
    return decode_one<float>(st, in, len, pcm_l, pcm_r, info, nullptr, nullptr);
}

int dec_decode(DecoderState& st, const unsigned char* in, int len, int16_t* pcm_l, int16_t* pcm_r, int capacity) {
    return decode_all(st, in, len, pcm_l, pcm_r, capacity, nullptr);
}

int dec_decode_headers(DecoderState& st, const unsigned char* in, int len, int16_t* pcm_l, int16_t* pcm_r,
                       int capacity, DecodedStreamInfo* info) {
    return decode_all(st, in, len, pcm_l, pcm_r, capacity, info);
}

}  // namespace tuvo
