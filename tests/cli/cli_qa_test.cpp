// The built program on odd inputs and outputs: cases that once ended with the
// wrong exit status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const std::string kBinary = TUVO_BINARY;

struct RunResult {
    int status = -1;  // exit status as the shell shows it; 128 + signal when killed
    std::string err;
};

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

void put_le(std::string& s, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
}

// A 16-bit PCM WAV file of `frames` stereo samples of a tone.
void write_wav(const std::string& path, int frames) {
    std::string data;
    for (int i = 0; i < frames; ++i) {
        const auto v = uint16_t(int16_t(8000.0 * std::sin(i * 0.05)));
        put_le(data, v, 2);
        put_le(data, v, 2);
    }
    std::string f = "RIFF";
    put_le(f, uint32_t(36 + data.size()), 4);
    f += "WAVEfmt ";
    put_le(f, 16, 4);
    put_le(f, 1, 2);
    put_le(f, 2, 2);
    put_le(f, 44100, 4);
    put_le(f, 44100 * 4, 4);
    put_le(f, 4, 2);
    put_le(f, 16, 2);
    f += "data";
    put_le(f, uint32_t(data.size()), 4);
    std::ofstream(path, std::ios::binary) << f << data;
}

class CliQa : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tuvo_cliqa_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_TRUE(exists(kBinary)) << "program not built: " << kBinary;
    }
    void TearDown() override {
        const std::string cmd = "rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not clean " << dir_;
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Runs the program in the test folder; standard output goes to stdout_path.
    RunResult run(const std::vector<std::string>& args, const std::string& stdout_path) {
        const std::string err_path = path("stderr.txt");
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int in = ::open("/dev/null", O_RDONLY);
            const int out = ::open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || err < 0) ::_exit(120);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            if (::chdir(dir_.c_str()) != 0) ::_exit(121);
            ::unsetenv("TUVOOPT");
            std::vector<char*> argv{const_cast<char*>("tuvo")};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(kBinary.c_str(), argv.data());
            ::_exit(122);
        }
        RunResult r;
        int wstatus = 0;
        if (pid > 0 && ::waitpid(pid, &wstatus, 0) == pid) {
            if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
            else if (WIFSIGNALED(wstatus)) r.status = 128 + WTERMSIG(wstatus);
        }
        r.err = read_file(err_path);
        return r;
    }

    std::string dir_;
};

struct FullDiskCase {
    const char* name;
    std::vector<std::string> args;  // "OUT" stands for the output operand
    bool output_on_stdout;
    const char* message;
};

// Output that fits the stream's buffer fails only when it is flushed at the
// close: such runs used to report success after losing everything.
TEST_F(CliQa, OutputThatCannotBeWrittenEndsWithStatusOne) {
    if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
    write_wav(path("one.wav"), 1);
    write_wav(path("empty.wav"), 0);
    write_wav(path("short.wav"), 4000);
    ASSERT_EQ(run({"-S", "short.wav", "short.mp3"}, path("stdout.txt")).status, 0);
    const FullDiskCase cases[] = {
        {"one_sample", {"-S", "one.wav", "OUT"}, false, "Error writing mp3 output \n"},
        {"header_only", {"-S", "empty.wav", "OUT"}, false, "Error writing mp3 output \n"},
        {"one_sample_stdout", {"-S", "one.wav", "-"}, true, "Error writing mp3 output \n"},
        {"decode", {"-S", "--decode", "short.mp3", "OUT"}, false, "Error writing wav output \n"},
        {"decode_headerless_stdout", {"-S", "--decode", "-t", "short.mp3", "-"}, true,
         "Error writing wav output \n"},
    };
    for (const FullDiskCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        for (std::string& a : args)
            if (a == "OUT") a = "/dev/full";
        const RunResult r = run(args, c.output_on_stdout ? "/dev/full" : path("stdout.txt"));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// The same files written where there is room succeed: the check above is no
// blanket failure.
TEST_F(CliQa, WritableOutputStillSucceeds) {
    write_wav(path("one.wav"), 1);
    write_wav(path("short.wav"), 4000);
    EXPECT_EQ(run({"-S", "one.wav", "one.mp3"}, path("stdout.txt")).status, 0);
    EXPECT_EQ(run({"-S", "short.wav", "-"}, path("stream.mp3")).status, 0);
    EXPECT_EQ(run({"-S", "--decode", "stream.mp3", "back.wav"}, path("stdout.txt")).status, 0);
    EXPECT_GT(read_file(path("back.wav")).size(), 44u);
}

// A gapless file too short for one frame used to end with a flush of no frame:
// an error report, and bytes that belong to no frame.
TEST_F(CliQa, GaplessFileShorterThanAFrame) {
    write_wav(path("one.wav"), 1);
    write_wav(path("short.wav"), 4000);
    const RunResult r = run({"-S", "--nogap", "one.wav", "short.wav"}, path("stdout.txt"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("strange error"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(path("one.mp3")), "");
    const std::string next = read_file(path("short.mp3"));
    ASSERT_GE(next.size(), 2u);
    EXPECT_EQ(uint8_t(next[0]), 0xFF);
    EXPECT_EQ(uint8_t(next[1]) & 0xE0, 0xE0);
}

}  // namespace
