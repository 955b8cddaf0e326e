// libFuzzer target for the encoder. The first input bytes choose the settings
// (rate mode, bitrates, quality, stereo mode, rates, filters, header flags,
// block switching, gain analysis); the rest becomes PCM, fed in slices of
// varying size through the different encode calls, then flushed. The
// produced stream must chain from header to header, its side information must
// keep main data inside the bytes frames carry, and the decoder must read it
// without an error.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/mp3_stream.h"
#include "tuvo/decoder.h"
#include "tuvo/encoder.h"

namespace {

// Borrowed pointer to the file the closing loop is checking. The loop sets it before each file's
// checks, so that fail() can write out the very bytes that broke a rule.
const std::vector<uint8_t>* g_current = nullptr;

// Ends the run through abort(), which libFuzzer records as a crash and so keeps the input. The two
// numbers carry whatever values the caller compared. Since it doesn't return, callers go on
// without an else branch after a failed check.
[[noreturn]] void fail(const char* what, long a = 0, long b = 0) {
    std::fprintf(stderr, "encoder_fuzz: %s (%ld, %ld)\n", what, a, b);
    // TUVO_FUZZ_DUMP=path keeps the file that failed, for a look with other tools.
    if (const char* dump = std::getenv("TUVO_FUZZ_DUMP"); dump && g_current)
        if (std::FILE* f = std::fopen(dump, "wb")) {
            std::fwrite(g_current->data(), 1, g_current->size(), f);
            std::fclose(f);
        }
    std::abort();
}

// Reads settings from the front of the input. Past the end it yields zeros instead of failing, so
// an input that runs short still gives a complete and repeatable set of settings. Afterwards i
// marks where the raw PCM begins.
struct Bytes {
    const uint8_t* p;
    size_t n;
    size_t i = 0;
    uint8_t u8() { return i < n ? p[i++] : 0; }
    uint16_t u16() { return uint16_t(u8() | (u8() << 8)); }
    // One byte modulo the list length chooses the entry, so an entry written twice comes up about
    // twice as often. With the 14 qualities below, byte 20 gives index 6, which is quality 6.
    template <size_t N, typename T>
    T pick(const T (&v)[N]) { return v[u8() % N]; }
};

// Swallows the encoder's reports, since many of the settings tried here are odd on purpose and the
// messages would drown the fuzzer's own output.
void quiet(const char*, std::va_list) {}

constexpr int kRates[9] = {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000};

// Walks one produced file: every header valid and alike in the fixed fields,
// frames chained to the very end, main data of each frame inside the bytes
// that it and the frames before it carry.
int check_stream(const std::vector<uint8_t>& s, int out_rate, bool freeformat, int ff_kbps, bool cbr,
                 int cbr_kbps, bool crc) {
    // A file that got no frame keeps the zero placeholder of the info tag.
    if (std::all_of(s.begin(), s.end(), [](uint8_t c) { return c == 0; }) && s.size() <= 2880) return 0;
    tuvo::test::WalkOptions options;
    // A free-format header names no bitrate, so the walk is told the one the encoder was set to.
    // Other streams pass 0.
    options.free_format_kbps = freeformat ? ff_kbps : 0;
    const tuvo::test::Mp3Stream walked = tuvo::test::walk_frames(s, options);
    if (!walked.error.empty()) fail(walked.error.c_str());
    // The chain has to begin at byte 0 and end at the last byte, so junk ahead of the first frame
    // or a cut frame at the end fails even if the frames between are good.
    if (walked.start != 0 || walked.end != s.size())
        fail("bytes around the frames", long(walked.start), long(walked.end));
    if (walked.frames.empty()) return 0;
    const tuvo::test::Mp3Frame& first = walked.frames.front();
    for (const tuvo::test::Mp3Frame& f : walked.frames) {
        if (f.rate != out_rate) fail("rate", f.rate, out_rate);
        // version, CRC flag, rate, mode stay; bitrate and padding may change
        if (f.version != first.version || f.mode != first.mode || f.crc != first.crc)
            fail("header changes", long(first.offset), long(f.offset));
        // The comparison with the first frame shows only that the flag is constant; this one ties
        // it to the setting the encoder reported.
        if (f.crc != crc) fail("crc flag", crc);
        // The first frame is exempt because it can be the info-tag frame, whose bitrate need not
        // be the one chosen for the audio. Free format is left out too, as its headers state no
        // bitrate.
        if (cbr && !freeformat && f.kbps != cbr_kbps && f.offset != first.offset)
            fail("CBR bitrate changes", f.kbps, cbr_kbps);
        const tuvo::test::SideInfo side = tuvo::test::read_side_info(s.data(), f);
        for (int gr = 0; gr < f.granules(); ++gr)
            for (int ch = 0; ch < f.channels(); ++ch) {
                const tuvo::test::GranuleSide& g = side.gr[gr][ch];
                // big_values counts pairs of lines and a granule has 576 lines, so 288 is the most
                // that fits, though the 9-bit field could hold up to 511.
                if (g.big_values > 288) fail("big_values");
                // The standard forbids block type 0 when the window switching flag is set, because
                // normal windows are signalled by leaving the flag clear.
                if (g.window_switching && g.block_type == 0) fail("switched window with block type 0");
            }
    }
    const std::string reservoir = tuvo::test::check_reservoir(s, walked);
    if (!reservoir.empty()) fail(reservoir.c_str());
    // The count includes the info-tag frame if there is one; the caller takes it off before
    // comparing with the encoder's own count.
    return int(walked.frames.size());
}

// Length of the frame at the start of the file, or 0 if there are fewer than four bytes or no
// readable header. decode_stream adds it to the size below which lost frames are not judged.
size_t first_frame_bytes(const std::vector<uint8_t>& s) {
    if (s.size() < 4) return 0;
    const std::optional<tuvo::test::Mp3Frame> h = tuvo::test::read_header(s.data(), 0);
    return h ? size_t(h->bytes) : 0;
}

// Decodes the file with the project's decoder; no frame may be refused.
void decode_stream(const std::vector<uint8_t>& s, int frames) {
    // Created once and kept for the whole process, which spares an allocation per input. The reset
    // on the next line is what keeps one file's leftovers from reaching the next.
    static tuvo::DecoderState* st = new tuvo::DecoderState;
    tuvo::dec_state_reset(*st);
    alignas(16) static unsigned char out[tuvo::kDecMinOutFloat];
    int decoded = 0;
    // Hands the decoder some bytes and asks for one frame. A call with a null pointer and length 0
    // adds no input and only draws on what is already buffered. Any answer but a frame or a wish
    // for more data is a failure, because the stream came from the project's own encoder.
    auto step = [&](const unsigned char* in, int len) {
        int done = 0;
        const int r = tuvo::dec_decode_frame_float(*st, in, len, out, sizeof out, &done);
        if (r != tuvo::kDecFrameDone && r != tuvo::kDecNeedMore) fail("decoder refused a frame", r, decoded);
        if (r == tuvo::kDecFrameDone) ++decoded;
        return r;
    };
    // Fed in pieces as the front end reads a file.
    for (size_t p = 0; p < s.size(); p += 1024) {
        int r = step(s.data() + p, int(std::min<size_t>(1024, s.size() - p)));
        // One piece can hold many frames but each call returns at most one, so the rest are drawn
        // out before more is fed. The smallest ordinary frame, 8 kbit/s at 24000 Hz, has 24 bytes,
        // so about 42 fit in 1024; the guard of 64 leaves room for them and still ends the loop.
        for (int guard = 0; r == tuvo::kDecFrameDone && guard < 64; ++guard) r = step(nullptr, 0);
    }
    // A single request for more data is not taken as the end. The loop stops after two in a row,
    // and a frame in between sets the count back to 0.
    for (int idle = 0, guard = 0; idle < 2 && guard < 64; ++guard) idle = step(nullptr, 0) == tuvo::kDecNeedMore ? idle + 1 : 0;
    // The decoder may hold the last frame back, and skips the info-tag frame. It
    // waits for 194 bytes behind the first header before it decodes anything.
    // After the info-tag frame it waits again.
    const size_t first_frame = first_frame_bytes(s);
    // Two missing frames are allowed, one for the tag and one held back: of 6 frames, 4 decoded
    // pass and 3 fail. With a first frame of 417 bytes the test starts at 617 bytes. A caller that
    // passes 0 frames turns the test off, since decoded + 2 is never below 0.
    if (s.size() >= 200 + first_frame && decoded + 2 < frames) fail("frames lost in decoding", decoded, frames);
}

// The low three bits of k choose the value. 1e30 is finite but overflows a float once squared, and
// the smallest denormal tests the other end. Cases 6 and 7 overdrive the sample instead, so 32767
// becomes 3276700.
float special_float(uint8_t k, float v) {
    switch (k & 7) {
        case 0: return std::numeric_limits<float>::quiet_NaN();
        case 1: return std::numeric_limits<float>::infinity();
        case 2: return -std::numeric_limits<float>::infinity();
        case 3: return 1e30f;
        case 4: return -1e30f;
        case 5: return std::numeric_limits<float>::denorm_min();
        default: return v * 100.0f;
    }
}

// The file as the front end leaves it: the info tag written over its placeholder.
std::vector<uint8_t> with_tag(tuvo::EncoderParams& g, const std::vector<uint8_t>& bytes) {
    // enc_write_info_tag works on a FILE, so the bytes make a round trip through a temporary one,
    // which is open for both reading and writing and vanishes when closed.
    std::FILE* f = std::tmpfile();
    if (!f) fail("tmpfile");
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) fail("fwrite");
    tuvo::enc_write_info_tag(g, f);
    std::fflush(f);
    std::vector<uint8_t> out(size_t(std::max(0L, std::ftell(f))));
    // The size is taken from the end of the file, because the position after writing the tag need
    // not be there.
    std::fseek(f, 0, SEEK_END);
    out.resize(size_t(std::ftell(f)));
    std::rewind(f);
    if (!out.empty() && std::fread(out.data(), 1, out.size(), f) != out.size()) fail("fread");
    std::fclose(f);
    // The tag replaces a placeholder of the same length. A different size would mean that it was
    // appended or ran past the end.
    if (out.size() != bytes.size()) fail("info tag changed the file size", long(out.size()), long(bytes.size()));
    return out;
}

}  // namespace

