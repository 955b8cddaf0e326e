// The container variants of the input-format tests: a 0.5 s two-channel tone
// (440 Hz left, 660 Hz right, -6 dBFS) written in each, the variants that
// must be refused, and the measures the tests apply to the decoded result.
#pragma once

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "flac_builder.h"
#include "sound_file_builders.h"
#include "support/files.h"
#include "support/process.h"
#include "support/wav.h"

namespace variants {

constexpr int kRate = 44100;
// 22050 frames. int_samples(), unsigned8(), float_samples(), mulaw(), flac() and source() loop
// over exactly this many, so decoded lengths can be compared across variants.
constexpr size_t kFrames = kRate / 2;
constexpr double kTone[2] = {440.0, 660.0};

constexpr double kLevel = 0.5;  // -6 dBFS

// The phase comes from the index rather than a running sum, so rounding does not build up and each
// writer gets the identical value for a given frame. `ch` indexes kTone and must be 0 or 1.
inline double tone(size_t i, int ch, double level = kLevel) {
    return level * std::sin(2 * M_PI * kTone[ch] * double(i) / kRate);
}

// How closely a variant must follow the 16-bit WAVE path.
enum class Check {
    same_bytes,  // 16-bit content: the MP3 equals the 16-bit WAVE one byte for byte
    same_snr,    // wider or float samples: their precision reaches the encoder
    peaks,       // narrower samples (8-bit, G.711): the tones' peaks only
};

// `bytes` is the complete file image, ready to be written under a name ending in `extension`.
struct Variant {
    const char* name;
    const char* extension;
    std::string bytes;
    Check check;
};

// Integer samples of `bits` bits, interleaved, in the container's byte order.
inline std::string int_samples(int bits, bool big_endian, int container_bits = 0, double level = kLevel) {
    // Zero means the smallest whole number of bytes that holds the sample: 20 bits give 27 / 8 * 8
    // = 24.
    if (!container_bits) container_bits = (bits + 7) / 8 * 8;
    std::string s;
    for (size_t i = 0; i < kFrames; ++i)
        for (int ch = 0; ch < 2; ++ch) {
            const double full = std::ldexp(1.0, bits - 1);
            // Positive full scale does not fit in two's complement: at 16 bits a tone of level 1.0
            // would reach 32768, so the cap is 32767. The negative end, -32768, fits and needs no
            // cap.
            const int64_t v = std::llround(std::min(tone(i, ch, level) * full, full - 1));
            // Left-justifies the sample in its container, leaving the padding bits zero: 16 bits
            // in 24 turn 0x4000 into 0x400000. The cast to unsigned comes first so that negative
            // values shift as plain bit patterns.
            const uint64_t word = uint64_t(v) << (container_bits - bits);
            s += big_endian ? sfb::be(word, container_bits / 8) : sfb::le(word, container_bits / 8);
        }
    return s;
}

// 8-bit WAVE samples are unsigned with silence at 128, unlike the signed 8-bit AIFF ones from
// int_samples(). At kLevel the values stay within 64 to 192.
inline std::string unsigned8() {
    std::string s;
    for (size_t i = 0; i < kFrames; ++i)
        for (int ch = 0; ch < 2; ++ch) s.push_back(char(std::lround(tone(i, ch) * 127) + 128));
    return s;
}

// Full scale is 1.0 and nothing is rounded to an integer or capped. A `bits` other than 32 yields
// 64-bit samples.
inline std::string float_samples(int bits, bool big_endian, double level = kLevel) {
    std::string s;
    for (size_t i = 0; i < kFrames; ++i)
        for (int ch = 0; ch < 2; ++ch) {
            const std::string b = bits == 32 ? sfb::f32le(float(tone(i, ch, level))) : sfb::f64le(tone(i, ch, level));
            // The helpers give little-endian bytes, so the big-endian form is the same sample with
            // its bytes turned round.
            s += big_endian ? sfb::reversed(b) : b;
        }
    return s;
}

// G.711 mu-law of the 16-bit value.
inline std::string mulaw() {
    std::string s;
    for (size_t i = 0; i < kFrames; ++i)
        for (int ch = 0; ch < 2; ++ch) {
            int v = int(std::lround(tone(i, ch) * 32767));
            const int sign = v < 0 ? 0x80 : 0;
            // The clip makes room for the bias: 32635 + 132 = 32767 still fits in 15 bits. The
            // bias also guarantees that bit 7 or a higher one is set, so the search below ends on
            // a real leading bit.
            v = std::min(std::abs(v), 32635) + 0x84;
            int exponent = 7;
            // Finds the segment from the highest set bit, starting at bit 14 for exponent 7. An
            // input of 16384 becomes 16516, whose bit 14 is set, so the exponent stays 7; an input
            // of 0 becomes 132 and steps down to exponent 0.
            for (int mask = 0x4000; !(v & mask) && exponent > 0; mask >>= 1) --exponent;
            const int mantissa = (v >> (exponent + 3)) & 0x0F;
            // Mu-law stores the code inverted: 16384 has exponent 7 and mantissa 0, giving ~0x70 =
            // 0x8F, and silence gives 0xFF.
            s.push_back(char(~(sign | (exponent << 4) | mantissa)));
        }
    return s;
}

// `fmt` is a complete chunk, header included, and must describe the layout of `data`; nothing here
// checks that the two agree.
inline std::string wav(const std::string& fmt, const std::string& data) {
    return sfb::riff(fmt + sfb::chunk("data", data));
}

inline std::string rf64(const std::string& data) {
    // The data chunk header is put together by hand because RF64 sets its 32-bit size to
    // 0xFFFFFFFF, which sends the reader to the 64-bit size in the ds64 chunk.
    return sfb::riff(sfb::ds64_chunk(data.size() + 100, data.size(), kFrames) + sfb::fmt_chunk(1, 2, kRate, 16) +
                         "data" + sfb::le(0xFFFFFFFFu, 4) + data,
                     "RF64");
}

// A null `compression` is passed for plain AIFF, a four-character type for AIFF-C. The caller must
// supply samples in the byte order that type implies, such as little-endian for sowt.
inline std::string aiff(int bits, const char* compression, const std::string& data) {
    return sfb::aiff(2, uint32_t(kFrames), bits, kRate, compression, data);
}

#ifdef TUVO_HAVE_FLAC
inline std::string flac(int bits, double level = kLevel) {
    std::vector<int32_t> s;
    for (size_t i = 0; i < kFrames; ++i)
        for (int ch = 0; ch < 2; ++ch) {
            const double full = std::ldexp(1.0, bits - 1);
            // Same scaling, rounding and cap as int_samples(), so that 16-bit FLAC carries exactly
            // the reference's sample values.
            s.push_back(int32_t(std::llround(std::min(tone(i, ch, level) * full, full - 1))));
        }
    return sfb::make_flac(s, 2, bits, kRate);
}
#endif

// The reference first: 16-bit WAVE. `level` scales the tone of the
// variants whose samples are wider than 16 bits.
inline std::vector<Variant> readable(double level = kLevel) {
    using sfb::fmt_chunk;
    using sfb::fmt_extensible;
    // Entries marked same_bytes or peaks keep the default level whatever the caller passes; only
    // the same_snr ones follow `level`. A test that changes it must pass the same level to
    // source() when measuring them.
    std::vector<Variant> v = {
        {"WAVE 16-bit", "wav", wav(fmt_chunk(1, 2, kRate, 16), int_samples(16, false)), Check::same_bytes},
        {"WAVE EXTENSIBLE 16-bit", "wav", wav(fmt_extensible(2, kRate, 16, 16, 3), int_samples(16, false)),
         Check::same_bytes},
        {"RF64 16-bit", "wav", rf64(int_samples(16, false)), Check::same_bytes},
        {"WAVE 24-bit holding 16 bits", "wav", wav(fmt_chunk(1, 2, kRate, 24), int_samples(16, false, 24)),
         Check::same_bytes},
        {"AIFF 16-bit", "aif", aiff(16, nullptr, int_samples(16, true)), Check::same_bytes},
        {"AIFF-C sowt 16-bit", "aif", aiff(16, "sowt", int_samples(16, false)), Check::same_bytes},
        {"WAVE 24-bit", "wav", wav(fmt_chunk(1, 2, kRate, 24), int_samples(24, false, 0, level)), Check::same_snr},
        {"WAVE 32-bit", "wav", wav(fmt_chunk(1, 2, kRate, 32), int_samples(32, false, 0, level)), Check::same_snr},
        {"WAVE EXTENSIBLE 24-bit", "wav", wav(fmt_extensible(2, kRate, 24, 24, 3), int_samples(24, false, 0, level)),
         Check::same_snr},
        {"WAVE EXTENSIBLE 20 of 24 bits", "wav", wav(fmt_extensible(2, kRate, 24, 20, 3), int_samples(20, false, 24, level)),
         Check::same_snr},
        {"WAVE float 32", "wav", wav(fmt_chunk(3, 2, kRate, 32), float_samples(32, false, level)), Check::same_snr},
        {"WAVE float 64", "wav", wav(fmt_chunk(3, 2, kRate, 64), float_samples(64, false, level)), Check::same_snr},
        {"WAVE EXTENSIBLE float", "wav", wav(fmt_extensible(2, kRate, 32, 32, 3, 3), float_samples(32, false, level)),
         Check::same_snr},
        {"AIFF 24-bit", "aif", aiff(24, nullptr, int_samples(24, true, 0, level)), Check::same_snr},
        {"AIFF 32-bit", "aif", aiff(32, nullptr, int_samples(32, true, 0, level)), Check::same_snr},
        {"AIFF-C sowt 24-bit", "aif", aiff(24, "sowt", int_samples(24, false, 0, level)), Check::same_snr},
        {"AIFF-C in24", "aif", aiff(24, "in24", int_samples(24, true, 0, level)), Check::same_snr},
        {"AIFF-C fl32", "aif", aiff(32, "fl32", float_samples(32, true, level)), Check::same_snr},
        {"AIFF-C fl64", "aif", aiff(64, "fl64", float_samples(64, true, level)), Check::same_snr},
        {"WAVE 8-bit", "wav", wav(fmt_chunk(1, 2, kRate, 8), unsigned8()), Check::peaks},
        {"AIFF 8-bit", "aif", aiff(8, nullptr, int_samples(8, true)), Check::peaks},
        {"WAVE mu-law", "wav", wav(fmt_chunk(7, 2, kRate, 8), mulaw()), Check::peaks},
    };
#ifdef TUVO_HAVE_FLAC
    v.push_back({"FLAC 16-bit", "flac", flac(16), Check::same_bytes});
    v.push_back({"FLAC 24-bit", "flac", flac(24, level), Check::same_snr});
#endif
    return v;
}

struct Refused {
    const char* name;
    const char* extension;
    std::string bytes;
    const char* message;  // after "tuvo: 'PATH' "
};

inline std::vector<Refused> refused() {
    using sfb::fmt_chunk;
    std::string avi = wav(fmt_chunk(1, 2, kRate, 16), std::string(64, '\0'));
    // The form type sits at bytes 8 to 11, after "RIFF" and the size. Replacing four bytes with
    // four leaves the size field and the chunks intact, so the type alone differs from a WAVE
    // file.
    avi.replace(8, 4, "AVI ");
    return {
        {"WAVE 5.1", "wav", wav(sfb::fmt_extensible(6, kRate, 16, 16, 0x3F), std::string(1200, '\0')),
         "has 6 channels; only mono and stereo can be encoded"},
        {"WAVE ADPCM", "wav", wav(fmt_chunk(2, 2, kRate, 4), std::string(64, '\0')), "uses WAVE format tag 0x0002"},
        {"AIFF-C ima4", "aif", aiff(16, "ima4", std::string(68, '\0')), "uses AIFF-C compression type 'ima4'"},
        {"RIFF AVI", "wav", avi, "is a RIFF file of type 'AVI ', not WAVE"},
        {"WAVE at 4294967295 Hz", "wav", wav(fmt_chunk(1, 2, 0xFFFFFFFFu, 16), std::string(64, '\0')),
         "has a sample rate of 4294967295 Hz; only 1000 to 768000 Hz can be encoded"},
        {"FLAC without stream information", "flac", "fLaC" + std::string(30, '\x7F'),
         "is a FLAC file whose stream information cannot be read"},
    };
}

// --- measures ------------------------------------------------------------

using Decoded = tuvo::test::Pcm;

// The tone itself, per channel, on the 16-bit scale.
inline std::vector<float> source(int ch, double level = kLevel) {
    std::vector<float> s(kFrames);
    // Multiplies by 32768, the scale int_samples() uses for 16 bits, but without rounding, so the
    // quantisation of a narrower path counts as noise in snr_db().
    for (size_t i = 0; i < kFrames; ++i) s[i] = float(tone(i, ch, level) * 32768.0);
    return s;
}

// Frequency of the largest Hann-windowed DFT magnitude between 300 and 900
// Hz (1 Hz steps) over the middle of the signal.
inline double peak_hz(const std::vector<float>& x) {
    const size_t n = std::min<size_t>(16384, x.size());
    // Centres the window, keeping the start and end of the decoded signal out of the measure when
    // it is longer than 16384 samples.
    const size_t start = (x.size() - n) / 2;
    double best = -1, arg = 0;
    // The range covers both tones. The input must be at kRate, since the step below turns Hz into
    // radians per sample with it.
    for (double f = 300; f <= 900; f += 1) {
        double re = 0, im = 0;
        const double w = 2 * M_PI * f / kRate;
        for (size_t i = 0; i < n; ++i) {
            // The Hann window fades both ends to near zero, which limits leakage from a tone that
            // does not fit a whole number of periods.
            const double h = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n));
            re += h * x[start + i] * std::cos(w * double(i));
            im += h * x[start + i] * std::sin(w * double(i));
        }
        // Squared magnitudes order the same way as magnitudes, so no root is taken. Silence ties
        // at zero throughout and returns 300, the first frequency tried.
        if (re * re + im * im > best) {
            best = re * re + im * im;
            arg = f;
        }
    }
    return arg;
}

