/*
 * Turns the text frames of an ID3v2 tag held in memory into UTF-8 tag fields. read_id3v2_text
 * checks the header through id3v2_tag_size, undoes the byte stuffing and walks the frames;
 * take_frame matches a readable frame by its id and decodes it into a field of InputTags. Fields
 * that already hold text are kept, so the order of frames, and of calls with the same InputTags,
 * decides which value stays. Frame sizes are checked against the body during the walk, and the
 * helpers rely on the lengths they are given.
 */
#include "frontend/readers/id3_read.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "frontend/readers/byte_source.h"
#include "frontend/readers/text.h"

namespace tuvo::fe {

namespace {

// Seven bits of each byte count and the top bit is masked away: 00 00 02 01 gives 2 * 128 + 1 =
// 257.
uint32_t syncsafe(const uint8_t* p) {
    return (uint32_t(p[0] & 0x7F) << 21) | (uint32_t(p[1] & 0x7F) << 14) | (uint32_t(p[2] & 0x7F) << 7) |
           uint32_t(p[3] & 0x7F);
}

// Undoes the unsynchronisation scheme (FF 00 -> FF).
std::vector<uint8_t> resynchronise(const uint8_t* p, size_t n) {
    std::vector<uint8_t> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(p[i]);
        // Only the zero straight after an FF is dropped, so FF 00 00 becomes FF 00. An FF in the
        // last place is kept as it is.
        if (p[i] == 0xFF && i + 1 < n && p[i + 1] == 0x00) ++i;
    }
    return out;
}

// Length of a terminated string of the given encoding at p (not counting the
// terminator), and the bytes it takes with the terminator.
size_t terminated_length(const uint8_t* p, size_t n, int encoding, size_t* taken) {
    // Encodings 1 and 2 are UTF-16, so the terminator is an aligned pair of zeros; the single zero
    // byte in 00 41 must not end the string. Without a terminator all bytes are taken, and an odd
    // last byte is left out of the length.
    const bool wide = encoding == 1 || encoding == 2;
    size_t i = 0;
    if (wide) {
        while (i + 1 < n && !(p[i] == 0 && p[i + 1] == 0)) i += 2;
        *taken = i + 1 < n ? i + 2 : n;
    } else {
        while (i < n && p[i] != 0) ++i;
        *taken = i < n ? i + 1 : n;
    }
    return std::min(i, n);
}

std::string decode_text(const uint8_t* p, size_t n, int encoding) {
    switch (encoding) {
        case 0:
            return latin1_to_utf8(std::string(reinterpret_cast<const char*>(p), n));
        case 1: {
            bool big_endian = true;  // no byte-order mark: taken as big-endian
            if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
                big_endian = false;
                p += 2;
                n -= 2;
            } else if (n >= 2 && p[0] == 0xFE && p[1] == 0xFF) {
                p += 2;
                n -= 2;
            }
            return utf16_to_utf8(p, n, big_endian);
        }
        case 2:
            return utf16_to_utf8(p, n, true);
        default:
            // Encoding 3 is UTF-8 already; unknown encoding numbers pass through unconverted as
            // well.
            return std::string(reinterpret_cast<const char*>(p), n);
    }
}

// A text frame's first value (version 2.4 separates several by zeros).
std::string text_frame(const uint8_t* p, size_t n) {
    if (n < 1) return {};
    const int encoding = p[0];
    size_t taken = 0;
    const size_t len = terminated_length(p + 1, n - 1, encoding, &taken);
    return trim_text(decode_text(p + 1, len, encoding));
}

// A comment frame's text and whether its description is empty.
std::string comment_frame(const uint8_t* p, size_t n, bool* plain) {
    // One byte of encoding and three of language come before the description, hence the offset 4.
    // On a shorter frame *plain stays as the caller set it.
    if (n < 4) return {};
    const int encoding = p[0];
    size_t taken = 0;
    const size_t desc = terminated_length(p + 4, n - 4, encoding, &taken);
    const size_t wide_bom = (encoding == 1 && desc == 2) ? 2 : 0;  // a description of only a byte-order mark
    *plain = desc == wide_bom;
    const size_t start = 4 + taken;
    if (start >= n) return {};
    size_t rest = 0;
    const size_t len = terminated_length(p + start, n - start, encoding, &rest);
    return trim_text(decode_text(p + start, len, encoding));
}

// "(17)" and "(17)Rock" name list entries; the text after the number wins.
std::string genre_text(const std::string& s) {
    // "(17)" gives "17" and "(17)Rock" gives "Rock". Text that starts with "((" or has no closing
    // bracket is returned whole.
    if (s.size() > 2 && s[0] == '(' && s[1] != '(') {
        const size_t close = s.find(')');
        if (close != std::string::npos) {
            const std::string after = s.substr(close + 1);
            return after.empty() ? s.substr(1, close - 1) : after;
        }
    }
    return s;
}

struct FrameIds {
    const char* title;
    const char* artist;
    const char* album;
    const char* year;
    const char* date;
    const char* track;
    const char* genre;
    const char* comment;
};
constexpr FrameIds kIds22{"TT2", "TP1", "TAL", "TYE", "TDA", "TRK", "TCO", "COM"};
constexpr FrameIds kIds23{"TIT2", "TPE1", "TALB", "TYER", "TDRC", "TRCK", "TCON", "COMM"};

