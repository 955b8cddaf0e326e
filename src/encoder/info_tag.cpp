// VBR info tag: counts frames into a compacting seek table while encoding,
// then builds the "Xing"/"Info" frame with its encoder extension and writes
// it over the placeholder at the start of the finished file.
#include "info_tag.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>

#include "bitstream.h"
#include "config.h"
#include "id3.h"
#include "messages.h"
#include "replaygain.h"

namespace tuvo::enc {

namespace {

// Slicing-by-8 tables: kCrcTables[k][b] is the CRC step of byte b followed by
// k zero bytes, so eight bytes cost eight look-ups and no serial chain per byte.
using CrcTables = std::array<std::array<uint16_t, 256>, 8>;

// Built on the first call and shared afterwards; the language runs the initialiser of a local
// static once, even with concurrent callers.
const CrcTables& crc_tables() {
    static const CrcTables tables = [] {
        CrcTables t{};
        for (int i = 0; i < 256; ++i) {
            uint16_t c = static_cast<uint16_t>(i);
            for (int b = 0; b < 8; ++b)
                c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
            t[0][static_cast<size_t>(i)] = c;
        }
        for (size_t k = 1; k < t.size(); ++k)
            for (size_t i = 0; i < 256; ++i) {
                // Feeding one more zero byte to the state in the previous table gives the state
                // for k zero bytes, so table k needs table k-1 complete.
                const uint16_t prev = t[k - 1][i];
                t[k][i] = static_cast<uint16_t>((prev >> 8) ^ t[0][prev & 0xFF]);
            }
        return t;
    }();
    return tables;
}

void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

void put_be16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

int vbr_method(int rate_mode) {
    switch (rate_mode) {
    case 0: return 1;
    case 1: return 5;
    case 2: return 3;
    case 3: return 2;
    case 4: return 4;
    case 6: return 3;
    default: return 0;
    }
}

// The codes must fit three bits, because vbr_tag_build packs them into bits 2 to 4 of a shared
// byte; 7 stands for an unlisted mode.
int stereo_code(const EncoderConfig& cfg) {
    switch (cfg.mode) {
        case kStereo: return 1;
        case kJointStereo: return cfg.ms_forced ? 4 : 3;
        case kDualChannel: return 2;
        case kMono: return 0;
        default: return 7;
    }
}

// One matching condition is enough to set the flag. A disabled reservoir counts only below 320
// kbit/s.
bool unwise_settings(const EncoderConfig& cfg) {
    return cfg.short_block_policy == 2 || cfg.short_block_policy == 3 ||
           (cfg.lowpass_hz == -1 && cfg.highpass_hz == -1) || cfg.scale_l != cfg.scale_r ||
           (cfg.no_reservoir && cfg.bitrate_kbps < 320) || cfg.ath_disabled || cfg.ath_exclusive ||
           cfg.ath_formula == 0 || cfg.input_rate <= 32000;
}

int source_rate_code(int rate) {
    if (rate <= 32000) return 0;
    if (rate < 48000) return 1;
    if (rate == 48000) return 2;
    return 3;
}

// Offset of the magic: header plus side information, without the CRC word.
int tag_offset(const EncoderConfig& cfg) { return cfg.side_info_bytes - (cfg.crc_enabled ? 2 : 0); }

}  // namespace

// The state passes in and out, so a stream may be fed in pieces of any length with the same result
// as one call; a length of 0 returns crc unchanged.
uint16_t crc16_reflected_update(uint16_t crc, const uint8_t* bytes, std::size_t len) {
    const CrcTables& t = crc_tables();
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t w;
        std::memcpy(&w, bytes + i, sizeof w);
        // The look-ups below expect the first message byte in the low bits of w.
        if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
        // The 16-bit state folds into the first two bytes only. The first byte then uses t[7]
        // because seven more bytes follow it in the block, and the last uses t[0].
        w ^= crc;
        crc = static_cast<uint16_t>(t[7][w & 0xFF] ^ t[6][(w >> 8) & 0xFF] ^ t[5][(w >> 16) & 0xFF] ^
                                    t[4][(w >> 24) & 0xFF] ^ t[3][(w >> 32) & 0xFF] ^ t[2][(w >> 40) & 0xFF] ^
                                    t[1][(w >> 48) & 0xFF] ^ t[0][w >> 56]);
    }
    for (; i < len; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ t[0][(crc ^ bytes[i]) & 0xFF]);
    return crc;
}

