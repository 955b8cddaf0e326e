// tuvo encoder library: the ID3 tags of an encoder instance.
//
// The encoder writes a version 2.3.0 tag in front of the first frame and a
// version 1 tag as the last 128 bytes of the stream. Set the tag contents on a
// record made by enc_create, after id3_init and before enc_init_params (which
// writes the version 2 tag). Every setter copies what it is given: the caller
// keeps ownership of its texts and image bytes and may free them on return.
// A record without its state (not made by enc_create) ignores every setter.
//
// Text is taken as UTF-8. Text that is pure ASCII, or that is not valid UTF-8,
// is stored byte for byte (ISO-8859-1 in both tags). Valid UTF-8 with other
// characters is stored as UTF-16 in the version 2 tag, which it makes due, and
// as ISO-8859-1 in the version 1 tag, with '?' for each character that has no
// ISO-8859-1 form (with id3_v1_only the encoder reports that once, through its
// message routine, when the stream starts).
//
// Which tags are written: both, when any content is set; the version 2 tag
// only when it is due: asked for (id3_add_v2, id3_v2_only), or a
// text longer than its version 1 field, non-ASCII text, a free genre, a track
// total or a picture. id3_v1_only writes the version 1 tag alone.
//
// ReplayGain: when ReplayGain analysis runs and a version 2 tag is written,
// the tag reserves room for TXXX frames REPLAYGAIN_TRACK_GAIN ("-6.20 dB") and,
// when the peak is measured too, REPLAYGAIN_TRACK_PEAK ("0.988553").
// enc_write_info_tag fills them in on the finished file with the values of the
// info tag; on an output that cannot be read back and rewritten the room stays
// as the tag's padding, which every reader skips.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tuvo {

struct EncoderParams;

// ---- which tags --------------------------------------------------------------

// Clears every tag setting.
void id3_init(EncoderParams& gfp);
// Always write the version 2 tag (cancels id3_v1_only).
void id3_add_v2(EncoderParams& gfp);
// Write only the version 1 tag (cancels id3_add_v2 and id3_v2_only).
void id3_v1_only(EncoderParams& gfp);
// Write only the version 2 tag (cancels id3_v1_only).
void id3_v2_only(EncoderParams& gfp);
// Pad the version 1 fields with spaces instead of zero bytes (cancels id3_v2_only).
void id3_space_v1(EncoderParams& gfp);
// Add 128 bytes of padding to the version 2 tag when one is written (cancels id3_v1_only).
void id3_pad_v2(EncoderParams& gfp);

// ---- contents ----------------------------------------------------------------

// Texts (UTF-8, see above). A null or empty text is ignored.
void id3_set_title(EncoderParams& gfp, const char* title);
void id3_set_artist(EncoderParams& gfp, const char* artist);
void id3_set_album(EncoderParams& gfp, const char* album);
void id3_set_comment(EncoderParams& gfp, const char* comment);

// Year from the leading decimal number of the text, limited to 9999.
// Returns the year stored, 0 when nothing was stored (no number, or 0).
int id3_set_year(EncoderParams& gfp, const char* year);

// Track "N" or "N/M": N from the leading decimal number, limited to 255 (the
// version 1 tag holds N only). A total M (whole number, N..9999, right after
// the slash) is kept in the version 2 tag as "N/M"; any other text after N is
// ignored. Returns N as stored, 0 when nothing was stored.
int id3_set_track(EncoderParams& gfp, const char* track);

// Genre results.
enum GenreResult : int {
    kGenreSet = 0,       // a list entry (by number or by name, any case) or free text stored
    kGenreRejected = -1  // null or empty text, or a number outside 0..147
};
// A number 0..147 or a name of the list (see id3_genre_list) stores that entry
// in both tags. Any other text is stored as text in the version 2 tag (which
// it makes due) and as 12 (Other) in the version 1 tag.
int id3_set_genre(EncoderParams& gfp, const char* genre);

// Front cover picture (APIC frame, picture type 3) of the version 2 tag, which
// it makes due. The type comes from the bytes' signature: JPEG or PNG.
inline constexpr std::size_t kAlbumArtMaxBytes = 16u * 1024u * 1024u;
enum AlbumArtResult : int {
    kAlbumArtSet = 0,
    kAlbumArtTooLarge = -1,      // more than kAlbumArtMaxBytes
    kAlbumArtUnsupported = -2,   // not a JPEG or PNG image (or no bytes at all)
    kAlbumArtNoEncoder = -3,     // the record has no state (not made by enc_create)
    kAlbumArtNoMemory = -4
};
// Copies `size` bytes from `data`. A refused picture leaves any earlier one in place.
int id3_set_album_art(EncoderParams& gfp, const uint8_t* data, std::size_t size);

// ---- genre list --------------------------------------------------------------

// Calls cb(number, name, user) for every genre of the list in alphabetical order.
using GenreCallback = void (*)(int number, const char* name, void* user);
void id3_genre_list(GenreCallback cb, void* user);

}  // namespace tuvo
