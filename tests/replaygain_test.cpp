// ReplayGain analysis: reference points, batch independence, the filter rows
// of every rate, the bits of every filter form, and the end-of-track figures.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "encoder/replaygain.h"

using namespace tuvo::enc;

namespace {

constexpr double kPi = 3.14159265358979323846;
// The 48000 entry has to stay first: EveryRateWeighsA3kHzSineAlike takes its reference gain from
// that pass and compares the later rates with it.
constexpr long kRates[] = {48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};

// Amplitude is in 16-bit sample units, not a fraction of full scale. The length is rate * seconds
// cut down to a whole number, so 44100 * 0.049 = 2160.9 gives 2160 samples. The phase is worked
// out in double from left to right, so i / rate is not an integer division.
std::vector<float> sine(long rate, double hz, double amplitude, double seconds) {
    std::vector<float> x(static_cast<size_t>(rate * seconds));
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(amplitude * std::sin(2 * kPi * hz * i / rate));
    return x;
}

// EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. After a
// refused rate the caller still gets a state, and the test carries on with a failure recorded.
std::unique_ptr<ReplayGainState> make(long rate) {
    auto rg = std::make_unique<ReplayGainState>();
    EXPECT_EQ(rg_init(*rg, rate), 1);
    return rg;
}

TEST(ReplayGain, DigitalSilenceGivesTheReferenceLevel) {
    auto rg = make(44100);
    std::vector<float> zero(44100, 0.0f);
    ASSERT_EQ(rg_analyze(*rg, zero.data(), zero.data(), zero.size(), 2), 1);
    // Silence counts as a level of 0 dB, so the gain is the reference itself: 64.82 - 0.
    EXPECT_FLOAT_EQ(rg_title_gain(*rg), 64.82f);
}

TEST(ReplayGain, TrackShorterThanOneWindowHasNoGain) {
    auto rg = make(44100);
    // One 50 ms window at 44.1 kHz is 2205 samples.
    std::vector<float> x = sine(44100, 1000, 10000, 0.049);
    // 0.049 s gives 2160 samples, 45 short of a window, so no level ever reaches the histogram.
    ASSERT_LT(x.size(), 2205u);
    ASSERT_EQ(rg_analyze(*rg, x.data(), x.data(), x.size(), 2), 1);
    // -24601 is a marker for "no window was completed", not a computed gain, hence the exact
    // comparison.
    EXPECT_EQ(rg_title_gain(*rg), -24601.0f);
}

TEST(ReplayGain, UnsupportedRateAndChannelCountAreRefused) {
    ReplayGainState rg;
    EXPECT_EQ(rg_init(rg, 44000), 0);
    EXPECT_EQ(rg_init(rg, 96000), 0);
    ASSERT_EQ(rg_init(rg, 22050), 1);
    float x[4] = {};
    EXPECT_EQ(rg_analyze(rg, x, x, 4, 3), 0);
    EXPECT_EQ(rg_analyze(rg, x, x, 0, 3), 1);  // nothing to do
}

TEST(ReplayGain, BatchSizeDoesNotChangeTheHistogram) {
    std::mt19937 rng(5);
    std::normal_distribution<float> n(0.0f, 3000.0f);
    std::vector<float> l(30000), r(30000);
    for (size_t i = 0; i < l.size(); ++i) {
        l[i] = n(rng);
        r[i] = 0.5f * l[i] + n(rng) * 0.3f;
    }
    auto whole = make(48000);
    ASSERT_EQ(rg_analyze(*whole, l.data(), r.data(), l.size(), 2), 1);
    auto single = make(48000);
    // With one sample per call, the filter history has to come entirely from the state, since the
    // caller's buffer offers no earlier samples.
    for (size_t i = 0; i < l.size(); ++i) ASSERT_EQ(rg_analyze(*single, &l[i], &r[i], 1, 2), 1);
    auto odd = make(48000);
    std::uniform_int_distribution<int> len(1, 5000);
    for (size_t i = 0; i < l.size();) {
        // The last piece is cut to what remains, so the odd lengths still add up to exactly the
        // same samples. The explicit size_t is needed because the drawn length is an int.
        const size_t k = std::min<size_t>(len(rng), l.size() - i);
        ASSERT_EQ(rg_analyze(*odd, &l[i], &r[i], k, 2), 1);
        i += k;
    }
    // Histograms are compared before rg_title_gain is called, because that call starts a new track
    // and empties the title histogram.
    EXPECT_EQ(whole->title_histogram, single->title_histogram);
    EXPECT_EQ(whole->title_histogram, odd->title_histogram);
    EXPECT_EQ(rg_title_gain(*whole), rg_title_gain(*single));
}

TEST(ReplayGain, MonoCountsAsTwoEqualChannels) {
    std::vector<float> x = sine(32000, 440, 8000, 1.0);
    auto mono = make(32000);
    auto stereo = make(32000);
    // A null right channel is allowed with one channel. The histogram must still match the stereo
    // run, so mono power is not halved by a missing side.
    ASSERT_EQ(rg_analyze(*mono, x.data(), nullptr, x.size(), 1), 1);
    ASSERT_EQ(rg_analyze(*stereo, x.data(), x.data(), x.size(), 2), 1);
    EXPECT_EQ(mono->title_histogram, stereo->title_histogram);
}

TEST(ReplayGain, SineAtMinus20dBFS) {
    // Power of a 3277-amplitude sine is 67.30 dB on the 16-bit scale; the
    // equal-loudness filter takes 8.30 dB off at 1 kHz.
    auto rg = make(44100);
    std::vector<float> x = sine(44100, 1000, 3277, 3.0);
    ASSERT_EQ(rg_analyze(*rg, x.data(), x.data(), x.size(), 2), 1);
    // 67.30 - 8.30 = 59.00 dB after weighting, and 64.82 - 59.00 = 5.82 dB of gain. The tolerance
    // leaves room for the histogram's steps and the filter's start.
    EXPECT_NEAR(rg_title_gain(*rg), 5.82f, 0.05f);
}

// A typo in any rate's filter row moves its gain far away from the others.
TEST(ReplayGain, EveryRateWeighsA3kHzSineAlike) {
    float reference = 0.0f;
    for (long rate : kRates) {
        auto rg = make(rate);
        // 3 kHz lies below half of the lowest rate (4 kHz at 8000 Hz), so one tone can serve the
        // whole table.
        std::vector<float> x = sine(rate, 3000, 10000, 2.0);
        ASSERT_EQ(rg_analyze(*rg, x.data(), x.data(), x.size(), 2), 1);
        const float g = rg_title_gain(*rg);
        if (rate == 48000) reference = g;
        EXPECT_NEAR(g, reference, 0.25f) << rate << " Hz";
    }
}

TEST(ReplayGain, TitleGainStartsTheNextTrackFreshAndFillsTheAlbum) {
    auto rg = make(44100);
    std::vector<float> loud = sine(44100, 1000, 20000, 1.0);
    std::vector<float> quiet = sine(44100, 1000, 2000, 1.0);
    ASSERT_EQ(rg_analyze(*rg, loud.data(), loud.data(), loud.size(), 2), 1);
    const float g1 = rg_title_gain(*rg);
    ASSERT_EQ(rg_analyze(*rg, quiet.data(), quiet.data(), quiet.size(), 2), 1);
    const float g2 = rg_title_gain(*rg);
    // The amplitudes differ by a factor of 10, which is 20 dB, and the quieter track needs that
    // much more gain. A title histogram carried over from the loud track would pull g2 towards g1.
    EXPECT_NEAR(g2 - g1, 20.0f, 0.1f);
    // The album's 95th percentile is the louder track's level.
    EXPECT_NEAR(rg_album_gain(*rg), g1, 0.05f);
    // Nothing was analysed since the second title gain, so the track is empty and the marker comes
    // back. Asking for the album gain does not refill it.
    EXPECT_EQ(rg_title_gain(*rg), -24601.0f);
}

// One input and its expected result. gain_change is in tenths of a dB relative to 32767, rounded
// up; safe_scale is rounded down to hundredths, with -1 for "no advice".
struct PeakCase {
    float peak;
    float scale;
    int gain_change;
    float safe_scale;
};

// One channel, one sample at a time, each sum in the order written: the bits
// every form of the filters must give.
class DirectForm {
public:
    // Each history starts with kRgOrder zeros, so the first push lands at index kRgOrder and its
    // oldest tap, t - kRgOrder, is index 0. The histories are never trimmed, so memory grows with
    // the signal.
    explicit DirectForm(long rate) : rows_(rg_filter_rows(rate)), x_(kRgOrder), y_(kRgOrder), z_(kRgOrder) {}