// SNR in dB of dec against ref at the best delay in [lo, hi], away from the edges.
inline double snr_db(const std::vector<float>& ref, const std::vector<float>& dec, int lo, int hi) {
    // `ref` must hold more than 4096 samples, as the subtraction is unsigned. With kFrames the
    // range is 2048 to 20002.
    const size_t from = 2048, to = ref.size() - 2048;
    double best = -1e9;
    for (int d = lo; d <= hi; ++d) {
        double sig = 0, noise = 0;
        for (size_t i = from; i < to; ++i) {
            // A positive delay means `dec` lags `ref`. The signed index lets a negative delay
            // reach before the start.
            const long j = long(i) + d;
            // Positions outside `dec` count as silence, so a decode that is too short lowers the
            // result instead of being skipped.
            const double y = j >= 0 && size_t(j) < dec.size() ? dec[size_t(j)] : 0.0;
            sig += double(ref[i]) * ref[i];
            noise += (ref[i] - y) * (ref[i] - y);
        }
        // The floor on the noise keeps an exact match finite.
        best = std::max(best, 10 * std::log10(sig / std::max(noise, 1e-9)));
    }
    return best;
}

// --- files and the program ------------------------------------------------

using tuvo::test::read_file;
using tuvo::test::write_file;

inline bool exists(const std::string& path) {
    // Succeeds for directories as well as files; any failure of stat() counts as absent.
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Runs a command; its exit status, and what it wrote to stdout and stderr.
inline int run(const std::string& cmd, std::string* output = nullptr) {
    const tuvo::test::CommandResult r = tuvo::test::run_command(cmd + " 2>&1");
    if (output) *output = r.out;
    return r.status;
}

// The samples of a 16-bit WAVE file written by --decode.
inline Decoded read_decoded_wav(const std::string& path) {
    Decoded d;
    tuvo::test::read_wav16(path, d);
    return d;
}

}  // namespace variants
