// Batch mode in-process: output names, the one-file command lines, and a
// batch of real files against one-file runs.
#include "frontend/batch.h"

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "cli/cli_support.h"
#include "frontend/driver.h"
#include "frontend/options.h"
#include "tuvo/encoder.h"

namespace {

using namespace tuvo::fe;
using tuvo_cli::exists;
using tuvo_cli::kAudio;
using tuvo_cli::read_file;

// The suffix starts at the last dot of the final path component, so "song.tar.flac" loses just
// ".flac" and the dot in "a.b/song" is left alone. A leading dot belongs to the name: ".hidden"
// gains a suffix instead of losing one. A slash is added to the folder when it has none.
TEST(BatchOutputName, ExtensionReplacedBesideTheInputOrInTheFolder) {
    struct Case {
        const char* input;
        const char* dir;
        bool decoding;
        const char* output;
    };
    const Case cases[] = {
        {"song.wav", "", false, "song.mp3"},
        {"a/b/song.aiff", "", false, "a/b/song.mp3"},
        {"a.b/song", "", false, "a.b/song.mp3"},
        {".hidden", "", false, ".hidden.mp3"},
        {"a/b/song.wav", "out", false, "out/song.mp3"},
        {"song.wav", "out/", false, "out/song.mp3"},
        {"/x/song.mp3", "", true, "/x/song.wav"},
        {"song.tar.flac", "/music", false, "/music/song.tar.mp3"},
    };
    for (const Case& c : cases) EXPECT_EQ(batch_output_name(c.input, c.dir, c.decoding), c.output) << c.input;
}

// The shared words of a command line, with the inputs as the parser takes them.
std::vector<std::string> shared_words(std::vector<const char*> argv) {
    // The parser expects a program name in front. The expected lists lack it, because the function
    // under test leaves it out.
    argv.insert(argv.begin(), "tuvo");
    auto gfp = tuvo::enc_create();
    FrontEndOptions opt;
    EXPECT_EQ(parse_arguments(*gfp, opt, static_cast<int>(argv.size()), argv.data(), 0, nullptr), kParseOk);
    discard_encoder(gfp);
    return batch_shared_arguments(static_cast<int>(argv.size()), argv.data(), opt.batch_inputs);
}

TEST(BatchSharedArguments, TheOptionsWithoutTheBatchsOwn) {
    using Words = std::vector<std::string>;
    // "--jobs" and "--out-dir" take their values with them; dropping the flag alone would leave
    // "3" and "o" behind as stray inputs.
    EXPECT_EQ(shared_words({"-V2", "--tt", "T", "--jobs", "3", "--batch", "--out-dir", "o", "a.wav", "--overwrite",
                            "b.wav"}),
              (Words{"-V2", "--tt", "T"}));
    // A title that reads like an input stays: the parser says which word is which.
    EXPECT_EQ(shared_words({"--tt", "a.wav", "-V2", "--batch", "a.wav"}), (Words{"--tt", "a.wav", "-V2"}));
    // "--" ends the options after --batch; it and the names after it go.
    EXPECT_EQ(shared_words({"-V2", "--batch", "--", "-x.wav", "--tt"}), (Words{"-V2"}));
}

TEST(BatchFileArguments, SharedWordsThenTheOperands) {
    const std::vector<std::string> shared{"-V2", "--tt", "T"};
    EXPECT_EQ(batch_file_arguments("tuvo", shared, "in.wav", "out.mp3"),
              (std::vector<std::string>{"tuvo", "-V2", "--tt", "T", "in.wav", "out.mp3"}));
    // Names that would read as options get a "./".
    EXPECT_EQ(batch_file_arguments("tuvo", {}, "-x.wav", "-x.mp3"),
              (std::vector<std::string>{"tuvo", "./-x.wav", "./-x.mp3"}));
}

TEST(BatchJobs, DefaultIsTheOnlineProcessors) {
    EXPECT_EQ(batch_jobs(3), 3);
    // Zero asks for the default. sysconf returns a long, hence the cast.
    EXPECT_EQ(batch_jobs(0), static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)));
}