    // Runs one sample through both filters in series: x_ to y_ with the yule row, then y_ to z_
    // with the butter row. Float addition is not associative, so regrouping a sum here can change
    // its last bits and break the exact comparisons.
    float push(float in) {
        const float* k = rows_.yule;
        const float* h = rows_.butter;
        x_.push_back(in);
        const size_t t = x_.size() - 1;
        float fir = 1e-10f;
        // Even entries of the row weigh inputs and odd ones weigh earlier outputs: k[2 * i] goes
        // with x[t - i], k[2 * i - 1] with y[t - i].
        for (int i = 0; i <= kRgOrder; ++i) fir = fir + x_[t - i] * k[2 * i];
        // Feedback is summed from the oldest output down to the one two samples back. The newest,
        // y_[t - 1], is left out here and subtracted last, on its own.
        float older = y_[t - kRgOrder] * k[2 * kRgOrder - 1];
        for (int i = kRgOrder - 1; i >= 2; --i) older = older + y_[t - i] * k[2 * i - 1];
        // The argument is computed before the vector grows, so y_[t - 1] is still the previous
        // output. Afterwards y_[t] exists, which the next statement relies on.
        y_.push_back(fir - older - y_[t - 1] * k[1]);
        z_.push_back(y_[t] * h[0] + y_[t - 1] * h[2] + y_[t - 2] * h[4] - z_[t - 2] * h[3] - z_[t - 1] * h[1]);
        return z_[t];
    }
    // Output t samples before the newest (0: the newest).
    float yule_back(size_t t) const { return y_[y_.size() - 1 - t]; }
    // Counts back like yule_back. t must stay below the number of stored outputs, and the zeros
    // from the constructor count as outputs before the first sample.
    float butter_back(size_t t) const { return z_[z_.size() - 1 - t]; }

private:
    RgFilterRows rows_;
    std::vector<float> x_, y_, z_;
};

// The window sums as the analysis forms them: squares added in sample order
// from zero per stretch, stretches ending at window ends and after the first
// kRgOrder samples of each call.
class Reference {
public:
    // The window is a twentieth of a second rounded up: 44100 gives 2205, while 11025 gives 11044
    // / 20 = 552 rather than 551.
    explicit Reference(long rate) : ch_{DirectForm(rate), DirectForm(rate)}, window_((rate + 19) / 20) {}

