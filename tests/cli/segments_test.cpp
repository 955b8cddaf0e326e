// --threads and --segments from the outside: --threads alone keeps the bytes
// of a one-core encode; --segments joins parts into a stream that both
// independent decoders read whole, with the whole file's frame grid, length,
// info tag and ReplayGain, and about the quality of a one-core encode.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "cli/cli_support.h"
#include "flac_builder.h"

#include "encoder/replaygain.h"
#include "support/mp3_stream.h"
#include "tuvo/decoder.h"
#include "support/wav.h"
#if __has_include(<mad.h>)
#include "conformance/mp3_check.h"
#include "support/mad_decode.h"
// Set when the header is present; without it the comparison of the decoded signal with the input
// is compiled out, while the checks on frames and tags remain.
#define TUVO_HAVE_MAD 1
#endif
#if __has_include(<mpg123.h>)
#include <mpg123.h>
#define TUVO_HAVE_MPG123 1
#endif

namespace {

using tuvo_cli::contains;
using tuvo_cli::kAudio;
using tuvo_cli::read_file;
using tuvo_cli::RunOptions;
using tuvo_cli::RunResult;

std::vector<uint8_t> bytes_of(const std::string& path) {
    const std::string s = read_file(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

// `seconds` of the given clips (same rate and channels) one after the other,
// repeated, interleaved: real music, so that the cuts fall on changing content.
struct Music {
    // Frames per second and interleaved channel count, both taken from the first clip.
    int rate = 0, channels = 0;
    std::vector<int16_t> samples;
};

Music music(const std::vector<std::string>& clips, double seconds) {
    std::vector<tuvo::test::Pcm> parts(clips.size());
    for (size_t i = 0; i < clips.size(); ++i)
        if (!tuvo::test::read_wav16(kAudio + clips[i], parts[i])) ADD_FAILURE() << "missing clip " << clips[i];
    Music m{parts.front().rate, parts.front().channels, {}};
    // The cast to whole frames comes before the multiplication by the channels, so the later
    // resize cannot split a frame: 9.5 s at 44100 Hz is 418950 frames, or 837900 samples in
    // stereo.
    const size_t want = static_cast<size_t>(seconds * m.rate) * static_cast<size_t>(m.channels);
    // Whole rounds of the clips are appended until there is enough, and the surplus is cut
    // afterwards. At least one clip must hold samples, or the loop would not end.
    while (m.samples.size() < want)
        for (const tuvo::test::Pcm& p : parts)
            for (size_t i = 0; i < p.frames(); ++i)
                for (int c = 0; c < m.channels; ++c) m.samples.push_back(static_cast<int16_t>(p.ch[c][i]));
    m.samples.resize(want);
    return m;
}

// 16-bit PCM WAV of music().
std::string music_wav(const std::vector<std::string>& clips, double seconds) {
    const Music m = music(clips, seconds);
    return tuvo::test::wav16_file(m.channels, m.rate, m.samples);
}

const std::vector<std::string> kMusic = {"orchestral_full.wav", "drum_loop.wav", "piano_solo.wav"};

// ---- --threads alone ---------------------------------------------------------

struct SameBytesCase {
    const char* name;
    std::vector<std::string> options;
    const char* clip;
};

// The program run in a scratch folder, with a parameter.
template <class Param>
class Cli : public tuvo_cli::CliFixture, public testing::WithParamInterface<Param> {
public:
    // Public, so that encode(), a free function outside the class, can reach the scratch folder
    // and the program through any Cli fixture.
    std::string scratch(const std::string& name) const { return path(name); }
    RunResult run_program(const std::vector<std::string>& args, const RunOptions& o = {}) { return run(args, o); }
};

using ThreadsAlone = Cli<SameBytesCase>;

TEST_P(ThreadsAlone, GiveTheBytesOfOneCore) {
    const SameBytesCase& c = GetParam();
    // Holds the stream of the first round, run with one thread; the later rounds are compared with
    // it.
    std::string one;
    for (const char* threads : {"1", "2", "4"}) {
        std::vector<std::string> args = {"--quiet", "--threads", threads};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const std::string out = path(std::string("t") + threads + ".mp3");
        args.push_back(kAudio + c.clip);
        args.push_back(out);
        const RunResult r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string bytes = read_file(out);
        // Besides catching an empty output, this keeps the test on one.empty() below true in the
        // first round alone.
        ASSERT_FALSE(bytes.empty());
        if (one.empty()) one = bytes;
        else EXPECT_TRUE(bytes == one) << "--threads " << threads << " differs from --threads 1";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, ThreadsAlone,
                         testing::Values(SameBytesCase{"cbr", {}, "orchestral_full.wav"},
                                         SameBytesCase{"abr", {"--abr", "160"}, "drum_loop.wav"},
                                         SameBytesCase{"vbr", {"-V", "2"}, "piano_solo.wav"},
                                         SameBytesCase{"vbr_new", {"--vbr-new", "-V", "2"}, "orchestral_full.wav"},
                                         SameBytesCase{"mono", {"-m", "m"}, "orch2s_mono.wav"},
                                         SameBytesCase{"mpeg2", {"-b", "64"}, "orch3s_22050.wav"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the joined stream -----------------------------------------------------------

using tuvo::test::Mp3Stream;

// The bitwise CRC-16 with the reflected polynomial 0xA001, starting from 0 and taking the low bit
// first. The single byte 0x01 gives 0xC0C1, and an empty range gives 0. It serves both the tag's
// own checksum and the one over the music.
uint16_t crc16_reflected(const uint8_t* p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

// Reads n bytes as a big-endian number, n being at most 4 for the result to fit: the bytes 12 34
// 56 with n = 3 give 0x123456.
uint32_t be(const uint8_t* p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

// The info tag's fields.
struct InfoTag {
    // While this is false the other fields keep their zeros and mean nothing, so a test has to
    // check it first.
    bool found = false;
    uint32_t frames = 0, bytes = 0;
    std::array<uint8_t, 100> toc{};
    uint32_t peak = 0;
    uint16_t radio_gain = 0;
    int delay = 0, padding = 0;
    uint32_t music_length = 0;
    uint16_t music_crc = 0;
    bool tag_crc_ok = false;
};

InfoTag info_tag(const std::vector<uint8_t>& d, const Mp3Stream& w) {
    InfoTag t;
    // The walk decides whether the first frame is an info frame; without one the result stays not
    // found.
    if (w.frames.empty() || !w.frames.front().info_tag) return t;
    const tuvo::test::Mp3Frame& f = w.frames.front();
    const uint8_t* frame = &d[f.offset];
    // The side information before the tag differs in size with MPEG version and channel count, so
    // the identifier is searched for from just after the four-byte header. The bound keeps the
    // last field inside the frame: 116 bytes up to x, 38 more to the checksum, and its 2 bytes
    // make 156.
    for (int at = 4; at + 156 <= f.bytes; ++at) {
        if (std::memcmp(frame + at, "Info", 4) != 0 && std::memcmp(frame + at, "Xing", 4) != 0) continue;
        const uint8_t* m = frame + at;
        t.found = true;
        t.frames = be(m + 8, 4);
        t.bytes = be(m + 12, 4);
        std::memcpy(t.toc.data(), m + 16, 100);
        const uint8_t* x = m + 116;
        t.peak = be(x + 15, 4);
        t.radio_gain = static_cast<uint16_t>(be(x + 19, 2));
        // Three bytes hold two 12-bit numbers, the delay in the upper half and the padding in the
        // lower: the bytes 24 04 6E give 0x240 = 576 and 0x46E = 1134.
        t.delay = static_cast<int>(be(x + 25, 3) >> 12);
        t.padding = static_cast<int>(be(x + 25, 3) & 0xFFF);
        t.music_length = be(x + 32, 4);
        t.music_crc = static_cast<uint16_t>(be(x + 36, 2));
        // The checksum covers the frame from its first header byte up to the checksum field
        // itself, which lies 116 + 38 = 154 bytes after the identifier.
        t.tag_crc_ok = be(x + 38, 2) == crc16_reflected(frame, static_cast<size_t>(at + 154));
        break;
    }
    return t;
}

struct Encoded {
    std::vector<uint8_t> bytes;
    Mp3Stream walk;
    InfoTag tag;
    std::string err;
};

// Runs the program and reads the stream it wrote.
template <class Fixture>
Encoded encode(Fixture& fx, const std::string& in, std::vector<std::string> options, const std::string& name) {
    Encoded e;
    const std::string out = fx.scratch(name);
    // The input and then the output go last, after the options, which were taken by value so that
    // the caller's list stays as it was.
    options.push_back(in);
    options.push_back(out);
    const RunResult r = fx.run_program(options);
    EXPECT_EQ(r.status, 0) << r.err;
    e.err = r.err;
    e.bytes = bytes_of(out);
    // The walk comes before the tag because info_tag() finds the frame through it. A walk error is
    // kept in the result rather than reported, so the tests check walk.error themselves.
    e.walk = tuvo::test::walk_frames(e.bytes);
    e.tag = info_tag(e.bytes, e.walk);
    return e;
}

#ifdef TUVO_HAVE_MPG123
struct Mpg123Result {
    // Stays -1 when the library or a handle could not be set up or no format was found, so it
    // cannot pass for a decoded length.
    long samples = -1;  // per channel, gapless
    int errors = 0;
};

// Decodes the whole stream with libmpg123 (a black box), trimmed by its
// gapless handling from the info tag.
Mpg123Result decode_mpg123(const std::vector<uint8_t>& mp3) {
    Mpg123Result res;
    // A static local, so the library is initialised once per process however many streams are
    // decoded.
    static const bool initialised = mpg123_init() == MPG123_OK;
    if (!initialised) return res;
    int err = 0;
    mpg123_handle* h = mpg123_new(nullptr, &err);
    if (!h) return res;
    mpg123_param(h, MPG123_FLAGS, MPG123_GAPLESS | MPG123_QUIET, 0);
    long bytes = 0, rate = 0;
    int channels = 0, encoding = 0;
    // The stream is fed in one piece, which is why a request for more data in the loop below means
    // the end rather than a pause.
    if (mpg123_open_feed(h) == MPG123_OK && mpg123_feed(h, mp3.data(), mp3.size()) == MPG123_OK) {
        std::vector<unsigned char> buf(1 << 16);
        for (;;) {
            size_t done = 0;
            const int r = mpg123_read(h, buf.data(), buf.size(), &done);
            bytes += static_cast<long>(done);
            // The format arrives as a result of its own, and the byte count cannot be turned into
            // samples without it.
            if (r == MPG123_NEW_FORMAT) mpg123_getformat(h, &rate, &channels, &encoding);
            else if (r == MPG123_NEED_MORE || r == MPG123_DONE) break;
            else if (r != MPG123_OK) ++res.errors;
            // Bounds the loop on a stream that keeps failing.
            if (res.errors > 100) break;
        }
    }
    // Bytes over all channels become samples per channel: with 16-bit stereo, each 4 bytes count
    // as one.
    if (channels > 0) res.samples = bytes / (channels * mpg123_encsize(encoding));
    mpg123_delete(h);
    return res;
}
#endif

struct JoinCase {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> clips;
    bool cbr;          // same frame sizes and padding as one core
    int out_rate = 0;  // resampled to this rate; 0: the input's
};

// x at another rate through a long windowed sinc: the reference the
// encoder's resampled input is measured against.
std::vector<float> resampled(const std::vector<float>& x, int in_rate, int out_rate) {
    constexpr long kHalf = 48;
    // The reduced ratio bounds the number of distinct phases: from 44100 to 48000 Hz the common
    // divisor is 300, so in is 147, out is 160, and 160 sets of taps are enough.
    const long g = std::gcd(in_rate, out_rate), in = in_rate / g, out = out_rate / g;
    // The cutoff as a fraction of half the input rate, lowered when the rate goes down so that
    // nothing folds back. From 44100 to 32000 Hz it is 0.97 * 0.7256 = 0.704, about 15.5 kHz,
    // which stays above the band measured later.
    const double cut = 0.97 * std::min(1.0, static_cast<double>(out_rate) / in_rate);
    // Output n stands at input time n * in / out: phase (n * in) % out of a whole sample.
    std::vector<double> taps(static_cast<size_t>(out * 2 * kHalf));
    // One row of 96 taps for each phase r, computed once and reused by every output sample that
    // falls on that phase.
    for (long r = 0; r < out; ++r)
        for (long i = 0; i < 2 * kHalf; ++i) {
            // The distance in input samples from tap i to the output's time. It runs from just
            // under 48 down to -48, where the window reaches zero; at r = 0 and i = 47 it is
            // exactly 0, and the sinc takes its limit, cut, instead of dividing by zero.
            const double d = static_cast<double>(r) / out + static_cast<double>(kHalf - 1 - i);
            const double window = 0.42 + 0.5 * std::cos(M_PI * d / kHalf) + 0.08 * std::cos(2 * M_PI * d / kHalf);
            const double sinc = d == 0 ? cut : std::sin(M_PI * cut * d) / (M_PI * d);
            taps[static_cast<size_t>(r * 2 * kHalf + i)] = window * sinc;
        }
    const long length = static_cast<long>(x.size());
    // Rounded up, in the same way as the length the test expects of the decoded stream.
    std::vector<float> y(static_cast<size_t>((length * out + in - 1) / in));
    for (long n = 0; n < static_cast<long>(y.size()); ++n) {
        // With in = 147 and out = 160, output 2 stands at 294 / 160: whole sample 1 and phase 134.
        const long whole = n * in / out, r = n * in % out;
        const double* h = &taps[static_cast<size_t>(r * 2 * kHalf)];
        double sum = 0;
        // The taps start 47 samples before the whole position, matching the distances in the
        // table. Positions before the first or after the last sample count as silence.
        for (long i = 0, k = whole - kHalf + 1; i < 2 * kHalf; ++i, ++k)
            if (k >= 0 && k < length) sum += x[static_cast<size_t>(k)] * h[i];
        y[static_cast<size_t>(n)] = static_cast<float>(sum);
    }
    return y;
}

using Segments = Cli<JoinCase>;

// 75 s at 44.1 kHz: seven parts of 383 frames (10.0 s) and the rest.
constexpr double kSeconds = 75.0;
// Holds for each output rate used below. At 44.1 kHz a part is 383 * 1152 = 441216 samples, and
// 3307500 / 441216 is about 7.5; at 48 kHz it is 417 * 1152 = 480384 of 3600000, again about 7.5.
constexpr int kParts = 8;

TEST_P(Segments, JoinTheWholeFilesStream) {
    const JoinCase& c = GetParam();
    const std::string in = path("in.wav");
    const Music m = music(c.clips, kSeconds);
    tuvo_cli::write_file(in, tuvo::test::wav16_file(m.channels, m.rate, m.samples));
    const int rate = c.out_rate ? c.out_rate : m.rate;
    // The length at the output rate, rounded up: 3307500 frames at 44100 Hz become 2400000 at
    // 32000 Hz.
    const long length = (static_cast<long>(kSeconds * m.rate) * rate + m.rate - 1) / m.rate;
    // Below 32 kHz the stream is MPEG-2, whose Layer III frames hold half as many samples. The
    // part length below is counted in these frames: 220500 / 576 at 22050 Hz rounds up to 383.
    const int frame_samples = rate < 32000 ? 576 : 1152;
    const int part_frames = static_cast<int>(std::ceil(10.0 * rate / frame_samples));

    std::vector<std::string> seg_options = {"--threads", "8", "--segments"};
    seg_options.insert(seg_options.end(), c.options.begin(), c.options.end());
    // Two encodes of the same input with the same options, without and with segments; nearly every
    // check below compares seg with one or with the expected grid.
    const Encoded one = encode(*this, in, c.options, "one.mp3");
    const Encoded seg = encode(*this, in, seg_options, "seg.mp3");
    EXPECT_TRUE(contains(seg.err, "Encoding in " + std::to_string(kParts) + " parts of 10.0 s on 8 threads"))
        << seg.err;
    ASSERT_EQ(seg.walk.error, "");
    ASSERT_EQ(one.walk.error, "");
    EXPECT_EQ(tuvo::test::check_reservoir(seg.bytes, seg.walk), "");
    // Identical bytes would mean that nothing was cut, and the comparisons below would then prove
    // nothing.
    EXPECT_FALSE(seg.bytes == one.bytes) << "parts encoded as one";

    // Frame grid: the same frames, and no frame after a cut borrows bits.
    ASSERT_EQ(seg.walk.frames.size(), one.walk.frames.size());
    // With a constant bitrate the padding of a frame follows from its place in the stream, so a
    // part that restarted the pattern at its cut would show up here.
    if (c.cbr)
        for (size_t i = 0; i < seg.walk.frames.size(); ++i)
            ASSERT_EQ(seg.walk.frames[i].padding, one.walk.frames[i].padding) << "frame " << i;
    for (int k = 1; k < kParts; ++k) {
        // The leading 1 skips the info frame: with 383 frames to a part, part 2 starts at index
        // 384. A main_data_begin of 0 means that the frame takes no bits from the frames before
        // it, which were encoded as another part.
        const auto& first = seg.walk.frames[1 + static_cast<size_t>(k * part_frames)];
        EXPECT_EQ(tuvo::test::read_side_info(seg.bytes.data(), first).main_data_begin, 0)
            << "first frame of part " << k + 1;
    }

    // The info tag of the whole file.
    ASSERT_TRUE(seg.tag.found && one.tag.found);
    EXPECT_TRUE(seg.tag.tag_crc_ok);
    // The info frame does not count itself.
    EXPECT_EQ(seg.tag.frames, seg.walk.frames.size() - 1);
    // The whole file, including the ID3 tags in the case that writes them.
    EXPECT_EQ(seg.tag.bytes, seg.bytes.size());
    EXPECT_EQ(seg.tag.delay, one.tag.delay);
    EXPECT_EQ(seg.tag.padding, one.tag.padding);
    EXPECT_EQ(seg.tag.radio_gain, one.tag.radio_gain);
    // Only a constant bitrate gives both streams the same seek table; with the other modes the
    // frame sizes may differ, so the order of the entries is all that is checked.
    if (c.cbr) EXPECT_EQ(seg.tag.toc, one.tag.toc);
    EXPECT_TRUE(std::is_sorted(seg.tag.toc.begin(), seg.tag.toc.end()));
    // The two fields start at different places: the checksum covers the bytes after the info
    // frame, while the length also counts that frame. Both stop at the end of the walk, before any
    // version 1 tag.
    const size_t audio_begin = seg.walk.start + static_cast<size_t>(seg.walk.frames.front().bytes);
    EXPECT_EQ(seg.tag.music_crc, crc16_reflected(&seg.bytes[audio_begin], seg.walk.end - audio_begin));
    EXPECT_EQ(seg.tag.music_length, seg.walk.end - seg.walk.start);

#ifdef TUVO_HAVE_MPG123
    const Mpg123Result mpg = decode_mpg123(seg.bytes);
    EXPECT_EQ(mpg.errors, 0);
    // The decoder trims by the delay and padding in the tag, so an exact length shows that these
    // fields fit the joined audio.
    EXPECT_EQ(mpg.samples, length) << "decoded length";
#endif
#ifdef TUVO_HAVE_MAD
    const tuvo::test::MadDecoded mad_seg = tuvo::test::decode_mad(seg.bytes);
    const tuvo::test::MadDecoded mad_one = tuvo::test::decode_mad(one.bytes);
    EXPECT_EQ(mad_seg.errors, mad_one.errors) << mad_seg.first_error;  // the version 1 tag counts as one
    EXPECT_EQ(mad_seg.ch[0].size(), mad_one.ch[0].size());
    tuvo::test::Pcm ref;
    ASSERT_TRUE(tuvo::test::read_wav16(in, ref));
    // A resampled stream has to be measured against input at its own rate, so the reference goes
    // through resampled() when the rates differ.
    const std::vector<float> left = rate == m.rate ? ref.ch[0] : resampled(ref.ch[0], m.rate, rate);
    const size_t delay = static_cast<size_t>(frame_samples + mp3check::kCodecDelay);
    // Stays 1 kHz below half the output rate, and at most 15 kHz: 10025 Hz at a rate of 22050,
    // 15000 Hz from 32000 upwards.
    const double band = std::min(rate / 2.0 - 1000, 15000.0);
    const double snr_one = mp3check::passband_snr(left, mad_one.ch[0], delay, rate, 50, band);
    const double snr_seg = mp3check::passband_snr(left, mad_seg.ch[0], delay, rate, 50, band);
    // The limit is relative, so it allows a loss of 0.1 dB from cutting whatever the quality of
    // the mode itself.
    EXPECT_GT(snr_seg, snr_one - 0.1) << "one core " << snr_one << " dB";
#endif
}

// The cbr flag must agree with the options: it is false wherever --abr or -V is given, since the
// exact padding and seek table comparisons would not hold there. The single clips are repeated by
// music() until they fill the 75 seconds.
INSTANTIATE_TEST_SUITE_P(
    Modes, Segments,
    testing::Values(JoinCase{"cbr", {}, kMusic, true}, JoinCase{"abr", {"--abr", "160"}, kMusic, false},
                    JoinCase{"vbr", {"-V", "2"}, kMusic, false},
                    JoinCase{"vbr_new", {"--vbr-new", "-V", "2"}, kMusic, false},
                    JoinCase{"mono_tags", {"-m", "m", "--tt", "Title", "--add-id3v2"}, kMusic, true},
                    JoinCase{"mpeg2", {"-b", "64"}, {"orch3s_22050.wav"}, true},
                    // Resampled: each part's resampler starts where the whole file's stands.
                    JoinCase{"down_48k_to_44k", {"--resample", "44.1"}, {"orch3s_48000.wav"}, true, 44100},
                    JoinCase{"down_44k_to_32k_abr", {"--resample", "32", "--abr", "112"}, kMusic, false, 32000},
                    JoinCase{"up_44k_to_48k_vbr", {"--resample", "48", "-V", "2"}, kMusic, false, 48000},
                    JoinCase{"up_16k_to_44k", {"--resample", "44.1"}, {"orch3s_16000.wav"}, true, 44100}),
    [](const auto& info) { return std::string(info.param.name); });

using SegmentsOnce = Cli<int>;

// SegmentsOnce takes its parameter type just to reuse Cli; its tests are plain TEST_F cases and
// must not call GetParam(). The 25 seconds here are longer than two parts, so there are cuts at
// which a tag could be repeated.
TEST_F(SegmentsOnce, TagsComeOnceAtTheStartAndTheEnd) {
    const std::string in = path("in.wav");
    tuvo_cli::write_file(in, music_wav(kMusic, 25));
    const Encoded seg =
        encode(*this, in, {"--quiet", "--threads", "3", "--segments", "--tt", "Title", "--add-id3v2"}, "seg.mp3");
    ASSERT_EQ(seg.walk.error, "");
    EXPECT_GT(seg.walk.start, 0u) << "no version 2 tag";
    EXPECT_EQ(seg.walk.end, seg.bytes.size() - 128) << "no version 1 tag";
    const std::string text(seg.bytes.begin(), seg.bytes.end());
    // The search starts at 3 to pass over the tag at the very beginning.
    EXPECT_EQ(text.find("ID3", 3), std::string::npos) << "a second version 2 tag";
    // The first occurrence must already be the one 128 bytes before the end, the fixed size of a
    // version 1 tag.
    EXPECT_EQ(text.find("TAG"), seg.bytes.size() - 128) << "a version 1 tag before the end";
}

TEST_F(SegmentsOnce, ShowTheRunsMessagesOnce) {
    const std::string in = path("in.wav");
    tuvo_cli::write_file(in, music_wav(kMusic, 45));
    // Without --quiet, because the messages are what is tested. 45 s are 1984500 frames, about 4.5
    // parts of 441216, hence the 5 parts expected here and in the tests below.
    const RunResult r = run({"-d", "--threads", "4", "--segments", in, path("out.mp3")});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(contains(r.err, "Encoding in 5 parts")) << r.err;
    const std::string warning = "WARNING: -d is obsolete.";
    // The first and the last occurrence coincide when there is one. They would also be equal if
    // the text were missing, as both are then npos, so the next check is needed too.
    EXPECT_EQ(r.err.find(warning), r.err.rfind(warning)) << r.err;
    EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
}

// The joined stream decoded from its first frame on, as the decode check of
// one core decodes its own: the peak and the radio gain in the info tag's form.
struct Measured {
    uint32_t peak = 0;
    int gain_tenths = 0;
};

Measured measure_whole(const Encoded& e) {
    // Rate and mode come from the last frame, which is audio, while the first may be the info
    // frame.
    const tuvo::test::Mp3Frame& audio = e.walk.frames.back();
    const int rate = audio.rate, channels = audio.mode == 3 ? 1 : 2;
    auto decoder = std::make_unique<tuvo::DecoderState>();
    tuvo::dec_state_reset(*decoder);
    auto rg = std::make_unique<tuvo::enc::ReplayGainState>();
    EXPECT_EQ(tuvo::enc::rg_init(*rg, rate), 1);
    // 1152 is the largest number of samples per channel that a Layer III frame holds.
    std::vector<float> l(1152), r(1152);
    float peak = 0;
    for (const tuvo::test::Mp3Frame& f : e.walk.frames) {
        // The info frame carries no music and must not enter the measurement.
        if (f.info_tag) continue;
        const uint8_t* in = &e.bytes[f.offset];
        int len = f.bytes;
        // The frame is handed over once; the following calls pass no input and drain what the
        // decoder still holds, until it returns nothing more.
        for (int n; (n = tuvo::dec_decode_one_float(*decoder, in, len, l.data(), r.data())) > 0;
             in = nullptr, len = 0) {
            for (int i = 0; i < n; ++i)
                peak = std::max({peak, std::fabs(l[i]), channels == 2 ? std::fabs(r[i]) : 0.0f});
            // One state runs through all frames, so the gain is that of the whole title and not of
            // a part.
            tuvo::enc::rg_analyze(*rg, l.data(), r.data(), static_cast<size_t>(n), channels);
        }
    }
    // The peak is scaled so that 32767 becomes 8388608, or 2 to the 23rd, and then rounded. The
    // gain is rounded to tenths of a decibel with floor, which also works below zero: -6.48 dB
    // gives floor(-64.3) = -65.
    return {static_cast<uint32_t>(std::fabs(peak) * 8388608.0 / 32767.0 + 0.5),
            static_cast<int>(std::floor(10.0 * tuvo::enc::rg_title_gain(*rg) + 0.5))};
}

// Bit 9 is the sign and the nine bits below it are the size in tenths of a decibel; the upper bits
// are ignored. 0x2E41 reads as -65, that is -6.5 dB.
int tag_gain_tenths(uint16_t field) { return (field & 0x200 ? -1 : 1) * (field & 0x1FF); }

struct CheckedCase {
    const char* name;
    std::vector<std::string> options;
    const char* clip;
};

using DecodeCheck = Cli<CheckedCase>;

// With the decode check each part after the first is decoded on a worker,
// warmed up on the frames before it: peak and ReplayGain are those of the
// joined stream decoded whole, as one core measures its own output.
TEST_P(DecodeCheck, MeasuresTheJoinedStream) {
    const CheckedCase& c = GetParam();
    const std::string in = path("in.wav");
    tuvo_cli::write_file(in, music_wav({c.clip}, 45));
    // --replaygain-accurate is what asks for the decode check, and so for a peak and gain taken
    // from the decoded output.
    std::vector<std::string> options = {"--threads", "4", "--segments", "--replaygain-accurate"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    const Encoded seg = encode(*this, in, options, "seg.mp3");
    ASSERT_TRUE(contains(seg.err, "Encoding in 5 parts")) << seg.err;
    ASSERT_EQ(seg.walk.error, "");
    ASSERT_TRUE(seg.tag.found);
    const Measured whole = measure_whole(seg);
    // Keeps the next comparison from passing on two zeros.
    EXPECT_GT(whole.peak, 0u);
    EXPECT_EQ(seg.tag.peak, whole.peak);
    EXPECT_EQ(tag_gain_tenths(seg.tag.radio_gain), whole.gain_tenths);
}

// The last case covers one channel and the shorter MPEG-2 frames, where measure_whole() leaves the
// right channel out of the peak.
INSTANTIATE_TEST_SUITE_P(Modes, DecodeCheck,
                         testing::Values(CheckedCase{"cbr", {}, "orchestral_full.wav"},
                                         CheckedCase{"vbr", {"-V", "2"}, "drum_loop.wav"},
                                         CheckedCase{"mono_mpeg2", {"-m", "m", "-b", "64"}, "orch3s_22050.wav"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --verify reads the input again in order and checks the joined stream.
TEST_F(SegmentsOnce, VerifyChecksTheJoinedStream) {
    const std::string in = path("in.wav");
    tuvo_cli::write_file(in, music_wav(kMusic, 45));
    const Encoded seg = encode(*this, in, {"--verify", "--threads", "4", "--segments"}, "seg.mp3");
    ASSERT_TRUE(contains(seg.err, "Encoding in 5 parts")) << seg.err;
    ASSERT_EQ(seg.walk.error, "");
    // The info frame is not among the frames verified, so the count is one below the walk's.
    const std::string line = "verify: " + std::to_string(seg.walk.frames.size() - 1) + " frames decoded, SNR ";
    EXPECT_TRUE(contains(seg.err, line)) << seg.err;
}

// As on one core, a stop ends the stream at the next frame with a flush: a
// whole, seekable file that holds what was done. The output grows a part at
// a time: four threads keep the first part short enough that a sanitizer
// build on a loaded machine writes it well within the wait.
TEST_F(SegmentsOnce, StopLeavesAWholeStream) {
    const std::string in = path("in.wav");
    tuvo_cli::write_file(in, music_wav(kMusic, 300));
    const std::string out = path("out.mp3");
    const pid_t pid = start({"--quiet", "--threads", "4", "--segments", in, out});
    // The signal waits for the output to grow; sent earlier, it could stop the run before any part
    // had been written.
    ASSERT_TRUE(wait_for_size(out, 0));
    ::kill(pid, SIGINT);
    const RunResult r = wait_for(pid);
    // 128 plus 2, the number of SIGINT, by the shell's convention for a run ended by a signal.
    EXPECT_EQ(r.status, 130) << r.err;
    const std::vector<uint8_t> bytes = bytes_of(out);
    const Mp3Stream walk = tuvo::test::walk_frames(bytes);
    ASSERT_EQ(walk.error, "");
    EXPECT_EQ(tuvo::test::check_reservoir(bytes, walk), "");
    const InfoTag tag = info_tag(bytes, walk);
    ASSERT_TRUE(tag.found);
    EXPECT_EQ(tag.frames, walk.frames.size() - 1);
    EXPECT_EQ(tag.bytes, bytes.size());
    // The full input would give 300 * 44100 / 1152 = 11484 frames, so a smaller count shows that
    // the stop took effect.
    EXPECT_LT(walk.frames.size(), 300u * 44100 / 1152) << "not stopped";
}

#ifdef TUVO_HAVE_FLAC
// A FLAC file's parts read from their first pre-roll sample what a read from
// the start gives there: the stream is the one its WAV gives, sample for
// sample the same input, in every mode and with the frames a FLAC frame
// straddles at each cut.
TEST_F(SegmentsOnce, FlacIsCutAsItsWav) {
    const Music m = music(kMusic, 45);
    const std::string wav = path("in.wav"), flac = path("in.flac");
    tuvo_cli::write_file(wav, tuvo::test::wav16_file(m.channels, m.rate, m.samples));
    // The builder takes 32-bit values, so the samples are widened, but the depth stays 16 bits and
    // both files hold the same audio.
    tuvo_cli::write_file(flac, sfb::make_flac(std::vector<int32_t>(m.samples.begin(), m.samples.end()), m.channels, 16,
                                              static_cast<unsigned>(m.rate)));
    for (const std::vector<std::string>& mode :
         {std::vector<std::string>{}, std::vector<std::string>{"-V", "2"}, std::vector<std::string>{"-m", "m"}}) {
        std::vector<std::string> options = {"--threads", "4", "--segments"};
        options.insert(options.end(), mode.begin(), mode.end());
        const Encoded from_wav = encode(*this, wav, options, "wav.mp3");
        const Encoded from_flac = encode(*this, flac, options, "flac.mp3");
        ASSERT_TRUE(contains(from_flac.err, "Encoding in 5 parts")) << from_flac.err;
        ASSERT_EQ(from_flac.walk.error, "");
        // Whole files can be compared here, unlike against one core: both runs cut at the same
        // frames, so equal samples must give equal bytes.
        EXPECT_TRUE(from_flac.bytes == from_wav.bytes) << (mode.empty() ? "CBR" : mode.front());
    }
}

// A FLAC file cut off in the middle: the part that reaches the end flushes
// there, the parts after it have nothing to read, and as on one core the
// run encodes what was decoded, says so once and fails.
TEST_F(SegmentsOnce, ShortFlacEncodesWhatWasDecoded) {
    const Music m = music(kMusic, 45);
    std::string flac = sfb::make_flac(std::vector<int32_t>(m.samples.begin(), m.samples.end()), m.channels, 16,
                                      static_cast<unsigned>(m.rate));
    // Two fifths of the bytes, roughly 18 of the 45 seconds if the size runs evenly. The end then
    // lies beyond the first cut, and later parts start behind it.
    flac.resize(flac.size() * 2 / 5);
    const std::string in = path("short.flac");
    tuvo_cli::write_file(in, flac);
    // The run on one core is the reference for the status, the frame count and the padding.
    const RunResult one = run({"--quiet", in, path("one.mp3")});
    const RunResult seg = run({"--quiet", "--threads", "4", "--segments", in, path("seg.mp3")});
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(seg.status, 1) << seg.err;
    const std::string said = "is a FLAC stream that ends after ";
    ASSERT_NE(seg.err.find(said), std::string::npos) << seg.err;
    // Several parts can run into the same end of the file, yet the message may appear once.
    EXPECT_EQ(seg.err.find(said), seg.err.rfind(said)) << seg.err;
    const std::vector<uint8_t> a = bytes_of(path("one.mp3")), b = bytes_of(path("seg.mp3"));
    const Mp3Stream wa = tuvo::test::walk_frames(a), wb = tuvo::test::walk_frames(b);
    ASSERT_EQ(wb.error, "");
    // The counts are compared rather than the bytes, since the parts do not share bits across
    // their cuts.
    EXPECT_EQ(wb.frames.size(), wa.frames.size());
    const InfoTag ta = info_tag(a, wa), tb = info_tag(b, wb);
    ASSERT_TRUE(tb.found);
    EXPECT_EQ(tb.frames, wb.frames.size() - 1);
    // Equal padding together with equal frame counts means that both streams declare the same true
    // length.
    EXPECT_EQ(tb.padding, ta.padding);
}
#endif

// Input that cannot be cut is encoded in one piece, with a note.
struct OnePieceCase {
    const char* name;
    std::vector<std::string> options;
    bool from_stdin;
    const char* note;
};

using OnePiece = Cli<OnePieceCase>;

TEST_P(OnePiece, GivesTheBytesOfOneCoreAfterANote) {
    const OnePieceCase& c = GetParam();
    const std::string in = path("in.wav");
    tuvo_cli::write_file(in, music_wav(kMusic, 25));
    const std::string mp3_in = path("in.mp3");
    // Made in every case, although only the one with --mp3input reads it.
    ASSERT_EQ(run({"--quiet", "-b", "320", in, mp3_in}).status, 0);
    // The check for an empty list has to come first, because front() must not be called on one.
    const std::string source = c.options.empty() || c.options.front() != "--mp3input" ? in : mp3_in;
    // Runs the same command with or without the segment options, so that the two outputs differ at
    // most by what --segments does.
    auto encode_with = [&](bool segments, const std::string& out) {
        std::vector<std::string> args;
        if (segments) args = {"--threads", "4", "--segments"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(c.from_stdin ? "-" : source);
        args.push_back(out);
        RunOptions o;
        // The "-" on the command line reads standard input, which is connected to the same file
        // that would otherwise be named.
        if (c.from_stdin) o.stdin_path = source;
        return run(args, o);
    };
    const RunResult seg = encode_with(true, path("seg.mp3"));
    const RunResult one = encode_with(false, path("one.mp3"));
    ASSERT_EQ(seg.status, 0) << seg.err;
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_TRUE(contains(seg.err, std::string("Note: --segments: ") + c.note + "; encoding in one piece\n")) << seg.err;
    EXPECT_TRUE(read_file(path("seg.mp3")) == read_file(path("one.mp3")));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, OnePiece,
    testing::Values(OnePieceCase{"stdin", {}, true, "standard input cannot be read at an offset"},
                    OnePieceCase{
                        "mpeg", {"--mp3input"}, false, "only WAVE, AIFF, FLAC and raw input can be read at an offset"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SegmentsOnce, ShortInputIsEncodedInOnePiece) {
    const std::string in = path("in.wav");
    // 9.5 s are 418950 frames, fewer than the 441216 of a single part, so there is no place for a
    // cut.
    tuvo_cli::write_file(in, music_wav(kMusic, 9.5));
    const RunResult r = run({"--threads", "4", "--segments", in, path("out.mp3")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Note: --segments: the input is too short to cut; encoding in one piece\n")) << r.err;
}

}  // namespace
