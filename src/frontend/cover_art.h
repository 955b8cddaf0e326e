// --ti FILE: the front cover picture of the version 2 tag, read from a file.
#pragma once

#include <string>

namespace tuvo {
struct EncoderParams;
}

namespace tuvo::fe {

// Reads the image at `path` (JPEG or PNG, at most kAlbumArtMaxBytes, the size
// checked before the file is read) and hands it to id3_set_album_art.
// Returns 0, or prints a message naming the file on stderr and returns 1.
int load_cover_art(EncoderParams& gfp, const std::string& path);

}  // namespace tuvo::fe