    // Each stretch gets its own subtotal s, which is then added to the window sum. Where the
    // stretches are cut decides how the doubles round, so the cuts must match the analysis, not
    // just the samples. At 11025 Hz a first call of 1152 samples splits into kRgOrder, 552 -
    // kRgOrder, 552 and 48.
    void analyze(const float* left, const float* right, size_t count) {
        const float* in[2] = {left, right};
        for (size_t pos = 0; pos < count;) {
            size_t n = std::min<size_t>(count - pos, window_ - filled_);
            if (pos < kRgOrder) n = std::min<size_t>(n, kRgOrder - pos);
            for (int c = 0; c < 2; ++c) {
                double s = 0.0;
                for (size_t i = pos; i < pos + n; ++i) {
                    const float v = ch_[c].push(in[c][i]);
                    s += static_cast<double>(v) * v;
                }
                sums_[c] += s;
            }
            pos += n;
            filled_ += static_cast<long>(n);
            // A full window clears both the count and the sums, so sums() shows only the
            // unfinished window. The count carries over between calls, letting a window span
            // several of them.
            if (filled_ == window_) filled_ = 0, sums_ = {0.0, 0.0};
        }
    }
    const DirectForm& channel(int c) const { return ch_[c]; }
    const std::array<double, 2>& sums() const { return sums_; }

private:
    DirectForm ch_[2];
    long window_;
    long filled_ = 0;
    std::array<double, 2> sums_{};
};

struct Signal {
    std::vector<float> left, right;
};

// The right channel is part left and part fresh noise, so the two sides are related but differ in
// samples and power. A fixed seed repeats the signal within a run.
Signal noise(size_t n, float level, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, level);
    Signal s{std::vector<float>(n), std::vector<float>(n)};
    for (size_t i = 0; i < n; ++i) {
        s.left[i] = d(rng);
        s.right[i] = 0.6f * s.left[i] + 0.4f * d(rng);
    }
    return s;
}

