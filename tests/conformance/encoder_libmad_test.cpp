// tuvo's output decoded by an independent decoder (libmad, used as a black
// box): every frame must decode, frame sizes follow the padding rule, and the
// decoded signal matches the input.
#include <unistd.h>
#include <gtest/gtest.h>
#include <mad.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "conformance/mp3_check.h"
#include "support/encode_job.h"
#include "tuvo/decoder.h"
#include "tuvo/encoder.h"

namespace {

using mp3check::kCodecDelay;
using mp3check::Pcm;
using tuvo::test::decode_mad;
using tuvo::test::MadDecoded;
using tuvo::test::MadFrame;

// The default limit of infinity loads the whole clip. Tests that check frames() == 0 take an empty
// result as nothing to compare and skip the clip instead of failing.
Pcm load(const std::string& name, double max_seconds = std::numeric_limits<double>::infinity()) {
    return mp3check::load_clip(name, max_seconds);
}

// Integer-factor decimation with a windowed-sinc lowpass (for rates that have
// no clip of their own).
Pcm decimate(const Pcm& in, int factor) {
    Pcm out;
    out.rate = in.rate / factor;
    out.channels = in.channels;
    // An odd tap count gives the filter one centre tap, n = 127, so it is symmetric, and
    // subtracting half in the convolution below leaves the output with no delay.
    const int taps = 255, half = taps / 2;
    // Cutoff in cycles per input sample. The output's Nyquist limit is 0.5 / factor, so 0.45
    // leaves room for the filter's slope: factor 2 from 48000 Hz gives 0.225, which is 10800 Hz
    // against a limit of 12000 Hz.
    const double fc = 0.45 / factor;
    std::vector<double> h(taps);
    double sum = 0;
    for (int n = 0; n < taps; ++n) {
        const double t = n - half;
        // At the centre tap the formula would be 0 / 0, so its limit 2 * fc is used there.
        const double sinc = t == 0 ? 2 * fc : std::sin(2 * M_PI * fc * t) / (M_PI * t);
        // A Blackman window, which tapers the cut-off sinc to zero at both ends to keep the
        // stopband low.
        const double w = 0.42 - 0.5 * std::cos(2 * M_PI * n / (taps - 1)) + 0.08 * std::cos(4 * M_PI * n / (taps - 1));
        h[n] = sinc * w;
        sum += h[n];
    }
    // Dividing by the sum makes the gain at DC exactly one, so the decimated signal keeps the
    // level of the input.
    for (double& v : h) v /= sum;
    for (int c = 0; c < in.channels; ++c) {
        const auto& x = in.ch[c];
        // Takes every factor-th input position, a partial last step included: 1001 samples at
        // factor 2 give 501.
        for (size_t k = 0; k * factor < x.size(); ++k) {
            double acc = 0;
            for (int n = 0; n < taps; ++n) {
                const long i = static_cast<long>(k * factor) + n - half;
                // Positions outside the clip count as zero, so the first and last few output
                // samples fade slightly.
                if (i >= 0 && i < static_cast<long>(x.size())) acc += h[n] * x[static_cast<size_t>(i)];
            }
            // Rounded and clamped to whole 16-bit values, because the filter can overshoot the
            // range of its input.
            out.ch[c].push_back(static_cast<float>(std::lrint(std::clamp(acc, -32768.0, 32767.0))));
        }
    }
    return out;
}

// Settings for one encode. An out_rate of 0 and a negative mode mean that apply() leaves the
// encoder's own choice alone. vbr_level is read only when rate_mode is not 0, and kbps doubles as
// the target when rate_mode is 3 (ABR).
struct Options {
    int kbps = 128;
    int out_rate = 0;
    int mode = -1;  // not set
    int quality = 9;
    int crc = 0;
    int nores = 0;
    int freeformat = 0;
    int ms_forced = 0;
    int rate_mode = 0;  // CBR
    int vbr_level = 4;
};

// Result of encode(). The fields between bytes and ok hold what the encoder settled on, not what
// was asked for, and the checks work from them. When the encoder refuses the settings, ok stays 0
// and the rest keeps its defaults.
struct Encoded {
    std::vector<uint8_t> bytes;
    int frames = 0;
    int out_rate = 0;
    int lowpass = 0;
    // 1 for MPEG-1, with 1152 samples per frame; 0 for the lower sampling rates, with 576.
    int version = 0;
    float scale = 1.0f;  // input gain the encoder settled on (presets lower it at some rates)
    int ok = 0;
};

// Report callback that drops its message, for input that is bad on purpose.
void quiet(const char*, std::va_list) {}

// The right side is taken from the last channel, so a mono clip fills both sides with the same
// samples and a stereo clip keeps its two.
tuvo::test::StereoPcm to_int16(const Pcm& pcm) {
    tuvo::test::StereoPcm out;
    out.left.assign(pcm.ch[0].begin(), pcm.ch[0].end());
    out.right.assign(pcm.ch[pcm.channels - 1].begin(), pcm.ch[pcm.channels - 1].end());
    return out;
}

void apply(const Options& o, tuvo::EncoderParams& g) {
    tuvo::enc_set_bitrate_kbps(g, o.kbps);
    tuvo::enc_set_quality(g, o.quality);
    // Without a tag frame every frame in the stream carries audio. check_frames() counts on that,
    // and so does the fixed codec delay in measure(), which a leading tag frame would shift by a
    // whole frame.
    tuvo::enc_set_info_tag_enabled(g, 0);
    if (o.out_rate) tuvo::enc_set_output_rate(g, o.out_rate);
    if (o.mode >= 0) tuvo::enc_set_mode(g, o.mode);
    tuvo::enc_set_crc_enabled(g, o.crc);
    tuvo::enc_set_no_reservoir(g, o.nores);
    tuvo::enc_set_freeformat(g, o.freeformat);
    tuvo::enc_set_ms_forced(g, o.ms_forced);
    // For CBR the rate mode is not touched at all, so these cases run with the encoder's default
    // mode.
    if (o.rate_mode != 0) {
        tuvo::enc_set_rate_mode(g, o.rate_mode);
        tuvo::enc_set_vbr_level(g, o.vbr_level);
        // ABR has a target of its own, separate from the bitrate set at the top.
        if (o.rate_mode == 3) tuvo::enc_set_abr_target_kbps(g, o.kbps);
    }
}

Encoded encode(const Pcm& pcm, const Options& o) {
    Encoded e;
    tuvo::test::EncodeSetup setup;
    setup.channels = pcm.channels;
    setup.input_rate = pcm.rate;
    // The lambda holds o by reference, which is fine because the job lives and dies inside this
    // call.
    setup.settings = [&o](tuvo::EncoderParams& g) { apply(o, g); };
    const tuvo::test::StereoPcm input = to_int16(pcm);
    tuvo::test::EncodeJob job(setup, input);
    // ADD_FAILURE records the failure and carries on, since the ASSERT macros cannot be used in a
    // function that returns a value. Callers therefore have to stop on ok themselves.
    if (!job.ready()) {
        ADD_FAILURE() << "enc_init_params refused " << o.kbps << " kbps at " << pcm.rate;
        return e;
    }
    tuvo::EncoderParams& g = job.params();
    // These values are fixed once the parameters are initialised, so they can be read before the
    // run.
    e.out_rate = tuvo::enc_get_output_rate(g);
    e.lowpass = tuvo::enc_get_lowpass_hz(g);
    e.version = tuvo::enc_get_version(g);
    e.scale = tuvo::enc_get_scale(g);
    // A gain of 0 is taken as no scaling. Left at 0 it would turn the reference in measure() into
    // silence.
    if (e.scale == 0.0f) e.scale = 1.0f;
    // No part ends are set up here, so the whole stream is in the first file.
    e.bytes = job.run().files.front();
    // Read only after run(), when the flush has added the last frames to the count.
    e.frames = tuvo::enc_get_frames_encoded(g);
    e.ok = 1;
    return e;
}

// Spectra half overlapping.
double passband_snr(const std::vector<float>& ref, const std::vector<float>& dec, int delay, int rate,
                    double f_lo, double f_hi) {
    return mp3check::passband_snr(ref, dec, size_t(delay), rate, f_lo, f_hi, 1024);
}

// Delay of dec against ref with the largest correlation, in [lo, hi], over a
// stretch of the signal past any leading silence.
int best_delay(const std::vector<float>& ref, const std::vector<float>& dec, int lo, int hi) {
    // Starts 20000 samples in, or halfway through a reference shorter than 40000 samples, so the
    // start always lies inside the signal.
    return mp3check::best_delay(ref, dec, lo, hi, std::min<size_t>(20000, ref.size() / 2), 8192);
}

using tuvo::test::frame_length;

// Top of the band compared: below the start of the encoder's lowpass transition.
double passband_top(const Encoded& e) {
    // A lowpass of 0 or less counts as none, and half the output rate takes its place. At 44100 Hz
    // a lowpass of 17000 Hz gives a top of 13600 Hz; at 48000 Hz without one, 0.8 * 24000 = 19200
    // is cut to 16000.
    const double lp = e.lowpass > 0 ? e.lowpass : e.out_rate / 2.0;
    return std::min(0.8 * std::min(lp, e.out_rate / 2.0), 16000.0);
}

// Frame count, sizes and padding bits as the padding rule gives them.
void check_frames(const MadDecoded& d, const Encoded& e, const Options& o, int in_frames, int channels,
                  int in_rate = 0) {
    // A failed ASSERT leaves only this helper, not the test that called it, so callers go on to
    // their next step after a mismatch.
    ASSERT_EQ(d.errors, 0) << d.first_error;
    ASSERT_EQ(static_cast<int>(d.frames.size()), e.frames);
    // Samples per channel in one frame.
    const int spf = e.version == 1 ? 1152 : 576;
    // Input samples as they are after resampling to the output rate.
    const bool resampled = in_rate > 0 && in_rate != e.out_rate;
    // Rounded up so that a partial last sample counts: 1000 samples from 48000 to 44100 Hz are
    // 918.75, taken as 919.
    const int out_samples = resampled ? static_cast<int>(std::ceil(static_cast<double>(in_frames) * e.out_rate / in_rate))
                                      : in_frames;
    // Together the two bounds leave little freedom. Three seconds at 44100 Hz are 132300 samples,
    // so the frames must hold between 132876 and 135180 samples, which only 116 or 117 frames of
    // 1152 do.
    EXPECT_GE(e.frames * spf, out_samples + 576) << "output shorter than the input and the encoder delay";
    EXPECT_LE(e.frames * spf, out_samples + 1728 + spf);
    // Remainder of the exact frame length, in units of 1 / out_rate byte. For 128 kbps at 44100
    // Hz, 144000 * 128 = 18432000 is 417 whole bytes and a remainder of 42300. A remainder of 0,
    // as at 48000 Hz, means that no frame is padded.
    const int step = ((e.version + 1) * 72000 * o.kbps) % e.out_rate;
    // Starting at one step brings the phase to exactly 0 on the first frame, so that frame is
    // never padded.
    int phase = step;
    size_t total = 0;
    for (size_t i = 0; i < d.frames.size(); ++i) {
        const MadFrame& f = d.frames[i];
        int pad = 0;
        phase -= step;
        // Below zero the frame owes a byte and gets the padding. With a step of 42300 the phase
        // runs 0, 1800, 3600 and so on, padded each time, until it reaches 43200 and the next
        // frame drops to 900 without padding.
        if (phase < 0) {
            phase += e.out_rate;
            pad = 1;
        }
        ASSERT_EQ(f.rate, e.out_rate);
        ASSERT_EQ(f.bitrate_kbps, o.kbps) << "frame " << i;
        ASSERT_EQ(f.padding, pad) << "frame " << i;
        // The size is worked out again from bitrate, rate and padding, so a frame that decodes but
        // has the wrong length still fails.
        ASSERT_EQ(f.bytes, frame_length(e.version, o.kbps, e.out_rate, pad)) << "frame " << i;
        ASSERT_EQ(f.crc, o.crc);
        ASSERT_EQ(f.lsf, e.version == 0 ? 1 : 0);
        // Output rates under 16000 Hz exist only in the MPEG-2.5 extension, which libmad flags in
        // addition to the low sampling rate.
        ASSERT_EQ(f.mpeg25, e.out_rate < 16000 ? 1 : 0);
        ASSERT_EQ(f.mode == MAD_MODE_SINGLE_CHANNEL, channels == 1);
        total += static_cast<size_t>(f.bytes);
    }
    // The frame sizes add up to the whole stream, so there are no stray bytes before, between or
    // after the frames.
    EXPECT_EQ(total, e.bytes.size());
    tuvo::test::WalkOptions walk;
    // A free-format header does not state its bitrate, so the walker has to be told; 0 means it
    // reads the rate from each header.
    walk.free_format_kbps = o.freeformat ? o.kbps : 0;
    // A second pass over the raw bytes that does not depend on libmad. It finds the frames by
    // their headers and then checks how the main data of each uses the space left by earlier ones.
    const tuvo::test::Mp3Stream walked = tuvo::test::walk_frames(e.bytes, walk);
    ASSERT_EQ(walked.error, "");
    EXPECT_EQ(walked.frames.size(), d.frames.size());
    EXPECT_EQ(tuvo::test::check_reservoir(e.bytes, walked), "");
}

// main_data_begin of the frame at `offset`: how far back into the frames
// before its main data starts.
int main_data_begin(const std::vector<uint8_t>& bytes, size_t offset) {
    const std::optional<tuvo::test::Mp3Frame> h = tuvo::test::read_header(bytes.data(), offset);
    EXPECT_TRUE(h.has_value()) << "no frame header at byte " << offset;
    // -1 rather than 0 on a missing header, so a caller expecting 0 fails as well instead of
    // passing by accident.
    return h ? tuvo::test::read_side_info(bytes.data(), *h).main_data_begin : -1;
}

// Unused entries stay 0: snr[1] for a mono clip, and delay unless measure() was asked to search
// for it.
struct Measured {
    double snr[2] = {0, 0};
    int delay = 0;
};

// The reference is the input times the encoder's settled input gain.
Measured measure(const Pcm& pcm, const MadDecoded& d, double f_hi, float scale, bool find_delay = false) {
    Measured m;
    std::vector<float> ref[2];
    for (int c = 0; c < pcm.channels; ++c) {
        // Works on a copy, so the caller's clip keeps its own level for the next encode.
        ref[c] = pcm.ch[c];
        for (float& v : ref[c]) v *= scale;
    }
    // Searches the first channel only. The result is reported and does not feed the SNR below,
    // which always uses kCodecDelay, so an encoder with a wrong delay also shows up as a poor SNR.
    // Samples are compared one to one, so the output rate must equal the clip's rate.
    if (find_delay) m.delay = best_delay(ref[0], d.ch[0], 0, 3000);
    for (int c = 0; c < std::min(pcm.channels, d.channels); ++c)
        m.snr[c] = passband_snr(ref[c], d.ch[c], kCodecDelay, pcm.rate, 40.0, f_hi);
    return m;
}

// The weaker channel decides. For mono the second entry is an unused 0 and must not take part.
double min_snr(const Measured& m, int channels) { return channels == 2 ? std::min(m.snr[0], m.snr[1]) : m.snr[0]; }

}  // namespace