void set_if_empty(std::string& field, const std::string& value) {
    // An empty value does not claim the field, so a later frame can still fill it.
    if (field.empty() && !value.empty()) field = value;
}

void take_frame(const std::string& id, const uint8_t* p, size_t n, const FrameIds& ids, InputTags& tags,
                bool* plain_comment_seen) {
    if (id == ids.title) set_if_empty(tags.title, text_frame(p, n));
    else if (id == ids.artist) set_if_empty(tags.artist, text_frame(p, n));
    else if (id == ids.album) set_if_empty(tags.album, text_frame(p, n));
    else if (id == ids.year || id == ids.date) set_if_empty(tags.year, text_frame(p, n));
    else if (id == ids.track) set_if_empty(tags.track, text_frame(p, n));
    else if (id == ids.genre) set_if_empty(tags.genre, genre_text(text_frame(p, n)));
    else if (id == ids.comment && !*plain_comment_seen) {
        bool plain = false;
        const std::string text = comment_frame(p, n, &plain);
        // Comments with a description are players' private data; a plain one wins.
        if (plain && !text.empty()) {
            tags.comment = text;
            *plain_comment_seen = true;
        }
    }
}

}  // namespace

size_t id3v2_tag_size(const uint8_t* data, size_t size) {
    if (size < 10 || std::memcmp(data, "ID3", 3) != 0 || data[3] == 0xFF || data[4] == 0xFF) return 0;
    // Size bytes keep their top bit clear in a real header; a set bit means the three letters were
    // there by chance.
    if ((data[6] | data[7] | data[8] | data[9]) & 0x80) return 0;
    // The size field counts neither the ten header bytes nor the footer, which only version 2.4
    // can have.
    const bool footer = data[3] == 4 && (data[5] & 0x10);
    return 10 + size_t(syncsafe(data + 6)) + (footer ? 10 : 0);
}

bool read_id3v2_text(const uint8_t* data, size_t size, InputTags& tags) {
    if (id3v2_tag_size(data, size) == 0) return false;
    const int version = data[3];
    if (version < 2 || version > 4) return true;  // a tag, but not one this reads
    const uint8_t flags = data[5];
    // A nonzero tag size has proved size >= 10, so the subtraction cannot wrap. A declared size
    // beyond the data is cut to what is there.
    const size_t body_size = std::min<size_t>(syncsafe(data + 6), size - 10);
    std::vector<uint8_t> body(data + 10, data + 10 + body_size);
    // Before version 2.4 the scheme covers the whole body and frame sizes count the restored
    // bytes, so it must be undone before the walk. Version 2.4 marks it frame by frame.
    if (version < 4 && (flags & 0x80)) body = resynchronise(body.data(), body.size());
    if (version == 2 && (flags & 0x40)) return true;  // compressed: nothing readable

    size_t pos = 0;
    if (version >= 3 && (flags & 0x40) && body.size() >= 4) {  // extended header
        // Version 2.3 leaves the four size bytes out of the count, 2.4 includes them. A size past
        // the body only keeps the loop from starting.
        const size_t ext = version == 3 ? 4 + size_t(load_u32be(body.data())) : size_t(syncsafe(body.data()));
        pos = ext;
    }
    const FrameIds& ids = version == 2 ? kIds22 : kIds23;
    const size_t header = version == 2 ? 6 : 10;
    bool plain_comment_seen = !tags.comment.empty();
    while (pos + header <= body.size()) {
        const uint8_t* f = body.data() + pos;
        if (f[0] == 0) break;  // padding
        const std::string id(reinterpret_cast<const char*>(f), version == 2 ? 3 : 4);
        size_t frame_size = 0;
        if (version == 2) frame_size = (size_t(f[3]) << 16) | (size_t(f[4]) << 8) | f[5];
        else if (version == 3) frame_size = load_u32be(f + 4);
        else frame_size = syncsafe(f + 4);
        // The loop condition keeps this subtraction from wrapping. A frame that runs past the body
        // ends the walk, and the fields taken so far stay.
        if (frame_size > body.size() - pos - header) break;
        const uint8_t* p = f + header;
        size_t n = frame_size;
        const uint8_t format_flags = version == 2 ? 0 : f[9];
        // Declared outside the branch that fills it, because p may point into it until take_frame
        // returns.
        std::vector<uint8_t> unsynced;
        bool readable = true;
        if (version == 3 && (format_flags & 0xC0)) readable = false;  // compressed or encrypted
        if (version == 4) {
            if (format_flags & 0x0C) readable = false;
            // These four bytes precede the frame's content; left in place, they would be read as
            // the encoding byte and the start of the text.
            if ((format_flags & 0x01) && n >= 4) {  // data length indicator
                p += 4;
                n -= 4;
            }
            if (format_flags & 0x02) {
                unsynced = resynchronise(p, n);
                p = unsynced.data();
                n = unsynced.size();
            }
        }
        if (readable) take_frame(id, p, n, ids, tags, &plain_comment_seen);
        pos += header + frame_size;
    }
    return true;
}

}  // namespace tuvo::fe
