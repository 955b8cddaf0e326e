// Configuration report texts, exactly as printed through the message routine.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>

#include "encoder/state.h"
#include "tuvo/encoder.h"

using namespace tuvo;

namespace {

// Shared by both print helpers: the message routine appends here, and each helper empties the
// string just before printing. Because it is a single global, two encoders reporting at the same
// time would mix their text.
std::string g_out;
// Formats one message and appends it, so a report that arrives in several calls is joined in call
// order. vsnprintf cuts a single message at 1023 characters plus the terminator; a longer one
// would show up as a mismatch in the expected text.
void capture(const char* format, std::va_list args) {
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, format, args);
    g_out += buf;
}

// Ties an encoder's lifetime to a scope and installs the capture routine at once, so messages from
// later set-up and printing land in g_out. The pointer member is initialised before the
// constructor body runs, which is why the body can already use it.
struct Encoder {
    EncoderParams* p = enc_create();
    Encoder() {
        EXPECT_NE(p, nullptr);
        enc_set_report_message(*p, capture);
    }
    ~Encoder() {
        // The marker in the state selects the release path: enc_close when it equals kStateMarker,
        // otherwise a plain delete of the parameter block. The helpers can skip enc_init_params,
        // so the destructor tests the state instead of assuming that initialisation took place.
        if (p->state && p->state->marker == enc::kStateMarker)
            enc_close(*p);
        else
            delete p;
    }
    EncoderParams* operator->() { return p; }
    EncoderParams& operator*() { return *p; }
};

// Applies the settings before enc_init_params, so the report shows what initialisation made of
// them. The returned string is copied before the local encoder is destroyed, so nothing printed
// during closing can get into it.
std::string print_config(const std::function<void(EncoderParams&)>& setup) {
    Encoder e;
    setup(*e);
    // A failure here is recorded but does not stop the helper: gtest's ASSERT macros need a
    // function returning void, and this one returns the text.
    EXPECT_EQ(enc_init_params(*e), 0);
    // Must come after initialisation: it drops whatever enc_init_params printed as well as the
    // text left by the previous case.
    g_out.clear();
    enc_print_config(*e);
    return g_out;
}

// With init false the report is printed straight from what enc_create and setup left behind. That
// lets a test show values initialisation might change or refuse, and lets setup write directly
// into the state's configuration.
std::string print_internals(const std::function<void(EncoderParams&)>& setup, bool init = true) {
    Encoder e;
    setup(*e);
    if (init) {
        EXPECT_EQ(enc_init_params(*e), 0);
    }
    g_out.clear();
    enc_print_internals(*e);
    return g_out;
}

// The address comes from the library at start-up, so a change there needs no edit here; the rest
// of the banner is literal and has to match character for character.
const std::string kBanner = std::string("TUVO 3.97 (beta 2, Aug 30 2006) 32bits (") + enc_get_web_address() + ")\n";
const std::string kLowpass17k = "Using polyphase lowpass filter, transition band: 16538 Hz - 17071 Hz\n";

TEST(ReportConfig, Default) {
    EXPECT_EQ(print_config([](EncoderParams&) {}), kBanner + kLowpass17k);
}

