// Encoder instances share nothing: encoders interleaved frame by frame in one
// thread, or run at once on threads, give exactly the bytes, decoded peak and
// ReplayGain of the same encodes run alone. The decode check is on in every
// case (it once went through a decoder shared by the whole process).
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "support/encode_job.h"
#include "support/signals.h"
#include "tuvo/encoder.h"

namespace {

using namespace tuvo;
using test::EncodeJob;
using test::EncodeOutcome;
using test::EncodeSetup;
using test::Signal;

struct Job {
    EncodeSetup setup;
    test::StereoPcm pcm;
};

void accurate_gain(EncoderParams& g) {
    enc_set_replaygain_analysis(g, 1);
    enc_set_clip_detect_decode(g, 1);
}

EncodeSetup setup(int channels, int rate, void (*settings)(EncoderParams&), std::vector<int> part_ends = {}) {
    EncodeSetup s;
    s.channels = channels;
    s.input_rate = rate;
    s.settings = settings;
    s.part_ends = std::move(part_ends);
    return s;
}

// Eight different encodes, each with the decode check.
std::vector<Job> make_jobs() {
    std::vector<Job> jobs;
    auto add = [&](EncodeSetup s, Signal signal, uint32_t seed, double seconds) {
        jobs.push_back({s, test::make_signal(signal, s.input_rate, seconds, seed)});
    };
    add(setup(2, 44100, [](EncoderParams& g) { accurate_gain(g); }), Signal::mix, 1, 1.0);
    add(setup(2, 44100,
              [](EncoderParams& g) {
                  accurate_gain(g);
                  enc_set_rate_mode(g, kVbrMtrh);
                  enc_set_vbr_level(g, 2);
              }),
        Signal::transients, 2, 1.2);
    add(setup(1, 22050,
              [](EncoderParams& g) {
                  accurate_gain(g);
                  enc_set_bitrate_kbps(g, 48);
              }),
        Signal::noise, 3, 1.0);
    add(setup(2, 48000,
              [](EncoderParams& g) {
                  accurate_gain(g);
                  enc_set_rate_mode(g, kAbr);
                  enc_set_abr_target_kbps(g, 160);
                  enc_set_scale(g, 2.5f);  // clips: a peak above full scale
              }),
        Signal::mix, 4, 0.8);
    add(setup(2, 32000,
              [](EncoderParams& g) {
                  accurate_gain(g);
                  enc_set_rate_mode(g, kVbrRh);
                  enc_set_vbr_level(g, 5);
              },
              {10000}),
        Signal::tones, 5, 1.0);
    add(setup(2, 11025,
              [](EncoderParams& g) {
                  accurate_gain(g);
                  enc_set_bitrate_kbps(g, 32);
              }),
        Signal::transients, 6, 1.5);
    add(setup(1, 44100,
              [](EncoderParams& g) {
                  accurate_gain(g);
                  enc_set_bitrate_kbps(g, 96);
                  enc_set_quality(g, 2);
                  enc_set_scale(g, 0.3f);
              }),
        Signal::tones, 7, 0.9);
    add(setup(2, 44100,
              [](EncoderParams& g) {
                  accurate_gain(g);
                  enc_set_bitrate_kbps(g, 256);
                  enc_set_output_rate(g, 32000);
                  enc_set_crc_enabled(g, 1);
              }),
        Signal::noise, 8, 1.1);
    return jobs;
}

void expect_same(const EncodeOutcome& got, const EncodeOutcome& want, size_t job) {
    EXPECT_EQ(got.files, want.files) << "job " << job << ": output bytes differ";
    EXPECT_EQ(got.peak, want.peak) << "job " << job;
    EXPECT_EQ(got.radio_gain, want.radio_gain) << "job " << job;
    EXPECT_EQ(got.audiophile_gain, want.audiophile_gain) << "job " << job;
}

class Instances : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        jobs_ = new std::vector<Job>(make_jobs());
        alone_ = new std::vector<EncodeOutcome>;
        for (const Job& j : *jobs_) alone_->push_back(EncodeJob(j.setup, j.pcm).run());
    }
    static void TearDownTestSuite() {
        delete jobs_;
        delete alone_;
    }

    // Steps the first `count` jobs in turn, one encode call each, until all are done.
    static void run_interleaved(size_t count, int threads = 1) {
        std::vector<std::unique_ptr<EncodeJob>> running;
        for (size_t i = 0; i < count; ++i) {
            EncodeSetup s = (*jobs_)[i].setup;
            s.settings = [base = s.settings, threads](EncoderParams& g) {
                base(g);
                ASSERT_EQ(enc_set_threads(g, threads), 0);
            };
            running.push_back(std::make_unique<EncodeJob>(s, (*jobs_)[i].pcm));
        }
        for (bool any = true; any;) {
            any = false;
            for (auto& r : running) any = r->step() || any;
        }
        for (size_t i = 0; i < count; ++i) expect_same(running[i]->outcome(), (*alone_)[i], i);
    }

    static std::vector<Job>* jobs_;
    static std::vector<EncodeOutcome>* alone_;
};

std::vector<Job>* Instances::jobs_ = nullptr;
std::vector<EncodeOutcome>* Instances::alone_ = nullptr;

TEST_F(Instances, SeparateRunsMeasureAPeak) {
    for (size_t i = 0; i < alone_->size(); ++i) {
        EXPECT_GT((*alone_)[i].peak, 0.0f) << "job " << i << ": the decode check did not run";
        EXPECT_FALSE((*alone_)[i].files.front().empty());
    }
    EXPECT_GT((*alone_)[3].peak, 32767.0f);  // the clipping job
}

TEST_F(Instances, TwoInterleavedFrameByFrame) { run_interleaved(2); }

TEST_F(Instances, EightInterleavedFrameByFrame) { run_interleaved(8); }

// Each encoder analyses its frames ahead on a thread of its own.
TEST_F(Instances, EightInterleavedWithFramePipelines) { run_interleaved(8, 3); }

TEST_F(Instances, EightOnThreads) {
    std::vector<EncodeOutcome> got(jobs_->size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < jobs_->size(); ++i)
        threads.emplace_back([&, i] { got[i] = EncodeJob((*jobs_)[i].setup, (*jobs_)[i].pcm).run(); });
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < jobs_->size(); ++i) expect_same(got[i], (*alone_)[i], i);
}

// With a second thread each encoder analyses its frames ahead and the gain on
// workers of its own: the same bytes, peaks and gains, on the decoded output
// and on the input.
TEST_F(Instances, EightOnThreadsWithGainWorkers) {
    std::vector<Job> jobs = *jobs_;
    std::vector<EncodeOutcome> want = *alone_;
    for (Signal signal : {Signal::mix, Signal::transients}) {
        EncodeSetup input_gain = setup(2, 44100, [](EncoderParams& g) { enc_set_replaygain_analysis(g, 1); });
        jobs.push_back({input_gain, test::make_signal(signal, 44100, 1.3, 9)});
        want.push_back(EncodeJob(jobs.back().setup, jobs.back().pcm).run());
    }
    for (Job& j : jobs)
        j.setup.settings = [base = j.setup.settings](EncoderParams& g) {
            base(g);
            ASSERT_EQ(enc_set_threads(g, 2), 0);
        };
    std::vector<EncodeOutcome> got(jobs.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < jobs.size(); ++i)
        threads.emplace_back([&, i] { got[i] = EncodeJob(jobs[i].setup, jobs[i].pcm).run(); });
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < jobs.size(); ++i) expect_same(got[i], want[i], i);
}

}  // namespace