// Each case carries its own floor: 20 dB for clips at 320 kbps, 10 dB at 128 kbps, and 40 dB for a
// pure tone, which needs few bits to code well.
TEST(EncoderWithLibmad, MusicAndSineAtFullAndMediumRate) {
    struct Case {
        const char* clip;
        int kbps;
        double min_snr;
    } cases[] = {
        {"orchestral_full.wav", 320, 20}, {"drum_loop.wav", 320, 20},    {"piano_solo.wav", 320, 20},
        {"speech_mono_48k.wav", 320, 20}, {"orchestral_full.wav", 128, 10}, {"drum_loop.wav", 128, 10},
        {"piano_solo.wav", 128, 10},      {"speech_mono_48k.wav", 128, 10}, {"sine_1k_-20dBFS.wav", 320, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.clip) + " " + std::to_string(c.kbps) + " kbps");
        const Pcm pcm = load(c.clip);
        if (pcm.frames() == 0) continue;
        Options o;
        o.kbps = c.kbps;
        const Encoded e = encode(pcm, o);
        ASSERT_TRUE(e.ok);
        const MadDecoded d = decode_mad(e.bytes);
        check_frames(d, e, o, static_cast<int>(pcm.frames()), pcm.channels);
        const Measured m = measure(pcm, d, passband_top(e), e.scale, true);
        std::printf("[ snr      ] %-22s %3d kbps: %.1f / %.1f dB, best delay %d, %zu bytes, %d frames\n", c.clip,
                    c.kbps, m.snr[0], m.snr[1], m.delay, e.bytes.size(), e.frames);
        // A steady sine correlates at every period: only the music fixes the delay.
        if (std::strncmp(c.clip, "sine", 4) != 0) {
            // Ties the constant used for every SNR in these tests to a delay measured from real
            // output.
            EXPECT_EQ(m.delay, kCodecDelay);
        }
        EXPECT_GE(min_snr(m, pcm.channels), c.min_snr);
    }
}

