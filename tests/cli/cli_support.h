// Running the built program in a scratch folder, for the CLI tests of the
// driver's features.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"
#include "support/wav.h"

namespace tuvo_cli {

inline const std::string kBinary = TUVO_BINARY;
inline const std::string kAudio = std::string(TUVO_SHARED_DIR) + "/testaudio/";

struct RunResult {
    int status = -1;  // exit status as the shell shows it; 128 + signal when killed
    std::string out, err;
};

using tuvo::test::be32;
using tuvo::test::le32;
using tuvo::test::read_file;
using tuvo::test::write_file;

inline bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

inline bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// A 16-bit PCM WAV file holding `frames` samples per channel of a tone.
inline std::string tone_wav(int frames, int channels = 2, int rate = 44100, double step = 0.05) {
    std::vector<int16_t> samples;
    for (int i = 0; i < frames; ++i)
        samples.insert(samples.end(), size_t(channels), int16_t(8000.0 * std::sin(i * step)));
    return tuvo::test::wav16_file(channels, rate, samples);
}

// A scratch folder per test, removed afterwards.
class ScratchDir : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty()) << "could not make a scratch folder";
        dir_ = scratch_.path();
    }
    void TearDown() override {
        if (!scratch_.remove()) ADD_FAILURE() << "could not clean " << dir_;
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;

private:
    tuvo::test::TempDir scratch_;
};

struct RunOptions {
    std::string stdin_path;          // empty: /dev/null
    const char* tuvoopt = nullptr;   // TUVOOPT; unset when null
    std::string stdout_path;         // empty: stdout.txt in the folder
};

// Runs the program with the scratch folder as working directory; standard
// error goes to stderr.txt there.
class CliFixture : public ScratchDir {
protected:
    void SetUp() override {
        ScratchDir::SetUp();
        ASSERT_TRUE(exists(kBinary)) << "program not built: " << kBinary;
    }

    pid_t start(const std::vector<std::string>& args, const RunOptions& o = {}) {
        tuvo::test::ProgramIo io;
        io.stdin_path = o.stdin_path.empty() ? "/dev/null" : o.stdin_path;
        io.stdout_path = o.stdout_path.empty() ? path("stdout.txt") : o.stdout_path;
        io.stderr_path = path("stderr.txt");
        io.cwd = dir_;
        io.env.emplace_back("TUVOOPT", o.tuvoopt ? std::optional<std::string>(o.tuvoopt) : std::nullopt);
        std::vector<std::string> argv{"tuvo"};
        argv.insert(argv.end(), args.begin(), args.end());
        last_stdout_ = io.stdout_path;
        return tuvo::test::start_program(kBinary, argv, io);
    }

    RunResult wait_for(pid_t pid) {
        RunResult r;
        r.status = tuvo::test::wait_program(pid);
        struct stat st{};
        if (::stat(last_stdout_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) r.out = read_file(last_stdout_);
        r.err = read_file(path("stderr.txt"));
        return r;
    }

    RunResult run(const std::vector<std::string>& args, const RunOptions& o = {}) { return wait_for(start(args, o)); }

    // Waits (up to ten seconds) until the file holds more than `bytes`.
    bool wait_for_size(const std::string& file, long bytes) const {
        // Generous: sanitizer builds on a loaded machine encode slowly.
        for (int i = 0; i < 12000; ++i) {
            struct stat st{};
            if (::stat(file.c_str(), &st) == 0 && st.st_size > bytes) return true;
            ::usleep(5000);
        }
        return false;
    }

private:
    std::string last_stdout_;
};

}  // namespace tuvo_cli
