/*
 * Checks an encode while it runs, in two ways. Output bytes first pass a stage that drops the
 * leading tag and zeros; after that each chunk goes to walk, which follows the frame headers by
 * their lengths, and to decode, whose samples take_frame sets against the input kept in ref_.
 * Input must be added before the output made from it, because decoded samples without a reference
 * are passed over uncompared. The first problem clears result_.ok, which stops later output from
 * being examined, and finish then checks the frame counts and works out the ratio.
 */
#include "frontend/verify.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tables/standard_tables.h"
#include "tuvo/decoder.h"
#include "tuvo/encoder.h"

namespace tuvo::fe {

namespace {

// Samples the decoder puts in front of what it was given (Layer III).
constexpr int kDecoderDelay = 529;

// Bytes of a version 2 tag at the start of `b` (0 when there is none, -1
// while too few bytes are known).
long id3v2_size(const std::vector<uint8_t>& b) {
    // Three bytes can rule a tag out, but ten are needed to size one: "ID" alone gives -1, FF FB
    // 90 gives 0.
    if (b.size() < 10) return b.size() >= 3 && !(b[0] == 'I' && b[1] == 'D' && b[2] == '3') ? 0 : -1;
    if (!(b[0] == 'I' && b[1] == 'D' && b[2] == '3')) return 0;
    // Each size byte carries seven bits: 00 00 02 01 is 2 * 128 + 1 = 257, so with its ten-byte
    // header the tag takes 267 bytes. Flag 0x10 announces a ten-byte footer.
    const long body = (long(b[6] & 0x7F) << 21) | (long(b[7] & 0x7F) << 14) | (long(b[8] & 0x7F) << 7) | (b[9] & 0x7F);
    return 10 + body + ((b[5] & 0x10) ? 10 : 0);
}

// A scale of 0 is taken as unset; multiplied in as it stands, it would turn the whole reference
// into silence.
float gain_of(float g) { return g != 0.0f ? g : 1.0f; }

}  // namespace

std::string verify_text(const VerifyResult& r) {
    char text[160];
    if (!r.ok) return "verify FAILED: " + r.problem;
    if (!r.compared)
        std::snprintf(text, sizeof text, "verify: %lld frames decoded (resampled: no SNR)", (long long)r.frames);
    else if (r.silent)
        std::snprintf(text, sizeof text, "verify: %lld frames decoded (silent input: no SNR)", (long long)r.frames);
    else std::snprintf(text, sizeof text, "verify: %lld frames decoded, SNR %.1f dB", (long long)r.frames, r.snr_db);
    return text;
}

// Samples can be paired one to one only when input and output rates are equal. With a coding delay
// of 576, lag_ is 576 + 529 = 1105, so decoded sample 1105 meets input sample 0.
StreamVerifier::StreamVerifier(const EncoderParams& gfp)
    : decoder_(std::make_unique<DecoderState>()),
      output_rate_(enc_get_output_rate(gfp)),
      coded_channels_(enc_get_mode(gfp) == kMono ? 1 : 2),
      input_channels_(enc_get_channel_count(gfp)),
      gain_l_(gain_of(enc_get_scale(gfp)) * gain_of(enc_get_scale_l(gfp))),
      gain_r_(gain_of(enc_get_scale(gfp)) * gain_of(enc_get_scale_r(gfp))),
      compare_(enc_get_input_rate(gfp) == enc_get_output_rate(gfp)),
      lag_(enc_get_coding_delay(gfp) + kDecoderDelay) {
    dec_state_reset(*decoder_);
    free_format_ = enc_get_freeformat(gfp) != 0;
}

// Defined here because the header only forward-declares DecoderState, and unique_ptr needs the
// complete type to delete it.
StreamVerifier::~StreamVerifier() = default;

void StreamVerifier::add_input(const float* left, const float* right, int n) {
    if (!compare_ || n <= 0) return;
    for (int i = 0; i < n; ++i) {
        // What the encoder makes of the input: its gains and, for mono
        // output of stereo input, the mean of the channels.
        const float l = left[i] * gain_l_;
        const float r = input_channels_ == 2 ? right[i] * gain_r_ : l;
        if (coded_channels_ == 1) {
            ref_[0].push_back(input_channels_ == 2 ? (l + r) * 0.5f : l);
        } else {
            ref_[0].push_back(l);
            ref_[1].push_back(r);
        }
    }
}

void StreamVerifier::add_input(const int32_t* left, const int32_t* right, int n) {
    // In blocks on the stack: this runs for every frame of input.
    constexpr int kBlock = 1152;
    float l[kBlock], r[kBlock];
    for (int done = 0; done < n; done += kBlock) {
        const int m = std::min(kBlock, n - done);
        for (int i = 0; i < m; ++i) {
            // Brings full scale from 2^31 to 32768: 0x40000000 becomes 16384. Both arrays are
            // read, even for mono input, so right must hold n values too.
            l[i] = float(left[done + i] * (1.0 / 65536.0));
            r[i] = float(right[done + i] * (1.0 / 65536.0));
        }
        add_input(l, r, m);
    }
}

// Until the first frame byte is found, everything collects in head_ and is scanned again on each
// call, so a tag or zero run may be split across calls at any point.
void StreamVerifier::add_output(const uint8_t* bytes, int n) {
    if (n <= 0 || !result_.ok) return;
    if (in_frames_) {
        walk(bytes, n);
        decode(bytes, n);
        return;
    }
    head_.insert(head_.end(), bytes, bytes + n);
    const long tag = id3v2_size(head_);
    if (tag < 0 || static_cast<long>(head_.size()) <= tag) return;
    size_t start = static_cast<size_t>(tag);
    while (start < head_.size() && head_[start] == 0) ++start;
    if (start == head_.size()) return;
    in_frames_ = true;
    walk(head_.data() + start, static_cast<int>(head_.size() - start));
    decode(head_.data() + start, static_cast<int>(head_.size() - start));
    head_.clear();
    head_.shrink_to_fit();
}

std::string StreamVerifier::header_problem(const uint8_t h[4]) const {
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return "no frame header where the frame should start";
    // Version bits 3, 2, 0: MPEG-1, 2, 2.5 (1 is reserved).
    const int version = (h[1] >> 3) & 3, layer = 4 - ((h[1] >> 1) & 3), rate_index = (h[2] >> 2) & 3;
    // Maps the version bits to the rows of the rate table. A reserved version or rate index gives
    // rate 0, which then fails the comparison with the encoder's rate.
    const int family = version == 3 ? 0 : version == 2 ? 1 : version == 0 ? 2 : -1;
    const int rate = rate_index < 3 && family >= 0 ? tables::sample_rate_hz[family][rate_index] : 0;
    const int channels = (h[3] >> 6) == 3 ? 1 : 2;
    if (layer != 3 || rate != output_rate_ || channels != coded_channels_) {
        char why[128];
        std::snprintf(
            why, sizeof why,
            "the header says Layer %d, %d Hz, %d channels where the encoder wrote Layer 3, %d Hz, %d channels", layer,
            rate, channels, output_rate_, coded_channels_);
        return why;
    }
    // Index 15 is not a valid bitrate, and index 0 means free format, so it has to agree with the
    // encoder's setting.
    const int index = h[2] >> 4;
    if (index == 15 || (index == 0) != free_format_) return "the header's bitrate is not one the encoder writes";
    return {};
}

// Whole frames are consumed and counted; an incomplete one stays in walk_ until more bytes arrive.
// A frame cut off at the end is therefore never counted, and finish notices the shortfall.
void StreamVerifier::walk(const uint8_t* bytes, int n) {
    if (free_format_) return;  // lengths only the next header tells
    walk_.insert(walk_.end(), bytes, bytes + n);
    size_t pos = 0;
    while (result_.ok && walk_.size() - pos >= 4) {
        const uint8_t* h = walk_.data() + pos;
        // A version 1 tag after the last frame of a file.
        if (h[0] == 'T' && h[1] == 'A' && h[2] == 'G') {
            if (walk_.size() - pos < 128) break;
            pos += 128;
            continue;
        }
        if (const std::string why = header_problem(h); !why.empty()) {
            result_.ok = false;
            result_.problem = "frame " + std::to_string(frames_walked_ + 1) + ": " + why;
            break;
        }
        const size_t length = static_cast<size_t>(
            dec_frame_bytes(uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3]));
        if (walk_.size() - pos < length) break;
        pos += length;
        ++frames_walked_;
    }
    walk_.erase(walk_.begin(), walk_.begin() + static_cast<long>(pos));
}

