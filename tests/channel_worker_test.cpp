// The rate loops' second-channel worker: the hand-off itself, and encodes at
// 3 and 4 threads (both channels of a granule searched at once) giving the
// bytes of one thread in every rate mode and stereo coding.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "encoder/channel_worker.h"
#include "encoder/loops.h"
#include "encoder/state.h"
#include "support/encode_job.h"
#include "support/rate_settings.h"
#include "support/signals.h"
#include "tuvo/encoder.h"

namespace {

using namespace tuvo;
using enc::ChannelWorker;
using enc::ChannelWorkerHandle;
using enc::for_both_channels;
using test::EncodeJob;
using test::EncodeSetup;
using test::Signal;

TEST(ChannelWorker, RunsBothChannelsOnceEveryTime) {
    ChannelWorkerHandle handle;
    ChannelWorker* w = handle.get();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(handle.get(), w) << "one worker per owner";
    const std::thread::id caller = std::this_thread::get_id();
    constexpr int kRounds = 3000;
    int runs[2] = {0, 0};
    int second_on_worker = 0;
    for (int i = 0; i < kRounds; ++i)
        for_both_channels(w, [&](int ch) {
            ++runs[ch];
            if (ch == 1) {
                second_on_worker += std::this_thread::get_id() != caller;
                return;
            }
            EXPECT_EQ(std::this_thread::get_id(), caller);
            // A share of a short search's length, for the worker to start within.
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(i % 2 ? 20 : 0);
            while (std::chrono::steady_clock::now() < until) {}
        });
    EXPECT_EQ(runs[0], kRounds);
    EXPECT_EQ(runs[1], kRounds);
    EXPECT_GT(second_on_worker, 0) << "the worker never took the second channel";
}

// A caller whose own share is done before the worker starts runs the second
// channel itself: a worker that is slow to wake up costs no waiting.
TEST(ChannelWorker, TheCallerTakesTheSecondChannelTheWorkerHasNotStarted) {
    ChannelWorkerHandle handle;
    ChannelWorker* w = handle.get();
    ASSERT_NE(w, nullptr);
    const std::thread::id caller = std::this_thread::get_id();
    // The worker is asleep after a pause; a share shorter than its wake-up leaves the second to the caller.
    int taken_here = 0;
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        for_both_channels(w, [&](int ch) { taken_here += ch == 1 && std::this_thread::get_id() == caller; });
    }
    EXPECT_GT(taken_here, 0);
}

// Pauses longer than the spin put both sides to sleep: each hand-off must
// still wake the other side, whichever comes first.
TEST(ChannelWorker, WakesASleepingSideEitherWay) {
    ChannelWorkerHandle handle;
    ChannelWorker* w = handle.get();
    ASSERT_NE(w, nullptr);
    std::atomic<int> done[2] = {0, 0};
    for (int i = 0; i < 40; ++i) {
        if (i % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));  // the worker sleeps first
        for_both_channels(w, [&](int ch) {
            // Odd rounds: the caller's share outlasts the worker's wake-up and
            // then waits for a slow second channel, asleep.
            std::this_thread::sleep_for(std::chrono::milliseconds(ch == 0 ? 1 : 3) * (i % 2));
            ++done[ch];
        });
        ASSERT_EQ(done[0], i + 1);
        ASSERT_EQ(done[1], i + 1);
    }
}

TEST(ChannelWorker, WithoutAWorkerChannelZeroRunsFirstInLine) {
    std::vector<int> order;
    for_both_channels(nullptr, [&](int ch) { order.push_back(ch); });
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
}

