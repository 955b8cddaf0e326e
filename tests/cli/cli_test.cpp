// The built program run as a process: exit statuses, texts and files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const std::string kBinary = TUVO_BINARY;
const std::string kAudio = std::string(TUVO_SHARED_DIR) + "/testaudio/";
const std::string kVectors = std::string(TUVO_SHARED_DIR) + "/mpeg-vectors/";

struct RunResult {
    int status = -1;  // exit status as the shell shows it; 128 + signal when killed
    std::string out, err;
};

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

class Cli : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tuvo_cli_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_TRUE(exists(kBinary)) << "program not built: " << kBinary;
    }
    void TearDown() override {
        const std::string cmd = "rm -rf '" + dir_ + "'";
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not clean " << dir_;
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Runs the program with the arguments; TUVOOPT is unset unless given.
    // stdin_path empty means /dev/null.
    RunResult run(const std::vector<std::string>& args, const char* tuvoopt = nullptr,
            const std::string& stdin_path = "") {
        const std::string out_path = path("stdout.txt"), err_path = path("stderr.txt");
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int in = ::open(stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY);
            const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || err < 0) ::_exit(120);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            if (::chdir(dir_.c_str()) != 0) ::_exit(121);
            if (tuvoopt) ::setenv("TUVOOPT", tuvoopt, 1);
            else ::unsetenv("TUVOOPT");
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
        r.out = read_file(out_path);
        r.err = read_file(err_path);
        return r;
    }

    std::string dir_;
};

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// ---- texts and their statuses -------------------------------------------------

TEST_F(Cli, NoArgumentsPrintsUsageAndFails) {
    const RunResult r = run({});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "TUVO 32bits version 3.97 (beta 2, Aug 30 2006)")) << r.err;
    EXPECT_TRUE(contains(r.err, "usage: tuvo [options] <infile> [outfile]\n")) << r.err;
    EXPECT_TRUE(r.out.empty());
}

struct TextCase {
    std::vector<std::string> args;
    int status;
    bool on_stdout;
    std::string needle;
};

class CliText : public Cli, public testing::WithParamInterface<TextCase> {};

TEST_P(CliText, StatusAndStream) {
    const TextCase& c = GetParam();
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(contains(c.on_stdout ? r.out : r.err, c.needle))
        << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliText,
    testing::Values(TextCase{{"--help"}, 0, true, "RECOMMENDED:\n    tuvo -V2 input.wav output.mp3\n"},
                    TextCase{{"--usage"}, 0, true, "default n=4\n"},
                    TextCase{{"--longhelp"}, 0, true, "MPEG-2.5 layer III sample frequencies (kHz):"},
                    TextCase{{"--version"}, 0, true, "TUVO 32bits version 3.97 (beta 2, Aug 30 2006)"},
                    TextCase{{"--license"}, 0, true, "TUVO 32bits version"},
                    TextCase{{"--genre-list"}, 0, true, "123 A Cappella\n"},
                    TextCase{{"--preset", "help"}, 0, true, "--preset standard"},
                    // Help options later in the line still win over file names.
                    TextCase{{"in.wav", "--help"}, 0, true, "OPTIONS:\n"},
                    TextCase{{"-?"}, 1, false, "ID3 tag options"},
                    TextCase{{"-j", "in.wav"}, 1, false, "tuvo: unrec option j\n"},
                    TextCase{{"-V"}, 1, false, "usage: tuvo"},
                    TextCase{{"a", "b", "c"}, 1, false, "tuvo: excess arg c\n"},
                    TextCase{{"--preset", "fast", "cbr", "fast", "128", "in.wav"}, 1, false,
                             "Error: You did not enter a valid profile"},
                    TextCase{{"--lowpass", "0", "in.wav"}, 1, false, "Must specify lowpass"},
                    TextCase{{"--ogginput", "in.ogg"}, 1, false, "sorry, vorbis support in TUVO is deprecated.\n"},
                    TextCase{{"--clipdetect", "in.mp3"}, 1, false, "input cannot be MPEG when --clipdetect"}));

TEST_F(Cli, SameInputAndOutputAborts) {
    const RunResult r = run({"x.wav", "x.wav"});
    EXPECT_EQ(r.status, 255);  // -1
    EXPECT_EQ(r.err, "Input file and Output file are the same. Abort.\n");
}

TEST_F(Cli, MissingInputFileFails) {
    const RunResult r = run({"nope.wav", "out.mp3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Could not find \"nope.wav\".\n")) << r.err;
}

TEST_F(Cli, UncreatableOutputFails) {
    const RunResult r = run({kAudio + "silence_2s.wav", "/nonexistent-dir/out.mp3"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(contains(r.err, "Can't init outfile '/nonexistent-dir/out.mp3'\n")) << r.err;
}

TEST_F(Cli, MissingTuningFileEndsAbnormally) {
    const RunResult r = run({"--kpvudarez2", "missing.tbl", "in.wav"});
    EXPECT_EQ(r.err.rfind("kpvudarez2 : error opening missing.tbl\n", 0), 0u) << r.err;
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.status, 1);
}

TEST_F(Cli, EnvironmentOptionsRunFirstUnderTheNameOvrin) {
    // An unknown option in TUVOOPT warns under the program slot's name.
    const RunResult r = run({"--help"}, "--nonsense");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.err, "ovrin: unrec option --nonsense\n")) << r.err;
    // A settings word from the environment shows in the help's -V default.
    const RunResult v = run({"--help"}, "-V6");
    EXPECT_TRUE(contains(v.out, "default n=6\n")) << v.out;
    EXPECT_EQ(v.err, "");
    // The command line overrides the environment.
    const RunResult w = run({"-V", "3", "--help"}, "-V6");
    EXPECT_TRUE(contains(w.out, "default n=3\n")) << w.out;
}

TEST_F(Cli, EnvironmentFileNamesDoNotLeakIntoTheCommandLineRun) {
    // The environment's two spaces give an empty word (a file name); every
    // run clears the paths, so only --help's text decides here.
    const RunResult r = run({"--help"}, "-V2  --nohist");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "default n=2\n"));
    // --nogap file names are refused in the environment, and that result is ignored.
    const RunResult n = run({"--help"}, "--nogap a.wav");
    EXPECT_EQ(n.status, 0);
    EXPECT_TRUE(contains(n.err, "Calling program does not allow nogap option")) << n.err;
}

TEST_F(Cli, UnsupportedRateAndBitrateShowTheRateTable) {
    const RunResult r = run({"-b", "192", "--resample", "22.05", kAudio + "silence_2s.wav", "out.mp3"});
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_TRUE(contains(r.err, "\nMPEG-1   layer III sample frequencies (kHz):  32  48  44.1\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "fatal error during initialization\n")) << r.err;
}

}  // namespace
