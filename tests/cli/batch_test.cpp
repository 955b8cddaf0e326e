// Batch mode from the command line: a folder of files, one broken, one
// output already there.
#include "cli/cli_support.h"

#include <regex>

namespace {

using namespace tuvo_cli;

// 64-bit FNV-1a: each byte is xored in, then the product wraps modulo 2^64. The cast to uint8_t
// matters where char is signed: a byte such as 0xFF would otherwise extend to 64 one-bits and
// change the upper half too.
uint64_t checksum(const std::string& data) {
    uint64_t h = 14695981039346656037ull;
    for (const char c : data) h = (h ^ uint8_t(c)) * 1099511628211ull;
    return h;
}

class Batch : public CliFixture {
protected:
    // The base SetUp comes first because run() needs the scratch folder and the built program. A
    // skip raised here keeps the test body from running.
    void SetUp() override {
        CliFixture::SetUp();
        const RunResult probe = run({"--batch"});
        if (contains(probe.err, "unrec option --batch")) GTEST_SKIP() << "the option parser does not know --batch yet";
    }

    // one.wav, two.wav, broken.wav (nine channels) and an earlier song.mp3.
    void make_folder() {
        ASSERT_EQ(::mkdir(path("music").c_str(), 0755), 0);
        write_file(path("music/one.wav"), tone_wav(30000));
        // Mono and with another tone step, so its output cannot be mistaken for the stereo
        // one.wav's.
        write_file(path("music/two.wav"), tone_wav(50000, 1, 44100, 0.11));
        std::string broken = tone_wav(20000);
        // Byte 22 is the low byte of the little-endian channel count in a plain WAV header. The
        // high byte is already 0 for two channels, so the count reads as 9 while the rest of the
        // header stays as it was.
        broken[22] = 9;
        write_file(path("music/broken.wav"), broken);
        write_file(path("music/song.mp3"), "an earlier encode");
    }
};

TEST_F(Batch, EncodesTheGoodSkipsTheExistingReportsTheBroken) {
    make_folder();
    // The broken file is named first, so the good ones must still be encoded after a failure. With
    // three jobs the lines may come in any order, which is why each is searched for by itself.
    const RunResult r = run({"-V2", "--jobs", "3", "--batch", "music/broken.wav", "music/one.wav", "music/song.mp3",
                             "music/two.wav"});
    EXPECT_EQ(r.status, 1) << r.err;
    // A line per file, and a summary naming the failure.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("ok  music/one\\.mp3  0:01  V2 [0-9]+ kbps\n"))) << r.out;
    // The inputs last 30000 / 44100 = 0.68 s and 50000 / 44100 = 1.13 s; both are expected as
    // 0:01, so the shorter one may not be cut down to 0:00.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("ok  music/two\\.mp3  0:01  V2 [0-9]+ kbps\n"))) << r.out;
    EXPECT_TRUE(contains(r.out, "skip  music/song.mp3  exists (--overwrite replaces it)\n")) << r.out;
    EXPECT_TRUE(contains(r.err, "has 9 channels; only mono and stereo can be encoded")) << r.err;
    EXPECT_TRUE(contains(r.err, "error  music/broken.wav")) << r.err;
    EXPECT_TRUE(contains(r.err, "Failed:\n  music/broken.wav\n")) << r.err;
    EXPECT_EQ(read_file(path("music/song.mp3")), "an earlier encode");
    EXPECT_FALSE(exists(path("music/broken.mp3")));

    // Every output is the one-file run's, byte for byte.
    for (const char* name : {"one", "two"}) {
        const std::string single = path(std::string(name) + "_single.mp3");
        ASSERT_EQ(run({"-S", "-V2", "music/" + std::string(name) + ".wav", single}).status, 0);
        const std::string a = read_file(path("music/" + std::string(name) + ".mp3")), b = read_file(single);
        // Two empty files would also compare equal, so a minimum size comes before the comparison.
        ASSERT_GT(b.size(), 1000u);
        EXPECT_TRUE(a == b) << name << ": the batch output differs from the one-file run";
    }
}

TEST_F(Batch, AWavNamedAsOneFileOutputIsRefusedUnchanged) {
    make_folder();
    const uint64_t before = checksum(read_file(path("music/two.wav")));
    // Without --batch the second operand is the output, so a forgotten option would cost the user
    // the second recording.
    const RunResult r = run({"music/one.wav", "music/two.wav"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "Refusing to overwrite 'music/two.wav'")) << r.err;
    EXPECT_EQ(checksum(read_file(path("music/two.wav"))), before);
}

TEST_F(Batch, OutDirOverwriteQuietAndDecode) {
    make_folder();
    const std::vector<std::string> inputs = {"music/one.wav", "music/two.wav"};
    // Neither out nor out/mp3 exists yet: the program has to make both levels.
    std::vector<std::string> args = {"-S", "--out-dir", "out/mp3", "--batch"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    RunResult r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");  // --quiet: only errors
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(exists(path("out/mp3/one.mp3")));
    EXPECT_TRUE(exists(path("out/mp3/two.mp3")));
    // Again: both skipped; with --overwrite both encoded again.
    r = run({"--out-dir", "out/mp3", "--batch", "music/one.wav", "music/two.wav"});
    // A skipped file is no failure, so the status stays 0 even when nothing was encoded.
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "skip  out/mp3/one.mp3")) << r.out;
    r = run({"--overwrite", "--out-dir", "out/mp3", "--batch", "music/one.wav", "music/two.wav"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "ok  out/mp3/one.mp3")) << r.out;
    // --decode: .mp3 to .wav.
    r = run({"--decode", "--batch", "out/mp3/one.mp3", "out/mp3/two.mp3"});
    EXPECT_EQ(r.status, 0) << r.err;
    // No --out-dir here, so the .wav lands beside its .mp3. Mono comes from two.wav's single
    // channel.
    EXPECT_TRUE(contains(r.out, "ok  out/mp3/two.wav  0:01  44.1 kHz mono")) << r.out;
    EXPECT_EQ(read_file(path("out/mp3/one.wav")).substr(0, 4), "RIFF");
}