// Works in a fixed order: all settings, enc_init_params, making the samples, feeding and flushing,
// closing the encoder, then checking the finished files held in memory. Inputs under 24 bytes are
// passed over as too short to choose much.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 24) return 0;
    Bytes b{data, size};
    tuvo::EncoderParams* gp = tuvo::enc_create();
    if (!gp) return 0;
    tuvo::EncoderParams& g = *gp;
    using namespace tuvo;
    enc_set_report_message(g, quiet);
    enc_set_report_debug(g, quiet);
    enc_set_report_error(g, quiet);

    // The four flag bytes come first and gate most optional settings. A gated setting takes its
    // own bytes only when its bit is set, so flipping one flag also shifts the meaning of the
    // bytes behind it.
    const uint8_t f0 = b.u8(), f1 = b.u8(), f2 = b.u8(), f3 = b.u8();
    const int channels = 1 + (f0 & 1);
    enc_set_channel_count(g, channels);
    static const int in_rates[] = {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000,
                                   96000, 88200, 64000, 44000, 7000, 6000, 192000};
    // Rates such as 96000, 44000 or 7000 cannot appear in a Layer III header, so choosing one
    // forces the output rate to differ from the input rate.
    const int in_rate = b.pick(in_rates);
    enc_set_input_rate(g, in_rate);
    if (f0 & 2) enc_set_output_rate(g, kRates[b.u8() % 9]);
    if (f0 & 4) enc_set_preset(g, b.pick({8, 32, 64, 96, 128, 200, 320, 410, 430, 460, 490, 500, 1000, 1001,
                                          1002, 1003, 1004, 1005, 1006, 1007}));
    const int rate_mode = b.pick({kCbr, kAbr, kVbrRh, kVbrMtrh, kVbrMt});
    enc_set_rate_mode(g, rate_mode);
    const uint8_t brk = b.u8();
    // 200 of the 256 values take a bitrate from the table, 50 take any number from 1 to 700, and
    // the last six leave the bitrate unset. A brk of 210 with a u16 of 1000 gives 1 + 1000 % 700 =
    // 301 kbit/s.
    if (brk < 200) {
        static const int brs[] = {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 192, 224, 256, 320};
        enc_set_bitrate_kbps(g, brs[brk % 18]);
    } else if (brk < 250) {
        enc_set_bitrate_kbps(g, 1 + b.u16() % 700);
    }
    enc_set_abr_target_kbps(g, 8 + b.u16() % 320);
    enc_set_vbr_level(g, b.u8() % 10);
    // 3 and 500 lie outside the 8 to 320 kbit/s that Layer III headers can name, so the limits are
    // also tried with values no frame can have. The minimum and maximum are drawn separately and
    // may cross.
    if (f1 & 1) enc_set_min_bitrate_kbps(g, b.pick({8, 32, 64, 112, 160, 256, 320, 3, 500}));
    if (f1 & 2) enc_set_max_bitrate_kbps(g, b.pick({8, 32, 64, 112, 160, 256, 320, 3, 500}));
    if (f1 & 4) enc_set_enforce_min_bitrate(g, 1);
    // Lower qualities are much slower: bias towards the fast ones.
    int quality = b.pick({-1, 2, 3, 4, 5, 5, 6, 7, 7, 8, 9, 9, 0, 1});
    enc_set_quality(g, quality);
    enc_set_mode(g, b.u8() % 5);
    if (f1 & 8) enc_set_ms_forced(g, 1);
    if (f1 & 16) enc_set_crc_enabled(g, 1);
    if (f1 & 32) enc_set_no_reservoir(g, 1);
    const bool want_free = (f1 & 64) && (f2 & 1);
    if (want_free) {
        enc_set_freeformat(g, 1);
        // The front end's range: a frame below 8 kbit/s may hold no main data.
        if (enc_get_bitrate_kbps(g) < 8 || enc_get_bitrate_kbps(g) > 640) enc_set_bitrate_kbps(g, 8 + b.u16() % 633);
    }
    if (f1 & 128) enc_set_strictly_enforce_iso(g, 1);
    if (f2 & 2) enc_set_replaygain_analysis(g, 1);
    if (f2 & 4) enc_set_clip_detect_decode(g, 1);
    if (f2 & 8) enc_set_info_tag_enabled(g, 0);
    if (f2 & 16) {
        // Ordinary cutoffs are mixed with extremes: 1 Hz removes nearly everything, and 50000 Hz
        // lies above half of even the highest output rate. The width is drawn separately and may
        // not suit the cutoff.
        enc_set_lowpass_hz(g, b.pick({-1, 1, 100, 1000, 5000, 11025, 16000, 20000, 24000, 30000, 50000}));
        if (b.u8() & 1) enc_set_lowpass_width_hz(g, b.u16() % 10000);
    }
    if (f2 & 32) {
        enc_set_highpass_hz(g, b.pick({-1, 1, 20, 100, 1000, 5000, 16000, 24000, 40000}));
        if (b.u8() & 1) enc_set_highpass_width_hz(g, b.u16() % 10000);
    }
    if (f2 & 64) {
        switch (b.u8() % 4) {
            case 0: enc_set_long_blocks_only(g, 1); break;
            case 1: enc_set_short_blocks_only(g, 1); break;
            case 2: enc_set_per_channel_blocks(g, 0); break;
            default: enc_set_per_channel_blocks(g, 1); break;
        }
    }
    if (f2 & 128) {
        enc_set_scale(g, b.pick({0.0f, 0.001f, 0.5f, 1.0f, 2.0f, 8.0f, 100.0f, 1e6f}));
        if (b.u8() & 1) enc_set_scale_l(g, b.pick({0.0f, 0.5f, 3.0f, -1.0f}));
        if (b.u8() & 1) enc_set_scale_r(g, b.pick({0.0f, 0.5f, 3.0f, -1.0f}));
    }
    if (f3 & 1) {
        enc_set_emphasis(g, b.pick({0, 1, 3}));  // 2 is the reserved value: no decoder syncs on it
        enc_set_copyright(g, 1);
        enc_set_original(g, 0);
        enc_set_private_extension(g, 1);
    }
    if (f3 & 2) enc_set_psy_model_kind(g, b.pick({1, 2}));
    if (f3 & 4) {
        enc_set_ath_disabled(g, b.u8() & 1);
        enc_set_ath_exclusive(g, b.u8() & 1);
        enc_set_ath_formula(g, b.u8() % 6);
        // Centring the byte on 128 gives both signs: 0 becomes -64, 128 becomes 0 and 255 becomes
        // 63.5. The adjustments scaled by 0.25 further down run from -32 to 31.75 in the same way.
        enc_set_ath_level_adjust(g, float(int(b.u8()) - 128) * 0.5f);
        enc_set_ath_adjust_type(g, b.u8() % 5);
    }
    if (f3 & 8) {
        enc_set_quantization_comparison_both(g, b.u8() % 10);
        enc_set_noise_shaping(g, b.u8() & 1);
        enc_set_noise_shaping_refine(g, b.u8() % 8);
        enc_set_subblock_gain(g, b.u8() % 3);
        enc_set_experimental_y(g, b.u8() & 1);
    }
    if (f3 & 16) {
        enc_set_masking_adjust_db(g, float(int(b.u8()) - 128) * 0.25f);
        enc_set_masking_adjust_short_db(g, float(int(b.u8()) - 128) * 0.25f);
        enc_set_interchannel_ratio(g, float(b.u8()) / 255.0f);
        enc_set_temporal_masking(g, b.u8() & 1);
        enc_set_attack_thresholds(g, float(b.u8()) * 0.1f, float(b.u8()) * 0.5f);
    }
    if (f3 & 32) enc_set_comp_ratio(g, float(b.u8()) * 0.25f);
    if (f3 & 128) {  // tunings of the psychoacoustic models and the quantizer
        // A second level of gates: each bit of t guards its own tuning or small group, so a single
        // one can be moved while the others keep their defaults.
        const uint8_t t = b.u8();
        if (t & 1) enc_set_ath_shape(g, float(b.u8()) * 0.1f);
        if (t & 2) enc_set_tonality_limit_hz(g, b.u16());
        if (t & 4) enc_set_kp_tuning_bits(g, b.u16());
        if (t & 8) enc_set_kp_ms_fix(g, double(b.u8()) * 0.02);
        if (t & 16) {
            enc_set_quant_tuning_mode(g, b.u8() % 4);
            enc_set_quant_tuning_level_a(g, float(b.u8()) * 0.1f);
            enc_set_quant_tuning_level_b(g, float(b.u8()) * 0.1f);
        }
        if (t & 32) {
            enc_set_ath_exclusive_short(g, b.u8() & 1);
            enc_set_ath_adjust_sensitivity_db(g, float(int(b.u8()) - 128) * 0.5f);
            enc_set_masking_adjust_override(g, float(int(b.u8()) - 128) * 0.25f);
        }
        if (t & 64) {
            const int slot = b.u8() % 16;
            // The 16-bit draw is centred, giving -32768 to 32767 here and -327.68 to 327.67 for
            // the float tuning, which picks its slot with a byte of its own.
            enc_set_int_tuning(g, slot, int(b.u16()) - 32768);
            enc_set_float_tuning(g, b.u8() % 16, float(int(b.u16()) - 32768) * 0.01f);
        }
        if (t & 128) enc_set_quantization_comparison_short(g, b.u8() % 10);
    }
    const bool nogap = f3 & 64;
    // These four bytes are read whatever the flags say, and the PCM starts right behind them. The
    // low two bits of input_kind pick the waveform and its upper bits the level or period;
    // feed_kind picks the encode call, slice_seed the slice lengths and noise, outbuf_kind the
    // output room.
    const uint8_t input_kind = b.u8();
    const uint8_t feed_kind = b.u8();
    const uint8_t slice_seed = b.u8();
    const uint8_t outbuf_kind = b.u8();

    // Refusing a combination of settings is a legal outcome, so it ends the run without a failure.
    if (enc_init_params(g) < 0) {
        if (enc_close(g) == -3) delete gp;  // a record never initialised stays the caller's
        return 0;
    }
    const int out_rate = enc_get_output_rate(g);
    if (std::getenv("TUVO_FUZZ_DUMP"))
        std::fprintf(stderr,
                     "in %d Hz x%d -> %d Hz, rate mode %d, kbps %d, abr %d, V%d, min %d max %d, q %d, mode %d ms %d, "
                     "crc %d nores %d free %d iso %d tag %d rg %d clip %d lp %d hp %d scale %g, input %d feed %d "
                     "slice %d buf %d nogap %d\n",
                     in_rate, channels, out_rate, enc_get_rate_mode(g), enc_get_bitrate_kbps(g),
                     enc_get_abr_target_kbps(g), enc_get_vbr_level(g), enc_get_min_bitrate_kbps(g),
                     enc_get_max_bitrate_kbps(g), enc_get_quality(g), enc_get_mode(g), enc_get_ms_forced(g),
                     enc_get_crc_enabled(g), enc_get_no_reservoir(g), enc_get_freeformat(g),
                     enc_get_strictly_enforce_iso(g), enc_get_info_tag_enabled(g), enc_get_replaygain_analysis(g),
                     enc_get_clip_detect_decode(g), enc_get_lowpass_hz(g), enc_get_highpass_hz(g),
                     double(enc_get_scale(g)), input_kind, feed_kind, slice_seed, outbuf_kind, int(nogap));
    if (std::getenv("TUVO_FUZZ_DUMP"))
        std::fprintf(stderr,
                     "psy %d, long-only %d short-only %d per-channel %d, X %d/%d, ns %d refine %d sbg %d Y %d, "
                     "ath off %d excl %d formula %d shape %g level %g type %d, mask %g/%g, interch %g, temp %d, "
                     "kp bits %d msfix %g, tonality %d, attack %g/%g, emph %d, scale l/r %g/%g\n",
                     enc_get_psy_model_kind(g), enc_get_long_blocks_only(g), enc_get_short_blocks_only(g),
                     enc_get_per_channel_blocks(g), enc_get_quantization_comparison(g),
                     enc_get_quantization_comparison_short(g), enc_get_noise_shaping(g),
                     enc_get_noise_shaping_refine(g), enc_get_subblock_gain(g), enc_get_experimental_y(g),
                     enc_get_ath_disabled(g), enc_get_ath_exclusive(g), enc_get_ath_formula(g),
                     double(enc_get_ath_shape(g)), double(enc_get_ath_level_adjust(g)), enc_get_ath_adjust_type(g),
                     double(enc_get_masking_adjust_db(g)), double(enc_get_masking_adjust_short_db(g)),
                     double(enc_get_interchannel_ratio(g)), enc_get_temporal_masking(g), enc_get_kp_tuning_bits(g),
                     double(enc_get_kp_ms_fix(g)), enc_get_tonality_limit_hz(g),
                     double(enc_get_attack_threshold_lr(g)), double(enc_get_attack_threshold_side(g)),
                     enc_get_emphasis(g), double(enc_get_scale_l(g)), double(enc_get_scale_r(g)));
    // These are read back after initialisation rather than kept from the draws above, because the
    // encoder may settle on other values and the stream has to match the settled ones.
    const int spf = enc_get_samples_per_frame(g);
    const bool freeformat = enc_get_freeformat(g);
    const int ff_kbps = enc_get_bitrate_kbps(g);
    const bool cbr = enc_get_rate_mode(g) == kCbr;
    const bool crc = enc_get_crc_enabled(g);
    if (out_rate <= 0 || spf <= 0) fail("settled rate", out_rate, spf);

    // A few frames at the output rate, as input samples.
    const int frames_wanted = (quality >= 0 && quality <= 1) ? 2 : 4;
    // Converts output frames to input samples: 4 frames of 1152 from 96000 to 48000 Hz need 9217.
    // The next line bounds steep ratios, such as 192000 to 8000 Hz, where 4 * 576 * 24 + 1 = 55297
    // is cut to 36864.
    long cap = long(frames_wanted) * spf * std::max(1, in_rate) / out_rate + 1;
    cap = std::min(cap, 4L * 1152 * 8);
    const size_t raw_left = size - b.i;
    // Raw PCM uses two bytes per channel, so 100 bytes left over make 25 stereo samples; the
    // generated waveforms need no input and fill the cap. The count may be 0, and the extra
    // element in the vectors below keeps their data pointers valid then.
    long nsamples = std::min<long>(cap, (input_kind & 3) == 0 ? long(raw_left / (2 * channels)) : cap);
    std::vector<float> fl(size_t(nsamples) + 1), fr(size_t(nsamples) + 1);
    const uint8_t* raw = data + b.i;
    // Seeded from the input alone, so a saved input replays exactly. The same generator later
    // draws the slice lengths.
    uint32_t rng = 0x12345u + slice_seed;
    for (long k = 0; k < nsamples; ++k) {
        float l = 0, r = 0;
        switch (input_kind & 3) {
            case 0: {
                const size_t o = size_t(k) * 2 * channels;
                // Two bytes, low one first, make a signed sample: 0x00 0x80 is -32768. Mono input
                // copies the left value to the right, so both arrays are filled for every encode
                // call.
                l = float(int16_t(raw[o] | raw[o + 1] << 8));
                r = channels == 2 ? float(int16_t(raw[o + 2] | raw[o + 3] << 8)) : l;
                break;
            }
            case 1: {  // two tones, level from the seed
                // The upper six bits of input_kind set the amplitude in steps of 512, from 512 up
                // to 32768, just beyond the largest positive 16-bit value.
                const float a = float(1 + (input_kind >> 2)) * 512.0f;
                l = a * std::sin(float(k) * 0.05f * float(1 + (slice_seed & 15)));
                r = a * std::sin(float(k) * 0.31f);
                break;
            }
            case 2:  // full-scale square with clicks
                // The square holds each level for 1 to 64 samples, again by the upper six bits,
                // while the right channel is silent but for one full-scale click every 97 samples.
                l = ((k / (1 + (input_kind >> 2))) & 1) ? 32767.0f : -32768.0f;
                r = (k % 97 == 0) ? 32767.0f : 0.0f;
                break;
            default:  // noise
                rng = rng * 1664525u + 1013904223u;
                // The high half of the generator's state is used because the low bits of such a
                // generator repeat after short periods. The right channel is scaled from silent to
                // full by the top four bits of input_kind.
                l = float(int16_t(rng >> 16));
                rng = rng * 1664525u + 1013904223u;
                r = float(int16_t(rng >> 16)) * float(input_kind >> 4) / 15.0f;
                break;
        }
        fl[size_t(k)] = l;
        fr[size_t(k)] = r;
    }
    // Odd floats sprinkled into the float feed.
    if ((feed_kind % 6) == 2 && (feed_kind & 0x80) && nsamples > 0) {
        // Bits 3 to 5 of feed_kind give one to eight replacements. A feed_kind of 152 has its top
        // bit set, leaves 2 modulo 6, and makes 1 + 3 = 4. The positions may coincide, and the
        // right channel is touched only on odd k.
        for (int k = 0; k < 1 + (feed_kind >> 3 & 7); ++k) {
            const size_t at = size_t((uint32_t(slice_seed) * 7919u * (k + 1)) % uint32_t(nsamples));
            fl[at] = special_float(uint8_t(slice_seed + k), fl[at]);
            if (k & 1) fr[at] = special_float(uint8_t(slice_seed + 3 * k), fr[at]);
        }
    }

    static std::vector<uint8_t> mp3(1 << 20);
    std::vector<uint8_t> file;
    std::vector<std::vector<uint8_t>> files;
    std::vector<int> file_frames;
    // Gathers what an encoder call returned: a byte count, or a negative error. The sign is tested
    // first, because a negative number cast to size_t would look huge and be reported as the wrong
    // failure.
    auto take = [&](int r, const char* what) {
        if (r < 0) fail(what, r);
        if (size_t(r) > mp3.size()) fail("size beyond buffer", r);
        file.insert(file.end(), mp3.begin(), mp3.begin() + r);
    };
    // Odd values give a limit of 1 to 1017 bytes, often too little for a frame, to provoke
    // refusals. Even values pass 0, for which the code below makes no second attempt, so a -1 is
    // then a failure.
    const int small = (outbuf_kind & 1) ? 1 + (outbuf_kind >> 1) * 8 : 0;
    std::vector<int16_t> s16l, s16r, inter;
    std::vector<int32_t> w32l, w32r;
    long fed = 0;
    // With nogap the samples are shared between two files, half each; -1 means no split. For a
    // single sample the split is at 0, so the first slice is cut to nothing and the first file is
    // flushed without input.
    const long split = nogap ? nsamples / 2 : -1;
    bool split_done = false;
    int step = 0;
    while (fed < nsamples) {
        rng = rng * 1664525u + 1013904223u;
        long n = long(rng >> 16) % (slice_seed & 1 ? 3000 : 600);
        if (step++ % 5 == 0) n = (rng >> 8) % 3;  // tiny slices, 0 included
        // Whole blocks through the one-frame call when a block is left.
        const bool block_call = (feed_kind & 0x40) && (step & 1) && nsamples - fed >= spf &&
                                !(split >= 0 && !split_done && fed + spf > split);
        // The conditions above have made sure that a whole frame is left and that it doesn't cross
        // the split, so the two cuts below leave n alone. The one-frame call takes no length, so a
        // shortened block would be padded with zeros and miscounted.
        if (block_call) n = spf;
        n = std::min(n, nsamples - fed);
        // Makes one slice end exactly on the split, which the equality test after the call relies
        // on. With the split at 500 and 480 samples fed, a slice of 300 shrinks to 20.
        if (split >= 0 && !split_done && fed + n > split) n = split - fed;
        const float* L = fl.data() + fed;
        const float* R = fr.data() + fed;
        s16l.resize(size_t(n) + 1);
        s16r.resize(size_t(n) + 1);
        w32l.resize(size_t(n) + 1);
        w32r.resize(size_t(n) + 1);
        inter.resize(2 * size_t(n) + 2);
        // Converting a float outside the 16-bit range is undefined, hence the clamp. NaN is tested
        // first because std::min would otherwise turn it into 32767 instead of silence.
        auto clamp16 = [](float v) {
            return int16_t(std::isnan(v) ? 0 : std::max(-32768.0f, std::min(32767.0f, v)));
        };
        for (long k = 0; k < n; ++k) {
            s16l[size_t(k)] = clamp16(L[k]);
            s16r[size_t(k)] = clamp16(R[k]);
            inter[2 * size_t(k)] = s16l[size_t(k)];
            inter[2 * size_t(k) + 1] = s16r[size_t(k)];
        }
        // Kind 6 is the one-frame call. The others stay the same for the whole input, or change
        // from slice to slice when bit 0x40 of slice_seed is set, which mixes sample formats
        // within one stream.
        const int kind = block_call ? 6 : (feed_kind + (slice_seed & 0x40 ? step : 0)) % 6;
        int r = 0;
        for (int attempt = 0; attempt < 2; ++attempt) {
            const int limit = attempt == 0 ? small : int(mp3.size());
            switch (kind) {
                case 6: {
                    // The channels lie one after the other, with the right one at offset 1152 even
                    // when a frame has only 576 samples. The unused places stay zero.
                    int16_t block[2 * 1152] = {};
                    std::copy(s16l.begin(), s16l.begin() + n, block);
                    std::copy(s16r.begin(), s16r.begin() + n, block + 1152);
                    r = enc_encode_frame_short(g, block, mp3.data(), limit);
                    break;
                }
                case 0: r = enc_encode_buffer(g, s16l.data(), s16r.data(), int(n), mp3.data(), limit); break;
                case 1:
                    // Interleaved input makes sense only for two channels, so mono goes on to the
                    // float call instead.
                    if (channels == 2) {
                        r = enc_encode_buffer_interleaved(g, inter.data(), int(n), mp3.data(), limit);
                        break;
                    }
                    [[fallthrough]];
                case 2: r = enc_encode_buffer_float(g, L, R, int(n), mp3.data(), limit); break;
                case 3:
                    for (long k = 0; k < n; ++k) {
                        w32l[size_t(k)] = s16l[size_t(k)];
                        w32r[size_t(k)] = s16r[size_t(k)];
                    }
                    r = enc_encode_buffer_wide16(g, w32l.data(), w32r.data(), int(n), mp3.data(), limit);
                    break;
                case 4:
                    for (long k = 0; k < n; ++k) {
                        // The sample moves to the upper half of the word and the index fills the
                        // lower half, so the low bits are exercised too. The shift is done
                        // unsigned because shifting a negative signed value left was undefined
                        // before C++20.
                        w32l[size_t(k)] = int32_t(uint32_t(int32_t(s16l[size_t(k)])) << 16) | (k & 0xFFFF);
                        w32r[size_t(k)] = int32_t(uint32_t(int32_t(s16r[size_t(k)])) << 16);
                    }
                    r = enc_encode_buffer_wide32(g, w32l.data(), w32r.data(), int(n), mp3.data(), limit);
                    break;
                default:
                    for (long k = 0; k < n; ++k) {
                        w32l[size_t(k)] = int32_t(uint32_t(int32_t(s16l[size_t(k)])) << 16);
                        // Constant low bits on the right channel: a sample of -1 becomes -65536 +
                        // 32767 = -32769.
                        w32r[size_t(k)] = int32_t(uint32_t(int32_t(s16r[size_t(k)])) << 16) | 0x7FFF;
                    }
                    r = enc_encode_buffer_int32(g, w32l.data(), w32r.data(), int(n), mp3.data(), limit);
                    break;
            }
            // -1: nothing was taken; the same samples go again with room enough.
            if (!(r == -1 && limit != 0 && attempt == 0)) break;
        }
        if (std::getenv("TUVO_FUZZ_DUMP"))
            std::fprintf(stderr, "at %ld: call kind %d n %ld -> %d (limit %d)\n", fed, kind, n, r, small);
        take(r, "encode call failed");
        fed += n;
        if (split >= 0 && !split_done && fed == split) {
            split_done = true;
            int r = enc_encode_flush_nogap(g, mp3.data(), small);
            if (r == -1 && small != 0) r = enc_encode_flush_nogap(g, mp3.data(), int(mp3.size()));
            take(r, "nogap flush failed");
            // The tag and the frame count belong to the file just ended, so both are taken before
            // enc_init_bitstream begins the next one.
            files.push_back(with_tag(g, file));
            file_frames.push_back(enc_get_frames_encoded(g));
            file.clear();
            enc_init_bitstream(g);
        }
    }
    // A flush refused for want of room delivers everything on the next call.
    int r = enc_encode_flush(g, mp3.data(), small);
    if (r == -1 && small != 0) r = enc_encode_flush(g, mp3.data(), int(mp3.size()));
    take(r, "flush failed");
    files.push_back(with_tag(g, file));
    file_frames.push_back(enc_get_frames_encoded(g));
    // The last question put to the encoder, asked before enc_close gives the record up. Everything
    // the checks need is held in local variables from here on.
    const bool tag = enc_get_info_tag_enabled(g);
    enc_close(g);

    long audio_frames = 0;
    for (const auto& f : files) {
        g_current = &f;
        if (std::getenv("TUVO_FUZZ_DUMP"))
            std::fprintf(stderr, "file %d of %d: %zu bytes\n", int(&f - files.data()), int(files.size()), f.size());
        if (const char* dump = std::getenv("TUVO_FUZZ_DUMP"))
            if (std::FILE* out = std::fopen((std::string(dump) + "." + std::to_string(&f - files.data())).c_str(), "wb")) {
                std::fwrite(f.data(), 1, f.size(), out);
                std::fclose(out);
            }
        const int frames = check_stream(f, out_rate, freeformat, ff_kbps, cbr, ff_kbps, crc);
        const int counted = file_frames[size_t(&f - files.data())];
        // Every frame the encoder counted is in the file, behind the tag frame.
        if (frames - (tag && counted > 0 ? 1 : 0) != counted) fail("frames in the file", frames, counted);
        // Summed over both files of a nogap run, without tag frames, because the input samples
        // were divided between them.
        audio_frames += counted;
        // The decoder measures a free-format frame by the distance to the next
        // header it finds, and a false one inside the tag or the main data
        // fools it: count decoded frames only for normal streams.
        if (frames > 0) decode_stream(f, freeformat ? 0 : frames);
    }
    // Enough frames for every input sample behind the coding delay.
    const long out_samples = long(double(nsamples) * out_rate / in_rate);
    // The 576 extra samples stand for the coding delay. At equal rates, 4609 samples call for
    // 5185, so four frames of 1152 (4608) fail and five (5760) pass.
    if (audio_frames * spf < out_samples + 576) fail("samples lost", audio_frames * spf, out_samples + 576);
    return 0;
}
