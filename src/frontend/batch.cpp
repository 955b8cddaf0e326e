#include "frontend/batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <thread>

#include "frontend/driver.h"
#include "frontend/options.h"
#include "frontend/signals.h"
#include "tuvo/encoder.h"

namespace tuvo::fe {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

enum class Outcome { pending, ok, skipped, failed, stopped };

struct BatchItem {
    std::string input, output;
    Outcome outcome = Outcome::pending;
    std::string note;  // why it was skipped or refused before running
    FileResult result;
    double input_bytes = 0;
};

bool path_exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

double size_of(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0.0;
}

// One spelling per file, whichever way the command line named it.
std::string identity(const std::string& path) {
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return ec ? path : p.string();
}

// "3:41", or "1:02:03" from an hour on.
std::string clock_text(double seconds) {
    const long s = seconds > 0 ? static_cast<long>(seconds + 0.5) : 0;
    char text[32];
    if (s >= 3600) std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa{}, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Marks what must not run: standard input, outputs two inputs would share,
// outputs that are inputs of the batch, and existing outputs: skipped
// without --overwrite; with it, never the input itself nor (when encoding)
// a sound file.
void plan(std::vector<BatchItem>& items, bool overwrite, bool decoding) {
    std::set<std::string> inputs, outputs;
    for (const BatchItem& it : items) inputs.insert(identity(it.input));
    for (BatchItem& it : items) {
        const std::string out = identity(it.output);
        const auto refuse = [&](const std::string& why) {
            it.outcome = Outcome::failed;
            it.note = why;
        };
        if (it.input == "-") {
            refuse("standard input cannot be part of a batch");
        } else if (!outputs.insert(out).second) {
            refuse("another input of this batch has the same output " + it.output);
        } else if (inputs.count(out) != 0 && out != identity(it.input)) {
            refuse("its output " + it.output + " is another input of this batch");
        } else if (path_exists(it.output)) {
            const char* kind = decoding ? nullptr : pcm_container_of(it.output);
            if (!overwrite) {
                it.outcome = Outcome::skipped;
                it.note = "exists (--overwrite replaces it)";
            } else if (same_file(it.input, it.output)) {
                refuse("its output " + it.output + " is the input itself");
            } else if (kind) {
                refuse("its output " + it.output + " is a " + kind + " sound file, which is never replaced");
            }
        }
        it.input_bytes = size_of(it.input);
    }
}

// Where a file of the batch is written until it is finished: beside the
// output, hidden, so that an output of the final name is always complete
// (a run stopped hard leaves only such a name, which the next run reuses).
std::string unfinished_name(const std::string& output) {
    const size_t slash = output.find_last_of('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    return output.substr(0, base) + "." + output.substr(base) + ".part";
}

class BatchRun {
public:
    BatchRun(std::vector<BatchItem>& items, std::string program, std::vector<std::string> shared, int jobs, bool quiet)
        : items_(items),
          program_(std::move(program)),
          shared_(std::move(shared)),
          jobs_(jobs),
          quiet_(quiet),
          live_(!quiet && ::isatty(2) != 0) {
        for (size_t i = 0; i < items_.size(); ++i) {
            if (items_[i].outcome == Outcome::pending) {
                todo_.push_back(i);
                bytes_left_ += items_[i].input_bytes;
            } else {
                report(items_[i]);
            }
        }
        // Several at once: the largest first, so that no long file starts last
        // and runs alone. One at a time keeps the order of the arguments.
        if (jobs_ > 1)
            std::stable_sort(todo_.begin(), todo_.end(),
                             [this](size_t a, size_t b) { return items_[a].input_bytes > items_[b].input_bytes; });
    }

    void run() {
        // Workers only add to it: room for every file, so that they never allocate there.
        finished_.reserve(todo_.size());
        // Joined however run() ends: memory running out here must not leave
        // a running thread behind, which would abort the program.
        std::vector<std::jthread> threads;
        start_workers(threads);
        if (threads.empty()) {  // no thread could start: the files one after another here
            {
                std::lock_guard lock(mutex_);
                active_ = 1;
            }
            work({});
        }
        for (;;) {
            std::vector<size_t> finished;
            bool all_done = false;
            {
                std::unique_lock lock(mutex_);
                changed_.wait_for(lock, std::chrono::milliseconds(250),
                                  [this] { return finished_.size() > settled_ || active_ == 0; });
                finished.assign(finished_.begin() + static_cast<long>(settled_), finished_.end());
                settled_ = finished_.size();
                all_done = active_ == 0;
            }
            for (size_t i : finished) settle(items_[i]);
            if (all_done) break;
            draw_progress();
        }
        threads.clear();
        if (live_) clear_progress();
    }

private:
    // Up to --jobs workers; as many as could start when threads or memory run out.
    void start_workers(std::vector<std::jthread>& threads) {
        const size_t wanted = std::min<size_t>(static_cast<size_t>(jobs_), todo_.size());
        std::lock_guard lock(mutex_);  // the workers wait here until active_ is right
        try {
            threads.reserve(wanted);
            while (threads.size() < wanted) {
                threads.emplace_back([this](const std::stop_token& abandoned) { work(abandoned); });
                ++active_;
            }
        } catch (const std::exception&) {
            // Fewer workers, or none (run() then does the work itself).
        }
    }

    // Takes files until there are none left, a stop signal came, or run() is
    // abandoned (memory ran out there).
    void work(const std::stop_token& abandoned) {
        for (;;) {
            if (stop_signal() != 0 || abandoned.stop_requested()) break;
            const size_t k = next_.fetch_add(1);
            if (k >= todo_.size()) break;
            BatchItem& it = items_[todo_[k]];
            FileResult r = run_item(it);
            std::lock_guard lock(mutex_);
            it.result = std::move(r);
            finished_.push_back(todo_[k]);
            changed_.notify_one();
        }
        std::lock_guard lock(mutex_);
        --active_;
        changed_.notify_one();
    }

    // One file, written under its unfinished name and renamed when done.
    FileResult run_item(const BatchItem& it) const {
        std::string unfinished;
        try {
            unfinished = unfinished_name(it.output);
            const std::vector<std::string> args = batch_file_arguments(program_, shared_, it.input, unfinished);
            std::vector<const char*> argv;
            for (const std::string& a : args) argv.push_back(a.c_str());
            argv.push_back(nullptr);
            // The parse of the whole command line has shown what the options warn about.
            const SilentParsing warned_once;
            FileResult r = run_batch_file(static_cast<int>(args.size()), argv.data());
            if (r.status == 0 && !r.stopped) {
                std::error_code ec;
                fs::rename(unfinished, it.output, ec);
                if (ec) {
                    r.status = 1;
                    r.problem = "can't rename " + unfinished + " to " + it.output + ": " + ec.message();
                    std::remove(unfinished.c_str());
                }
            }
            return r;
        } catch (const std::bad_alloc&) {
            // One file out of memory fails that file; the batch goes on.
            if (!unfinished.empty()) std::remove(unfinished.c_str());
            FileResult r;
            r.status = 1;
            r.problem = "out of memory";
            return r;
        }
    }

    void settle(BatchItem& it) {
        const FileResult& r = it.result;
        it.outcome = r.stopped ? Outcome::stopped : (r.status != 0 ? Outcome::failed : Outcome::ok);
        audio_seconds_ += r.seconds;
        bytes_done_ += it.input_bytes;
        report(it);
    }

    // The line of a file that is through.
    void report(const BatchItem& it) {
        ++done_;
        if (it.outcome == Outcome::ok || it.outcome == Outcome::skipped) {
            if (quiet_) return;
            if (live_) clear_progress();
            if (it.outcome == Outcome::ok)
                std::fprintf(stdout, "ok  %s  %s  %s\n", it.output.c_str(), clock_text(it.result.seconds).c_str(),
                             it.result.settings.c_str());
            else
                std::fprintf(stdout, "skip  %s  %s\n", it.output.c_str(), it.note.c_str());
            std::fflush(stdout);
            return;
        }
        if (live_) clear_progress();
        if (it.outcome == Outcome::stopped)
            std::fprintf(stderr, "stopped  %s  (partial output removed)\n", it.input.c_str());
        else if (!it.note.empty())
            std::fprintf(stderr, "error  %s  %s\n", it.input.c_str(), it.note.c_str());
        else if (!it.result.problem.empty())
            std::fprintf(stderr, "error  %s  %s\n", it.input.c_str(), it.result.problem.c_str());
        else
            std::fprintf(stderr, "error  %s  (exit status %d)\n", it.input.c_str(), it.result.status);
        std::fflush(stderr);
    }

    void draw_progress() {
        if (!live_) return;
        const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
        std::string eta = "?";
        if (bytes_done_ > 0 && elapsed > 0) eta = clock_text(elapsed * (bytes_left_ - bytes_done_) / bytes_done_);
        std::fprintf(stderr, "\r%zu/%zu files  %.1f s of audio per second  ETA %s   ", done_, items_.size(),
                     elapsed > 0 ? audio_seconds_ / elapsed : 0.0, eta.c_str());
        std::fflush(stderr);
    }

    static void clear_progress() { std::fprintf(stderr, "\r%79s\r", ""); }

    std::vector<BatchItem>& items_;
    const std::string program_;
    const std::vector<std::string> shared_;  // the words every file's command line takes
    const int jobs_;
    const bool quiet_, live_;
    std::vector<size_t> todo_;
    std::atomic<size_t> next_{0};

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<size_t> finished_;  // guarded by mutex_
    size_t settled_ = 0;            // of finished_, those the main thread has taken; guarded by mutex_
    int active_ = 0;                // guarded by mutex_

    // The main thread's tallies.
    const Clock::time_point start_ = Clock::now();
    size_t done_ = 0;
    double audio_seconds_ = 0, bytes_done_ = 0, bytes_left_ = 0;
};

// The end of a batch: what failed, what a stop left, and the exit status.
int summarize(const std::vector<BatchItem>& items, bool quiet) {
    size_t ok = 0, skipped = 0, not_done = 0;
    std::vector<const BatchItem*> failed;
    for (const BatchItem& it : items) {
        if (it.outcome == Outcome::ok) ++ok;
        else if (it.outcome == Outcome::skipped) ++skipped;
        else if (it.outcome == Outcome::failed) failed.push_back(&it);
        else ++not_done;
    }
    if (!quiet)
        std::fprintf(stdout, "%zu of %zu files done, %zu skipped, %zu failed\n", ok, items.size(), skipped,
                     failed.size());
    std::fflush(stdout);
    if (!failed.empty()) {
        std::fprintf(stderr, "Failed:\n");
        for (const BatchItem* it : failed) std::fprintf(stderr, "  %s\n", it->input.c_str());
    }
    if (const int signal_number = stop_signal(); signal_number != 0) {
        std::fprintf(stderr, "Stopped by signal %d: %zu files not done (run the batch again to do them)\n",
                     signal_number, not_done);
        return stop_status(signal_number);
    }
    return failed.empty() ? 0 : 1;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Standard error sent to /dev/null while it lives, and back however the
// scope ends (an out-of-memory message must be seen). Only while no other
// thread writes to standard error.
class SilencedStderr {
public:
    SilencedStderr() : saved_(::dup(2)), sink_(::open("/dev/null", O_WRONLY)) {
        std::fflush(stderr);
        if (saved_ >= 0 && sink_ >= 0) ::dup2(sink_, 2);
    }
    ~SilencedStderr() {
        std::fflush(stderr);
        if (saved_ >= 0) {
            ::dup2(saved_, 2);
            ::close(saved_);
        }
        if (sink_ >= 0) ::close(sink_);
    }
    SilencedStderr(const SilencedStderr&) = delete;
    SilencedStderr& operator=(const SilencedStderr&) = delete;

private:
    const int saved_, sink_;
};

// Runs the parser on `words` with standard error silenced (its warnings were
// shown by the real parse); the batch inputs it collects.
std::vector<std::string> parsed_inputs_quietly(const std::vector<std::string>& words) {
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    argv.push_back(nullptr);
    const SilencedStderr silenced;
    const std::unique_ptr<EncoderParams, void (*)(EncoderParams*)> gfp(enc_create(), discard_encoder);
    FrontEndOptions opt;
    if (gfp && parse_arguments(*gfp, opt, static_cast<int>(words.size()), argv.data(), 0, nullptr) == kParseOk)
        return opt.batch_inputs;
    return {};
}

// Which words of argv the parser took as batch inputs: each word that reads
// like one is replaced by a marker naming its position, and the parse shows
// which markers came out as inputs. When that parse fails (a marker in place
// of a value the parser checks), the inputs are matched in order instead.
std::vector<bool> input_positions(int argc, const char* const* argv, const std::vector<std::string>& inputs) {
    std::vector<bool> is_input(static_cast<size_t>(std::max(argc, 1)), false);
    const std::set<std::string> names(inputs.begin(), inputs.end());
    std::vector<std::string> probe;
    for (int i = 0; i < argc; ++i) {
        const std::string word = argv[i] ? argv[i] : "";
        if (i == 0 || names.count(clip_path(word)) == 0) {
            probe.push_back(word);
            continue;
        }
        std::string marker(1, '\x01');
        marker += std::to_string(i);
        probe.push_back(marker);
    }
    const std::vector<std::string> marked = parsed_inputs_quietly(probe);
    if (marked.size() == inputs.size()) {
        for (const std::string& m : marked)
            if (m.size() > 1 && m[0] == '\x01') is_input[std::stoul(m.substr(1))] = true;
        return is_input;
    }
    size_t next = 0;
    for (int i = 1; i < argc && next < inputs.size(); ++i)
        if (argv[i] && clip_path(argv[i]) == inputs[next]) {
            is_input[static_cast<size_t>(i)] = true;
            ++next;
        }
    return is_input;
}

}  // namespace

std::string batch_output_name(const std::string& input, const std::string& out_dir, bool decoding) {
    const size_t slash = input.find_last_of('/');
    std::string base = slash == std::string::npos ? input : input.substr(slash + 1);
    std::string dir;
    if (!out_dir.empty()) dir = out_dir.back() == '/' ? out_dir : out_dir + "/";
    else if (slash != std::string::npos) dir = input.substr(0, slash + 1);
    const size_t dot = base.find_last_of('.');
    if (dot != std::string::npos && dot > 0) base.erase(dot);
    return dir + base + (decoding ? ".wav" : ".mp3");
}

std::vector<std::string> batch_shared_arguments(int argc, const char* const* argv,
                                                const std::vector<std::string>& inputs) {
    const std::vector<bool> is_input = input_positions(argc, argv, inputs);
    std::vector<std::string> shared;
    bool after_batch = false, options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i] ? argv[i] : "";
        if (is_input[static_cast<size_t>(i)]) continue;
        if (a == "--batch") {
            after_batch = true;
            continue;
        }
        if (a == "--" && after_batch && !options_ended) {
            options_ended = true;
            continue;
        }
        if (a == "--overwrite" || starts_with(a, "--out-dir=") || starts_with(a, "--jobs=")) continue;
        if (a == "--out-dir" || a == "--jobs") {
            ++i;
            continue;
        }
        shared.emplace_back(a);
    }
    return shared;
}

std::vector<std::string> batch_file_arguments(const std::string& program, const std::vector<std::string>& shared,
                                              const std::string& input, const std::string& output) {
    std::vector<std::string> args{program};
    args.insert(args.end(), shared.begin(), shared.end());
    const auto operand = [](const std::string& name) { return name.size() > 1 && name[0] == '-' ? "./" + name : name; };
    args.push_back(operand(input));
    args.push_back(operand(output));
    return args;
}

int batch_jobs(int requested) {
    if (requested > 0) return requested;
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

int run_batch(int argc, const char* const* argv, const FrontEndOptions& opt, bool decoding) {
    if (!opt.out_dir.empty()) {
        std::error_code ec;
        fs::create_directories(opt.out_dir, ec);
        if (ec) {
            std::fprintf(stderr, "Can't create the output folder '%s': %s\n", opt.out_dir.c_str(),
                         ec.message().c_str());
            return 1;
        }
    }
    std::vector<BatchItem> items;
    for (const std::string& input : opt.batch_inputs) {
        BatchItem it;
        it.input = input;
        it.output = batch_output_name(input, opt.out_dir, decoding);
        items.push_back(std::move(it));
    }
    if (items.empty()) {
        std::fprintf(stderr, "--batch: no input files\n");
        return 1;
    }
    plan(items, opt.overwrite, decoding);
    const bool quiet = opt.quiet_level > kQuietInfoMax;
    const std::string program = argc > 0 && argv[0] ? argv[0] : "tuvo";
    BatchRun(items, program, batch_shared_arguments(argc, argv, opt.batch_inputs), batch_jobs(opt.jobs), quiet).run();
    return summarize(items, quiet);
}

}  // namespace tuvo::fe
