// ID3 tags: setters, genre table, the byte layouts of both versions, and a
// read-back by independent tag readers.
#include "encoder/id3.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "encoder/bitstream.h"
#include "encoder/state.h"
#include "tuvo/encoder.h"

using namespace tuvo;
using namespace tuvo::enc;

namespace {

TagSpec fresh() {
    TagSpec t;
    id3_init(t);
    return t;
}

uint32_t be32(const std::string& s, size_t at) {
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
           (uint32_t(uint8_t(s[at + 2])) << 8) | uint8_t(s[at + 3]);
}

uint32_t syncsafe(const std::string& s, size_t at) {
    return (uint32_t(uint8_t(s[at])) << 21) | (uint32_t(uint8_t(s[at + 1])) << 14) |
           (uint32_t(uint8_t(s[at + 2])) << 7) | uint8_t(s[at + 3]);
}

// Walks the frames of a version 2.3.0 tag: id -> body (after the 10-byte frame header).
std::vector<std::pair<std::string, std::string>> v2_frames(const std::string& tag) {
    std::vector<std::pair<std::string, std::string>> frames;
    size_t pos = 10;
    const size_t end = 10 + syncsafe(tag, 6);
    while (pos + 10 <= end && tag[pos] != '\0') {
        const uint32_t size = be32(tag, pos + 4);
        frames.emplace_back(tag.substr(pos, 4), tag.substr(pos + 10, size));
        pos += 10 + size;
    }
    return frames;
}

std::string run(const std::string& cmd) {
    std::string out;
    if (std::FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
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
    EXPECT_EQ(id3_genre_name(148), nullptr);
    EXPECT_EQ(id3_genre_name(-1), nullptr);

    // The listing order is a permutation that really sorts the names.
    std::set<int> seen;
    std::vector<std::pair<int, std::string>> listed;
    id3_genre_list(
        [](int n, const char* name, void* user) {
            static_cast<std::vector<std::pair<int, std::string>>*>(user)->emplace_back(n, name);
        },
        &listed);
    ASSERT_EQ(listed.size(), 148u);
    // Sorted by letters and digits, ignoring case, spaces and punctuation.
    auto key = [](const std::string& s) {
        std::string k;
        for (char c : s)
            if (std::isalnum(static_cast<unsigned char>(c))) k.push_back(char(std::tolower(static_cast<unsigned char>(c))));
        return k;
    };
    for (size_t i = 0; i < listed.size(); ++i) {
        seen.insert(listed[i].first);
        EXPECT_EQ(listed[i].second, id3_genre_name(listed[i].first));
        if (i > 0) {
            EXPECT_LE(key(listed[i - 1].second), key(listed[i].second)) << i;
        }
    }
    EXPECT_EQ(seen.size(), 148u);
    EXPECT_EQ(listed.front().first, 123);  // A Cappella
    EXPECT_EQ(listed.back().first, 28);    // Vocal
}

TEST(Id3Setters, Genre) {
    struct Case {
        const char* text;
        int result;
        int genre;
        const char* genre_text;  // free text kept for the version 2 tag
    };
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
        EXPECT_EQ(t.flags & kTagChanged, c.result == 0 ? kTagChanged : 0);
    }
    // A list entry set afterwards replaces the free text.
    TagSpec t = fresh();
    id3_set_genre(t, "Podcast");
    id3_set_genre(t, "Jazz");
    EXPECT_EQ(t.genre, 8);
    EXPECT_EQ(t.genre_text, "");
}

TEST(Id3Setters, YearAndTrack) {
    struct Case {
        const char* text;
        int year;
        int track;
    };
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
        EXPECT_EQ(y.flags & kTagChanged, c.year ? kTagChanged : 0);
        TagSpec t = fresh();
        EXPECT_EQ(id3_set_track(t, c.text), c.track);
        EXPECT_EQ(t.track, c.track);
    }
}

TEST(Id3Setters, FlagSettersThroughTheEncoderRecord) {
    EncoderParams gfp;
    gfp.state = std::make_unique<EncoderState>();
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
    tuvo::id3_init(gfp);
    EXPECT_EQ(t.title, "");
    EXPECT_EQ(t.genre, 255);
}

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
    auto field = [&](const std::string& s, size_t w) { expect += s + std::string(w - s.size(), '\0'); };
    field("Title", 30);
    field("Artist", 30);
    field("Album", 30);
    field("1987", 4);
    field("Comment", 30);
    expect += char(13);
    EXPECT_EQ(v1, expect);
    EXPECT_TRUE(id3_v2_bytes(t).empty());  // everything fits: no version 2 tag
}

TEST(Id3V1, TrackSpacePaddingAndLongFields) {
    TagSpec t = fresh();
    t.flags |= kTagSpaceV1;
    id3_set_title(t, "0123456789012345678901234567890");  // 31 characters
    id3_set_comment(t, "abc");
    id3_set_track(t, "12");
    const std::string v1 = id3_v1_bytes(t);
    ASSERT_EQ(v1.size(), 128u);
    EXPECT_EQ(v1.substr(3, 30), "012345678901234567890123456789");
    EXPECT_EQ(v1.substr(33, 30), std::string(30, ' '));
    EXPECT_EQ(v1.substr(93, 4), "    ");  // no year: padding only
    EXPECT_EQ(v1.substr(97, 28), "abc" + std::string(25, ' '));
    EXPECT_EQ(v1[125], '\0');
    EXPECT_EQ(uint8_t(v1[126]), 12);
    EXPECT_EQ(uint8_t(v1[127]), 255);  // no genre
    // The 31-character title needs the version 2 tag, which holds it whole.
    const auto frames = v2_frames(id3_v2_bytes(t));
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[1].first, "TIT2");
    EXPECT_EQ(frames[1].second, std::string("\0", 1) + "0123456789012345678901234567890");
}

