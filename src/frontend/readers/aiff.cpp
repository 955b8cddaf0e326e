// AIFF and AIFF-C input: integer samples of 1 to 32 bits in either byte
// order, 32- and 64-bit float, G.711.
#include <algorithm>
#include <climits>
#include <cmath>

#include "frontend/readers/byte_source.h"
#include "frontend/readers/chunks.h"
#include "frontend/readers/metadata.h"
#include "frontend/readers/pcm.h"
#include "frontend/sound_in.h"

namespace tuvo::fe {

namespace {

// FORM opens any IFF file, not just AIFF, so a match here is provisional: walk_header reads the
// form type that follows and rejects the rest.
bool probe_aiff(uint32_t magic) { return magic == fourcc("FORM"); }

// What walk_header gathers from the chunks. open_aiff checks the two have_ flags before it relies
// on the other fields, since a walk that ends early still returns 0.
struct AiffHeader {
    bool aifc = false;
    bool have_comm = false;
    unsigned channels = 0;
    uint32_t frames = 0;
    int sample_size = 0;
    double rate = 0.0;
    // Stays NONE for plain AIFF, and for AIFF-C whose COMM chunk is too short to name a type, so
    // layout_of needs no separate case for them.
    uint32_t compression = fourcc("NONE");
    bool have_ssnd = false;
    uint64_t data_start = 0;  // on a seekable stream: where the samples start
    uint64_t ssnd_end = 0;    // and where the SSND chunk ends (0 = unknown)
    bool ssnd_odd = false;
};

// Bytes outside printable ASCII become '?', which keeps the error messages readable when the id is
// garbage.
std::string fourcc_text(uint32_t v) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = char(v >> shift);
        s.push_back(c >= 0x20 && c <= 0x7E ? c : '?');
    }
    return s;
}

// The caller must pass at least 18 bytes: channels at 0, frames at 2, sample size at 6 and the
// 10-byte rate at 8. The compression type at 18 to 21 needs 22 bytes and is read for AIFF-C only.
void parse_comm(const std::vector<uint8_t>& b, AiffHeader& a) {
    a.channels = load_u16be(&b[0]);
    a.frames = load_u32be(&b[2]);
    a.sample_size = int16_t(load_u16be(&b[6]));
    a.rate = ieee_extended_to_double(&b[8]);
    if (a.aifc && b.size() >= 22) a.compression = load_u32be(&b[18]);
}

// The sample layout of the compression type. Returns 0 or -1 (error printed).
int layout_of(const FrontEndOptions& opt, const AiffHeader& a, PcmLayout& l, const std::string& path) {
    const uint32_t t = a.compression;
    const bool little = t == fourcc("sowt");
    // Big-endian unless exactly one of the two holds: plain "twos" gives false == false, so true;
    // "sowt" gives false == true, so little-endian; swapping reverses either result.
    l.big_endian = opt.swap_bytes == little;
    int bits = a.sample_size;
    // These two types fix the width by themselves, so the COMM sample size is overridden.
    if (t == fourcc("in24")) bits = 24;
    if (t == fourcc("in32")) bits = 32;
    if (t == fourcc("NONE") || t == fourcc("twos") || little || t == fourcc("in24") || t == fourcc("in32") ||
        t == fourcc("raw ")) {
        if (bits < 1 || bits > 32) {
            input_error(path, "has AIFF samples of %d bits; 8 to 32 bits can be read", bits);
            return -1;
        }
        // Samples fill whole bytes: 12 bits gives 19 / 8 * 8 = 16 stored bits, while valid_bits
        // keeps the 12.
        l.bits = (bits + 7) / 8 * 8;
        l.valid_bits = bits;
        // 8-bit AIFF samples are signed; only the "raw " type stores them offset.
        l.coding = l.bits == 8 && t != fourcc("raw ") ? SampleCoding::signed8 : SampleCoding::integer;
        return 0;
    }
    if (t == fourcc("fl32") || t == fourcc("FL32") || t == fourcc("fl64") || t == fourcc("FL64")) {
        l.coding = SampleCoding::floating;
        l.bits = (t == fourcc("fl32") || t == fourcc("FL32")) ? 32 : 64;
        return 0;
    }
    if (t == fourcc("ulaw") || t == fourcc("ULAW") || t == fourcc("alaw") || t == fourcc("ALAW")) {
        l.coding = (t == fourcc("ulaw") || t == fourcc("ULAW")) ? SampleCoding::ulaw : SampleCoding::alaw;
        l.bits = 8;
        return 0;
    }
    input_error(path, "uses AIFF-C compression type '%s', which cannot be read", fourcc_text(t).c_str());
    return -1;
}

