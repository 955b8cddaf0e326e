// The C interface's decoder: one decoder instance, the bytes fed but not yet handed to
// it, and the gapless trim an info tag asks for.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "decoder/internal.h"
#include "tables/standard_tables.h"
#include "tuvo/decoder.h"
#include "tuvo/tuvo.h"

namespace {

// Samples the Layer III decoder's synthesis and overlap put in front of the first
// encoded sample.
constexpr int kDecoderDelay = 529;
// Input handed to the decoder per call: the decoder copies what it is given.
constexpr size_t kFeedSlice = size_t(1) << 20;

int status_of_decoder_result(int r) {
    switch (r) {
        case tuvo::kDecFrameDone: return TUVO_OK;
        case tuvo::kDecNeedMore: return TUVO_NEED_MORE_INPUT;
        case tuvo::kDecFatal: return TUVO_ERR_STREAM_FATAL;
        default: return TUVO_ERR_STREAM;
    }
}

int frame_samples(const tuvo::FrameHeader& h) {
    if (h.layer == 1) return 384;
    return h.layer == 3 && h.is_lsf ? 576 : 1152;
}

// The samples to drop at the start and the length to keep, from an info tag.
struct GaplessTrim {
    bool decided = false;
    int64_t skip = 0;   // still to drop
    int64_t keep = -1;  // still to hand out; -1 = all

    // Cuts the decoded frames of pcm (interleaved) to what the trim keeps.
    template <typename T>
    size_t apply(T* pcm, size_t frames, int channels) {
        const size_t drop = size_t(std::min<int64_t>(skip, int64_t(frames)));
        skip -= int64_t(drop);
        size_t n = frames - drop;
        if (keep >= 0) {
            n = size_t(std::min<int64_t>(keep, int64_t(n)));
            keep -= int64_t(n);
        }
        if (drop > 0 && n > 0) std::memmove(pcm, pcm + drop * size_t(channels), sizeof(T) * n * size_t(channels));
        return n;
    }
};

}  // namespace

struct tuvo_decoder {
    std::unique_ptr<tuvo::DecoderState> state;
    std::vector<uint8_t> pending;  // fed, not yet handed to the decoder
    size_t pending_pos = 0;
    bool gapless = true;
    bool fed = false;
    bool fatal = false;
    GaplessTrim trim;

    bool has_header() const { return state->header_parsed != 0; }
    bool tag_gives_trim() const {
        return state->tag_frames > 0 && state->tag_encoder_delay >= 0 && state->tag_encoder_padding >= 0;
    }
    int64_t trimmed_length() const {
        return int64_t(state->tag_frames) * frame_samples(state->header) - state->tag_encoder_delay -
               state->tag_encoder_padding;
    }
    void decide_trim() {
        if (trim.decided) return;
        trim.decided = true;
        if (!gapless || !tag_gives_trim()) return;
        trim.skip = state->tag_encoder_delay + kDecoderDelay;
        trim.keep = std::max<int64_t>(0, trimmed_length());
    }

    int reset() {
        pending.clear();
        pending_pos = 0;
        fed = false;
        fatal = false;
        trim = GaplessTrim{};
        tuvo::dec_state_reset(*state);
        return TUVO_OK;
    }

    // Decodes one frame with the given output routine; `frames` is set to what it kept.
    template <typename T, typename DecodeFn>
    int read(T* pcm, size_t capacity, size_t* frames, DecodeFn decode_frame) {
        if (pcm == nullptr || frames == nullptr || capacity < TUVO_DECODER_MAX_SAMPLES)
            return TUVO_ERR_INVALID_ARGUMENT;
        *frames = 0;
        if (fatal) return TUVO_ERR_STREAM_FATAL;
        const int out_bytes = int(std::min<size_t>(capacity, TUVO_DECODER_MAX_SAMPLES) * sizeof(T));
        int r = tuvo::kDecNeedMore;
        int done = 0;
        // The decoder may ask for more input while it still holds some (after it took an
        // info-tag frame, say): it is asked again as long as it takes bytes.
        bool progress = true;
        while (r == tuvo::kDecNeedMore && (progress || pending_pos < pending.size())) {
            const size_t n = std::min(kFeedSlice, pending.size() - pending_pos);
            const int held = state->bytes_buffered + int(n);
            r = decode_frame(*state, n > 0 ? pending.data() + pending_pos : nullptr, int(n),
                             reinterpret_cast<unsigned char*>(pcm), out_bytes, &done);
            pending_pos += n;
            progress = state->bytes_buffered < held;
        }
        if (pending_pos == pending.size()) {
            pending.clear();
            pending_pos = 0;
        }
        if (r == tuvo::kDecFatal) fatal = true;
        if (r != tuvo::kDecFrameDone) return status_of_decoder_result(r);
        decide_trim();
        const int channels = state->header.channels == 1 ? 1 : 2;
        *frames = trim.apply(pcm, size_t(done) / sizeof(T) / size_t(channels), channels);
        return TUVO_OK;
    }
};