// Call lengths of an encoder's frames, of a decoder's odd chunks, and of
// single samples that straddle the kRgOrder-sample start of a call.
struct Feed {
    const char* name;
    int shortest, longest;
};
constexpr Feed kFeeds[] = {{"frames", 1152, 1152}, {"chunks", 1, 3001}, {"dribble", 1, 13}};

// Calls visit(pos, n) on adjoining ranges that cover 0 to total once and in order, the last one
// cut short. The same feed, total and seed give the same cuts, which is what lets two separate
// runs be compared call by call.
template <class Visit>
void feed_in_calls(const Feed& feed, size_t total, unsigned seed, Visit visit) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> len(feed.shortest, feed.longest);
    for (size_t pos = 0; pos < total;) {
        const size_t n = std::min<size_t>(len(rng), total - pos);
        visit(pos, n);
        pos += n;
    }
}

// Comparing patterns is stricter than ==: 0.0f and -0.0f count as different, and identical NaNs as
// equal.
uint32_t bits(float v) { return std::bit_cast<uint32_t>(v); }
uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

TEST(ReplayGainForms, EveryFormGivesTheBitsOfTheDirectForm) {
    for (const RgVariant& form : rg_variants()) {
        for (long rate : {44100L, 48000L, 11025L}) {
            for (int channels : {2, 1}) {
                for (const Feed& feed : kFeeds) {
                    SCOPED_TRACE(testing::Message()
                                 << form.name << ", " << rate << " Hz, " << channels << " channel(s), " << feed.name);
                    const size_t total = 2 * static_cast<size_t>(rate / 20) + 777;  // odd, past two windows
                    Signal s = noise(total, 3000.0f, static_cast<unsigned>(rate));
                    // The reference filters two channels whatever the count, and mono is expected
                    // to leave the same figures on both sides, so the right input becomes a copy
                    // of the left.
                    if (channels == 1) s.right = s.left;
                    auto rg = make(rate);
                    Reference ref(rate);
                    bool same = true;
                    feed_in_calls(feed, total, 11, [&](size_t pos, size_t n) {
                        // Filter errors feed back into later outputs, so once a call differs the
                        // rest are skipped and only the first bad one is reported.
                        if (!same) return;
                        ASSERT_EQ(rg_analyze_with(form, *rg, s.left.data() + pos, s.right.data() + pos, n, channels),
                                  1);
                        ref.analyze(s.left.data() + pos, s.right.data() + pos, n);
                        // The last kRgOrder outputs of each filter lead its buffer.
                        for (int c = 0; c < 2; ++c) {
                            for (int back = 0; back < kRgOrder; ++back) {
                                // Left and right are interleaved, oldest first: back = 0 is the
                                // pair at 2 * (kRgOrder - 1), and back = kRgOrder - 1 the pair at
                                // index 0.
                                const int at = 2 * (kRgOrder - 1 - back) + c;
                                same = same && bits(rg->yule[at]) == bits(ref.channel(c).yule_back(back)) &&
                                       bits(rg->butter[at]) == bits(ref.channel(c).butter_back(back));
                            }
                            same = same && bits(rg->window_sums[c]) == bits(ref.sums()[c]);
                        }
                        EXPECT_TRUE(same) << "after the call at sample " << pos << " of " << n;
                    });
                }
            }
        }
    }
}

TEST(ReplayGainForms, EveryFormGivesThePortableHistogramOnEveryRate) {
    const std::span<const RgVariant> forms = rg_variants();
    ASSERT_STREQ(forms[0].name, "portable");
    // Entry 0 is the yardstick, so it is not compared with itself. Where it is the only form, the
    // loop does nothing.
    for (const RgVariant& form : forms.subspan(1)) {
        for (long rate : kRates) {
            for (float level : {30000.0f, 40.0f, 0.01f}) {
                SCOPED_TRACE(testing::Message() << form.name << ", " << rate << " Hz, level " << level);
                const size_t total = 3 * static_cast<size_t>(rate) + 1;
                const Signal s = noise(total, level, 3);
                auto portable = make(rate);
                auto other = make(rate);
                // Both states see identical cuts, since the cuts affect how window sums round.
                feed_in_calls(kFeeds[1], total, 5, [&](size_t pos, size_t n) {
                    rg_analyze_with(forms[0], *portable, s.left.data() + pos, s.right.data() + pos, n, 2);
                    rg_analyze_with(form, *other, s.left.data() + pos, s.right.data() + pos, n, 2);
                });
                EXPECT_EQ(portable->title_histogram, other->title_histogram);
                EXPECT_EQ(std::memcmp(portable->butter.data(), other->butter.data(), sizeof other->butter), 0);
                EXPECT_EQ(bits(portable->window_sums[0]), bits(other->window_sums[0]));
                EXPECT_EQ(bits(portable->window_sums[1]), bits(other->window_sums[1]));
            }
        }
    }
}