// Uses the default options, 128 kbps CBR, where the exact length of 417.96 bytes makes nearly
// every frame take the extra byte.
TEST(EncoderWithLibmad, FramesAt128kbpsFollowThePaddingRule) {
    const Pcm pcm = load("orchestral_full.wav", 3.0);
    if (pcm.frames() == 0) return;
    Options o;
    const Encoded e = encode(pcm, o);
    const MadDecoded d = decode_mad(e.bytes);
    check_frames(d, e, o, static_cast<int>(pcm.frames()), 2);
    int unpadded = 0;
    for (const auto& f : d.frames) {
        // The two lengths around 417.96. Any other size would mean a wrong bitrate, rate or
        // padding.
        EXPECT_TRUE(f.bytes == 417 || f.bytes == 418);
        unpadded += f.bytes == 417;
    }
    // 42300 / 44100: about one frame in 24 is not padded, the first among them.
    EXPECT_EQ(d.frames.front().bytes, 417);
    // The phase gains 1800 per padded frame, and 44100 / 1800 = 24.5. Unpadded frames therefore
    // come 25 and 24 apart by turns: in a three-second clip they are frames 0, 25, 49, 74 and 98,
    // against an expected 4.7.
    EXPECT_NEAR(unpadded, static_cast<double>(d.frames.size()) / 24.5, 2.0);
}