extern "C" {

tuvo_decoder* tuvo_decoder_create(void) {
    auto* dec = new (std::nothrow) tuvo_decoder;
    if (dec == nullptr) return nullptr;
    dec->state.reset(new (std::nothrow) tuvo::DecoderState());
    if (!dec->state) {
        delete dec;
        return nullptr;
    }
    dec->reset();
    return dec;
}

void tuvo_decoder_destroy(tuvo_decoder* dec) { delete dec; }

int tuvo_decoder_reset(tuvo_decoder* dec) { return dec != nullptr ? dec->reset() : TUVO_ERR_INVALID_ARGUMENT; }

int tuvo_decoder_set_gapless(tuvo_decoder* dec, int on) {
    if (dec == nullptr || (on != 0 && on != 1)) return TUVO_ERR_INVALID_ARGUMENT;
    if (dec->fed) return TUVO_ERR_BAD_STATE;
    dec->gapless = on == 1;
    return TUVO_OK;
}

int tuvo_decoder_feed(tuvo_decoder* dec, const uint8_t* data, size_t size) {
    if (dec == nullptr || (data == nullptr && size > 0)) return TUVO_ERR_INVALID_ARGUMENT;
    if (dec->fatal) return TUVO_ERR_STREAM_FATAL;
    dec->fed = true;
    try {
        dec->pending.insert(dec->pending.end(), data, data + size);
    } catch (const std::bad_alloc&) {
        return TUVO_ERR_NO_MEMORY;
    }
    return TUVO_OK;
}

int tuvo_decoder_read_s16(tuvo_decoder* dec, int16_t* pcm, size_t capacity, size_t* frames) {
    if (dec == nullptr) return TUVO_ERR_INVALID_ARGUMENT;
    return dec->read(pcm, capacity, frames, tuvo::dec_decode_frame_16);
}

int tuvo_decoder_read_float(tuvo_decoder* dec, float* pcm, size_t capacity, size_t* frames) {
    if (dec == nullptr) return TUVO_ERR_INVALID_ARGUMENT;
    const int r = dec->read(pcm, capacity, frames, tuvo::dec_decode_frame_float);
    // The decoder's floats are on the 16-bit scale.
    const size_t n = r == TUVO_OK ? *frames * size_t(dec->state->header.channels == 1 ? 1 : 2) : 0;
    for (size_t i = 0; i < n; ++i) pcm[i] *= 1.0f / 32768.0f;
    return r;
}

int tuvo_decoder_get_info(const tuvo_decoder* dec, tuvo_stream_info* info) {
    if (dec == nullptr || info == nullptr) return TUVO_ERR_INVALID_ARGUMENT;
    if (!dec->has_header()) return TUVO_NEED_MORE_INPUT;
    const tuvo::FrameHeader& h = dec->state->header;
    tuvo_stream_info out{};
    out.sample_rate = tuvo::dec::kSampleRates[std::clamp(h.sample_rate_index, 0, 8)];
    out.channels = h.channels == 1 ? 1 : 2;
    out.layer = h.layer;
    out.mpeg_version = h.is_mpeg25 ? 25 : h.is_lsf ? 20 : 10;
    const bool indexed = h.layer >= 1 && h.layer <= 3 && h.bitrate_index > 0 && h.bitrate_index < 15;
    out.bitrate_kbps = indexed ? tuvo::tables::bitrate_kbps[h.is_lsf][h.layer - 1][h.bitrate_index] : 0;
    out.frame_samples = frame_samples(h);
    const bool tagged = dec->tag_gives_trim();
    out.total_frames = tagged ? std::max<int64_t>(0, dec->trimmed_length()) : -1;
    out.encoder_delay = tagged ? dec->state->tag_encoder_delay : -1;
    out.encoder_padding = tagged ? dec->state->tag_encoder_padding : -1;
    *info = out;
    return TUVO_OK;
}

}  // extern "C"
