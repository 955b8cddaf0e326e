// RIFF WAVE input, with RF64/BW64 for files over 4 GiB: PCM (8 to 32 bits),
// IEEE float (32, 64), G.711 A-law and mu-law, and WAVE_FORMAT_EXTENSIBLE
// with the PCM and float sub-formats.
#include <algorithm>
#include <climits>

#include "frontend/readers/byte_source.h"
#include "frontend/readers/chunks.h"
#include "frontend/readers/metadata.h"
#include "frontend/readers/pcm.h"
#include "frontend/sound_in.h"

namespace tuvo::fe {

namespace {

constexpr uint16_t kFormatPcm = 1, kFormatFloat = 3, kFormatAlaw = 6, kFormatUlaw = 7, kFormatExtensible = 0xFFFE;
// Sub-format GUID bytes after the two that carry the format code.
constexpr uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// All ones in a 32-bit size field: an RF64 file then has the real size in its ds64 chunk, while a
// plain RIFF is treated as giving no length.
constexpr uint32_t kSize32Unknown = 0xFFFFFFFFu;

bool probe_wave(uint32_t magic) {
    return magic == fourcc("RIFF") || magic == fourcc("RF64") || magic == fourcc("BW64");
}

// The fmt chunk's fields as stored, before any check that they can be read. valid_bits and
// channel_mask stay 0 unless the tag is EXTENSIBLE, and 0 then means not given.
struct WaveFormat {
    uint16_t tag = 0;
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint16_t bits = 0;
    uint16_t valid_bits = 0;
    uint32_t channel_mask = 0;
    uint16_t code = 0;  // the tag, or the sub-format of EXTENSIBLE
};

// What walk_header collects for open_wave. The walk may end without an error of its own, so the
// two have_ flags are what tells whether the file can be used.
struct WaveHeader {
    bool rf64 = false;
    bool have_fmt = false;
    WaveFormat fmt;
    uint64_t ds64_data_size = 0;
    bool have_data = false;
    uint64_t data_size = 0;
};

// The fmt chunk. Returns 0 or -1 (error printed).
int parse_fmt(const std::vector<uint8_t>& b, WaveFormat& f, const std::string& path) {
    if (b.size() < 16) {
        input_error(path, "has a WAVE format chunk of %zu bytes (16 or more expected)", b.size());
        return -1;
    }
    f.tag = load_u16le(&b[0]);
    f.channels = load_u16le(&b[2]);
    f.rate = load_u32le(&b[4]);
    f.bits = load_u16le(&b[14]);
    f.code = f.tag;
    if (f.tag != kFormatExtensible) return 0;
    // The extension is 22 bytes after its own 2-byte size field at offset 16, so 16 + 2 + 22 = 40.
    // That also covers the 14 GUID bytes compared from offset 26.
    if (b.size() < 40 || load_u16le(&b[16]) < 22) {
        input_error(path, "has a WAVE_FORMAT_EXTENSIBLE format chunk of %zu bytes (40 expected)", b.size());
        return -1;
    }
    f.valid_bits = load_u16le(&b[18]);
    f.channel_mask = load_u32le(&b[20]);
    // The GUID's first two bytes take the place of the tag, so one switch in layout_of serves both
    // kinds of header.
    f.code = load_u16le(&b[24]);
    if (!std::equal(std::begin(kGuidTail), std::end(kGuidTail), b.begin() + 26)) {
        input_error(path, "uses WAVE_FORMAT_EXTENSIBLE with a sub-format GUID that is not PCM or IEEE float");
        return -1;
    }
    return 0;
}

// The sample layout of the format. Returns 0 or -1 (error printed).
int layout_of(const FrontEndOptions& opt, const WaveFormat& f, PcmLayout& l, const std::string& path) {
    const bool ext = f.tag == kFormatExtensible;
    const char* kind = ext ? "WAVE_FORMAT_EXTENSIBLE " : "";
    l.big_endian = opt.swap_bytes;
    switch (f.code) {
        case kFormatPcm:
            // Only EXTENSIBLE must have a container of whole bytes; a plain tag may give a width
            // such as 12, which is rounded up below. valid_bits is 0 for a plain tag and so passes
            // the last test.
            if (f.bits < 1 || f.bits > 32 || (ext && f.bits % 8 != 0) || f.valid_bits > f.bits) {
                input_error(path, "has %sPCM samples of %u bits%s; 8 to 32 bits can be read", kind, unsigned(f.bits),
                            f.valid_bits > f.bits ? " with more valid bits" : "");
                return -1;
            }
            l.coding = SampleCoding::integer;
            // 12 bits give (12 + 7) / 8 * 8 = 16, and 20 bits give 24; the stored width goes into
            // valid_bits, so the remaining bits of the container are cleared.
            l.bits = (f.bits + 7) / 8 * 8;
            l.valid_bits = ext && f.valid_bits > 0 ? f.valid_bits : f.bits;
            return 0;
        case kFormatFloat:
            if (f.bits != 32 && f.bits != 64) {
                input_error(path, "has %sIEEE float samples of %u bits; 32 and 64 bits can be read", kind,
                            unsigned(f.bits));
                return -1;
            }
            l.coding = SampleCoding::floating;
            l.bits = f.bits;
            return 0;
        case kFormatAlaw:
        case kFormatUlaw:
            // G.711 inside EXTENSIBLE, or with a width other than 8 bits, leaves the switch and
            // gets the error at the end.
            if (!ext && f.bits == 8) {
                l.coding = f.code == kFormatAlaw ? SampleCoding::alaw : SampleCoding::ulaw;
                l.bits = 8;
                return 0;
            }
            break;
        default:
            break;
    }
    if (ext)
        input_error(path, "uses WAVE_FORMAT_EXTENSIBLE with sub-format 0x%04X, which cannot be read", unsigned(f.code));
    else
        input_error(path, "uses WAVE format tag 0x%04X (%u bits), which cannot be read (PCM, IEEE float, A-law, "
                          "mu-law and WAVE_FORMAT_EXTENSIBLE can)",
                    unsigned(f.tag), unsigned(f.bits));
    return -1;
}

// The chunks up to the sound data. Returns 0 or -1 (error printed).
int walk_header(FrontEndOptions& opt, SoundReader& rd, const std::string& path, WaveHeader& w) {
    // The four signature bytes are already consumed, so reading goes on with the RIFF size.
    HeaderReader h{rd};
    (void)h.u32le();  // RIFF size: unreliable, the chunks tell
    const uint32_t form = h.u32be();
    if (!h.ok) {
        input_error(path, "is a RIFF file cut short in its header");
        return -1;
    }
    if (form != fourcc("WAVE")) {
        const char t[5] = {char(form >> 24), char(form >> 16), char(form >> 8), char(form), 0};
        input_error(path, "is a RIFF file of type '%s', not WAVE", t);
        return -1;
    }
    ChunkWalker walker(h, true);
    Chunk c;
    std::vector<uint8_t> body;
    while (walker.next(c)) {
        bool ok = true;
        if (c.id == fourcc("data")) {
            // Returning here leaves the stream at the first sample, from which settle_length
            // measures. A fmt chunk placed after the data is therefore not seen, and open_wave
            // refuses the file.
            w.have_data = true;
            w.data_size = c.size;
            // This relies on ds64 coming before data. Without it the size stays 0, which
            // settle_length treats as open-ended.
            if (w.rf64 && c.size == kSize32Unknown) w.data_size = w.ds64_data_size;
            return 0;
        } else if (c.id == fourcc("fmt ") || c.id == fourcc("ds64")) {
            ok = walker.read(c, body, 1u << 16, opt.quiet_level);
            if (!ok) break;
            if (c.id == fourcc("ds64")) {
                // The 64-bit data size follows the 64-bit RIFF size; a body too short to hold both
                // leaves it at 0.
                if (body.size() >= 16) w.ds64_data_size = load_u64le(&body[8]);
            } else {
                if (parse_fmt(body, w.fmt, path) != 0) return -1;
                w.have_fmt = true;
            }
        } else if (!take_metadata_chunk(walker, c, true, rd.tags, opt.quiet_level, &ok)) {
            ok = walker.skip(c, opt.quiet_level) == 0;
        }
        // A failed read or skip prints nothing here. have_data is still false at this point, so
        // open_wave reports the failure.
        if (!ok) break;
    }
    return 0;
}

// Sample count and reading mode from the data size the header claims.
// Returns the size of the data on a seekable stream, else -1.
int64_t settle_length(SoundReader& rd, const WaveHeader& w) {
    // A start of -1 stands for a stream that cannot be measured: a recording, or one where ftell
    // fails, such as a pipe.
    const long start = rd.recording ? -1 : std::ftell(rd.stream);
    const int64_t file_size = start >= 0 ? stream_size(rd.stream) : -1;
    const uint64_t claim = w.data_size;
    // Streaming writers leave 0 or all ones: the data run to the end.
    const bool open_ended = claim == 0 || claim == kSize32Unknown || (w.rf64 && claim == ~uint64_t(0));
    if (file_size >= start && start >= 0) {
        const uint64_t present = uint64_t(file_size - start);
        // A plain RIFF cannot describe more than 4 GiB: a longer file whose
        // claim is the true size cut to 32 bits, or stuck near the top, runs to its end.
        const bool overgrown = !w.rf64 && present > kSize32Unknown &&
                               (claim == (present & kSize32Unknown) || claim >= 0xFFFF0000u);
        // A claim of 1000 bytes with 600 present gives 600, while a smaller claim is kept so that
        // chunks after the data are not taken for samples. In a plain RIFF with 5000000000 bytes
        // present, a claim of 705032704 is that size cut to 32 bits, so all of them count.
        const uint64_t size = open_ended || overgrown || claim > present ? present : claim;
        rd.sample_count = frames_in(rd, size);
        rd.count_exactly = true;
        return int64_t(size);
    }
    if (open_ended) {
        rd.sample_count = kUnknownLength;
        rd.count_exactly = false;
    } else {
        // With no file size to compare against, the header's claim stands as the exact count.
        rd.sample_count = frames_in(rd, claim);
        rd.count_exactly = true;
    }
    return -1;
}

// Returns 1 when the file is open and -1 after an error. The layout and the channel count must be
// in rd before settle_length, because frames_in uses rd to turn bytes into samples.
int open_wave(FrontEndOptions& opt, SoundReader& rd, const std::string& path) {
    WaveHeader w;
    w.rf64 = rd.signature != fourcc("RIFF");
    if (walk_header(opt, rd, path, w) != 0) return -1;
    if (!w.have_fmt || !w.have_data) {
        input_error(path, "is a WAVE file without %s", w.have_fmt ? "sound data (no data chunk)" : "a format chunk");
        return -1;
    }
    if (layout_of(opt, w.fmt, rd.pcm, path) != 0) return -1;
    // A plain fmt chunk has mask 0, which selects the default speaker order.
    if (settle_channels(opt, rd, path, w.fmt.channels, speaker_positions(w.fmt.channels, w.fmt.channel_mask)) != 0) return -1;
    // The OR keeps a flag that was set before the file was opened.
    rd.float_samples = rd.float_samples || rd.pcm.coding == SampleCoding::floating;
    rd.declared_rate = w.fmt.rate;
    // The header's rate is unsigned: 3000000000 would not fit an int and becomes INT_MAX here,
    // while declared_rate keeps the stored value.
    rd.input_rate = int(std::min<uint32_t>(w.fmt.rate, INT_MAX));
    const int64_t data_size = settle_length(rd, w);
    if (data_size >= 0) {
        // The stream must still stand at the first sample here, since the end of the data is
        // counted from its current position.
        const uint64_t data_end = uint64_t(std::ftell(rd.stream)) + uint64_t(data_size);
        // RIFF pads a chunk of odd size with one byte, so the low bit of the size tells whether
        // one follows the data. A stream of unknown size skips this scan, as data_size is then -1.
        if (!scan_metadata_after(rd, data_end, data_size & 1, true, opt.quiet_level)) {
            input_error(path, "could not be read (a read error after the sound data)");
            return -1;
        }
    }
    opt.input_format = InputFormat::wave;
    return 1;
}

}  // namespace

const ContainerReader kWaveReader{"WAVE", probe_wave, open_wave, read_pcm_block};

}  // namespace tuvo::fe