TEST(ReportConfig, Variants) {
    struct Case {
        const char* name;
        std::function<void(EncoderParams&)> setup;
        std::string expected;
    };
    const Case cases[] = {
        {"stereo input coded as mono", [](EncoderParams& g) { g.mode = kMono; },
         kBanner + "Autoconverting from stereo to mono. Setting encoding to mono mode.\n" + kLowpass17k},
        {"mono input", [](EncoderParams& g) { g.channel_count = 1; }, kBanner + kLowpass17k},
        {"resampling",
         [](EncoderParams& g) {
             g.input_rate = 48000;
             g.output_rate = 44100;
         },
         kBanner + "Resampling:  input 48 kHz  output 44.1 kHz\n" + kLowpass17k},
        {"lowpass off", [](EncoderParams& g) { g.lowpass_hz = -1; },
         kBanner + "polyphase lowpass filter disabled\n"},
        {"highpass",
         [](EncoderParams& g) {
             // The expected edges are the ones the encoder settles on, 711 to 1956 Hz, not a plain
             // 1000 to 2000. Numbers are right-aligned in five columns, hence the extra spaces
             // before 711 and 1956.
             g.highpass_hz = 1000;
             g.highpass_width_hz = 1000;
         },
         kBanner + "Using polyphase highpass filter, transition band:   711 Hz -  1956 Hz\n" + kLowpass17k},
        {"free format above 320",
         [](EncoderParams& g) {
             g.freeformat = 1;
             // 400 is above the 320 limit, so the second warning follows the general one; the 128
             // kbps case below expects only the first.
             g.bitrate_kbps = 400;
             g.lowpass_hz = -1;
         },
         kBanner + "polyphase lowpass filter disabled\n" +
             "Warning: many decoders cannot handle free format bitstreams\n" +
             "Warning: many decoders cannot handle free format bitrates >320 kbps (see documentation)\n"},
        {"free format", [](EncoderParams& g) {
             g.freeformat = 1;
             g.bitrate_kbps = 128;
             g.lowpass_hz = -1;
         },
         kBanner + "polyphase lowpass filter disabled\n" +
             "Warning: many decoders cannot handle free format bitstreams\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares the whole text, so an extra, missing or reordered line fails too.
        EXPECT_EQ(print_config(c.setup), c.expected);
    }
}

TEST(ReportInternals, Default) {
    // The complete report for untouched settings; a line added to or removed from the printer must
    // be matched here. The tonality limit reads 8871.700195 because 8871.7 is held in single
    // precision, where neighbouring values near it lie about 0.001 apart, and is printed with six
    // decimals.
    const std::string expected =
        "\nmisc:\n\n"
        "\tscaling: 0.95\n"
        "\tch0 (left) scaling: 0\n"
        "\tch1 (right) scaling: 0\n"
        "\tfilter type: 0\n"
        "\tquantization: xr^3/4\n"
        "\thuffman search: best (outside loop)\n"
        "\texperimental Y=0\n"
        "\t...\n"
        "\nstream format:\n\n"
        "\tMPEG-1 Layer 3\n"
        "\t2 channel - joint stereo\n"
        "\tpadding: off\n"
        "\tconstant bitrate - CBR \n"
        "\tusing TUVO Tag\n"
        "\t...\n"
        "\npsychoacoustic:\n\n"
        "\tusing psychoacoustic model: 1\n"
        "\tpsychoacoustic model: KPVudarez\n"
        "\ttonality estimation limit: 8871.700195 Hz (not relevant)\n"
        "\tusing short blocks: channel coupled\n"
        "\tsubblock gain: 1\n"
        "\tadjust masking: 0 dB\n"
        "\tadjust masking short: 0 dB\n"
        "\tquantization comparison: 9\n"
        "\t ^ comparison short blocks: 9\n"
        "\tnoise shaping: 2\n"
        "\t ^ amplification: 1\n"
        "\t ^ stopping: 1\n"
        "\tATH: using\n"
        "\t ^ type: 4\n"
        "\t ^ shape: 4 (only for type 4)\n"
        "\t ^ level adjustement: -0.3\n"
        "\t ^ adjust type: 3\n"
        "\t ^ adjust sensitivity power: 1.000000\n"
        "\t ^ adapt threshold type: 2\n"
        "\texperimental psychoacoustic tunings by the tuvo developers\n"
        "\t   adjust masking bass=0 dB, alto=0 dB, treble=0 dB, sfb21=0 dB\n"
        "\tusing temporal masking effect: yes\n"
        "\tinterchannel masking ratio: 0.0002\n"
        "\t...\n"
        "\n";
    EXPECT_EQ(print_internals([](EncoderParams&) {}), expected);
}

// The lines that depend on one setting, each looked up in the full output.
TEST(ReportInternals, SettingDependentLines) {
    struct Case {
        const char* name;
        std::function<void(EncoderParams&)> setup;
        bool init;
        // Searched for as a substring, so it may cover several lines to pin their neighbours.
        std::string line;
    };
    // Some entries prove that a line is absent: in "no tag" the dots follow the bitrate line
    // directly, and in the Veltro band case temporal masking follows the threshold type. The ATH
    // entries set overlapping flags to fix the precedence: disabled beats exclusive, which beats
    // exclusive for short blocks. Mode entries without initialisation match from " channel - "
    // onwards, leaving out the count while still telling stereo from joint stereo.
    const Case cases[] = {
        {"MPEG-2", [](EncoderParams& g) { g.output_rate = 22050; g.bitrate_kbps = 64; }, true, "\tMPEG-2 Layer 3\n"},
        {"MPEG-2.5", [](EncoderParams& g) { g.output_rate = 11025; g.bitrate_kbps = 32; }, true,
         "\tMPEG-2.5 Layer 3\n"},
        {"mono", [](EncoderParams& g) { g.channel_count = 1; }, true, "\t1 channel - mono\n"},
        {"VBR rh", [](EncoderParams& g) { g.rate_mode = kVbrRh; }, true,
         "\tpadding: all\n\tvariable bitrate - VBR rh (default)\n"},
        {"VBR mtrh", [](EncoderParams& g) { g.rate_mode = kVbrMtrh; }, true, "\tvariable bitrate - VBR mtrh \n"},
        {"ABR", [](EncoderParams& g) { g.rate_mode = kAbr; }, true, "\tvariable bitrate - ABR \n"},
        {"free format", [](EncoderParams& g) { g.freeformat = 1; g.bitrate_kbps = 200; }, true,
         "\tconstant bitrate - CBR (free format)\n"},
        {"no tag", [](EncoderParams& g) { g.info_tag_enabled = 0; }, true, "\tpadding: off\n\tconstant bitrate - CBR \n\t...\n"},
        {"Veltro", [](EncoderParams& g) { g.psy_model_kind = 1; }, true,
         "\tpsychoacoustic model: Veltro\n\ttonality estimation limit: 8871.700195 Hz \n"},
        {"Veltro has no band adjustments", [](EncoderParams& g) { g.psy_model_kind = 1; }, true,
         "\t ^ adapt threshold type: 2\n\tusing temporal masking effect: yes\n"},
        {"quality 9", [](EncoderParams& g) { g.quality = 9; }, true,
         "\tquantization: ISO\n\thuffman search: normal\n"},
        {"short blocks forced", [](EncoderParams& g) { g.short_block_policy = 3; }, true,
         "\tusing short blocks: forced\n"},
        {"no temporal masking", [](EncoderParams& g) { g.temporal_masking = 0; }, true,
         "\tusing temporal masking effect: no\n"},
        {"scales", [](EncoderParams& g) { g.scale = 2.0f; g.scale_l = 0.5f; g.scale_r = 1.25f; }, true,
         "\tscaling: 2\n\tch0 (left) scaling: 0.5\n\tch1 (right) scaling: 1.25\n"},
        {"ATH only for short blocks", [](EncoderParams& g) { g.ath_exclusive_short = 1; }, true,
         "\tATH: the only masking for short blocks\n"},
        {"ATH only", [](EncoderParams& g) { g.ath_exclusive_short = 1; g.ath_exclusive = 1; }, true,
         "\tATH: the only masking\n"},
        {"ATH off wins", [](EncoderParams& g) { g.ath_exclusive = 1; g.ath_disabled = 1; }, true,
         "\tATH: not used\n"},
        {"stereo", [](EncoderParams& g) { g.mode = kStereo; }, false, " channel - stereo\n"},
        {"dual channel", [](EncoderParams& g) { g.mode = kDualChannel; }, false, " channel - dual channel\n"},
        {"mode not set", [](EncoderParams& g) { g.mode = kModeNotSet; }, false, " channel - not set (error)\n"},
        {"bad mode", [](EncoderParams& g) { g.mode = 9; }, false, " channel - unknown (error)\n"},
        {"bad rate mode", [](EncoderParams& g) { g.rate_mode = 7; }, false, "\t ?? oops, some new one ?? \n"},
        {"huffman inside", [](EncoderParams& g) { g.state->cfg.huffman_search = 2; }, false,
         "\thuffman search: best (inside loop, slow)\n"},
        {"short policy unknown", [](EncoderParams& g) { g.short_block_policy = -1; }, false,
         "\tusing short blocks: ?\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh encoder, so settings cannot carry over from one entry to the
        // next.
        const std::string out = print_internals(c.setup, c.init);
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
}

TEST(ReportInternals, BandAdjustmentsInDecibels) {
    // --kp-bass 2, --kp-treble -1.5, --kp-sfb21 3 in quarter decibels.
    const std::string out = print_internals([](EncoderParams& g) {
        // Six-bit fields start at bits 2, 14 and 20. Bass 8 / 4 gives 2 dB and sfb21 12 / 4 gives
        // 3 dB; treble stores -6 in two's complement as 64 - 6 = 58, which must print as -1.5 dB,
        // not 14.5. Bits 8 to 13 stay zero, and alto prints 0 dB.
        g.kp_tuning_bits = (8 << 2) | ((64 - 6) << 14) | (12 << 20);
    });
    EXPECT_NE(out.find("\t   adjust masking bass=2 dB, alto=0 dB, treble=-1.5 dB, sfb21=3 dB\n"), std::string::npos)
        << out;
}

}  // namespace