void music_crc_update(VbrSeekTable& seek, const uint8_t* bytes, std::size_t len) {
    seek.music_crc = crc16_reflected_update(seek.music_crc, bytes, len);
}

uint16_t replaygain_field(int gain_tenths_db) {
    // The limit of 510 keeps the magnitude within nine bits, clear of the sign at 0x200. A gain of
    // -45 gives 0x2C00 | 0x200 | 0x2D = 0x2E2D.
    const int g = std::clamp(gain_tenths_db, -510, 510);
    uint16_t v = (1u << 13) | (3u << 10);  // radio gain, set automatically
    if (g < 0) v |= 0x200;
    v |= static_cast<uint16_t>(std::abs(g) & 0x1FF);
    return v;
}

// vbr_tag_init sizes the frame from this rate and vbr_tag_build writes its index into the header,
// so both must get the same value or the header would announce another length.
int vbr_tag_bitrate(const EncoderConfig& cfg) {
    if (cfg.rate_mode == kCbr) return cfg.bitrate_kbps;
    if (cfg.version == 1) return 128;
    return cfg.output_rate < 16000 ? 32 : 64;
}

TagStart vbr_tag_init(const EncoderConfig& cfg, VbrSeekTable& seek, BitBuffer& bs) {
    seek.frame_count = 0;
    seek.music_crc = 0;  // each file of a gapless sequence has its own
    const int kbps = vbr_tag_bitrate(cfg);
    // The division drops the fraction, giving a frame without padding slot: version 1 at 128
    // kbit/s and 44100 Hz gives 18432000 / 44100 = 417 bytes. A rate of 0 gives size 0, which the
    // next test rejects.
    seek.info_frame_size = cfg.output_rate > 0 ? (cfg.version == 1 ? 2 : 1) * 72000 * kbps / cfg.output_rate : 0;
    if (seek.info_frame_size < cfg.side_info_bytes + kTagExtensionBytes || seek.info_frame_size > kMaxFrameBytes)
        return TagStart::does_not_fit;
    // These zeros hold the place that vbr_tag_write later overwrites with exactly as many bytes.
    for (int i = 0; i < seek.info_frame_size; ++i) bitbuf_put_raw_byte(bs, 0);
    seek.stride = 1;
    seek.stored_count = 0;
    seek.rate_sum = 0;
    seek.since_stored = 0;
    // Old entries may stay from an earlier file, since readers look only below stored_count, which
    // is 0 again.
    if (seek.stored_sums.empty()) {
        try {
            seek.stored_sums.assign(kSeekTableCapacity, 0);
        } catch (const std::bad_alloc&) {
            report_error(cfg, "Error: can't allocate VbrFrames buffer\n");
            // With capacity 0, vbr_seek_table_add keeps counting but never indexes the empty
            // vector.
            seek.capacity = 0;
            return TagStart::no_memory;
        }
    }
    seek.capacity = kSeekTableCapacity;
    return TagStart::reserved;
}

void vbr_seek_table_add(const EncoderConfig& cfg, VbrSeekTable& seek, int bitrate_index) {
    const int kbps = bitrate_kbps_at(cfg.version, bitrate_index);
    if (kbps > 0) seek.rate_sum += kbps;
    seek.since_stored++;
    if (seek.since_stored >= seek.stride && seek.stored_count < seek.capacity) {
        // Entries are running totals, not the rates of single frames, which is what lets the table
        // be thinned without losing any frame's share.
        seek.stored_sums[seek.stored_count++] = seek.rate_sum;
        seek.since_stored = 0;
        // Keeping the odd entries keeps the total at the end of each pair, so entry n still covers
        // (n + 1) * stride frames. After 400 frames, entries 1, 3 .. 399 move to 0 .. 199, stride
        // becomes 2 and the next entry is stored at frame 402.
        if (seek.stored_count == seek.capacity) {
            for (int i = 1; i < seek.capacity; i += 2) seek.stored_sums[i / 2] = seek.stored_sums[i];
            seek.stride *= 2;
            seek.stored_count /= 2;
        }
    }
    seek.frame_count++;
}

