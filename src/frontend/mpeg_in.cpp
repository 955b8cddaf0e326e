#include "frontend/mpeg_in.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "frontend/readers/id3_read.h"
#include "frontend/readers/text.h"
#include "frontend/sound_in.h"
#include "tables/standard_tables.h"

namespace tuvo::fe {

namespace {

bool info_allowed(const FrontEndOptions& opt) { return opt.quiet_level <= kQuietInfoMax; }

int wanted_layer(InputFormat f) {
    switch (f) {
        case InputFormat::mp1: return 1;
        case InputFormat::mp2: return 2;
        default: return 3;
    }
}

// A read error is not the end of the input: what follows is lost, so the run fails.
int read_error() {
    std::fprintf(stderr, "Error reading the MPEG input\n");
    return kDecFatal;
}

// Clears the end-of-file indicator, and the error indicator only when no read failed.
void clear_end_of_file(std::FILE* f) {
    if (!std::ferror(f)) std::clearerr(f);
}

inline uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Bytes looked at before the decoder gets them: enough for a free-format
// frame and the header of the frame after the next one.
constexpr size_t kConfirmBytes = 2 * (kDecMaxFrameBytes + 1) + 4;
// Bytes read to tell an input of unknown kind, behind an ID3v2 tag.
constexpr size_t kIdentifyBytes = 16384;
// The largest ID3v2 tag read whole while identifying an input.
constexpr size_t kIdentifyTagLimit = size_t(16) << 20;
// The bytes of an ID3v2 tag looked at for its text (the frames behind, a
// picture say, are skipped).
constexpr size_t kTagReadLimit = size_t(1) << 20;

// Bytes read from the input but not yet given to the decoder, so that the
// first-header search can look ahead in a pipe.
class Lookahead {
public:
    Lookahead(std::FILE* f, std::vector<uint8_t> already_read) : f_(f), bytes_(std::move(already_read)) {}

