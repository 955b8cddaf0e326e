// The text frames of an ID3v2 tag (versions 2.2, 2.3, 2.4), as found in an
// `id3 `/`ID3 ` chunk of WAVE and AIFF files and in front of MPEG streams.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frontend/input_tags.h"

namespace tuvo::fe {

// Size in bytes of the whole tag (header, body, footer) starting at `data`,
// or 0 when the bytes do not start with an ID3v2 header.
size_t id3v2_tag_size(const uint8_t* data, size_t size);

// Fills each field of `tags` that is still empty from the tag that starts at
// `data` (title TIT2, artist TPE1, album TALB, year TYER/TDRC, track TRCK,
// genre TCON, comment COMM), as UTF-8 whatever the frame's encoding. A tag
// cut short gives what its complete frames hold. Returns false when the
// bytes are not an ID3v2 tag.
bool read_id3v2_text(const uint8_t* data, size_t size, InputTags& tags);

}  // namespace tuvo::fe
