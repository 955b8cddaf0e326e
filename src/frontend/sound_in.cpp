#include "frontend/sound_in.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>

#include "tuvo/encoder.h"

namespace tuvo::fe {

namespace {

// Identification bytes kept for a stream that cannot seek back.
constexpr size_t kReplayLimit = 1u << 20;

constexpr uint32_t fourcc(const char* s) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
           (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

bool info_allowed(const FrontEndOptions& opt) { return opt.quiet_level <= kQuietInfoMax; }

// --- Reading through the reader: replayed bytes first, then the stream;
// while identifying a non-seekable stream the bytes are kept for replay.
size_t src_read(SoundReader& rd, void* buf, size_t n) {
    uint8_t* out = static_cast<uint8_t*>(buf);
    size_t got = 0;
    if (rd.replay_pos < rd.replay.size() && !rd.recording) {
        size_t take = std::min(n, rd.replay.size() - rd.replay_pos);
        std::memcpy(out, rd.replay.data() + rd.replay_pos, take);
        rd.replay_pos += take;
        got = take;
        if (rd.replay_pos == rd.replay.size()) {
            rd.replay.clear();
            rd.replay_pos = 0;
        }
    }
    if (got < n) {
        size_t r = std::fread(out + got, 1, n - got, rd.stream);
        if (rd.recording && !rd.replay_full) {
            if (rd.replay.size() + r <= kReplayLimit)
                rd.replay.insert(rd.replay.end(), out + got, out + got + r);
            else
                rd.replay_full = true;  // too much to keep: the replay stops short
        }
        got += r;
    }
    return got;
}

struct HeaderReader {
    SoundReader& rd;
    bool ok = true;  // cleared on the first short read

    void bytes(uint8_t* b, size_t n) {
        size_t got = src_read(rd, b, n);
        if (got < n) {
            std::memset(b + got, 0, n - got);
            ok = false;
        }
    }
    uint32_t u32be() {
        uint8_t b[4];
        bytes(b, 4);
        return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    }
    uint32_t u32le() {
        uint8_t b[4];
        bytes(b, 4);
        return (uint32_t(b[3]) << 24) | (uint32_t(b[2]) << 16) | (uint32_t(b[1]) << 8) | b[0];
    }
    int s16be() {
        uint8_t b[2];
        bytes(b, 2);
        return int16_t((b[0] << 8) | b[1]);
    }
    int s16le() {
        uint8_t b[2];
        bytes(b, 2);
        return int16_t((b[1] << 8) | b[0]);
    }
    double extended() {
        uint8_t b[10];
        bytes(b, 10);
        return ieee_extended_to_double(b);
    }
};

// Skip for the header parsers: seek, or read and discard (kept for replay).
int src_skip(SoundReader& rd, long n, int quiet_level) {
    if (n < 0) {
        if (quiet_level <= kQuietInfoMax)
            std::fprintf(stderr,
                         "fskip problem: Mostly the return status of functions is not evaluate so it "
                         "is more secure to polute <stderr>.\n");
        return -1;
    }
    if (n == 0) return 0;
    if (!rd.recording && rd.replay.empty() && std::fseek(rd.stream, n, SEEK_CUR) == 0) return 0;
    uint8_t buf[512];
    while (n > 0) {
        size_t piece = n > 512 ? 512 : size_t(n);
        size_t got = src_read(rd, buf, piece);
        if (got == 0) return -1;
        n -= long(got);
    }
    return 0;
}

// Returns 1 on success, 0 on failure, or a fatal value.
int parse_wave(FrontEndOptions& opt, SoundReader& rd) {
    HeaderReader h{rd};
    (void)h.u32le();  // RIFF size
    if (h.u32be() != fourcc("WAVE") || !h.ok) return 0;

    int format_tag = 0, channels = 0, bits = 0;
    uint32_t rate = 0, data_length = 0;
    bool have_data = false;
    for (int chunk = 0; chunk < 20; ++chunk) {
        uint32_t id = h.u32be();
        if (!h.ok) break;
        if (id == fourcc("fmt ")) {
            int32_t size = int32_t(h.u32le());
            if (size < 16) return 0;
            format_tag = h.s16le();
            channels = h.s16le();
            rate = h.u32le();
            (void)h.u32le();  // bytes per second
            (void)h.s16le();  // block alignment
            bits = h.s16le();
            if (src_skip(rd, long(size) - 16, opt.quiet_level) != 0) return 0;
        } else if (id == fourcc("data")) {
            data_length = h.u32le();
            have_data = h.ok;
            break;
        } else {
            int32_t size = int32_t(h.u32le());
            if (src_skip(rd, size, opt.quiet_level) != 0) return 0;
        }
    }
    if (format_tag != 1 || !have_data) return 0;

    if (channels != 1 && channels != 2) {
        if (info_allowed(opt))
            std::fprintf(stderr, "Unsupported number of channels: %ud\n", unsigned(channels));
        return -1;
    }
    rd.channel_count = channels;
    rd.input_rate = int(rate > uint32_t(INT_MAX) ? uint32_t(INT_MAX) : rate);
    rd.pcm_bits = bits;
    const int bytes_per_sample = (bits + 7) / 8;
    // A width of zero bytes is refused when the samples are read.
    rd.sample_count =
        bytes_per_sample > 0 ? data_length / uint32_t(channels * bytes_per_sample) : kUnknownSampleCount;
    return 1;
}

int parse_aiff(FrontEndOptions& opt, SoundReader& rd, const std::string& path) {
    HeaderReader h{rd};
    int64_t remaining = int32_t(h.u32be());
    const uint32_t form_type = h.u32be();
    if (!h.ok || (form_type != fourcc("AIFF") && form_type != fourcc("AIFC"))) return 0;
    const bool aifc = form_type == fourcc("AIFC");

    int channels = 0, sample_size = 0;
    uint32_t frames = 0;
    double rate = 0.0;
    uint32_t block_size = 0;
    bool have_ssnd = false;
    bool swap = opt.swap_bytes;
    while (remaining > 0) {
        const uint32_t id = h.u32be();
        if (!h.ok) return 0;
        if (id == fourcc("COMM")) {
            int32_t s = int32_t(h.u32be());
            remaining -= 4 + int64_t(s);
            channels = h.s16be();
            frames = h.u32be();
            sample_size = h.s16be();
            rate = h.extended();
            if (!h.ok) return 0;
            if (!aifc) {
                if (src_skip(rd, long(s) - 18, opt.quiet_level) != 0) return 0;
            } else {
                const uint32_t type = h.u32be();
                if (type != fourcc("sowt") && type != fourcc("twos") && type != fourcc("NONE")) return 0;
                if (sample_size == 16) swap = opt.swap_bytes != (type == fourcc("sowt"));
                if (src_skip(rd, long(s) - 22, opt.quiet_level) != 0) return 0;
            }
        } else if (id == fourcc("SSND")) {
            (void)h.u32be();  // size
            const int32_t offset = int32_t(h.u32be());
            block_size = h.u32be();
            if (!h.ok) return 0;
            if (src_skip(rd, offset, opt.quiet_level) != 0) return 0;
            have_ssnd = true;
            break;
        } else {
            int32_t s = int32_t(h.u32be());
            if (!h.ok) return 0;
            remaining -= 4 + int64_t(s);
            if (src_skip(rd, s, opt.quiet_level) != 0) return 0;
        }
    }
    if (!have_ssnd) return 0;

    if (sample_size != 16) {
        if (info_allowed(opt))
            std::fprintf(stderr, "Sound data is not %i bits in '%s'\n", 16, path.c_str());
        return 0;
    }
    if (channels != 1 && channels != 2) {
        if (info_allowed(opt))
            std::fprintf(stderr, "Sound data is not mono or stereo in '%s'\n", path.c_str());
        return 0;
    }
    if (block_size != 0) {
        if (info_allowed(opt)) std::fprintf(stderr, "Block size is not 0 bytes in '%s'\n", path.c_str());
        return 0;
    }
    rd.channel_count = channels;
    // Out-of-range rates are left for the encoder's rate check to refuse.
    if (std::isnan(rate))
        rd.input_rate = 0;
    else if (rate >= double(INT_MAX))
        rd.input_rate = INT_MAX;
    else if (rate <= double(INT_MIN))
        rd.input_rate = INT_MIN;
    else
        rd.input_rate = int(rate);
    rd.pcm_bits = 16;
    rd.pcm_swap = swap;
    rd.sample_count = frames;
    return 1;
}

long stream_size(std::FILE* f) {
    const long here = std::ftell(f);
    if (here < 0) return -1;
    if (std::fseek(f, 0, SEEK_END) != 0) return -1;
    const long size = std::ftell(f);
    if (std::fseek(f, here, SEEK_SET) != 0) return -1;
    return size;
}

int32_t left_justify(const uint8_t* p, int bytes, bool big_endian) {
    uint32_t v = 0;
    switch (bytes) {
        case 1:
            v = (uint32_t(p[0] ^ 0x80) << 24) | 0x007F0000u;
            break;
        case 2:
            v = big_endian ? (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16)
                           : (uint32_t(p[1]) << 24) | (uint32_t(p[0]) << 16);
            break;
        case 3:
            v = big_endian ? (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8)
                           : (uint32_t(p[2]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[0]) << 8);
            break;
        default:
            v = big_endian ? (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]
                           : (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
            break;
    }
    return int32_t(v);
}

// PCM block read shared by both sample widths: fills `out` with up to
// count * channels left-justified values. Returns samples per channel or a
// fatal value.
int read_pcm(const FrontEndOptions& opt, SoundReader& rd, int frame_samples, int32_t* out) {
    int count = frame_samples;
    if (rd.count_exactly) {
        const uint32_t remaining = rd.sample_count - std::min(rd.sample_count, rd.samples_read);
        if (remaining < uint32_t(frame_samples) && rd.sample_count != 0) count = int(remaining);
    }
    const int c = rd.channel_count;
    if (rd.pcm_bits != 8 && rd.pcm_bits != 16 && rd.pcm_bits != 24 && rd.pcm_bits != 32) {
        if (info_allowed(opt)) std::fprintf(stderr, "Only 8, 16, 24 and 32 bit input files supported \n");
        return -1;
    }
    const int bytes = rd.pcm_bits / 8;
    const size_t want = size_t(count) * size_t(c) * size_t(bytes);
    if (rd.pcm_buf.size() < size_t(kMaxFrameSamples) * 2 * 4) rd.pcm_buf.resize(size_t(kMaxFrameSamples) * 2 * 4);
    const size_t got = want ? src_read(rd, rd.pcm_buf.data(), want) : 0;
    if (std::ferror(rd.stream)) {
        if (info_allowed(opt)) std::fprintf(stderr, "Error reading input file\n");
        return -1;
    }
    const size_t samples = got / size_t(bytes);
    const bool big_endian = (!rd.pcm_swap) != (opt.input_format == InputFormat::wave);
    for (size_t i = 0; i < samples; ++i) out[i] = left_justify(rd.pcm_buf.data() + i * size_t(bytes), bytes, big_endian);
    return int(samples / size_t(c));
}

}  // namespace

// ---------------------------------------------------------------------------

InputFormat detect_format_by_name(const std::string& path) {
    if (path.size() < 4) return InputFormat::unknown;
    std::string ext = path.substr(path.size() - 4);
    for (char& ch : ext) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (ext == ".mpg" || ext == ".mp1") return InputFormat::mp1;
    if (ext == ".mp2") return InputFormat::mp2;
    if (ext == ".mp3") return InputFormat::mp3;
    if (ext == ".wav") return InputFormat::wave;
    if (ext == ".aif") return InputFormat::aiff;
    if (ext == ".raw") return InputFormat::raw;
    return InputFormat::unknown;
}

int open_input_stream(FrontEndOptions& opt, SoundReader& rd, std::FILE* stream, bool is_stdin,
                      const std::string& path) {
    rd.samples_read = 0;
    rd.count_exactly = false;
    rd.pcm_bits = opt.raw_bitwidth;
    rd.pcm_swap = opt.swap_bytes;
    rd.sample_count = kUnknownSampleCount;
    rd.stream = stream;
    rd.is_stdin = is_stdin;
    rd.replay.clear();
    rd.replay_pos = 0;
    rd.recording = false;
    rd.replay_full = false;

    if (is_mpeg_input(opt.input_format)) {
        const int r = open_mpeg_input(opt, rd.mpeg, stream);
        if (r == kDecFatal) return -1;  // the decoder has said why
        if (r != 0) {
            if (info_allowed(opt)) std::fprintf(stderr, "Error reading headers in mp3 input file %s.\n", path.c_str());
            return -1;
        }
        if (rd.mpeg.channels != 1 && rd.mpeg.channels != 2) {
            if (info_allowed(opt))
                std::fprintf(stderr, "Unsupported number of channels: %ud\n", unsigned(rd.mpeg.channels));
            return -1;
        }
        rd.channel_count = rd.mpeg.channels;
        rd.input_rate = rd.mpeg.sample_rate;
        const int64_t total = rd.mpeg.total_samples;
        rd.sample_count = total < 0 || total >= int64_t(kUnknownSampleCount) ? kUnknownSampleCount : uint32_t(total);
    } else if (opt.input_format == InputFormat::ogg) {
        if (info_allowed(opt)) std::fprintf(stderr, "sorry, vorbis support in TUVO is deprecated.\n");
        return -1;
    } else {
        bool raw = true;
        if (opt.input_format != InputFormat::raw) {
            const long start = std::ftell(stream);
            const bool seekable = start >= 0 && std::fseek(stream, start, SEEK_SET) == 0;
            rd.recording = !seekable;
            HeaderReader h{rd};
            const uint32_t magic = h.u32be();
            if (h.ok && magic == fourcc("RIFF")) {
                const int r = parse_wave(opt, rd);
                if (r < 0) return r;
                if (r > 0) {
                    opt.input_format = InputFormat::wave;
                    rd.count_exactly = true;
                    raw = false;
                } else if (info_allowed(opt)) {
                    std::fprintf(stderr, "Warning: corrupt or unsupported WAVE format\n");
                }
            } else if (h.ok && magic == fourcc("FORM")) {
                const int r = parse_aiff(opt, rd, path);
                if (r < 0) return r;
                if (r > 0) {
                    opt.input_format = InputFormat::aiff;
                    rd.count_exactly = true;
                    raw = false;
                }
            }
            rd.recording = false;
            if (raw) {
                if (seekable) {
                    std::fseek(stream, start, SEEK_SET);
                    rd.replay.clear();
                }
                rd.replay_pos = 0;  // a pipe replays what identification consumed
                std::clearerr(stream);
            } else {
                rd.replay.clear();
            }
        }
        if (raw) {
            opt.input_format = InputFormat::raw;
            rd.pcm_bits = opt.raw_bitwidth;
            if (info_allowed(opt))
                std::fprintf(stderr, "Assuming raw pcm input file%s",
                             opt.swap_bytes ? " : Forcing byte-swapping\n" : "\n");
            rd.pcm_swap = opt.swap_bytes;
        }
    }

    if (rd.sample_count == kUnknownSampleCount && !is_stdin) {
        const long size = stream_size(stream);
        if (size >= 0) {
            if (is_mpeg_input(opt.input_format)) {
                if (rd.mpeg.bitrate > 0) {
                    const double est = double(size) * 8.0 / (double(rd.mpeg.bitrate) * 1000.0) * rd.input_rate;
                    rd.sample_count = est >= 0 && est < double(kUnknownSampleCount) ? uint32_t(est) : kUnknownSampleCount;
                }
            } else if (rd.channel_count > 0) {
                const uint64_t est = uint64_t(size) / (2u * uint64_t(rd.channel_count));
                rd.sample_count = est < kUnknownSampleCount ? uint32_t(est) : kUnknownSampleCount;
            }
        }
    }
    return 0;
}

int open_input(EncoderParams& gfp, FrontEndOptions& opt, SoundReader& rd, const std::string& path) {
    gfp.sample_count = kUnknownSampleCount;
    std::FILE* f = nullptr;
    const bool is_stdin = path == "-";
    if (is_stdin) {
        f = stdin;
    } else {
        f = std::fopen(path.c_str(), "rb");
        if (!f) {
            if (info_allowed(opt)) std::fprintf(stderr, "Could not find \"%s\".\n", path.c_str());
            return -1;
        }
    }
    rd.owns_stream = !is_stdin;
    rd.channel_count = gfp.channel_count;
    rd.input_rate = gfp.input_rate;
    const int r = open_input_stream(opt, rd, f, is_stdin, path);
    if (r < 0) return r;
    gfp.channel_count = rd.channel_count;
    gfp.input_rate = rd.input_rate;
    gfp.sample_count = rd.sample_count;
    return 0;
}

int read_samples_int_frame(const FrontEndOptions& opt, SoundReader& rd, int frame_samples,
                           int32_t left[kMaxFrameSamples], int32_t right[kMaxFrameSamples]) {
    if (frame_samples < 0) frame_samples = 0;
    if (frame_samples > kMaxFrameSamples) frame_samples = kMaxFrameSamples;
    int n = 0;
    if (is_mpeg_input(opt.input_format)) {
        int16_t l16[kMaxFrameSamples], r16[kMaxFrameSamples];
        n = read_mpeg_frame(opt, rd.mpeg, rd.stream, rd.channel_count, rd.input_rate, l16, r16);
        if (n < 0) return -1;
        for (int i = 0; i < n; ++i) {
            left[i] = int32_t(uint32_t(uint16_t(l16[i])) << 16);
            right[i] = rd.channel_count == 2 ? int32_t(uint32_t(uint16_t(r16[i])) << 16) : 0;
        }
    } else {
        int32_t buf[kMaxFrameSamples * 2];
        n = read_pcm(opt, rd, frame_samples, buf);
        if (n < 0) return n;
        if (rd.channel_count == 2) {
            for (int i = 0; i < n; ++i) {
                left[i] = buf[2 * i];
                right[i] = buf[2 * i + 1];
            }
        } else {
            for (int i = 0; i < n; ++i) {
                left[i] = buf[i];
                right[i] = 0;
            }
        }
    }
    if (rd.sample_count != kUnknownSampleCount) rd.samples_read += uint32_t(n);
    return n;
}

int read_samples_short_frame(const FrontEndOptions& opt, SoundReader& rd, int frame_samples,
                             int16_t left[kMaxFrameSamples], int16_t right[kMaxFrameSamples]) {
    if (is_mpeg_input(opt.input_format)) {
        const int n = read_mpeg_frame(opt, rd.mpeg, rd.stream, rd.channel_count, rd.input_rate, left, right);
        if (n < 0) return -1;
        if (rd.channel_count != 2)
            for (int i = 0; i < n; ++i) right[i] = 0;
        if (rd.sample_count != kUnknownSampleCount) rd.samples_read += uint32_t(n);
        return n;
    }
    int32_t l32[kMaxFrameSamples], r32[kMaxFrameSamples];
    const int n = read_samples_int_frame(opt, rd, frame_samples, l32, r32);
    for (int i = 0; i < n; ++i) {
        left[i] = int16_t(l32[i] >> 16);
        right[i] = int16_t(r32[i] >> 16);
    }
    return n;
}

int read_samples_int(EncoderParams& gfp, const FrontEndOptions& opt, SoundReader& rd,
                     int32_t left[kMaxFrameSamples], int32_t right[kMaxFrameSamples]) {
    return read_samples_int_frame(opt, rd, enc_get_samples_per_frame(gfp), left, right);
}

int read_samples_short(EncoderParams& gfp, const FrontEndOptions& opt, SoundReader& rd,
                       int16_t left[kMaxFrameSamples], int16_t right[kMaxFrameSamples]) {
    return read_samples_short_frame(opt, rd, enc_get_samples_per_frame(gfp), left, right);
}

int close_input(const FrontEndOptions& opt, SoundReader& rd) {
    std::FILE* f = rd.stream;
    rd.stream = nullptr;
    if (!f || !rd.owns_stream) return 0;
    rd.owns_stream = false;
    if (std::fclose(f) != 0) {
        if (info_allowed(opt)) std::fprintf(stderr, "Could not close audio input file\n");
        return -2;
    }
    return 0;
}

// --- Stream helpers ---------------------------------------------------------

int fskip(std::FILE* f, long n, int quiet_level) {
    if (n < 0) {
        if (quiet_level <= kQuietInfoMax)
            std::fprintf(stderr,
                         "fskip problem: Mostly the return status of functions is not evaluate so it "
                         "is more secure to polute <stderr>.\n");
        return -1;
    }
    if (n == 0) return 0;
    if (std::fseek(f, n, SEEK_CUR) == 0) return 0;
    uint8_t buf[512];
    while (n > 0) {
        size_t piece = n > 512 ? 512 : size_t(n);
        size_t got = std::fread(buf, 1, piece, f);
        if (got == 0) return -1;
        n -= long(got);
    }
    return 0;
}

namespace {
void read_exact(std::FILE* f, uint8_t* b, size_t n, bool* ok) {
    size_t got = std::fread(b, 1, n, f);
    if (got < n) {
        std::memset(b + got, 0, n - got);
        if (ok) *ok = false;
    }
}
}  // namespace

int read_16_le(std::FILE* f, bool* ok) {
    uint8_t b[2];
    read_exact(f, b, 2, ok);
    return int16_t((b[1] << 8) | b[0]);
}

int read_16_be(std::FILE* f, bool* ok) {
    uint8_t b[2];
    read_exact(f, b, 2, ok);
    return int16_t((b[0] << 8) | b[1]);
}

int32_t read_32_le(std::FILE* f, bool* ok) {
    uint8_t b[4];
    read_exact(f, b, 4, ok);
    return int32_t((uint32_t(b[3]) << 24) | (uint32_t(b[2]) << 16) | (uint32_t(b[1]) << 8) | b[0]);
}

int32_t read_32_be(std::FILE* f, bool* ok) {
    uint8_t b[4];
    read_exact(f, b, 4, ok);
    return int32_t((uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3]);
}

double ieee_extended_to_double(const uint8_t b[10]) {
    const int exponent = ((b[0] & 0x7F) << 8) | b[1];
    const uint32_t hi = (uint32_t(b[2]) << 24) | (uint32_t(b[3]) << 16) | (uint32_t(b[4]) << 8) | b[5];
    const uint32_t lo = (uint32_t(b[6]) << 24) | (uint32_t(b[7]) << 16) | (uint32_t(b[8]) << 8) | b[9];
    double value;
    if (exponent == 0 && hi == 0 && lo == 0)
        value = 0.0;
    else if (exponent == 0x7FFF)
        value = HUGE_VAL;
    else
        value = std::ldexp(double(hi), exponent - 16383 - 31) + std::ldexp(double(lo), exponent - 16383 - 63);
    return (b[0] & 0x80) ? -value : value;
}

double read_ieee_extended(std::FILE* f, bool* ok) {
    uint8_t b[10];
    read_exact(f, b, 10, ok);
    return ieee_extended_to_double(b);
}

void write_16_le(std::FILE* f, int value) {
    const uint8_t b[2] = {uint8_t(value), uint8_t(value >> 8)};
    std::fwrite(b, 1, 2, f);
}

void write_32_le(std::FILE* f, int32_t value) {
    const uint32_t v = uint32_t(value);
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    std::fwrite(b, 1, 4, f);
}

void write_bytes(std::FILE* f, const void* data, size_t n) { std::fwrite(data, 1, n, f); }

void write_bytes_swapped(std::FILE* f, const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = n; i > 0; --i) std::fputc(p[i - 1], f);
}

}  // namespace tuvo::fe
