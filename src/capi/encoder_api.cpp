// The C interface's encoder: a tuvo_encoder owns one EncoderParams and follows the
// stream it hands out, so that the info-tag frame can be built without the file.
#include <algorithm>
#include <array>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "encoder/state.h"
#include "tuvo/encoder.h"
#include "tuvo/tags.h"
#include "tuvo/tuvo.h"

namespace {

using tuvo::EncoderParams;

// The phase only moves forward: configuring to started to flushed, or configuring to failed.
// Setters need configuring, encoding and flushing need started, and the info tag needs flushed. An
// encode or flush that returns an error leaves the phase as it was.
enum class Phase { configuring, started, flushed, failed };

// What the info tag needs to know of the stream the caller received: its length, the
// ID3v2 tag's length (from the first ten bytes) and the first audio frame's header.
class StreamRecord {
public:
    // Takes the output in chunks of any size, but each byte must arrive once and in stream order,
    // since a chunk's position is simply the length seen so far. If 6 bytes come first and 100
    // after them, the first call fills head_[0..5] and the second fills head_[6..9].
    void observe(const uint8_t* bytes, size_t n, size_t info_frame_size) {
        const uint64_t start = length_;
        length_ += n;
        copy_range(bytes, start, n, 0, head_.data(), head_.size());
        // The place of the first audio header depends on the ID3v2 length, which can be read only
        // when all ten head bytes are in. The head is therefore copied first, and the chunk that
        // completes it can also supply the header.
        if (start + n >= head_.size())
            copy_range(bytes, start, n, audio_start(info_frame_size), first_header_.data(), 4);
    }
    uint64_t length() const { return length_; }
    uint64_t id3v2_length() const {
        // The four size bytes carry seven bits each and leave out the ten-byte tag header, which
        // is added back. Size bytes 0, 0, 2, 1 give 2 * 128 + 1 = 257, so the tag takes 267 bytes.
        // A stream shorter than ten bytes, or one that does not begin with "ID3", counts as having
        // no tag.
        if (length_ < head_.size() || std::memcmp(head_.data(), "ID3", 3) != 0) return 0;
        return 10 + ((uint64_t(head_[6] & 0x7F) << 21) | (uint64_t(head_[7] & 0x7F) << 14) |
                     (uint64_t(head_[8] & 0x7F) << 7) | uint64_t(head_[9] & 0x7F));
    }
    // True once the four header bytes behind the ID3v2 tag and the info frame have gone by; until
    // then first_header() may still hold zeros.
    bool has_first_header(size_t info_frame_size) const { return length_ >= audio_start(info_frame_size) + 4; }
    const uint8_t* first_header() const { return first_header_.data(); }

private:
    // The stream is laid out as ID3v2 tag, info frame, then audio. A 267-byte tag and a 417-byte
    // info frame put the first audio header at byte 684.
    uint64_t audio_start(size_t info_frame_size) const { return id3v2_length() + info_frame_size; }
    // Copies the part of stream bytes [start, start + n) that falls into [from, from + size).
    static void copy_range(const uint8_t* bytes, uint64_t start, size_t n, uint64_t from, uint8_t* dest, size_t size) {
        // Intersects the two ranges in stream positions, then turns the result into offsets on
        // both sides. With start 6, n 100, from 0 and size 10, lo is 6 and hi is 10, so
        // bytes[0..3] go to dest[6..9]. Ranges that do not meet give lo >= hi and copy nothing.
        const uint64_t lo = std::max(start, from), hi = std::min(start + n, from + size);
        if (lo < hi) std::memcpy(dest + (lo - from), bytes + (lo - start), size_t(hi - lo));
    }