// Runs 14 bitrates at each of 9 rates, so clips are cut to 0.6 seconds to keep 126 encodes short.
TEST(EncoderWithLibmad, EveryBitrateAtEveryOutputRate) {
    const int rates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
    const int mpeg1[] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    const int mpeg2[] = {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    for (int rate : rates) {
        Pcm pcm;
        // These two rates are made from the 48000 Hz clip, by factors 2 and 4.
        if (rate == 24000 || rate == 12000)
            pcm = decimate(load("orch3s_48000.wav", 0.6), 48000 / rate);
        else
            pcm = load(rate == 44100 ? "orchestral_full.wav" : "orch3s_" + std::to_string(rate) + ".wav", 0.6);
        if (pcm.frames() == 0) continue;
        for (int k = 0; k < 14; ++k) {
            Options o;
            // Rates from 32000 Hz up are MPEG-1 and have their own bitrate table; all lower rates
            // share the other one.
            o.kbps = rate >= 32000 ? mpeg1[k] : mpeg2[k];
            // Pinned to the clip's rate. At a low bitrate the encoder could otherwise settle on a
            // lower rate, and the sample-by-sample comparison in measure() would no longer line
            // up.
            o.out_rate = rate;
            SCOPED_TRACE(std::to_string(rate) + " Hz " + std::to_string(o.kbps) + " kbps");
            const Encoded e = encode(pcm, o);
            ASSERT_TRUE(e.ok);
            ASSERT_EQ(e.out_rate, rate);
            const MadDecoded d = decode_mad(e.bytes);
            check_frames(d, e, o, static_cast<int>(pcm.frames()), 2);
            const Measured m = measure(pcm, d, passband_top(e), e.scale);
            std::printf("[ rate     ] %5d Hz %3d kbps: %.1f / %.1f dB\n", rate, o.kbps, m.snr[0], m.snr[1]);
            // Broken data decodes to noise (SNR near or below 0 dB); below half a
            // bit per sample the coarse quantization itself is near that.
            const double bits_per_sample = o.kbps * 1000.0 / (2.0 * rate);
            // The 2.0 in the divisor is for two channels. 32 kbps at 32000 Hz gives exactly 0.5
            // bit and must reach 6 dB, while 32 kbps at 44100 Hz gives 0.36 and only has to stay
            // above 0.5 dB.
            EXPECT_GE(min_snr(m, 2), bits_per_sample >= 0.5 ? 6.0 : 0.5);
        }
    }
}

TEST(EncoderWithLibmad, StereoModes) {
    const Pcm lr = load("stereo_left_then_right.wav");
    const Pcm orch = load("orchestral_full.wav", 3.0);
    if (lr.frames() == 0 || orch.frames() == 0) return;
    struct Case {
        // The mode to ask for, whether mid/side coding is forced, and the mode libmad must then
        // report for every frame.
        int mode, ms_forced, mad_mode;
    } cases[] = {
        {0, 0, MAD_MODE_STEREO},
        {1, 0, MAD_MODE_JOINT_STEREO},
        {1, 1, MAD_MODE_JOINT_STEREO},
        {2, 0, MAD_MODE_DUAL_CHANNEL},
        {3, 0, MAD_MODE_SINGLE_CHANNEL},
    };
    // Two clips, one with its channels sounding in turn and one with ordinary music, so that each
    // mode meets both strongly separated and mixed stereo.
    for (const auto& c : cases)
        for (const Pcm* pcm : {&lr, &orch}) {
            SCOPED_TRACE("mode " + std::to_string(c.mode) + " ms " + std::to_string(c.ms_forced));
            Options o;
            o.kbps = 192;
            o.mode = c.mode;
            o.ms_forced = c.ms_forced;
            const Encoded e = encode(*pcm, o);
            ASSERT_TRUE(e.ok);
            const MadDecoded d = decode_mad(e.bytes);
            // Mode 3 turns the stereo input into a single channel, so the channel count comes from
            // the mode and not from the clip.
            check_frames(d, e, o, static_cast<int>(pcm->frames()), c.mode == 3 ? 1 : 2);
            for (const auto& f : d.frames) ASSERT_EQ(f.mode, c.mad_mode);
            if (c.mode == 3) {
                // Mono: the decoded channel carries the downmix.
                Pcm mix = *pcm;
                // With channels at 1, measure() looks at channel 0 alone, which the next line
                // overwrites with the average of both sides.
                mix.channels = 1;
                for (size_t i = 0; i < mix.frames(); ++i) mix.ch[0][i] = 0.5f * (pcm->ch[0][i] + pcm->ch[1][i]);
                const Measured m = measure(mix, d, 15000, e.scale);
                EXPECT_GE(m.snr[0], 10) << "mono";
                continue;
            }
            const Measured m = measure(*pcm, d, 15000, e.scale);
            std::printf("[ stereo   ] mode %d ms %d: %.1f / %.1f dB\n", c.mode, c.ms_forced, m.snr[0], m.snr[1]);
            EXPECT_GE(min_snr(m, 2), 10);
            // Only this clip has a silent side to check; in the other both channels may sound at
            // any time.
            if (pcm == &lr) {
                // Left-only first half: the right channel stays silent there.
                double right = 0, left = 0;
                // The range stays within the left-only part and starts 4410 samples in, clear of
                // the onset. The decoded signal lags by kCodecDelay, so that is added to each
                // index.
                for (size_t i = 4410; i < 60000; ++i) {
                    right += double(d.ch[1][i + kCodecDelay]) * d.ch[1][i + kCodecDelay];
                    left += double(d.ch[0][i + kCodecDelay]) * d.ch[0][i + kCodecDelay];
                }
                // Adding 1 keeps the ratio and the logarithm finite when a channel is all zeros.
                // -30 dB means the right side holds less than a thousandth of the left side's
                // energy.
                EXPECT_LT(10 * std::log10((right + 1) / (left + 1)), -30) << "channels leak into each other";
            }
        }
}

// Free format is tried at a rate from the table, at 200 kbps, which the table lacks, and at 450
// kbps, above its top entry of 320.
TEST(EncoderWithLibmad, CrcNoReservoirAndFreeFormat) {
    const Pcm pcm = load("drum_loop.wav", 3.0);
    if (pcm.frames() == 0) return;
    struct Case {
        const char* name;
        int crc, nores, freeformat, kbps;
    } cases[] = {
        {"crc", 1, 0, 0, 128},
        {"nores", 0, 1, 0, 128},
        {"crc+nores", 1, 1, 0, 64},
        {"freeformat", 0, 0, 1, 128},
        {"freeformat 200", 0, 0, 1, 200},
        {"freeformat 450", 0, 0, 1, 450},  // above 320: no reservoir
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options o;
        o.kbps = c.kbps;
        o.crc = c.crc;
        o.nores = c.nores;
        o.freeformat = c.freeformat;
        o.out_rate = pcm.rate;
        const Encoded e = encode(pcm, o);
        ASSERT_TRUE(e.ok);
        const MadDecoded d = decode_mad(e.bytes);
        check_frames(d, e, o, static_cast<int>(pcm.frames()), 2);
        // Byte position of the current frame, moved on by the size libmad reported, so each header
        // read also confirms that size.
        size_t pos = 0;
        for (const auto& f : d.frames) {
            const std::optional<tuvo::test::Mp3Frame> h = tuvo::test::read_header(e.bytes.data(), pos);
            ASSERT_TRUE(h.has_value()) << "no frame header at byte " << pos;
            // Index 0 marks free format. Otherwise the index counts from 1 through the MPEG-1
            // bitrates: 64 kbps is the fifth and 128 kbps the ninth.
            EXPECT_EQ(h->bitrate_index, c.freeformat ? 0 : (c.kbps == 64 ? 5 : 9)) << "bitrate index";
            EXPECT_EQ(h->crc, c.crc != 0);
            // Without a reservoir each frame must hold all of its own main data, so none may point
            // back into an earlier one.
            if (c.nores || c.kbps > 320) {
                ASSERT_EQ(main_data_begin(e.bytes, pos), 0);
            }
            if (c.freeformat) {
                EXPECT_TRUE(f.free_format);
            }
            pos += static_cast<size_t>(f.bytes);
        }
        const Measured m = measure(pcm, d, 15000, e.scale);
        std::printf("[ options  ] %-14s: %.1f / %.1f dB\n", c.name, m.snr[0], m.snr[1]);
        EXPECT_GE(min_snr(m, 2), 10);
    }
}

// Only the structure of the stream is checked here. Silence, clipping or noise at 32 kbps gives no
// SNR that could serve as a limit.
TEST(EncoderWithLibmad, DifficultInputsGiveValidFrames) {
    const char* clips[] = {"silence_2s.wav", "fullscale_clipping.wav", "click_train_0.5s.wav",
                           "noise_white_-10dBFS.wav", "sweep_log_20-20k.wav"};
    for (const char* clip : clips) {
        SCOPED_TRACE(clip);
        const Pcm pcm = load(clip);
        if (pcm.frames() == 0) continue;
        for (int kbps : {32, 128, 320}) {
            Options o;
            o.kbps = kbps;
            const Encoded e = encode(pcm, o);
            ASSERT_TRUE(e.ok);
            const MadDecoded d = decode_mad(e.bytes);
            // The clip's rate is passed because the output rate is left to the encoder, which may
            // resample at low bitrates; the expected length is then converted to the new rate.
            check_frames(d, e, o, static_cast<int>(pcm.frames()), 2, pcm.rate);
        }
    }
}

TEST(EncoderWithLibmad, CommandLineEncodeDecodes) {
    const std::string in = mp3check::kAudioDir + "piano_solo.wav";
    // The process id keeps test processes running side by side from overwriting each other's
    // output.
    const std::string out = testing::TempDir() + "tuvo_cli_piano_" + std::to_string(::getpid()) + ".mp3";
    const Pcm pcm = load("piano_solo.wav");
    const char* cases[] = {"", "-p", "--nores", "--freeformat -b 256", "-m s -b 192", "-m f", "-m d -b 160"};
    for (const char* options : cases) {
        SCOPED_TRACE(options);
        std::string error;
        // The fixed --scale 1 is what allows the comparison below to use the clip at its own
        // level. Here the settled gain cannot be read back, as encode() does.
        const std::vector<uint8_t> bytes =
            mp3check::run_tuvo(std::string("-q 9 --scale 1 ") + options, in, out, &error);
        ASSERT_FALSE(bytes.empty()) << error;
        // Also guarantees that the fixed offsets into the tag frame, up to t + 153, lie inside the
        // data.
        ASSERT_GT(bytes.size(), 1000u);
        const MadDecoded d = decode_mad(bytes);
        ASSERT_EQ(d.errors, 0) << d.first_error;
        ASSERT_GT(d.frames.size(), 2u);
        // The first frame holds the info tag, behind the header and the space of a
        // stereo MPEG-1 side information (which holds the CRC word with -p).
        const int t = 36;
        const std::string magic(bytes.begin() + t, bytes.begin() + t + 4);
        EXPECT_TRUE(magic == "Info" || magic == "Xing") << magic;
        // Every audio byte after the tag frame went through the copy-out's CRC.
        uint16_t crc = 0;
        for (size_t i = static_cast<size_t>(d.frames[0].bytes); i < bytes.size(); ++i) {
            crc ^= bytes[i];
            for (int k = 0; k < 8; ++k)
                crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
        }
        // Stored with the high byte first.
        EXPECT_EQ((bytes[t + 152] << 8) | bytes[t + 153], crc) << "music CRC in the info tag";
        MadDecoded audio = d;
        // libmad decodes the tag frame like any other, into 1152 samples per channel. Dropping
        // them puts the music back at kCodecDelay, where measure() expects it.
        for (int ch = 0; ch < 2; ++ch) audio.ch[ch].erase(audio.ch[ch].begin(), audio.ch[ch].begin() + 1152);
        const Measured m = measure(pcm, audio, 15000, 1.0f);
        std::printf("[ cli      ] piano_solo %-20s: %.1f / %.1f dB\n", options, m.snr[0], m.snr[1]);
        EXPECT_GE(min_snr(m, 2), 10);
    }
}

namespace {

// Rounds to the nearest step and then clamps, so 1.6 becomes 2 and 40000 becomes 32767. The limits
// are long to match what lrint returns, as std::clamp needs a single type.
std::vector<int16_t> to_pcm16(const std::vector<float>& v) {
    std::vector<int16_t> out(v.size());
    for (size_t i = 0; i < v.size(); ++i)
        out[i] = static_cast<int16_t>(std::clamp(std::lrint(v[i]), -32768L, 32767L));
    return out;
}

// The project's decoder on its own instance, 16-bit output.
int decode_own(const std::vector<uint8_t>& bytes, std::vector<int16_t> (&out)[2]) {
    auto st = std::make_unique<tuvo::DecoderState>();
    tuvo::dec_state_reset(*st);
    // 1152 is the largest number of samples a frame can give per channel.
    std::vector<int16_t> l(1152), r(1152);
    tuvo::DecodedStreamInfo info;
    int zeros = 0, frames = 0;
    const unsigned char* in = bytes.data();
    int len = static_cast<int>(bytes.size());
    // A single call without output does not prove the end, so it takes three in a row. The guard
    // only bounds the loop if that never happens.
    for (int guard = 0; guard < 100000 && zeros < 3; ++guard) {
        const int n = tuvo::dec_decode_one_info(*st, in, len, l.data(), r.data(), &info);
        in = nullptr;
        // The whole stream goes in with the first call. Later calls pass no input and just draw
        // the next frame from what the decoder holds.
        len = 0;
        if (n < 0) return n;
        if (n == 0) {
            ++zeros;
            continue;
        }
        // Only empty calls in a row count towards the end.
        zeros = 0;
        ++frames;
        out[0].insert(out[0].end(), l.begin(), l.begin() + n);
        if (info.channels == 2) out[1].insert(out[1].end(), r.begin(), r.begin() + n);
    }
    return frames;
}

}  // namespace

// Two decoders that share no code get the same bytes, so a deviation here points at the decoder,
// while the tests above look at the encoder. The cases cover CRC, mono and the lower sampling
// rates.
TEST(EncoderWithLibmad, OwnDecoderAgreesWithinOneStep) {
    struct Case {
        const char* clip;
        int kbps, out_rate, crc;
    } cases[] = {
        {"orchestral_full.wav", 128, 0, 0}, {"drum_loop.wav", 320, 0, 1}, {"orch3s_22050.wav", 64, 22050, 0},
        {"orch3s_8000.wav", 32, 8000, 1},  {"speech_mono_48k.wav", 96, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clip);
        const Pcm pcm = load(c.clip, 3.0);
        if (pcm.frames() == 0) continue;
        Options o;
        o.kbps = c.kbps;
        o.out_rate = c.out_rate;
        o.crc = c.crc;
        const Encoded e = encode(pcm, o);
        ASSERT_TRUE(e.ok);
        const MadDecoded mad = decode_mad(e.bytes);
        ASSERT_EQ(mad.errors, 0) << mad.first_error;
        std::vector<int16_t> own[2];
        const int frames = decode_own(e.bytes, own);
        ASSERT_GE(frames, 0) << "own decoder error";
        // Both must also find the same number of frames, so neither drops the first or the last
        // one.
        EXPECT_EQ(frames, static_cast<int>(mad.frames.size()));
        for (int ch = 0; ch < mad.channels; ++ch) {
            const std::vector<int16_t> ref = to_pcm16(mad.ch[ch]);
            // Equal lengths are required before the loop indexes both vectors together.
            ASSERT_EQ(own[ch].size(), ref.size()) << "channel " << ch;
            int worst = 0;
            size_t at = 0;
            for (size_t i = 0; i < ref.size(); ++i) {
                const int diff = std::abs(int(own[ch][i]) - int(ref[i]));
                if (diff > worst) {
                    worst = diff;
                    at = i;
                }
            }
            std::printf("[ decoders ] %-20s ch %d: %zu samples, largest difference %d\n", c.clip, ch, ref.size(), worst);
            // One step is allowed because a value close to halfway between two integers may round
            // either way after slightly different arithmetic.
            EXPECT_LE(worst, 1) << "channel " << ch << " sample " << at;
        }
    }
}

TEST(EncoderWithLibmad, DecodedOutputGivesPeakAndGain) {
    const Pcm pcm = load("fullscale_clipping.wav");
    if (pcm.frames() == 0) return;
    struct Result {
        float peak = 0;
        int radio_gain = 0;
        std::vector<uint8_t> bytes;
    };
    const tuvo::test::StereoPcm input16 = to_int16(pcm);
    // Encodes the clip with the peak and gain analysis fed from the decoded output (1) or from the
    // input (0), with all other settings the same.
    auto run = [&](int decode) {
        tuvo::test::EncodeSetup setup;
        setup.input_rate = pcm.rate;
        setup.write_info_tag = false;
        setup.settings = [decode](tuvo::EncoderParams& g) {
            tuvo::enc_set_bitrate_kbps(g, 128);
            tuvo::enc_set_quality(g, 9);
            // A fixed gain, so the peak stays on the scale of the input and can be compared with
            // libmad's.
            tuvo::enc_set_scale(g, 1.0f);
            tuvo::enc_set_replaygain_analysis(g, 1);
            tuvo::enc_set_clip_detect_decode(g, decode);
        };
        tuvo::test::EncodeJob job(setup, input16);
        const tuvo::test::EncodeOutcome& out = job.run();
        // Copied out because the job ends with this lambda.
        return Result{out.peak, out.radio_gain, out.files.front()};
    };
    const Result decoded = run(1);
    const Result input = run(0);
    // The stream is the same either way; only the analysis differs.
    EXPECT_EQ(decoded.bytes, input.bytes);
    // The stream starts with the zeroed place of the info tag, which only a
    // file writer fills in (enc_write_info_tag).
    std::vector<uint8_t> frames = decoded.bytes;
    // A frame header starts with 0xFF, so the first such byte ends the zeroed place. The check
    // that follows makes sure that only zeros are erased.
    const auto first = std::find(frames.begin(), frames.end(), 0xFF);
    ASSERT_TRUE(std::all_of(frames.begin(), first, [](uint8_t b) { return b == 0; }));
    frames.erase(frames.begin(), first);
    const MadDecoded mad = decode_mad(frames);
    ASSERT_EQ(mad.errors, 0) << mad.first_error;
    float mad_peak = 0;
    for (int c = 0; c < 2; ++c)
        for (float v : mad.ch[c]) mad_peak = std::max(mad_peak, std::fabs(v));
    std::printf("[ analysis ] peak %.1f (libmad %.1f), radio gain %d from decoded output, %d from input\n",
                decoded.peak, mad_peak, decoded.radio_gain, input.radio_gain);
    // Full-scale input overshoots after coding.
    EXPECT_GT(decoded.peak, 32767.0f);
    // The peak is a float on the 16-bit scale, so two steps of tolerance cover the differences in
    // arithmetic between the two decoders.
    EXPECT_NEAR(decoded.peak, mad_peak, 2.0f);
    EXPECT_NEAR(decoded.radio_gain, input.radio_gain, 5);
}

TEST(EncoderWithLibmad, QualitiesAndRateModes) {
    const Pcm pcm = load("orchestral_full.wav", 4.0);
    const Pcm drums = load("drum_loop.wav", 4.0);
    if (pcm.frames() == 0 || drums.frames() == 0) return;
    struct Case {
        const char* name;
        // VBR cases leave kbps at 0, as the level sets their quality; CBR and ABR cases leave
        // vbr_level at 0.
        int rate_mode, quality, kbps, vbr_level;
        double min_snr;
    } cases[] = {
        {"cbr q0", 0, 0, 128, 0, 10},  {"cbr q2", 0, 2, 128, 0, 10},  {"cbr q5", 0, 5, 128, 0, 10},
        {"cbr q7", 0, 7, 160, 0, 10},  {"abr 128", 3, 5, 128, 0, 10}, {"vbr-old V2", 2, 5, 0, 2, 10},
        {"vbr-new V4", 4, 5, 0, 4, 10}, {"vbr-new V0 q0", 4, 0, 0, 0, 10},
    };
    for (const Pcm* clip : {&pcm, &drums})
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Options o;
            o.rate_mode = c.rate_mode;
            o.quality = c.quality;
            o.kbps = c.kbps;
            o.vbr_level = c.vbr_level;
            // Pinned because the frame length check below is written for MPEG-1 at 44100 Hz.
            o.out_rate = 44100;
            const Encoded e = encode(*clip, o);
            ASSERT_TRUE(e.ok);
            const MadDecoded d = decode_mad(e.bytes);
            // check_frames() does not fit here, since it expects one bitrate and the CBR padding
            // pattern throughout. The checks are repeated with each frame's own bitrate.
            ASSERT_EQ(d.errors, 0) << d.first_error;
            ASSERT_EQ(static_cast<int>(d.frames.size()), e.frames);
            size_t total = 0;
            long kbps_sum = 0;
            for (size_t i = 0; i < d.frames.size(); ++i) {
                const MadFrame& f = d.frames[i];
                ASSERT_EQ(f.bytes, frame_length(1, f.bitrate_kbps, 44100, f.padding)) << "frame " << i;
                if (c.rate_mode != 0) {
                    ASSERT_EQ(f.padding, 0) << "VBR and ABR frames are never padded";
                } else {
                    ASSERT_EQ(f.bitrate_kbps, c.kbps);
                }
                total += static_cast<size_t>(f.bytes);
                // Summed for the printed average. All frames last equally long, so the plain mean
                // is the true average bitrate.
                kbps_sum += f.bitrate_kbps;
            }
            EXPECT_EQ(total, e.bytes.size());
            const Measured m = measure(*clip, d, passband_top(e), e.scale);
            std::printf("[ modes    ] %-14s %s: %.1f / %.1f dB, average %.1f kbps\n", c.name,
                        clip == &pcm ? "orchestral" : "drums     ", m.snr[0], m.snr[1],
                        static_cast<double>(kbps_sum) / static_cast<double>(d.frames.size()));
            EXPECT_GE(min_snr(m, 2), c.min_snr);
        }
}

