// The pieces of --segments that the joined stream's tests cannot single out:
// where the cuts fall, the padding pattern of an instance placed on the whole
// file's frame grid, and the frame lengths the joiner walks by.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "encoder/frame.h"
#include "encoder/segment.h"
#include "encoder/state.h"
#include "frontend/segments.h"
#include "tuvo/encoder.h"

namespace {

using namespace tuvo;

struct PlanCase {
    uint64_t samples;
    int samples_per_frame, rate, threads;
    int64_t part_frames;
    int parts;
};

class Plan : public testing::TestWithParam<PlanCase> {};

TEST_P(Plan, CutsEveryPartFramesWithTheRestLast) {
    const PlanCase& c = GetParam();
    const fe::SegmentPlan p = fe::plan_segments(c.samples, c.samples_per_frame, c.rate, c.threads);
    EXPECT_EQ(p.parts, c.parts);
    if (c.parts > 1) EXPECT_EQ(p.part_frames, c.part_frames);
}

INSTANTIATE_TEST_SUITE_P(Inputs, Plan,
                         testing::Values(
                             // 10 s at 44.1 kHz is 383 frames; 75 s: seven of them and the rest.
                             PlanCase{75 * 44100, 1152, 44100, 8, 383, 8},
                             // Ten minutes on 8 threads: about two parts per thread.
                             PlanCase{600 * 44100, 1152, 44100, 8, 1436, 16},
                             // A cut needs input after it.
                             PlanCase{383 * 1152, 1152, 44100, 8, 383, 1},
                             PlanCase{383 * 1152 + 1, 1152, 44100, 8, 383, 2},
                             // Half-size frames at the lower rates; 10 s at 8 kHz is 139 of them.
                             PlanCase{75 * 22050, 576, 22050, 8, 383, 8}, PlanCase{30 * 8000, 576, 8000, 2, 139, 3},
                             // One thread, or no input, is one piece.
                             PlanCase{600 * 44100, 1152, 44100, 1, 0, 1}, PlanCase{0, 1152, 44100, 8, 0, 1}));

struct EncoderDeleter {
    void operator()(EncoderParams* g) const { enc_close(*g); }
};
using EncoderPtr = std::unique_ptr<EncoderParams, EncoderDeleter>;

EncoderPtr cbr_encoder(int kbps, int rate) {
    EncoderPtr g(enc_create());
    enc_set_input_rate(*g, rate);
    enc_set_bitrate_kbps(*g, kbps);
    EXPECT_EQ(enc_init_params(*g), 0);
    return g;
}

// Padding bits of `count` frames from the instance's next frame on.
std::vector<int> padding_bits(EncoderParams& g, int count) {
    std::vector<int> bits;
    for (int i = 0; i < count; ++i) {
        enc::decide_padding(g, *g.state);
        bits.push_back(g.state->drv.frame.padding);
    }
    return bits;
}

class PaddingPhase : public testing::TestWithParam<int64_t> {};

// 44.1 kHz has a padding pattern that repeats only after 44100 frames.
TEST_P(PaddingPhase, IsTheWholeFilesAtTheFirstFrame) {
    const int64_t first = GetParam();
    for (const int kbps : {128, 192}) {
        EncoderPtr whole = cbr_encoder(kbps, 44100);
        for (int64_t i = 0; i < first; ++i) enc::decide_padding(*whole, *whole->state);
        EncoderPtr part = cbr_encoder(kbps, 44100);
        enc::segment_place(*part, first);
        EXPECT_EQ(padding_bits(*part, 400), padding_bits(*whole, 400)) << kbps << " kbps from frame " << first;
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, PaddingPhase, testing::Values(0, 1, 383, 1436, 44099, 44100, 123457));

struct HeaderCase {
    uint8_t header[4];
    int kbps, rate;
    int bytes;
};

class FrameBytes : public testing::TestWithParam<HeaderCase> {};

TEST_P(FrameBytes, FollowTheHeader) {
    const HeaderCase& c = GetParam();
    EncoderPtr g = cbr_encoder(c.kbps, c.rate);
    EXPECT_EQ(enc::segment_frame_bytes(*g, c.header), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Headers, FrameBytes,
                         testing::Values(HeaderCase{{0xFF, 0xFB, 0x90, 0x64}, 128, 44100, 417},  // 128 kbps, 44.1 kHz
                                         HeaderCase{{0xFF, 0xFB, 0x92, 0x64}, 128, 44100, 418},  // padded
                                         HeaderCase{{0xFF, 0xFB, 0xB0, 0x64}, 128, 44100, 626},  // a VBR frame at 192
                                         HeaderCase{{0xFF, 0xF3, 0x80, 0xC4}, 64, 22050, 208},   // MPEG-2, 64 kbps
                                         HeaderCase{{'T', 'A', 'G', 'x'}, 128, 44100, 0}));      // the version 1 tag

}  // namespace
