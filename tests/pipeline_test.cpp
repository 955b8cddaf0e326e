// The frame pipeline of --threads N: the analysis runs ahead on a thread of
// its own, the coding follows on the caller's. Whatever the thread count,
// the chunk sizes of the calls and the room in the output buffer, the files,
// the decoded peak and the ReplayGain are those of the in-line encode.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "encoder/state.h"
#include "support/encode_job.h"
#include "support/rate_settings.h"
#include "support/signals.h"
#include "tuvo/encoder.h"

namespace {

using namespace tuvo;
using test::EncodeJob;
using test::EncodeOutcome;
using test::EncodeSetup;
using test::Signal;

struct PipeCase {
    const char* name;
    Signal signal;
    int input_rate;
    int channels;
    void (*settings)(EncoderParams&);
    std::vector<int> part_ends = {};
};

void PrintTo(const PipeCase& c, std::ostream* os) { *os << c.name; }

using test::cbr;
using test::vbr;

const PipeCase kCases[] = {
    {"cbr128", Signal::mix, 44100, 2, [](EncoderParams&) {}},
    {"cbr192_q0_transients", Signal::transients, 44100, 2, [](EncoderParams& g) { cbr(g, 192, 0); }},
    {"cbr128_q9_no_model", Signal::mix, 44100, 2, [](EncoderParams& g) { cbr(g, 128, 9); }},
    {"abr160", Signal::transients, 44100, 2,
     [](EncoderParams& g) {
         enc_set_rate_mode(g, kAbr);
         enc_set_abr_target_kbps(g, 160);
     }},
    {"vbr_old_v2", Signal::mix, 44100, 2, [](EncoderParams& g) { vbr(g, kVbrRh, 2); }},
    {"vbr_new_v2", Signal::transients, 44100, 2, [](EncoderParams& g) { vbr(g, kVbrMtrh, 2); }},
    {"mono_cbr64", Signal::noise, 44100, 1, [](EncoderParams& g) { cbr(g, 64, 3); }},
    {"mpeg2_22k_vbr", Signal::transients, 22050, 2, [](EncoderParams& g) { vbr(g, kVbrMtrh, 4); }},
    {"mpeg25_8k_mono", Signal::mix, 8000, 1, [](EncoderParams& g) { cbr(g, 16, 5); }},
    {"forced_ms", Signal::tones, 44100, 2,
     [](EncoderParams& g) {
         enc_set_ms_forced(g, 1);
         enc_set_mode(g, kJointStereo);
     }},
    {"dual_channel", Signal::mix, 48000, 2,
     [](EncoderParams& g) {
         cbr(g, 160, 5);
         enc_set_mode(g, kDualChannel);
     }},
    {"resampled_48k_to_32k", Signal::mix, 48000, 2,
     [](EncoderParams& g) {
         cbr(g, 112, 3);
         enc_set_output_rate(g, 32000);
     }},
    {"free_format_200", Signal::mix, 44100, 2,
     [](EncoderParams& g) {
         cbr(g, 200, 5);
         enc_set_freeformat(g, 1);
         enc_set_info_tag_enabled(g, 0);
     }},
    {"crc", Signal::transients, 44100, 2,
     [](EncoderParams& g) {
         cbr(g, 128, 5);
         enc_set_crc_enabled(g, 1);
     }},
    {"gapless_parts", Signal::mix, 44100, 2, [](EncoderParams& g) { vbr(g, kVbrMtrh, 5); }, {20000, 41000}},
    {"decode_check_gain", Signal::mix, 44100, 2,
     [](EncoderParams& g) {
         vbr(g, kVbrRh, 3);
         enc_set_replaygain_analysis(g, 1);
         enc_set_clip_detect_decode(g, 1);
     }},
    {"veltro_stays_in_line", Signal::transients, 44100, 2,
     [](EncoderParams& g) {
         cbr(g, 128, 2);
         enc_set_psy_model_kind(g, 1);
     }},
};

// How the caller feeds the encoder.
struct Feeding {
    int chunk;         // samples per channel per call
    int buffer_limit;  // output buffer of the calls (0 = ample)
};

EncodeOutcome encode(const PipeCase& c, const test::StereoPcm& pcm, int threads, Feeding feed) {
    EncodeSetup setup;
    setup.channels = c.channels;
    setup.input_rate = c.input_rate;
    setup.part_ends = c.part_ends;
    setup.chunk = feed.chunk;
    setup.buffer_limit = feed.buffer_limit;
    setup.settings = [&c, threads](EncoderParams& g) {
        c.settings(g);
        enc_set_threads(g, threads);
    };
    EncodeJob job(setup, pcm);
    return job.run();
}

class Pipeline : public ::testing::TestWithParam<PipeCase> {};

TEST_P(Pipeline, AnyThreadCountGivesTheInLineBytes) {
    const PipeCase& c = GetParam();
    const test::StereoPcm pcm = test::make_signal(c.signal, c.input_rate, 1.5);
    // Odd chunks cut frames anywhere; one sample per call hands frames over
    // from deep inside the input loop; 200 bytes of room make most frames wait.
    const Feeding feedings[] = {{1152, 0}, {333, 0}, {4411, 200}, {1, 0}};
    for (const Feeding& feed : feedings) {
        if (feed.chunk == 1 && c.input_rate != 8000) continue;  // slow; the 8 kHz case is short
        const EncodeOutcome want = encode(c, pcm, 1, feed);
        for (int threads : {2, 3, 4}) {
            const EncodeOutcome got = encode(c, pcm, threads, feed);
            const std::string where = std::string(c.name) + " at " + std::to_string(threads) + " threads, chunk " +
                                      std::to_string(feed.chunk) + ", room " + std::to_string(feed.buffer_limit);
            ASSERT_EQ(got.files.size(), want.files.size()) << where;
            for (size_t i = 0; i < want.files.size(); ++i) {
                ASSERT_FALSE(want.files[i].empty()) << where;
                EXPECT_TRUE(got.files[i] == want.files[i]) << where << ": file " << i << " differs";
            }
            EXPECT_EQ(got.peak, want.peak) << where;
            EXPECT_EQ(got.radio_gain, want.radio_gain) << where;
            EXPECT_EQ(got.audiophile_gain, want.audiophile_gain) << where;
            EXPECT_EQ(got.pending_at_part_end, want.pending_at_part_end) << where;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, Pipeline, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PipeCase>& info) { return std::string(info.param.name); });

// A tuning file that ends after a few granules fails the encode at any thread
// count: the error is reported once, and the bytes out before it are the
// in-line encode's.
struct TuningRun {
    std::vector<uint8_t> bytes;  // written before the failure
    int failure = 0;             // the first negative result
    int reports = 0;
};

int g_reports = 0;
void count_report(const char*, std::va_list) { ++g_reports; }

TuningRun encode_with_short_tuning_file(int threads, int granules_covered) {
    TuningRun run;
    g_reports = 0;
    EncoderParams* g = enc_create();
    enc_set_report_error(*g, count_report);
    enc_set_report_message(*g, test::quiet_report);
    enc_set_report_debug(*g, test::quiet_report);
    enc_set_channel_count(*g, 2);
    enc_set_input_rate(*g, 44100);
    enc_set_mode(*g, kJointStereo);
    enc_set_threads(*g, threads);
    std::FILE* f = std::tmpfile();
    enc_set_handle_tuning(*g, 0, f);
    EXPECT_EQ(enc_init_params(*g), 0);
    // Per granule one letter and one factor per long partition for L, R, M, S.
    const int np = g->state->psy.partitions_long;
    for (int gr = 0; gr < granules_covered; ++gr)
        for (char letter : {'L', 'R', 'M', 'S'}) {
            std::fprintf(f, "%c", letter);
            for (int b = 0; b < np; ++b) std::fprintf(f, " 1.0");
            std::fprintf(f, "\n");
        }
    std::rewind(f);
    const test::StereoPcm pcm = test::make_signal(Signal::mix, 44100, 1.0);
    std::vector<uint8_t> out(1 << 16);
    auto take = [&](int r) {
        if (r < 0 && run.failure == 0) run.failure = r;
        if (r > 0 && run.failure == 0) run.bytes.insert(run.bytes.end(), out.begin(), out.begin() + r);
    };
    for (int at = 0; at + 1152 <= pcm.frames() && run.failure == 0; at += 1152)
        take(enc_encode_buffer(*g, pcm.left.data() + at, pcm.right.data() + at, 1152, out.data(), int(out.size())));
    if (run.failure == 0) take(enc_encode_flush(*g, out.data(), int(out.size())));
    run.reports = g_reports;
    enc_close(*g);  // closes the tuning file
    return run;
}

TEST(PipelineErrors, ShortTuningFileFailsAtEveryThreadCount) {
    const TuningRun want = encode_with_short_tuning_file(1, 13);
    EXPECT_EQ(want.failure, kEncPsyModelFailed);
    EXPECT_EQ(want.reports, 1);
    ASSERT_FALSE(want.bytes.empty());
    for (int threads : {2, 3}) {
        const TuningRun got = encode_with_short_tuning_file(threads, 13);
        EXPECT_EQ(got.failure, kEncPsyModelFailed) << threads;
        EXPECT_EQ(got.reports, 1) << threads;
        // The failure surfaces when its frame is coded, some frames later
        // with the pipeline: the shorter output is the start of the longer.
        const size_t n = std::min(got.bytes.size(), want.bytes.size());
        EXPECT_TRUE(std::equal(got.bytes.begin(), got.bytes.begin() + n, want.bytes.begin())) << threads;
    }
}

}  // namespace

namespace {

// Buffered calls hand frames to the pipeline; a direct frame after them is
// coded after the frames still held, as in line.
std::vector<uint8_t> buffered_then_direct(int threads) {
    EncoderParams* g = enc_create();
    enc_set_report_error(*g, test::quiet_report);
    enc_set_report_message(*g, test::quiet_report);
    enc_set_channel_count(*g, 2);
    enc_set_input_rate(*g, 44100);
    enc_set_threads(*g, threads);
    EXPECT_EQ(enc_init_params(*g), 0);
    const test::StereoPcm pcm = test::make_signal(Signal::mix, 44100, 1.0);
    std::vector<uint8_t> stream, out(1 << 16);
    auto take = [&](int r) {
        EXPECT_GE(r, 0);
        if (r > 0) stream.insert(stream.end(), out.begin(), out.begin() + r);
    };
    for (int at = 0; at < 20 * 1152; at += 1152)
        take(enc_encode_buffer(*g, pcm.left.data() + at, pcm.right.data() + at, 1152, out.data(), int(out.size())));
    std::vector<float> l(pcm.left.begin(), pcm.left.end()), r(pcm.right.begin(), pcm.right.end());
    for (int f = 0; f < 6; ++f)
        take(enc_encode_frame_direct(*g, &l[1152 * f], &r[1152 * f], out.data(), int(out.size())));
    take(enc_encode_flush(*g, out.data(), int(out.size())));
    EXPECT_EQ(enc_get_frames_encoded(*g), 20 + 6 + 2);
    enc_close(*g);
    return stream;
}

}  // namespace

TEST(PipelineOrder, DirectFrameComesAfterTheFramesHeld) {
    const std::vector<uint8_t> want = buffered_then_direct(1);
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(buffered_then_direct(2) == want);
}