    // Total bytes observed, and so also the stream position of the next chunk.
    uint64_t length_ = 0;
    std::array<uint8_t, 10> head_{};
    std::array<uint8_t, 4> first_header_{};
};

// Converts a tuvo encoder result (bytes or a negative code) into a status.
int status_of_encoder_result(int r) {
    // Expects a negative code. The encode and flush paths call it only for r < 0, because a byte
    // count of 0 or more would fall into the default error.
    switch (r) {
        case -1: return TUVO_ERR_BUFFER_TOO_SMALL;
        case -2: return TUVO_ERR_NO_MEMORY;
        case -3: return TUVO_ERR_BAD_STATE;
        default: return TUVO_ERR_ENCODER;
    }
}

// The encoder's sample scale is the 16-bit one.
constexpr float kFloatToEncoderScale = 32768.0f;

// One call's worth of PCM: planes[c][i * stride] is sample i of channel c.
template <typename T>
struct PcmView {
    // Borrowed pointers to the caller's samples, needed only while the encode call runs.
    std::array<const T*, 2> planes{};
    // 1 for planar input; for interleaved input the channel count, so stereo steps over the other
    // channel's sample.
    size_t stride = 1;
};

// The limit also keeps the cast of frames to int in encode() lossless.
constexpr size_t kMaxFramesPerCall = size_t(1) << 24;  // as tuvo.h documents

}  // namespace

// Every handle returned by tuvo_encoder_create has non-null params, and the functions here rely on
// that without checking again.
struct tuvo_encoder {
    std::unique_ptr<EncoderParams, void (*)(EncoderParams*)> params{nullptr, release};
    Phase phase = Phase::configuring;
    StreamRecord stream;

    // A nonzero result from enc_close means the record is still allocated and has to be deleted
    // here. Deleting it after a zero result would free it twice.
    static void release(EncoderParams* p) {
        // enc_close frees the record only once it was initialised.
        if (p != nullptr && tuvo::enc_close(*p) != 0) delete p;
    }
    int channels() const { return tuvo::enc_get_channel_count(*params); }
    // Gives 0 when the tag is switched off or the encoder has no state yet. StreamRecord uses this
    // size to find the first audio header, so observing and later querying must use the same
    // value.
    size_t info_frame_size() const {
        return params->info_tag_enabled && params->state ? size_t(params->state->seek.info_frame_size) : 0;
    }
    // Has to run for all bytes handed to the caller, from encode() and from flush alike; a skipped
    // chunk would shift every later position and falsify the length in the info tag.
    void record_output(const uint8_t* out, size_t n) { stream.observe(out, n, info_frame_size()); }

    // Hands planar encoder-ready samples to the encoder.
    int encode_planes(const int16_t* l, const int16_t* r, int n, uint8_t* out, int cap) {
        // The overload is chosen by the sample type that the converter returns, so each type
        // reaches its own encoder entry. For mono, r is null.
        return tuvo::enc_encode_buffer(*params, l, r, n, out, cap);
    }
    int encode_planes(const int32_t* l, const int32_t* r, int n, uint8_t* out, int cap) {
        return tuvo::enc_encode_buffer_wide32(*params, l, r, n, out, cap);
    }
    int encode_planes(const float* l, const float* r, int n, uint8_t* out, int cap) {
        return tuvo::enc_encode_buffer_float(*params, l, r, n, out, cap);
    }

    template <typename T, typename Convert>
    int encode(const PcmView<T>& pcm, size_t frames, uint8_t* out, size_t out_size, size_t* written, Convert convert);
};

namespace {

// The setters return any nonzero result as an error, which relies on TUVO_OK being 0.
int check_configuring(const tuvo_encoder* enc) {
    if (enc == nullptr) return TUVO_ERR_INVALID_ARGUMENT;
    return enc->phase == Phase::configuring ? TUVO_OK : TUVO_ERR_BAD_STATE;
}

// A setter of the tuvo C++ API: 0 stores, anything else rejects.
int stored(int r) { return r == 0 ? TUVO_OK : TUVO_ERR_INVALID_ARGUMENT; }

bool in_range(int v, int lo, int hi) { return v >= lo && v <= hi; }

// The encoder takes its capacity as an int. A buffer of 3221225472 bytes is passed as 2147483647
// instead of turning into a negative number; the encoder then just uses less of it.
int clamp_capacity(size_t size) { return int(std::min<size_t>(size, INT_MAX)); }

void ignore_report(const char*, std::va_list) {}

}  // namespace

