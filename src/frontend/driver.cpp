#include "frontend/driver.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "frontend/batch.h"
#include "frontend/cover_art.h"
#include "frontend/help.h"
#include "frontend/mpeg_in.h"
#include "frontend/options.h"
#include "frontend/progress.h"
#include "frontend/segments.h"
#include "frontend/signals.h"
#include "frontend/verify.h"
#include "frontend/sound_in.h"
#include "frontend/wav_out.h"
#include "tuvo/encoder.h"

namespace tuvo::fe {

namespace {

constexpr int kMp3BufferSize = 16384;
// The output buffer grows while the encoder has more bytes ready than fit
// (a large ID3v2 tag comes out with the first frames), up to this size.
constexpr size_t kMp3BufferLimit = size_t{1} << 28;

bool info_allowed(const FrontEndOptions& opt) { return opt.quiet_level <= kQuietInfoMax; }
bool progress_allowed(const FrontEndOptions& opt) { return opt.quiet_level <= kQuietProgressMax; }

const char* shown_input(const std::string& path) { return path == "-" ? "<stdin>" : path.c_str(); }
const char* shown_output(const std::string& path) { return path == "-" ? "<stdout>" : path.c_str(); }

bool is_vbr(int rate_mode) { return rate_mode == kVbrMt || rate_mode == kVbrRh || rate_mode == kVbrMtrh; }

const char* mode_name(int ms_forced, int mode) {
    static const char* const kNames[2][4] = {
        {"stereo", "j-stereo", "dual-ch", "single-ch"},
        {"stereo", "force-ms", "dual-ch", "single-ch"},
    };
    if (mode < 0 || mode > 3) return "unknown";
    return kNames[ms_forced ? 1 : 0][mode];
}

// Both "Encoding ..." paths print negative library results the same way.
int report_encode_error(int r) {
    if (r == -1) std::fprintf(stderr, "mp3 buffer is not big enough... \n");
    else std::fprintf(stderr, "mp3 internal error:  error code=%i\n", r);
    return 1;
}

void draw_progress(EncoderParams& gfp, const FrontEndOptions& opt) {
    histogram_jump_back();
    progress_line(enc_get_output_rate(gfp), enc_get_frames_encoded(gfp), enc_get_total_frames_estimate(gfp),
                  enc_get_samples_per_frame(gfp));
    if (opt.show_histogram) histogram_display(gfp);
}

void set_up_histogram(EncoderParams& gfp, FrontEndOptions& opt) {
    if (opt.show_histogram) {
        if (histogram_init(gfp, enc_get_min_bitrate_kbps(gfp), enc_get_max_bitrate_kbps(gfp)) != 0)
            opt.show_histogram = false;
    }
    if (!opt.show_histogram) histogram_init(gfp, 128, 128);
}

void print_encoding_lines(EncoderParams& gfp, const std::string& in_path, const std::string& out_path) {
    enc_print_config(gfp);
    std::fprintf(stderr, "Encoding %s%s to %s\n", shown_input(in_path),
                 in_path.size() + out_path.size() > 65 ? "\n     " : "", shown_output(out_path));
    std::fprintf(stderr, "Encoding as %g kHz ", enc_get_output_rate(gfp) * 0.001);
    const int rate_mode = enc_get_rate_mode(gfp);
    if (is_vbr(rate_mode)) std::fprintf(stderr, "VBR(q=%i)", enc_get_vbr_level(gfp));
    else if (rate_mode == kAbr) std::fprintf(stderr, "average %d kbps", enc_get_abr_target_kbps(gfp));
    else std::fprintf(stderr, "%3d kbps", enc_get_bitrate_kbps(gfp));
    const double ratio = static_cast<double>(enc_get_comp_ratio(gfp));
    const double shown_ratio = std::trunc(ratio * 10.0 + 0.5) * 0.1;
    std::fprintf(stderr, " %s MPEG-%u%s Layer III (%s%gx) qval=%i\n",
                 mode_name(enc_get_ms_forced(gfp), enc_get_mode(gfp)), static_cast<unsigned>(2 - enc_get_version(gfp)),
                 enc_get_output_rate(gfp) < 16000 ? ".5" : "", is_vbr(rate_mode) ? "ca. " : "", shown_ratio,
                 enc_get_quality(gfp));
}

// Runs an encoder call, growing `buf` while the call says it has no room.
template <class Call>
int encode_with_room(std::vector<uint8_t>& buf, Call call) {
    for (;;) {
        const int r = call(buf.data(), static_cast<int>(buf.size()));
        if (r != -1 || buf.size() * 2 > kMp3BufferLimit) return r;
        buf.resize(buf.size() * 2);
    }
}

// The writes that follow an encoder call; false when the output refused bytes.
bool write_all(std::FILE* out, const uint8_t* data, int n) {
    if (n <= 0) return true;
    return std::fwrite(data, 1, static_cast<size_t>(n), out) == static_cast<size_t>(n);
}

void report_same_file() { std::fprintf(stderr, "Input file and Output file are the same. Abort.\n"); }

// One file's output name, the identity checks and both opens. Returns 0 or
// the exit status of the failure.
int open_files(EncoderParams& gfp, FrontEndOptions& opt, SoundReader& rd, const std::string& in_path,
               const std::string& out_path, std::FILE** out) {
    if (out_path != "-" && out_path == in_path) {
        report_same_file();
        return -1;
    }
    const int r = open_input(gfp, opt, rd, in_path);
    if (r < 0) return -r;
    if (const int refused = check_output_path(rd, out_path, enc_get_decode_requested(gfp) != 0); refused != 0) {
        close_input(opt, rd);
        return refused;
    }
    *out = open_output(out_path, enc_get_decode_requested(gfp) != 0);
    if (!*out) {
        std::fprintf(stderr, "Can't init outfile '%s'\n", out_path.c_str());
        close_input(opt, rd);
        return -1;
    }
    return 0;
}

// Tag, report and closing of one file's output; *write_failed tells whether
// the output stream lost bytes (buffered writes fail only when the stream is
// flushed). After a failed encode (`encoded` false) or write the error is
// the only report.
void finish_output(EncoderParams& gfp, const FrontEndOptions& opt, std::FILE* out, bool encoded, bool* write_failed) {
    enc_write_info_tag(gfp, out);
    bool failed = std::fflush(out) != 0 || std::ferror(out) != 0;
    if (encoded && !failed && progress_allowed(opt)) {
        // With the MP3 stream on standard output the reports must not go there.
        std::FILE* report = out == stdout ? stderr : stdout;
        if (enc_get_info_tag_enabled(gfp)) std::fputs("Writing TUVO Tag...", report);
        print_end_report(gfp, opt, report);
    }
    if (out != stdout) failed = std::fclose(out) != 0 || failed;
    *write_failed = failed;
}

// finish_output, then the input's close. Returns 0 or the exit status of a
// fatal close.
int finish_file(EncoderParams& gfp, FrontEndOptions& opt, SoundReader& rd, std::FILE* out, bool encoded,
                bool* write_failed) {
    finish_output(gfp, opt, out, encoded, write_failed);
    const int r = close_input(opt, rd);
    return r < 0 ? -r : 0;
}

// TUVOOPT first, then the command line. Returns the parser's result; a
// tuning file that cannot be opened ends the process abnormally.
int parse_settings(EncoderParams& gfp, FrontEndOptions& opt, int argc, const char* const* argv, int* nogap_count) {
    if (const char* env = std::getenv("TUVOOPT"); env && env[0] != '\0') {
        if (parse_env_options(gfp, opt, env) == kParseFatal) std::abort();
    }
    const int parsed = parse_arguments(gfp, opt, argc, argv, kMaxNogapFiles, nogap_count);
    if (parsed == kParseFatal) std::abort();
    return parsed;
}

// Settings that read files of their own (the --ti picture). Returns 0, or 1
// after the loader's message.
int load_setting_files(EncoderParams& gfp, const FrontEndOptions& opt) {
    if (!opt.cover_art_path.empty() && load_cover_art(gfp, opt.cover_art_path) != 0) return 1;
    return 0;
}

// Opens both files and configures the encoder for them. Returns 0, or the
// exit status of the failure with both files closed.
int start_file(EncoderParams& gfp, FrontEndOptions& opt, SoundReader& rd, const std::string& in_path,
               const std::string& out_path, std::FILE** out) {
    if (const int r = open_files(gfp, opt, rd, in_path, out_path, out); r != 0) return r;
    if (const int r = enc_init_params(gfp); r < 0) {
        if (r == -1) print_rate_table(stderr);
        std::fprintf(stderr, "fatal error during initialization\n");
        if (*out != stdout) std::fclose(*out);
        close_input(opt, rd);
        return r;
    }
    if (opt.quiet_level > 0) opt.show_histogram = false;
    return 0;
}

// "V2 189 kbps", "ABR 160 kbps", "128 kbps": the settings of a finished encode.
std::string settings_label(const EncoderParams& gfp, double seconds, long long bytes) {
    const int average = seconds > 0 ? static_cast<int>(std::lround(static_cast<double>(bytes) * 8.0 / seconds / 1000.0)) : 0;
    char text[48];
    const int rate_mode = enc_get_rate_mode(gfp);
    if (is_vbr(rate_mode)) std::snprintf(text, sizeof text, "V%d %d kbps", enc_get_vbr_level(gfp), average);
    else if (rate_mode == kAbr) std::snprintf(text, sizeof text, "ABR %d kbps", average);
    else std::snprintf(text, sizeof text, "%d kbps", enc_get_bitrate_kbps(gfp));
    return text;
}

std::unique_ptr<StreamVerifier> make_verifier(const EncoderParams& gfp, const FrontEndOptions& opt) {
    return opt.verify ? std::make_unique<StreamVerifier>(gfp) : nullptr;
}

// The verdict of --verify on a run that went well so far: its line, and 1
// when the check failed.
int report_verified(StreamVerifier* verifier, int frames_encoded, const FrontEndOptions& opt, int status) {
    if (!verifier || status != 0) return status;
    const VerifyResult result = verifier->finish(frames_encoded);
    if (!result.ok || info_allowed(opt)) std::fprintf(stderr, "%s\n", verify_text(result).c_str());
    return result.ok ? 0 : 1;
}

// "  SNR 23.4 dB" after a passed --verify.
std::string verified_label(const VerifyResult& v) {
    if (!v.compared) return "  verified (resampled)";
    if (v.silent) return "  verified (silence)";
    char text[32];
    std::snprintf(text, sizeof text, "  SNR %.1f dB", v.snr_db);
    return text;
}

long long file_size(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// After a run that a stop signal cut short: a note, and 128 + the signal
// unless the run failed anyway.
int stopped_status(const FrontEndOptions& opt, const std::string& out_path, int status) {
    const int signal_number = stop_signal();
    if (signal_number == 0 || status != 0) return status;
    if (info_allowed(opt))
        std::fprintf(stderr, "\nStopped by signal %d: %s holds what was done before it.\n", signal_number,
                     shown_output(out_path));
    return stop_status(signal_number);
}

// A write error that only showed when the output was closed.
int late_write_error(int status) {
    if (status != 0) return status;  // already reported
    std::fprintf(stderr, "Error writing mp3 output \n");
    return 1;
}

}  // namespace

void discard_encoder(EncoderParams* gfp) {
    if (!gfp) return;
    if (enc_close(*gfp) == 0) return;
    if (gfp->handle_tuning_table[0]) {
        std::fclose(gfp->handle_tuning_table[0]);
        gfp->handle_tuning_table[0] = nullptr;
    }
    if (gfp->owned_by_create) delete gfp;
}

// A run's encoder, freed on every way out of the run, an exception included.
class OwnedEncoder {
public:
    explicit OwnedEncoder(EncoderParams* gfp) : gfp_(gfp) {}
    ~OwnedEncoder() { reset(); }
    OwnedEncoder(const OwnedEncoder&) = delete;
    OwnedEncoder& operator=(const OwnedEncoder&) = delete;
    void reset() {
        discard_encoder(gfp_);
        gfp_ = nullptr;
    }

private:
    EncoderParams* gfp_;
};

const char* pcm_container_of(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return nullptr;
    char head[12] = {};
    const size_t got = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    const auto at = [&](size_t offset, const char* tag) {
        return got >= offset + 4 && std::memcmp(head + offset, tag, 4) == 0;
    };
    if ((at(0, "RIFF") || at(0, "RF64")) && at(8, "WAVE")) return "WAVE";
    if (at(0, "FORM") && (at(8, "AIFF") || at(8, "AIFC"))) return "AIFF";
    if (at(0, "fLaC")) return "FLAC";
    return nullptr;
}

bool is_open_input(const SoundReader& rd, const std::string& path) {
    if (!rd.stream) return false;
    struct stat in{}, out{};
    if (::fstat(::fileno(rd.stream), &in) != 0 || !S_ISREG(in.st_mode)) return false;
    return ::stat(path.c_str(), &out) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

int check_output_path(const SoundReader& rd, const std::string& out_path, bool decoding) {
    if (out_path == "-") return 0;
    if (is_open_input(rd, out_path)) {
        report_same_file();
        return -1;
    }
    if (decoding) return 0;
    if (const char* kind = pcm_container_of(out_path)) {
        std::fprintf(stderr,
                     "Refusing to overwrite '%s': it is a %s sound file, not MP3 output.\n"
                     "Name a different output file, or remove '%s' first if it is not needed.\n",
                     out_path.c_str(), kind, out_path.c_str());
        return 1;
    }
    return 0;
}

std::FILE* open_output(const std::string& path, bool /*decode_only*/) {
    if (path == "-") return stdout;  // POSIX streams make no text/binary distinction
    return std::fopen(path.c_str(), "wb+");
}

void announce_encode(EncoderParams& gfp, const FrontEndOptions& opt, const std::string& in_path,
                     const std::string& out_path) {
    if (!info_allowed(opt)) return;
    print_encoding_lines(gfp, in_path, out_path);
    if (opt.quiet_level <= kQuietInternalsMax) enc_print_internals(gfp);
    std::fflush(stderr);
}

int encode_file(EncoderParams& gfp, FrontEndOptions& opt, SoundReader& rd, std::FILE* out, bool nogap_continues,
                const std::string& in_path, const std::string& out_path, StreamVerifier* verifier) {
    announce_encode(gfp, opt, in_path, out_path);
    return encode_stream(gfp, opt, rd, out, nogap_continues, verifier);
}

namespace {

// Reads and encodes blocks into `out` until the input ends (*input_ended) or a
// stop signal comes, or (`until_taken` >= 0) the encoder has taken input for
// that many frames. Returns 0, 1 after a reported error, or the reader's
// fatal value.
int feed_encoder(EncoderParams& gfp, FrontEndOptions& opt, SoundReader& rd, std::FILE* out, StreamVerifier* verifier,
                 int until_taken, bool* input_ended) {
    // Float input (float files, downmixed channels) keeps its precision on
    // the float path; everything else takes the integer one.
    const bool floats = reader_delivers_float(rd);
    int32_t left[kMaxFrameSamples], right[kMaxFrameSamples];
    float left_f[kMaxFrameSamples], right_f[kMaxFrameSamples];
    std::vector<uint8_t> mp3(kMp3BufferSize);
    int n = 0;
    do {
        n = floats ? read_samples_float(gfp, opt, rd, left_f, right_f) : read_samples_int(gfp, opt, rd, left, right);
        if (n < 0) return n;
        if (verifier) {
            if (floats) verifier->add_input(left_f, right_f, n);
            else verifier->add_input(left, right, n);
        }
        if (progress_allowed(opt)) {
            if (opt.update_interval > 0) progress_timed_update(gfp, opt);
            else if (enc_get_frames_encoded(gfp) % 50 == 0) draw_progress(gfp, opt);
        }
        const int bytes = encode_with_room(mp3, [&](uint8_t* buf, int size) {
            return floats ? enc_encode_buffer_float(gfp, left_f, right_f, n, buf, size)
                          : enc_encode_buffer_int32(gfp, left, right, n, buf, size);
        });
        if (bytes < 0) return report_encode_error(bytes);
        if (verifier) verifier->add_output(mp3.data(), bytes);
        if (!write_all(out, mp3.data(), bytes)) {
            std::fprintf(stderr, "Error writing mp3 output \n");
            return 1;
        }
    } while (n != 0 && stop_signal() == 0 && !(until_taken >= 0 && enc_get_frames_taken(gfp) >= until_taken));
    *input_ended = n == 0;
    return 0;
}

// The end of a file's stream (the gapless flush while the stream goes on in
// the next file) and the progress display's last line.
int flush_encoder(EncoderParams& gfp, const FrontEndOptions& opt, std::FILE* out, bool nogap_continues,
                  StreamVerifier* verifier) {
    std::vector<uint8_t> mp3(kMp3BufferSize);
    const int bytes = encode_with_room(mp3, [&](uint8_t* buf, int size) {
        return nogap_continues ? enc_encode_flush_nogap(gfp, buf, size) : enc_encode_flush(gfp, buf, size);
    });
    if (bytes < 0) return report_encode_error(bytes);

    if (progress_allowed(opt)) {
        draw_progress(gfp, opt);
        histogram_flush();
        progress_finish();
    }
    write_all(out, mp3.data(), bytes);
    if (verifier) verifier->add_output(mp3.data(), bytes);
    return 0;
}

}  // namespace

int encode_stream(EncoderParams& gfp, FrontEndOptions& opt, SoundReader& rd, std::FILE* out, bool nogap_continues,
                  StreamVerifier* verifier) {
    bool ended = false;
    if (const int r = feed_encoder(gfp, opt, rd, out, verifier, -1, &ended); r != 0) return r;
    return flush_encoder(gfp, opt, out, nogap_continues, verifier);
}

int64_t decode_frame_total(const SoundReader& rd, bool mpeg, uint32_t pcm_samples, int samples_per_frame) {
    if (mpeg) {
        // The info tag counts frames; its sample count may be capped.
        if (rd.mpeg.total_frames > 0) return rd.mpeg.total_frames;
        return rd.mpeg.total_samples < 0 ? -1 : rd.mpeg.total_samples / samples_per_frame;
    }
    if (pcm_samples == kUnknownSampleCount) return -1;
    return static_cast<int64_t>(pcm_samples) / samples_per_frame;
}

int decode_file(EncoderParams& gfp, FrontEndOptions& opt, SoundReader& rd, std::FILE* out, int skip_samples,
                const std::string& in_path, const std::string& out_path, bool announce) {
    const int channels = enc_get_channel_count(gfp);
    const int input_rate = enc_get_input_rate(gfp);
    const bool info = announce && info_allowed(opt);
    if (info)
        std::fprintf(stderr, "\rinput:  %s%s(%g kHz, %i channel%s, ", shown_input(in_path),
                     in_path.size() > 26 ? "\n\t" : "  ", input_rate * 0.001, channels, channels == 1 ? "" : "s");

    long skip = 0;  // the decode's lead: not the encoder's input
    int samples_per_frame = 1152;
    const char* layer = nullptr;
    switch (opt.input_format) {
        case InputFormat::raw:
            if (info) std::fputs("raw PCM data", stderr);
            break;
        case InputFormat::wave:
            if (info) std::fputs("Microsoft WAVE", stderr);
            break;
        case InputFormat::aiff:
            if (info) std::fputs("SGI/Apple AIFF", stderr);
            break;
        case InputFormat::mp1:
        case InputFormat::mp2: layer = opt.input_format == InputFormat::mp1 ? "I" : "II"; break;
        case InputFormat::mp3: layer = "III"; break;
        default:
            if (info) std::fputs("unknown", stderr);
            break;
    }
    if (layer) {
        if (rd.mpeg.samples_per_frame > 0) samples_per_frame = rd.mpeg.samples_per_frame;
        if (info)
            std::fprintf(stderr, "MPEG-%u%s Layer %s", static_cast<unsigned>(2 - enc_get_version(gfp)),
                         enc_get_output_rate(gfp) < 16000 ? ".5" : "", layer);
    }
    if (layer) skip = mpeg_lead_samples(opt.input_format, opt.input_enc_delay, skip_samples);
    if (info) {
        std::fprintf(stderr, ")\noutput: %s%s(16 bit, Microsoft WAVE)\n", shown_output(out_path),
                     out_path.size() > 45 ? "\n\t" : "  ");
        if (skip > 0) std::fprintf(stderr, "skipping initial %li samples (encoder+decoder delay)\n", skip);
    }

    if (!opt.no_wav_header) write_wav_header(out, kProvisionalWavLength, input_rate, channels, 16);

    const int64_t total_frames = decode_frame_total(rd, layer != nullptr, enc_get_sample_count(gfp), samples_per_frame);
    int64_t frames_done = 0;
    double total = -static_cast<double>(skip);

    int16_t left[kMaxFrameSamples], right[kMaxFrameSamples];
    PcmWriter pcm(out, channels, opt.no_wav_header && !opt.swap_bytes);
    int n = 0;
    do {
        n = read_samples_short(gfp, opt, rd, left, right);
        if (n < 0) {
            pcm.flush();
            if (out != stdout) std::fclose(out);
            return n;
        }
        total += n;
        frames_done += n / samples_per_frame;
        if (progress_allowed(opt)) decode_progress_line(rd.mpeg, frames_done, total_frames);
        const int dropped = static_cast<int>(std::min<long>(n, skip));
        skip -= dropped;
        if (!pcm.add(left + dropped, right + dropped, n - dropped)) break;  // reported below
    } while (n != 0 && stop_signal() == 0);
    pcm.flush();

    const int block = 2 * (channels == 2 ? 2 : 1);
    uint32_t length = 0;
    if (total > 0) {
        const double limit = static_cast<double>(4294967248u / static_cast<uint32_t>(block));
        if (total <= limit) {
            length = static_cast<uint32_t>(total) * static_cast<uint32_t>(block);
        } else {
            if (info_allowed(opt)) std::fprintf(stderr, "Very huge WAVE file, can't set filesize accordingly\n");
            length = 4294967248u;
        }
    } else if (info_allowed(opt)) {
        std::fprintf(stderr, "WAVE file contains 0 PCM samples\n");
    }
    if (!opt.no_wav_header && std::fseek(out, 0, SEEK_SET) == 0)
        write_wav_header(out, length, input_rate, channels, 16);

    bool failed = std::ferror(out) != 0;
    if (out == stdout) failed = std::fflush(out) != 0 || failed;
    else failed = std::fclose(out) != 0 || failed;
    if (progress_allowed(opt)) std::fputs("\n", stderr);
    if (failed) {
        // Decoded samples were lost: no success status for that.
        std::fprintf(stderr, "Error writing wav output \n");
        return -1;
    }
    return 0;
}

void print_end_report(const EncoderParams& gfp, const FrontEndOptions& opt, std::FILE* out) {
    if (enc_get_info_tag_enabled(gfp)) std::fprintf(out, "done\n");
    if (enc_get_replaygain_analysis(gfp)) {
        const int g = enc_get_radio_gain(gfp);
        std::fprintf(out, "ReplayGain: %s%.1fdB\n", g > 0 ? "+" : "", g * 0.1);
        if (g > 510 || g < -510)
            std::fprintf(out, "WARNING: ReplayGain exceeds the -51dB to +51dB range. Such a result is too\n"
                        "         high to be stored in the header.\n");
    }
    if (opt.clip_detect && enc_get_clip_detect_decode(gfp)) {
        const float x = static_cast<float>(enc_get_safe_gain_change(gfp)) * 0.1f;
        const float s = enc_get_safe_scale(gfp);
        if (x > 0) {
            std::fprintf(out, "WARNING: clipping occurs at the current gain. Set your decoder to decrease\n"
                        "         the  gain  by  at least %.1fdB or encode again ",
                        x);
            if (s > 0)
                std::fprintf(out, "using  --scale %.2f\n         or less (the value under --scale is approximate).\n", s);
            else
                std::fprintf(out, "using --scale <arg>\n"
                            "         (For   a   suggestion  on  the  optimal  value  of  <arg>  encode\n"
                            "         with  --scale 1  first)\n");
        } else if (x > -0.1f) {
            std::fprintf(out, "\nThe waveform does not clip and is less than 0.1dB away from full scale.\n");
        } else {
            std::fprintf(out, "\nThe waveform does not clip and is at least %.1fdB away from full scale.\n", -x);
        }
    }
    std::fflush(out);
}

FileResult run_batch_file(int argc, const char* const* argv) {
    FileResult res;
    FrontEndOptions opt;
    opt.input_format = InputFormat::unknown;
    EncoderParams* gfp = enc_create();
    OwnedEncoder owner(gfp);
    if (!gfp) {
        std::fprintf(stderr, "fatal error during initialization\n");
        res.status = 1;
        return res;
    }
    int nogap_count = 0;
    if (parse_settings(*gfp, opt, argc, argv, &nogap_count) != kParseOk || load_setting_files(*gfp, opt) != 0) {
        owner.reset();
        res.status = 1;
        return res;
    }
    // Messages, but neither progress nor reports: the batch draws its own lines.
    opt.quiet_level = kBatchFileQuiet;
    const std::string in_path = opt.input_path, out_path = opt.output_path;
    auto rd = std::make_unique<SoundReader>();
    std::FILE* out = nullptr;
    if (const int r = start_file(*gfp, opt, *rd, in_path, out_path, &out); r != 0) {
        owner.reset();
        // Created before the configuration failed: not an output.
        if (out) std::remove(out_path.c_str());
        res.status = r;
        return res;
    }
    res.decoded = enc_get_decode_requested(*gfp) != 0;
    if (res.decoded) {
        const int r = decode_file(*gfp, opt, *rd, out, opt.mp3_delay_set ? opt.mp3_delay : 0, in_path, out_path, false);
        const int c = close_input(opt, *rd);
        res.status = r < 0 ? -r : (c < 0 ? -c : 0);
        const int block = 2 * (enc_get_channel_count(*gfp) == 2 ? 2 : 1);
        res.seconds = static_cast<double>(std::max(0LL, file_size(out_path) - 44)) / block / enc_get_input_rate(*gfp);
        char text[48];
        std::snprintf(text, sizeof text, "%g kHz %s", enc_get_input_rate(*gfp) * 0.001,
                      enc_get_channel_count(*gfp) == 2 ? "stereo" : "mono");
        res.settings = text;
    } else {
        const std::unique_ptr<StreamVerifier> verifier = make_verifier(*gfp, opt);
        int r = encode_stream(*gfp, opt, *rd, out, false, verifier.get());
        VerifyResult verified;
        if (verifier && r == 0) {
            verified = verifier->finish(enc_get_frames_encoded(*gfp));
            if (!verified.ok) {
                res.problem = verify_text(verified);
                r = 1;
            }
        }
        if (r != 0 || stop_signal() != 0) {
            std::fclose(out);
            close_input(opt, *rd);
            res.status = r < 0 ? -r : r;
        } else {
            bool write_failed = false;
            const int c = finish_file(*gfp, opt, *rd, out, true, &write_failed);
            res.status = c != 0 ? c : (write_failed ? late_write_error(0) : 0);
        }
        const int rate = enc_get_output_rate(*gfp);
        res.seconds = rate > 0 ? static_cast<double>(enc_get_frames_encoded(*gfp)) * enc_get_samples_per_frame(*gfp) / rate : 0;
        res.settings = settings_label(*gfp, res.seconds, file_size(out_path));
        if (verifier) res.settings += verified_label(verified);
    }
    owner.reset();
    res.stopped = stop_signal() != 0;
    // What a failed or stopped file left must not pass for a finished output.
    if (res.status != 0 || res.stopped) std::remove(out_path.c_str());
    return res;
}

namespace {

// Output of a --nogap part whose input an earlier file has opened already:
// the checks open_files makes, against the part's input by name and inode.
int open_part_output(const SoundReader& rd, const std::string& in_path, const std::string& out_path, std::FILE** out) {
    struct stat in {
    }, to{};
    const bool same = out_path != "-" && (out_path == in_path ||
                                          (::stat(in_path.c_str(), &in) == 0 && ::stat(out_path.c_str(), &to) == 0 &&
                                           in.st_dev == to.st_dev && in.st_ino == to.st_ino));
    if (same) {
        report_same_file();
        return -1;
    }
    if (const int refused = check_output_path(rd, out_path, false); refused != 0) return refused;
    *out = open_output(out_path, false);
    if (!*out) {
        std::fprintf(stderr, "Can't init outfile '%s'\n", out_path.c_str());
        return -1;
    }
    return 0;
}

// A --nogap sequence: one encoder, configured for the first file, and one
// stream cut into a file per input at frame boundaries; --verify checks the
// stream as the one it is. Frames come out behind the input (the encoder
// looks ahead), so a part shorter than about a frame would leave its file
// without one: such a file's stream goes on into the parts after it until it
// has a frame. Every file then decodes, and the files still join to the
// stream of the whole.
class GaplessSequence {
public:
    GaplessSequence(EncoderParams& gfp, FrontEndOptions& opt, SoundReader& rd, int count)
        : gfp_(gfp),
          opt_(opt),
          rd_(rd),
          count_(count),
          first_rate_(enc_get_input_rate(gfp)),
          first_channels_(enc_get_channel_count(gfp)),
          verifier_(make_verifier(gfp, opt)) {}

    // Encodes every part; the first is open (input and `out`). Returns the exit status.
    int run(std::FILE* out, std::string out_path) {
        int status = 0;
        for (int k = 0; k < count_; ++k) {
            if (k > 0) {
                out_path = make_nogap_output_name(opt_.output_path, input(k));
                if (const int r = open_file(k, out_path, &out); r != 0) return r;
            }
            set_up_histogram(gfp_, opt_);
            enc_set_gapless_count(gfp_, count_);
            enc_set_gapless_index(gfp_, k);
            if (verifier_ && k > 0) verifier_->next_file();
            announce_encode(gfp_, opt_, input(k), out_path);
            taken_before_file_ = enc_get_frames_taken(gfp_);
            bool ends_stream = k == count_ - 1 || reading_ == count_;
            status = encode_part(k, out, &ends_stream);
            if (format_refused_) return -1;
            frames_encoded_ += enc_get_frames_encoded(gfp_);
            if (ends_stream) status = report_verified(verifier_.get(), frames_encoded_, opt_, status);
            if (status < 0) return -status;
            bool write_failed = false;
            finish_output(gfp_, opt_, out, status == 0, &write_failed);
            if (input_status_ < 0) return -input_status_;
            if (write_failed) status = late_write_error(status);
            if (stop_signal() != 0) {
                close_input(opt_, rd_);
                return stopped_status(opt_, out_path, status);
            }
            // The files after a failed one would not join to the sequence.
            if (status != 0) {
                close_input(opt_, rd_);
                return status;
            }
            if (ends_stream) {
                note_parts_without_a_file(k, out_path);
                break;
            }
            if (enc_init_bitstream(gfp_) < 0) {
                std::fprintf(stderr, "fatal error during initialization\n");
                return 1;
            }
        }
        return status;
    }

private:
    const std::string& input(int k) const { return opt_.nogap_inputs[static_cast<size_t>(k)]; }

    // File k's output, and its input unless an earlier file has opened it. 0 or the exit status.
    int open_file(int k, const std::string& out_path, std::FILE** out) {
        if (reading_ > k || reader_open_) return open_part_output(rd_, input(k), out_path, out);
        // A later file that cannot be opened ends the sequence: the
        // encoder must not go on into a file that is not open.
        if (const int r = open_files(gfp_, opt_, rd_, input(k), out_path, out); r != 0) return r;
        if (!same_format(k)) {
            if (*out != stdout) std::fclose(*out);
            close_input(opt_, rd_);
            return -1;
        }
        reader_open_ = true;
        return 0;
    }

    bool same_format(int k) {
        if (enc_get_input_rate(gfp_) == first_rate_ && enc_get_channel_count(gfp_) == first_channels_) return true;
        std::fprintf(stderr, "Error: '%s' differs from the first --nogap file in sample rate or channels\n",
                     input(k).c_str());
        format_refused_ = true;
        return false;
    }

    // What is left of part k, then the parts after it while the file has no
    // frame, and the file's flush. *ends_stream is set when the parts run out
    // first: the flush of the whole stream then gives the file its frames.
    int encode_part(int k, std::FILE* out, bool* ends_stream) {
        if (reading_ == k)
            if (const int r = feed(out, false); r != 0) return r;
        while (!*ends_stream && !file_has_a_frame() && stop_signal() == 0) {
            if (reading_ == count_) {
                *ends_stream = true;
                break;
            }
            if (!reader_open_) {
                if (const int r = open_input(gfp_, opt_, rd_, input(reading_)); r < 0) return r;
                if (!same_format(reading_)) return -1;
                reader_open_ = true;
            }
            if (const int r = feed(out, true); r != 0) return r;
        }
        return flush_encoder(gfp_, opt_, out, !*ends_stream, verifier_.get());
    }

    // Frames taken while the file is open are its own: the flush codes them into it.
    bool file_has_a_frame() const { return enc_get_frames_taken(gfp_) > taken_before_file_; }

    // Feeds the open part; closes it when it ends.
    int feed(std::FILE* out, bool until_frame) {
        bool ended = false;
        const int until_taken = until_frame ? taken_before_file_ + 1 : -1;
        if (const int r = feed_encoder(gfp_, opt_, rd_, out, verifier_.get(), until_taken, &ended); r != 0) return r;
        if (!ended) return 0;
        if (const int c = close_input(opt_, rd_); c < 0 && input_status_ == 0) input_status_ = c;
        reader_open_ = false;
        ++reading_;
        return 0;
    }

    void note_parts_without_a_file(int k, const std::string& out_path) const {
        if (!info_allowed(opt_)) return;
        for (int j = k + 1; j < count_; ++j)
            std::fprintf(stderr, "Note: '%s' is too short for a frame of its own: its samples end the stream in %s\n",
                         input(j).c_str(), shown_output(out_path));
    }

    EncoderParams& gfp_;
    FrontEndOptions& opt_;
    SoundReader& rd_;
    const int count_;
    const int first_rate_, first_channels_;
    const std::unique_ptr<StreamVerifier> verifier_;
    int reading_ = 0;  // the part rd_ reads or reads next (count_: all read)
    bool reader_open_ = true;
    bool format_refused_ = false;
    int input_status_ = 0;  // a failed close of a part, reported
    int frames_encoded_ = 0;
    int taken_before_file_ = 0;  // frames_taken when the file began
};

}  // namespace

int run_main(int argc, const char* const* argv) {
    catch_stop_signals();
    FrontEndOptions opt;
    opt.nogap_inputs.reserve(kMaxNogapFiles);
    opt.input_path.clear();
    opt.input_format = InputFormat::unknown;

    EncoderParams* gfp = enc_create();
    OwnedEncoder owner(gfp);
    if (!gfp) {
        std::fprintf(stderr, "fatal error during initialization\n");
        return 1;
    }
    const char* program = argc > 0 && argv[0] ? argv[0] : "tuvo";
    if (argc < 2) {
        print_short_usage(stderr, program);
        owner.reset();
        return 1;
    }

    int nogap_count = 0;
    const int parsed = parse_settings(*gfp, opt, argc, argv, &nogap_count);
    if (parsed != kParseOk) {
        owner.reset();
        return parsed == kParseTextShown ? 0 : 1;
    }
    if (load_setting_files(*gfp, opt) != 0) {
        owner.reset();
        return 1;
    }
    if (opt.verify && enc_get_decode_requested(*gfp) && info_allowed(opt))
        std::fprintf(stderr, "Note: --verify checks encodes; a decode is not checked\n");
    if (opt.batch) {
        const bool decoding = enc_get_decode_requested(*gfp) != 0;
        owner.reset();
        if (nogap_count > 0) {
            std::fprintf(stderr, "--batch and --nogap cannot be used together\n");
            return 1;
        }
        return run_batch(argc, argv, opt, decoding);
    }

    if (!(opt.update_interval >= 0)) opt.update_interval = 2.0f;

    const bool gapless = nogap_count > 0;
    std::string in_path = gapless ? opt.nogap_inputs[0] : opt.input_path;
    std::string out_path = gapless ? make_nogap_output_name(opt.output_path, in_path)
                                   : (opt.output_path.empty()
                                          ? default_output_name(in_path, enc_get_decode_requested(*gfp) != 0)
                                          : opt.output_path);

    // The reader is large (it holds the MPEG decoder's view of the input).
    auto rd = std::make_unique<SoundReader>();
    std::FILE* out = nullptr;
    if (const int r = start_file(*gfp, opt, *rd, in_path, out_path, &out); r != 0) {
        owner.reset();
        // Created before the configuration failed: not an output.
        if (out && out != stdout) std::remove(out_path.c_str());
        return r;
    }

    if (enc_get_decode_requested(*gfp)) {
        const int r = decode_file(*gfp, opt, *rd, out, opt.mp3_delay_set ? opt.mp3_delay : 0, in_path, out_path);
        const int c = close_input(opt, *rd);
        owner.reset();
        if (r < 0) return -r;
        if (c < 0) return -c;
        return stopped_status(opt, out_path, 0);
    }

    if (!gapless) {
        set_up_histogram(*gfp, opt);
        const std::unique_ptr<StreamVerifier> verifier = make_verifier(*gfp, opt);
        int r = encode_file_on_threads(*gfp, opt, *rd, out, in_path, out_path, verifier.get(), argc, argv);
        r = report_verified(verifier.get(), enc_get_frames_encoded(*gfp), opt, r);
        if (r < 0) {
            owner.reset();
            return -r;
        }
        bool write_failed = false;
        const int c = finish_file(*gfp, opt, *rd, out, r == 0, &write_failed);
        owner.reset();
        if (c != 0) return c;
        return write_failed ? late_write_error(r) : stopped_status(opt, out_path, r);
    }

    GaplessSequence sequence(*gfp, opt, *rd, nogap_count);
    const int status = sequence.run(out, out_path);
    owner.reset();
    return status;
}

}  // namespace tuvo::fe
