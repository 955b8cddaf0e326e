// Tags found in input files: the ID3v2 text-frame reader, WAVE LIST/INFO and
// ID3 chunks, AIFF ID3 chunks, and how they fill the ID3 fields the command
// line left unset.
#include "frontend/input_tags.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "encoder/id3.h"
#include "encoder/state.h"
#include "frontend/readers/id3_read.h"
#include "frontend/sound_in.h"
#include "sound_file_builders.h"
#include "tuvo/encoder.h"

using namespace tuvo;
using namespace tuvo::fe;
using namespace sfb;

namespace {

// Tagged input files are built in memory as byte strings, read back, and compared field by field
// with the expected InputTags. One helper hands a bare tag to the ID3v2 reader; the other opens a
// whole sound file from memory and takes the tags that opening it left in the SoundReader, so no
// audio has to be read. The last test goes the other way and pushes a hand-filled InputTags into
// an encoder's tag settings. Byte strings with embedded zeros carry an explicit length, because a
// plain C string would end at the first zero.
InputTags read_tag(const std::string& tag) {
    InputTags t;
    EXPECT_TRUE(read_id3v2_text(reinterpret_cast<const uint8_t*>(tag.data()), tag.size(), t));
    return t;
}

InputTags tags_of_file(const std::string& bytes) {
    // fmemopen wants a writable pointer and reads straight from this memory, so the copy has to
    // live until fclose.
    std::string copy = bytes;
    std::FILE* f = fmemopen(copy.data(), copy.size(), "rb");
    FrontEndOptions opt;
    SoundReader rd;
    // Whatever opening the file prints is captured and dropped, which keeps the test log readable.
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_input_stream(opt, rd, f, false, "in"), 0);
    testing::internal::GetCapturedStderr();
    InputTags t = rd.tags;
    std::fclose(f);
    return t;
}

const std::string kLatin1 = "\xC9t\xE9";          // "Été" in ISO-8859-1
const std::string kUtf8 = "\xC3\x89t\xC3\xA9";    // the same in UTF-8

}  // namespace

TEST(Id3Read, TextFramesInEveryEncoding) {
    // The first byte of a text frame selects its encoding: 0 Latin-1, 1 UTF-16 with a byte order
    // mark, 3 UTF-8. Literals such as "\0" "1999" are split because an octal escape would swallow
    // the digit: "\01999" is byte 1 followed by "999". The iTunNORM comment comes first, so taking
    // the first COMM blindly would fail, and the 20 trailing zeros are padding that must end the
    // frame loop.
    const std::string v23 = id3v2(
        3, id3_frame(3, "TIT2", std::string(1, '\0') + kLatin1) +
               id3_frame(3, "TPE1", std::string(1, '\1') + utf16le_bom(u"\u00c9t\u00e9 \u266b")) +
               id3_frame(3, "TALB", std::string("\1\xFE\xFF\0A\0l", 7)) +  // big-endian mark
               id3_frame(3, "TYER", std::string("\0" "1999", 5)) + id3_frame(3, "TRCK", std::string("\0" "3/12", 5)) +
               id3_frame(3, "TCON", std::string("\0(17)", 5)) +
               id3_frame(3, "COMM", std::string("\0engiTunNORM\0 000", 17)) +
               id3_frame(3, "COMM", std::string("\0eng\0plain words", 16)) + std::string(20, '\0'));
    const InputTags t = read_tag(v23);
    EXPECT_EQ(t.title, kUtf8);
    EXPECT_EQ(t.artist, kUtf8 + " \xE2\x99\xAB");
    EXPECT_EQ(t.album, "Al");
    EXPECT_EQ(t.year, "1999");
    EXPECT_EQ(t.track, "3/12");
    // The reference "(17)" arrives without its parentheses.
    EXPECT_EQ(t.genre, "17");
    EXPECT_EQ(t.comment, "plain words");

    const std::string v24 = id3v2(4, id3_frame(4, "TIT2", "\3" + kUtf8) + id3_frame(4, "TDRC", std::string("\3" "2001-05-06", 11)) +
                                         id3_frame(4, "TCON", std::string("\3" "Chamber music", 14)) +
                                         id3_frame(4, "COMM", std::string("\1eng\xFF\xFE\0\0\xFF\xFEh\0i\0", 14)));
    const InputTags u = read_tag(v24);
    EXPECT_EQ(u.title, kUtf8);
    EXPECT_EQ(u.year, "2001-05-06");
    EXPECT_EQ(u.genre, "Chamber music");
    // Description and text each have their own byte order mark; here the description is empty and
    // the text is "hi".
    EXPECT_EQ(u.comment, "hi");
}