// The common path of all six encode functions: check the arguments, copy each channel into its own
// converted plane, make one encoder call, then record what came out. The caller's samples are
// never modified.
template <typename T, typename Convert>
int tuvo_encoder::encode(const PcmView<T>& pcm, size_t frames, uint8_t* out, size_t out_size, size_t* written,
                         Convert convert) {
    // When this check fails *written is left untouched, as it may be null; on every later error it
    // is 0.
    if (out == nullptr || written == nullptr || frames > kMaxFramesPerCall) return TUVO_ERR_INVALID_ARGUMENT;
    *written = 0;
    if (phase != Phase::started) return TUVO_ERR_BAD_STATE;
    const int nch = channels();
    // A null plane is accepted when frames is 0, as no sample is read then. Only planes below the
    // channel count are looked at.
    for (int c = 0; c < nch; ++c)
        if (frames > 0 && pcm.planes[size_t(c)] == nullptr) return TUVO_ERR_INVALID_ARGUMENT;
    using Plane = std::vector<decltype(convert(T{}))>;
    std::array<Plane, 2> planes;
    // Stops an allocation failure from crossing the C boundary as an exception. The encoder has
    // not been called at this point, so neither it nor the stream record has changed.
    try {
        for (int c = 0; c < nch; ++c) {
            Plane& p = planes[size_t(c)];
            p.resize(frames);
            const T* src = pcm.planes[size_t(c)];
            // For interleaved stereo the stride is 2 and plane 1 begins at pcm + 1, so it collects
            // pcm[1], pcm[3], pcm[5] and so on.
            for (size_t i = 0; i < frames; ++i) p[i] = convert(src[i * pcm.stride]);
        }
    } catch (const std::bad_alloc&) {
        return TUVO_ERR_NO_MEMORY;
    }
    const int r = encode_planes(planes[0].data(), nch == 2 ? planes[1].data() : nullptr, int(frames), out,
                                clamp_capacity(out_size));
    // On an error nothing is recorded and *written stays 0.
    if (r < 0) return status_of_encoder_result(r);
    record_output(out, size_t(r));
    *written = size_t(r);
    return TUVO_OK;
}

namespace {

template <typename T, typename Convert>
int encode_interleaved(tuvo_encoder* enc, const T* pcm, size_t frames, uint8_t* out, size_t out_size, size_t* written,
                       Convert convert) {
    if (enc == nullptr) return TUVO_ERR_INVALID_ARGUMENT;
    // A null pcm stays null in both planes, so encode() can reject it. For mono the second pointer
    // is set but not read.
    const PcmView<T> view{{pcm, pcm != nullptr ? pcm + 1 : nullptr}, size_t(enc->channels())};
    return enc->encode(view, frames, out, out_size, written, convert);
}

template <typename T, typename Convert>
int encode_planar(tuvo_encoder* enc, const T* const* planes, size_t frames, uint8_t* out, size_t out_size,
                  size_t* written, Convert convert) {
    if (enc == nullptr || planes == nullptr) return TUVO_ERR_INVALID_ARGUMENT;
    // planes[1] is read only for stereo, so a mono caller may pass an array with a single pointer.
    const PcmView<T> view{{planes[0], enc->channels() == 2 ? planes[1] : nullptr}, 1};
    return enc->encode(view, frames, out, out_size, written, convert);
}

// Integer samples go to the encoder as they are (its 32-bit entry scales them); floats
// in +-1.0 are brought to its 16-bit scale.
constexpr auto kUnchanged = [](auto v) { return v; };
// 0.5 becomes 16384 and -1.0 becomes -32768. Values outside +-1.0 are scaled too, without clipping
// here.
constexpr auto kFromUnitFloat = [](float v) { return v * kFloatToEncoderScale; };

}  // namespace