// The second channel reads the caller's frame: a throw on the calling side
// must wait for it (or drop it when not started) before that frame goes
// away, and the worker stays usable.
TEST(ChannelWorker, AThrowOnTheCallingSideEndsTheSecondChannelFirst) {
    ChannelWorkerHandle handle;
    ChannelWorker* w = handle.get();
    ASSERT_NE(w, nullptr);
    for (int i = 0; i < 20; ++i) {
        std::atomic<bool> second_running = false, second_done = false;
        EXPECT_THROW(for_both_channels(w,
                                       [&](int ch) {
                                           if (ch == 0) {
                                               // Sometimes before the worker starts, sometimes after.
                                               std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 3)));
                                               throw std::runtime_error("first");
                                           }
                                           second_running = true;
                                           std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                           second_done = true;
                                       }),
                     std::runtime_error);
        const bool ran = second_running;
        EXPECT_EQ(ran, second_done.load()) << "the second channel outlived the call";
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        EXPECT_EQ(second_running.load(), ran) << "a dropped second channel ran later";
    }
    std::atomic<int> runs = 0;
    for_both_channels(w, [&](int) { ++runs; });
    EXPECT_EQ(runs, 2);
}

// ---------------------------------------------------------------- encodes

struct ThreadCase {
    const char* name;
    Signal signal;
    int rate;
    int channels;
    void (*settings)(EncoderParams&);
    double seconds = 2.0;
};

void PrintTo(const ThreadCase& c, std::ostream* os) { *os << c.name; }

// The channel coding of a CBR case, a VBR method's level at a quality.
void cbr(EncoderParams& g, int kbps, int q, int mode) {
    test::cbr(g, kbps, q);
    enc_set_mode(g, mode);
}
void vbr(EncoderParams& g, int rate_mode, int level, int q) {
    test::vbr(g, rate_mode, level);
    enc_set_quality(g, q);
}
void abr(EncoderParams& g, int kbps, int q) {
    enc_set_rate_mode(g, kAbr);
    enc_set_abr_target_kbps(g, kbps);
    enc_set_quality(g, q);
}

const ThreadCase kCases[] = {
    {"cbr128_default", Signal::mix, 44100, 2, [](EncoderParams&) {}},
    {"cbr128_q0_joint", Signal::mix, 44100, 2, [](EncoderParams& g) { cbr(g, 128, 0, kJointStereo); }},
    {"cbr192_q2_joint_transients", Signal::transients, 44100, 2,
     [](EncoderParams& g) { cbr(g, 192, 2, kJointStereo); }},
    {"cbr128_q5_forced_ms", Signal::tones, 44100, 2,
     [](EncoderParams& g) {
         cbr(g, 128, 5, kJointStereo);
         enc_set_ms_forced(g, 1);
     }},
    {"cbr96_q9_joint", Signal::mix, 44100, 2, [](EncoderParams& g) { cbr(g, 96, 9, kJointStereo); }},
    // Quiet tones leave most of 320 kbit/s unused: the reservoir runs full.
    {"cbr320_q2_stereo_full_reservoir", Signal::tones, 44100, 2, [](EncoderParams& g) { cbr(g, 320, 2, kStereo); }},
    {"cbr160_q5_dual", Signal::mix, 48000, 2, [](EncoderParams& g) { cbr(g, 160, 5, kDualChannel); }},
    {"cbr32_q3_stereo_starved", Signal::noise, 48000, 2, [](EncoderParams& g) { cbr(g, 32, 3, kStereo); }},
    {"cbr128_short_blocks_only", Signal::transients, 44100, 2,
     [](EncoderParams& g) {
         cbr(g, 128, 2, kJointStereo);
         enc_set_short_blocks_only(g, 1);
     }},
    {"cbr128_bands_over_tally", Signal::mix, 44100, 2,
     [](EncoderParams& g) {
         cbr(g, 128, 3, kJointStereo);
         enc_set_count_bands_over_mask(g, 1);
     }},
    {"cbr2_64_q3_joint_22k", Signal::transients, 22050, 2, [](EncoderParams& g) { cbr(g, 64, 3, kJointStereo); }},
    {"cbr25_24_stereo_11k", Signal::tones, 11025, 2, [](EncoderParams& g) { cbr(g, 24, 5, kStereo); }},
    {"cbr64_mono", Signal::mix, 44100, 1, [](EncoderParams& g) { cbr(g, 64, 3, kMono); }},
    {"abr128_q3", Signal::mix, 44100, 2, [](EncoderParams& g) { abr(g, 128, 3); }},
    {"abr56_mpeg2_q2", Signal::transients, 24000, 2, [](EncoderParams& g) { abr(g, 56, 2); }},
    // A maximum far below the target: the frame's room limits the second
    // channel, which then waits for the first.
    {"abr192_capped_at_64", Signal::noise, 44100, 2,
     [](EncoderParams& g) {
         abr(g, 192, 3);
         enc_set_max_bitrate_kbps(g, 64);
     }},
    {"vbr_old_v0", Signal::mix, 44100, 2, [](EncoderParams& g) { vbr(g, kVbrRh, 0, 3); }},
    {"vbr_old_v2_transients", Signal::transients, 44100, 2, [](EncoderParams& g) { vbr(g, kVbrRh, 2, 3); }},
    {"vbr_old_v5_q5", Signal::noise, 44100, 2, [](EncoderParams& g) { vbr(g, kVbrRh, 5, 5); }},
    {"vbr_old_v4_mpeg2", Signal::mix, 16000, 2, [](EncoderParams& g) { vbr(g, kVbrRh, 4, 3); }},
    {"vbr_new_v2", Signal::mix, 44100, 2, [](EncoderParams& g) { vbr(g, kVbrMtrh, 2, 3); }},
    {"vbr_new_v0_q0_transients", Signal::transients, 48000, 2, [](EncoderParams& g) { vbr(g, kVbrMtrh, 0, 0); }},
    {"vbr_new_v5_22k", Signal::noise, 22050, 2, [](EncoderParams& g) { vbr(g, kVbrMtrh, 5, 5); }},
};