int vbr_tag_build(const InfoTagFacts& facts, const uint8_t first_header[4], uint32_t file_length, uint32_t id3v2_length,
                  uint8_t* frame) {
    const EncoderConfig& cfg = facts.cfg;
    const VbrSeekTable& seek = facts.seek;
    const int size = seek.info_frame_size;
    const int t = tag_offset(cfg);

    int tag_index = 0;
    if (!cfg.freeformat) {
        tag_index = bitrate_to_index(vbr_tag_bitrate(cfg), cfg.version, cfg.output_rate);
        if (tag_index < 0) tag_index = 0;
    }
    frame[0] = 0xFF;
    // Sync bits and the protection bit come from the audio frame; the version bit and the Layer
    // III code are set afresh.
    frame[1] = static_cast<uint8_t>((first_header[1] & 0xF1) | (cfg.version == 1 ? 0x08 : 0x00) | 0x02);
    // The mask 0x0D keeps the sampling rate and private bits but clears the padding bit, because
    // the frame size was computed without a padding slot.
    frame[2] = static_cast<uint8_t>((tag_index << 4) | (first_header[2] & 0x0D));
    frame[3] = first_header[3];

    uint8_t toc[100] = {};
    // Free format gets a straight line instead of measured positions, for example 127 at 50
    // percent.
    if (cfg.freeformat) {
        for (int i = 1; i < 100; ++i) toc[i] = static_cast<uint8_t>(255 * i / 100);
    } else if (seek.stored_count > 0 && seek.rate_sum > 0) {
        for (int i = 1; i < 100; ++i) {
            // With 250 equal frames of 128 and stride 1, i = 25 gives j = 62, whose total is 63 *
            // 128 = 8064; 256 * 8064 / 32000 gives 64. An entry equal to rate_sum would give 256,
            // hence the limit of 255.
            const int j = static_cast<int>(std::floor(static_cast<float>(i) * 0.01f * static_cast<float>(seek.stored_count)));
            const int k = std::clamp(j, 0, seek.stored_count - 1);
            const int v = static_cast<int>(256.0 * seek.stored_sums[k] / seek.rate_sum);
            toc[i] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        }
    }

    std::memcpy(frame + t, cfg.rate_mode == kCbr ? "Info" : "Xing", 4);
    // All four optional fields follow: frame count, byte count, seek table and quality, the last
    // being the first word of the extension.
    put_be32(frame + t + 4, 0x0F);
    put_be32(frame + t + 8, static_cast<uint32_t>(seek.frame_count));
    put_be32(frame + t + 12, file_length);
    std::memcpy(frame + t + 16, toc, 100);
    // Must come after the header edits and before the tag CRC at the end, which covers these bytes
    // too.
    if (cfg.crc_enabled) frame_crc_store(frame, cfg.side_info_bytes);

    // Encoder extension.
    uint8_t* x = frame + t + 116;
    // Quality 3 at VBR level 2 gives 77; the floor of 0 stops a negative value from wrapping to a
    // huge unsigned one.
    put_be32(x, static_cast<uint32_t>(std::max(0, 100 - cfg.quality - 10 * cfg.vbr_level)));
    // Copies nine bytes without looking for a terminator, so the version text must supply at least
    // that many.
    std::memcpy(x + 4, enc_get_tag_version(), 9);
    x[13] = static_cast<uint8_t>(vbr_method(cfg.rate_mode) & 0x0F);
    // Units of 100 Hz, rounded: 16000 is stored as 160, and -1 as 0.
    x[14] = static_cast<uint8_t>(std::clamp(static_cast<int>(cfg.lowpass_hz * 0.01 + 0.5), 0, 255));
    uint32_t peak = 0;
    // Fixed point with 23 fraction bits: a peak of 32767 is stored as 0x800000.
    if (cfg.peak_search_on) peak = static_cast<uint32_t>(std::fabs(facts.rg.peak_sample) * 8388608.0 / 32767.0 + 0.5);
    put_be32(x + 15, peak);
    put_be16(x + 19, cfg.replaygain_on ? replaygain_field(facts.rg.radio_gain) : 0);
    put_be16(x + 21, 0);
    int flags = (cfg.ath_formula & 0x0F) | ((cfg.kp_tuning_bits & 1) << 4) | (((cfg.kp_tuning_bits >> 1) & 1) << 5);
    // In a sequence of three files the first gets 0x40, the middle one both bits and the last
    // 0x80.
    if (seek.gapless_count > 0) {
        if (seek.gapless_index < seek.gapless_count - 1) flags |= 0x40;
        if (seek.gapless_index > 0) flags |= 0x80;
    }
    x[23] = static_cast<uint8_t>(flags);
    int kbps = cfg.rate_mode == kCbr   ? cfg.bitrate_kbps
               : cfg.rate_mode == kAbr ? cfg.abr_target_kbps
                                       : cfg.min_bitrate_kbps;
    // One byte only, so 320 kbit/s is stored as 255.
    x[24] = static_cast<uint8_t>(std::clamp(kbps, 0, 255));
    const int delay = std::clamp(cfg.coding_delay, 0, 4095);
    const int padding = std::clamp(facts.flush_padding, 0, 4095);
    // Two 12-bit values share three bytes: delay 576 (0x240) and padding 1152 (0x480) become 24 04
    // 80 in hex.
    x[25] = static_cast<uint8_t>(delay >> 4);
    x[26] = static_cast<uint8_t>(((delay & 0x0F) << 4) | (padding >> 8));
    x[27] = static_cast<uint8_t>(padding & 0xFF);
    x[28] = static_cast<uint8_t>((cfg.noise_shaping & 3) | ((stereo_code(cfg) & 7) << 2) |
                                 (unwise_settings(cfg) ? 0x20 : 0) | (source_rate_code(cfg.input_rate) << 6));
    x[29] = 0;
    put_be16(x + 30, static_cast<uint32_t>(cfg.preset) & 0xFFFF);
    // Leaves out both ID3 tags but still includes this tag frame. Signed 64-bit arithmetic lets a
    // negative result be caught below.
    int64_t music_length = static_cast<int64_t>(file_length) - id3v2_length - (facts.id3v1_due ? 128 : 0);
    put_be32(x + 32, static_cast<uint32_t>(std::max<int64_t>(0, music_length)));
    put_be16(x + 36, seek.music_crc);
    // Has to be last: it covers every byte from the frame start up to its own position at t + 154,
    // the music CRC included.
    put_be16(x + 38, crc16_reflected_update(0, frame, static_cast<std::size_t>(t + 154)));
    return size;
}