// The decoder, walk_ and the sample counters are left alone, since the next file's frames continue
// the same stream and its sample positions.
void StreamVerifier::next_file() {
    in_frames_ = false;
    head_.clear();
}

// Feeds the bytes once, then calls with no input until the decoder asks for more, so one chunk may
// yield several frames or none.
void StreamVerifier::decode(const uint8_t* bytes, int n) {
    alignas(16) unsigned char pcm[kDecMinOutFloat];
    const unsigned char* feed = bytes;
    int feed_len = n;
    // The call that finds the first header decodes nothing yet: always one
    // call more after the one with the bytes.
    for (int call = 0; result_.ok; ++call) {
        int done = 0;
        const int ret = dec_decode_frame_float(*decoder_, feed, feed_len, pcm, sizeof pcm, &done);
        feed = nullptr;
        feed_len = 0;
        if (ret == kDecNeedMore) {
            if (call == 0) continue;
            return;
        }
        if (ret != kDecFrameDone) {
            fail("the decoder reports an error");
            return;
        }
        const int channels = decoder_->header.channels == 1 ? 1 : 2;
        ++result_.frames;
        // The decoder reports bytes: 9216 for a stereo frame are 2304 floats, or 1152 samples per
        // channel.
        take_frame(reinterpret_cast<const float*>(pcm), done / static_cast<int>(sizeof(float)) / channels, channels);
    }
}

