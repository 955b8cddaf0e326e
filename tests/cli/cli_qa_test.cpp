// The built program on odd inputs and outputs: cases that once ended with the
// wrong exit status.
#include "cli/cli_support.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

using tuvo_cli::exists;
using tuvo_cli::read_file;
using tuvo_cli::RunResult;

// A 16-bit PCM WAV file of `frames` stereo samples of a tone.
void write_wav(const std::string& path, int frames) { tuvo_cli::write_file(path, tuvo_cli::tone_wav(frames)); }

class CliQa : public tuvo_cli::CliFixture {
protected:
    // Runs the program in the test folder; standard output goes to stdout_path.
    RunResult run(const std::vector<std::string>& args, const std::string& stdout_path) {
        return CliFixture::run(args, {"", nullptr, stdout_path});
    }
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

// A failed encode reports its error and nothing else: no tag-writing line, no
// summary as if the file were done, whether the write fails during the encode
// (a long input) or at the close (a short one).
TEST_F(CliQa, FailedEncodeGivesNoEndReport) {
    if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
    write_wav(path("short.wav"), 4000);
    write_wav(path("long.wav"), 441000);
    for (const char* input : {"long.wav", "short.wav"}) {
        SCOPED_TRACE(input);
        const RunResult r = run({input, "/dev/full"}, path("stdout.txt"));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("Error writing mp3 output \n"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.find("ReplayGain"), std::string::npos) << r.err;
    }
}

// --silent prints nothing but errors: a run it makes fail still says why.
TEST_F(CliQa, SilentRunsThatFailSayWhy) {
    write_wav(path("short.wav"), 4000);
    std::string garbage(5000, '\0');
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = char((i * 2654435761u) >> 13);
    tuvo_cli::write_file(path("garbage.mp3"), garbage);
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"-S", "--tn", "300", "short.wav", "out.mp3"}, "The track number has to be between 0 and 255.\n"},
        {{"-S", "nosuch.wav", "out.mp3"}, "Could not find \"nosuch.wav\".\n"},
        {{"-S", "--decode", "garbage.mp3", "out.wav"}, "Error reading headers in mp3 input file garbage.mp3.\n"},
        {{"-S", "-r", "--bitwidth", "12", "garbage.mp3", "out.mp3"},
         "Only 8, 16, 24 and 32 bit input files supported \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const RunResult r = run(c.args, path("stdout.txt"));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message);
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

}  // namespace
