// Variable and average bitrate through the command line, checked from the
// outside: frame headers walked one by one, every output decoded by libmad,
// and the decoded signal compared with the input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "conformance/mp3_check.h"

using namespace mp3check;
using tuvo::test::MadDecoded;
using tuvo::test::Mp3Frame;
using tuvo::test::Mp3Stream;

namespace {

const char* const kMusic[] = {"orchestral_full.wav", "drum_loop.wav", "piano_solo.wav"};

const Pcm& clip(const std::string& name) {
    static std::map<std::string, Pcm> cache;
    auto it = cache.find(name);
    if (it == cache.end()) it = cache.emplace(name, load_clip(name)).first;
    return it->second;
}

std::string temp_mp3() {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    return testing::TempDir() + "tuvo_vbr_" + info->name() + "_" + std::to_string(::getpid()) + ".mp3";
}

struct Result {
    std::vector<uint8_t> bytes;
    Mp3Stream stream;
    MadDecoded decoded;
    double kbps = 0;
    bool ok = false;
};

// Encodes, walks the headers and decodes; every failure on the way is reported.
Result encode(const std::string& options, const std::string& clip_name) {
    Result r;
    std::string error;
    r.bytes = run_tuvo(options, kAudioDir + clip_name, temp_mp3(), &error);
    if (r.bytes.empty()) {
        ADD_FAILURE() << error;
        return r;
    }
    r.stream = tuvo::test::walk_frames(r.bytes);
    EXPECT_EQ(r.stream.error, "") << options << " " << clip_name;
    const std::string reservoir = tuvo::test::check_reservoir(r.bytes, r.stream);
    EXPECT_EQ(reservoir, "") << options << " " << clip_name;
    EXPECT_FALSE(r.stream.frames.empty());
    if (!r.stream.frames.empty()) {
        EXPECT_TRUE(r.stream.frames[0].info_tag) << "no info tag in the first frame";
    }
    r.decoded = tuvo::test::decode_mad(r.bytes);
    EXPECT_EQ(r.decoded.errors, 0) << options << " " << clip_name << ": " << r.decoded.first_error;
    EXPECT_EQ(r.decoded.frames.size(), r.stream.frames.size()) << options << " " << clip_name;
    for (const Mp3Frame& f : r.stream.frames) {
        EXPECT_EQ(f.rate, r.stream.frames[0].rate);
        EXPECT_EQ(f.version, r.stream.frames[0].version);
    }
    r.kbps = tuvo::test::average_kbps(r.stream);
    r.ok = r.stream.error.empty() && reservoir.empty() && r.decoded.errors == 0 && !r.stream.frames.empty();
    return r;
}

// Passband SNR (worst channel) of a 44.1 kHz output against its input, after
// checking that the decoded signal lines up at the known delay.
double snr_against_input(const Result& r, const Pcm& pcm, double f_hi) {
    if (r.decoded.rate != pcm.rate) {
        ADD_FAILURE() << "output at " << r.decoded.rate << " Hz, input at " << pcm.rate << " Hz";
        return 0;
    }
    const int delay = kCodecDelay + r.stream.frames[0].samples;  // the info tag frame decodes as silence
    EXPECT_EQ(best_delay(pcm.ch[0], r.decoded.ch[0], delay - 200, delay + 200), delay) << "misaligned output";
    double worst = 1e9;
    for (int c = 0; c < std::min(pcm.channels, r.decoded.channels); ++c)
        worst = std::min(worst, passband_snr(pcm.ch[c], r.decoded.ch[c], delay, pcm.rate, 40.0, f_hi));
    return worst;
}

// Bitrate must fall with every step of -V, every output must decode, and at
// 44.1 kHz the signal must get noisier as the level rises.
void check_vbr_levels(const std::string& method) {
    const int levels[] = {0, 3, 6, 9};
    for (const char* name : kMusic) {
        const Pcm& pcm = clip(name);
        if (pcm.frames() == 0) continue;
        double last_kbps = 1e9, last_snr = 1e9;
        for (int level : levels) {
            const std::string options = method + " -V " + std::to_string(level);
            SCOPED_TRACE(std::string(name) + " " + options);
            const Result r = encode(options, name);
            ASSERT_TRUE(r.ok);
            std::printf("[ vbr      ] %-20s %-14s %6.1f kbps", name, options.c_str(), r.kbps);
            EXPECT_LT(r.kbps, last_kbps) << "bitrate did not fall from the level before";
            last_kbps = r.kbps;
            for (const Mp3Frame& f : r.stream.audio()) ASSERT_LE(f.kbps, f.version == 1 ? 320 : 160);
            if (r.decoded.rate == pcm.rate) {
                // Below the lowest lowpass of the levels compared (16 kHz at -V 6).
                const double snr = snr_against_input(r, pcm, 12000);
                std::printf(", %.1f dB", snr);
                EXPECT_GT(snr, 3.0) << "decodes to something unlike the input";
                EXPECT_LT(snr, last_snr + 0.5) << "SNR rose as the quality fell";
                last_snr = snr;
            }
            std::printf("\n");
        }
    }
}

}  // namespace

