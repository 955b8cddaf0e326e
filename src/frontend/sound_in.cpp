/*
 * Opens an audio input, picks the reader that fits it and delivers its samples in blocks as
 * 32-bit, float or 16-bit values. open_input sets up the FILE and passes it to open_input_stream,
 * which resets the SoundReader, chooses a container reader, checks the sample rate and may
 * estimate a missing length. The read functions then draw blocks from the chosen reader and
 * convert them to the form asked for, until close_input releases everything. SoundReader carries
 * the state between these calls, so opening has to come before reading. The stream helpers at the
 * end read and write binary fields in either byte order.
 */
#include "frontend/sound_in.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>

#include "frontend/readers/byte_source.h"
#include "frontend/readers/flac.h"
#include "tuvo/encoder.h"

namespace tuvo::fe {

namespace {

// Declared early because close_input calls it ahead of its definition; the unnamed namespaces of
// one source file are the same namespace.
int close_stream(SoundReader& rd);

// The readers chosen by the first four bytes of a stream.
const ContainerReader* const kProbedReaders[] = {&kWaveReader, &kAiffReader, &kFlacReader};

// Reads the signature and opens the reader it names. Returns 1 (opened),
// 0 (read the stream as raw PCM) or a fatal value.
int open_by_signature(FrontEndOptions& opt, SoundReader& rd, const std::string& path) {
    const long start = std::ftell(rd.stream);
    // Seeking to the current position moves nothing but shows whether the stream can go back. A
    // pipe cannot, so the bytes read from it during identification are recorded for replay.
    const bool seekable = start >= 0 && std::fseek(rd.stream, start, SEEK_SET) == 0;
    rd.recording = !seekable;
    HeaderReader h{rd};
    const uint32_t magic = h.u32be();
    // A failing read is no reason to take the stream for headerless PCM.
    if (!h.ok && std::ferror(rd.stream)) {
        input_error(path, "could not be read");
        return -1;
    }
    rd.signature = magic;
    int r = 0;
    for (const ContainerReader* reader : kProbedReaders) {
        // A stream shorter than four bytes matches no reader and ends up as raw PCM. The first
        // reader whose probe matches decides alone: if its open returns 0, the stream becomes raw
        // and no other reader is tried.
        if (!h.ok || !reader->probe(magic)) continue;
        r = reader->open(opt, rd, path);
        if (r > 0) rd.container = reader;
        break;
    }
    if (r < 0) return r;
    rd.recording = false;
    if (r > 0) {
        rd.replay.clear();
        return 1;
    }
    // As raw PCM the signature bytes are samples too, so they must be read again: a file is
    // rewound and its recording dropped, while a pipe keeps the recording.
    if (seekable) {
        std::fseek(rd.stream, start, SEEK_SET);
        rd.replay.clear();
    }
    rd.replay_pos = 0;  // a pipe replays what identification consumed
    // Identifying a very short input can hit the end of the stream; the end-of-file mark must not
    // carry over to the raw reader.
    std::clearerr(rd.stream);
    return 0;
}

// The sample count of a stream whose header gives none, from its size.
void estimate_length(const FrontEndOptions& opt, SoundReader& rd) {
    const int64_t size = stream_size(rd.stream);
    if (size < 0) return;
    if (is_mpeg_input(opt.input_format)) {
        if (rd.mpeg.bitrate > 0) {
            // The bitrate is in kbit/s: 4,000,000 bytes at 128 are 32,000,000 bits or 250 s, which
            // at 44100 Hz gives 11,025,000 samples.
            const double est = double(size) * 8.0 / (double(rd.mpeg.bitrate) * 1000.0) * rd.input_rate;
            // The range is tested while the value is still a double, since converting one that
            // does not fit an integer is undefined. An estimate out of range leaves the length
            // unknown.
            if (est >= 0 && est < double(kUnknownSampleCount)) rd.sample_count = uint64_t(est);
        }
    } else if (rd.channel_count > 0) {
        const uint64_t est = uint64_t(size) / (2u * uint64_t(rd.channel_count));
        if (est < kUnknownSampleCount) rd.sample_count = est;
    }
}

// A fresh reader state for `stream`, with the raw-input defaults of opt.
void start_reading(const FrontEndOptions& opt, SoundReader& rd, std::FILE* stream, bool is_stdin) {
    // channel_count, input_rate, owns_stream and mpeg are deliberately not reset here: open_input
    // fills them in before this runs.
    rd.samples_read = 0;
    rd.count_exactly = false;
    rd.float_samples = false;
    rd.container = nullptr;
    rd.pcm = PcmLayout{};
    rd.pcm.bits = opt.raw_bitwidth;
    rd.pcm.big_endian = !opt.swap_bytes;
    rd.sample_count = kUnknownLength;
    rd.signature = 0;
    rd.declared_rate = 0.0;
    rd.warned_nonfinite = false;
    rd.flac.reset();
    rd.tags = InputTags{};
    rd.stream = stream;
    rd.is_stdin = is_stdin;
    rd.replay.clear();
    rd.replay_pos = 0;
    rd.recording = false;
    rd.replay_full = false;
}

// Is the input's rate one the encoder takes? Prints the error when not.
bool rate_accepted(SoundReader& rd, const std::string& path) {
    // Raw and MPEG input have no header rate of their own to report.
    if (rd.container == &kRawReader || rd.container == &kMpegReader) rd.declared_rate = rd.input_rate;
    // A NaN rate fails both comparisons and is therefore refused like one out of range.
    if (rd.declared_rate >= kMinInputRate && rd.declared_rate <= kMaxInputRate) return true;
    input_error(path, "%s a sample rate of %.10g Hz; only %d to %d Hz can be encoded",
                rd.container == &kRawReader ? "is read as raw PCM (-r, -s) with" : "has", rd.declared_rate,
                kMinInputRate, kMaxInputRate);
    return false;
}

// float -> left-justified 32-bit, saturating.
int32_t float_to_int32(float v) {
    // Float samples use the 16-bit scale, so 1.0 becomes 65536 and 32767.0 becomes 2147418112.
    const double scaled = double(v) * 65536.0;
    // The negated test also catches NaN, which becomes silence; -32768.0 and anything below give
    // INT32_MIN.
    if (!(scaled > -2147483648.0)) return scaled != scaled ? 0 : INT32_MIN;
    // 32768.0 scales to 2147483648, one more than fits, and is clamped. What passes both tests
    // rounds to a value within int32_t.
    if (scaled >= 2147483647.0) return INT32_MAX;
    return int32_t(std::lrint(scaled));
}

// Counts a block read (n samples per channel, or a fatal value); returns n.
int counted(SoundReader& rd, int n) {
    // Fatal values and the end of input are passed through uncounted, and with an unknown length
    // samples_read is left alone.
    if (n > 0 && rd.sample_count != kUnknownLength) rd.samples_read += uint64_t(n);
    return n;
}

// One block from the reader in the form it delivers.
int read_block(const FrontEndOptions& opt, SoundReader& rd, int frame_samples, const SampleTarget& out) {
    if (frame_samples < 0) frame_samples = 0;
    // The callers' arrays hold kMaxFrameSamples per channel, so a larger request is cut down
    // before the reader sees it.
    if (frame_samples > kMaxFrameSamples) frame_samples = kMaxFrameSamples;
    if (!rd.container) return 0;
    return counted(rd, rd.container->read(opt, rd, frame_samples, out));
}

}  // namespace

// ---------------------------------------------------------------------------

InputFormat detect_format_by_name(const std::string& path) {
    // Only the last four characters count, so "x.flac" and "x.aiff" come out as unknown and are
    // left to the signature check.
    if (path.size() < 4) return InputFormat::unknown;
    std::string ext = path.substr(path.size() - 4);
    // The cast matters for bytes above 0x7F: tolower is undefined for negative values other than
    // EOF.
    for (char& ch : ext) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (ext == ".mpg" || ext == ".mp1") return InputFormat::mp1;
    if (ext == ".mp2") return InputFormat::mp2;
    if (ext == ".mp3") return InputFormat::mp3;
    if (ext == ".wav") return InputFormat::wave;
    if (ext == ".aif") return InputFormat::aiff;
    if (ext == ".raw") return InputFormat::raw;
    return InputFormat::unknown;
}

// Only the MPEG, ogg and raw settings are taken at their word. Any other format, wave and aiff
// included, is settled by the signature, so a file named .wav that holds FLAC opens as FLAC.
int open_input_stream(FrontEndOptions& opt, SoundReader& rd, std::FILE* stream, bool is_stdin,
                      const std::string& path) {
    start_reading(opt, rd, stream, is_stdin);
    if (is_mpeg_input(opt.input_format)) {
        const int r = kMpegReader.open(opt, rd, path);
        if (r < 0) return r;
        rd.container = &kMpegReader;
    } else if (opt.input_format == InputFormat::ogg) {
        std::fprintf(stderr, "sorry, vorbis support in TUVO is deprecated.\n");
        return -1;
    } else {
        const int r = opt.input_format == InputFormat::raw ? 0 : open_by_signature(opt, rd, path);
        if (r < 0) return r;
        if (r == 0) {
            kRawReader.open(opt, rd, path);
            rd.container = &kRawReader;
        }
    }
    if (!rate_accepted(rd, path)) return -1;
    // The formulas in estimate_length are meant for raw PCM and MPEG frames; another container
    // whose header gives no length keeps kUnknownLength.
    const bool estimated = rd.container == &kRawReader || rd.container == &kMpegReader;
    if (rd.sample_count == kUnknownLength && !is_stdin && estimated) estimate_length(opt, rd);
    return 0;
}

int open_input(EncoderParams& gfp, FrontEndOptions& opt, SoundReader& rd, const std::string& path) {
    // Set first, so that a failed open leaves the count unknown rather than at an earlier value.
    gfp.sample_count = kUnknownSampleCount;
    std::FILE* f = nullptr;
    const bool is_stdin = path == "-";
    if (is_stdin) {
        f = stdin;
    } else {
        f = std::fopen(path.c_str(), "rb");
        if (!f) {
            std::fprintf(stderr, "Could not find \"%s\".\n", path.c_str());
            return -1;
        }
    }
    rd.owns_stream = !is_stdin;
    rd.channel_count = gfp.channel_count;
    rd.input_rate = gfp.input_rate;
    // Decoding an input of unknown kind (standard input, an unknown extension):
    // its content says whether it is MPEG audio; nothing else is decoded.
    if (enc_get_decode_requested(gfp) && opt.input_format == InputFormat::unknown &&
        !identify_mpeg_input(opt, rd.mpeg, f)) {
        rd.mpeg.pending.clear();
        input_error(path, "is not MPEG audio: no ID3v2 tag and no frame header that the next one confirms");
        // rd.stream is assigned only later, in start_reading, so this path closes the file itself.
        // After a failure in open_input_stream rd does hold the file, and close_input can release
        // it.
        if (rd.owns_stream) std::fclose(f);
        return -1;
    }
    const int r = open_input_stream(opt, rd, f, is_stdin, path);
    if (r < 0) return r;
    // An encode takes what the first encoder took; a decode drops the lead itself.
    if (rd.container == &kMpegReader && !enc_get_decode_requested(gfp))
        rd.mpeg.lead_to_drop =
            mpeg_lead_samples(opt.input_format, opt.input_enc_delay, opt.mp3_delay_set ? opt.mp3_delay : 0);
    // Copied back because the reader may have replaced the defaults handed to it above with what
    // the stream declares.
    gfp.channel_count = rd.channel_count;
    gfp.input_rate = rd.input_rate;
    // The 64-bit count is narrowed to 32 bits here; one that would reach the unknown marker is
    // reported as unknown instead of wrapping.
    gfp.sample_count = rd.sample_count < kUnknownSampleCount ? uint32_t(rd.sample_count) : kUnknownSampleCount;
    apply_input_tags(gfp, rd.tags);
    return 0;
}

// This and read_samples_float_frame call each other, but each does so only when the reader
// delivers the other form, so the detour is one call deep. A result of 0 or below skips the
// conversion and is returned as it is.
int read_samples_int_frame(const FrontEndOptions& opt, SoundReader& rd, int frame_samples,
                           int32_t left[kMaxFrameSamples], int32_t right[kMaxFrameSamples]) {
    int n = 0;
    if (reader_delivers_float(rd)) {
        float fl[kMaxFrameSamples], fr[kMaxFrameSamples];
        n = read_samples_float_frame(opt, rd, frame_samples, fl, fr);
        for (int i = 0; i < n; ++i) {
            left[i] = float_to_int32(fl[i]);
            right[i] = float_to_int32(fr[i]);
        }
        return n;
    }
    SampleTarget out;
    out.ints[0] = left;
    out.ints[1] = right;
    n = read_block(opt, rd, frame_samples, out);
    // With mono input the right channel is silenced, so callers never see leftover array contents.
    if (n > 0 && rd.channel_count != 2) std::fill(right, right + n, 0);
    return n;
}

int read_samples_float_frame(const FrontEndOptions& opt, SoundReader& rd, int frame_samples,
                             float left[kMaxFrameSamples], float right[kMaxFrameSamples]) {
    if (!reader_delivers_float(rd)) {
        int32_t l32[kMaxFrameSamples], r32[kMaxFrameSamples];
        const int n = read_samples_int_frame(opt, rd, frame_samples, l32, r32);
        for (int i = 0; i < n; ++i) {
            // The inverse of float_to_int32: 65536 becomes 1.0. The product is formed in double,
            // which holds any 32-bit value exactly, and is rounded once on the way to float.
            left[i] = float(l32[i] * (1.0 / 65536.0));
            right[i] = float(r32[i] * (1.0 / 65536.0));
        }
        return n;
    }
    SampleTarget out;
    out.floats[0] = left;
    out.floats[1] = right;
    const int n = read_block(opt, rd, frame_samples, out);
    if (n > 0 && rd.channel_count != 2) std::fill(right, right + n, 0.0f);
    return n;
}

int read_samples_short_frame(const FrontEndOptions& opt, SoundReader& rd, int frame_samples,
                             int16_t left[kMaxFrameSamples], int16_t right[kMaxFrameSamples]) {
    // Decoded frames are 16-bit already: no detour through the 32-bit form.
    if (rd.container == &kMpegReader) {
        // This path bypasses read_block, so the block has to be counted here. frame_samples plays
        // no part in it.
        const int n = counted(rd, read_mpeg_samples(opt, rd, left, right));
        if (n > 0 && rd.channel_count != 2) std::fill(right, right + n, int16_t{0});
        return n;
    }
    int32_t l32[kMaxFrameSamples], r32[kMaxFrameSamples];
    const int n = read_samples_int_frame(opt, rd, frame_samples, l32, r32);
    for (int i = 0; i < n; ++i) {
        // Keeps the upper 16 bits without rounding: 0x7FFFFFFF gives 32767, and -1 stays -1.
        left[i] = int16_t(l32[i] >> 16);
        right[i] = int16_t(r32[i] >> 16);
    }
    return n;
}

bool reader_delivers_float(const SoundReader& rd) { return rd.float_samples; }

int read_samples_int(EncoderParams& gfp, const FrontEndOptions& opt, SoundReader& rd,
                     int32_t left[kMaxFrameSamples], int32_t right[kMaxFrameSamples]) {
    return read_samples_int_frame(opt, rd, enc_get_samples_per_frame(gfp), left, right);
}

int read_samples_float(EncoderParams& gfp, const FrontEndOptions& opt, SoundReader& rd,
                       float left[kMaxFrameSamples], float right[kMaxFrameSamples]) {
    return read_samples_float_frame(opt, rd, enc_get_samples_per_frame(gfp), left, right);
}

int read_samples_short(EncoderParams& gfp, const FrontEndOptions& opt, SoundReader& rd,
                       int16_t left[kMaxFrameSamples], int16_t right[kMaxFrameSamples]) {
    return read_samples_short_frame(opt, rd, enc_get_samples_per_frame(gfp), left, right);
}

int close_input(const FrontEndOptions& opt, SoundReader& rd) {
    // Must run before rd.flac is reset and the stream closed, as it works on rd with both still in
    // place. Its status is returned unless closing fails, which takes precedence.
    const int stream_status = finish_flac(opt, rd);
    rd.flac.reset();
    const int close_status = close_stream(rd);
    return close_status < 0 ? close_status : stream_status;
}

namespace {
int close_stream(SoundReader& rd) {
    std::FILE* f = rd.stream;
    // Cleared before anything can fail, so a second call finds no stream and returns 0. Standard
    // input is let go without being closed.
    rd.stream = nullptr;
    if (!f || !rd.owns_stream) return 0;
    rd.owns_stream = false;
    if (std::fclose(f) != 0) {
        std::fprintf(stderr, "Could not close audio input file\n");
        return -2;
    }
    return 0;
}
}  // namespace

// --- Stream helpers ---------------------------------------------------------

int fskip(std::FILE* f, long n, int quiet_level) {
    // The lambda captures nothing; the FILE reaches it through the source argument, which is why f
    // is passed twice.
    auto read = [](void* source, uint8_t* buf, size_t len) { return std::fread(buf, 1, len, static_cast<std::FILE*>(source)); };
    return skip_bytes(f, n, quiet_level, true, read, f);
}

namespace {
// Missing bytes are zeroed so that callers decode defined data. The flag is only ever cleared, so
// a caller can set it to true once and test it after a whole run of reads.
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
    // The cast restores the sign: the bytes 00 80 give -32768, not 32768.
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
    // Each byte is widened to unsigned before shifting, because a top byte of 0x80 or more would
    // overflow a signed int.
    return int32_t((uint32_t(b[3]) << 24) | (uint32_t(b[2]) << 16) | (uint32_t(b[1]) << 8) | b[0]);
}

int32_t read_32_be(std::FILE* f, bool* ok) {
    uint8_t b[4];
    read_exact(f, b, 4, ok);
    return int32_t((uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3]);
}

// The format has a sign bit, a 15-bit exponent with bias 16383 and a 64-bit mantissa whose integer
// bit is stored. For 44100 the exponent is 0x400E and hi is 0xAC440000; scaling hi by 2^(16398 -
// 16383 - 31), or 2^-16, gives 0xAC44, which is 44100.
double ieee_extended_to_double(const uint8_t b[10]) {
    const int exponent = ((b[0] & 0x7F) << 8) | b[1];
    const uint32_t hi = (uint32_t(b[2]) << 24) | (uint32_t(b[3]) << 16) | (uint32_t(b[4]) << 8) | b[5];
    const uint32_t lo = (uint32_t(b[6]) << 24) | (uint32_t(b[7]) << 16) | (uint32_t(b[8]) << 8) | b[9];
    // An exponent of all ones means infinity or NaN. The stored integer bit is masked out of that
    // test, so only a nonzero fraction makes a NaN.
    double value;
    if (exponent == 0 && hi == 0 && lo == 0)
        value = 0.0;
    else if (exponent == 0x7FFF)
        value = ((hi & 0x7FFFFFFFu) | lo) ? std::nan("") : HUGE_VAL;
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
    // Only the low 16 bits are written, so signed and unsigned values both work: -2 and 65534 each
    // give FE FF.
    const uint8_t b[2] = {uint8_t(value), uint8_t(value >> 8)};
    std::fwrite(b, 1, 2, f);
}

void write_32_le(std::FILE* f, int32_t value) {
    const uint32_t v = uint32_t(value);
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    std::fwrite(b, 1, 4, f);
}

void write_bytes(std::FILE* f, const void* data, size_t n) { std::fwrite(data, 1, n, f); }

// Reverses the whole run of n bytes, so n should be the size of a single value; an array passed in
// one call would also have its elements in reverse order.
void write_bytes_swapped(std::FILE* f, const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = n; i > 0; --i) std::fputc(p[i - 1], f);
}

}  // namespace tuvo::fe