TEST(Id3Read, ShortAndForeignBytesAreSafe) {
    InputTags t;
    // Two bytes cannot hold the 10-byte tag header; the next input is long enough but does not
    // start with "ID3".
    EXPECT_FALSE(read_id3v2_text(reinterpret_cast<const uint8_t*>("ID"), 2, t));
    EXPECT_FALSE(read_id3v2_text(reinterpret_cast<const uint8_t*>("RIFF0000000000"), 14, t));
    // Every cut of a tag reads what its whole frames hold, no more.
    const std::string tag = id3v2(3, id3_frame(3, "TIT2", std::string("\0Title", 6)) +
                                         id3_frame(3, "TPE1", std::string("\1\xFF\xFEX\0", 5)));
    // TPE1 is the last frame, so no proper prefix contains it whole, although the header still
    // announces the full size.
    for (size_t len = 0; len <= tag.size(); ++len) {
        InputTags cut;
        read_id3v2_text(reinterpret_cast<const uint8_t*>(tag.data()), len, cut);
        if (len < tag.size()) {
            EXPECT_TRUE(cut.artist.empty());
        }
    }
    EXPECT_EQ(read_tag(tag).artist, "X");
    EXPECT_EQ(id3v2_tag_size(reinterpret_cast<const uint8_t*>(tag.data()), tag.size()), tag.size());
}

TEST(InputTagsFromFiles, WaveListInfoBeforeAndAfterTheData) {
    const std::string info = chunk("LIST", "INFO" + chunk("INAM", "Song\0") + chunk("IART", kLatin1 + '\0') +
                                               chunk("IPRD", kUtf8 + '\0') + chunk("ICRD", "1987-01-02\0") +
                                               chunk("ITRK", "7\0") + chunk("IGNR", "Jazz\0") + chunk("ICMT", "c\0"));
    const std::string fmt = fmt_chunk(1, 2, 44100, 16);
    for (bool after : {false, true}) {
        SCOPED_TRACE(after ? "after the data" : "before the data");
        const std::string file = after ? riff(fmt + chunk("data", std::string(6, '\0')) + info)
                                       : riff(fmt + info + chunk("data", std::string(6, '\0')));
        const InputTags t = tags_of_file(file);
        EXPECT_EQ(t.title, "Song");
        EXPECT_EQ(t.artist, kUtf8);  // invalid UTF-8 taken as Latin-1
        EXPECT_EQ(t.album, kUtf8);   // valid UTF-8 kept
        EXPECT_EQ(t.year, "1987-01-02");
        EXPECT_EQ(t.track, "7");
        EXPECT_EQ(t.genre, "Jazz");
        EXPECT_EQ(t.comment, "c");
    }
    // The data chunk's odd size is followed by its pad byte.
    const InputTags odd = tags_of_file(riff(fmt_chunk(1, 1, 44100, 8) + chunk("data", std::string(3, '\0')) + info));
    EXPECT_EQ(odd.title, "Song");
}

TEST(InputTagsFromFiles, Id3ChunksInWaveAndAiff) {
    const std::string tag = id3v2(3, id3_frame(3, "TIT2", std::string("\0From ID3", 9)));
    const std::string w = riff(fmt_chunk(1, 2, 44100, 16) + chunk("data", std::string(4, '\0')) + chunk("id3 ", tag));
    EXPECT_EQ(tags_of_file(w).title, "From ID3");
    const std::string a = aiff(2, 1, 16, 44100, nullptr, std::string(4, '\0'), chunk("ID3 ", tag, true));
    EXPECT_EQ(tags_of_file(a).title, "From ID3");
    // ... also after the sound data, where macOS tools put it.
    std::string late = aiff(2, 1, 16, 44100, nullptr, std::string(4, '\0'));
    late += chunk("ID3 ", tag, true);
    // The chunk was appended after the FORM header was built, so the size at bytes 4 to 7 is
    // rewritten: the total less the 8 bytes of identifier and size.
    const uint32_t form_size = uint32_t(late.size() - 8);
    late.replace(4, 4, be(form_size, 4));
    EXPECT_EQ(tags_of_file(late).title, "From ID3");
}

TEST(InputTagsApply, CommandLineFieldsWin) {
    // Not initialised, so freed here rather than by enc_close.
    std::unique_ptr<EncoderParams> gfp(enc_create());
    ASSERT_NE(gfp, nullptr);
    id3_init(*gfp);
    id3_set_title(*gfp, "Given");
    id3_set_year(*gfp, "2020");
    InputTags t;
    t.title = "From file";
    t.artist = "Artist";
    t.album = "Album";
    t.year = "1999-03-04";
    t.track = "5";
    t.genre = "Rock";
    t.comment = "Words";
    apply_input_tags(*gfp, t);
    const enc::TagSpec& s = gfp->state->tag;
    EXPECT_EQ(s.title, "Given");
    // The year set first stays 2020, not the file's 1999, while the text "5" and "Rock" below
    // arrive as the numbers 5 and 17.
    EXPECT_EQ(s.year, 2020);
    EXPECT_EQ(s.artist, "Artist");
    EXPECT_EQ(s.album, "Album");
    EXPECT_EQ(s.track, 5);
    EXPECT_EQ(s.genre, 17);
    EXPECT_EQ(s.comment, "Words");
}
