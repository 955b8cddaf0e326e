// --ti FILE: the picture file read into the version 2 tag, and the errors
// that name the file.
#include "frontend/cover_art.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include "encoder/id3.h"
#include "encoder/state.h"
#include "tuvo/encoder.h"
#include "tuvo/tags.h"

using namespace tuvo;

namespace {

struct Dir {
    std::string path;
    Dir() {
        char name[] = "/tmp/tuvo_cover_XXXXXX";
        path = mkdtemp(name) ? name : "";
    }
    ~Dir() { std::system(("rm -rf " + path).c_str()); }
};

void write_file(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

struct Loaded {
    int result;
    std::string err;
    std::string picture;
};

Loaded load(const std::string& path) {
    EncoderParams* gfp = enc_create();
    testing::internal::CaptureStderr();
    Loaded l{fe::load_cover_art(*gfp, path), "", ""};
    l.err = testing::internal::GetCapturedStderr();
    l.picture = gfp->state->tag.picture;
    delete gfp;
    return l;
}

}  // namespace

TEST(CoverArt, ReadsJpegAndPngIntoTheTag) {
    Dir dir;
    const std::string jpeg = std::string("\xFF\xD8\xFF\xE1", 4) + std::string(70000, 'j');  // more than one read
    const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "IHDR";
    for (const std::string& bytes : {jpeg, png}) {
        write_file(dir.path + "/cover", bytes);
        const Loaded l = load(dir.path + "/cover");
        EXPECT_EQ(l.result, 0);
        EXPECT_EQ(l.err, "");
        EXPECT_EQ(l.picture, bytes);
    }
}

TEST(CoverArt, ErrorsNameTheFile) {
    Dir dir;
    const std::string p = dir.path;
    write_file(p + "/notes.txt", "just text");
    write_file(p + "/empty.jpg", "");
    // Sparse: a reader that read before checking the size would take a while.
    {
        std::ofstream big(p + "/huge.jpg", std::ios::binary);
        big << "\xFF\xD8\xFF\xE0";
    }
    ASSERT_EQ(truncate((p + "/huge.jpg").c_str(), off_t(1) << 32), 0);
    write_file(p + "/limit.jpg", std::string("\xFF\xD8\xFF", 3) + std::string(kAlbumArtMaxBytes - 2, 'x'));
    struct Case {
        std::string path;
        std::string why;
    };
    const Case cases[] = {
        {p + "/missing.jpg", "no such file"},
        {p, "it is a directory"},
        {p + "/notes.txt", "not a JPEG or PNG image"},
        {p + "/empty.jpg", "not a JPEG or PNG image"},
        {p + "/huge.jpg", "larger than 16 MB"},
        {p + "/limit.jpg", "larger than 16 MB"},  // one byte over
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const Loaded l = load(c.path);
        EXPECT_NE(l.result, 0);
        EXPECT_EQ(l.err, "Can't use cover art '" + c.path + "': " + c.why + "\n");
        EXPECT_EQ(l.picture, "");
    }
    if (geteuid() != 0) {  // permissions do not hold for root
        write_file(p + "/locked.jpg", "\xFF\xD8\xFF\xE0");
        chmod((p + "/locked.jpg").c_str(), 0);
        EXPECT_EQ(load(p + "/locked.jpg").err, "Can't use cover art '" + p + "/locked.jpg': Permission denied\n");
    }
}

// A stream of unknown size is cut off at the limit instead of read to its end.
TEST(CoverArt, StreamOverTheLimitIsRefused) {
    const Loaded l = load("/dev/zero");
    EXPECT_NE(l.result, 0);
    EXPECT_EQ(l.err, "Can't use cover art '/dev/zero': larger than 16 MB\n");
}
