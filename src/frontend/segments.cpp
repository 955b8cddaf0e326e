// One file in parts on several threads (--threads N --segments).
//
// Part k covers frames [k * L, (k + 1) * L) of the whole file. Its encoder
// starts kPreRollFrames earlier on the frame grid, reading the input from that
// frame's first sample, throws the pre-roll's bytes away after a cut that
// empties the reservoir, and cuts again after its last frame; the last part
// flushes as a one-core encode does, so its delay, padding and end are the
// whole file's. The run's own encoder encodes part 0 and so writes the ID3
// version 2 tag and the info-tag frame; the joiner (the calling thread)
// appends the later parts in order and counts their frames into it. Each
// part's bytes wait in a temporary file, so memory does not grow with the
// input.
#include "frontend/segments.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "encoder/segment.h"
#include "frontend/driver.h"
#include "frontend/options.h"
#include "frontend/progress.h"
#include "frontend/readers/container.h"
#include "frontend/readers/flac.h"
#include "frontend/signals.h"
#include "frontend/verify.h"
#include "tuvo/encoder.h"

namespace tuvo::fe {

namespace {

constexpr int kOutputRoom = 16384;
constexpr size_t kOutputRoomLimit = size_t{1} << 28;  // the ID3 version 2 tag may hold a large picture
constexpr int kCopyBlock = 65536;

bool info_allowed(const FrontEndOptions& opt) { return opt.quiet_level <= kQuietInfoMax; }
bool progress_allowed(const FrontEndOptions& opt) { return opt.quiet_level <= kQuietProgressMax; }

// A part's bytes wait in a file without a name in $TMPDIR (else /tmp), gone
// when it is closed or the process ends.
std::FILE* part_file() {
    const char* dir = std::getenv("TMPDIR");
    std::string name = std::string(dir && dir[0] != '\0' ? dir : "/tmp") + "/tuvo-part-XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return nullptr;
    ::unlink(name.c_str());
    std::FILE* f = ::fdopen(fd, "w+b");
    if (!f) ::close(fd);
    return f;
}

bool can_read_at_offset(const SoundReader& rd) {
    if (rd.container == &kFlacReader) return flac_can_seek(rd);
    return rd.container == &kWaveReader || rd.container == &kAiffReader || rd.container == &kRawReader;
}

// Positions a reader opened at the start of its samples on sample `first`.
// 0, or -1.
int read_from(SoundReader& rd, uint64_t first) {
    if (rd.container == &kFlacReader) {
        if (seek_flac(rd, first) != 0) return -1;
    } else {
        // The container stores whole sample frames.
        const uint64_t block = rd.pcm.file_channels > 0 ? rd.pcm.file_channels : rd.channel_count;
        const uint64_t bytes = first * block * static_cast<uint64_t>(rd.pcm.bits / 8);
        if (bytes > static_cast<uint64_t>(INT64_MAX) || ::fseeko(rd.stream, static_cast<off_t>(bytes), SEEK_CUR) != 0)
            return -1;
    }
    rd.samples_read = first;
    return 0;
}

// Why the input cannot be encoded in parts, or null when it can.
const char* why_one_piece(const SoundReader& rd, const SegmentPlan& plan) {
    if (rd.is_stdin) return "standard input cannot be read at an offset";
    struct stat st {};
    if (!rd.stream || ::fstat(::fileno(rd.stream), &st) != 0 || !S_ISREG(st.st_mode))
        return "the input cannot be read at an offset";
    if (!can_read_at_offset(rd)) return "only WAVE, AIFF, FLAC and raw input can be read at an offset";
    if (rd.sample_count == kUnknownLength || !rd.replay.empty()) return "the input's length is not known";
    if (plan.parts < 2) return "the input is too short to cut";
    std::FILE* probe = part_file();
    if (!probe) return "no temporary file can be made for the parts (TMPDIR)";
    std::fclose(probe);
    return nullptr;
}

// Runs an encoder call, growing `buf` while the call says it has no room.
template <class Call>
int encode_growing(std::vector<uint8_t>& buf, Call call) {
    for (;;) {
        const int r = call(buf.data(), static_cast<int>(buf.size()));
        if (r != kEncBufferTooSmall || buf.size() * 2 > kOutputRoomLimit) return r;
        buf.resize(buf.size() * 2);
    }
}

void ignore_report(const char*, std::va_list) {}

// TUVOOPT first, then the command line, as the run's own encoder got them.
// The run has shown their messages and notes once: the parts show only errors.
bool configure_like_the_run(EncoderParams& gfp, FrontEndOptions& opt, int argc, const char* const* argv) {
    {
        const SilentParsing silent;
        if (const char* env = std::getenv("TUVOOPT"); env && env[0] != '\0')
            if (parse_env_options(gfp, opt, env) == kParseFatal) return false;
        if (parse_arguments(gfp, opt, argc, argv, kMaxNogapFiles, nullptr) != kParseOk) return false;
    }
    enc_set_report_message(gfp, ignore_report);
    enc_set_report_debug(gfp, ignore_report);
    opt.quiet_level = std::max(opt.quiet_level, kQuietInfoMax + 1);
    return true;
}

// A part's encoder, freed whichever state it reached.
struct PartEncoderDeleter {
    void operator()(EncoderParams* gfp) const { discard_encoder(gfp); }
};
using PartEncoderPtr = std::unique_ptr<EncoderParams, PartEncoderDeleter>;

// --verify on the joined stream: the input read again in order, a frame of
// it handed over before each frame of output, as one encoder's loop does.
class JoinedVerify {
public:
    JoinedVerify(StreamVerifier& verifier, int samples_per_frame)
        : verifier_(verifier), samples_per_frame_(samples_per_frame) {}
    ~JoinedVerify() {
        if (rd_.stream) close_input(opt_, rd_);
    }
    JoinedVerify(const JoinedVerify&) = delete;
    JoinedVerify& operator=(const JoinedVerify&) = delete;

