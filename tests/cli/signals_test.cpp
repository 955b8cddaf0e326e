// SIGINT or SIGTERM in the middle of an encode: the frame in hand is
// finished, the info tag written, and the status is 128 + the signal.
#include "cli/cli_support.h"
#include "support/mp3_stream.h"

namespace {

using namespace tuvo_cli;

// Frames of an MPEG-1 Layer III stream at 44.1 kHz walked header by header;
// -1 when something other than a frame is met.
long count_frames(const std::string& b) {
    const tuvo::test::Mp3Stream s = tuvo::test::walk_frames(b);
    if (!s.error.empty() || s.start != 0 || s.end != b.size()) return -1;
    for (const tuvo::test::Mp3Frame& f : s.frames)
        if (f.version != 1 || f.rate != 44100) return -1;
    return long(s.frames.size());
}

class StopSignal : public CliFixture, public testing::WithParamInterface<int> {};

TEST_P(StopSignal, LeavesAValidSeekableStream) {
    const int signal_number = GetParam();
    // Noise from a device that never ends: the encode runs until it is stopped.
    const pid_t pid = start({"-r", "-s", "44.1", "/dev/urandom", "out.mp3"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_for_size(path("out.mp3"), 40000));
    ASSERT_EQ(::kill(pid, signal_number), 0);
    const RunResult r = wait_for(pid);
    EXPECT_EQ(r.status, 128 + signal_number) << r.err;
    EXPECT_TRUE(contains(r.err, "Stopped by signal " + std::to_string(signal_number) + ": out.mp3 holds")) << r.err;

    const std::string mp3 = read_file(path("out.mp3"));
    const long frames = count_frames(mp3);
    ASSERT_GT(frames, 10) << "not a whole stream of frames";
    // The info tag of the first frame counts the frames after it and the bytes.
    const size_t tag = mp3.find("Info");
    ASSERT_LT(tag, 64u);
    EXPECT_EQ(be32(mp3, tag + 4) & 3u, 3u);  // frame and byte counts present
    EXPECT_EQ(be32(mp3, tag + 8), uint32_t(frames - 1));
    EXPECT_EQ(be32(mp3, tag + 12), uint32_t(mp3.size()));

    const RunResult d = run({"-S", "--decode", "out.mp3", "out.wav"});
    EXPECT_EQ(d.status, 0) << d.err;
    // Every frame after the tag's, less the start delay and end padding the tag gives.
    EXPECT_GT(read_file(path("out.wav")).size(), size_t(frames - 3) * 1152 * 4);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, testing::Values(SIGINT, SIGTERM));

class StopDecode : public CliFixture {};

TEST_F(StopDecode, LeavesACompleteWavHeader) {
    // A long stream without an info tag: one encode repeated.
    ASSERT_EQ(run({"-S", "-t", kAudio + "orch2s_mono.wav", "a.mp3"}).status, 0);
    const std::string one = read_file(path("a.mp3"));
    std::string many;
    for (int i = 0; i < 400; ++i) many += one;
    write_file(path("long.mp3"), many);
    const pid_t pid = start({"--decode", "long.mp3", "out.wav"});
    wait_for_size(path("out.wav"), 2000000);
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    const RunResult r = wait_for(pid);
    if (r.status == 0) GTEST_SKIP() << "the decode ended before the signal";
    EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
    const std::string wav = read_file(path("out.wav"));
    ASSERT_GT(wav.size(), 2000000u);
    EXPECT_LT(wav.size(), many.size() * 11);  // stopped, not run to the end
    EXPECT_EQ(le32(wav, 4), uint32_t(wav.size() - 8));
    EXPECT_EQ(le32(wav, 40), uint32_t(wav.size() - 44));
}

}  // namespace
