// ID3 settings from arbitrary texts, and the tags built from them: the
// layouts must hold whatever the texts are.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "encoder/id3.h"

using namespace tuvo::enc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int flags = data[0] & 0x3F;
    // Texts separated by zero bytes: title, artist, album, year, comment, track, genre, picture.
    std::vector<std::string> texts(8);
    size_t field = 0;
    for (size_t i = 1; i < size && field < texts.size(); ++i) {
        if (data[i] == 0)
            ++field;
        else
            texts[field].push_back(char(data[i]));
    }
    TagSpec t;
    id3_init(t);
    t.flags = flags;
    id3_set_title(t, texts[0].c_str());
    id3_set_artist(t, texts[1].c_str());
    id3_set_album(t, texts[2].c_str());
    const int year = id3_set_year(t, texts[3].c_str());
    id3_set_comment(t, texts[4].c_str());
    const int track = id3_set_track(t, texts[5].c_str());
    const int genre = id3_set_genre(t, texts[6].c_str());
    const int picture = id3_set_album_art(t, reinterpret_cast<const uint8_t*>(texts[7].data()), texts[7].size());
    t.replaygain_frames = data[0] >> 6;
    if (year < 0 || year > 9999 || track < 0 || track > 255) __builtin_trap();
    if (t.track_total != 0 && (t.track_total < t.track || t.track_total > 9999)) __builtin_trap();
    if (genre == 0 && (t.genre < 0 || t.genre > 147)) __builtin_trap();
    if ((picture == tuvo::kAlbumArtSet) != !t.picture.empty()) __builtin_trap();

    const std::string v1 = id3_v1_bytes(t);
    if (!v1.empty() && (v1.size() != 128 || v1.compare(0, 3, "TAG") != 0)) __builtin_trap();
    const std::string v2 = id3_v2_bytes(t);
    if (!v2.empty()) {
        const uint32_t declared = (uint32_t(uint8_t(v2[6])) << 21) | (uint32_t(uint8_t(v2[7])) << 14) |
                                  (uint32_t(uint8_t(v2[8])) << 7) | uint8_t(v2[9]);
        if (v2.size() < 10 || declared != v2.size() - 10) __builtin_trap();
        // Walk the frames: their sizes must add up to the tag.
        size_t pos = 10;
        while (pos + 10 <= v2.size() && v2[pos] != '\0') {
            const uint32_t fs = (uint32_t(uint8_t(v2[pos + 4])) << 24) | (uint32_t(uint8_t(v2[pos + 5])) << 16) |
                                (uint32_t(uint8_t(v2[pos + 6])) << 8) | uint8_t(v2[pos + 7]);
            pos += 10 + fs;
        }
        // Frames end where the ReplayGain room and the padding begin.
        const size_t padding = ((t.flags & kTagPadV2) ? 128 : 0) + id3_replaygain_room(t);
        if (pos != v2.size() - padding) __builtin_trap();
    }
    return 0;
}