    // The input opened as the run's encoder has it. 0, or the failure status.
    int open(int argc, const char* const* argv, const std::string& path);
    void output(const uint8_t* bytes, size_t n) { verifier_.add_output(bytes, static_cast<int>(n)); }
    // One frame of output after the next frame of input. Negative: a fatal read.
    int frame(const uint8_t* bytes, int n) {
        const int r = input(samples_per_frame_);
        if (r >= 0) verifier_.add_output(bytes, n);
        return r;
    }
    // The input after the last frame's share (the flush codes it). Negative: a fatal read.
    int rest() {
        for (;;) {
            const int r = input(samples_per_frame_);
            if (r <= 0) return r;
        }
    }

private:
    int input(int samples) {
        const int n = floats_ ? read_samples_float_frame(opt_, rd_, samples, left_f_, right_f_)
                              : read_samples_int_frame(opt_, rd_, samples, left_, right_);
        if (n > 0) {
            if (floats_) verifier_.add_input(left_f_, right_f_, n);
            else verifier_.add_input(left_, right_, n);
        }
        return n;
    }

    StreamVerifier& verifier_;
    const int samples_per_frame_;
    PartEncoderPtr gfp_;
    FrontEndOptions opt_;
    SoundReader rd_;
    bool floats_ = false;
    int32_t left_[kMaxFrameSamples] = {}, right_[kMaxFrameSamples] = {};
    float left_f_[kMaxFrameSamples] = {}, right_f_[kMaxFrameSamples] = {};
};

int JoinedVerify::open(int argc, const char* const* argv, const std::string& path) {
    gfp_.reset(enc_create());
    if (!gfp_) return 1;
    opt_.input_format = InputFormat::unknown;
    if (!configure_like_the_run(*gfp_, opt_, argc, argv)) return 1;
    if (const int r = open_input(*gfp_, opt_, rd_, path); r < 0) return -r;
    floats_ = reader_delivers_float(rd_);
    return 0;
}

// The frames of a part's temporary file one after another, read at offsets
// (pread) so that a check reads a file the joiner reads too.
class PartFrames {
public:
    PartFrames(const EncoderParams& gfp, std::FILE* file, uint64_t start)
        : gfp_(gfp), fd_(::fileno(file)), base_(start), buf_(kCopyBlock) {}