// The chunks up to the sound data. Returns 0 or -1 (error printed).
int walk_header(FrontEndOptions& opt, SoundReader& rd, const std::string& path, AiffHeader& a) {
    // The probe has already consumed "FORM", so the next field is the size.
    HeaderReader h{rd};
    (void)h.u32be();  // FORM size
    const uint32_t form = h.u32be();
    if (!h.ok) {
        input_error(path, "is an IFF file cut short in its header");
        return -1;
    }
    if (form != fourcc("AIFF") && form != fourcc("AIFC")) {
        input_error(path, "is an IFF file of type '%s', not AIFF", fourcc_text(form).c_str());
        return -1;
    }
    a.aifc = form == fourcc("AIFC");
    ChunkWalker walker(h, false);
    Chunk c;
    std::vector<uint8_t> body;
    while (walker.next(c)) {
        bool ok = true;
        if (c.id == fourcc("COMM")) {
            // A COMM body over 64 KiB is skipped with ok still true and body empty, so the length
            // test below rejects it as well.
            ok = walker.read(c, body, 1u << 16, opt.quiet_level);
            if (ok && body.size() < 18) {
                input_error(path, "has an AIFF COMM chunk of %zu bytes (18 or more expected)", body.size());
                return -1;
            }
            if (ok) parse_comm(body, a);
            a.have_comm = ok;
        } else if (c.id == fourcc("SSND")) {
            // The sound data start `offset` bytes after these two fields. If the fields or the
            // skip fail, have_ssnd stays false and open_aiff reports the missing sound data.
            const uint32_t offset = h.u32be();
            (void)h.u32be();  // block size: alignment only, the data start at the offset
            if (!h.ok || c.size < 8 || src_skip(rd, offset, opt.quiet_level) != 0) break;
            a.have_ssnd = true;
            // While the stream is being recorded for replay no position is taken, so data_start
            // and ssnd_end stay 0 and the checks that depend on them are left out.
            const long at = rd.recording ? -1 : std::ftell(rd.stream);
            if (at >= 0 && c.size - 8 >= offset) {
                a.data_start = uint64_t(at);
                // The chunk size counts the two 4-byte fields and the offset: size 1008 with
                // offset 0 leaves 1000 bytes of samples from here.
                a.ssnd_end = uint64_t(at) + (c.size - 8 - offset);
            }
            a.ssnd_odd = c.size & 1;
            // The walk stops with the stream at the first sample. A COMM chunk placed after SSND
            // is therefore not seen, and open_aiff refuses such a file.
            return 0;
        } else if (!take_metadata_chunk(walker, c, false, rd.tags, opt.quiet_level, &ok)) {
            ok = walker.skip(c, opt.quiet_level) == 0;
        }
        if (!ok) break;
    }
    return 0;
}

// Converting a NaN or an out-of-range double to int is undefined, so those cases are settled
// first; other rates lose their fraction.
int int_rate(double rate) {
    if (std::isnan(rate)) return 0;
    if (rate >= double(INT_MAX)) return INT_MAX;
    if (rate <= double(INT_MIN)) return INT_MIN;
    return int(rate);
}

// Fills the stream properties of rd from the header and leaves the stream at the first sample for
// read_pcm_block.
int open_aiff(FrontEndOptions& opt, SoundReader& rd, const std::string& path) {
    AiffHeader a;
    if (walk_header(opt, rd, path, a) != 0) return -1;
    if (!a.have_comm || !a.have_ssnd) {
        input_error(path, "is an AIFF file without %s",
                    a.have_comm ? "sound data (no SSND chunk)" : "a COMM chunk (the sound's format)");
        return -1;
    }
    if (layout_of(opt, a, rd.pcm, path) != 0) return -1;
    // AIFF speaker orders for 3, 4 and 6 channels (in WAVE mask bit numbers).
    std::vector<uint8_t> positions = speaker_positions(a.channels, 0);
    if (a.channels == 4) positions = {0, 1, 4, 5};
    // Left, left of centre, centre, right, right of centre, back centre.
    if (a.channels == 6) positions = {0, 6, 2, 1, 7, 8};
    if (settle_channels(opt, rd, path, a.channels, positions) != 0) return -1;
    rd.float_samples = rd.float_samples || rd.pcm.coding == SampleCoding::floating;
    rd.declared_rate = a.rate;
    rd.input_rate = int_rate(a.rate);
    rd.sample_count = a.frames;
    rd.count_exactly = true;
    // A count beyond the samples the file holds is counted by the file.
    const int64_t file_size = a.ssnd_end > 0 ? stream_size(rd.stream) : -1;
    if (file_size >= 0 && uint64_t(file_size) >= a.data_start) {
        // The data end at the chunk end or the file end, whichever comes first. The header's count
        // is only ever lowered to this: a count of 1200 with 1000 frames present becomes 1000, and
        // 900 stays 900.
        const uint64_t present = frames_in(rd, std::min(uint64_t(file_size), a.ssnd_end) - a.data_start);
        if (a.frames > present) rd.sample_count = present;
    }
    if (a.ssnd_end > 0 && !scan_metadata_after(rd, a.ssnd_end, a.ssnd_odd, false, opt.quiet_level)) {
        input_error(path, "could not be read (a read error after the sound data)");
        return -1;
    }
    opt.input_format = InputFormat::aiff;
    return 1;
}

}  // namespace

const ContainerReader kAiffReader{"AIFF", probe_aiff, open_aiff, read_pcm_block};

}  // namespace tuvo::fe
