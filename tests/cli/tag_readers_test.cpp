// Files written by the program, read back by independent tag readers used as
// black boxes: the info tag's frame count must give the duration of a VBR
// file, and the ID3 tags must read as given.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

const std::string kBinary = TUVO_BINARY;
const std::string kAudio = std::string(TUVO_SHARED_DIR) + "/testaudio/";
const char* kPython = "/usr/bin/python3";

std::string capture(const std::string& cmd) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
    return out;
}

bool have_mutagen() {
    return access(kPython, X_OK) == 0 && capture(std::string(kPython) + " -c 'import mutagen; print(1)' 2>/dev/null") == "1\n";
}

struct Case {
    const char* clip;
    const char* options;
    double seconds;  // length of the clip
};

}  // namespace

TEST(TagReaders, MutagenTakesTheDurationFromTheInfoTag) {
    if (!have_mutagen()) GTEST_SKIP() << "python3-mutagen is not installed: durations NOT checked";
    const Case cases[] = {
        {"orchestral_full.wav", "-V 2", 8.0},
        {"piano_solo.wav", "--vbr-new -V 5", 8.6},
        {"drum_loop.wav", "--abr 112", 8.0},
        {"speech_mono_48k.wav", "-V 4", 8.243},
        {"sweep_log_20-20k.wav", "-b 160", 5.0},
    };
    char dir[] = "/tmp/tuvo_tags_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    for (const Case& c : cases) {
        const std::string out = std::string(dir) + "/out.mp3";
        const std::string enc = kBinary + " --quiet " + c.options + " " + kAudio + c.clip + " " + out;
        ASSERT_EQ(std::system(enc.c_str()), 0) << enc;
        const std::string report = capture(std::string(kPython) +
                                           " -c 'import sys; from mutagen.mp3 import MP3; i = MP3(sys.argv[1]).info; "
                                           "print(\"%.4f %d\" % (i.length, i.bitrate_mode))' " + out + " 2>&1");
        double length = 0;
        int mode = -1;
        ASSERT_EQ(std::sscanf(report.c_str(), "%lf %d", &length, &mode), 2) << report;
        // The frame count covers the encoder delay and the padding of the last frame too.
        EXPECT_GE(length, c.seconds) << c.clip << " " << c.options;
        EXPECT_LE(length, c.seconds + 0.12) << c.clip << " " << c.options;
    }
    std::system((std::string("rm -rf ") + dir).c_str());
}

TEST(TagReaders, TagsOfAnEncodedFileReadBack) {
    if (!have_mutagen()) GTEST_SKIP() << "python3-mutagen is not installed: tags NOT checked";
    char dir[] = "/tmp/tuvo_tags_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string out = std::string(dir) + "/tagged.mp3";
    const std::string enc = kBinary + " --quiet -V 4 --add-id3v2 --tt 'Prelude in C' --ta 'J. S. Bach' --tl 'Keyboard'"
                            " --ty 1722 --tn 1 --tg Classical --tc 'test clip' " + kAudio + "piano_solo.wav " + out;
    ASSERT_EQ(std::system(enc.c_str()), 0) << enc;
    const std::string listing = capture(std::string(kPython) +
                                        " -c 'import sys; from mutagen.id3 import ID3; t = ID3(sys.argv[1]); "
                                        "print(t.version); [print(k, t[k].text[0]) for k in (\"TIT2\",\"TPE1\",\"TALB\",\"TRCK\",\"TCON\")]' " +
                                        out + " 2>&1");
    EXPECT_NE(listing.find("(2, 3, 0)"), std::string::npos) << listing;
    EXPECT_NE(listing.find("TIT2 Prelude in C"), std::string::npos) << listing;
    EXPECT_NE(listing.find("TPE1 J. S. Bach"), std::string::npos) << listing;
    EXPECT_NE(listing.find("TALB Keyboard"), std::string::npos) << listing;
    EXPECT_NE(listing.find("TRCK 1"), std::string::npos) << listing;
    EXPECT_NE(listing.find("TCON Classical"), std::string::npos) << listing;
    if (access("/usr/bin/id3v2", X_OK) == 0) {
        const std::string v1 = capture("/usr/bin/id3v2 -l " + out + " 2>&1");
        EXPECT_NE(v1.find("id3v1 tag info"), std::string::npos) << v1;
        EXPECT_NE(v1.find("Prelude in C"), std::string::npos) << v1;
        EXPECT_NE(v1.find("1722"), std::string::npos) << v1;
    }
    std::system((std::string("rm -rf ") + dir).c_str());
}