std::vector<uint8_t> encode(const ThreadCase& c, const test::StereoPcm& pcm, int threads, double* bands_over) {
    EncodeSetup setup;
    setup.channels = c.channels;
    setup.input_rate = c.rate;
    setup.settings = [&](EncoderParams& g) {
        c.settings(g);
        enc_set_threads(g, threads);
    };
    EncodeJob job(setup, pcm);
    const test::EncodeOutcome& out = job.run();
    *bands_over = enc_get_mean_bands_over_mask(job.params());
    return out.files.at(0);
}

class ThreadsGiveTheSameBytes : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(ThreadsGiveTheSameBytes, AsOneThread) {
    const ThreadCase& c = GetParam();
    const test::StereoPcm pcm = test::make_signal(c.signal, c.rate, c.seconds);
    double one_tally = 0;
    const std::vector<uint8_t> one = encode(c, pcm, 1, &one_tally);
    ASSERT_GT(one.size(), 1000u);
    for (int threads : {3, 4}) {
        double tally = 0;
        EXPECT_TRUE(encode(c, pcm, threads, &tally) == one) << c.name << " at " << threads << " threads";
        EXPECT_EQ(tally, one_tally) << "bands-over tally at " << threads << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(Encodes, ThreadsGiveTheSameBytes, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ThreadCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- ABR room

// An ABR encoder fed straight to its frame loop, at its lowest bitrates.
struct AbrLoop {
    EncoderParams* gfp = enc_create();
    AbrLoop(int rate, int kbps, int max_kbps, int threads) {
        enc_set_input_rate(*gfp, rate);
        enc_set_output_rate(*gfp, rate);
        enc_set_channel_count(*gfp, 2);
        enc_set_mode(*gfp, kStereo);
        enc_set_rate_mode(*gfp, kAbr);
        enc_set_abr_target_kbps(*gfp, kbps);
        enc_set_max_bitrate_kbps(*gfp, max_kbps);
        enc_set_threads(*gfp, threads);
        EXPECT_EQ(enc_init_params(*gfp), 0);
        st().psy.ath.level_factor = 1.0f;  // as the model sets it: quiet granules fall below the ATH
    }
    ~AbrLoop() { enc_close(*gfp); }
    AbrLoop(const AbrLoop&) = delete;
    AbrLoop& operator=(const AbrLoop&) = delete;
    enc::EncoderState& st() { return *gfp->state; }
};

// The second channel's ABR target depends on what the first took when the
// frame's room binds: granules below the ATH get the silent allowance, which
// can exceed their share of a frame capped at the lowest bitrates. Beside the
// first channel the second must then wait for it; the frames must come out as
// in line, granule by granule.
TEST(AbrRoom, SecondChannelTargetAsInLineWhenTheFrameIsFull) {
    struct Case {
        int rate, kbps, max_kbps;
    };
    for (const Case c : {Case{44100, 32, 32}, Case{22050, 8, 8}, Case{22050, 16, 8}, Case{16000, 8, 16},
                         Case{8000, 8, 8}, Case{44100, 48, 32}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz ABR " << c.kbps << " max " << c.max_kbps);
        AbrLoop in_line(c.rate, c.kbps, c.max_kbps, 1), beside(c.rate, c.kbps, c.max_kbps, 3);
        const int granules = in_line.st().cfg.granules_per_frame;
        std::mt19937 rng(3);
        std::normal_distribution<float> noise(0.0f, 1.0f);
        std::uniform_int_distribution<int> pick(0, 7);
        const float levels[] = {1e-7f, 1e-6f, 1e-5f, 1e-4f, 1e-3f, 1.0f, 30.0f, 1000.0f};
        for (int f = 0; f < 200; ++f) {
            enc::MaskingResult ratio[2][2];
            float pe[2][2];
            const float side_energy_ratio[2] = {0.3f, 0.3f};
            for (int gr = 0; gr < granules; ++gr)
                for (int ch = 0; ch < 2; ++ch) {
                    const float level = levels[pick(rng)];
                    std::array<float, 576> xr;
                    for (int i = 0; i < 576; ++i) xr[i] = level * noise(rng) / (1.0f + i / 30.0f);
                    pe[gr][ch] = 300.0f + 200.0f * pick(rng);
                    for (AbrLoop* e : {&in_line, &beside}) {
                        enc::GranuleInfo& gi = e->st().quant.l3_side.granules[gr][ch];
                        gi.block_type = 0;
                        gi.mixed_block_flag = 0;
                        gi.xr = xr;
                    }
                    std::fill(std::begin(ratio[gr][ch].energy_l), std::end(ratio[gr][ch].energy_l), 1.0f);
                    std::fill(std::begin(ratio[gr][ch].allowed_l), std::end(ratio[gr][ch].allowed_l), 0.03f);
                }
            for (AbrLoop* e : {&in_line, &beside}) {
                e->st().drv.frame.mode_extension = 0;
                enc::abr_frame_loop(enc::rate_control_view(e->st()), pe, side_energy_ratio, ratio);
            }
            for (int gr = 0; gr < granules; ++gr)
                for (int ch = 0; ch < 2; ++ch) {
                    const enc::GranuleInfo& a = in_line.st().quant.l3_side.granules[gr][ch];
                    const enc::GranuleInfo& b = beside.st().quant.l3_side.granules[gr][ch];
                    ASSERT_EQ(a.part2_3_length, b.part2_3_length) << "frame " << f << " gr " << gr << " ch " << ch;
                    ASSERT_EQ(a.global_gain, b.global_gain) << "frame " << f << " gr " << gr << " ch " << ch;
                    ASSERT_EQ(a.quantized, b.quantized) << "frame " << f << " gr " << gr << " ch " << ch;
                }
            ASSERT_EQ(in_line.st().drv.frame.bitrate_index, beside.st().drv.frame.bitrate_index) << "frame " << f;
            ASSERT_EQ(in_line.st().resv.held_bits, beside.st().resv.held_bits) << "frame " << f;
        }
    }
}

}  // namespace
