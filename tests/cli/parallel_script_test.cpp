// tools/parallel/encode-tree.sh run locally with several jobs: a mirrored
// tree of outputs, per-file statuses, and resuming from the job log.
#include "cli/cli_support.h"

namespace {

using namespace tuvo_cli;

const std::string kScript = std::string(TUVO_SOURCE_DIR) + "/tools/parallel/encode-tree.sh";

class ParallelScript : public CliFixture {
protected:
    // The base set-up comes first, as in any derived fixture. A skip raised here also keeps the
    // test body from running.
    void SetUp() override {
        CliFixture::SetUp();
        if (std::system("command -v parallel >/dev/null 2>&1") != 0) GTEST_SKIP() << "GNU parallel is not installed";
    }

    RunResult script(std::vector<std::string> args) {
        // Everything goes through the shell in single quotes, so spaces in a path are fine but an
        // argument must not hold a single quote itself. The cd lets the tests pass folders such as
        // lib and out relative to the scratch folder.
        std::string cmd = "cd '" + dir_ + "' && '" + kScript + "' --tuvo '" + kBinary + "'";
        for (const std::string& a : args) cmd += " '" + a + "'";
        cmd += " >stdout.txt 2>stderr.txt";
        RunResult r;
        const int status = std::system(cmd.c_str());
        // A shell that did not exit normally gives -1, which no expected status equals.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = read_file(path("stdout.txt"));
        r.err = read_file(path("stderr.txt"));
        return r;
    }
};

TEST_F(ParallelScript, MirrorsTheTreeReportsFailuresAndResumes) {
    // Nested folders, a file directly under the root, and spaces in both a folder and a file name.
    const std::vector<std::string> good = {"lib/a/one.wav", "lib/a/b/two.wav", "lib/c d/three x.wav", "lib/four.wav",
                                           "lib/a/b/five.wav"};
    ASSERT_EQ(std::system(("mkdir -p '" + path("lib/a/b") + "' '" + path("lib/c d") + "'").c_str()), 0);
    // Lengths of 20000, 25000 and so on up to 40000 frames keep the files different, so outputs
    // swapped between jobs would be noticed.
    for (size_t i = 0; i < good.size(); ++i) write_file(path(good[i]), tone_wav(20000 + 5000 * int(i)));
    std::string broken = tone_wav(20000);
    // Byte 22 is the low byte of the channel count in a plain WAV header.
    broken[22] = 9;  // nine channels
    write_file(path("lib/a/broken.wav"), broken);

    const RunResult r = script({"-j", "3", "lib", "out", "--", "-V2"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "6 files, 1 failed, 0 not run\n  a/broken.wav  (exit status 1)\n")) << r.out;
    EXPECT_TRUE(contains(r.err, "has 9 channels")) << r.err;
    EXPECT_TRUE(contains(r.err, "error  a/broken.wav  (exit status 1)")) << r.err;
    EXPECT_FALSE(exists(path("out/a/broken.mp3")));
    // The partial file beside the output must be gone too, or a failed job would leave a stray in
    // the mirrored tree.
    EXPECT_FALSE(exists(path("out/a/.broken.mp3.part")));
    for (const std::string& in : good) {
        // For "lib/a/one.wav", 13 characters long, this takes 5 from position 4: "a/one".
        const std::string rel = in.substr(4, in.size() - 8);  // without "lib/" and ".wav"
        EXPECT_TRUE(contains(r.out, "ok  " + rel + ".mp3\n")) << r.out;
        // The same option as after the "--" above, so each output of the script must equal a
        // direct encode byte for byte. single.mp3 is replaced in each round.
        ASSERT_EQ(run({"-S", "-V2", in, "single.mp3"}).status, 0);
        EXPECT_TRUE(read_file(path("out/" + rel + ".mp3")) == read_file(path("single.mp3"))) << rel;
    }

    // Resumed: nothing runs again, the failure is still reported.
    const RunResult again = script({"-j", "3", "--resume", "lib", "out", "--", "-V2"});
    // The earlier failure comes from the job log and still decides the status.
    EXPECT_EQ(again.status, 1);
    EXPECT_FALSE(contains(again.out, "ok  ")) << again.out;
    EXPECT_TRUE(contains(again.out, "6 files, 1 failed, 0 not run\n")) << again.out;

    // The input repaired: --resume-failed runs just that one.
    write_file(path("lib/a/broken.wav"), tone_wav(20000));
    const RunResult fixed = script({"-j", "3", "--resume-failed", "lib", "out", "--", "-V2"});
    EXPECT_EQ(fixed.status, 0) << fixed.out << fixed.err;
    // The totals cover the whole tree, not just the one file run this time.
    EXPECT_TRUE(contains(fixed.out, "ok  a/broken.mp3\n6 files, 0 failed, 0 not run\n")) << fixed.out;
}

TEST_F(ParallelScript, DecodesATree) {
    ASSERT_EQ(::mkdir(path("mp3").c_str(), 0755), 0);
    write_file(path("a.wav"), tone_wav(30000));
    ASSERT_EQ(run({"-S", "a.wav", "mp3/a.mp3"}).status, 0);
    const RunResult r = script({"--decode", "mp3", "wav"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // A direct decode of the same MP3 is the reference for the script's output.
    ASSERT_EQ(run({"-S", "--decode", "mp3/a.mp3", "single.wav"}).status, 0);
    EXPECT_TRUE(read_file(path("wav/a.wav")) == read_file(path("single.wav")));
}

}  // namespace
