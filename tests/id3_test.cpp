// ID3 tags: setters, genre table, the byte layouts of both versions, and a
// read-back by independent tag readers.
#include "encoder/id3.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "encoder/bitstream.h"
#include "encoder/state.h"
#include "tag_readback.h"
#include "tuvo/encoder.h"

using namespace tuvo;
using namespace tuvo::enc;
using namespace tag_readback;

namespace {

// Returns by value a record that id3_init has just reset, so no case can inherit fields or flags
// from the one before it. In that state genre is 255, meaning none, and flags are 0.
TagSpec fresh() {
    TagSpec t;
    id3_init(t);
    return t;
}

// Walks the frames of a version 2.3.0 tag: id -> body (after the 10-byte frame header).
std::vector<std::pair<std::string, std::string>> v2_frames(const std::string& tag) {
    // Keeps the frames in tag order, so tests can compare the sequence as well as the contents and
    // can index a frame by its place.
    std::vector<std::pair<std::string, std::string>> frames;
    size_t pos = 10;
    // The size at offset 6 leaves out the 10-byte tag header, hence the 10 added. Bytes after the
    // tag, such as audio, lie beyond end, so a whole mp3 file can be passed in.
    const size_t end = 10 + syncsafe(tag, 6);
    // A frame id cannot start with a zero byte, so the first zero marks padding and ends the walk.
    // The other condition stops it when fewer than 10 bytes are left for a frame header.
    while (pos + 10 <= end && tag[pos] != '\0') {
        // In version 2.3.0 a frame size is a plain big-endian number, unlike the tag size, which
        // uses 7 bits per byte. The two must not be read with the same helper.
        const uint32_t size = be32(tag, pos + 4);
        frames.emplace_back(tag.substr(pos, 4), tag.substr(pos + 10, size));
        pos += 10 + size;
    }
    return frames;
}

}  // namespace

TEST(Id3Genres, TableAndAlphabeticalOrder) {
    EXPECT_STREQ(id3_genre_name(0), "Blues");
    EXPECT_STREQ(id3_genre_name(17), "Rock");
    EXPECT_STREQ(id3_genre_name(12), "Other");
    EXPECT_STREQ(id3_genre_name(79), "Hard Rock");
    EXPECT_STREQ(id3_genre_name(132), "BritPop");
    EXPECT_STREQ(id3_genre_name(134), "Polsk Punk");
    EXPECT_STREQ(id3_genre_name(147), "Synthpop");
    // 147 is the last number with a name. Both neighbours of the range, 148 and -1, must give null
    // instead of reading outside the table.
    EXPECT_EQ(id3_genre_name(148), nullptr);
    EXPECT_EQ(id3_genre_name(-1), nullptr);

    // The listing order is a permutation that really sorts the names.
    std::set<int> seen;
    std::vector<std::pair<int, std::string>> listed;
    // The callback captures nothing; the vector travels through the user pointer and is cast back
    // inside.
    id3_genre_list(
        [](int n, const char* name, void* user) {
            static_cast<std::vector<std::pair<int, std::string>>*>(user)->emplace_back(n, name);
        },
        &listed);
    // Fatal on a mismatch, since front() and back() further down need a filled list.
    ASSERT_EQ(listed.size(), 148u);
    // Sorted by letters and digits, ignoring case, spaces and punctuation.
    auto key = [](const std::string& s) {
        std::string k;
        for (char c : s)
            if (std::isalnum(static_cast<unsigned char>(c))) k.push_back(char(std::tolower(static_cast<unsigned char>(c))));
        return k;
    };
    for (size_t i = 0; i < listed.size(); ++i) {
        // Collecting the numbers in a set exposes duplicates: 148 entries that leave 148 distinct
        // numbers mean that none was listed twice.
        seen.insert(listed[i].first);
        EXPECT_EQ(listed[i].second, id3_genre_name(listed[i].first));
        if (i > 0) {
            // Less-or-equal, because two names may reduce to the same key. Checking each
            // neighbouring pair is enough to prove the whole list sorted.
            EXPECT_LE(key(listed[i - 1].second), key(listed[i].second)) << i;
        }
    }
    EXPECT_EQ(seen.size(), 148u);
    EXPECT_EQ(listed.front().first, 123);  // A Cappella
    EXPECT_EQ(listed.back().first, 28);    // Vocal
}

