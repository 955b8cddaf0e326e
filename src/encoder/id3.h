// ID3 tags: the settings the front end fills, the genre table, and the
// writers of the version 2.3.0 tag (in front of the first frame) and the
// version 1 tag (the last 128 bytes of the stream). The public setters are
// declared in tuvo/tags.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tuvo/tags.h"

namespace tuvo::enc {

struct BitBuffer;
struct EncoderConfig;
struct ReplayGainState;

inline constexpr int kTagChanged = 0x01;
inline constexpr int kTagAddV2 = 0x02;
inline constexpr int kTagV1Only = 0x04;
inline constexpr int kTagV2Only = 0x08;
inline constexpr int kTagSpaceV1 = 0x10;
inline constexpr int kTagPadV2 = 0x20;

inline constexpr int kGenreCount = 148;
inline constexpr int kGenreOther = 12;
inline constexpr int kGenreNone = 255;

// TXXX ReplayGain frames the version 2 tag reserves room for.
inline constexpr int kReplayGainGainFrame = 0x01;
inline constexpr int kReplayGainPeakFrame = 0x02;

// Texts are copied in, so the caller need not keep them alive.
struct TagSpec {
    int flags = 0;
    std::string title;
    std::string artist;
    std::string album;
    int year = 0;  // 0 = none
    std::string comment;
    int track = 0;        // 0 = none
    int track_total = 0;  // 0 = none; version 2 only
    int genre = kGenreNone;
    std::string genre_text;  // a genre named by free text (genre is then kGenreOther)
    std::string picture;       // front cover bytes
    const char* picture_mime = nullptr;

    // Per stream, set by id3_write_v2: the room reserved for the ReplayGain
    // frames (an offset into the tag) and the tag's length, so that the room
    // is found again in the finished file.
    int replaygain_frames = 0;  // kReplayGain*Frame bits to reserve room for
    std::size_t replaygain_room_at = 0;
    std::size_t replaygain_room_size = 0;
    std::size_t v2_length = 0;
    bool v1_replacement_reported = false;
};

// Genre name by number (0..147), nullptr outside.
const char* id3_genre_name(int number);
// The 148 genre numbers sorted by name.
extern const int kGenreAlphabetical[kGenreCount];

// The tag bytes themselves (empty when no tag is due). The version 2 tag holds
// zero bytes where room for the ReplayGain frames is reserved; *room_at gets
// their offset when given.
std::string id3_v2_bytes(const TagSpec& tag, std::size_t* room_at = nullptr);
std::string id3_v1_bytes(const TagSpec& tag);
bool id3_v2_due(const TagSpec& tag);
bool id3_v1_due(const TagSpec& tag);
// Bytes reserved for the ReplayGain frames of the tag.
std::size_t id3_replaygain_room(const TagSpec& tag);
// Whether the version 1 tag replaces characters it cannot hold by '?'.
bool id3_v1_replaces_text(const TagSpec& tag);

// Emit the tags byte by byte through the frame formatter. v2: bytes emitted,
// 0 when none is due, -1 on allocation failure; it also reserves the
// ReplayGain room the analysis switches call for, and reports (once per
// instance) when the version 1 tag alone has to replace characters. v1: 128 or 0.
int id3_write_v2(const EncoderConfig& cfg, TagSpec& tag, BitBuffer& bs);
int id3_write_v1(const TagSpec& tag, BitBuffer& bs);

// The TXXX ReplayGain frames of the finished stream, with the values of the
// info tag (empty when none are due).
std::string id3_replaygain_frames(const TagSpec& tag, const ReplayGainState& rg);
// Writes them into the room reserved in the finished file (at the start of
// `file`), leaving the room as padding when the file cannot be read back,
// rewritten, or no longer starts with the tag. Returns 0 when written or
// when nothing is due, -1 otherwise.
int id3_write_replaygain(const TagSpec& tag, const ReplayGainState& rg, std::FILE* file);

// The tag settings of the caller's encoder, null without one (params.cpp).
TagSpec* tag_spec_of(EncoderParams& gfp);

// Setters on a TagSpec (the public ones of tuvo/tags.h forward to these).
void id3_init(TagSpec& tag);
void id3_set_title(TagSpec& tag, const char* text);
void id3_set_artist(TagSpec& tag, const char* text);
void id3_set_album(TagSpec& tag, const char* text);
void id3_set_comment(TagSpec& tag, const char* text);
int id3_set_year(TagSpec& tag, const char* text);
int id3_set_track(TagSpec& tag, const char* text);
int id3_set_genre(TagSpec& tag, const char* text);
int id3_set_album_art(TagSpec& tag, const uint8_t* data, std::size_t size);

}  // namespace tuvo::enc
