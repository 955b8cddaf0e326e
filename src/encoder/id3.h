// ID3 tags: the settings the front end fills, the genre table, and the
// writers of the version 2.3.0 tag (in front of the first frame) and the
// version 1 tag (the last 128 bytes of the stream).
#pragma once

#include <string>

namespace tuvo {
struct EncoderParams;
}

namespace tuvo::enc {

struct EncoderState;

inline constexpr int kTagChanged = 0x01;
inline constexpr int kTagAddV2 = 0x02;
inline constexpr int kTagV1Only = 0x04;
inline constexpr int kTagV2Only = 0x08;
inline constexpr int kTagSpaceV1 = 0x10;
inline constexpr int kTagPadV2 = 0x20;

inline constexpr int kGenreCount = 148;
inline constexpr int kGenreNone = 255;

// Texts are copied in, so the caller need not keep them alive.
struct TagSpec {
    int flags = 0;
    std::string title;
    std::string artist;
    std::string album;
    int year = 0;  // 0 = none
    std::string comment;
    int track = 0;             // 0 = none
    int genre = kGenreNone;
};

// Genre name by number (0..147), nullptr outside.
const char* id3_genre_name(int number);
// The 148 genre numbers sorted by name.
extern const int kGenreAlphabetical[kGenreCount];

// The tag bytes themselves (empty when no tag is due).
std::string id3_v2_bytes(const TagSpec& tag);
std::string id3_v1_bytes(const TagSpec& tag);
bool id3_v2_due(const TagSpec& tag);
bool id3_v1_due(const TagSpec& tag);

// Emit the tags byte by byte through the frame formatter. v2: bytes emitted,
// 0 when none is due, -1 on allocation failure. v1: 128 or 0.
int id3_write_v2(EncoderState& st);
int id3_write_v1(EncoderState& st);

// Setters on a TagSpec (the public ones below forward to these).
void id3_init(TagSpec& tag);
void id3_set_title(TagSpec& tag, const char* text);
void id3_set_artist(TagSpec& tag, const char* text);
void id3_set_album(TagSpec& tag, const char* text);
void id3_set_comment(TagSpec& tag, const char* text);
int id3_set_year(TagSpec& tag, const char* text);
int id3_set_track(TagSpec& tag, const char* text);
int id3_set_genre(TagSpec& tag, const char* text);

}  // namespace tuvo::enc

namespace tuvo {

// Tag settings of an encoder instance (called by the option parser before
// enc_init_params). Text setters ignore a null or empty text.
void id3_init(EncoderParams& gfp);
void id3_add_v2(EncoderParams& gfp);
void id3_v1_only(EncoderParams& gfp);
void id3_v2_only(EncoderParams& gfp);
void id3_space_v1(EncoderParams& gfp);
void id3_pad_v2(EncoderParams& gfp);
void id3_set_title(EncoderParams& gfp, const char* title);
void id3_set_artist(EncoderParams& gfp, const char* artist);
void id3_set_album(EncoderParams& gfp, const char* album);
void id3_set_comment(EncoderParams& gfp, const char* comment);
// Return the stored value (0 when nothing was stored).
int id3_set_year(EncoderParams& gfp, const char* year);
int id3_set_track(EncoderParams& gfp, const char* track);
// 0 on success, -1 for an unknown genre or a number outside 0..147.
int id3_set_genre(EncoderParams& gfp, const char* genre);

// Calls cb(number, name, user) for every genre in alphabetical order.
using GenreCallback = void (*)(int number, const char* name, void* user);
void id3_genre_list(GenreCallback cb, void* user);

}  // namespace tuvo