    // The next frame; false at the end of the frames (the version 1 tag or
    // the end of the file), and also after a read error or a cut-off frame
    // (failed()).
    bool next(const uint8_t*& frame, int& length) {
        if (!fill(4)) return false;
        length = enc::segment_frame_bytes(gfp_, buf_.data() + pos_);
        if (length == 0) return false;
        if (!fill(static_cast<size_t>(length))) {
            failed_ = true;
            return false;
        }
        frame = buf_.data() + pos_;
        at_ = base_ + pos_;
        pos_ += static_cast<size_t>(length);
        return true;
    }
    uint64_t offset() const { return at_; }  // of the frame next() gave last
    bool failed() const { return failed_; }

private:
    // At least `need` bytes from pos_ in the buffer, unless the file ends first.
    bool fill(size_t need) {
        if (have_ - pos_ >= need) return true;
        std::memmove(buf_.data(), buf_.data() + pos_, have_ - pos_);
        base_ += pos_;
        have_ -= pos_;
        pos_ = 0;
        while (have_ < need) {
            const ssize_t got =
                ::pread(fd_, buf_.data() + have_, buf_.size() - have_, static_cast<off_t>(base_ + have_));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) failed_ = true;
            if (got <= 0) return false;
            have_ += static_cast<size_t>(got);
        }
        return true;
    }

    const EncoderParams& gfp_;
    const int fd_;
    uint64_t base_;  // file offset of buf_[0]
    std::vector<uint8_t> buf_;
    size_t pos_ = 0, have_ = 0;
    uint64_t at_ = 0;
    bool failed_ = false;
};

struct Part {
    int64_t first_frame = 0;
    int64_t end_frame = 0;  // the last part: the end of the stream
    bool last = false;
    std::FILE* bytes = nullptr;  // its stream without the pre-roll (a temporary file)
    int status = 0;              // 0, 1 after an error (reported), or a negative fatal reader value
    bool ended_early = false;    // a stop, or the input ended inside a part before the last: the stream ends here
    bool unread = false;         // its first sample could not be reached: the input ends before it
    int input_status = 0;        // after the stream ended with this part: its reader's failure (reported)
    bool finished = false;       // encoded to its cut or flush
    size_t head_bytes = 0;       // bytes before its first frame (part 0: tags and the info tag's room)
    int flush_padding = 0;
    bool done = false;
    // The decode check of a part after the first (null without the check).
    std::unique_ptr<enc::PartCheck> check;
    bool check_taken = false;
    bool check_done = false;
    int check_status = 0;
};

// What the workers and the joiner share.
class Job {
public:
    Job(EncoderParams& gfp, FrontEndOptions& opt, SoundReader& rd, const std::string& in_path, int argc,
        const char* const* argv, const SegmentPlan& plan, JoinedVerify* verify)
        : gfp_(gfp), opt_(opt), rd_(rd), in_path_(in_path), argc_(argc), argv_(argv), verify_(verify) {
        parts_.resize(static_cast<size_t>(plan.parts));
        for (int k = 0; k < plan.parts; ++k) {
            Part& p = parts_[static_cast<size_t>(k)];
            p.first_frame = k * plan.part_frames;
            p.end_frame = (k + 1) * plan.part_frames;
            p.last = k == plan.parts - 1;
        }
        loudness_.fill(0);
    }
    ~Job() {
        for (Part& p : parts_)
            if (p.bytes) std::fclose(p.bytes);
    }
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Encodes parts while there are any, then runs the decode checks as
    // their parts and the ones before them are done.
    void work() {
        for (;;) {
            const size_t k = next_.fetch_add(1);
            if (k >= parts_.size()) break;
            Part& part = parts_[k];
            const bool skip = abandoned_.load() || stop_signal() != 0;
            int status = skip ? 0 : encode_part_or_fail(k, part);
            if (status == 0 && part.bytes && std::fflush(part.bytes) != 0) {
                std::fprintf(stderr, "Error writing a temporary file of --segments\n");
                status = 1;
            }
            fail_if(status);
            std::lock_guard lock(mutex_);
            part.status = status;
            part.done = true;
            done_.notify_all();
        }
        if (!checks_) return;
        for (size_t k; (k = next_check()) < parts_.size();) {
            const int status = check_part_or_fail(k);
            fail_if(status);
            std::lock_guard lock(mutex_);
            parts_[k].check_status = status;
            parts_[k].check_done = true;
            done_.notify_all();
        }
    }