// Everything the analysis leaves behind, read once it has finished.
struct Outcome {
    std::vector<float> gains;  // each track's, then the album's
    std::array<uint32_t, kRgHistogramSize> album{};
    std::array<double, 2> sums{};
    std::array<float, kRgBufferFloats> butter{};

    bool operator==(const Outcome& o) const {
        return std::memcmp(gains.data(), o.gains.data(), sizeof(float) * gains.size()) == 0 &&
               gains.size() == o.gains.size() && album == o.album && bits(sums[0]) == bits(o.sums[0]) &&
               bits(sums[1]) == bits(o.sums[1]) && std::memcmp(butter.data(), o.butter.data(), sizeof butter) == 0;
    }
};

// Two tracks of the signal's halves, fed as `feed` says; worker_at(call)
// says whether the worker is on for that call.
template <class WorkerAt>
Outcome two_tracks(long rate, int channels, const Feed& feed, const Signal& s, WorkerAt worker_at) {
    auto rg = make(rate);
    Outcome r;
    // An odd total loses its last sample here, which keeps the two tracks equally long.
    const size_t half = s.left.size() / 2;
    // Counts on through both tracks, so an on/off pattern does not restart with the second one.
    int call = 0;
    for (size_t start : {size_t{0}, half}) {
        feed_in_calls(feed, half, 9, [&](size_t pos, size_t n) {
            EXPECT_EQ(rg_use_worker(*rg, worker_at(call++)), 1);
            EXPECT_EQ(rg_analyze(*rg, s.left.data() + start + pos, s.right.data() + start + pos, n, channels), 1);
        });
        // The last track's filters and sums stay for the comparison.
        if (start == 0) r.gains.push_back(rg_title_gain(*rg));
    }
    // The worker may still be writing the sums and filter buffer, so they are read only after this
    // wait. They are also copied before rg_title_gain, which resets the state for a next track.
    rg_wait(*rg);
    r.sums = rg->window_sums;
    r.butter = rg->butter;
    r.gains.push_back(rg_title_gain(*rg));
    // Has to follow the second title gain, since closing a title is what adds its windows to the
    // album.
    r.gains.push_back(rg_album_gain(*rg));
    r.album = rg->album_histogram;
    return r;
}

TEST(ReplayGainWorker, GivesTheBitsOfTheInLineAnalysis) {
    for (long rate : {44100L, 8000L}) {
        for (int channels : {2, 1}) {
            for (const Feed& feed : kFeeds) {
                SCOPED_TRACE(testing::Message() << rate << " Hz, " << channels << " channel(s), " << feed.name);
                // Half of the length is 30 windows plus one sample at both rates (66151 = 30 *
                // 2205 + 1, 12001 = 30 * 400 + 1), so the comparison ends inside a partly filled
                // window.
                const Signal s = noise(static_cast<size_t>(rate) * 3 + 3, 2000.0f, 17);
                const Outcome in_line = two_tracks(rate, channels, feed, s, [](int) { return false; });
                EXPECT_TRUE(two_tracks(rate, channels, feed, s, [](int) { return true; }) == in_line);
                // On and off in runs of calls, so that in-line calls follow queued ones.
                EXPECT_TRUE(two_tracks(rate, channels, feed, s, [](int call) { return call / 40 % 2 == 0; }) ==
                            in_line);
            }
        }
    }
}

