/*
 * Reads blocks of uncompressed, A-law, mu-law or float samples and converts them to the two forms
 * the encoder takes: left-justified 32-bit integers, or floats on the 16-bit scale.
 * settle_channels must run before reading when the file's channel count can differ from the
 * encoded one; it fixes rd.pcm, the downmix gains and float_samples, which read_pcm_block then
 * follows. Plain mono and stereo layouts go through converters specialised at compile time, the
 * others sample by sample.
 */
#include "frontend/readers/pcm.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>

#include "frontend/readers/byte_source.h"
#include "frontend/sound_in.h"

namespace tuvo::fe {

namespace {

int32_t left_justify(const uint8_t* p, int bytes, bool big_endian) {
    uint32_t v = 0;
    switch (bytes) {
        case 1:
            // Eight-bit samples are stored unsigned, so flipping the top bit makes them signed.
            // The fill of 0x7F centres the value in its 16-bit step: 0x80 becomes 127, 0x00
            // becomes -32641 and 0xFF becomes 32639.
            v = (uint32_t(p[0] ^ 0x80) << 24) | 0x007F0000u;
            break;
        case 2:
            v = big_endian ? (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16)
                           : (uint32_t(p[1]) << 24) | (uint32_t(p[0]) << 16);
            break;
        case 3:
            v = big_endian ? (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8)
                           : (uint32_t(p[2]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[0]) << 8);
            break;
        default:
            v = big_endian ? load_u32be(p) : load_u32le(p);
            break;
    }
    return int32_t(v);
}

// After the XOR a set top bit means positive. 0xD5 turns into 0x80 and gives 8, the smallest step;
// 0xAA turns into 0xFF and gives (248 + 256) << 6 = 32256.
int16_t alaw_to_linear(uint8_t a) {
    a ^= 0x55;
    const int exponent = (a >> 4) & 7;
    int magnitude = ((a & 0x0F) << 4) + 8;
    if (exponent > 0) magnitude = (magnitude + 0x100) << (exponent - 1);
    return int16_t((a & 0x80) ? magnitude : -magnitude);
}

// After the inversion a set top bit means negative, the reverse of A-law. The bias 0x84 is added
// before the shift and taken off after it: 0xFF gives 0, and 0x00 gives -((252 << 7) - 132) =
// -32124.
int16_t ulaw_to_linear(uint8_t u) {
    u = uint8_t(~u);
    const int exponent = (u >> 4) & 7;
    const int magnitude = ((((u & 0x0F) << 3) + 0x84) << exponent) - 0x84;
    return int16_t((u & 0x80) ? -magnitude : magnitude);
}

// One stored sample as a left-justified 32-bit value (integer codings).
int32_t integer_sample(const PcmLayout& l, const uint8_t* p, int bytes, uint32_t keep_mask) {
    switch (l.coding) {
        case SampleCoding::signed8: {
            // left_justify expects unsigned bytes and flips the top bit itself, so it is flipped
            // here first and the two cancel out.
            const uint8_t offset = uint8_t(p[0] ^ 0x80);
            return left_justify(&offset, 1, l.big_endian);
        }
        case SampleCoding::alaw: return int32_t(uint32_t(uint16_t(alaw_to_linear(p[0]))) << 16);
        case SampleCoding::ulaw: return int32_t(uint32_t(uint16_t(ulaw_to_linear(p[0]))) << 16);
        default: return int32_t(uint32_t(left_justify(p, bytes, l.big_endian)) & keep_mask);
    }
}

template <int Bytes, bool BigEndian>
double stored_float(const uint8_t* p) {
    uint8_t b[Bytes];
    // The copy below takes the host's floats to be little-endian. Going through a byte array also
    // avoids reading p at an unaligned address.
    for (int i = 0; i < Bytes; ++i) b[i] = BigEndian ? p[Bytes - 1 - i] : p[i];  // to little-endian order
    if constexpr (Bytes == 4) {
        float f;
        std::memcpy(&f, b, 4);
        return f;
    } else {
        double d;
        std::memcpy(&d, b, 8);
        return d;
    }
}

double float_sample(const PcmLayout& l, const uint8_t* p) {
    // Any width other than 32 is read as 64 bits, so width_supported must have passed the layout
    // first.
    if (l.bits == 32) return l.big_endian ? stored_float<4, true>(p) : stored_float<4, false>(p);
    return l.big_endian ? stored_float<8, true>(p) : stored_float<8, false>(p);
}

// A float sample on the 16-bit scale, as the encoder takes it.
double scaled_float(const FrontEndOptions& opt, SoundReader& rd, double v) {
    // The check comes after the scaling, so a double that overflows in the multiplication is
    // silenced too.
    return finite_or_silence(opt, rd, v * 32768.0);
}

int bytes_per_sample(const PcmLayout& l) { return (l.bits + 7) / 8; }

// The count in the file, not the encoded one: a 5.1 file mixed to stereo has 6 here while
// channel_count is 2. Sizes and strides in bytes must use this one.
int stored_channels(const SoundReader& rd) { return rd.pcm.file_channels > 0 ? rd.pcm.file_channels : rd.channel_count; }

// Samples per channel to read next: a frame, or what is left of an exact count.
int block_length(const SoundReader& rd, int frame_samples) {
    if (!rd.count_exactly || rd.sample_count == 0) return frame_samples;
    // With 2500 samples in all, 2304 read and frames of 1152, 196 are left. The min keeps the
    // subtraction from wrapping if more was read than counted; once all is read the result is 0,
    // which ends the input.
    const uint64_t remaining = rd.sample_count - std::min(rd.sample_count, rd.samples_read);
    return remaining < uint64_t(frame_samples) ? int(remaining) : frame_samples;
}

// A block of one integer layout, the layout fixed at compile time: deciding it
// per sample cost more than the conversion.
template <int Bytes, bool BigEndian, int Channels>
void unpack_integers(const uint8_t* p, int n, uint32_t keep_mask, const SampleTarget& out) {
    int32_t* const left = out.ints[0];
    // In mono this is the same pointer as left, and it is not written through.
    int32_t* const right = out.ints[Channels - 1];
    for (int i = 0; i < n; ++i, p += Bytes * Channels) {
        left[i] = int32_t(uint32_t(left_justify(p, Bytes, BigEndian)) & keep_mask);
        if constexpr (Channels == 2)
            right[i] = int32_t(uint32_t(left_justify(p + Bytes, Bytes, BigEndian)) & keep_mask);
    }
}

using IntegerUnpacker = void (*)(const uint8_t* p, int n, uint32_t keep_mask, const SampleTarget& out);

template <bool BigEndian, int Channels>
IntegerUnpacker unpacker_of_width(int bytes) {
    switch (bytes) {
        case 1: return unpack_integers<1, BigEndian, Channels>;
        case 2: return unpack_integers<2, BigEndian, Channels>;
        case 3: return unpack_integers<3, BigEndian, Channels>;
        case 4: return unpack_integers<4, BigEndian, Channels>;
        default: return nullptr;
    }
}

// The block converter of plain integer samples in one or two channels; null
// for the other codings, which go sample by sample.
IntegerUnpacker integer_unpacker(const PcmLayout& l, int bytes, int channels) {
    // The codings turned away here need integer_sample, which knows their conversions.
    if (l.coding != SampleCoding::integer) return nullptr;
    if (channels == 1) return l.big_endian ? unpacker_of_width<true, 1>(bytes) : unpacker_of_width<false, 1>(bytes);
    if (channels == 2) return l.big_endian ? unpacker_of_width<true, 2>(bytes) : unpacker_of_width<false, 2>(bytes);
    return nullptr;
}

// The same for float samples in one or two channels, not mixed.
template <int Bytes, bool BigEndian, int Channels>
void unpack_floats(const FrontEndOptions& opt, SoundReader& rd, const uint8_t* p, int n, const SampleTarget& out) {
    float* const left = out.floats[0];
    float* const right = out.floats[Channels - 1];
    for (int i = 0; i < n; ++i, p += Bytes * Channels) {
        left[i] = float(scaled_float(opt, rd, stored_float<Bytes, BigEndian>(p)));
        if constexpr (Channels == 2) right[i] = float(scaled_float(opt, rd, stored_float<Bytes, BigEndian>(p + Bytes)));
    }
}

using FloatUnpacker = void (*)(const FrontEndOptions& opt, SoundReader& rd, const uint8_t* p, int n,
                               const SampleTarget& out);

template <int Channels>
FloatUnpacker float_unpacker_of(const PcmLayout& l) {
    if (l.bits == 32) return l.big_endian ? unpack_floats<4, true, Channels> : unpack_floats<4, false, Channels>;
    return l.big_endian ? unpack_floats<8, true, Channels> : unpack_floats<8, false, Channels>;
}

FloatUnpacker float_unpacker(const PcmLayout& l, int channels) {
    // Mixing needs all channels of one instant together, so such layouts take the general loop of
    // read_pcm_block.
    if (l.coding != SampleCoding::floating || !l.downmix.empty()) return nullptr;
    if (channels == 1) return float_unpacker_of<1>(l);
    if (channels == 2) return float_unpacker_of<2>(l);
    return nullptr;
}

// The converters choose by width without a case for other sizes, so this test must come before
// them.
bool width_supported(const PcmLayout& l) {
    if (l.coding == SampleCoding::floating) return l.bits == 32 || l.bits == 64;
    return l.bits == 8 || l.bits == 16 || l.bits == 24 || l.bits == 32;
}

// --- Speaker positions and the downmix to stereo (ITU-R BS.775: centre and
// surround channels at -3 dB into both sides, the LFE left out).
constexpr float kMinus3dB = 0.70710678f;
// What one speaker adds to each side at full level. A front centre sample of 1000 adds about 707
// to left and to right.
struct SpeakerGains {
    float left, right;
};
// By WAVE speaker mask bit: FL FR FC LFE BL BR FLC FRC BC SL SR TC TFL TFC TFR TBL TBC TBR.
constexpr SpeakerGains kSpeakerGains[] = {
    {1, 0},          {0, 1},          {kMinus3dB, kMinus3dB}, {0, 0},
    {kMinus3dB, 0},  {0, kMinus3dB},  {1, 0},                 {0, 1},
    {0.5f, 0.5f},    {kMinus3dB, 0},  {0, kMinus3dB},         {0.5f, 0.5f},
    {kMinus3dB, 0},  {0.5f, 0.5f},    {0, kMinus3dB},         {0.5f, 0},
    {0.35355339f, 0.35355339f},       {0, 0.5f},
};
constexpr unsigned kSpeakerPositions = sizeof kSpeakerGains / sizeof kSpeakerGains[0];
// Ties the table to the values array in read_pcm_block: a layout whose channels all have a
// position cannot overrun that array.
static_assert(kSpeakerPositions == kMaxStoredChannels);

std::vector<float> downmix_gains(const std::vector<uint8_t>& positions) {
    const size_t n = positions.size();
    // The left gains of all channels come first, then the right ones, which is the order
    // mix_to_stereo indexes. They are not scaled down, so loud channels can add up to more than
    // full scale.
    std::vector<float> g(2 * n, 0.0f);
    for (size_t ch = 0; ch < n; ++ch) {
        g[ch] = kSpeakerGains[positions[ch]].left;
        g[n + ch] = kSpeakerGains[positions[ch]].right;
    }
    return g;
}

}  // namespace

double finite_or_silence(const FrontEndOptions& opt, SoundReader& rd, double v) {
    if (std::isfinite(v)) return v;
    if (!rd.warned_nonfinite && info_allowed(opt))
        std::fprintf(stderr, "Warning: the input holds samples that are not numbers (NaN or infinite); "
                             "they are encoded as silence\n");
    // Set even when the message is suppressed; the warning appears at most once per input.
    rd.warned_nonfinite = true;
    return 0.0;
}

void input_error(const std::string& path, const char* format, ...) {
    // The path is printed by its own call, so a percent sign in it is not taken for a format.
    std::fprintf(stderr, "tuvo: '%s' ", path.c_str());
    std::va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

// Mask 0x33 with four channels gives 0, 1, 4, 5; mask 0x3 with four gives 0, 1, 2, 3, the last two
// by order. If the positions run out, the result is shorter than channels, which settle_channels
// takes as impossible to mix.
std::vector<uint8_t> speaker_positions(unsigned channels, uint32_t mask) {
    std::vector<uint8_t> positions;
    unsigned bit = 0;
    for (unsigned ch = 0; ch < channels && bit < kSpeakerPositions; ++ch, ++bit) {
        // Channels the mask does not place take the next positions in order.
        while (bit < kSpeakerPositions && (mask >> bit) != 0 && !(mask & (1u << bit))) ++bit;
        if (bit < kSpeakerPositions) positions.push_back(uint8_t(bit));
    }
    return positions;
}

int settle_channels(const FrontEndOptions& opt, SoundReader& rd, const std::string& path, unsigned channels,
                    const std::vector<uint8_t>& positions) {
    rd.pcm.file_channels = int(channels);
    // Gains from an earlier call must not survive, since a nonempty downmix alone turns mixing on.
    rd.pcm.downmix.clear();
    if (channels == 1 || channels == 2) {
        rd.channel_count = int(channels);
        return 0;
    }
    if (channels > 2 && opt.downmix && positions.size() == channels) {
        rd.pcm.downmix = downmix_gains(positions);
        rd.channel_count = 2;
        // Mixed samples are written to out.floats, so the reader must be switched to float output
        // whatever the file's coding.
        rd.float_samples = true;
        return 0;
    }
    input_error(path, "has %u channels; only mono and stereo can be encoded%s", channels,
                channels > 2 && positions.size() == channels ? " (--downmix mixes them to stereo)" : "");
    return -1;
}

void mix_to_stereo(const std::vector<float>& gains, int channels, const double* values, float* left, float* right) {
    double l = 0.0, r = 0.0;
    for (int ch = 0; ch < channels; ++ch) {
        l += values[ch] * gains[size_t(ch)];
        r += values[ch] * gains[size_t(channels + ch)];
    }
    *left = float(l);
    *right = float(r);
}

uint64_t frames_in(const SoundReader& rd, uint64_t bytes) {
    const uint64_t block = uint64_t(stored_channels(rd)) * uint64_t(bytes_per_sample(rd.pcm));
    // An incomplete last group is dropped: at six channels of 24 bits a group is 18 bytes, and 100
    // bytes hold 5.
    return block ? bytes / block : 0;
}

// Returns the samples per channel delivered, 0 at the end of the input, or -1 after reporting an
// error. frame_samples must not exceed kMaxFrameSamples, for which the buffer is sized.
int read_pcm_block(const FrontEndOptions& opt, SoundReader& rd, int frame_samples, const SampleTarget& out) {
    const PcmLayout& l = rd.pcm;
    if (!width_supported(l)) {
        std::fprintf(stderr, "Only 8, 16, 24 and 32 bit input files supported \n");
        return -1;
    }
    const int count = block_length(rd, frame_samples);
    const int c = stored_channels(rd);
    const int bytes = bytes_per_sample(l);
    const size_t want = size_t(count) * size_t(c) * size_t(bytes);
    // Sized for the largest frame rather than this one, so the buffer does not grow again with
    // later blocks of the same layout.
    const size_t room = size_t(kMaxFrameSamples) * size_t(std::max(c, 2)) * size_t(std::max(bytes, 4));
    if (rd.pcm_buf.size() < room) rd.pcm_buf.resize(room);
    const size_t got = want ? src_read(rd, rd.pcm_buf.data(), want) : 0;
    if (std::ferror(rd.stream)) {
        std::fprintf(stderr, "Error reading input file\n");
        return -1;
    }
    // Whole groups only: 1003 bytes of 16-bit stereo give 250 samples per channel, and the last 3
    // bytes are ignored.
    const int n = int(got / size_t(bytes) / size_t(c));
    const uint8_t* p = rd.pcm_buf.data();
    // Clears stored bits below the valid ones: 20 valid bits in a 24-bit sample give the mask
    // 0xFFFFF000.
    const uint32_t keep_mask =
        l.valid_bits > 0 && l.valid_bits < l.bits ? ~uint32_t(0) << (32 - l.valid_bits) : ~uint32_t(0);
    const bool mixing = !l.downmix.empty();
    // No mixing can be due here, because settle_channels sets float_samples whenever it sets
    // gains.
    if (!rd.float_samples) {
        if (const IntegerUnpacker unpack = integer_unpacker(l, bytes, c)) {
            unpack(p, n, keep_mask, out);
            return n;
        }
        for (int i = 0; i < n; ++i)
            for (int ch = 0; ch < c; ++ch, p += bytes) out.ints[ch][i] = integer_sample(l, p, bytes, keep_mask);
        return n;
    }
    if (const FloatUnpacker unpack = float_unpacker(l, c)) {
        unpack(opt, rd, p, n, out);
        return n;
    }
    double values[kMaxStoredChannels];
    for (int i = 0; i < n; ++i) {
        // Integers come left-justified, and dividing by 65536 brings them to the same 16-bit scale
        // as scaled_float: 0x40000000 becomes 16384.
        for (int ch = 0; ch < c; ++ch, p += bytes)
            values[ch] = l.coding == SampleCoding::floating
                             ? scaled_float(opt, rd, float_sample(l, p))
                             : finite_or_silence(opt, rd, integer_sample(l, p, bytes, keep_mask) * (1.0 / 65536.0));
        if (mixing) mix_to_stereo(l.downmix, c, values, &out.floats[0][i], &out.floats[1][i]);
        else
            for (int ch = 0; ch < c; ++ch) out.floats[ch][i] = float(values[ch]);
    }
    return n;
}

}  // namespace tuvo::fe