// When does a version 2 tag come, and a version 1 tag?
TEST(Id3Tags, WhichTagsAreWritten) {
    const std::string c29(29, 'c'), c31(31, 'c');
    struct Case {
        const char* what;
        int flags;
        std::string title, comment;
        const char* track;
        bool v1, v2;
    };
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
        t.flags = c.flags;
        id3_set_title(t, c.title.c_str());
        id3_set_comment(t, c.comment.c_str());
        id3_set_track(t, c.track);
        EXPECT_EQ(id3_v1_bytes(t).size(), c.v1 ? 128u : 0u);
        EXPECT_EQ(!id3_v2_bytes(t).empty(), c.v2);
    }
}

TEST(Id3V2, Layout) {
    TagSpec t = fresh();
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
    EXPECT_EQ(tag.substr(0, 6), std::string("ID3\x03\x00\x00", 6));
    EXPECT_EQ(syncsafe(tag, 6), tag.size() - 10);
    using F = std::pair<std::string, std::string>;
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
    const size_t frames = 10 + (10 + 1 + 17) + (10 + 1 + 300);
    ASSERT_EQ(tag.size(), frames + 128);
    EXPECT_EQ(tag.substr(frames), std::string(128, '\0'));
    EXPECT_EQ(syncsafe(tag, 6), tag.size() - 10);
    for (int i = 6; i < 10; ++i) EXPECT_EQ(uint8_t(tag[size_t(i)]) & 0x80, 0);
    EXPECT_EQ(uint8_t(tag[8]), (tag.size() - 10) >> 7);
}

// The writers hand their bytes to the bit buffer, ahead of any frame.
TEST(Id3Writers, BytesGoThroughTheBitBuffer) {
    auto st = std::make_unique<EncoderState>();
    bitbuf_init(*st);
    id3_init(st->tag);
    st->tag.flags |= kTagAddV2;
    id3_set_title(st->tag, "Song");
    const std::string v2 = id3_v2_bytes(st->tag);
    EXPECT_EQ(id3_write_v2(*st), int(v2.size()));
    EXPECT_EQ(st->bs.total_bits, int(v2.size()) * 8);
    EXPECT_EQ(std::string(st->bs.data.begin(), st->bs.data.begin() + long(v2.size())), v2);
    const std::string v1 = id3_v1_bytes(st->tag);
    EXPECT_EQ(id3_write_v1(*st), 128);
    EXPECT_EQ(std::string(st->bs.data.begin() + long(v2.size()), st->bs.data.begin() + long(v2.size() + 128)), v1);

    auto none = std::make_unique<EncoderState>();
    bitbuf_init(*none);
    id3_init(none->tag);
    EXPECT_EQ(id3_write_v2(*none), 0);
    EXPECT_EQ(id3_write_v1(*none), 0);
    EXPECT_EQ(none->bs.total_bits, 0);
}

// Independent readers of the tags, used as black boxes.
TEST(Id3ReadBack, MutagenAndId3v2ReadBothTags) {
    const char* python = "/usr/bin/python3";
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
    std::string file = id3_v2_bytes(t);
    for (int i = 0; i < 10; ++i) file += frame;
    file += id3_v1_bytes(t);
    char name[] = "/tmp/tuvo_id3_XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, file.data(), file.size()), ssize_t(file.size()));
    close(fd);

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
    EXPECT_NE(out.find("1994"), std::string::npos) << out;
    EXPECT_NE(out.find("TRCK = 5"), std::string::npos) << out;
    EXPECT_NE(out.find("TCON = Jazz"), std::string::npos) << out;
    EXPECT_NE(out.find("COMM XXX '' nice"), std::string::npos) << out;
    EXPECT_NE(out.find("v1 TIT2 = A title longer than thirty cha"), std::string::npos) << out;
    EXPECT_NE(out.find("v1 TRCK = 5"), std::string::npos) << out;
    EXPECT_NE(out.find("v1 TCON = 8"), std::string::npos) << out;

    if (access("/usr/bin/id3v2", X_OK) == 0) {
        const std::string listing = run(std::string("/usr/bin/id3v2 -l ") + name + " 2>&1");
        EXPECT_NE(listing.find("id3v1 tag info"), std::string::npos) << listing;
        EXPECT_NE(listing.find("id3v2 tag info"), std::string::npos) << listing;
        EXPECT_NE(listing.find("Some Artist"), std::string::npos) << listing;
        EXPECT_NE(listing.find("TIT2"), std::string::npos) << listing;
        EXPECT_NE(listing.find("Jazz"), std::string::npos) << listing;
    } else {
        ADD_FAILURE() << "id3v2 tool missing";
    }
    std::remove(name);
}