// Runs each text through id3_set_genre on a new record and checks the return value, the stored
// number, the free text and the changed flag together.
TEST(Id3Setters, Genre) {
    struct Case {
        const char* text;
        int result;
        int genre;
        const char* genre_text;  // free text kept for the version 2 tag
    };
    // Three outcomes are covered. A list name in any case, or a number from 0 to 147, sets genre.
    // An empty text or a number outside that range, even one too long for an integer, returns -1
    // and leaves 255. Other text is kept as free text with genre 12. "17x" is not wholly a number,
    // so it counts as free text rather than as 17.
    const Case cases[] = {
        {"rock", 0, 17, ""},      {"ROCK", 0, 17, ""},       {"17", 0, 17, ""},
        {"0", 0, 0, ""},          {"147", 0, 147, ""},       {"148", -1, 255, ""},
        {"-1", -1, 255, ""},      {"Rock & Roll", 0, 78, ""}, {"hip-hop", 0, 7, ""},
        {"", -1, 255, ""},        {"99999999999999999999", -1, 255, ""},
        // Names of no list entry are free text, Other in the version 1 tag.
        {"Podcast", 0, 12, "Podcast"}, {"Synthwave", 0, 12, "Synthwave"}, {"17x", 0, 12, "17x"},
        {"Rock n Roll", 0, 12, "Rock n Roll"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TagSpec t = fresh();
        EXPECT_EQ(id3_set_genre(t, c.text), c.result);
        EXPECT_EQ(t.genre, c.genre);
        EXPECT_EQ(t.genre_text, c.genre_text);
        // A refused genre must not mark the record as changed, because that flag decides whether
        // there is anything to write.
        EXPECT_EQ(t.flags & kTagChanged, c.result == 0 ? kTagChanged : 0);
    }
    // A list entry set afterwards replaces the free text.
    TagSpec t = fresh();
    id3_set_genre(t, "Podcast");
    // Jazz is entry 8. If the old free text stayed behind, the version 2 tag could still say
    // Podcast while the version 1 tag said Jazz.
    id3_set_genre(t, "Jazz");
    EXPECT_EQ(t.genre, 8);
    EXPECT_EQ(t.genre_text, "");
}

// Both setters read leading digits after optional blanks, clamp the number to their range and
// return the value stored. The same texts go through both to show the different limits: 9999 for a
// year, 255 for a track.
TEST(Id3Setters, YearAndTrack) {
    struct Case {
        const char* text;
        int year;
        int track;
    };
    // "12345" becomes 9999 as a year and 255 as a track. "2001abc" gives the year 2001, negative
    // numbers and texts without digits give 0, and a number too large for any integer type still
    // ends at the upper limit.
    const Case cases[] = {
        {"1999", 1999, 255}, {"12345", 9999, 255}, {"0", 0, 0},       {"-5", 0, 0},
        {"7", 7, 7},         {"2001abc", 2001, 255}, {"  42", 42, 42}, {"abc", 0, 0},
        {"99999999999999999999", 9999, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TagSpec y = fresh();
        EXPECT_EQ(id3_set_year(y, c.text), c.year);
        EXPECT_EQ(y.year, c.year);
        // Year 0 stands for no year, so it leaves the changed flag clear.
        EXPECT_EQ(y.flags & kTagChanged, c.year ? kTagChanged : 0);
        TagSpec t = fresh();
        EXPECT_EQ(id3_set_track(t, c.text), c.track);
        EXPECT_EQ(t.track, c.track);
    }
}

// Uses the overloads that take EncoderParams and checks that they act on the TagSpec inside its
// state. The flag steps build on each other: each expected value is what the previous call left,
// plus the new bit, minus the bits it excludes.
TEST(Id3Setters, FlagSettersThroughTheEncoderRecord) {
    EncoderParams gfp;
    gfp.state = std::make_unique<EncoderState>();
    // A reference into the encoder state, so the effect of each call on gfp shows here without
    // fetching the tag again.
    TagSpec& t = gfp.state->tag;
    tuvo::id3_init(gfp);
    EXPECT_EQ(t.genre, 255);
    EXPECT_EQ(t.flags, 0);
    tuvo::id3_v1_only(gfp);
    EXPECT_EQ(t.flags, kTagV1Only);
    tuvo::id3_add_v2(gfp);  // clears v1-only
    EXPECT_EQ(t.flags, kTagAddV2);
    tuvo::id3_v2_only(gfp);
    EXPECT_EQ(t.flags, kTagAddV2 | kTagV2Only);
    tuvo::id3_space_v1(gfp);  // clears v2-only
    EXPECT_EQ(t.flags, kTagAddV2 | kTagSpaceV1);
    tuvo::id3_v1_only(gfp);  // clears add-v2 and v2-only
    EXPECT_EQ(t.flags, kTagSpaceV1 | kTagV1Only);
    tuvo::id3_pad_v2(gfp);  // clears v1-only
    EXPECT_EQ(t.flags, kTagSpaceV1 | kTagPadV2);

    // Empty and null texts are both accepted and count as no field: the changed flag stays clear.
    tuvo::id3_set_title(gfp, "");
    tuvo::id3_set_artist(gfp, nullptr);
    EXPECT_EQ(t.flags & kTagChanged, 0);
    std::string title = "Title";
    tuvo::id3_set_title(gfp, title.c_str());
    title = "changed";  // the tag keeps its own copy
    EXPECT_EQ(t.title, "Title");
    EXPECT_EQ(t.flags & kTagChanged, kTagChanged);
    EXPECT_EQ(tuvo::id3_set_genre(gfp, "Jazz"), 0);
    EXPECT_EQ(t.genre, 8);
    // A second id3_init on a filled record must clear the text and the genre, not only the flags.
    tuvo::id3_init(gfp);
    EXPECT_EQ(t.title, "");
    EXPECT_EQ(t.genre, 255);
}

// Compares the whole version 1 tag with one built by hand. The widths add up to 3 + 30 + 30 + 30 +
// 4 + 30 + 1 = 128 bytes.
TEST(Id3V1, Layout) {
    TagSpec t = fresh();
    id3_set_title(t, "Title");
    id3_set_artist(t, "Artist");
    id3_set_album(t, "Album");
    id3_set_year(t, "1987");
    id3_set_comment(t, "Comment");
    id3_set_genre(t, "Pop");
    const std::string v1 = id3_v1_bytes(t);
    std::string expect = "TAG";
    // Appends s and fills with zero bytes up to the width w. The text must not be longer than w,
    // since the unsigned difference would wrap around.
    auto field = [&](const std::string& s, size_t w) { expect += s + std::string(w - s.size(), '\0'); };
    field("Title", 30);
    field("Artist", 30);
    field("Album", 30);
    field("1987", 4);
    // Without a track the comment has the full 30 bytes; with one it gives up two of them.
    field("Comment", 30);
    // Pop is entry 13 of the genre table, stored as one raw byte.
    expect += char(13);
    EXPECT_EQ(v1, expect);
    EXPECT_TRUE(id3_v2_bytes(t).empty());  // everything fits: no version 2 tag
}

// Covers three things at once: blanks instead of zeros as filling, the short comment field that a
// track number brings, and a title cut at 30 characters.
TEST(Id3V1, TrackSpacePaddingAndLongFields) {
    TagSpec t = fresh();
    t.flags |= kTagSpaceV1;
    id3_set_title(t, "0123456789012345678901234567890");  // 31 characters
    id3_set_comment(t, "abc");
    id3_set_track(t, "12");
    const std::string v1 = id3_v1_bytes(t);
    // Fatal on a mismatch, because the checks below index up to byte 127.
    ASSERT_EQ(v1.size(), 128u);
    EXPECT_EQ(v1.substr(3, 30), "012345678901234567890123456789");
    EXPECT_EQ(v1.substr(33, 30), std::string(30, ' '));
    EXPECT_EQ(v1.substr(93, 4), "    ");  // no year: padding only
    // The comment field starts at 97. With a track it is 28 bytes wide, here 3 letters and 25
    // blanks.
    EXPECT_EQ(v1.substr(97, 28), "abc" + std::string(25, ' '));
    // This byte stays zero even when fields are filled with blanks. Readers take a zero at 125
    // followed by a nonzero byte at 126 as the sign that a track number is present.
    EXPECT_EQ(v1[125], '\0');
    EXPECT_EQ(uint8_t(v1[126]), 12);
    EXPECT_EQ(uint8_t(v1[127]), 255);  // no genre
    // The 31-character title needs the version 2 tag, which holds it whole.
    const auto frames = v2_frames(id3_v2_bytes(t));
    // Frame 0 is the TSSE encoder frame, so the title is expected at index 1.
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[1].first, "TIT2");
    // The length argument is needed: a string built from "\0" alone would be empty, and the
    // leading encoding byte would be missing from the expected value.
    EXPECT_EQ(frames[1].second, std::string("\0", 1) + "0123456789012345678901234567890");
}

// When does a version 2 tag come, and a version 1 tag?
TEST(Id3Tags, WhichTagsAreWritten) {
    // The lengths sit around the field limits. 29 characters fit the 30-byte comment but not the
    // 28 bytes left beside a track; 31 fit neither the comment nor the title.
    const std::string c29(29, 'c'), c31(31, 'c');
    struct Case {
        const char* what;
        int flags;
        std::string title, comment;
        const char* track;
        bool v1, v2;
    };
    // A version 2 tag comes when a field does not fit version 1 or when a flag asks for it.
    // kTagV1Only suppresses it even for a long title, and kTagV2Only suppresses the version 1 tag.
    // With no field set, the flags alone produce neither tag.
    const Case cases[] = {
        {"short fields", 0, "t", "c", nullptr, true, false},
        {"31-character title", 0, c31, "", nullptr, true, true},
        {"29-character comment with track", 0, "", c29, "3", true, true},
        {"29-character comment without track", 0, "", c29, nullptr, true, false},
        {"31-character comment", 0, "", c31, nullptr, true, true},
        {"add-v2", kTagAddV2, "t", "", nullptr, true, true},
        {"v2-only", kTagV2Only, "t", "", nullptr, false, true},
        {"v1-only with long title", kTagV1Only, c31, "", nullptr, true, false},
        {"flags but no field", kTagAddV2 | kTagPadV2, "", "", nullptr, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TagSpec t = fresh();
        // Set before the fields, because this assignment replaces the whole flag word. Done later,
        // it would wipe the kTagChanged that the setters raise, and no tag would be written.
        t.flags = c.flags;
        id3_set_title(t, c.title.c_str());
        id3_set_comment(t, c.comment.c_str());
        id3_set_track(t, c.track);
        // A tag that is not to be written comes back as an empty string, so its size is 0 rather
        // than 128.
        EXPECT_EQ(id3_v1_bytes(t).size(), c.v1 ? 128u : 0u);
        EXPECT_EQ(!id3_v2_bytes(t).empty(), c.v2);
    }
}

TEST(Id3V2, Layout) {
    TagSpec t = fresh();
    // All these fields fit version 1, so the version 2 tag has to be asked for.
    t.flags |= kTagAddV2;
    id3_set_title(t, "T");
    id3_set_artist(t, "Ar");
    id3_set_album(t, "Alb");
    id3_set_year(t, "2006");
    id3_set_comment(t, "Hello");
    id3_set_track(t, "9");
    id3_set_genre(t, "Rock");
    const std::string tag = id3_v2_bytes(t);
    ASSERT_GE(tag.size(), 10u);
    // Identifier, version 3, revision 0, flags 0. The explicit length of 6 keeps the zero bytes in
    // the expected string.
    EXPECT_EQ(tag.substr(0, 6), std::string("ID3\x03\x00\x00", 6));
    EXPECT_EQ(syncsafe(tag, 6), tag.size() - 10);
    using F = std::pair<std::string, std::string>;
    // A single zero byte with two roles below: in front of a text it says the text is Latin-1, and
    // inside COMM it also ends the empty description that follows the language code XXX.
    const std::string z(1, '\0');
    const std::vector<F> expect = {
        {"TSSE", z + "TUVO v" + enc_get_version_brief()},
        {"TIT2", z + "T"},
        {"TPE1", z + "Ar"},
        {"TALB", z + "Alb"},
        {"TYER", z + "2006"},
        {"COMM", z + "XXX" + z + "Hello"},
        {"TRCK", z + "9"},
        {"TCON", z + "(17)"},
    };
    // Comparing whole vectors fixes the frame order too. The genre appears as "(17)", a reference
    // to the list entry, not as the name Rock.
    EXPECT_EQ(v2_frames(tag), expect);
    // Frame flags are zero.
    EXPECT_EQ(tag.substr(18, 2), std::string(2, '\0'));
}

TEST(Id3V2, PaddingAndSevenBitSize) {
    TagSpec t = fresh();
    t.flags |= kTagAddV2 | kTagPadV2;
    const std::string title(300, 'x');
    id3_set_title(t, title.c_str());
    const std::string tag = id3_v2_bytes(t);
    // Tag header, then the TSSE frame, then the title frame. The 17 is "TUVO v" with 6 characters
    // plus a version text of 11, so a version text of another length changes this sum. Here it is
    // 10 + 28 + 311 = 349.
    const size_t frames = 10 + (10 + 1 + 17) + (10 + 1 + 300);
    // Padding adds 128 bytes, which makes 477 in all.
    ASSERT_EQ(tag.size(), frames + 128);
    EXPECT_EQ(tag.substr(frames), std::string(128, '\0'));
    EXPECT_EQ(syncsafe(tag, 6), tag.size() - 10);
    // Each size byte carries 7 bits. The clear top bit keeps the size from looking like the start
    // of an audio frame.
    for (int i = 6; i < 10; ++i) EXPECT_EQ(uint8_t(tag[size_t(i)]) & 0x80, 0);
    // The size is 467 = 3 * 128 + 83, so byte 8 holds 3 and byte 9 holds 83. Comparing byte 8 with
    // the plain shift works only while the size stays below 16384, where byte 7 is still zero.
    EXPECT_EQ(uint8_t(tag[8]), (tag.size() - 10) >> 7);
}

// Turns each pair of hex digits into one byte. An odd digit at the end is ignored, and std::stoi
// throws on a pair that does not start with a hex digit.
std::string from_hex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// UTF-16 little-endian with its byte-order mark, from code units.
std::string utf16(std::initializer_list<uint16_t> units) {
    std::string out = "\xFF\xFE";
    for (uint16_t u : units) {
        // Low byte first, to agree with the mark: 0x6771 is written as 71 67.
        out.push_back(char(u & 0xFF));
        out.push_back(char(u >> 8));
    }
    return out;
}

// Built with a count because a literal would end at the zero. Used below both as the Latin-1
// encoding byte and as a string terminator.
const std::string kZero(1, '\0');

// Returns the body of the first frame with this id. The text for a missing frame cannot be
// mistaken for an empty body, and it shows up readably in a failed comparison.
std::string frame_body(const std::string& tag, const std::string& id) {
    for (const auto& [name, body] : v2_frames(tag))
        if (name == id) return body;
    return "(missing)";
}

// ASCII tags are the bytes they always were: the same as a fixed tag of the
// earlier program.
TEST(Id3V1, AsciiTagsKeepTheirBytes) {
    TagSpec t = fresh();
    id3_set_title(t, "Prelude in C");
    id3_set_artist(t, "J. S. Bach");
    id3_set_album(t, "Keyboard");
    id3_set_year(t, "1722");
    id3_set_comment(t, "test clip");
    id3_set_track(t, "12");
    id3_set_genre(t, "Classical");
    // The last three bytes are 00 0c 20: the zero in front of the track, track 12 and genre 32,
    // Classical.
    EXPECT_EQ(id3_v1_bytes(t),
              from_hex("5441475072656c75646520696e20430000000000000000000000000000000000004a2e20532e2042616368"
                       "00000000000000000000000000000000000000004b6579626f617264000000000000000000000000000000"
                       "00000000000000313732327465737420636c697000000000000000000000000000000000000000000c20"));
    // The same check with blanks as filling, a title cut after "thirty cha", and neither track nor
    // genre, so the last byte is ff.
    TagSpec s = fresh();
    s.flags |= kTagSpaceV1;
    id3_set_title(s, "A title longer than thirty characters");
    id3_set_artist(s, "Artist");
    EXPECT_EQ(id3_v1_bytes(s),
              from_hex("54414741207469746c65206c6f6e676572207468616e207468697274792063686141727469737420202020"
                       "20202020202020202020202020202020202020202020202020202020202020202020202020202020202020"
                       "2020202020202020202020202020202020202020202020202020202020202020202020202020202020ff"));
}

// Each text: its TIT2 body, its version 1 field, and whether it alone makes
// the version 2 tag due.
TEST(Id3Text, UnicodeTextAndTheBytesKeptAsTheyAre) {
    struct Case {
        const char* what;
        std::string text;
        std::string v2_body;
        std::string v1_field;
        bool v2_due;
    };
    // Text that is valid UTF-8 with characters beyond ASCII goes into version 2 as UTF-16 behind
    // the encoding byte 1. ASCII, and text that is not valid UTF-8, keeps its bytes behind the
    // encoding byte 0. One bad sequence decides for the whole text: "ab" before a truncated
    // character stays as it is too. U+1F600 becomes the pair D83D DE00 in UTF-16 but only one '?'
    // in version 1.
    const Case cases[] = {
        {"ASCII", "Hello", kZero + "Hello", "Hello", false},
        {"Latin-1 letters", "Bj\xC3\xB6rk", "\x01" + utf16({'B', 'j', 0xF6, 'r', 'k'}), "Bj\xF6rk", true},
        {"beyond Latin-1", "\xCE\xA9 \xE6\x9D\xB1", "\x01" + utf16({0x3A9, ' ', 0x6771}), "? ?", true},
        {"outside the basic plane", "a\xF0\x9F\x98\x80", "\x01" + utf16({'a', 0xD83D, 0xDE00}), "a?", true},
        {"invalid UTF-8 (Latin-1 bytes)", "Caf\xE9", kZero + "Caf\xE9", "Caf\xE9", false},
        {"overlong form", "\xC0\xAF", kZero + "\xC0\xAF", "\xC0\xAF", false},
        {"encoded surrogate", "\xED\xA0\x80", kZero + "\xED\xA0\x80", "\xED\xA0\x80", false},
        {"truncated sequence", "ab\xE6\x9D", kZero + "ab\xE6\x9D", "ab\xE6\x9D", false},
        {"past U+10FFFF", "\xF4\x90\x80\x80", kZero + "\xF4\x90\x80\x80", "\xF4\x90\x80\x80", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TagSpec t = fresh();
        id3_set_title(t, c.text.c_str());
        // Asked before kTagAddV2 is set, since that flag would make the tag due whatever the text
        // is.
        EXPECT_EQ(id3_v2_due(t), c.v2_due);
        t.flags |= kTagAddV2;
        EXPECT_EQ(frame_body(id3_v2_bytes(t), "TIT2"), c.v2_body);
        // Reads one byte more than the text, so that a field with leftover bytes after the
        // expected text fails.
        EXPECT_EQ(id3_v1_bytes(t).substr(3, c.v1_field.size() + 1), c.v1_field + kZero);
        // None of the input texts contains a question mark, so one in the expected field can only
        // come from a replaced character.
        EXPECT_EQ(id3_v1_replaces_text(t), c.v1_field.find('?') != std::string::npos);
    }
}

// No flag is set: the text itself makes the version 2 tag due. The language code XXX stays three
// plain bytes between the encoding byte and the first mark, and utf16({0}) is the empty
// description with its two-byte terminator.
TEST(Id3Text, CommentAndGenreInUtf16) {
    TagSpec t = fresh();
    id3_set_comment(t, "\xC3\xBC");
    id3_set_genre(t, "Kl\xC3\xA4nge");
    const std::string tag = id3_v2_bytes(t);
    // One encoding byte for both strings; each string with its own mark.
    EXPECT_EQ(frame_body(tag, "COMM"), "\x01" "XXX" + utf16({0}) + utf16({0xFC}));
    EXPECT_EQ(frame_body(tag, "TCON"), "\x01" + utf16({'K', 'l', 0xE4, 'n', 'g', 'e'}));
    // A free genre is Other, 12, in the version 1 tag, whatever its encoding in version 2.
    EXPECT_EQ(uint8_t(id3_v1_bytes(t)[127]), 12);
}

TEST(Id3Setters, TrackTotals) {
    struct Case {
        const char* text;
        int track, total;
        const char* trck;  // TRCK text
    };
    // A total is kept only if everything after the slash is a number and it is not below the
    // track: "12/12" passes, while "3/2", "3/12x" and "3/ 12" lose the total but keep track 3.
    // "300/400" has its track clamped to 255 and ends without a total. Track 0 means no track, so
    // its total goes as well.
    const Case cases[] = {
        {"3/12", 3, 12, "3/12"},   {"12/12", 12, 12, "12/12"}, {"3", 3, 0, "3"},      {"3/", 3, 0, "3"},
        {"3/abc", 3, 0, "3"},      {"3/12x", 3, 0, "3"},       {"3/2", 3, 0, "3"},    {"3/10000", 3, 0, "3"},
        {"3/ 12", 3, 0, "3"},      {"300/400", 255, 0, "255"}, {"0/12", 0, 0, nullptr}, {"/12", 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TagSpec t = fresh();
        EXPECT_EQ(id3_set_track(t, c.text), c.track);
        EXPECT_EQ(t.track_total, c.total);
        // A null trck marks the inputs that leave no track, for which there is no frame text to
        // compare.
        if (c.trck == nullptr) continue;
        // Must come before kTagAddV2 is set below, or the answer would be true for each case.
        EXPECT_EQ(id3_v2_due(t), c.total != 0);  // a total needs the version 2 tag
        t.flags |= kTagAddV2;
        EXPECT_EQ(frame_body(id3_v2_bytes(t), "TRCK"), kZero + c.trck);
        // The version 1 tag has one byte for the track and no place for the total.
        EXPECT_EQ(uint8_t(id3_v1_bytes(t)[126]), c.track);
    }
    // A track without a total replaces an earlier total.
    TagSpec t = fresh();
    id3_set_track(t, "3/12");
    id3_set_track(t, "4");
    EXPECT_EQ(t.track_total, 0);
}

TEST(Id3V2, FreeGenreText) {
    struct Case {
        const char* genre;
        const char* tcon;
    };
    // A single opening parenthesis would start a reference such as "(8)", so free text beginning
    // with one gets it doubled. The name Jazz and the number 8 both end as the same reference.
    const Case cases[] = {{"Podcast", "Podcast"}, {"(weird)", "((weird)"}, {"Jazz", "(8)"}, {"8", "(8)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.genre);
        TagSpec t = fresh();
        ASSERT_EQ(id3_set_genre(t, c.genre), 0);
        const bool free_text = std::string(c.tcon) != "(8)";
        // A list genre fits the version 1 byte; only free text needs the version 2 tag. Checked
        // before the flag forces one.
        EXPECT_EQ(id3_v2_due(t), free_text);
        t.flags |= kTagAddV2;
        EXPECT_EQ(frame_body(id3_v2_bytes(t), "TCON"), kZero + c.tcon);
        EXPECT_EQ(uint8_t(id3_v1_bytes(t)[127]), free_text ? 12 : 8);
    }
}

TEST(Id3V2, FrontCoverPicture) {
    const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(100, 'j');
    const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(50, 'p');
    struct Case {
        const char* what;
        std::string bytes;
        int result;
        const char* mime;
    };
    // The type is found from the first bytes, not from a file name. The PNG signature has 8 bytes,
    // so a cut after 7 is refused just like an unknown format or no data.
    const Case cases[] = {
        {"JPEG", jpeg, kAlbumArtSet, "image/jpeg"},
        {"PNG", png, kAlbumArtSet, "image/png"},
        {"GIF", "GIF89a....", kAlbumArtUnsupported, nullptr},
        {"PNG signature cut short", png.substr(0, 7), kAlbumArtUnsupported, nullptr},
        {"nothing", "", kAlbumArtUnsupported, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TagSpec t = fresh();
        EXPECT_EQ(id3_set_album_art(t, reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.result);
        EXPECT_EQ(id3_v2_due(t), c.mime != nullptr);  // the picture alone makes the tag due
        if (c.mime == nullptr) continue;
        // Latin-1, MIME type, front cover, empty description, the bytes.
        EXPECT_EQ(frame_body(id3_v2_bytes(t), "APIC"), kZero + c.mime + kZero + "\x03" + kZero + c.bytes);
    }
    // The limit, and a refused picture leaving the earlier one in place.
    TagSpec t = fresh();
    std::string big = jpeg;
    // Exactly the largest size is accepted; the push_back below makes it one byte too many.
    big.resize(kAlbumArtMaxBytes, 'x');
    EXPECT_EQ(id3_set_album_art(t, reinterpret_cast<const uint8_t*>(big.data()), big.size()), kAlbumArtSet);
    big.push_back('x');
    EXPECT_EQ(id3_set_album_art(t, reinterpret_cast<const uint8_t*>(big.data()), big.size()), kAlbumArtTooLarge);
    EXPECT_EQ(t.picture.size(), kAlbumArtMaxBytes);
    // A null pointer is refused even with a nonzero size, and like the oversized picture it leaves
    // the stored one alone.
    EXPECT_EQ(id3_set_album_art(t, nullptr, 10), kAlbumArtUnsupported);
    EXPECT_EQ(t.picture.size(), kAlbumArtMaxBytes);

    // This record was given no EncoderState, so there is no tag to hold the picture, and the
    // setter must report that.
    EncoderParams stateless;
    EXPECT_EQ(tuvo::id3_set_album_art(stateless, reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size()),
              kAlbumArtNoEncoder);
}

// The room for the ReplayGain frames is zero bytes after the last frame, in
// front of any padding asked for, so readers take it for padding.
TEST(Id3V2, ReplayGainRoomIsPadding) {
    struct Case {
        int frames;
        bool pad;
    };
    // The second case asks for both frames and for padding, which shows that the room comes first
    // and the 128 padding bytes after it.
    for (const Case c : {Case{kReplayGainGainFrame, false}, Case{kReplayGainGainFrame | kReplayGainPeakFrame, true}}) {
        SCOPED_TRACE(c.frames);
        TagSpec t = fresh();
        t.flags |= kTagAddV2 | (c.pad ? kTagPadV2 : 0);
        id3_set_title(t, "T");
        // Built before replaygain_frames is set, as the baseline for the sizes and frames below.
        const std::string without = id3_v2_bytes(t);
        t.replaygain_frames = c.frames;
        size_t room_at = 0;
        const std::string tag = id3_v2_bytes(t, &room_at);
        const size_t room = id3_replaygain_room(t);
        // Room for one frame is 45 bytes: 10 of header, 1 encoding byte, the 21 characters of
        // REPLAYGAIN_TRACK_GAIN or REPLAYGAIN_TRACK_PEAK, 1 terminator and 12 for the value. Gain
        // alone takes 45, both take 90.
        EXPECT_EQ(room, (c.frames & kReplayGainPeakFrame ? 2u : 1u) * (10 + 1 + 21 + 1 + 12));
        EXPECT_EQ(tag.size(), without.size() + room);
        // The room starts where the frames end. Any padding is already counted in the baseline, so
        // it is taken off again.
        EXPECT_EQ(room_at, without.size() - (c.pad ? 128 : 0));
        EXPECT_EQ(tag.substr(room_at), std::string(tag.size() - room_at, '\0'));
        // The walk ends at the first zero byte, so a tag with room must list the same frames as
        // one without.
        EXPECT_EQ(v2_frames(tag), v2_frames(without));
        // The tag size has to count the room; otherwise a reader would look for audio inside it.
        EXPECT_EQ(syncsafe(tag, 6), tag.size() - 10);
    }
}

// The writers hand their bytes to the bit buffer, ahead of any frame.
TEST(Id3Writers, BytesGoThroughTheBitBuffer) {
    auto st = std::make_unique<EncoderState>();
    bitbuf_init(*st);
    id3_init(st->tag);
    st->tag.flags |= kTagAddV2;
    id3_set_title(st->tag, "Song");
    const std::string v2 = id3_v2_bytes(st->tag);
    // The writer returns the number of bytes, while the buffer counts bits, hence the factor 8 in
    // the next check.
    EXPECT_EQ(id3_write_v2(st->cfg, st->tag, st->bs), int(v2.size()));
    EXPECT_EQ(st->bs.total_bits, int(v2.size()) * 8);
    EXPECT_EQ(std::string(st->bs.data.begin(), st->bs.data.begin() + long(v2.size())), v2);
    const std::string v1 = id3_v1_bytes(st->tag);
    // Written into the same buffer after version 2, so its 128 bytes are looked for at offset
    // v2.size().
    EXPECT_EQ(id3_write_v1(st->tag, st->bs), 128);
    EXPECT_EQ(std::string(st->bs.data.begin() + long(v2.size()), st->bs.data.begin() + long(v2.size() + 128)), v1);

    // With no field set both writers return 0 and leave the buffer untouched.
    auto none = std::make_unique<EncoderState>();
    bitbuf_init(*none);
    id3_init(none->tag);
    EXPECT_EQ(id3_write_v2(none->cfg, none->tag, none->bs), 0);
    EXPECT_EQ(id3_write_v1(none->tag, none->bs), 0);
    EXPECT_EQ(none->bs.total_bits, 0);
}

// Independent readers of the tags, used as black boxes.
TEST(Id3ReadBack, MutagenAndId3v2ReadBothTags) {
    const char* python = "/usr/bin/python3";
    // The shell prints the exit status after any output of the import, so only a silent success
    // gives exactly "0\n". Anything else skips the test.
    if (access(python, X_OK) != 0 || run(std::string(python) + " -c 'import mutagen' 2>&1; echo $?") != "0\n")
        GTEST_SKIP() << "python3-mutagen is not installed: tag read-back NOT checked";
    TagSpec t = fresh();
    t.flags |= kTagAddV2;
    id3_set_title(t, "A title longer than thirty characters");
    id3_set_artist(t, "Some Artist");
    id3_set_album(t, "The Album");
    id3_set_year(t, "1994");
    id3_set_comment(t, "nice");
    id3_set_track(t, "5");
    id3_set_genre(t, "Jazz");
    // A few silent MPEG-1 Layer III frames at 128 kbit/s, 44.1 kHz, between the tags.
    std::string frame(417, '\0');
    frame[0] = '\xFF';
    frame[1] = '\xFB';
    frame[2] = '\x90';
    frame[3] = '\x64';
    // The order matters to readers: the version 2 tag is looked for at the start of a file, the
    // version 1 tag in its last 128 bytes.
    std::string file = id3_v2_bytes(t);
    for (int i = 0; i < 10; ++i) file += frame;
    file += id3_v1_bytes(t);
    // A writable array, because mkstemp replaces the X characters in place.
    char name[] = "/tmp/tuvo_id3_XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, file.data(), file.size()), ssize_t(file.size()));
    close(fd);

    // Prints one line per field for the searches below. Both TYER and TDRC are asked for because
    // mutagen turns the 2.3 year frame into TDRC when loading. The version 1 tag is parsed
    // separately from the last 128 bytes, so that it is checked on its own.
    const std::string script =
        "import sys\n"
        "from mutagen.id3 import ID3\n"
        "t = ID3(sys.argv[1])\n"
        "print(t.version)\n"
        "for k in ['TSSE','TIT2','TPE1','TALB','TYER','TDRC','TRCK','TCON']:\n"
        "    print(k, '=', t[k].text[0] if k in t else None)\n"
        "c = t.getall('COMM')[0]\n"
        "print('COMM', c.lang, repr(c.desc), c.text[0])\n"
        "from mutagen.id3 import ParseID3v1\n"
        "data = open(sys.argv[1], 'rb').read()[-128:]\n"
        "v1 = ParseID3v1(data)\n"
        "for k in sorted(v1): print('v1', k, '=', v1[k].text[0])\n";
    const std::string script_path = std::string(name) + ".py";
    std::ofstream(script_path) << script;
    const std::string out = run(std::string(python) + " " + script_path + " " + name + " 2>&1");
    std::remove(script_path.c_str());
    EXPECT_NE(out.find("(2, 3, 0)"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("TSSE = TUVO v") + enc_get_version_brief()), std::string::npos) << out;
    EXPECT_NE(out.find("TIT2 = A title longer than thirty characters"), std::string::npos) << out;
    EXPECT_NE(out.find("TPE1 = Some Artist"), std::string::npos) << out;
    EXPECT_NE(out.find("TALB = The Album"), std::string::npos) << out;
    // Looks for the year alone, since it may be printed under either frame name.
    EXPECT_NE(out.find("1994"), std::string::npos) << out;
    EXPECT_NE(out.find("TRCK = 5"), std::string::npos) << out;
    EXPECT_NE(out.find("TCON = Jazz"), std::string::npos) << out;
    EXPECT_NE(out.find("COMM XXX '' nice"), std::string::npos) << out;
    // The version 1 title ends after 30 characters, whereas the version 2 title above is whole.
    EXPECT_NE(out.find("v1 TIT2 = A title longer than thirty cha"), std::string::npos) << out;
    EXPECT_NE(out.find("v1 TRCK = 5"), std::string::npos) << out;
    // The version 1 genre is printed as the bare number 8, not as the name Jazz.
    EXPECT_NE(out.find("v1 TCON = 8"), std::string::npos) << out;

    if (access("/usr/bin/id3v2", X_OK) == 0) {
        const std::string listing = run(std::string("/usr/bin/id3v2 -l ") + name + " 2>&1");
        EXPECT_NE(listing.find("id3v1 tag info"), std::string::npos) << listing;
        EXPECT_NE(listing.find("id3v2 tag info"), std::string::npos) << listing;
        EXPECT_NE(listing.find("Some Artist"), std::string::npos) << listing;
        EXPECT_NE(listing.find("TIT2"), std::string::npos) << listing;
        EXPECT_NE(listing.find("Jazz"), std::string::npos) << listing;
    } else {
        // A missing tool counts as a failure here, unlike missing mutagen, which skips the test.
        ADD_FAILURE() << "id3v2 tool missing";
    }
    std::remove(name);
}

// ---- whole encodes through the library --------------------------------------

namespace {

using TagSetup = std::function<void(EncoderParams&)>;

// A second of a 440 Hz tone encoded through the library, with ReplayGain and
// the peak measured, into `out`; the output buffer holds the largest tag.
// Rewrites the info tag and fills in the ReplayGain frames.
bool encode_tone(std::FILE* out, const TagSetup& set_tags) {
    // Returns false when creation, setup, encoding or writing fails. After the first failure the
    // remaining steps are passed over, but the encoder is still closed.
    EncoderParams* gfp = enc_create();
    if (gfp == nullptr) return false;
    enc_set_input_rate(*gfp, 44100);
    enc_set_channel_count(*gfp, 2);
    enc_set_bitrate_kbps(*gfp, 128);
    enc_set_replaygain_analysis(*gfp, 1);
    enc_set_clip_detect_decode(*gfp, 1);
    tuvo::id3_init(*gfp);
    // Runs after id3_init, which would wipe the fields, and before enc_init_params, so the tags
    // are complete when encoding starts.
    set_tags(*gfp);
    bool ok = enc_init_params(*gfp) == 0;
    std::vector<int16_t> left(1152), right(1152);
    // Large enough for the largest picture with another 1 MiB for the remaining frames and the
    // audio.
    std::vector<uint8_t> mp3(kAlbumArtMaxBytes + (1 << 20));
    // Feeds whole blocks of 1152 samples: 39 blocks, 44928 samples, slightly more than a second.
    for (int start = 0; ok && start < 44100; start += 1152) {
        for (int i = 0; i < 1152; ++i) {
            // Using start + i keeps the sine continuous across blocks. The amplitude of 20000
            // stays inside the 16-bit range.
            left[size_t(i)] = int16_t(20000 * std::sin(2 * M_PI * 440 * (start + i) / 44100.0));
            right[size_t(i)] = left[size_t(i)];
        }
        const int n = enc_encode_buffer(*gfp, left.data(), right.data(), 1152, mp3.data(), int(mp3.size()));
        ok = n >= 0 && std::fwrite(mp3.data(), 1, size_t(n), out) == size_t(n);
    }
    // A failed loop gives -1 here, which keeps ok false without flushing.
    const int n = ok ? enc_encode_flush(*gfp, mp3.data(), int(mp3.size())) : -1;
    ok = n >= 0 && std::fwrite(mp3.data(), 1, size_t(n), out) == size_t(n) && std::fflush(out) == 0;
    // Comes last, because the measured gain and peak and the frame count are known only after the
    // flush. Its outcome is not part of the return value.
    if (ok) enc_write_info_tag(*gfp, out);
    enc_close(*gfp);
    return ok;
}

}  // namespace

// Each case alone in a tag (no version 2 tag asked for: each makes it due),
// read back by mutagen and listed by the id3v2 tool; the ReplayGain frames
// say what the info tag says, and the info tag is found behind a 1 MB picture.
TEST(Id3ReadBack, EachCaseReadsBackInMutagenAndId3v2) {
    if (!have_mutagen()) GTEST_SKIP() << "python3-mutagen is not installed: tag read-back NOT checked";
    const std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4);
    // Fills up to exactly 1048576 bytes, the 4 leading ones included, the number the id3v2 listing
    // must show. The varied but repeatable pattern makes lost or shifted bytes visible.
    for (size_t i = 0; jpeg.size() < (1u << 20); ++i) jpeg.push_back(char((i * 7919) >> 3));
    const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(300, 'p');
    write_file(dir + "/cover.jpg", jpeg);
    write_file(dir + "/cover.png", png);
    // Builds a setup function holding its own copy of the bytes, so it does not depend on the
    // argument still existing when the encode runs.
    const auto picture = [](const std::string& bytes) {
        return [bytes](EncoderParams& g) {
            ASSERT_EQ(tuvo::id3_set_album_art(g, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                      kAlbumArtSet);
        };
    };
    // The two lists hold pieces of text that must occur in the output of mutagen and of the id3v2
    // tool. An empty picture means there is none to compare.
    struct Case {
        const char* what;
        TagSetup set;
        std::string picture;  // file the APIC bytes must equal
        std::vector<std::string> mutagen, id3v2;
    };
    const std::vector<Case> cases = {
        {"UTF-8 title", [](EncoderParams& g) { tuvo::id3_set_title(g, "Caf\xC3\xA9 \xE2\x80\x94 \xCE\xA9mega \xE6\x9D\xB1\xE4\xBA\xAC"); }, "",
         {"TIT2 Caf\xC3\xA9 \xE2\x80\x94 \xCE\xA9mega \xE6\x9D\xB1\xE4\xBA\xAC\n"},
         {"TIT2 (Title/songname/content description): Caf\xC3\xA9 \xE2\x80\x94 \xCE\xA9mega \xE6\x9D\xB1\xE4\xBA\xAC\n"}},
        {"UTF-8 artist", [](EncoderParams& g) { tuvo::id3_set_artist(g, "Bj\xC3\xB6rk"); }, "",
         {"TPE1 Bj\xC3\xB6rk\n"}, {"): Bj\xC3\xB6rk\n"}},
        {"UTF-8 album beyond the basic plane", [](EncoderParams& g) { tuvo::id3_set_album(g, "\xC3\x85lbum \xF0\x9F\x98\x80"); }, "",
         {"TALB \xC3\x85lbum \xF0\x9F\x98\x80\n"}, {"): \xC3\x85lbum \xF0\x9F\x98\x80\n"}},
        {"UTF-8 comment", [](EncoderParams& g) { tuvo::id3_set_comment(g, "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC"); }, "",
         {"COMM  gr\xC3\xBC\xC3\x9F \xE2\x82\xAC\n"}, {"[XXX]: gr\xC3\xBC\xC3\x9F \xE2\x82\xAC\n"}},
        {"free genre", [](EncoderParams& g) { ASSERT_EQ(tuvo::id3_set_genre(g, "Podcast"), kGenreSet); }, "",
         {"TCON Podcast\n"}, {"TCON (Content type): Podcast"}},
        {"track total", [](EncoderParams& g) { tuvo::id3_set_track(g, "3/12"); }, "",
         {"TRCK 3/12\n"}, {"TRCK (Track number/Position in set): 3/12\n"}},
        {"1 MB JPEG", picture(jpeg), dir + "/cover.jpg", {"APIC image/jpeg 3 True\n"}, {"image/jpeg, 1048576 bytes"}},
        {"PNG", picture(png), dir + "/cover.png", {"APIC image/png 3 True\n"}, {"image/png, 308 bytes"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string mp3 = dir + "/out.mp3";
        // Opened for reading as well as writing, since filling in the ReplayGain frames needs to
        // read the output back. Each case truncates the file of the one before.
        std::FILE* f = std::fopen(mp3.c_str(), "wb+");
        ASSERT_NE(f, nullptr);
        ASSERT_TRUE(encode_tone(f, c.set));
        // Closed before the file is read again, so that buffered bytes have reached it.
        std::fclose(f);
        const std::string bytes = read_file(mp3);
        // The gain and peak texts from the info tag serve as the expected values for both readers
        // below, so the tag and the info tag are checked against each other rather than against
        // fixed numbers.
        const InfoTagGain gain = info_tag_gain(bytes);
        ASSERT_TRUE(gain.found) << "no rewritten info tag behind the version 2 tag";

        const std::string listing = mutagen_listing(mp3, c.picture);
        EXPECT_NE(listing.find("version (2, 3, 0)\n"), std::string::npos) << listing;
        for (const std::string& line : c.mutagen) EXPECT_NE(listing.find(line), std::string::npos) << listing;
        EXPECT_NE(listing.find("TXXX REPLAYGAIN_TRACK_GAIN " + gain.gain + "\n"), std::string::npos) << listing;
        EXPECT_NE(listing.find("TXXX REPLAYGAIN_TRACK_PEAK " + gain.peak + "\n"), std::string::npos) << listing;
        EXPECT_NE(listing.find("one second True\n"), std::string::npos) << listing;  // the info tag's frame count

        if (access("/usr/bin/id3v2", X_OK) != 0) {
            ADD_FAILURE() << "id3v2 tool missing";
            continue;
        }
        const std::string tool = run("/usr/bin/id3v2 -l " + mp3 + " 2>&1");
        for (const std::string& line : c.id3v2) EXPECT_NE(tool.find(line), std::string::npos) << tool;
        EXPECT_NE(tool.find("(REPLAYGAIN_TRACK_GAIN): " + gain.gain + "\n"), std::string::npos) << tool;
        EXPECT_NE(tool.find("(REPLAYGAIN_TRACK_PEAK): " + gain.peak + "\n"), std::string::npos) << tool;
    }
    run("rm -rf " + dir);
}

// An output that cannot be read back keeps the room as padding: the tag
// stays valid, without ReplayGain frames.
TEST(Id3ReadBack, ReplayGainRoomStaysPaddingOnAPipe) {
    if (!have_mutagen()) GTEST_SKIP() << "python3-mutagen is not installed: tag read-back NOT checked";
    const std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string mp3 = dir + "/piped.mp3";
    // cat makes the output a real pipe, which can be neither read back nor repositioned, while the
    // bytes still land in a file to examine.
    std::FILE* pipe = popen(("cat > " + mp3).c_str(), "w");
    ASSERT_NE(pipe, nullptr);
    ASSERT_TRUE(encode_tone(pipe, [](EncoderParams& g) {
        tuvo::id3_add_v2(g);
        tuvo::id3_set_title(g, "Piped");
    }));
    // Waits for cat to finish; before that the file could be incomplete.
    ASSERT_EQ(pclose(pipe), 0);
    const std::string bytes = read_file(mp3);
    const auto frames = v2_frames(bytes);
    // TSSE and the title only: a third frame would mean that ReplayGain had been written after
    // all.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].first, "TIT2");
    const size_t frames_end = 10 + (10 + frames[0].second.size()) + (10 + frames[1].second.size());
    const size_t tag_end = 10 + syncsafe(bytes, 6);
    // encode_tone measures both gain and peak, so room for two frames is left, 2 * 45 = 90 bytes.
    // No other padding was asked for.
    EXPECT_EQ(tag_end - frames_end, 2u * (10 + 1 + 21 + 1 + 12));
    EXPECT_EQ(bytes.substr(frames_end, tag_end - frames_end), std::string(tag_end - frames_end, '\0'));
    const std::string listing = mutagen_listing(mp3, "");
    EXPECT_NE(listing.find("TIT2 Piped\n"), std::string::npos) << listing;
    // TXXX is the frame that carries the ReplayGain values, so it must not appear in the listing
    // at all.
    EXPECT_EQ(listing.find("TXXX"), std::string::npos) << listing;
    run("rm -rf " + dir);
}

namespace {
// Global because the callback receives only a format and its arguments, with no pointer through
// which a test could pass its own string.
std::string g_messages;
void keep_message(const char* format, std::va_list args) {
    char text[512];
    // Cuts a message after 511 characters and terminates it.
    std::vsnprintf(text, sizeof text, format, args);
    g_messages += text;
}
}  // namespace

// Only when the version 1 tag is the only one does replacing text lose it.
TEST(Id3Text, V1OnlySaysOnceThatTextWasReplaced) {
    struct Case {
        const char* what;
        TagSetup set;
        bool reported;
    };
    const Case cases[] = {
        {"v1 only, beyond Latin-1",
         [](EncoderParams& g) {
             tuvo::id3_v1_only(g);
             tuvo::id3_set_title(g, "\xE6\x9D\xB1\xE4\xBA\xAC");
             tuvo::id3_set_artist(g, "\xCE\xA9");
         },
         true},
        {"v1 only, Latin-1 letters",
         [](EncoderParams& g) {
             tuvo::id3_v1_only(g);
             tuvo::id3_set_title(g, "Bj\xC3\xB6rk");
         },
         false},
        {"both tags", [](EncoderParams& g) { tuvo::id3_set_title(g, "\xE6\x9D\xB1\xE4\xBA\xAC"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Messages are appended, so those of the previous case have to go first.
        g_messages.clear();
        std::FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        ASSERT_TRUE(encode_tone(f, [&c](EncoderParams& g) {
            // Installed before the tags are set, so a message from a setter would be caught as
            // well.
            enc_set_report_message(g, keep_message);
            c.set(g);
        }));
        std::fclose(f);
        const std::string warning = "Warning: the ID3v1 tag holds ISO-8859-1 only; characters outside it are stored as '?'\n";
        // The first case replaces characters in both title and artist, so equality with a single
        // warning proves it is given once per encode and not per field. Any unrelated message
        // would fail the comparison too.
        EXPECT_EQ(g_messages, c.reported ? warning : "");
    }
}