// Each analyser's thread works on its own state: many encoders in one process
// (run under the thread sanitizer too).
TEST(ReplayGainWorker, ManyAnalysersAtOnceKeepTheirOwnResults) {
    constexpr int kAnalysers = 6;
    std::vector<Signal> signals;
    std::vector<Outcome> expected;
    for (int i = 0; i < kAnalysers; ++i) {
        // Level and seed differ for each analyser, so results mixed up between states would not
        // match.
        signals.push_back(noise(44100 * 4, 500.0f * (i + 1), 100 + i));
        expected.push_back(two_tracks(44100, 2, kFeeds[0], signals[i], [](int) { return false; }));
    }
    // Sized before the threads start: each one writes its own element, and the vector never
    // reallocates under them.
    std::vector<Outcome> got(kAnalysers);
    std::vector<std::thread> threads;
    for (int i = 0; i < kAnalysers; ++i)
        threads.emplace_back(
            [&, i] { got[i] = two_tracks(44100, 2, kFeeds[0], signals[i], [](int) { return true; }); });
    // The joins must come before the comparison, as they make the threads' writes to got visible
    // here.
    for (auto& t : threads) t.join();
    for (int i = 0; i < kAnalysers; ++i) EXPECT_TRUE(got[i] == expected[i]) << "analyser " << i;
}

// The state is destroyed at the end of each pass with no wait and no gain request, so its
// destructor alone has to deal with a running worker and whatever is still queued.
TEST(ReplayGainWorker, StateWithQueuedSamplesEndsCleanly) {
    const Signal s = noise(20000, 1000.0f, 4);
    // Zero calls covers a worker that was turned on but given no samples. Twelve calls read 12 *
    // 1152 = 13824 samples, within the 20000 available.
    for (int calls : {0, 1, 12}) {
        auto rg = make(48000);
        ASSERT_EQ(rg_use_worker(*rg, true), 1);
        for (int i = 0; i < calls; ++i)
            ASSERT_EQ(rg_analyze(*rg, s.left.data() + i * 1152, s.right.data() + i * 1152, 1152, 2), 1);
    }
}

TEST(ReplayGain, EndOfTrackPeakFigures) {
    // For a peak of 40000, 20 * log10(40000 / 32767) = 1.73 dB, or 17.3 tenths, which rounds up to
    // 18. The scale 32767 / 40000 = 0.819 rounds down to 0.81, because 0.82 would give 32800 and
    // still clip. Rounding up also turns -60.2 into -60.
    const PeakCase cases[] = {
        {32767.0f, 1.0f, 0, -1.0f},     // exactly full scale: no margin needed
        {40000.0f, 1.0f, 18, 0.81f},    // +1.73 dB over: scale 0.81 avoids clipping
        {40000.0f, 0.0f, 18, 0.81f},    // scale 0 counts as unscaled
        {40000.0f, 2.0f, 18, -1.0f},    // scaled input: no advice
        {16384.0f, 1.0f, -60, -1.0f},   // headroom
        {0.0f, 1.0f, -2903, -1.0f},     // silent track stays finite
    };
    for (const auto& c : cases) {
        ReplayGainState rg;
        rg.peak_sample = c.peak;
        // The two flags choose the figures: 0, 1 asks for the peak results alone, so the state
        // needs no rg_init. RadioGainIsRoundedToTenths uses 1, 0 for the gain.
        rg_finish_track(rg, 0, 1, c.scale);
        EXPECT_EQ(rg.safe_gain_change, c.gain_change) << c.peak;
        EXPECT_FLOAT_EQ(rg.safe_scale, c.safe_scale) << c.peak;
    }
}

TEST(ReplayGain, PeakTracksTheLargestMagnitudeOfBothChannels) {
    ReplayGainState rg;
    const float l[] = {1.0f, -300.0f, 20.0f};
    const float r[] = {-500.0f, 4.0f, 7.0f};
    rg_track_peak(rg, l, r, 3, 1);
    // With one channel the right buffer is ignored, otherwise its -500 would win. The 300 comes
    // from -300, so the sign is dropped.
    EXPECT_EQ(rg.peak_sample, 300.0f);
    rg_track_peak(rg, l, r, 3, 2);
    // The peak is a running maximum kept in the state: the second call raises 300 to 500 and does
    // not start over.
    EXPECT_EQ(rg.peak_sample, 500.0f);
}

TEST(ReplayGain, RadioGainIsRoundedToTenths) {
    auto rg = make(44100);
    std::vector<float> zero(44100, 0.0f);
    ASSERT_EQ(rg_analyze(*rg, zero.data(), zero.data(), zero.size(), 2), 1);
    rg_finish_track(*rg, 1, 0, 1.0f);
    // 64.82 dB is 648.2 tenths, stored as the integer 648.
    EXPECT_EQ(rg->radio_gain, 648);
}

}  // namespace