extern "C" {

// Returns null when memory runs out. The caller owns the handle and gives it back with
// tuvo_encoder_destroy.
tuvo_encoder* tuvo_encoder_create(void) {
    auto* enc = new (std::nothrow) tuvo_encoder;
    if (enc == nullptr) return nullptr;
    enc->params.reset(tuvo::enc_create());
    if (!enc->params) {
        delete enc;
        return nullptr;
    }
    tuvo::id3_init(*enc->params);
    // A library keeps the encoder's notes to itself; its errors still reach stderr.
    tuvo::enc_set_report_message(*enc->params, ignore_report);
    tuvo::enc_set_report_debug(*enc->params, ignore_report);
    return enc;
}

// Deleting the handle also runs release on the params. A null handle is allowed.
void tuvo_encoder_destroy(tuvo_encoder* enc) { delete enc; }

int tuvo_encoder_set_input(tuvo_encoder* enc, int sample_rate, int channels) {
    if (const int s = check_configuring(enc)) return s;
    // Both values are checked before either is stored, so an out-of-range argument changes
    // nothing.
    if (!in_range(sample_rate, 1, 768000) || !in_range(channels, 1, 2)) return TUVO_ERR_INVALID_ARGUMENT;
    tuvo::enc_set_input_rate(*enc->params, sample_rate);
    return stored(tuvo::enc_set_channel_count(*enc->params, channels));
}

int tuvo_encoder_set_rate_mode(tuvo_encoder* enc, int mode) {
    if (const int s = check_configuring(enc)) return s;
    // Indexed by the public mode constant, so the entries must keep the order of the TUVO_RATE_
    // values; the range check below guards the index.
    static constexpr int kModes[] = {tuvo::kCbr, tuvo::kAbr, tuvo::kVbrRh, tuvo::kVbrMtrh};
    if (!in_range(mode, TUVO_RATE_CBR, TUVO_RATE_VBR_NEW)) return TUVO_ERR_INVALID_ARGUMENT;
    return stored(tuvo::enc_set_rate_mode(*enc->params, kModes[mode]));
}

int tuvo_encoder_set_bitrate(tuvo_encoder* enc, int kbps) {
    if (const int s = check_configuring(enc)) return s;
    if (!in_range(kbps, 8, 320)) return TUVO_ERR_INVALID_ARGUMENT;
    // The same number is stored as the constant bitrate and as the average target, so it serves
    // whichever of those two modes is selected.
    tuvo::enc_set_bitrate_kbps(*enc->params, kbps);
    return stored(tuvo::enc_set_abr_target_kbps(*enc->params, kbps));
}

int tuvo_encoder_set_vbr_level(tuvo_encoder* enc, int level) {
    if (const int s = check_configuring(enc)) return s;
    if (!in_range(level, 0, 9)) return TUVO_ERR_INVALID_ARGUMENT;
    return stored(tuvo::enc_set_vbr_level(*enc->params, level));
}

int tuvo_encoder_set_quality(tuvo_encoder* enc, int quality) {
    if (const int s = check_configuring(enc)) return s;
    if (!in_range(quality, 0, 9)) return TUVO_ERR_INVALID_ARGUMENT;
    return stored(tuvo::enc_set_quality(*enc->params, quality));
}

int tuvo_encoder_set_threads(tuvo_encoder* enc, int threads) {
    // The public limit and the encoder's own must stay equal; changing only one of them breaks the
    // build.
    static_assert(TUVO_MAX_THREADS == tuvo::kEncMaxThreads);
    if (const int s = check_configuring(enc)) return s;
    if (!in_range(threads, 1, TUVO_MAX_THREADS)) return TUVO_ERR_INVALID_ARGUMENT;
    return stored(tuvo::enc_set_threads(*enc->params, threads));
}

int tuvo_encoder_set_channel_mode(tuvo_encoder* enc, int mode) {
    if (const int s = check_configuring(enc)) return s;
    struct Choice {
        int mode, ms_forced;
    };
    // Indexed by the public channel mode, so the order matters. The two joint stereo rows differ
    // only in whether mid/side coding is forced.
    static constexpr Choice kChoices[] = {{tuvo::kModeNotSet, 0},  {tuvo::kStereo, 0},      {tuvo::kJointStereo, 0},
                                          {tuvo::kJointStereo, 1}, {tuvo::kDualChannel, 0}, {tuvo::kMono, 0}};
    if (!in_range(mode, TUVO_CHANNELS_AUTO, TUVO_MONO)) return TUVO_ERR_INVALID_ARGUMENT;
    const Choice c = kChoices[mode];
    // Written for every mode, so a later choice clears a forcing set earlier: picking row 3 and
    // then row 2 leaves it at 0.
    tuvo::enc_set_ms_forced(*enc->params, c.ms_forced);
    return stored(tuvo::enc_set_mode(*enc->params, c.mode));
}

int tuvo_encoder_set_output_rate(tuvo_encoder* enc, int sample_rate) {
    if (const int s = check_configuring(enc)) return s;
    // Only exact matches pass, so 44000 is refused; 0 is accepted and handed on like the rates.
    static constexpr int kRates[] = {0, 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
    if (std::find(std::begin(kRates), std::end(kRates), sample_rate) == std::end(kRates))
        return TUVO_ERR_INVALID_ARGUMENT;
    return stored(tuvo::enc_set_output_rate(*enc->params, sample_rate));
}

int tuvo_encoder_set_lowpass(tuvo_encoder* enc, int hz) {
    if (const int s = check_configuring(enc)) return s;
    if (!in_range(hz, -1, 50000)) return TUVO_ERR_INVALID_ARGUMENT;
    return stored(tuvo::enc_set_lowpass_hz(*enc->params, hz));
}

int tuvo_encoder_set_highpass(tuvo_encoder* enc, int hz) {
    if (const int s = check_configuring(enc)) return s;
    if (!in_range(hz, -1, 50000)) return TUVO_ERR_INVALID_ARGUMENT;
    // -1 and 0 are both stored as 0, whereas the lowpass setter passes -1 through unchanged.
    return stored(tuvo::enc_set_highpass_hz(*enc->params, hz <= 0 ? 0 : hz));
}

int tuvo_encoder_set_info_tag(tuvo_encoder* enc, int on) {
    if (const int s = check_configuring(enc)) return s;
    if (!in_range(on, 0, 1)) return TUVO_ERR_INVALID_ARGUMENT;
    return stored(tuvo::enc_set_info_tag_enabled(*enc->params, on));
}

int tuvo_encoder_set_tag(tuvo_encoder* enc, int field, const char* text) {
    if (const int s = check_configuring(enc)) return s;
    if (text == nullptr) return TUVO_ERR_INVALID_ARGUMENT;
    // Empty text for a known field succeeds without calling the tag code, so a value set earlier
    // stays. The field is still checked, which relies on the constants running without gaps from
    // title to genre.
    if (*text == '\0') return in_range(field, TUVO_TAG_TITLE, TUVO_TAG_GENRE) ? TUVO_OK : TUVO_ERR_INVALID_ARGUMENT;
    EncoderParams& p = *enc->params;
    switch (field) {
        case TUVO_TAG_TITLE: tuvo::id3_set_title(p, text); return TUVO_OK;
        case TUVO_TAG_ARTIST: tuvo::id3_set_artist(p, text); return TUVO_OK;
        case TUVO_TAG_ALBUM: tuvo::id3_set_album(p, text); return TUVO_OK;
        case TUVO_TAG_COMMENT: tuvo::id3_set_comment(p, text); return TUVO_OK;
        // Year and track can be refused for their content; here a result above 0 counts as
        // success, unlike in the setters that go through stored().
        case TUVO_TAG_YEAR: return tuvo::id3_set_year(p, text) > 0 ? TUVO_OK : TUVO_ERR_INVALID_ARGUMENT;
        case TUVO_TAG_TRACK: return tuvo::id3_set_track(p, text) > 0 ? TUVO_OK : TUVO_ERR_INVALID_ARGUMENT;
        case TUVO_TAG_GENRE:
            return tuvo::id3_set_genre(p, text) == tuvo::kGenreSet ? TUVO_OK : TUVO_ERR_INVALID_ARGUMENT;
        default: return TUVO_ERR_INVALID_ARGUMENT;
    }
}

int tuvo_encoder_set_cover_art(tuvo_encoder* enc, const uint8_t* data, size_t size) {
    if (const int s = check_configuring(enc)) return s;
    if (data == nullptr || size == 0) return TUVO_ERR_INVALID_ARGUMENT;
    switch (tuvo::id3_set_album_art(*enc->params, data, size)) {
        case tuvo::kAlbumArtSet: return TUVO_OK;
        case tuvo::kAlbumArtUnsupported: return TUVO_ERR_UNSUPPORTED;
        case tuvo::kAlbumArtNoMemory: return TUVO_ERR_NO_MEMORY;
        default: return TUVO_ERR_INVALID_ARGUMENT;
    }
}

// A failed start is final: the handle then refuses setters, encoding and flushing, and a new
// attempt needs a new handle.
int tuvo_encoder_start(tuvo_encoder* enc) {
    if (const int s = check_configuring(enc)) return s;
    const int r = tuvo::enc_init_params(*enc->params);
    if (r < 0) {
        enc->phase = Phase::failed;
        // -1 is caught first because status_of_encoder_result would report it as a buffer that is
        // too small, and no output buffer is involved here.
        return r == -1 ? TUVO_ERR_UNSUPPORTED : status_of_encoder_result(r);
    }
    enc->phase = Phase::started;
    return TUVO_OK;
}

// Gives 0 while configuring, since the rate is settled only by the start call.
int tuvo_encoder_get_output_rate(const tuvo_encoder* enc) {
    return enc != nullptr && enc->phase != Phase::configuring ? tuvo::enc_get_output_rate(*enc->params) : 0;
}

int tuvo_encoder_get_frame_samples(const tuvo_encoder* enc) {
    return enc != nullptr && enc->phase != Phase::configuring ? tuvo::enc_get_samples_per_frame(*enc->params) : 0;
}

// An upper estimate for the next call, valid only at this moment because it includes the bytes
// held now. Outside the started phase it is 0.
size_t tuvo_encoder_output_bound(const tuvo_encoder* enc, size_t frames) {
    if (enc == nullptr || enc->phase != Phase::started) return 0;
    EncoderParams& p = *enc->params;
    // Converts the input length to the output rate: 9600 frames at 48000 Hz become 4800 at 24000
    // Hz. With 576 samples per frame, the next step makes that 8 whole frames plus the 4 held
    // ones, 12 in all.
    const double out_frames = double(frames) * p.output_rate / p.input_rate;
    // The look-ahead the encoder holds may come out with this call's frames.
    constexpr size_t kHeldFrames = 4;
    const size_t mp3_frames = size_t(out_frames / p.samples_per_frame) + kHeldFrames;
    // What the bit buffer holds already (tags, the info-tag placeholder, frames not yet
    // complete); the encoder's own count of it is not defined before the first frame.
    const size_t held = size_t(p.state->bs.byte_index) + 1;
    return held + mp3_frames * TUVO_MAX_FRAME_BYTES;
}

// frames counts samples per channel, so stereo pcm must hold 2 * frames values.
int tuvo_encoder_encode_s16(tuvo_encoder* enc, const int16_t* pcm, size_t frames, uint8_t* out, size_t out_size,
                            size_t* written) {
    return encode_interleaved(enc, pcm, frames, out, out_size, written, kUnchanged);
}

int tuvo_encoder_encode_s16_planar(tuvo_encoder* enc, const int16_t* const* planes, size_t frames, uint8_t* out,
                                   size_t out_size, size_t* written) {
    return encode_planar(enc, planes, frames, out, out_size, written, kUnchanged);
}

// kUnchanged keeps the samples as int32_t, which selects the encoder's 32-bit entry.
int tuvo_encoder_encode_s32(tuvo_encoder* enc, const int32_t* pcm, size_t frames, uint8_t* out, size_t out_size,
                            size_t* written) {
    return encode_interleaved(enc, pcm, frames, out, out_size, written, kUnchanged);
}

int tuvo_encoder_encode_s32_planar(tuvo_encoder* enc, const int32_t* const* planes, size_t frames, uint8_t* out,
                                   size_t out_size, size_t* written) {
    return encode_planar(enc, planes, frames, out, out_size, written, kUnchanged);
}

int tuvo_encoder_encode_float(tuvo_encoder* enc, const float* pcm, size_t frames, uint8_t* out, size_t out_size,
                              size_t* written) {
    return encode_interleaved(enc, pcm, frames, out, out_size, written, kFromUnitFloat);
}

int tuvo_encoder_encode_float_planar(tuvo_encoder* enc, const float* const* planes, size_t frames, uint8_t* out,
                                     size_t out_size, size_t* written) {
    return encode_planar(enc, planes, frames, out, out_size, written, kFromUnitFloat);
}

// Ends the stream. If it fails the phase stays started, so the info tag remains unavailable until
// a flush succeeds.
int tuvo_encoder_flush(tuvo_encoder* enc, uint8_t* out, size_t out_size, size_t* written) {
    if (enc == nullptr || out == nullptr || written == nullptr) return TUVO_ERR_INVALID_ARGUMENT;
    *written = 0;
    if (enc->phase != Phase::started) return TUVO_ERR_BAD_STATE;
    const int r = tuvo::enc_encode_flush(*enc->params, out, clamp_capacity(out_size));
    if (r < 0) return status_of_encoder_result(r);
    // The flushed bytes belong to the stream length that the info tag reports, so they are
    // recorded before the phase changes.
    enc->record_output(out, size_t(r));
    *written = size_t(r);
    enc->phase = Phase::flushed;
    return TUVO_OK;
}

// Builds the finished info frame, which belongs at *offset in the stream the caller received. It
// leaves the phase alone and can be called again, for instance after learning the size from a
// first call with capacity 0; frame must be non-null even then.
int tuvo_encoder_get_info_tag(tuvo_encoder* enc, uint8_t* frame, size_t frame_capacity, size_t* frame_size,
                              uint64_t* offset) {
    if (enc == nullptr || frame == nullptr || frame_size == nullptr) return TUVO_ERR_INVALID_ARGUMENT;
    *frame_size = 0;
    if (enc->phase != Phase::flushed) return TUVO_ERR_BAD_STATE;
    const EncoderParams& p = *enc->params;
    const tuvo::enc::EncoderState& st = *p.state;
    const size_t size = enc->info_frame_size();
    const StreamRecord& stream = enc->stream;
    // There is no tag if it is disabled, larger than the public maximum, without seek entries, or
    // if no complete audio header was seen. The length is limited because it is passed on as 32
    // bits.
    if (size == 0 || size > TUVO_INFO_TAG_MAX_BYTES || st.seek.stored_count == 0 || !stream.has_first_header(size) ||
        stream.length() > UINT32_MAX)
        return TUVO_ERR_NO_INFO_TAG;
    *frame_size = size;
    // The size has already been stored, so the caller learns how large a buffer to bring.
    if (frame_capacity < size) return TUVO_ERR_BUFFER_TOO_SMALL;
    // vbr_tag_build is given no capacity, so it works in a local buffer of the maximum frame size
    // and only the first size bytes are copied out.
    std::array<uint8_t, tuvo::enc::kMaxFrameBytes> built{};
    tuvo::enc::vbr_tag_build(tuvo::enc::info_tag_facts(p, st), stream.first_header(), uint32_t(stream.length()),
                             uint32_t(stream.id3v2_length()), built.data());
    std::memcpy(frame, built.data(), size);
    // The info frame follows the ID3v2 tag directly: 267 after a 267-byte tag, 0 without one.
    if (offset != nullptr) *offset = stream.id3v2_length();
    return TUVO_OK;
}

}  // extern "C"
