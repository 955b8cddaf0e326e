#include "id3.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bitstream.h"
#include "state.h"
#include "tuvo/encoder.h"

namespace tuvo::enc {

namespace {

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
    const long v = std::strtol(text, nullptr, 10);
    if (v < 0) return 0;
    if (v > max) return max;
    return int(v);
}

bool same_ignoring_case(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
            return false;
    return *a == *b;
}

void put_be32(std::string& s, uint32_t v) {
    s.push_back(char(v >> 24));
    s.push_back(char(v >> 16));
    s.push_back(char(v >> 8));
    s.push_back(char(v));
}

void text_frame(std::string& out, const char* id, const std::string& text) {
    out += id;
    put_be32(out, uint32_t(text.size() + 1));
    out.append(2, '\0');  // flags
    out.push_back('\0');  // ISO-8859-1
    out += text;
}

}  // namespace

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

void id3_init(TagSpec& tag) {
    tag = TagSpec{};
    tag.genre = kGenreNone;
}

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
    const int year = leading_number(text, 9999);
    if (year == 0) return 0;
    tag.year = year;
    tag.flags |= kTagChanged;
    return year;
}

int id3_set_track(TagSpec& tag, const char* text) {
    if (!has_text(text)) return 0;
    const int track = leading_number(text, 255);
    if (track == 0) return 0;
    tag.track = track;
    tag.flags |= kTagChanged;
    return track;
}

int id3_set_genre(TagSpec& tag, const char* text) {
    if (!has_text(text)) return -1;
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(text, &end, 10);
    int genre = -1;
    if (*end == '\0') {
        if (errno != 0 || number < 0 || number >= kGenreCount) return -1;
        genre = int(number);
    } else {
        for (int i = 0; i < kGenreCount; ++i)
            if (same_ignoring_case(text, kGenreNames[i])) {
                genre = i;
                break;
            }
        if (genre < 0) return -1;
    }
    tag.genre = genre;
    tag.flags |= kTagChanged;
    return 0;
}

bool id3_v1_due(const TagSpec& tag) { return (tag.flags & kTagChanged) && !(tag.flags & kTagV2Only); }

bool id3_v2_due(const TagSpec& tag) {
    if (!(tag.flags & kTagChanged) || (tag.flags & kTagV1Only)) return false;
    return (tag.flags & (kTagAddV2 | kTagV2Only)) || tag.title.size() > 30 || tag.artist.size() > 30 ||
           tag.album.size() > 30 || tag.comment.size() > 30 || (tag.comment.size() > 28 && tag.track != 0);
}

std::string id3_v2_bytes(const TagSpec& tag) {
    if (!id3_v2_due(tag)) return {};
    std::string frames;
    char encoder[20];
    std::snprintf(encoder, sizeof encoder, "TUVO v%s", enc_get_version_brief());
    text_frame(frames, "TSSE", encoder);
    if (!tag.title.empty()) text_frame(frames, "TIT2", tag.title);
    if (!tag.artist.empty()) text_frame(frames, "TPE1", tag.artist);
    if (!tag.album.empty()) text_frame(frames, "TALB", tag.album);
    if (tag.year != 0) text_frame(frames, "TYER", std::to_string(tag.year));
    if (!tag.comment.empty()) {
        frames += "COMM";
        put_be32(frames, uint32_t(tag.comment.size() + 5));
        frames.append(2, '\0');
        frames.push_back('\0');  // ISO-8859-1
        frames += "XXX";
        frames.push_back('\0');  // empty description
        frames += tag.comment;
    }
    if (tag.track != 0) text_frame(frames, "TRCK", std::to_string(tag.track));
    if (tag.genre != kGenreNone) {
        std::string genre = "(";
        genre += std::to_string(tag.genre);
        genre += ')';
        text_frame(frames, "TCON", genre);
    }
    if (tag.flags & kTagPadV2) frames.append(128, '\0');

    const uint32_t size = uint32_t(frames.size());
    std::string out = "ID3";
    out.push_back('\x03');
    out.push_back('\0');
    out.push_back('\0');
    out.push_back(char((size >> 21) & 0x7F));
    out.push_back(char((size >> 14) & 0x7F));
    out.push_back(char((size >> 7) & 0x7F));
    out.push_back(char(size & 0x7F));
    return out + frames;
}

std::string id3_v1_bytes(const TagSpec& tag) {
    if (!id3_v1_due(tag)) return {};
    const char pad = (tag.flags & kTagSpaceV1) ? ' ' : '\0';
    std::string out(128, pad);
    auto field = [&](size_t at, size_t width, const std::string& text) {
        out.replace(at, std::min(width, text.size()), text, 0, std::min(width, text.size()));
    };
    out.replace(0, 3, "TAG");
    field(3, 30, tag.title);
    field(33, 30, tag.artist);
    field(63, 30, tag.album);
    if (tag.year != 0) field(93, 4, std::to_string(tag.year));
    if (tag.track != 0) {
        field(97, 28, tag.comment);
        out[125] = '\0';
        out[126] = char(tag.track);
    } else {
        field(97, 30, tag.comment);
    }
    out[127] = char(tag.genre);
    return out;
}

int id3_write_v2(EncoderState& st) {
    std::string bytes;
    try {
        bytes = id3_v2_bytes(st.tag);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    for (char c : bytes) bitbuf_put_raw_byte(st, uint8_t(c));
    return int(bytes.size());
}

int id3_write_v1(EncoderState& st) {
    const std::string bytes = id3_v1_bytes(st.tag);
    for (char c : bytes) bitbuf_put_raw_byte(st, uint8_t(c));
    return int(bytes.size());
}

}  // namespace tuvo::enc

namespace tuvo {

namespace {
enc::TagSpec* tag_of(EncoderParams& gfp) { return gfp.state ? &gfp.state->tag : nullptr; }
}  // namespace

void id3_init(EncoderParams& gfp) {
    if (auto* t = tag_of(gfp)) enc::id3_init(*t);
}

void id3_add_v2(EncoderParams& gfp) {
    if (auto* t = tag_of(gfp)) t->flags = (t->flags | enc::kTagAddV2) & ~enc::kTagV1Only;
}

void id3_v1_only(EncoderParams& gfp) {
    if (auto* t = tag_of(gfp)) t->flags = (t->flags | enc::kTagV1Only) & ~(enc::kTagAddV2 | enc::kTagV2Only);
}

void id3_v2_only(EncoderParams& gfp) {
    if (auto* t = tag_of(gfp)) t->flags = (t->flags | enc::kTagV2Only) & ~enc::kTagV1Only;
}

void id3_space_v1(EncoderParams& gfp) {
    if (auto* t = tag_of(gfp)) t->flags = (t->flags | enc::kTagSpaceV1) & ~enc::kTagV2Only;
}

void id3_pad_v2(EncoderParams& gfp) {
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
    return t ? enc::id3_set_genre(*t, genre) : -1;
}

void id3_genre_list(GenreCallback cb, void* user) {
    if (!cb) return;
    for (int number : enc::kGenreAlphabetical) cb(number, enc::id3_genre_name(number), user);
}

}  // namespace tuvo
