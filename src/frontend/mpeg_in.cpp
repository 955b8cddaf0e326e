#include "frontend/mpeg_in.h"

#include <cstring>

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

bool read_exact(std::FILE* f, uint8_t* b, size_t n) { return std::fread(b, 1, n, f) == n; }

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

int open_mpeg_input(FrontEndOptions& opt, MpegInput& in, std::FILE* f) {
    const int layer = wanted_layer(opt.input_format);
    int16_t pcm_l[1152], pcm_r[1152];
    for (;;) {
        // 1. Fresh stream information and decoder.
        const int framesize = in.framesize;
        in.header_parsed = false;
        in.channels = in.sample_rate = in.bitrate = in.mode = in.mode_extension = 0;
        in.samples_per_frame = 0;
        in.total_samples = -1;
        in.total_frames = 0;
        in.free_format = false;
        in.framesize = framesize;
        ensure_decoder(in);

        uint8_t buf[100];
        if (!read_exact(f, buf, 4)) return -1;
        if (buf[0] == 'I' && buf[1] == 'D' && buf[2] == '3') {
            if (info_allowed(opt))
                std::fprintf(stderr,
                             "ID3v2 found. Be aware that the ID3 tag is currently lost when transcoding.\n");
            uint8_t more[6];
            if (!read_exact(f, more, 6)) return -1;
            const long size = (long(more[2] & 0x7F) << 21) | (long(more[3] & 0x7F) << 14) |
                              (long(more[4] & 0x7F) << 7) | long(more[5] & 0x7F);
            if (fskip(f, size, opt.quiet_level) != 0) return -1;
            if (!read_exact(f, buf, 4)) return -1;
        }
        if (buf[0] == 'A' && buf[1] == 'i' && buf[2] == 'D' && buf[3] == 1) {
            uint8_t len_bytes[2];
            if (!read_exact(f, len_bytes, 2)) return -1;
            const int length = len_bytes[0] | (len_bytes[1] << 8);
            if (info_allowed(opt)) std::fprintf(stderr, "Album ID found.  length=%i \n", length);
            if (fskip(f, long(length) - 6, opt.quiet_level) != 0) return -1;
            if (!read_exact(f, buf, 4)) return -1;
        }
        while (!is_plausible_mpeg_header(buf, layer)) {
            std::memmove(buf, buf + 1, 3);
            const int c = std::fgetc(f);
            if (c == EOF) return -1;
            buf[3] = uint8_t(c);
        }
        if ((buf[2] >> 4) == 0) {
            if (info_allowed(opt)) std::fprintf(stderr, "Input file is freeformat.\n");
            in.free_format = true;
        }

        DecodedStreamInfo info{};
        int enc_delay = opt.input_enc_delay, enc_padding = opt.input_enc_padding;
        int r = dec_decode_one_delay(*in.decoder, buf, 4, pcm_l, pcm_r, &info, &enc_delay, &enc_padding);
        while (r >= 0 && info.header_parsed == 0) {
            if (!read_exact(f, buf, 100)) return -1;
            r = dec_decode_one_delay(*in.decoder, buf, 100, pcm_l, pcm_r, &info, &enc_delay, &enc_padding);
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
        return 0;
    }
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
    const int64_t total_samples = in.total_samples;
    const int total_frames = in.total_frames;
    copy_info(in, info);
    in.total_samples = total_samples;
    in.total_frames = total_frames;
    if (info_allowed(opt)) {
        if (channel_count != info.channels)
            std::fprintf(stderr, "Error: number of channels has changed in %s - not supported\n", "MP3 file");
        if (input_rate != info.sample_rate)
            std::fprintf(stderr, "Error: sample frequency has changed in %s - not supported\n", "MP3 file");
    }
    return r;
}

}  // namespace tuvo::fe
