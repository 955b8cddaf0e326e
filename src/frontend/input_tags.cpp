#include "frontend/input_tags.h"

#include "encoder/id3.h"
#include "encoder/state.h"
#include "tuvo/encoder.h"

namespace tuvo::fe {

void apply_input_tags(EncoderParams& gfp, const InputTags& tags) {
    if (!gfp.state || tags.empty()) return;
    // What the command line set is in the tag record already.
    const enc::TagSpec& set = gfp.state->tag;
    const bool title = set.title.empty(), artist = set.artist.empty(), album = set.album.empty();
    const bool comment = set.comment.empty(), year = set.year == 0, track = set.track == 0;
    const bool genre = set.genre == enc::kGenreNone;
    if (title) id3_set_title(gfp, tags.title.c_str());
    if (artist) id3_set_artist(gfp, tags.artist.c_str());
    if (album) id3_set_album(gfp, tags.album.c_str());
    if (comment) id3_set_comment(gfp, tags.comment.c_str());
    // A value the tag writer refuses is left out.
    if (year && !tags.year.empty()) (void)id3_set_year(gfp, tags.year.c_str());
    if (track && !tags.track.empty()) (void)id3_set_track(gfp, tags.track.c_str());
    if (genre && !tags.genre.empty()) (void)id3_set_genre(gfp, tags.genre.c_str());
}

}  // namespace tuvo::fe
