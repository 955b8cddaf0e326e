/*
 * Parses Layer III streams without decoding audio. walk_frames steps from header to header by
 * computed frame length and stops at the first inconsistency, leaving its text in the result. The
 * frames it accepts then serve average_kbps, read_side_info and check_reservoir, which need the
 * same bytes again because a frame record holds just an offset and header values. Bit fields are
 * read strictly in stream order, so skipped fields still have to be consumed.
 */
#include "support/mp3_stream.h"

#include <cstring>

namespace tuvo::test {

namespace {

// Indexed by the header's four bitrate bits: 0 is free format, and 15 is refused by read_header
// before the lookup.
const int kKbpsMpeg1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, -1};
const int kKbpsMpeg2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1};
const int kMpeg1Rates[3] = {44100, 48000, 32000};

// Most significant bit first, from a byte position.
class Bits {
public:
    Bits(const uint8_t* data, size_t byte) : d_(data), pos_(8 * byte) {}
    int get(int n) {
        int v = 0;
        // Bit 0 is the top bit of a byte: position 10 is byte 1, shifted right by 5.
        for (int i = 0; i < n; ++i, ++pos_) v = (v << 1) | ((d_[pos_ / 8] >> (7 - pos_ % 8)) & 1);
        return v;
    }

private:
    const uint8_t* d_;
    size_t pos_;
};

GranuleSide read_granule(Bits& b, int version) {
    GranuleSide g;
    g.part2_3_length = b.get(12);
    g.big_values = b.get(9);
    g.global_gain = b.get(8);
    g.scalefac_compress = b.get(version == 1 ? 4 : 9);
    g.window_switching = b.get(1) != 0;
    // Both branches consume 22 bits, so a granule has a fixed size: 59 bits for MPEG-1 and 63
    // otherwise.
    if (g.window_switching) {
        g.block_type = b.get(2);
        g.mixed_block = b.get(1) != 0;
        b.get(2 * 5 + 3 * 3);  // table selects, subblock gains
    } else {
        b.get(3 * 5 + 4 + 3);  // table selects, region counts
    }
    b.get(version == 1 ? 3 : 2);  // preflag (MPEG-1 only), scalefac_scale, count1 table
    return g;
}

std::string frame_error(size_t index, const std::string& what) {
    return "frame " + std::to_string(index) + ": " + what;
}

}  // namespace

int Mp3Frame::side_info_bytes() const {
    if (version == 1) return channels() == 2 ? 32 : 17;
    return channels() == 2 ? 17 : 9;
}

// A 417-byte MPEG-1 stereo frame without CRC leaves 417 - 4 - 32 = 381 bytes; a negative result
// means the frame cannot hold its own side information.
int Mp3Frame::main_data_bytes() const { return bytes - 4 - (crc ? 2 : 0) - side_info_bytes(); }

std::vector<Mp3Frame> Mp3Stream::audio() const {
    std::vector<Mp3Frame> a;
    for (const Mp3Frame& f : frames)
        if (!f.info_tag) a.push_back(f);
    return a;
}

size_t id3v2_size(const uint8_t* d, size_t size) {
    if (size < 10 || std::memcmp(d, "ID3", 3) != 0) return 0;
    // The size is stored in four 7-bit groups and leaves out the 10-byte tag header: bytes 0, 0,
    // 2, 1 give 257, so 267 in all.
    return 10 + ((d[6] & 0x7f) << 21 | (d[7] & 0x7f) << 14 | (d[8] & 0x7f) << 7 | (d[9] & 0x7f));
}

bool is_frame_sync(const uint8_t* h) { return h[0] == 0xff && (h[1] & 0xe0) == 0xe0; }

bool starts_with_frame_sync(const std::string& bytes) {
    return bytes.size() >= 4 && is_frame_sync(reinterpret_cast<const uint8_t*>(bytes.data()));
}

int frame_length(int version, int kbps, int rate, int padding) {
    // The division must truncate before padding is added: MPEG-1 at 128 kbps and 44100 Hz gives
    // 417 bytes, or 418 with padding.
    return (version == 1 ? 144000 : 72000) * kbps / rate + padding;
}

std::optional<Mp3Frame> read_header(const uint8_t* d, size_t offset) {
    const uint8_t* h = d + offset;
    const int ver_bits = (h[1] >> 3) & 3;
    const int layer = (h[1] >> 1) & 3;
    const int idx = h[2] >> 4;
    const int sr = (h[2] >> 2) & 3;
    // Version bits 1 and rate index 3 are reserved, and layer bits 1 mean Layer III. Refusing rate
    // index 3 also keeps the kMpeg1Rates lookup in range.
    if (!is_frame_sync(h) || ver_bits == 1 || layer != 1 || idx == 15 || sr == 3) return std::nullopt;
    Mp3Frame f;
    f.offset = offset;
    f.version = ver_bits == 3 ? 1 : (ver_bits == 2 ? 2 : 25);
    f.bitrate_index = idx;
    f.kbps = f.version == 1 ? kKbpsMpeg1[idx] : kKbpsMpeg2[idx];
    // The lower versions halve or quarter the MPEG-1 rates: 44100 becomes 22050 or 11025.
    f.rate = kMpeg1Rates[sr] >> (f.version == 1 ? 0 : (f.version == 2 ? 1 : 2));
    f.samples = f.version == 1 ? 1152 : 576;
    f.padding = (h[2] >> 1) & 1;
    // The header bit is inverted: 0 means a CRC word follows.
    f.crc = (h[1] & 1) == 0;
    f.mode = h[3] >> 6;
    f.mode_extension = (h[3] >> 4) & 3;
    f.bytes = idx == 0 ? 0 : frame_length(f.version, f.kbps, f.rate, f.padding);
    return f;
}