class BatchRunTest : public tuvo_cli::ScratchDir {
protected:
    // The temporary stream is destroyed at the end of the statement, which closes the file before
    // a later line can read it.
    void copy(const std::string& from, const std::string& to) const {
        std::ofstream(path(to), std::ios::binary) << read_file(from);
    }
    // The pointers in argv refer to the strings in args, which live until run_main has returned.
    // The closing null follows the convention of main and is not counted: four arguments give six
    // entries and a count of five.
    static int one_file_run(std::vector<std::string> args) {
        std::vector<const char*> argv{"tuvo"};
        for (const std::string& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        return run_main(static_cast<int>(argv.size()) - 1, argv.data());
    }
};

TEST_F(BatchRunTest, ParallelFilesMatchOneFileRuns) {
    const std::vector<std::string> clips = {"orch2s_mono.wav", "orch3s_22050.wav", "drum_loop.wav", "orch2s.aiff"};
    FrontEndOptions opt;
    for (const std::string& c : clips) {
        copy(kAudio + c, c);
        opt.batch_inputs.push_back(path(c));
    }
    opt.out_dir = path("out");
    opt.jobs = 4;
    opt.quiet_level = 10;
    const char* argv[] = {"tuvo", "-V2", "--batch"};
    ASSERT_EQ(run_batch(3, argv, opt, false), 0);
    for (const std::string& c : clips) {
        const std::string name = c.substr(0, c.find('.')) + ".mp3";
        // The single run writes to the scratch folder itself and the batch to out/, so equal names
        // do not overwrite each other.
        ASSERT_EQ(one_file_run({"-S", "-V2", path(c), path(name)}), 0);
        const std::string batch = read_file(path("out/" + name)), single = read_file(path(name));
        // Without a minimum size, two empty files would pass as a match.
        ASSERT_GT(single.size(), 1000u) << c;
        EXPECT_TRUE(batch == single) << c << ": batch output differs from the one-file run";
    }
}

TEST_F(BatchRunTest, SkipsRefusesAndReportsPerFile) {
    copy(kAudio + "silence_2s.wav", "a.wav");
    copy(kAudio + "silence_2s.wav", "song.wav");
    std::ofstream(path("song.mp3")) << "earlier";
    copy(kAudio + "silence_2s.wav", "broken.wav");
    {
        // Nine channels: refused by the reader.
        std::fstream f(path("broken.wav"), std::ios::binary | std::ios::in | std::ios::out);
        // Byte 22 of a plain WAV header is the low byte of the channel count: 12 bytes of RIFF
        // header, 8 of chunk header and 2 of format tag precede it. The enclosing block closes the
        // stream, so the change is on disk before the batch runs.
        f.seekp(22);
        f.put(9);
    }
    ::mkdir(path("sub").c_str(), 0755);
    copy(kAudio + "silence_2s.wav", "sub/a.wav");
    FrontEndOptions opt;
    opt.batch_inputs = {path("a.wav"), path("song.wav"), path("broken.wav"), path("missing.wav"), path("sub/a.wav")};
    opt.out_dir = path("o");
    opt.jobs = 2;
    opt.quiet_level = 10;
    const char* argv[] = {"tuvo", "-b", "64"};
    // sub/a.wav and a.wav share o/a.mp3: the second is refused.
    EXPECT_EQ(run_batch(3, argv, opt, false), 1);
    // The result 1 reports the failed inputs, yet the good ones are written: one bad file does not
    // stop the others.
    EXPECT_TRUE(exists(path("o/a.mp3")));
    EXPECT_TRUE(exists(path("o/song.mp3")));
    EXPECT_FALSE(exists(path("o/broken.mp3")));
    EXPECT_FALSE(exists(path("o/missing.mp3")));

    // Beside the inputs: the existing song.mp3 stays unless --overwrite.
    opt.out_dir.clear();
    opt.batch_inputs = {path("song.wav")};
    // Skipping an existing output is not a failure, so the result is 0.
    EXPECT_EQ(run_batch(3, argv, opt, false), 0);
    EXPECT_EQ(read_file(path("song.mp3")), "earlier");
    opt.overwrite = true;
    EXPECT_EQ(run_batch(3, argv, opt, false), 0);
    // An MPEG audio frame starts with 0xFF, so this byte proves the text was replaced. The cast is
    // needed where char is signed and the byte would compare as -1.
    EXPECT_EQ(static_cast<uint8_t>(read_file(path("song.mp3"))[0]), 0xFF);
}

TEST_F(BatchRunTest, OverwriteStillNeverReplacesASoundFile) {
    copy(kAudio + "silence_2s.wav", "a.aiff");
    copy(kAudio + "silence_2s.wav", "a.mp3");  // a WAV under an MP3 name
    const std::string before = read_file(path("a.mp3"));
    FrontEndOptions opt;
    opt.batch_inputs = {path("a.aiff")};
    opt.overwrite = true;
    opt.quiet_level = 10;
    const char* argv[] = {"tuvo"};
    EXPECT_EQ(run_batch(1, argv, opt, false), 1);
    EXPECT_TRUE(read_file(path("a.mp3")) == before);
}

TEST_F(BatchRunTest, SettingsTheEncoderRefusesLeaveNoOutput) {
    copy(kAudio + "silence_2s.wav", "a.wav");
    FrontEndOptions opt;
    opt.batch_inputs = {path("a.wav")};
    opt.quiet_level = 10;
    const char* argv[] = {"tuvo", "-b", "192", "--resample", "22.05"};
    EXPECT_NE(run_batch(5, argv, opt, false), 0);
    EXPECT_FALSE(exists(path("a.mp3")));
}

TEST_F(BatchRunTest, DecodesToo) {
    ASSERT_EQ(one_file_run({"-S", kAudio + "orch2s_mono.wav", path("x.mp3")}), 0);
    FrontEndOptions opt;
    opt.batch_inputs = {path("x.mp3")};
    opt.quiet_level = 10;
    const char* argv[] = {"tuvo", "--decode"};
    ASSERT_EQ(run_batch(2, argv, opt, true), 0);
    // The batch wrote x.wav beside its input; the single run takes another name so that both
    // results exist for the comparison.
    ASSERT_EQ(one_file_run({"-S", "--decode", path("x.mp3"), path("single.wav")}), 0);
    EXPECT_TRUE(read_file(path("x.wav")) == read_file(path("single.wav")));
}

}  // namespace