TEST_F(Batch, ATitleThatReadsLikeAnInputStaysATitle) {
    make_folder();
    // The title has the same text as the first input. Taking operands by their text instead of
    // their position would confuse the two; comparing with one-file runs given the same title also
    // covers the tag bytes.
    const RunResult r = run({"-V2", "--tt", "music/one.wav", "--batch", "music/one.wav", "music/two.wav"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* name : {"one", "two"}) {
        const std::string single = path(std::string(name) + "_single.mp3");
        ASSERT_EQ(run({"-S", "-V2", "--tt", "music/one.wav", "music/" + std::string(name) + ".wav", single}).status, 0);
        EXPECT_TRUE(read_file(path("music/" + std::string(name) + ".mp3")) == read_file(single)) << name;
    }
}

class LongBatch : public Batch {
protected:
    // Six minute-long inputs, two at a time; returns once the first is being written.
    pid_t start_long_batch() {
        EXPECT_EQ(::mkdir(path("long").c_str(), 0755), 0);
        const std::string tone = tone_wav(44100 * 60);
        for (int i = 0; i < 6; ++i) write_file(path(name(i, ".wav")), tone);
        std::vector<std::string> args = {"-q", "0", "--jobs", "2", "--batch"};
        for (int i = 0; i < 6; ++i) args.push_back(name(i, ".wav"));
        const pid_t pid = start(args);
        // Waiting for more than 50000 bytes under the temporary name means the signal sent next
        // arrives in the middle of an encode, not during start-up.
        EXPECT_TRUE(wait_for_size(path("long/.0.mp3.part"), 50000));
        return pid;
    }
    // Relative to the scratch folder, as the program sees it: name(3, ".wav") is long/3.wav.
    // Checks made from the test wrap it in path().
    static std::string name(int i, const char* ext) { return "long/" + std::to_string(i) + ext; }
};

TEST_F(LongBatch, InterruptRemovesPartialOutputsAndStopsStartingFiles) {
    const pid_t pid = start_long_batch();
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    const RunResult r = wait_for(pid);
    // SIGINT is 2, so the status is 130.
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    EXPECT_TRUE(contains(r.err, "Stopped by signal 2")) << r.err;
    for (int i = 0; i < 6; ++i) {
        // Either finished before the signal (then listed as ok) or not there at all.
        if (exists(path(name(i, ".mp3")))) {
            EXPECT_TRUE(contains(r.out, "ok  " + name(i, ".mp3"))) << i;
        }
        EXPECT_FALSE(exists(path("long/." + std::to_string(i) + ".mp3.part"))) << i;
    }
    // With two jobs, the last of six files is still waiting when the signal comes, so it must
    // never be started.
    EXPECT_FALSE(exists(path(name(5, ".mp3"))));
}

TEST_F(LongBatch, KilledHardLeavesNoOutputThatLooksFinished) {
    const pid_t pid = start_long_batch();
    // SIGKILL cannot be caught, so no clean-up runs and the .part file may stay behind. What must
    // hold is that the final name does not appear before the encode is complete.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    wait_for(pid);
    EXPECT_FALSE(exists(path(name(0, ".mp3"))));
    // The next run does every file and takes the unfinished names over.
    const RunResult again = run({"-q", "0", "--jobs", "3", "--batch", name(0, ".wav"), name(1, ".wav")});
    EXPECT_EQ(again.status, 0) << again.err;
    // "ok" rather than "skip": the leftover was not taken for an existing output, although
    // --overwrite is not given.
    EXPECT_TRUE(contains(again.out, "ok  long/0.mp3")) << again.out;
    EXPECT_FALSE(exists(path("long/.0.mp3.part")));
}

}  // namespace