void StreamVerifier::take_frame(const float* pcm, int samples, int channels) {
    if (!compare_) return;
    for (int s = 0; s < samples; ++s, ++decoded_) {
        // Negative until the delay has passed, so the samples ahead of the first input sample are
        // skipped.
        const int64_t i = decoded_ - lag_;
        if (i < ref_base_) continue;
        const size_t k = static_cast<size_t>(i - ref_base_);
        if (k >= ref_[0].size()) continue;  // the flush's padding
        for (int ch = 0; ch < std::min(channels, coded_channels_); ++ch) {
            const double x = ref_[ch][k], y = pcm[s * channels + ch];
            signal_ += x * x;
            noise_ += (x - y) * (x - y);
        }
        ref_matched_ = k + 1;
    }
    // Compared input is dropped in large pieces, which bounds the memory without moving the
    // vectors' remainder at every frame. ref_base_ advances by the same amount to keep the indices
    // true.
    if (ref_matched_ > (size_t{1} << 16)) {
        for (int ch = 0; ch < coded_channels_; ++ch)
            ref_[ch].erase(ref_[ch].begin(), ref_[ch].begin() + static_cast<long>(ref_matched_));
        ref_base_ += static_cast<int64_t>(ref_matched_);
        ref_matched_ = 0;
    }
}

// Names the first frame that did not decode: after 11 good ones the message says frame 12.
void StreamVerifier::fail(const std::string& why) {
    result_.ok = false;
    result_.problem = "frame " + std::to_string(result_.frames + 1) + ": " + why;
}

// The header count is checked first and the decoder's second, each only while no problem is
// recorded, so the earliest message survives. Free format has no header count and relies on the
// decoder's alone.
VerifyResult StreamVerifier::finish(int frames_encoded) {
    if (result_.ok && !free_format_ && frames_walked_ != frames_encoded) {
        result_.ok = false;
        result_.problem = "frame " + std::to_string(frames_walked_ + 1) + ": the stream ends; the encoder wrote " +
                          std::to_string(frames_encoded) + " frames";
    }
    if (result_.ok && result_.frames != frames_encoded) {
        result_.ok = false;
        result_.problem = "frame " + std::to_string(result_.frames + 1) + ": the encoder wrote " +
                          std::to_string(frames_encoded) + " frames, the decoder found " +
                          std::to_string(result_.frames);
    }
    result_.compared = compare_;
    result_.silent = compare_ && signal_ == 0;
    // The floor on the noise avoids a division by zero when the decoded samples match exactly. A
    // signal of 1e6 against noise of 1e4 gives 20 dB.
    if (signal_ > 0) result_.snr_db = 10.0 * std::log10(signal_ / std::max(noise_, 1e-20));
    return result_;
}

}  // namespace tuvo::fe
