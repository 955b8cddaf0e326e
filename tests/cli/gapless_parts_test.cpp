// --nogap sequences of one signal cut into parts, short parts among them:
// every part's file holds frames that decode on their own, and the files
// together are the one stream the whole signal encodes to.
#include "cli/cli_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "support/mp3_stream.h"

namespace {

using tuvo_cli::read_file;
using tuvo_cli::RunResult;

constexpr int kWholeSamples = 20000;

struct PartsCase {
    const char* name;
    std::vector<int> lengths;  // of the parts before the last; the last holds the rest
};

class GaplessParts : public tuvo_cli::CliFixture, public testing::WithParamInterface<PartsCase> {
protected:
    // The whole signal (a stereo tone whose channels differ) and its parts as files.
    std::vector<std::string> write_parts(const std::vector<int>& lengths) {
        std::vector<int16_t> whole;
        for (int i = 0; i < kWholeSamples; ++i) {
            whole.push_back(int16_t(8000.0 * std::sin(i * 0.05)));
            whole.push_back(int16_t(6000.0 * std::sin(i * 0.031)));
        }
        tuvo_cli::write_file(path("whole.wav"), tuvo::test::wav16_file(2, 44100, whole));
        std::vector<std::string> names;
        size_t at = 0;
        for (size_t k = 0; k <= lengths.size(); ++k) {
            const size_t n = k < lengths.size() ? size_t(lengths[k]) : size_t(kWholeSamples) - at;
            const std::vector<int16_t> part(whole.begin() + long(2 * at), whole.begin() + long(2 * (at + n)));
            names.push_back(std::string("p") + char('0' + k) + ".wav");
            tuvo_cli::write_file(path(names.back()), tuvo::test::wav16_file(2, 44100, part));
            at += n;
        }
        return names;
    }
};

TEST_P(GaplessParts, EveryPartDecodesAndNoSampleIsLost) {
    const std::vector<std::string> parts = write_parts(GetParam().lengths);
    ASSERT_EQ(run({"-S", "-t", "whole.wav", "whole.mp3"}).status, 0);
    const size_t whole_frames = tuvo::test::walk_frames(read_file(path("whole.mp3"))).audio().size();
    for (const char* tags : {"--nogaptags", ""}) {
        SCOPED_TRACE(*tags ? tags : "no info tags");
        const std::string dir = *tags ? "tagged" : "plain";
        ASSERT_EQ(::mkdir(path(dir).c_str(), 0755), 0);
        std::vector<std::string> args{"-S", "--nogapout", dir, "--nogap"};
        if (*tags) args.insert(args.begin(), tags);
        args.insert(args.end(), parts.begin(), parts.end());
        const RunResult r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;

        size_t frames = 0;
        for (const std::string& part : parts) {
            SCOPED_TRACE(part);
            const std::string mp3 = dir + "/" + part.substr(0, part.size() - 4) + ".mp3";
            const std::string bytes = read_file(path(mp3));
            const tuvo::test::Mp3Stream s = tuvo::test::walk_frames(bytes);
            EXPECT_EQ(s.error, "");
            EXPECT_EQ(s.end, bytes.size());
            EXPECT_GE(s.audio().size(), 1u);
            EXPECT_EQ(s.frames.size() > s.audio().size(), *tags != '\0');
            // Each file starts with an empty reservoir: it decodes without the one before.
            EXPECT_EQ(tuvo::test::check_reservoir(reinterpret_cast<const uint8_t*>(bytes.data()), s), "");
            frames += s.audio().size();
            const RunResult d = run({"-S", "--decode", mp3, mp3 + ".wav"});
            EXPECT_EQ(d.status, 0) << d.err;
        }
        // The stream of the one-file encode: nothing lost, nothing added.
        EXPECT_EQ(frames, whole_frames);

        // The coding behind the analysis thread cuts the stream where one core does.
        const std::string threaded = dir + "_threads";
        ASSERT_EQ(::mkdir(path(threaded).c_str(), 0755), 0);
        std::vector<std::string> threaded_args{"--threads", "2"};
        threaded_args.insert(threaded_args.end(), args.begin(), args.end());
        *std::find(threaded_args.begin(), threaded_args.end(), dir) = threaded;
        ASSERT_EQ(run(threaded_args).status, 0);
        for (const std::string& part : parts) {
            const std::string mp3 = part.substr(0, part.size() - 4) + ".mp3";
            EXPECT_EQ(read_file(path(threaded + "/" + mp3)), read_file(path(dir + "/" + mp3))) << mp3;
        }
    }
}

// Parts that end the input before the file of the one ahead of them has a
// frame: that file takes the end of the stream, and they are named.
TEST_F(GaplessParts, PartsLeftWithoutAFrameAreNamed) {
    const std::vector<std::string> parts = write_parts({19850, 50});
    const RunResult r = run({"--nogap", parts[0], parts[1], parts[2]});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(tuvo_cli::contains(r.err,
                                   "Note: 'p2.wav' is too short for a frame of its own: its samples end "
                                   "the stream in p1.mp3\n"))
        << r.err;
    EXPECT_FALSE(tuvo_cli::exists(path("p2.mp3")));
    ASSERT_EQ(run({"-S", "-t", "whole.wav", "whole.mp3"}).status, 0);
    const size_t frames = tuvo::test::walk_frames(read_file(path("p0.mp3"))).audio().size() +
                          tuvo::test::walk_frames(read_file(path("p1.mp3"))).audio().size();
    EXPECT_EQ(frames, tuvo::test::walk_frames(read_file(path("whole.mp3"))).audio().size());
}

// A file that cannot be written fails the run: it used to pass for a success
// when the files after it went well.
TEST_F(GaplessParts, AFailedFileEndsTheSequenceWithItsStatus) {
    if (!tuvo_cli::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
    const std::vector<std::string> parts = write_parts({12000});
    ASSERT_EQ(::mkdir(path("out").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("/dev/full", path("out/p0.mp3").c_str()), 0);
    const RunResult r = run({"-S", "--nogapout", "out", "--nogap", parts[0], parts[1]});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(tuvo_cli::contains(r.err, "Error writing mp3 output \n")) << r.err;
    EXPECT_FALSE(tuvo_cli::exists(path("out/p1.mp3")));
}

// 1376 samples complete the stream's first frame (a frame and the look-ahead,
// less the encoder delay); later frames take 1152 each.
INSTANTIATE_TEST_SUITE_P(
    Cuts, GaplessParts,
    testing::Values(PartsCase{"one_sample_first", {1}}, PartsCase{"one_frame_and_one_first", {1153}},
                    PartsCase{"one_frame_then_a_hundred", {1152, 100}}, PartsCase{"short_part_inside", {5000, 300}},
                    PartsCase{"two_short_parts_inside", {5000, 300, 300}}, PartsCase{"long_parts", {6000, 7001}}),
    [](const testing::TestParamInfo<PartsCase>& info) { return std::string(info.param.name); });

}  // namespace