    // Appends the parts to `out` in order. Returns 0 or the failure status.
    int join(std::FILE* out);

private:
    void fail_if(int status) {
        if (status == 0) return;
        int none = 0;
        first_failure_.compare_exchange_strong(none, status);
        abandoned_ = true;
    }
    // Memory running out is the part's failure (a thread must not let the
    // exception through).
    template <class Step>
    static int or_fail(Step step) {
        try {
            return step();
        } catch (const std::bad_alloc&) {
            std::fputs("tuvo: out of memory\n", stderr);
            return 1;
        }
    }
    int encode_part_or_fail(size_t k, Part& part) {
        return or_fail([&] { return encode_part(k, part); });
    }
    int check_part_or_fail(size_t k) {
        return or_fail([&] { return check_part(k); });
    }
    // The next part whose check can run (waiting for it), or parts_.size()
    // when none is left.
    size_t next_check();
    int check_part(size_t k);
    int gather_checks(size_t joined, enc::LoudnessWindows& windows, float& peak);
    int encode_part(size_t k, Part& part);
    // A part's encoder and reader, opened as the run's; `first` gets the
    // input sample the part is to read first.
    int open_part_encoder(const Part& part, int64_t start_frame, PartEncoderPtr& gfp, FrontEndOptions& opt,
                          SoundReader& rd, int64_t& first);
    int run_part(EncoderParams& gfp, const FrontEndOptions& opt, SoundReader& rd, Part& part, int64_t start_frame);
    int append_part(size_t k, const Part& part, std::FILE* out);
    void show_progress() const;
    void wait_showing_progress(const bool& flag);
    void add_loudness(const enc::LoudnessWindows& start, const enc::LoudnessWindows& end) {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < loudness_.size(); ++i) loudness_[i] += end[i] - start[i];
    }

    EncoderParams& gfp_;
    FrontEndOptions& opt_;
    SoundReader& rd_;
    const std::string& in_path_;
    const int argc_;
    const char* const* argv_;
    JoinedVerify* const verify_;  // null without --verify
    std::vector<Part> parts_;
    std::atomic<size_t> next_{0};
    std::atomic<bool> abandoned_{false};  // after an error the parts stop where they are
    std::atomic<int> first_failure_{0};   // the status of the part that failed first
    std::atomic<int64_t> frames_done_{0};
    std::mutex mutex_;
    std::condition_variable done_;
    enc::LoudnessWindows loudness_{};
    // The decode check of the joined stream: the run's encoder checks part 0
    // as it writes it, the workers the later parts.
    const bool checks_ = enc::segment_checks_output(gfp_);
};

int Job::open_part_encoder(const Part& part, int64_t start_frame, PartEncoderPtr& gfp, FrontEndOptions& opt,
                           SoundReader& rd, int64_t& first) {
    gfp.reset(enc_create());
    if (!gfp) {
        std::fprintf(stderr, "fatal error during initialization\n");
        return 1;
    }
    opt.input_format = InputFormat::unknown;
    if (!configure_like_the_run(*gfp, opt, argc_, argv_)) return 1;
    if (const int r = open_input(*gfp, opt, rd, in_path_); r < 0) {
        // The part's options keep its reader quiet.
        std::fprintf(stderr, "Error: cannot open '%s' again for a part of --segments\n", in_path_.c_str());
        return -r;
    }
    if (rd.sample_count != rd_.sample_count || rd.channel_count != rd_.channel_count ||
        rd.input_rate != rd_.input_rate) {
        std::fprintf(stderr, "Error: '%s' changed while it was encoded\n", in_path_.c_str());
        return 1;
    }
    enc::segment_tags_for_part(*gfp, part.last);
    if (enc_init_params(*gfp) < 0) {
        std::fprintf(stderr, "fatal error during initialization\n");
        return 1;
    }
    first = enc::segment_place(*gfp, start_frame);
    if (first < 0) {
        std::fprintf(stderr, "Error: can't allocate resampler tables\n");
        return 1;
    }
    if (enc::segment_checks_output(*gfp)) enc::segment_leave_output_check_to_first(*gfp);
    return 0;
}

