// Tags found in an input file's own metadata (WAV LIST/INFO, an ID3 chunk,
// FLAC Vorbis comments, the ID3 tags of MPEG input), carried over to the
// MP3's ID3 fields. Text is kept exactly as stored (UTF-8 stays UTF-8).
#pragma once

#include <string>

namespace tuvo {
struct EncoderParams;
}

namespace tuvo::fe {

struct InputTags {
    std::string title;
    std::string artist;
    std::string album;
    std::string year;     // a year or a date; the year is taken from its start
    std::string track;    // "N" or "N/M"
    std::string genre;    // a name or a number
    std::string comment;

    bool empty() const {
        return title.empty() && artist.empty() && album.empty() && year.empty() && track.empty() &&
               genre.empty() && comment.empty();
    }
};

// Sets each ID3 field of gfp that the command line left unset from the
// input's tags; a value the tag writer refuses is skipped, never fatal.
void apply_input_tags(EncoderParams& gfp, const InputTags& tags);

}  // namespace tuvo::fe