// Calls the encoder directly with floats, because the 16-bit input of EncodeJob could not carry
// values such as NaN or 1e6. Only the validity of the stream is checked, not its sound.
TEST(EncoderWithLibmad, BadFloatInputStillGivesValidFrames) {
    struct Case {
        const char* name;
        std::vector<float> samples;
    } cases[] = {
        {"empty", {}},
        {"one sample", {1000.0f}},
        {"dc", std::vector<float>(20000, 20000.0f)},
        {"square", [] {
             std::vector<float> v(20000);
             // The level flips every 50 samples, which makes a full-scale square wave of 441 Hz at
             // 44100 Hz.
             for (size_t i = 0; i < v.size(); ++i) v[i] = (i / 50) % 2 ? 32767.0f : -32768.0f;
             return v;
         }()},
        {"beyond full scale", std::vector<float>(20000, 1e6f)},
        {"nan", std::vector<float>(20000, std::nanf(""))},
        {"infinite", [] {
             std::vector<float> v(20000, 100.0f);
             // Every seventh sample is infinite. The index is even and odd by turns, so the sign
             // alternates: 0 is negative, 7 positive, 14 negative.
             for (size_t i = 0; i < v.size(); i += 7) v[i] = (i % 2) ? INFINITY : -INFINITY;
             return v;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tuvo::EncoderParams* gfp = tuvo::enc_create();
        tuvo::enc_set_report_message(*gfp, quiet);
        tuvo::enc_set_report_error(*gfp, quiet);
        tuvo::enc_set_input_rate(*gfp, 44100);
        tuvo::enc_set_channel_count(*gfp, 2);
        tuvo::enc_set_bitrate_kbps(*gfp, 128);
        tuvo::enc_set_quality(*gfp, 9);
        tuvo::enc_set_info_tag_enabled(*gfp, 0);
        ASSERT_EQ(tuvo::enc_init_params(*gfp), 0);
        std::vector<uint8_t> buf(16384), bytes;
        // With no samples the loop is skipped, and the stream comes from the flush alone.
        for (size_t pos = 0; pos < c.samples.size(); pos += 1152) {
            // The last piece may be short: 20000 samples make 17 full blocks and one of 416.
            const int n = static_cast<int>(std::min<size_t>(1152, c.samples.size() - pos));
            const int got = tuvo::enc_encode_buffer_float(*gfp, &c.samples[pos], &c.samples[pos], n, buf.data(), 16384);
            ASSERT_GE(got, 0);
            bytes.insert(bytes.end(), buf.begin(), buf.begin() + got);
        }
        // Without the flush the samples and bits still held in the encoder would be missing, and
        // the last frames with them.
        const int got = tuvo::enc_encode_flush(*gfp, buf.data(), 16384);
        ASSERT_GE(got, 0);
        bytes.insert(bytes.end(), buf.begin(), buf.begin() + got);
        // Read before enc_close(), after which the encoder must not be used.
        const int frames = tuvo::enc_get_frames_encoded(*gfp);
        tuvo::enc_close(*gfp);
        const MadDecoded d = decode_mad(bytes);
        EXPECT_EQ(d.errors, 0) << d.first_error;
        EXPECT_EQ(static_cast<int>(d.frames.size()), frames);
        // Even empty input has to give at least two frames.
        EXPECT_GE(frames, 2);
        for (const auto& f : d.frames) EXPECT_TRUE(f.bytes == 417 || f.bytes == 418);
    }
}

// Through a pipe, as a shell gives it: input that cannot be sought.
TEST(EncoderWithLibmad, StandardInputToStandardOutput) {
    const std::string out = testing::TempDir() + "tuvo_pipe_" + std::to_string(::getpid()) + ".mp3";
    // The two dashes select standard input and standard output. --silent keeps progress text away,
    // and the quotes allow paths with spaces.
    const std::string cmd = "cat \"" + mp3check::kAudioDir + "drum_loop.wav\" | " + std::string(TUVO_BINARY) +
                            " -q 9 -b 192 --silent - - > \"" + out + "\"";
    // A pipeline returns the status of its last command, so this is the encoder's exit code and
    // not that of cat.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::vector<uint8_t> bytes = tuvo::test::read_bytes(out);
    // Removed as soon as it is read, so a failing check below leaves no file behind.
    std::remove(out.c_str());
    // Skip an ID3v2 tag if the front end put one in front.
    const size_t start = tuvo::test::id3v2_size(bytes.data(), bytes.size());
    ASSERT_LT(start, bytes.size());
    const MadDecoded d = decode_mad(std::vector<uint8_t>(bytes.begin() + static_cast<long>(start), bytes.end()));
    ASSERT_EQ(d.errors, 0) << d.first_error;
    const Pcm pcm = load("drum_loop.wav");
    // The frames must at least cover the input, which shows that the end of the pipe did not cut
    // the music short.
    ASSERT_GE(d.frames.size() * 1152, pcm.frames());
    for (const auto& fr : d.frames) EXPECT_EQ(fr.bitrate_kbps, 192);
}

TEST(EncoderWithLibmad, GaplessFilesJoinIntoOneValidStream) {
    const Pcm a = load("piano_solo.wav", 2.0);
    const Pcm b = load("drum_loop.wav", 2.0);
    if (a.frames() == 0 || b.frames() == 0) return;
    Pcm both = a;
    // Both clips need two channels and the same rate, as the samples are simply appended.
    for (int c = 0; c < 2; ++c) both.ch[c].insert(both.ch[c].end(), b.ch[c].begin(), b.ch[c].end());
    tuvo::test::EncodeSetup setup;
    // Sample position at which the first file ends and the second begins, within one continuous
    // input.
    setup.part_ends = {static_cast<int>(a.frames())};
    setup.settings = [](tuvo::EncoderParams& g) {
        tuvo::enc_set_bitrate_kbps(g, 128);
        tuvo::enc_set_quality(g, 9);
        tuvo::enc_set_scale(g, 1.0f);
        tuvo::enc_set_info_tag_enabled(g, 0);
    };
    const tuvo::test::StereoPcm input = to_int16(both);
    tuvo::test::EncodeJob job(setup, input);
    const tuvo::test::EncodeOutcome& out = job.run();
    ASSERT_EQ(out.files.size(), 2u);
    // The first file ends on a frame boundary with every header out.
    EXPECT_EQ(out.pending_at_part_end, std::vector<int>{0});
    const std::vector<std::vector<uint8_t>>& files = out.files;
    // Each file stands alone: it starts with main_data_begin 0.
    for (const auto& f : files) {
        // Makes sure there is a header and side information to read before main_data_begin() looks
        // at them.
        ASSERT_GT(f.size(), 40u);
        EXPECT_EQ(main_data_begin(f, 0), 0);
        const MadDecoded d = decode_mad(f);
        EXPECT_EQ(d.errors, 0) << d.first_error;
    }
    std::vector<uint8_t> joined = files[0];
    joined.insert(joined.end(), files[1].begin(), files[1].end());
    const MadDecoded d = decode_mad(joined);
    EXPECT_EQ(d.errors, 0) << d.first_error;
    // The joined decode continues without a gap: the second file's signal
    // follows the first one's samples directly.
    const Measured m = measure(both, d, 15000, 1.0f);
    std::printf("[ gapless  ] joined: %.1f / %.1f dB\n", m.snr[0], m.snr[1]);
    EXPECT_GE(min_snr(m, 2), 10);
}
