// The enc_encode_buffer family, the flushes and the analysis buffer that
// schedules frames.
#include "input.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "bitstream.h"
#include "frame.h"
#include "id3.h"
#include "messages.h"
#include "pipeline.h"
#include "replaygain.h"
#include "state.h"

namespace tuvo::enc {

namespace {

EncoderState* initialised_state(EncoderParams& gfp) {
    EncoderState* st = gfp.state.get();
    if (st == nullptr || st->marker != kStateMarker) return nullptr;
    return st;
}

// Largest magnitude let through: far above full scale, small enough that the
// filterbank sums stay finite.
constexpr float kSampleLimit = 1.0e6f;

inline float sane(float v) {
    if (std::isnan(v)) return 0.0f;
    return std::clamp(v, -kSampleLimit, kSampleLimit);
}

}  // namespace

int remaining_capacity(int out_size, int written) {
    if (out_size == 0) return 0;
    const int left = out_size - written;
    return left > 0 ? left : -1;
}

int copy_out(EncoderParams& gfp, EncoderState& st, uint8_t* out, int capacity, int is_frame_data) {
    (void)gfp;
    if (capacity < 0) return st.bs.byte_index + 1 > 0 ? kEncBufferTooSmall : 0;
    return copy_output(frame_output(st), out, capacity, is_frame_data);
}

int in_buffer_reserve(EncoderParams& gfp, EncoderState& st, int nsamples) {
    InputState& in = st.in;
    if (nsamples <= in.in_buffer_capacity) return 0;
    in.in_buffer_left.clear();
    in.in_buffer_left.shrink_to_fit();
    in.in_buffer_right.clear();
    in.in_buffer_right.shrink_to_fit();
    in.in_buffer_capacity = 0;
    try {
        in.in_buffer_left.assign(static_cast<size_t>(nsamples), 0.0f);
        in.in_buffer_right.assign(static_cast<size_t>(nsamples), 0.0f);
    } catch (const std::bad_alloc&) {
        in.in_buffer_left = {};
        in.in_buffer_right = {};
        report_error(gfp, "Error: can't allocate in_buffer buffer\n");
        return kEncNoMemory;
    }
    in.in_buffer_capacity = nsamples;
    return 0;
}

int fill_buffer(EncoderParams& gfp, EncoderState& st, const Sample* const in[2], int len, int* n_in) {
    InputState& is = st.in;
    const int channels = st.cfg.coded_channels;
    const int spf = std::min(st.cfg.samples_per_frame, kAnalysisBufSize - is.analysis_fill);
    const float ratio = is.resampler.rate_ratio;
    if (resampler_bypassed(ratio)) {
        const int n = std::min(spf, len);
        for (int ch = 0; ch < channels; ++ch)
            std::memcpy(is.analysis_buf[ch].data() + is.analysis_fill, in[ch], sizeof(Sample) * n);
        *n_in = n;
        return n;
    }
    if (!is.resampler.ready) {
        const int r = resampler_init(is.resampler, st.cfg.input_rate, st.cfg.output_rate, ratio);
        if (r != 0) {
            report_error(gfp, "Error: can't allocate resampler tables\n");
            return kEncNoMemory;
        }
    }
    int n_out = 0;
    int used = 0;
    for (int ch = 0; ch < channels; ++ch)
        n_out = resample_channel(is.resampler, ch, is.analysis_buf[ch].data() + is.analysis_fill, spf, in[ch],
                                 len, &used);
    *n_in = used;
    is.resampled_in += used;
    is.resampled_out += n_out;
    return n_out;
}

int64_t resampler_pending_output(const EncoderConfig& cfg, const InputState& in) {
    if (in.resampled_in == 0 || cfg.input_rate <= 0) return 0;
    // Output k stands for input time k * in_rate / out_rate: real while that is inside the input.
    const int64_t real_out = (in.resampled_in * cfg.output_rate + cfg.input_rate - 1) / cfg.input_rate;
    return std::max<int64_t>(0, real_out - in.resampled_out);
}

int encode_core(EncoderParams& gfp, Sample* left, Sample* right, int nsamples, uint8_t* out, int out_size) {
    EncoderState* stp = initialised_state(gfp);
    if (stp == nullptr) return kEncNotInitialised;
    if (nsamples <= 0) return 0;
    EncoderState& st = *stp;
    InputState& is = st.in;

    // Bytes before the first frame of a file (ID3v2 tag, info-tag
    // placeholder) are not audio data.
    int written = copy_out(gfp, st, out, out_size, gfp.frames_encoded > 0 ? 1 : 0);
    if (written < 0) return written;

    const int channels = st.cfg.coded_channels;
    const bool stereo_in = st.cfg.input_channels == 2;
    if (st.cfg.scale != 0.0f && st.cfg.scale != 1.0f) {
        for (int i = 0; i < nsamples; ++i) left[i] *= st.cfg.scale;
        // Both input channels, so that a downmix to mono keeps its balance.
        if (stereo_in || channels == 2)
            for (int i = 0; i < nsamples; ++i) right[i] *= st.cfg.scale;
    }
    if (st.cfg.scale_l != 0.0f && st.cfg.scale_l != 1.0f)
        for (int i = 0; i < nsamples; ++i) left[i] *= st.cfg.scale_l;
    if (stereo_in && st.cfg.scale_r != 0.0f && st.cfg.scale_r != 1.0f)
        for (int i = 0; i < nsamples; ++i) right[i] *= st.cfg.scale_r;
    if (st.cfg.channel_count == 2 && channels == 1) {
        for (int i = 0; i < nsamples; ++i) {
            left[i] = (left[i] + right[i]) * 0.5f;
            right[i] = 0.0f;
        }
    }
    // NaN and runaway values would poison the filterbank state for good.
    for (int i = 0; i < nsamples; ++i) left[i] = sane(left[i]);
    if (channels == 2)
        for (int i = 0; i < nsamples; ++i) right[i] = sane(right[i]);

    const Sample* in[2] = {left, channels == 2 ? right : left};
    const int spf = st.cfg.samples_per_frame;
    int remaining = nsamples;
    while (remaining > 0) {
        int n_in = 0;
        const int n_out = fill_buffer(gfp, st, in, remaining, &n_in);
        if (n_out < 0) return n_out;
        if (st.cfg.replaygain_on && !st.cfg.decode_check_on) {
            if (!rg_analyze(st.rg, is.analysis_buf[0].data() + is.analysis_fill,
                            is.analysis_buf[1].data() + is.analysis_fill, static_cast<size_t>(n_out), channels))
                return kEncReplayGainFailed;
        }
        in[0] += n_in;
        in[1] += n_in;
        is.analysis_fill += n_out;
        is.samples_owed += n_out;
        if (is.analysis_fill >= spf + kAnalysisLookahead) {
            const int r = pipeline_frame(gfp, st, is.analysis_buf[0].data(), is.analysis_buf[1].data(), out + written,
                                         remaining_capacity(out_size, written));
            ++is.frames_taken;
            // The frame is used up even when it fails: its bytes (if any)
            // wait in the bit buffer, and the analysis buffer cannot overfill
            // on retries.
            is.analysis_fill -= spf;
            is.samples_owed -= spf;
            for (int ch = 0; ch < channels; ++ch)
                std::memmove(is.analysis_buf[ch].data(), is.analysis_buf[ch].data() + spf,
                             sizeof(Sample) * is.analysis_fill);
            // -1 tells the caller that nothing was taken. Past this point
            // input has been taken: a buffer that fills up leaves the frame's
            // bytes in the bit buffer for the next call, and the rest of the
            // input is still encoded, so neither is lost.
            if (r < 0 && r != kEncBufferTooSmall) return r;
            if (r > 0) written += r;
        }
        remaining -= n_in;
        if (n_in == 0 && n_out == 0) break;  // nothing moves: never spin
    }
    return written;
}

}  // namespace tuvo::enc