int Job::encode_part(size_t k, Part& part) {
    part.bytes = part_file();
    if (!part.bytes) {
        std::fprintf(stderr, "Error: cannot create a temporary file for --segments: %s\n", std::strerror(errno));
        return 1;
    }
    if (k == 0) return run_part(gfp_, opt_, rd_, part, 0);
    const int64_t start_frame = std::max<int64_t>(0, part.first_frame - kPreRollFrames);
    PartEncoderPtr gfp;
    FrontEndOptions opt;
    auto rd = std::make_unique<SoundReader>();
    int64_t first = 0;
    int status = open_part_encoder(part, start_frame, gfp, opt, *rd, first);
    // Past the end of an input shorter than its header says: the joiner
    // reports it if the stream comes this far.
    if (status == 0 && read_from(*rd, static_cast<uint64_t>(first)) != 0)
        part.unread = part.ended_early = part.finished = true;
    else if (status == 0) status = run_part(*gfp, opt, *rd, part, start_frame);
    if (rd->stream) {
        const int c = close_input(opt, *rd);
        // A reader that found its input short (reported): the stream ends
        // with what it read, as on one core, and the run fails at the end.
        if (status == 0 && c < 0) {
            if (part.ended_early) part.input_status = -c;
            else status = c;
        }
    }
    return status;
}

int Job::run_part(EncoderParams& gfp, const FrontEndOptions& opt, SoundReader& rd, Part& part, int64_t start_frame) {
    const int spf = enc_get_samples_per_frame(gfp);
    const int64_t pre_roll = part.first_frame - start_frame;  // frames
    const int64_t keep_end = part.end_frame - start_frame;
    // Loudness windows that end inside the part's own output samples are its share.
    auto begin = std::make_unique<enc::LoudnessMark>();
    auto end = std::make_unique<enc::LoudnessMark>();
    begin->at = pre_roll * spf;
    end->at = part.last ? INT64_MAX : keep_end * spf;
    // Calls short enough that the frame counts below and the marks are met exactly.
    const int piece = enc::segment_input_piece(gfp);

    const bool floats = reader_delivers_float(rd);
    int32_t left[kMaxFrameSamples], right[kMaxFrameSamples];
    float left_f[kMaxFrameSamples], right_f[kMaxFrameSamples];
    std::vector<uint8_t> mp3(kOutputRoom);
    bool keeping = pre_roll == 0;
    const auto emit = [&](int n) {
        if (n <= 0 || !keeping) return true;
        if (std::fwrite(mp3.data(), 1, static_cast<size_t>(n), part.bytes) == static_cast<size_t>(n)) return true;
        std::fprintf(stderr, "Error writing a temporary file of --segments\n");
        return false;
    };
    const auto cut = [&]() {
        const int n = encode_growing(mp3, [&](uint8_t* buf, int size) { return enc::segment_cut(gfp, buf, size); });
        if (n < 0) return n;
        const bool kept = emit(n);
        keeping = true;  // after the pre-roll's cut
        return kept ? 0 : 1;
    };
    // Progress counts the frames the part keeps.
    const auto count_kept = [&](int64_t before, int64_t after) {
        if (after > pre_roll) frames_done_.fetch_add(after - std::max(before, pre_roll));
    };
    const auto share = [&]() {
        if (!begin->taken) enc::segment_loudness_so_far(gfp, begin->windows);
        if (!end->taken) enc::segment_loudness_so_far(gfp, end->windows);
        add_loudness(begin->windows, end->windows);
    };
    for (;;) {
        if (abandoned_.load()) return 0;
        // A stop ends the stream as on one core: the part flushes, and the
        // joiner ends with the first part that did not reach its end.
        if (stop_signal() != 0) break;
        const int n =
            floats ? read_samples_float(gfp, opt, rd, left_f, right_f) : read_samples_int(gfp, opt, rd, left, right);
        if (n < 0) {
            if (!info_allowed(opt)) std::fprintf(stderr, "Error reading input file\n");  // a part's reader is quiet
            return n;
        }
        if (n == 0) break;
        for (int done = 0; done < n;) {
            const int size = std::min(n - done, piece);
            const int frames_before = enc_get_frames_encoded(gfp);
            enc::segment_mark_before_call(gfp, *begin);
            enc::segment_mark_before_call(gfp, *end);
            const int bytes = encode_growing(mp3, [&](uint8_t* buf, int room) {
                return floats ? enc_encode_buffer_float(gfp, left_f + done, right_f + done, size, buf, room)
                              : enc_encode_buffer_int32(gfp, left + done, right + done, size, buf, room);
            });
            if (bytes < 0) {
                std::fprintf(stderr, "mp3 internal error:  error code=%i\n", bytes);
                return 1;
            }
            enc::segment_mark_after_call(gfp, *begin);
            enc::segment_mark_after_call(gfp, *end);
            if (!emit(bytes)) return 1;
            if (keeping && enc_get_frames_encoded(gfp) == 0) part.head_bytes += static_cast<size_t>(std::max(bytes, 0));
            done += size;
            const int frames = enc_get_frames_encoded(gfp);
            count_kept(frames_before, frames);
            if (!keeping && frames == pre_roll) {
                if (const int r = cut(); r != 0) return r < 0 ? 1 : r;
            }
            if (!part.last && frames == keep_end) {
                if (const int r = cut(); r != 0) return r < 0 ? 1 : r;
                share();
                part.finished = true;
                return 0;
            }
        }
    }
    // The end of the input: the whole file's end (or, before the last part,
    // a stop or an input shorter than its header said: the stream ends here).
    part.ended_early = !part.last;
    const int frames_before_flush = enc_get_frames_encoded(gfp);
    const int bytes = encode_growing(mp3, [&](uint8_t* buf, int size) { return enc_encode_flush(gfp, buf, size); });
    count_kept(frames_before_flush, enc_get_frames_encoded(gfp));
    if (bytes < 0) {
        std::fprintf(stderr, "mp3 internal error:  error code=%i\n", bytes);
        return 1;
    }
    if (!emit(bytes)) return 1;
    part.flush_padding = enc_get_flush_padding(gfp);
    share();
    part.finished = true;
    return 0;
}