TEST(VbrAbr, OldVbrLevelsFallInBitrateAndSnr) { check_vbr_levels("--vbr-old"); }

TEST(VbrAbr, NewVbrLevelsFallInBitrateAndSnr) { check_vbr_levels("--vbr-new"); }

TEST(VbrAbr, AverageBitrateLandsNearItsTarget) {
    for (const char* name : kMusic) {
        if (clip(name).frames() == 0) continue;
        double last_snr = -1e9;
        for (int target : {96, 128, 192}) {
            const std::string options = "--abr " + std::to_string(target);
            SCOPED_TRACE(std::string(name) + " " + options);
            const Result r = encode(options, name);
            ASSERT_TRUE(r.ok);
            std::printf("[ abr      ] %-20s %-10s %6.1f kbps\n", name, options.c_str(), r.kbps);
            EXPECT_NEAR(r.kbps, target, 0.1 * target);
            if (r.decoded.rate == clip(name).rate) {
                const double snr = snr_against_input(r, clip(name), 12000);
                EXPECT_GT(snr, last_snr) << "a higher target gave a noisier output";
                last_snr = snr;
            }
        }
    }
    // The ends of the range: one granule per frame at 16 kHz, and a target
    // close to the largest frame.
    struct Case {
        const char* clip;
        int target;
    } ends[] = {{"orchestral_full.wav", 32}, {"piano_solo.wav", 256}};
    for (const auto& c : ends) {
        const std::string options = "--abr " + std::to_string(c.target);
        SCOPED_TRACE(std::string(c.clip) + " " + options);
        const Result r = encode(options, c.clip);
        ASSERT_TRUE(r.ok);
        std::printf("[ abr      ] %-20s %-10s %6.1f kbps at %d Hz\n", c.clip, options.c_str(), r.kbps, r.decoded.rate);
        EXPECT_NEAR(r.kbps, c.target, 0.1 * c.target);
    }
}

// -b and -B bound every frame. Without -F the VBR loop may still drop a frame
// to the lowest index, but only where the input is (nearly) silent.
TEST(VbrAbr, MinimumAndMaximumHoldFrameByFrame) {
    struct Case {
        const char* options;
        const char* clip;
        int min_kbps, max_kbps;
        bool silent_frames_may_drop;
        bool max_binds;  // the settings want far more than the maximum
    } cases[] = {
        {"--vbr-old -V 2 -b 112 -B 192", "drum_loop.wav", 112, 192, true, true},
        {"--vbr-new -V 2 -b 112 -B 192", "drum_loop.wav", 112, 192, true, true},
        {"--vbr-old -V 2 -b 112 -B 192 -F", "drum_loop.wav", 112, 192, false, true},
        {"--vbr-new -V 2 -b 112 -B 192 -F", "drum_loop.wav", 112, 192, false, true},
        {"--abr 128 -b 96 -B 160", "drum_loop.wav", 96, 160, false, false},
        // Limits far below what the level wants: the bit-fitting paths must hold them.
        {"--vbr-old -V 0 -B 96", "orchestral_full.wav", 32, 96, false, true},
        {"--vbr-new -V 0 -B 96", "orchestral_full.wav", 32, 96, false, true},
        {"--vbr-new -V 0 -b 64 -B 64 -F", "orchestral_full.wav", 64, 64, false, true},
        {"--abr 256 -B 128", "orchestral_full.wav", 32, 128, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.options) + " " + c.clip);
        const Pcm& pcm = clip(c.clip);
        const Result r = encode(c.options, c.clip);
        ASSERT_TRUE(r.ok);
        const std::vector<Mp3Frame> audio = r.stream.audio();
        const int spf = audio.at(0).samples;
        int at_max = 0, dropped = 0;
        for (size_t i = 0; i < audio.size(); ++i) {
            const Mp3Frame& f = audio[i];
            ASSERT_LE(f.kbps, c.max_kbps) << "frame " << i;
            at_max += f.kbps == c.max_kbps;
            if (f.kbps >= c.min_kbps) continue;
            ASSERT_TRUE(c.silent_frames_may_drop && f.bitrate_index == 1)
                << "frame " << i << " at " << f.kbps << " kbps, below the minimum";
            ++dropped;
            // The input this frame plays back (same rate here) must be quiet.
            const long first = static_cast<long>(i) * spf - kCodecDelay;
            float peak = 0;
            for (int ch = 0; ch < pcm.channels; ++ch)
                for (long k = std::max(0L, first); k < first + spf && k < static_cast<long>(pcm.frames()); ++k)
                    peak = std::max(peak, std::fabs(pcm.ch[ch][static_cast<size_t>(k)]));
            EXPECT_LT(peak, 328.0f) << "frame " << i << " dropped to the lowest index over a signal above -40 dBFS";
        }
        std::printf("[ limits   ] %-34s %6.1f kbps, %d of %zu frames at the maximum, %d dropped\n", c.options,
                    r.kbps, at_max, audio.size(), dropped);
        if (c.max_binds) {
            EXPECT_GT(at_max, static_cast<int>(audio.size()) / 2) << "the maximum never binds";
        }
        if (r.decoded.rate == pcm.rate) {
            EXPECT_GT(snr_against_input(r, pcm, 8000), 3.0);
        }
    }
}