namespace tuvo {

using enc::EncoderState;

namespace {

template <typename T, typename Convert>
int encode_two_arrays(EncoderParams& gfp, const T* left, const T* right, int samples, uint8_t* out, int out_size,
                      Convert convert) {
    EncoderState* st = gfp.state.get();
    if (st == nullptr || st->marker != enc::kStateMarker) return kEncNotInitialised;
    if (samples <= 0) return 0;
    const int r = enc::in_buffer_reserve(gfp, *st, samples);
    if (r != 0) return r;
    Sample* l = st->in.in_buffer_left.data();
    Sample* rr = st->in.in_buffer_right.data();
    for (int i = 0; i < samples; ++i) l[i] = convert(left[i]);
    if (st->cfg.input_channels == 2) {
        const T* src = right != nullptr ? right : left;
        for (int i = 0; i < samples; ++i) rr[i] = convert(src[i]);
    }
    return enc::encode_core(gfp, l, rr, samples, out, out_size);
}

}  // namespace

int enc_encode_buffer(EncoderParams& gfp, const int16_t* left, const int16_t* right, int samples, uint8_t* mp3buf,
                      int mp3buf_size) {
    return encode_two_arrays(gfp, left, right, samples, mp3buf, mp3buf_size,
                             [](int16_t v) { return static_cast<Sample>(v); });
}

int enc_encode_buffer_interleaved(EncoderParams& gfp, const int16_t* pcm, int samples, uint8_t* mp3buf,
                                  int mp3buf_size) {
    EncoderState* st = gfp.state.get();
    if (st == nullptr) return kEncNotInitialised;
    const int r = enc::in_buffer_reserve(gfp, *st, samples);
    if (r != 0) return r;
    Sample* l = st->in.in_buffer_left.data();
    Sample* rr = st->in.in_buffer_right.data();
    for (int i = 0; i < samples; ++i) {
        l[i] = pcm[2 * i];
        rr[i] = pcm[2 * i + 1];
    }
    return enc::encode_core(gfp, l, rr, samples, mp3buf, mp3buf_size);
}

int enc_encode_buffer_float(EncoderParams& gfp, const float* left, const float* right, int samples, uint8_t* mp3buf,
                            int mp3buf_size) {
    return encode_two_arrays(gfp, left, right, samples, mp3buf, mp3buf_size, [](float v) { return v; });
}

int enc_encode_buffer_wide16(EncoderParams& gfp, const int32_t* left, const int32_t* right, int samples,
                             uint8_t* mp3buf, int mp3buf_size) {
    return encode_two_arrays(gfp, left, right, samples, mp3buf, mp3buf_size,
                             [](int32_t v) { return static_cast<Sample>(v); });
}

int enc_encode_buffer_wide32(EncoderParams& gfp, const int32_t* left, const int32_t* right, int samples,
                             uint8_t* mp3buf, int mp3buf_size) {
    return encode_two_arrays(gfp, left, right, samples, mp3buf, mp3buf_size,
                             [](int32_t v) { return static_cast<Sample>(v * (1.0 / 65536.0)); });
}

int enc_encode_buffer_int32(EncoderParams& gfp, const int32_t* left, const int32_t* right, int samples,
                            uint8_t* mp3buf, int mp3buf_size) {
    return encode_two_arrays(gfp, left, right, samples, mp3buf, mp3buf_size,
                             [](int32_t v) { return static_cast<Sample>(v * (1.0 / 65536.0)); });
}

int enc_encode_frame_short(EncoderParams& gfp, const int16_t* pcm, uint8_t* mp3buf, int mp3buf_size) {
    EncoderState* st = gfp.state.get();
    if (st == nullptr || st->marker != enc::kStateMarker) return kEncNotInitialised;
    const int n = st->cfg.samples_per_frame;
    if (n <= 0) return 0;
    return encode_two_arrays(gfp, pcm, pcm + enc::kMaxFrameSamples, n, mp3buf, mp3buf_size,
                             [](int16_t v) { return static_cast<Sample>(v); });
}

int enc_encode_frame_direct(EncoderParams& gfp, const Sample* left, const Sample* right, uint8_t* mp3buf,
                            int mp3buf_size) {
    EncoderState* st = gfp.state.get();
    if (st == nullptr || st->marker != enc::kStateMarker) return kEncNotInitialised;
    return enc::encode_frame(gfp, left, right != nullptr ? right : left, mp3buf, mp3buf_size);
}

namespace {

// Runs one output step into the flush stage, making room when the waiting
// bytes do not fit (-1 then means that nothing was taken). Bytes or an error.
template <typename Step>
int stage_step(std::vector<uint8_t>& stage, int& used, Step step) {
    for (;;) {
        if (stage.size() < static_cast<size_t>(used) + 65536) stage.resize(static_cast<size_t>(used) + 65536);
        const int r = step(stage.data() + used, static_cast<int>(stage.size()) - used);
        if (r == kEncBufferTooSmall && stage.size() < (size_t{1} << 26)) {
            stage.resize(stage.size() * 2);
            continue;
        }
        if (r > 0) used += r;
        return r;
    }
}

// Hands the staged end of the stream over when it fits the caller's buffer;
// otherwise -1 and it stays for the next flush call.
int deliver_stage(enc::InputState& in, uint8_t* out, int size) {
    const int n = in.flush_used;
    if (size != 0 && size < n) return kEncBufferTooSmall;
    if (n > 0) std::memcpy(out, in.flush_stage.data(), static_cast<size_t>(n));
    in.flush_used = 0;
    in.flush_staged = false;
    return n;
}

}  // namespace

// The flushes gather their bytes first and hand them over whole: a buffer too
// small for them gets -1 with nothing lost, and the next flush call delivers.
int enc_encode_flush(EncoderParams& gfp, uint8_t* mp3buf, int mp3buf_size) {
    EncoderState* st = gfp.state.get();
    if (st == nullptr || st->marker != enc::kStateMarker) return kEncNotInitialised;
    enc::InputState& in = st->in;
    if (in.flush_staged) return deliver_stage(in, mp3buf, mp3buf_size);
    static const int16_t silence[2 * enc::kMaxFrameSamples] = {};
    int padding = enc::kMaxFrameSamples;
    int& used = in.flush_used;
    used = 0;
    in.samples_owed += static_cast<int>(enc::resampler_pending_output(st->cfg, in));
    while (in.samples_owed >= 1) {
        const int spf = st->cfg.samples_per_frame;
        // At most one frame of silence per step, counted in output samples:
        // resampling up, spf input samples would add several whole frames of padding.
        const int silence_in = st->cfg.output_rate > st->cfg.input_rate
                                   ? std::max(1, spf * st->cfg.input_rate / st->cfg.output_rate)
                                   : spf;
        // The silence is not owed: take back what it added, in output samples
        // (fewer than spf when resampling down).
        const int owed_before = in.samples_owed;
        const int frames_before = in.frames_taken;
        const int r = stage_step(in.flush_stage, used, [&](uint8_t* out, int cap) {
            return enc_encode_buffer(gfp, silence, silence + enc::kMaxFrameSamples, silence_in, out, cap);
        });
        const int added = in.samples_owed - owed_before + (in.frames_taken - frames_before) * spf;
        in.samples_owed -= r < 0 ? spf : added;
        if (r < 0) return r;
        if (in.samples_owed < 0) padding -= in.samples_owed;
        if (in.samples_owed <= 0) break;
    }
    int r = stage_step(in.flush_stage, used,
                       [&](uint8_t* out, int cap) { return enc::pipeline_drain(gfp, *st, out, cap); });
    if (r < 0) return r;
    if (gfp.frames_encoded > 0) enc::drain_stream(*st);
    r = stage_step(in.flush_stage, used, [&](uint8_t* out, int cap) {
        return enc::copy_out(gfp, *st, out, cap, gfp.frames_encoded > 0 ? 1 : 0);
    });
    if (r < 0) return r;
    enc::id3_write_v1(st->tag, st->bs);
    r = stage_step(in.flush_stage, used, [&](uint8_t* out, int cap) { return enc::copy_out(gfp, *st, out, cap, 0); });
    if (r < 0) return r;
    gfp.flush_padding = padding;
    in.flush_staged = true;
    return deliver_stage(in, mp3buf, mp3buf_size);
}

int enc_encode_flush_nogap(EncoderParams& gfp, uint8_t* mp3buf, int mp3buf_size) {
    EncoderState* st = gfp.state.get();
    if (st == nullptr || st->marker != enc::kStateMarker) return kEncNotInitialised;
    enc::InputState& in = st->in;
    if (in.flush_staged) return deliver_stage(in, mp3buf, mp3buf_size);
    in.flush_used = 0;
    int r = stage_step(in.flush_stage, in.flush_used,
                       [&](uint8_t* out, int cap) { return enc::pipeline_drain(gfp, *st, out, cap); });
    if (r < 0) return r;
    // Before the first frame of a file there is no frame to complete: a
    // drain would emit fill bytes without a header.
    if (gfp.frames_encoded > 0) enc::drain_stream(*st);
    r = stage_step(in.flush_stage, in.flush_used, [&](uint8_t* out, int cap) {
        return enc::copy_out(gfp, *st, out, cap, gfp.frames_encoded > 0 ? 1 : 0);
    });
    if (r < 0) return r;
    in.flush_staged = true;
    return deliver_stage(in, mp3buf, mp3buf_size);
}

int enc_encode_flush_and_close(EncoderParams& gfp, uint8_t* mp3buf, int mp3buf_size) {
    const int r = enc_encode_flush(gfp, mp3buf, mp3buf_size);
    EncoderState* st = gfp.state.get();
    if (st != nullptr && st->marker == enc::kStateMarker) enc_close(gfp);
    return r;
}

}  // namespace tuvo