// The part's frames after the ones before it: counted into the run's encoder
// (part 0 was encoded by it), and its end (the version 1 tag) copied as it is.
int Job::append_part(size_t k, const Part& part, std::FILE* out) {
    std::rewind(part.bytes);
    std::vector<uint8_t> buf(kCopyBlock);
    size_t have = 0;
    int64_t frames = 0;
    size_t head = part.head_bytes;  // part 0: the ID3 version 2 tag and the info tag's room
    bool in_tail = false;           // the last part: the version 1 tag after the frames
    for (;;) {
        const size_t got = std::fread(buf.data() + have, 1, buf.size() - have, part.bytes);
        if (std::ferror(part.bytes)) {
            std::fprintf(stderr, "Error reading a temporary file of --segments\n");
            return 1;
        }
        have += got;
        if (have == 0) break;
        size_t pos = std::min(head, have);
        head -= pos;
        if (verify_ && pos > 0) verify_->output(buf.data(), pos);
        while (head == 0 && !in_tail && have - pos >= 4) {
            const int len = enc::segment_frame_bytes(gfp_, buf.data() + pos);
            if (len == 0) {
                in_tail = true;
                break;
            }
            if (have - pos < static_cast<size_t>(len)) break;
            // Part 0's frames were counted while the run's encoder wrote them.
            if (k > 0) enc::segment_join_frame(gfp_, buf.data() + pos, len);
            if (verify_ && verify_->frame(buf.data() + pos, len) < 0) return 1;
            ++frames;
            pos += static_cast<size_t>(len);
        }
        if (in_tail) {
            if (verify_) verify_->output(buf.data() + pos, have - pos);
            pos = have;
        }
        if (pos == 0 && got == 0) {
            std::fprintf(stderr, "Error: part %zu of the stream ends inside a frame\n", k + 1);
            return 1;
        }
        if (std::fwrite(buf.data(), 1, pos, out) != pos) {
            std::fprintf(stderr, "Error writing mp3 output \n");
            return 1;
        }
        std::memmove(buf.data(), buf.data() + pos, have - pos);
        have -= pos;
    }
    if (!part.last && !part.ended_early && frames != part.end_frame - part.first_frame) {
        std::fprintf(stderr, "Error: part %zu of the stream has %lld frames instead of %lld\n", k + 1,
                     static_cast<long long>(frames), static_cast<long long>(part.end_frame - part.first_frame));
        return 1;
    }
    return 0;
}

