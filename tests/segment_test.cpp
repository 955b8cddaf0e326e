// The pieces of --segments that the joined stream's tests cannot single out:
// where the cuts fall, the padding pattern of an instance placed on the whole
// file's frame grid, the frame lengths the joiner walks by, and a part's
// FLAC reader started at an offset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "flac_builder.h"
#include "frontend/sound_in.h"
#include "sound_file_builders.h"
#include "support/mp3_stream.h"
#include "support/wav.h"
#include "tuvo/decoder.h"

#include "encoder/frame.h"
#include "encoder/replaygain.h"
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

// ---- the decode check of a part --------------------------------------------------

struct CheckCase {
    const char* name;
    const char* clip;
    void (*settings)(EncoderParams&);
    int64_t part_begin, part_end;  // audio frames
};

// A clip encoded on one core with the decode check's settings, its frames,
// and a decode of the whole stream frame after frame with the check's
// loudness analysis: the peak of the part's frames and the windows that end
// inside it.
struct Whole {
    std::vector<uint8_t> bytes;
    tuvo::test::Mp3Stream walk;
    float part_peak = 0;
    enc::LoudnessWindows part_windows{};
};

Whole encode_and_decode(EncoderParams& g, const CheckCase& c) {
    Whole w;
    tuvo::test::Pcm pcm;
    EXPECT_TRUE(tuvo::test::read_wav16(std::string(TUVO_SHARED_DIR) + "/testaudio/" + c.clip, pcm));
    enc_set_input_rate(g, pcm.rate);
    enc_set_channel_count(g, pcm.channels);
    enc_set_gain_and_decode(g, 1);
    c.settings(g);
    EXPECT_EQ(enc_init_params(g), 0);
    std::vector<uint8_t> out(1 << 16);
    const int step = 1152;
    for (size_t at = 0; at < pcm.frames(); at += step) {
        const int n = static_cast<int>(std::min<size_t>(step, pcm.frames() - at));
        const float* right = pcm.channels == 2 ? pcm.ch[1].data() + at : nullptr;
        const int r =
            enc_encode_buffer_float(g, pcm.ch[0].data() + at, right, n, out.data(), static_cast<int>(out.size()));
        EXPECT_GE(r, 0);
        w.bytes.insert(w.bytes.end(), out.begin(), out.begin() + std::max(r, 0));
    }
    const int r = enc_encode_flush(g, out.data(), static_cast<int>(out.size()));
    w.bytes.insert(w.bytes.end(), out.begin(), out.begin() + std::max(r, 0));
    // The info tag's room is blank until the file is finished.
    const auto first_header = std::find(w.bytes.begin(), w.bytes.end(), uint8_t{0xFF});
    w.bytes.erase(w.bytes.begin(), first_header);
    w.walk = tuvo::test::walk_frames(w.bytes);
    EXPECT_EQ(w.walk.error, "");

    auto decoder = std::make_unique<DecoderState>();
    dec_state_reset(*decoder);
    auto rg = std::make_unique<enc::ReplayGainState>();
    EXPECT_EQ(enc::rg_init(*rg, enc_get_output_rate(g)), 1);
    const int channels = enc_get_channel_count(g) == 1 || enc_get_mode(g) == kMono ? 1 : 2;
    std::vector<float> l(1152), rr(1152);
    enc::LoudnessWindows at_begin{};
    int64_t out_frame = 0;
    const auto taken = [&]() {
        if (out_frame == c.part_begin) at_begin = rg->title_histogram;
        if (out_frame == c.part_end)
            for (size_t i = 0; i < at_begin.size(); ++i) w.part_windows[i] = rg->title_histogram[i] - at_begin[i];
    };
    for (size_t i = 0; i < w.walk.frames.size(); ++i) {
        const tuvo::test::Mp3Frame& f = w.walk.frames[i];
        const uint8_t* in = &w.bytes[f.offset];
        int len = f.bytes;
        for (int n; (n = dec_decode_one_float(*decoder, in, len, l.data(), rr.data())) > 0; in = nullptr, len = 0) {
            taken();
            if (out_frame >= c.part_begin && out_frame < c.part_end)
                for (int j = 0; j < n; ++j)
                    w.part_peak = std::max({w.part_peak, std::fabs(l[j]), channels == 2 ? std::fabs(rr[j]) : 0.0f});
            enc::rg_analyze(*rg, l.data(), rr.data(), static_cast<size_t>(n), channels);
            ++out_frame;
        }
    }
    taken();
    return w;
}

class PartCheckOf : public testing::TestWithParam<CheckCase> {};

// Warmed up on the frames before the part, the check decodes the part's
// frames to the samples of a decode of the whole stream: the same peak, and
// the same loudness windows, to the bit.
TEST_P(PartCheckOf, DecodesThePartAsTheWholeStreamDoes) {
    const CheckCase& c = GetParam();
    EncoderPtr g(enc_create());
    const Whole w = encode_and_decode(*g, c);
    ASSERT_GT(w.walk.frames.size(), static_cast<size_t>(c.part_end));
    const auto audio = [&](int64_t f) { return w.walk.frames[static_cast<size_t>(f)]; };
    std::vector<int> lengths;
    for (int64_t f = 0; f < c.part_begin; ++f) lengths.push_back(audio(f).bytes);
    const size_t lead = enc::PartCheck::lead_frames(lengths);
    ASSERT_GT(lead, 32u);
    const size_t from = audio(c.part_begin - static_cast<int64_t>(lead)).offset, to = audio(c.part_begin).offset;

    enc::PartCheck check(*g, c.part_begin);
    testing::internal::CaptureStderr();
    ASSERT_EQ(check.lead(&w.bytes[from], to - from), 0);
    for (int64_t f = c.part_begin; f < c.part_end; ++f)
        ASSERT_EQ(check.frame(&w.bytes[audio(f).offset], audio(f).bytes), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the decoder reached back past the lead";
    EXPECT_GT(w.part_peak, 0.0f);
    EXPECT_EQ(check.peak(), w.part_peak);
    EXPECT_GT(std::accumulate(w.part_windows.begin(), w.part_windows.end(), 0u), 0u);
    EXPECT_TRUE(check.windows() == w.part_windows);
}

void cbr128(EncoderParams&) {}
void cbr32(EncoderParams& g) { enc_set_bitrate_kbps(g, 32); }
void vbr2(EncoderParams& g) {
    enc_set_rate_mode(g, kVbrMtrh);
    enc_set_vbr_level(g, 2);
}
void mpeg2_mono(EncoderParams& g) {
    enc_set_bitrate_kbps(g, 24);
    enc_set_mode(g, kMono);
}

INSTANTIATE_TEST_SUITE_P(Streams, PartCheckOf,
                         testing::Values(CheckCase{"cbr128", "orchestral_full.wav", cbr128, 120, 260},
                                         CheckCase{"cbr32", "drum_loop.wav", cbr32, 70, 200},
                                         CheckCase{"vbr", "piano_solo.wav", vbr2, 150, 300},
                                         CheckCase{"mpeg2_mono", "orch3s_22050.wav", mpeg2_mono, 45, 80}),
                         [](const auto& info) { return std::string(info.param.name); });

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
