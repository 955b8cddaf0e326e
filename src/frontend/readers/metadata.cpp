/*
 * Gathers tags from the metadata chunks of WAVE and AIFF files. take_metadata_chunk recognises a
 * chunk by its id, reads the body and passes it to read_info_list, to the ID3 reader or straight
 * to a text field. scan_metadata_after runs the same step over the chunks behind the sound data
 * and puts the stream back where it was. The first text found for a field wins.
 */
#include "frontend/readers/metadata.h"

#include <climits>
#include <string>

#include "frontend/readers/id3_read.h"
#include "frontend/readers/text.h"
#include "frontend/sound_in.h"

namespace tuvo::fe {

namespace {

// Metadata chunks larger than this are skipped (an ID3 chunk can hold cover art).
constexpr uint64_t kMetadataLimit = 16u << 20;
// Chunks walked after the sound data before giving up.
constexpr int kTrailingChunkLimit = 256;

// The caller must have checked that at + n lies within text. Text that trims to nothing leaves the
// field empty, so a later chunk can still fill it.
void set_if_empty(std::string& field, const std::vector<uint8_t>& text, size_t at, size_t n) {
    if (!field.empty()) return;
    field = trim_text(utf8_or_latin1(trim_text(std::string(reinterpret_cast<const char*>(text.data() + at), n))));
}

}  // namespace

void read_info_list(const std::vector<uint8_t>& body, InputTags& tags) {
    if (body.size() < 4 || load_u32be(body.data()) != fourcc("INFO")) return;
    size_t pos = 4;
    while (pos + 8 <= body.size()) {
        const uint32_t id = load_u32be(body.data() + pos);
        const uint32_t size = load_u32le(body.data() + pos + 4);
        pos += 8;
        // Also keeps pos from overflowing in the step below.
        if (size > body.size() - pos) break;
        std::string* field = nullptr;
        switch (id) {
            case fourcc("INAM"): field = &tags.title; break;
            case fourcc("IART"): field = &tags.artist; break;
            case fourcc("IPRD"): field = &tags.album; break;
            case fourcc("ICRD"): field = &tags.year; break;
            case fourcc("ITRK"):
            case fourcc("IPRT"): field = &tags.track; break;
            case fourcc("IGNR"): field = &tags.genre; break;
            case fourcc("ICMT"): field = &tags.comment; break;
            default: break;
        }
        if (field) set_if_empty(*field, body, pos, size);
        // Sub-chunks are padded to even length: a size of 5 advances by 6. The pad may take pos
        // one past the end, which the loop condition handles.
        pos += size + (size & 1);
    }
}

bool take_metadata_chunk(ChunkWalker& w, const Chunk& c, bool riff, InputTags& tags, int quiet_level, bool* ok) {
    std::string* aiff_text = nullptr;
    if (!riff) {
        if (c.id == fourcc("NAME")) aiff_text = &tags.title;
        else if (c.id == fourcc("AUTH")) aiff_text = &tags.artist;
        else if (c.id == fourcc("ANNO")) aiff_text = &tags.comment;
    }
    const bool id3 = c.id == fourcc("ID3 ") || (riff && c.id == fourcc("id3 "));
    const bool list = riff && c.id == fourcc("LIST");
    if (!id3 && !list && !aiff_text) return false;
    std::vector<uint8_t> body;
    *ok = w.read(c, body, kMetadataLimit, quiet_level);
    // An empty body changes no tags but still counts as taken, so the caller does not skip the
    // chunk a second time.
    if (!*ok || body.empty()) return true;
    if (list) read_info_list(body, tags);
    else if (id3) read_id3v2_text(body.data(), body.size(), tags);
    else set_if_empty(*aiff_text, body, 0, body.size());
    return true;
}

bool scan_metadata_after(SoundReader& rd, uint64_t data_end, bool odd_data, bool riff, int quiet_level) {
    // Bytes being recorded or waiting for replay tie the reader to its present position, and fseek
    // takes no offset above LONG_MAX. Not scanning is no error, hence true.
    if (rd.recording || !rd.replay.empty() || data_end > uint64_t(LONG_MAX)) return true;
    const long here = std::ftell(rd.stream);
    if (here < 0 || std::fseek(rd.stream, long(data_end), SEEK_SET) != 0) return true;
    HeaderReader h{rd};
    ChunkWalker w(h, riff);
    // The data chunk's pad byte, when its size is odd.
    if (odd_data) w.body_done(Chunk{0, 1});
    Chunk c;
    for (int i = 0; i < kTrailingChunkLimit && w.next(c); ++i) {
        bool ok = true;
        if (!take_metadata_chunk(w, c, riff, rd.tags, quiet_level, &ok) && w.skip(c, quiet_level) != 0) break;
        if (!ok) break;
    }
    // The error state must be saved before clearerr wipes it. Clearing is needed because
    // read_pcm_block tests ferror on this same stream and would otherwise fail on sound data that
    // is intact.
    const bool read_failed = std::ferror(rd.stream) != 0;
    std::clearerr(rd.stream);
    std::fseek(rd.stream, here, SEEK_SET);
    return !read_failed;
}

}  // namespace tuvo::fe
