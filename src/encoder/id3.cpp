/*
 * Collects song metadata in a TagSpec and turns it into ID3 version 2.3 and version 1 tags. The
 * setters check their input and raise kTagChanged, without which neither tag is built.
 * id3_v2_bytes and id3_v1_bytes build the tags as strings, and the id3_write functions put them
 * into the bit buffer. ReplayGain values come in later: id3_write_v2 reserves zeroed room and
 * records its position, and id3_write_replaygain fills that room in the file afterwards. The tuvo
 * functions at the end apply the same operations to the TagSpec found through an EncoderParams.
 */
#include "id3.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bitstream.h"
#include "config.h"
#include "info_tag.h"
#include "replaygain.h"
#include "messages.h"
#include "tuvo/encoder.h"

namespace tuvo::enc {

namespace {

// The position in this table is the genre number written into both tags, so entries must not be
// reordered. kGenreAlphabetical refers to the same numbers.
const char* const kGenreNames[kGenreCount] = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz", "Metal",
    "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno", "Industrial",
    "Alternative", "Ska", "Death Metal", "Pranks", "Soundtrack", "Euro-Techno", "Ambient", "Trip-Hop",
    "Vocal", "Jazz+Funk", "Fusion", "Trance", "Classical", "Instrumental", "Acid", "House", "Game",
    "Sound Clip", "Gospel", "Noise", "Alt. Rock", "Bass", "Soul", "Punk", "Space", "Meditative",
    "Instrumental Pop", "Instrumental Rock", "Ethnic", "Gothic", "Darkwave", "Techno-Industrial",
    "Electronic", "Pop-Folk", "Eurodance", "Dream", "Southern Rock", "Comedy", "Cult", "Gangsta Rap",
    "Top 40", "Christian Rap", "Pop/Funk", "Jungle", "Native American", "Cabaret", "New Wave",
    "Psychedelic", "Rave", "Showtunes", "Trailer", "Lo-Fi", "Tribal", "Acid Punk", "Acid Jazz", "Polka",
    "Retro", "Musical", "Rock & Roll", "Hard Rock", "Folk", "Folk/Rock", "National Folk", "Swing",
    "Fast-Fusion", "Bebob", "Latin", "Revival", "Celtic", "Bluegrass", "Avantgarde", "Gothic Rock",
    "Progressive Rock", "Psychedelic Rock", "Symphonic Rock", "Slow Rock", "Big Band", "Chorus",
    "Easy Listening", "Acoustic", "Humour", "Speech", "Chanson", "Opera", "Chamber Music", "Sonata",
    "Symphony", "Booty Bass", "Primus", "Porn Groove", "Satire", "Slow Jam", "Club", "Tango", "Samba",
    "Folklore", "Ballad", "Power Ballad", "Rhythmic Soul", "Freestyle", "Duet", "Punk Rock",
    "Drum Solo", "A Cappella", "Euro-House", "Dance Hall", "Goa", "Drum & Bass", "Club-House",
    "Hardcore", "Terror", "Indie", "BritPop",
    "Negerpunk",  // the name the published extension list gives number 133
    "Polsk Punk", "Beat", "Christian Gangsta Rap", "Heavy Metal", "Black Metal", "Crossover",
    "Contemporary Christian", "Christian Rock", "Merengue", "Salsa", "Thrash Metal", "Anime", "JPop",
    "Synthpop",
};

bool has_text(const char* s) { return s != nullptr && *s != '\0'; }

// Leading decimal value as a text-to-integer conversion reads it, limited to
// 0..max (out-of-range texts saturate instead of overflowing).
int leading_number(const char* text, int max) {
    errno = 0;
    // strtol stops at the first character that is not a digit and gives 0 when there is no number:
    // "2024-05" reads as 2024, "abc" as 0.
    const long v = std::strtol(text, nullptr, 10);
    if (v < 0) return 0;
    if (v > max) return max;
    return int(v);
}

bool same_ignoring_case(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
            return false;
    // At least one text has ended here. They are equal only if both have, so a mere prefix does
    // not match.
    return *a == *b;
}

// Most significant byte first, whatever the byte order of the machine.
void put_be32(std::string& s, uint32_t v) {
    s.push_back(char(v >> 24));
    s.push_back(char(v >> 16));
    s.push_back(char(v >> 8));
    s.push_back(char(v));
}

// ---- text encodings ---------------------------------------------------------

bool is_ascii(const std::string& text) {
    // The cast matters where char is signed: a byte such as 0xE9 would be negative there and pass
    // as less than 0x80.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Code points of valid UTF-8 (shortest forms, no surrogates, nothing past
// U+10FFFF); false for anything else.
bool utf8_code_points(const std::string& text, std::u32string& out) {
    // On a false return, out may hold the code points decoded before the bad byte, so callers must
    // not use it then.
    out.clear();
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t length = 1;
        char32_t cp = lead;
        // Smallest code point that really needs a sequence of this length. A longer form is
        // refused: C0 80 decodes to 0, which is below 0x80.
        char32_t shortest = 0;
        if (lead >= 0x80) {
            if ((lead & 0xE0) == 0xC0) {
                // For example C3 A9: the lead leaves 0x03, and the loop below makes (0x03 << 6) |
                // 0x29 = 0xE9.
                length = 2, cp = lead & 0x1F, shortest = 0x80;
            } else if ((lead & 0xF0) == 0xE0) {
                length = 3, cp = lead & 0x0F, shortest = 0x800;
            } else if ((lead & 0xF8) == 0xF0) {
                length = 4, cp = lead & 0x07, shortest = 0x10000;
            } else {
                return false;
            }
            // A sequence cut off by the end of the text is invalid; checking first keeps the loop
            // below inside the string.
            if (text.size() - i < length) return false;
            for (size_t k = 1; k < length; ++k) {
                const auto next = static_cast<unsigned char>(text[i + k]);
                if ((next & 0xC0) != 0x80) return false;
                cp = (cp << 6) | (next & 0x3F);
            }
            if (cp < shortest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        }
        out.push_back(cp);
        i += length;
    }
    return true;
}

// Text the tags store as Unicode: valid UTF-8 beyond ASCII. Anything else is
// stored byte for byte, as it always was.
bool is_unicode_text(const std::string& text) {
    std::u32string cps;
    return !is_ascii(text) && utf8_code_points(text, cps);
}

constexpr char kLatin1 = 0;
constexpr char kUtf16 = 1;

// Malformed UTF-8 also gets kLatin1, so its bytes reach the frame unconverted.
char text_encoding(const std::string& text) { return is_unicode_text(text) ? kUtf16 : kLatin1; }

// A text in the given encoding of a version 2 frame; `terminated` adds the
// end mark a text needs when another field follows it.
std::string encoded(const std::string& text, char encoding, bool terminated) {
    // The end mark is one zero byte in this encoding, but a two-byte zero unit in UTF-16.
    if (encoding == kLatin1) return terminated ? text + '\0' : text;
    std::u32string cps;
    // The result needs no check as long as kUtf16 is passed only for text that text_encoding found
    // valid, or for an empty text, as the callers here do.
    utf8_code_points(text, cps);
    std::string out = "\xFF\xFE";  // little-endian byte-order mark
    auto unit = [&out](uint32_t u) {
        out.push_back(char(u & 0xFF));
        out.push_back(char(u >> 8));
    };
    for (const char32_t cp : cps) {
        // Code points past 0xFFFF take a surrogate pair. U+1F600 less 0x10000 is 0xF600; its upper
        // part 0x3D gives D83D and its lower ten bits 0x200 give DE00.
        if (cp >= 0x10000) {
            unit(0xD800 + ((cp - 0x10000) >> 10));
            unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            unit(cp);
        }
    }
    if (terminated) unit(0);
    return out;
}

// The version 1 form of a text: Unicode text as ISO-8859-1, '?' for the
// characters it lacks (counted in *replaced); other text unchanged.
std::string v1_text(const std::string& text, int* replaced = nullptr) {
    std::u32string cps;
    // Malformed UTF-8 leaves here unchanged, so it never counts as replaced.
    if (is_ascii(text) || !utf8_code_points(text, cps)) return text;
    std::string out;
    for (const char32_t cp : cps) {
        if (cp > 0xFF && replaced != nullptr) ++*replaced;
        // ISO-8859-1 has the same numbers as the first 256 code points, so each character becomes
        // one byte: C3 A9 turns into E9.
        out.push_back(cp > 0xFF ? '?' : char(cp));
    }
    return out;
}

// ---- frames -------------------------------------------------------------------

void frame_header(std::string& out, const char* id, size_t body_size) {
    // The id must have four characters, which makes the header ten bytes, the figure
    // user_text_frame_room counts on. The size is a plain 32-bit number that leaves out the
    // header, unlike the seven-bit groups of the tag header.
    out += id;
    put_be32(out, uint32_t(body_size));
    out.append(2, '\0');  // flags
}

void frame(std::string& out, const char* id, const std::string& body) {
    frame_header(out, id, body.size());
    out += body;
}

void text_frame(std::string& out, const char* id, const std::string& text) {
    const char encoding = text_encoding(text);
    // The encoding byte comes first in the body and tells readers how to decode the rest.
    frame(out, id, encoding + encoded(text, encoding, false));
}

void comment_frame(std::string& out, const std::string& text) {
    const char encoding = text_encoding(text);
    // After the encoding byte come a three-letter language code, an empty description with its end
    // mark, and the text. Description and text must share the encoding. The std::string around
    // "XXX" makes the plus join text; with a bare literal it would be pointer arithmetic.
    frame(out, "COMM", encoding + std::string("XXX") + encoded("", encoding, true) + encoded(text, encoding, false));
}

void user_text_frame(std::string& out, const char* description, const std::string& value) {
    // The encoding is fixed to one byte per character because user_text_frame_room computes the
    // reserved size on that basis.
    frame(out, "TXXX", kLatin1 + encoded(description, kLatin1, true) + encoded(value, kLatin1, false));
}

constexpr char kFrontCover = 3;

// The picture goes straight into the tag: it may be megabytes.
void picture_frame(std::string& out, const TagSpec& tag) {
    std::string head(1, kLatin1);
    head += encoded(tag.picture_mime, kLatin1, true);
    head.push_back(kFrontCover);
    head += encoded("", kLatin1, true);  // no description
    // The size must cover both parts, as the header is written before either of them.
    frame_header(out, "APIC", head.size() + tag.picture.size());
    out += head;
    out += tag.picture;
}

std::string track_text(const TagSpec& tag) {
    std::string text = std::to_string(tag.track);
    if (tag.track_total != 0) text += '/' + std::to_string(tag.track_total);
    return text;
}

// TCON: "(n)" for a list entry; free text as it is, except that a leading
// parenthesis is doubled so that readers do not take it for a number.
std::string genre_text(const TagSpec& tag) {
    // Genre 17 gives "(17)", while the free text "(Live)" becomes "((Live)".
    if (tag.genre_text.empty()) return '(' + std::to_string(tag.genre) + ')';
    return tag.genre_text[0] == '(' ? '(' + tag.genre_text : tag.genre_text;
}

// M of a track text "N/M": a whole number track..9999 right after the slash
// that ends N; 0 when the text has no such total.
int track_total_of(const char* text, int track) {
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(text, &end, 10);
    // Comparing with track also refuses numbers the setter has limited: "300/400" is stored as
    // track 255 and gets no total. The digit test refuses "3/ 12" and "3/-5", which strtol would
    // accept.
    if (errno != 0 || number != track || *end != '/' || !std::isdigit(static_cast<unsigned char>(end[1]))) return 0;
    const long total = std::strtol(end + 1, &end, 10);
    // Nothing may follow the total. For track 3, "3/12" gives 12, while "3/12x" and "3/2" give 0.
    if (errno != 0 || *end != '\0' || total < track || total > 9999) return 0;
    return int(total);
}

// The type is judged by the leading bytes alone, and size is compared first so that short data is
// not read past its end. The result is a string literal and needs no freeing.
const char* picture_mime_of(const uint8_t* data, size_t size) {
    static constexpr uint8_t kJpeg[] = {0xFF, 0xD8, 0xFF};
    static constexpr uint8_t kPng[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (size >= sizeof kJpeg && std::memcmp(data, kJpeg, sizeof kJpeg) == 0) return "image/jpeg";
    if (size >= sizeof kPng && std::memcmp(data, kPng, sizeof kPng) == 0) return "image/png";
    return nullptr;
}

// ---- ReplayGain frames --------------------------------------------------------

const char* const kGainDescription = "REPLAYGAIN_TRACK_GAIN";
const char* const kPeakDescription = "REPLAYGAIN_TRACK_PEAK";
// Longest value either frame holds ("-51.00 dB", a peak up to "511.999999"),
// with a margin.
constexpr size_t kReplayGainValueRoom = 12;

// Frame header, encoding byte, description with its end mark, then the value: 10 + 1 + 21 + 1 + 12
// = 45 bytes for the gain frame.
size_t user_text_frame_room(const char* description) {
    return 10 + 1 + std::strlen(description) + 1 + kReplayGainValueRoom;
}

// The info tag's gain field read back, so that both tags say the same.
std::string gain_value(int radio_gain) {
    const uint16_t field = replaygain_field(radio_gain);
    // The low nine bits are the size in tenths of a decibel and bit 0x200 is the sign. With the
    // sign set and 64 tenths the text is "-6.40 dB"; the second decimal is always 0.
    const int tenths = field & 0x1FF;
    char text[16];
    std::snprintf(text, sizeof text, "%s%d.%d0 dB", (field & 0x200) ? "-" : "", tenths / 10, tenths % 10);
    return text;
}

// The peak on the info tag's scale: 2^23 for full scale.
std::string peak_value(float peak_sample) {
    // A sample of 32767 is full scale and prints as "1.000000"; half of that prints as "0.500000".
    // The limit applied below keeps the text within kReplayGainValueRoom.
    const double q23 = std::floor(std::fabs(double(peak_sample)) * 8388608.0 / 32767.0 + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", std::min(q23, double(UINT32_MAX)) / 8388608.0);
    return text;
}

}  // namespace

// Genre numbers in the order of their names, for id3_genre_list. A new genre needs an entry here
// too: an initializer missing from the array counts as 0 and would list genre 0 twice.
const int kGenreAlphabetical[kGenreCount] = {
    123, 34,  74,  73,  99,  20,  40,  26,  145, 90,  116, 41,  135, 85,  96,  138, 89,  0,   107, 132,
    65,  88,  104, 102, 97,  136, 61,  141, 32,  1,   112, 128, 57,  140, 2,   139, 58,  3,   125, 50,
    22,  4,   55,  127, 122, 120, 98,  52,  48,  54,  124, 25,  84,  80,  115, 81,  119, 5,   30,  36,
    59,  126, 38,  49,  91,  6,   129, 79,  137, 7,   35,  100, 131, 19,  33,  46,  47,  8,   29,  146,
    63,  86,  71,  45,  142, 9,   77,  82,  64,  133, 10,  66,  39,  11,  103, 12,  75,  134, 13,  53,
    62,  109, 117, 23,  108, 92,  67,  93,  43,  121, 15,  68,  14,  16,  76,  87,  118, 17,  78,  143,
    114, 110, 69,  21,  111, 95,  105, 42,  37,  24,  56,  44,  101, 83,  94,  106, 147, 113, 18,  51,
    130, 144, 60,  70,  31,  72,  27,  28,
};

const char* id3_genre_name(int number) {
    return number >= 0 && number < kGenreCount ? kGenreNames[number] : nullptr;
}

// Drops all texts, the picture and the option flags, so it has to come before the setters and
// options. kGenreNone is set separately because 0 is a real genre.
void id3_init(TagSpec& tag) {
    tag = TagSpec{};
    tag.genre = kGenreNone;
}

// Null or empty text leaves the earlier title in place and does not mark the tag as changed, so a
// title cannot be cleared this way. Artist, album and comment follow the same rule.
void id3_set_title(TagSpec& tag, const char* text) {
    if (!has_text(text)) return;
    tag.title = text;
    tag.flags |= kTagChanged;
}

void id3_set_artist(TagSpec& tag, const char* text) {
    if (!has_text(text)) return;
    tag.artist = text;
    tag.flags |= kTagChanged;
}

void id3_set_album(TagSpec& tag, const char* text) {
    if (!has_text(text)) return;
    tag.album = text;
    tag.flags |= kTagChanged;
}

void id3_set_comment(TagSpec& tag, const char* text) {
    if (!has_text(text)) return;
    tag.comment = text;
    tag.flags |= kTagChanged;
}

int id3_set_year(TagSpec& tag, const char* text) {
    if (!has_text(text)) return 0;
    // The limit keeps the year within the four characters of the version 1 field. A result of 0
    // means no usable year, and the tag stays as it was.
    const int year = leading_number(text, 9999);
    if (year == 0) return 0;
    tag.year = year;
    tag.flags |= kTagChanged;
    return year;
}

int id3_set_track(TagSpec& tag, const char* text) {
    if (!has_text(text)) return 0;
    // The version 1 tag has a single byte for the track, hence the limit of 255. Zero stands for
    // no track throughout.
    const int track = leading_number(text, 255);
    if (track == 0) return 0;
    tag.track = track;
    // This also clears the total of an earlier call when the new text has none.
    tag.track_total = track_total_of(text, track);
    tag.flags |= kTagChanged;
    return track;
}

int id3_set_genre(TagSpec& tag, const char* text) {
    if (!has_text(text)) return kGenreRejected;
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(text, &end, 10);
    int genre = -1;
    // Only a text that is a number to its very end is taken as one: "17" selects genre 17, while
    // "80s" goes on to the name search.
    if (*end == '\0') {
        if (errno != 0 || number < 0 || number >= kGenreCount) return kGenreRejected;
        genre = int(number);
    } else {
        for (int i = 0; i < kGenreCount; ++i)
            if (same_ignoring_case(text, kGenreNames[i])) {
                genre = i;
                break;
            }
    }
    // An unlisted name is kept as free text for the version 2 tag, and the version 1 byte falls
    // back to kGenreOther. A listed genre clears any earlier free text.
    tag.genre_text = genre < 0 ? text : "";
    tag.genre = genre < 0 ? kGenreOther : genre;
    tag.flags |= kTagChanged;
    return kGenreSet;
}

int id3_set_album_art(TagSpec& tag, const uint8_t* data, size_t size) {
    if (size > kAlbumArtMaxBytes) return kAlbumArtTooLarge;
    const char* mime = data != nullptr ? picture_mime_of(data, size) : nullptr;
    if (mime == nullptr) return kAlbumArtUnsupported;
    try {
        // The picture is copied before its type is set, so running out of memory leaves the
        // earlier picture and its type together.
        tag.picture.assign(reinterpret_cast<const char*>(data), size);
    } catch (const std::bad_alloc&) {
        return kAlbumArtNoMemory;
    }
    tag.picture_mime = mime;
    tag.flags |= kTagChanged;
    return kAlbumArtSet;
}

bool id3_v1_due(const TagSpec& tag) { return (tag.flags & kTagChanged) && !(tag.flags & kTagV2Only); }

namespace {

// Content the version 1 tag cannot hold.
bool beyond_v1(const TagSpec& tag) {
    // Sizes are in bytes. The comment limit drops to 28 with a track, because the version 1 tag
    // then uses the last two comment bytes for a zero and the track number.
    return tag.title.size() > 30 || tag.artist.size() > 30 || tag.album.size() > 30 || tag.comment.size() > 30 ||
           (tag.comment.size() > 28 && tag.track != 0) || is_unicode_text(tag.title) ||
           is_unicode_text(tag.artist) || is_unicode_text(tag.album) || is_unicode_text(tag.comment) ||
           !tag.genre_text.empty() || tag.track_total != 0 || !tag.picture.empty();
}

}  // namespace

bool id3_v2_due(const TagSpec& tag) {
    // kTagV1Only wins even over content that does not fit. Otherwise a title of 31 bytes is enough
    // to bring in a version 2 tag without any option set.
    if (!(tag.flags & kTagChanged) || (tag.flags & kTagV1Only)) return false;
    return (tag.flags & (kTagAddV2 | kTagV2Only)) || beyond_v1(tag);
}

// The result depends on replaygain_frames, which id3_write_v2 sets before it builds the tag.
size_t id3_replaygain_room(const TagSpec& tag) {
    size_t room = 0;
    if (tag.replaygain_frames & kReplayGainGainFrame) room += user_text_frame_room(kGainDescription);
    if (tag.replaygain_frames & kReplayGainPeakFrame) room += user_text_frame_room(kPeakDescription);
    return room;
}

std::string id3_v2_bytes(const TagSpec& tag, size_t* room_at) {
    if (!id3_v2_due(tag)) return {};
    // Frames are gathered first because the tag header in front of them holds their total size.
    std::string frames;
    char encoder[20];
    std::snprintf(encoder, sizeof encoder, "TUVO v%s", enc_get_version_brief());
    text_frame(frames, "TSSE", encoder);
    if (!tag.title.empty()) text_frame(frames, "TIT2", tag.title);
    if (!tag.artist.empty()) text_frame(frames, "TPE1", tag.artist);
    if (!tag.album.empty()) text_frame(frames, "TALB", tag.album);
    if (tag.year != 0) text_frame(frames, "TYER", std::to_string(tag.year));
    if (!tag.comment.empty()) comment_frame(frames, tag.comment);
    if (tag.track != 0) text_frame(frames, "TRCK", track_text(tag));
    if (tag.genre != kGenreNone) text_frame(frames, "TCON", genre_text(tag));
    if (!tag.picture.empty()) picture_frame(frames, tag);
    // The room is zero bytes, padding to every reader until it is filled in.
    if (room_at != nullptr) *room_at = 10 + frames.size();
    frames.append(id3_replaygain_room(tag), '\0');
    if (tag.flags & kTagPadV2) frames.append(128, '\0');

    // The size counts frames, ReplayGain room and padding but not the ten header bytes;
    // room_still_empty adds those back.
    const uint32_t size = uint32_t(frames.size());
    std::string out = "ID3";
    out.push_back('\x03');
    out.push_back('\0');
    out.push_back('\0');
    // Each size byte carries seven bits and keeps its top bit clear. A size of 300 is 2 * 128 +
    // 44, stored as 00 00 02 2C.
    out.push_back(char((size >> 21) & 0x7F));
    out.push_back(char((size >> 14) & 0x7F));
    out.push_back(char((size >> 7) & 0x7F));
    out.push_back(char(size & 0x7F));
    return out + frames;
}

bool id3_v1_replaces_text(const TagSpec& tag) {
    int replaced = 0;
    for (const std::string* text : {&tag.title, &tag.artist, &tag.album, &tag.comment}) v1_text(*text, &replaced);
    return replaced > 0;
}

std::string id3_v1_bytes(const TagSpec& tag) {
    if (!id3_v1_due(tag)) return {};
    const char pad = (tag.flags & kTagSpaceV1) ? ' ' : '\0';
    std::string out(128, pad);
    auto field = [&](size_t at, size_t width, const std::string& text) {
        // Longer text is cut to the width, and shorter text leaves the pad character behind it.
        // Text that fills the field has no end mark.
        out.replace(at, std::min(width, text.size()), text, 0, std::min(width, text.size()));
    };
    out.replace(0, 3, "TAG");
    // Conversion comes before cutting, so for Unicode text the 30 places count characters rather
    // than UTF-8 bytes.
    field(3, 30, v1_text(tag.title));
    field(33, 30, v1_text(tag.artist));
    field(63, 30, v1_text(tag.album));
    if (tag.year != 0) field(93, 4, std::to_string(tag.year));
    if (tag.track != 0) {
        field(97, 28, v1_text(tag.comment));
        // The zero before the track number tells readers that a track follows, so it is written
        // even when fields are padded with spaces.
        out[125] = '\0';
        out[126] = char(tag.track);
    } else {
        field(97, 30, v1_text(tag.comment));
    }
    out[127] = char(tag.genre);
    return out;
}

namespace {

// The version 1 tag alone has to replace characters: say so once.
void report_v1_replacements(const EncoderConfig& cfg, TagSpec& tag) {
    // With a version 2 tag also due there is nothing to report, since that tag keeps the full
    // text.
    if (tag.v1_replacement_reported || !id3_v1_due(tag) || id3_v2_due(tag) || !id3_v1_replaces_text(tag)) return;
    report_message(cfg, "Warning: the ID3v1 tag holds ISO-8859-1 only; characters outside it are stored as '?'\n");
    tag.v1_replacement_reported = true;
}

}  // namespace

// Returns the number of bytes put into the buffer, 0 when no version 2 tag is due, or -1 when
// memory runs out, in which case nothing is written.
int id3_write_v2(const EncoderConfig& cfg, TagSpec& tag, BitBuffer& bs) {
    report_v1_replacements(cfg, tag);
    // This must be settled before id3_v2_bytes runs, which sizes the room from it. The peak frame
    // is never reserved without the gain frame.
    tag.replaygain_frames =
        cfg.replaygain_on ? kReplayGainGainFrame | (cfg.peak_search_on ? kReplayGainPeakFrame : 0) : 0;
    std::string bytes;
    size_t room_at = 0;
    try {
        bytes = id3_v2_bytes(tag, &room_at);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    // These three records are what id3_write_replaygain later uses to recognise the tag and find
    // its room. Without a tag the room size is 0, which makes that call do nothing.
    tag.v2_length = bytes.size();
    tag.replaygain_room_at = room_at;
    tag.replaygain_room_size = bytes.empty() ? 0 : id3_replaygain_room(tag);
    bitbuf_put_raw_bytes(bs, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return int(bytes.size());
}

int id3_write_v1(const TagSpec& tag, BitBuffer& bs) {
    const std::string bytes = id3_v1_bytes(tag);
    bitbuf_put_raw_bytes(bs, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return int(bytes.size());
}

std::string id3_replaygain_frames(const TagSpec& tag, const ReplayGainState& rg) {
    std::string frames;
    // The frames chosen when the tag was written decide here, not the current configuration, so
    // the result matches the reserved room.
    if (tag.replaygain_frames & kReplayGainGainFrame) user_text_frame(frames, kGainDescription, gain_value(rg.radio_gain));
    if (tag.replaygain_frames & kReplayGainPeakFrame) user_text_frame(frames, kPeakDescription, peak_value(rg.peak_sample));
    return frames;
}

namespace {

// The version 2 tag this instance wrote is still at the start of the file,
// and its ReplayGain room still empty.
bool room_still_empty(const TagSpec& tag, std::FILE* file) {
    uint8_t head[10];
    if (std::fseek(file, 0, SEEK_SET) != 0 || std::fread(head, 1, sizeof head, file) != sizeof head) return false;
    // Joins the seven-bit groups of the size again: 00 00 02 2C gives 2 * 128 + 44 = 300.
    const size_t declared = (size_t(head[6] & 0x7F) << 21) | (size_t(head[7] & 0x7F) << 14) |
                            (size_t(head[8] & 0x7F) << 7) | size_t(head[9] & 0x7F);
    if (std::memcmp(head, "ID3\x03", 4) != 0 || declared + 10 != tag.v2_length) return false;
    std::string room(tag.replaygain_room_size, '\0');
    if (std::fseek(file, long(tag.replaygain_room_at), SEEK_SET) != 0 ||
        std::fread(room.data(), 1, room.size(), file) != room.size())
        return false;
    // Any nonzero byte means the room has been used, so a second id3_write_replaygain on the same
    // file fails instead of overwriting values.
    return std::all_of(room.begin(), room.end(), [](char c) { return c == '\0'; });
}

}  // namespace

// Returns 0 when the room was filled or none was reserved, and -1 otherwise. The file must be open
// for both reading and writing, as the old contents are checked first.
int id3_write_replaygain(const TagSpec& tag, const ReplayGainState& rg, std::FILE* file) {
    if (file == nullptr) return -1;
    if (tag.replaygain_room_size == 0) return 0;
    std::string frames = id3_replaygain_frames(tag, rg);
    if (frames.size() > tag.replaygain_room_size || !room_still_empty(tag, file)) return -1;
    frames.resize(tag.replaygain_room_size, '\0');  // what is left stays padding
    // The seek is needed even apart from the position: a C stream must be repositioned between
    // reading and writing. Flushing here lets a failed write show up in the result.
    const bool written = std::fseek(file, long(tag.replaygain_room_at), SEEK_SET) == 0 &&
                         std::fwrite(frames.data(), 1, frames.size(), file) == frames.size() &&
                         std::fflush(file) == 0;
    // After an attempted write the file is left at its end, whether or not the write succeeded.
    std::fseek(file, 0, SEEK_END);
    return written ? 0 : -1;
}

}  // namespace tuvo::enc

namespace tuvo {

namespace {
// May give null; the functions below then change nothing and return their failure value if they
// have one.
enc::TagSpec* tag_of(EncoderParams& gfp) { return enc::tag_spec_of(gfp); }
}  // namespace

void id3_init(EncoderParams& gfp) {
    if (auto* t = tag_of(gfp)) enc::id3_init(*t);
}

void id3_add_v2(EncoderParams& gfp) {
    // Each option clears the flags that contradict it, so the last call wins. None of them raises
    // kTagChanged, so options alone produce no tag.
    if (auto* t = tag_of(gfp)) t->flags = (t->flags | enc::kTagAddV2) & ~enc::kTagV1Only;
}

void id3_v1_only(EncoderParams& gfp) {
    if (auto* t = tag_of(gfp)) t->flags = (t->flags | enc::kTagV1Only) & ~(enc::kTagAddV2 | enc::kTagV2Only);
}

void id3_v2_only(EncoderParams& gfp) {
    if (auto* t = tag_of(gfp)) t->flags = (t->flags | enc::kTagV2Only) & ~enc::kTagV1Only;
}

void id3_space_v1(EncoderParams& gfp) {
    // Asking for space padding implies a version 1 tag, so kTagV2Only is dropped.
    if (auto* t = tag_of(gfp)) t->flags = (t->flags | enc::kTagSpaceV1) & ~enc::kTagV2Only;
}

void id3_pad_v2(EncoderParams& gfp) {
    // Padding allows a version 2 tag but does not request one; id3_v2_due does not look at
    // kTagPadV2.
    if (auto* t = tag_of(gfp)) t->flags = (t->flags | enc::kTagPadV2) & ~enc::kTagV1Only;
}

void id3_set_title(EncoderParams& gfp, const char* title) {
    if (auto* t = tag_of(gfp)) enc::id3_set_title(*t, title);
}

void id3_set_artist(EncoderParams& gfp, const char* artist) {
    if (auto* t = tag_of(gfp)) enc::id3_set_artist(*t, artist);
}

void id3_set_album(EncoderParams& gfp, const char* album) {
    if (auto* t = tag_of(gfp)) enc::id3_set_album(*t, album);
}

void id3_set_comment(EncoderParams& gfp, const char* comment) {
    if (auto* t = tag_of(gfp)) enc::id3_set_comment(*t, comment);
}

int id3_set_year(EncoderParams& gfp, const char* year) {
    auto* t = tag_of(gfp);
    return t ? enc::id3_set_year(*t, year) : 0;
}

int id3_set_track(EncoderParams& gfp, const char* track) {
    auto* t = tag_of(gfp);
    return t ? enc::id3_set_track(*t, track) : 0;
}

int id3_set_genre(EncoderParams& gfp, const char* genre) {
    auto* t = tag_of(gfp);
    return t ? enc::id3_set_genre(*t, genre) : kGenreRejected;
}

int id3_set_album_art(EncoderParams& gfp, const uint8_t* data, size_t size) {
    auto* t = tag_of(gfp);
    return t ? enc::id3_set_album_art(*t, data, size) : kAlbumArtNoEncoder;
}

void id3_genre_list(GenreCallback cb, void* user) {
    if (!cb) return;
    // The callback runs once per entry before this function returns, and user is handed through
    // untouched.
    for (int number : enc::kGenreAlphabetical) cb(number, enc::id3_genre_name(number), user);
}

}  // namespace tuvo