Mp3Stream walk_frames(const uint8_t* d, size_t size, const WalkOptions& options) {
    Mp3Stream s;
    size_t p = id3v2_size(d, size);
    s.start = p;
    while (p + 4 <= size) {
        // An ID3v1 tag is exactly 128 bytes at the very end; without this stop it would be
        // reported as a bad header.
        if (size - p == 128 && std::memcmp(&d[p], "TAG", 3) == 0) break;
        std::optional<Mp3Frame> f = read_header(d, p);
        // The header gives no length for free format, so it is worked out from the caller's
        // bitrate; without one the length stays 0 and the walk ends with an error.
        if (f && f->bitrate_index == 0 && options.free_format_kbps > 0) {
            f->kbps = options.free_format_kbps;
            f->bytes = frame_length(f->version, f->kbps, f->rate, f->padding);
        }
        if (!f || f->bytes == 0) {
            s.error = "no valid Layer III header at byte " + std::to_string(p) + " (frame " +
                      std::to_string(s.frames.size()) + ")";
            break;
        }
        // Together with the end-of-file check below, this ensures that the side information of
        // every accepted frame lies within the data.
        if (f->main_data_bytes() < 0) {
            s.error = frame_error(s.frames.size(), "shorter than its side information");
            break;
        }
        if (p + static_cast<size_t>(f->bytes) > size) {
            s.error = frame_error(s.frames.size(), "runs past the end of the file");
            break;
        }
        // Just the first frame can be an info tag, so the same letters occurring by chance in
        // later audio do not matter.
        if (s.frames.empty()) {
            const std::string body(d + p, d + p + f->bytes);
            f->info_tag = body.find("Xing") != std::string::npos || body.find("Info") != std::string::npos;
        }
        s.frames.push_back(*f);
        p += static_cast<size_t>(f->bytes);
    }
    s.end = p;
    // One to three leftover bytes are too few for a header and end the loop silently, so they are
    // caught here.
    if (s.error.empty() && p != size && !(size - p == 128 && std::memcmp(&d[p], "TAG", 3) == 0))
        s.error = "trailing bytes after the last frame";
    return s;
}

double average_kbps(const Mp3Stream& s) {
    double bits = 0, seconds = 0;
    for (const Mp3Frame& f : s.audio()) {
        // Padding makes frame sizes vary, so bits and time are summed over the stream instead of
        // averaging the header bitrates.
        bits += 8.0 * f.bytes;
        seconds += static_cast<double>(f.samples) / f.rate;
    }
    return seconds > 0 ? bits / seconds / 1000.0 : 0.0;
}

int SideInfo::main_data_bits() const {
    int bits = 0;
    for (const auto& granule : gr)
        for (const GranuleSide& g : granule) bits += g.part2_3_length;
    return bits;
}

SideInfo read_side_info(const uint8_t* data, const Mp3Frame& f) {
    SideInfo si;
    Bits b(data, f.offset + 4 + (f.crc ? 2 : 0));
    const int channels = f.channels();
    if (f.version == 1) {
        si.main_data_begin = b.get(9);
        // Skipped, but they must be read to reach the next field; the other versions have no
        // scfsi, so it stays 0 there.
        b.get(channels == 2 ? 3 : 5);  // private bits
        for (int ch = 0; ch < channels; ++ch) si.scfsi[ch] = b.get(4);
    } else {
        si.main_data_begin = b.get(8);
        b.get(channels == 2 ? 2 : 1);
    }
    for (int gr = 0; gr < f.granules(); ++gr)
        for (int ch = 0; ch < channels; ++ch) si.gr[gr][ch] = read_granule(b, f.version);
    return si;
}

std::string check_reservoir(const uint8_t* data, const Mp3Stream& s) {
    // Positions counted in main-data bytes: the frames' bytes after their
    // headers and side information, end to end.
    long before = 0, used_to = 0;
    // before is where this frame's own main data area starts, and used_to is the end of the data
    // already claimed. With before 300, used_to 250 and main_data_begin 100, the data would begin
    // at 200, 50 bytes inside earlier data. A gap after used_to is allowed.
    for (size_t i = 0; i < s.frames.size(); ++i) {
        const Mp3Frame& f = s.frames[i];
        const long own = f.main_data_bytes();
        if (f.info_tag) {  // the tag fills its frame: nothing of it is free
            before += own;
            used_to = before;
            continue;
        }
        const SideInfo si = read_side_info(data, f);
        const long begin = before - si.main_data_begin;
        // A started byte counts as used: 1001 bits take 126 bytes.
        const long end = begin + (si.main_data_bits() + 7) / 8;
        if (begin < 0)
            return frame_error(i, "main_data_begin " + std::to_string(si.main_data_begin) + " reaches " +
                                      std::to_string(-begin) + " bytes before the stream");
        // A frame without main data reads nothing: where it points is harmless.
        if (end > begin && begin < used_to)
            return frame_error(i, "main_data_begin " + std::to_string(si.main_data_begin) + " reaches " +
                                      std::to_string(used_to - begin) + " bytes into the data before");
        if (end > before + own)
            return frame_error(i, "main data runs " + std::to_string(end - before - own) + " bytes past the frame");
        before += own;
        // A frame without main data must not move used_to, since its pointer may lie behind data
        // already claimed.
        if (end > begin) used_to = end;
    }
    return {};
}

}  // namespace tuvo::test