size_t Job::next_check() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (abandoned_.load()) return parts_.size();
        bool pending = false;
        for (size_t k = 1; k < parts_.size(); ++k) {
            Part& part = parts_[k];
            if (part.check_taken) continue;
            const Part& before = parts_[k - 1];
            if (!before.done || !part.done) {
                pending = true;
                continue;
            }
            part.check_taken = true;
            // A part that is not in the stream has nothing to check.
            if (part.status != 0 || !part.finished || before.status != 0 || !before.finished || before.ended_early) {
                part.check_done = true;
                continue;
            }
            return k;
        }
        if (!pending) return parts_.size();
        done_.wait(lock);
    }
}

// The part's frames decoded after the last ones of the part before it.
int Job::check_part(size_t k) {
    const Part& before = parts_[k - 1];
    Part& part = parts_[k];
    part.check = std::make_unique<enc::PartCheck>(gfp_, part.first_frame);
    const auto read_failed = [] {
        std::fprintf(stderr, "Error reading a temporary file of --segments\n");
        return 1;
    };
    const auto check_failed = [] {
        std::fprintf(stderr, "mp3 internal error:  error code=%i\n", kEncReplayGainFailed);
        return 1;
    };
    std::vector<int> lengths;
    std::vector<uint64_t> offsets;
    PartFrames lead(gfp_, before.bytes, before.head_bytes);
    const uint8_t* frame = nullptr;
    int length = 0;
    while (lead.next(frame, length)) {
        lengths.push_back(length);
        offsets.push_back(lead.offset());
    }
    if (lead.failed()) return read_failed();
    const size_t want = enc::PartCheck::lead_frames(lengths);
    std::vector<uint8_t> bytes;
    if (want > 0) {
        const uint64_t from = offsets[offsets.size() - want];
        bytes.resize(static_cast<size_t>(offsets.back() + static_cast<uint64_t>(lengths.back()) - from));
        for (size_t got = 0; got < bytes.size();) {
            const ssize_t r =
                ::pread(::fileno(before.bytes), bytes.data() + got, bytes.size() - got, static_cast<off_t>(from + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return read_failed();
            got += static_cast<size_t>(r);
        }
    }
    if (part.check->lead(bytes.data(), bytes.size()) != 0) return check_failed();
    PartFrames frames(gfp_, part.bytes, part.head_bytes);
    while (frames.next(frame, length)) {
        if (abandoned_.load()) return 0;
        if (part.check->frame(frame, length) != 0) return check_failed();
    }
    return frames.failed() ? read_failed() : 0;
}

// The checks of the parts after the first that are in the stream: their
// windows and the largest peak. 0, or the failure status.
int Job::gather_checks(size_t joined, enc::LoudnessWindows& windows, float& peak) {
    for (size_t k = 1; k < joined; ++k) {
        Part& part = parts_[k];
        wait_showing_progress(part.check_done);
        if (part.check_status != 0) return part.check_status;
        if (!part.check) return first_failure_.load();
        const enc::LoudnessWindows& w = part.check->windows();
        for (size_t i = 0; i < windows.size(); ++i) windows[i] += w[i];
        peak = std::max(peak, part.check->peak());
        part.check.reset();
    }
    return 0;
}

// The joiner waits for a worker's flag, redrawing the progress line.
void Job::wait_showing_progress(const bool& flag) {
    std::unique_lock lock(mutex_);
    while (!flag) {
        if (done_.wait_for(lock, std::chrono::milliseconds(500)) == std::cv_status::timeout) {
            lock.unlock();
            show_progress();
            lock.lock();
        }
    }
}

void Job::show_progress() const {
    if (progress_allowed(opt_))
        progress_line(enc_get_output_rate(gfp_), static_cast<int>(frames_done_.load()),
                      enc_get_total_frames_estimate(gfp_), enc_get_samples_per_frame(gfp_));
}

int Job::join(std::FILE* out) {
    show_progress();
    int flush_padding = 0;  // none when a stop ends the stream after a cut
    size_t joined = parts_.size();
    for (size_t k = 0; k < parts_.size(); ++k) {
        Part& part = parts_[k];
        wait_showing_progress(part.done);
        // A part left unfinished because another one failed ends the stream too.
        if (part.status != 0 || !part.finished) {
            abandoned_ = true;
            return part.status != 0 ? part.status : first_failure_.load();
        }
        if (part.unread) {
            std::fprintf(stderr, "Error: cannot read '%s' at an offset\n", in_path_.c_str());
            abandoned_ = true;
            return 1;
        }
        if (const int r = append_part(k, part, out); r != 0) {
            abandoned_ = true;
            return r;
        }
        if (part.last || part.ended_early) {
            flush_padding = part.flush_padding;
            joined = k + 1;
            break;
        }
    }
    enc::LoudnessWindows windows = loudness_;
    float peak = 0.0f;
    if (checks_) {
        windows.fill(0);
        if (const int r = gather_checks(joined, windows, peak); r != 0) return r;
    }
    enc::segment_join_end(gfp_, flush_padding, windows, peak);
    if (verify_) {
        if (const int r = verify_->rest(); r < 0) return r;
    }
    show_progress();
    if (progress_allowed(opt_)) progress_finish();
    return parts_[joined - 1].input_status;
}

// Runs the job on up to `threads` workers; the calling thread joins.
int run_job(Job& job, int threads, int parts, std::FILE* out) {
    // Joined however this ends: a thread left running would abort the program.
    std::vector<std::jthread> workers;
    const int wanted = std::min(threads, parts);
    for (int i = 0; i < wanted; ++i) {
        try {
            workers.emplace_back([&job] { job.work(); });
        } catch (const std::exception&) {
            break;  // out of threads or memory: the ones started do the work
        }
    }
    if (workers.empty()) job.work();
    return job.join(out);
}

}  // namespace

SegmentPlan plan_segments(uint64_t samples, int samples_per_frame, int output_rate, int threads) {
    SegmentPlan plan;
    if (samples_per_frame <= 0 || output_rate <= 0 || threads < 2 || samples == 0) return plan;
    const auto up = [](uint64_t a, uint64_t b) { return static_cast<int64_t>((a + b - 1) / b); };
    const int64_t min_frames = static_cast<int64_t>(std::ceil(kMinSegmentSeconds * output_rate / samples_per_frame));
    const int64_t input_frames = up(samples, static_cast<uint64_t>(samples_per_frame));
    plan.part_frames =
        std::max(min_frames, up(static_cast<uint64_t>(input_frames), 2 * static_cast<uint64_t>(threads)));
    // Every cut has input after it; the last part holds the rest.
    plan.parts = static_cast<int>(up(static_cast<uint64_t>(input_frames), static_cast<uint64_t>(plan.part_frames)));
    return plan;
}

int encode_file_on_threads(EncoderParams& gfp, FrontEndOptions& opt, SoundReader& rd, std::FILE* out,
                           const std::string& in_path, const std::string& out_path, StreamVerifier* verifier, int argc,
                           const char* const* argv) {
    if (!opt.segments) return encode_file(gfp, opt, rd, out, false, in_path, out_path, verifier);
    const int spf = enc_get_samples_per_frame(gfp);
    const int rate = enc_get_output_rate(gfp);
    const uint64_t length = rd.sample_count == kUnknownLength ? 0 : enc::segment_output_samples(gfp, rd.sample_count);
    const SegmentPlan plan = plan_segments(length, spf, rate, opt.threads);
    if (const char* why = why_one_piece(rd, plan)) {
        if (info_allowed(opt)) std::fprintf(stderr, "Note: --segments: %s; encoding in one piece\n", why);
        return encode_file(gfp, opt, rd, out, false, in_path, out_path, verifier);
    }
    announce_encode(gfp, opt, in_path, out_path);
    const int threads = std::min(opt.threads, plan.parts);
    if (info_allowed(opt))
        std::fprintf(stderr, "Encoding in %d parts of %.1f s on %d threads\n", plan.parts,
                     static_cast<double>(plan.part_frames) * spf / rate, threads);
    std::unique_ptr<JoinedVerify> verify;
    if (verifier) {
        verify = std::make_unique<JoinedVerify>(*verifier, spf);
        if (const int r = verify->open(argc, argv, in_path); r != 0) return r;
    }
    Job job(gfp, opt, rd, in_path, argc, argv, plan, verify.get());
    return run_job(job, threads, plan.parts, out);
}

}  // namespace tuvo::fe
