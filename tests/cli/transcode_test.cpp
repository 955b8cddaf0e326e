// MP3 input encoded again: the new stream holds the first encode's input, not
// the delays its decode starts with.
#include "cli/cli_support.h"

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace tuvo_cli;

// The lag (within +-max_lag) at which `b` follows `a` best, by the left channels.
int best_lag(const tuvo::test::Pcm& a, const tuvo::test::Pcm& b, int max_lag) {
    int best = 0;
    double best_sum = -1e300;
    // Leaves max_lag samples unread at the end, so with i starting at max_lag the index i + lag
    // stays inside both signals. With too few frames the sums are all 0 and -max_lag is returned.
    const int n = int(std::min(a.frames(), b.frames())) - 2 * max_lag;
    for (int lag = -max_lag; lag <= max_lag; ++lag) {
        double sum = 0;
        // Every third sample is summed, which cuts the work. The sum is not normalised, so it
        // ranks the lags of one pair and says nothing across pairs.
        for (int i = max_lag; i < n; i += 3) sum += double(a.ch[0][size_t(i)]) * b.ch[0][size_t(i + lag)];
        if (sum > best_sum) best_sum = sum, best = lag;
    }
    return best;
}

class Transcode : public CliFixture {};

TEST_F(Transcode, TheSecondEncodeHoldsTheFirstOnesInputAligned) {
    struct Case {
        const char* name;
        std::vector<std::string> first, second;
        int rate;  // of the second encode
    };
    const Case cases[] = {
        {"VBR then CBR", {"-V", "2"}, {"-b", "128"}, 44100},
        {"CBR then resampled", {"-b", "192"}, {"--resample", "22.05", "-V", "5"}, 22050},
    };
    tuvo::test::Pcm source;
    ASSERT_TRUE(tuvo::test::read_wav16(kAudio + "orch2s_fmt18.wav", source));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> first{"-S"}, second{"-S"};
        first.insert(first.end(), c.first.begin(), c.first.end());
        first.insert(first.end(), {kAudio + "orch2s_fmt18.wav", "first.mp3"});
        second.insert(second.end(), c.second.begin(), c.second.end());
        second.insert(second.end(), {"first.mp3", "second.mp3"});
        ASSERT_EQ(run(first).status, 0);
        ASSERT_EQ(run(second).status, 0);
        ASSERT_EQ(run({"-S", "--decode", "second.mp3", "second.wav"}).status, 0);
        tuvo::test::Pcm decoded;
        ASSERT_TRUE(tuvo::test::read_wav16(path("second.wav"), decoded));
        // At 22050 Hz exactly half the source frames must come out, so a delay or padding left in
        // by a decode fails here.
        EXPECT_EQ(decoded.frames(), source.frames() * size_t(c.rate) / 44100);
        // A lag in samples has meaning only when both signals share a rate, so the resampled case
        // is checked by length alone.
        if (c.rate == 44100) EXPECT_EQ(best_lag(source, decoded, 1500), 0);
    }
}

}  // namespace