    // Makes n bytes from the read position available; false when the input
    // ends first (what it has stays available).
    bool need(size_t n) {
        while (size() < n) {
            uint8_t buf[4096];
            const size_t got = std::fread(buf, 1, std::min(sizeof buf, n - size()), f_);
            if (got == 0) return false;
            bytes_.insert(bytes_.end(), buf, buf + got);
        }
        return true;
    }
    const uint8_t* data() const { return bytes_.data() + pos_; }
    size_t size() const { return bytes_.size() - pos_; }
    void drop(size_t n) {
        pos_ += std::min(n, size());
        if (pos_ >= 65536 || pos_ == bytes_.size()) {
            bytes_.erase(bytes_.begin(), bytes_.begin() + long(pos_));
            pos_ = 0;
        }
    }
    // Skips n bytes, those not yet read straight in the input.
    bool skip(long n, int quiet_level) {
        if (n < 0) return fskip(f_, n, quiet_level) == 0;
        const size_t here = std::min(size_t(n), size());
        drop(here);
        return fskip(f_, n - long(here), quiet_level) == 0;
    }

private:
    std::FILE* f_;
    std::vector<uint8_t> bytes_;
    size_t pos_ = 0;
};

// Bytes of the ID3v2 tag starting at b (10 bytes at least), header and
// footer included; 0 when b starts no tag. The high bits of the size bytes
// are ignored, as this reader always has.
size_t id3v2_skip_size(const uint8_t* b) {
    if (b[0] != 'I' || b[1] != 'D' || b[2] != '3') return 0;
    const size_t body =
        (size_t(b[6] & 0x7F) << 21) | (size_t(b[7] & 0x7F) << 14) | (size_t(b[8] & 0x7F) << 7) | size_t(b[9] & 0x7F);
    const bool footer = b[3] >= 4 && (b[5] & 0x10);
    return 10 + body + (footer ? 10 : 0);
}

// The ID3v1 tag of a 128-byte block: the fields of `tags` still empty are
// filled (text from Latin-1, a track from a version 1.1 comment, the genre
// by its number).
void read_id3v1(const uint8_t* b, InputTags& tags) {
    if (std::memcmp(b, "TAG", 3) != 0) return;
    auto field = [&](size_t at, size_t n, std::string& to) {
        if (to.empty()) to = latin1_to_utf8(trim_text(std::string(reinterpret_cast<const char*>(b + at), n)));
    };
    field(3, 30, tags.title);
    field(33, 30, tags.artist);
    field(63, 30, tags.album);
    field(93, 4, tags.year);
    const bool has_track = b[125] == 0 && b[126] != 0;
    field(97, has_track ? 28 : 30, tags.comment);
    if (has_track && tags.track.empty()) tags.track = std::to_string(b[126]);
    if (b[127] != 0xFF && tags.genre.empty()) tags.genre = std::to_string(b[127]);
}

// The ID3v1 tag at the end of a seekable input, read without moving it. A
// read error stays on the stream.
void read_trailing_id3v1(std::FILE* f, InputTags& tags) {
    const long here = std::ftell(f);
    if (here < 0 || std::fseek(f, -128, SEEK_END) != 0) {
        clear_end_of_file(f);
        return;
    }
    uint8_t b[128];
    if (std::fread(b, 1, sizeof b, f) == sizeof b) read_id3v1(b, tags);
    clear_end_of_file(f);
    std::fseek(f, here, SEEK_SET);
}

// Length of the free-format frame at b: the distance to the next free-format
// header of the same stream, confirmed by the header after it (a frame may
// differ by its padding byte); 0 when the n bytes hold no such pair.
int free_format_length(const uint8_t* b, size_t n) {
    const uint32_t w = be32(b);
    auto same_stream_at = [&](size_t at) {
        if (at + 4 > n) return false;
        const uint32_t h = be32(b + at);
        return dec_header_follows(w, h) && ((h >> 12) & 15) == 0;
    };
    for (size_t len = 21; len <= size_t(kDecMaxFrameBytes) && len + 4 <= n; ++len) {
        if (!same_stream_at(len)) continue;
        for (size_t next = len - 1; next <= len + 1; ++next)
            if (same_stream_at(len + next)) return int(len);
    }
    return 0;
}

// Does the header at b start a frame that the next frame's header confirms
// within the n bytes (or that ends exactly where they end)?
bool confirmed_by_next_header(const uint8_t* b, size_t n) {
    const uint32_t w = be32(b);
    int len = dec_frame_bytes(w);
    if (len == 0) len = free_format_length(b, n);
    if (len <= 0 || n < size_t(len)) return false;
    if (n == size_t(len)) return true;
    return n >= size_t(len) + 4 && dec_header_follows(w, be32(b + len));
}

// Moves the read position to the first header of `layer` worth decoding: one
// at the read position is trusted (a stream may be a single frame), one found
// after skipped bytes only when the next frame's header confirms it, so that
// a pattern in junk before the stream does not set its format. False when
// the input ends first.
bool find_first_header(Lookahead& ahead, int layer) {
    for (bool skipped = false;; ahead.drop(1), skipped = true) {
        if (!ahead.need(4)) return false;
        if (!is_plausible_mpeg_header(ahead.data(), layer)) continue;
        if (!skipped) return true;
        ahead.need(kConfirmBytes);
        if (confirmed_by_next_header(ahead.data(), ahead.size())) return true;
    }
}

void copy_info(MpegInput& in, const DecodedStreamInfo& info) {
    in.header_parsed = info.header_parsed != 0;
    in.channels = info.channels;
    in.sample_rate = info.sample_rate;
    in.bitrate = info.bitrate;
    in.mode = info.mode;
    in.mode_extension = info.mode_extension;
    in.samples_per_frame = info.samples_per_frame;
    in.total_frames = info.total_frames;
    in.total_samples = info.total_samples;
}

void ensure_decoder(MpegInput& in) {
    if (!in.decoder) in.decoder = std::make_unique<DecoderState>();
    dec_state_reset(*in.decoder);
}

}  // namespace

long mpeg_lead_samples(InputFormat format, int tag_delay, int skip_samples) {
    long lead = 0;
    if (format == InputFormat::mp1 || format == InputFormat::mp2) lead = long(skip_samples) + kLayer12DecoderDelay;
    if (format == InputFormat::mp3)
        lead = long(skip_samples != 0 ? skip_samples
                    : tag_delay >= 0  ? tag_delay
                                      : kAssumedEncoderDelay) +
               kLayer3DecoderDelay;
    // A --decode-mp3delay below minus the decoder delay cannot drop a
    // negative number of samples.
    return std::max(0L, lead);
}

bool is_plausible_mpeg_header(const uint8_t b[4], int layer) {
    if (b[0] != 0xFF) return false;
    if ((b[1] & 0xE0) != 0xE0) return false;
    const int version = (b[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5, 1 reserved
    if (version == 1) return false;
    const int layer_bits = (b[1] >> 1) & 3;  // 3 Layer I, 2 Layer II, 1 Layer III
    if (layer_bits != 4 - layer) return false;
    const int bitrate_index = b[2] >> 4;
    if (bitrate_index == 15) return false;
    if (((b[2] >> 2) & 3) == 3) return false;
    if (version == 3 && layer == 2 && bitrate_index != 0) {
        const int kbps = tables::bitrate_kbps[0][1][bitrate_index];
        const bool single_channel = (b[3] >> 6) == 3;
        if ((kbps == 32 || kbps == 48 || kbps == 56 || kbps == 80) && !single_channel) return false;
        if (kbps >= 224 && single_channel) return false;
    }
    if ((b[3] & 3) == 2) return false;
    return true;
}

bool mpeg_probe(const uint8_t* data, size_t n, int* layer) {
    size_t start = 0;
    const bool tagged = n >= 10 && (start = id3v2_skip_size(data)) > 0;
    for (size_t i = start; i + 4 <= n; ++i) {
        const int l = 4 - ((data[i + 1] >> 1) & 3);
        if (l >= 1 && l <= 3 && is_plausible_mpeg_header(data + i, l) && confirmed_by_next_header(data + i, n - i)) {
            if (layer) *layer = l;
            return true;
        }
    }
    if (tagged && layer) *layer = 3;
    return tagged;
}

bool identify_mpeg_input(FrontEndOptions& opt, MpegInput& in, std::FILE* f) {
    std::vector<uint8_t>& head = in.pending;
    auto read_up_to = [&](size_t n) {
        uint8_t buf[4096];
        while (head.size() < n && !std::ferror(f)) {
            const size_t got = std::fread(buf, 1, std::min(sizeof buf, n - head.size()), f);
            if (got == 0) break;
            head.insert(head.end(), buf, buf + got);
        }
    };
    read_up_to(10);
    const size_t tag = head.size() >= 10 ? id3v2_skip_size(head.data()) : 0;
    read_up_to(std::min(tag, kIdentifyTagLimit) + kIdentifyBytes);
    // The bytes cannot tell: open_mpeg_input reports the error, which stays on the stream.
    if (std::ferror(f)) {
        opt.input_format = InputFormat::mp3;
        return true;
    }
    int layer = 0;
    if (!mpeg_probe(head.data(), head.size(), &layer)) return false;
    opt.input_format = layer == 1 ? InputFormat::mp1 : layer == 2 ? InputFormat::mp2 : InputFormat::mp3;
    return true;
}

namespace {

int open_first_frame(FrontEndOptions& opt, MpegInput& in, std::FILE* f) {
    const int layer = wanted_layer(opt.input_format);
    int16_t pcm_l[1152], pcm_r[1152];
    Lookahead ahead(f, std::move(in.pending));
    in.pending.clear();
    for (;;) {
        // 1. Fresh stream information and decoder.
        const int framesize = in.framesize;
        in.header_parsed = false;
        in.channels = in.sample_rate = in.bitrate = in.mode = in.mode_extension = 0;
        in.samples_per_frame = 0;
        in.total_samples = -1;
        in.total_frames = 0;
        in.free_format = false;
        in.channels_change_shown = in.rate_change_shown = false;
        in.framesize = framesize;
        in.tags = InputTags{};
        ensure_decoder(in);

        if (!ahead.need(4)) return -1;
        if (ahead.data()[0] == 'I' && ahead.data()[1] == 'D' && ahead.data()[2] == '3') {
            if (info_allowed(opt)) std::fprintf(stderr, "ID3v2 found.\n");
            if (!ahead.need(10)) return -1;
            const size_t size = id3v2_skip_size(ahead.data());
            // Its text is kept; a tag cut by the end of the input gives what it has.
            ahead.need(std::min(size, kTagReadLimit));
            read_id3v2_text(ahead.data(), std::min({size, kTagReadLimit, ahead.size()}), in.tags);
            if (!ahead.skip(long(size), opt.quiet_level) || !ahead.need(4)) return -1;
        }
        read_trailing_id3v1(f, in.tags);
        if (ahead.data()[0] == 'A' && ahead.data()[1] == 'i' && ahead.data()[2] == 'D' && ahead.data()[3] == 1) {
            if (!ahead.need(6)) return -1;
            const int length = ahead.data()[4] | (ahead.data()[5] << 8);
            if (info_allowed(opt)) std::fprintf(stderr, "Album ID found.  length=%i \n", length);
            ahead.drop(6);
            if (!ahead.skip(long(length) - 6, opt.quiet_level) || !ahead.need(4)) return -1;
        }
        if (!find_first_header(ahead, layer)) return -1;
        if ((ahead.data()[2] >> 4) == 0) {
            if (info_allowed(opt)) std::fprintf(stderr, "Input file is freeformat.\n");
            in.free_format = true;
        }

        // 2. The decoder gets what was looked at, then more until it has parsed
        // the first header (a short stream may end first: it is flushed).
        DecodedStreamInfo info{};
        int enc_delay = opt.input_enc_delay, enc_padding = opt.input_enc_padding;
        int r = dec_decode_one_delay(*in.decoder, ahead.data(), int(ahead.size()), pcm_l, pcm_r, &info, &enc_delay,
                                     &enc_padding);
        ahead.drop(ahead.size());
        while (r >= 0 && info.header_parsed == 0) {
            uint8_t buf[1024];
            const size_t got = std::fread(buf, 1, sizeof buf, f);
            if (got == 0) {
                r = dec_decode_one_delay(*in.decoder, nullptr, 0, pcm_l, pcm_r, &info, &enc_delay, &enc_padding);
                if (info.header_parsed == 0) return r == kDecFatal ? kDecFatal : -1;
                break;
            }
            r = dec_decode_one_delay(*in.decoder, buf, int(got), pcm_l, pcm_r, &info, &enc_delay, &enc_padding);
        }
        if (r == kDecFatal) return kDecFatal;
        if (r < 0) return -1;
        opt.input_enc_delay = enc_delay;
        opt.input_enc_padding = enc_padding;
        const bool free_format = in.free_format;
        copy_info(in, info);
        in.free_format = free_format;

        if (in.bitrate == 0 && !in.free_format) {
            if (info_allowed(opt)) std::fprintf(stderr, "fail to sync...\n");
            continue;
        }
        if (in.total_frames < 1) in.total_samples = -1;
        in.samples_delivered = 0;
        in.sample_limit = -1;
        in.lead_to_drop = 0;
        if (layer == 3 && in.total_frames > 0 && opt.input_enc_padding >= 0)
            in.sample_limit =
                int64_t(in.total_frames) * in.samples_per_frame - opt.input_enc_padding + kLayer3DecoderDelay;
        return 0;
    }
}

}  // namespace

int open_mpeg_input(FrontEndOptions& opt, MpegInput& in, std::FILE* f) {
    if (std::ferror(f)) return read_error();
    const int r = open_first_frame(opt, in, f);
    if (r != kDecFatal && std::ferror(f)) return read_error();
    return r;
}

int read_mpeg_frame(const FrontEndOptions& opt, MpegInput& in, std::FILE* f, int channel_count,
                    int input_rate, int16_t left[1152], int16_t right[1152]) {
    if (!in.decoder) ensure_decoder(in);
    DecoderState& st = *in.decoder;
    DecodedStreamInfo info{};
    int r = dec_decode_one_info(st, nullptr, 0, left, right, &info);
    if (r == 0) {
        uint8_t buf[1024];
        for (;;) {
            const size_t got = std::fread(buf, 1, sizeof buf, f);
            if (got == 0 && std::ferror(f)) return read_error();
            if (got == 0) {
                r = dec_decode_one_info(st, nullptr, 0, left, right, &info);
                if (r <= 0 && r != kDecFatal) r = -1;
                break;
            }
            r = dec_decode_one_info(st, buf, int(got), left, right, &info);
            if (r != 0) break;
        }
    }
    if (r == kDecFatal) return kDecFatal;
    if (r < 0) {
        // A decoder error ends the input; what was decoded has been delivered.
        dec_state_free(st);
        std::memset(left, 0, 1152 * sizeof(int16_t));
        std::memset(right, 0, 1152 * sizeof(int16_t));
        return 0;
    }
    // The decoder fills only `left` for a single-channel frame; one in a
    // stream opened with two channels plays on both.
    if (channel_count == 2 && info.channels == 1) std::memcpy(right, left, size_t(r) * sizeof(int16_t));
    if (in.sample_limit >= 0) {
        r = int(std::clamp<int64_t>(in.sample_limit - in.samples_delivered, 0, r));
        in.samples_delivered += r;
    }
    const int64_t total_samples = in.total_samples;
    const int total_frames = in.total_frames;
    copy_info(in, info);
    in.total_samples = total_samples;
    in.total_frames = total_frames;
    if (info_allowed(opt)) {
        if (channel_count != info.channels && !std::exchange(in.channels_change_shown, true))
            std::fprintf(stderr, "Error: number of channels has changed in %s - not supported\n", "MP3 file");
        if (input_rate != info.sample_rate && !std::exchange(in.rate_change_shown, true))
            std::fprintf(stderr, "Error: sample frequency has changed in %s - not supported\n", "MP3 file");
    }
    return r;
}

}  // namespace tuvo::fe