int vbr_tag_write(const InfoTagFacts& facts, std::FILE* file) {
    if (file == nullptr) return -1;
    const VbrSeekTable& seek = facts.seek;
    // No stored entry means no frame was counted since the reset, so the file is left alone.
    if (seek.stored_count == 0) return -1;
    const int size = seek.info_frame_size;
    if (size <= 0 || size > kMaxFrameBytes || tag_offset(facts.cfg) + kTagExtensionBytes > size) return -1;

    if (std::fseek(file, 0, SEEK_END) != 0) return -1;
    const long length = std::ftell(file);
    if (length <= 0) return -1;

    uint8_t head[10];
    if (std::fseek(file, 0, SEEK_SET) != 0 || std::fread(head, 1, 10, file) != 10) return -1;
    long id3v2_length = 0;
    // The ID3v2 size has seven bits per byte and excludes its own ten-byte header: bytes 0, 0, 8,
    // 0 mean 1024, so the audio starts at 1034.
    if (std::memcmp(head, "ID3", 3) == 0)
        id3v2_length = 10 + (((head[6] & 0x7F) << 21) | ((head[7] & 0x7F) << 14) | ((head[8] & 0x7F) << 7) |
                             (head[9] & 0x7F));

    uint8_t first_header[4];
    // The first audio frame lies right behind the placeholder. The file must therefore be open for
    // reading as well as writing, and one without audio frames fails here, before anything is
    // changed.
    if (std::fseek(file, id3v2_length + size, SEEK_SET) != 0 || std::fread(first_header, 1, 4, file) != 4)
        return -1;

    std::array<uint8_t, kMaxFrameBytes> frame{};
    vbr_tag_build(facts, first_header, static_cast<uint32_t>(length), static_cast<uint32_t>(id3v2_length),
                  frame.data());

    // This seek is also what C requires between reading and writing the same stream.
    if (std::fseek(file, id3v2_length, SEEK_SET) != 0) return -1;
    if (std::fwrite(frame.data(), 1, static_cast<size_t>(size), file) != static_cast<size_t>(size)) return -1;
    // Flushing brings out write errors still held in the buffer. The file position is left just
    // behind the tag frame, not at the end.
    return std::fflush(file) == 0 ? 0 : -1;
}

}  // namespace tuvo::enc
