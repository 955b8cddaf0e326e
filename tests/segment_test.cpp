// The pieces of --segments that the joined stream's tests cannot single out:
// where the cuts fall, the padding pattern of an instance placed on the whole
// file's frame grid, the frame lengths the joiner walks by, and a part's
// FLAC reader started at an offset.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "flac_builder.h"
#include "frontend/sound_in.h"
#include "sound_file_builders.h"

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

#ifdef TUVO_HAVE_FLAC

// A FLAC file in memory, read as the program reads its input.
class FlacAtOffset : public testing::Test {
protected:
    void open(std::string bytes, bool pipe = false) {
        bytes_ = std::move(bytes);
        file_ = pipe ? sfb::pipe_holding(bytes_) : fmemopen(bytes_.data(), bytes_.size(), "rb");
        ASSERT_NE(file_, nullptr);
        ASSERT_EQ(fe::open_input_stream(opt_, rd_, file_, pipe, "in.flac"), 0);
    }
    void TearDown() override {
        if (file_) {
            EXPECT_EQ(fe::close_input(opt_, rd_), 0);
            std::fclose(file_);
        }
    }
    // Interleaved samples to the end, read in the encoder's frame size.
    std::vector<int32_t> rest() {
        std::vector<int32_t> out;
        int32_t l[fe::kMaxFrameSamples], r[fe::kMaxFrameSamples];
        for (int n; (n = fe::read_samples_int_frame(opt_, rd_, 1152, l, r)) > 0;)
            for (int i = 0; i < n; ++i) {
                out.push_back(l[i]);
                if (rd_.channel_count == 2) out.push_back(r[i]);
            }
        return out;
    }

    fe::FrontEndOptions opt_;
    fe::SoundReader rd_;
    std::string bytes_;
    std::FILE* file_ = nullptr;
};

// Noise, so that every FLAC frame codes differently and a sample from the
// wrong place shows.
std::vector<int32_t> noise(int channels, int bits, size_t frames) {
    std::mt19937 gen(7);
    std::uniform_int_distribution<int32_t> d(-(1 << (bits - 1)), (1 << (bits - 1)) - 1);
    std::vector<int32_t> s(frames * static_cast<size_t>(channels));
    for (int32_t& v : s) v = d(gen) / 3;
    return s;
}

struct FlacSeekCase {
    int channels, bits;
};

class FlacSeek : public FlacAtOffset, public testing::WithParamInterface<FlacSeekCase> {};

// From any sample (inside a FLAC frame, at its first sample, the last one)
// the part's reader gets what a read from the start gives from there.
TEST_P(FlacSeek, ReadsWhatASequentialReadGivesFromThere) {
    const FlacSeekCase& c = GetParam();
    constexpr size_t kFrames = 40000;  // ten FLAC frames of 4096
    const std::string flac = sfb::make_flac(noise(c.channels, c.bits, kFrames), c.channels, c.bits, 44100);
    open(flac);
    const std::vector<int32_t> whole = rest();
    ASSERT_EQ(whole.size(), kFrames * static_cast<size_t>(c.channels));
    ASSERT_TRUE(fe::flac_can_seek(rd_));
    for (const uint64_t first : {uint64_t{4096 * 3}, uint64_t{1}, uint64_t{0}, uint64_t{4095}, uint64_t{27 * 1152},
                                 uint64_t{kFrames - 1}, uint64_t{17}}) {
        ASSERT_EQ(fe::seek_flac(rd_, first), 0) << first;
        const std::vector<int32_t> got = rest();
        const std::vector<int32_t> want(whole.begin() + static_cast<std::ptrdiff_t>(first) * c.channels, whole.end());
        EXPECT_TRUE(got == want) << "from sample " << first;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, FlacSeek, testing::Values(FlacSeekCase{2, 16}, FlacSeekCase{1, 24}));

// A reader stopped before the end has not found the stream short; one that
// reached the end of a stream that is short has.
TEST_F(FlacAtOffset, ClosingBeforeTheEndIsNoShortStream) {
    open(sfb::make_flac(noise(2, 16, 20000), 2, 16, 44100));
    ASSERT_EQ(fe::seek_flac(rd_, 5000), 0);
    int32_t l[fe::kMaxFrameSamples], r[fe::kMaxFrameSamples];
    EXPECT_EQ(fe::read_samples_int_frame(opt_, rd_, 1152, l, r), 1152);
}

TEST_F(FlacAtOffset, APipeCannotSeek) {
    open(sfb::make_flac(noise(2, 16, 5000), 2, 16, 44100), true);
    EXPECT_FALSE(fe::flac_can_seek(rd_));
    EXPECT_EQ(rest().size(), 10000u);
}

#endif

}  // namespace