// One granule per frame (MPEG-2 and 2.5) and a single channel go through the
// same loops with other counts.
TEST(VbrAbr, LowRatesAndMonoDecodeAndMatch) {
    struct Case {
        const char* clip;
        const char* options;  // each keeps the input rate
    } cases[] = {
        {"orch3s_22050.wav", "--vbr-old -V 4"}, {"orch3s_22050.wav", "--vbr-new -V 4"},
        {"orch3s_22050.wav", "--abr 48"},       {"orch3s_8000.wav", "--vbr-old -V 4"},
        {"orch3s_8000.wav", "--vbr-new -V 4"},  {"orch3s_8000.wav", "--abr 48"},
        {"speech_mono_48k.wav", "--vbr-old -V 4"}, {"speech_mono_48k.wav", "--vbr-new -V 4"},
        {"speech_mono_48k.wav", "--abr 96"},
    };
    for (const auto& c : cases) {
        const Pcm& pcm = clip(c.clip);
        if (pcm.frames() == 0) continue;
        SCOPED_TRACE(std::string(c.clip) + " " + c.options);
        const Result r = encode(c.options, c.clip);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.decoded.channels, pcm.channels);
        ASSERT_EQ(r.decoded.rate, pcm.rate);
        const double snr = snr_against_input(r, pcm, std::min(0.3 * pcm.rate, 8000.0));
        std::printf("[ low rate ] %-20s %-16s %6.1f kbps, %.1f dB\n", c.clip, c.options, r.kbps, snr);
        EXPECT_GT(snr, 6.0);
    }
}

TEST(VbrAbr, SilenceCodesAtTheLowestIndexUnlessTheMinimumIsEnforced) {
    struct Case {
        const char* options;
        int index;
    } cases[] = {
        {"--vbr-old -V 4", 1},
        {"--vbr-new -V 4", 1},
        {"--vbr-old -V 0 -b 96", 1},
        {"--vbr-new -V 0 -b 96", 1},
        {"--vbr-old -V 0 -b 96 -F", 7},
        {"--vbr-new -V 0 -b 96 -F", 7},
        {"--abr 128", 1},
        // The average loop never goes below its minimum.
        {"--abr 128 -b 96", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const Result r = encode(c.options, "silence_2s.wav");
        ASSERT_TRUE(r.ok);
        const std::vector<Mp3Frame> audio = r.stream.audio();
        ASSERT_GT(audio.size(), 70u);
        for (size_t i = 0; i < audio.size(); ++i) ASSERT_EQ(audio[i].bitrate_index, c.index) << "frame " << i;
        for (int ch = 0; ch < r.decoded.channels; ++ch)
            for (float v : r.decoded.ch[ch]) ASSERT_LT(std::fabs(v), 1.0f) << "silence decodes to a signal";
    }
}

// A preset word must code exactly as the settings it stands for.
TEST(VbrAbr, PresetsCodeAsTheirSettings) {
    struct Case {
        const char* preset;
        const char* settings;
    } cases[] = {
        {"--preset medium", "--vbr-old -V 4"},      {"--preset standard", "--vbr-old -V 2"},
        {"--preset extreme", "--vbr-old -V 0"},     {"--preset fast medium", "--vbr-new -V 4"},
        {"--preset fast standard", "--vbr-new -V 2"}, {"--preset fast extreme", "--vbr-new -V 0"},
        {"--preset 128", "--abr 128"},              {"--preset insane", "-b 320"},
        {"-V 2", "--vbr-old -V 2"},                 {"--vbr-mtrh -V 3", "--vbr-new -V 3"},
        {"-v", "--vbr-old -V 4"},                   {"--preset cbr 192", "-b 192"},
    };
    const char* const name = "orch2s_fmt18.wav";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.preset) + " against " + c.settings);
        const Result a = encode(c.preset, name);
        const Result b = encode(c.settings, name);
        ASSERT_TRUE(a.ok && b.ok);
        const std::vector<Mp3Frame> fa = a.stream.audio(), fb = b.stream.audio();
        ASSERT_EQ(fa.size(), fb.size());
        for (size_t i = 0; i < fa.size(); ++i) {
            ASSERT_EQ(fa[i].bytes, fb[i].bytes) << "frame " << i;
            ASSERT_EQ(0, std::memcmp(&a.bytes[fa[i].offset], &b.bytes[fb[i].offset], fa[i].bytes)) << "frame " << i;
        }
    }
}
