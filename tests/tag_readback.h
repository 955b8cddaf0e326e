// Reading back the files the program writes: byte fields, independent tag
// readers run as black boxes, and the info tag's ReplayGain.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "support/files.h"
#include "support/mp3_stream.h"
#include "support/process.h"

namespace tag_readback {

using tuvo::test::be32;

inline uint32_t syncsafe(const std::string& s, size_t at) {
    return (uint32_t(uint8_t(s[at])) << 21) | (uint32_t(uint8_t(s[at + 1])) << 14) |
           (uint32_t(uint8_t(s[at + 2])) << 7) | uint8_t(s[at + 3]);
}

using tuvo::test::read_file;
using tuvo::test::write_file;

// What the command printed on standard output.
inline std::string run(const std::string& cmd) { return tuvo::test::run_command(cmd).out; }

inline const char* const kPython = "/usr/bin/python3";

inline bool have_mutagen() {
    return access(kPython, X_OK) == 0 && run(std::string(kPython) + " -c 'import mutagen' 2>&1; echo $?") == "0\n";
}

struct InfoTagGain {
    bool found = false;
    std::string gain;  // as the TXXX frame should say it
    std::string peak;
};

// ReplayGain of the info tag behind the version 2 tag, read from the file:
// "Info" for constant bitrates, "Xing" for variable ones.
inline InfoTagGain info_tag_gain(const std::string& file, const char* magic_text = "Info") {
    InfoTagGain g;
    const size_t start = tuvo::test::id3v2_size(reinterpret_cast<const uint8_t*>(file.data()), file.size());
    size_t magic = file.find(magic_text, start);
    if (magic == std::string::npos || magic > start + 64) return g;
    const size_t x = magic + 116;
    const uint32_t peak = be32(file, x + 15);
    const int field = (uint8_t(file[x + 19]) << 8) | uint8_t(file[x + 20]);
    g.found = be32(file, magic + 8) > 0 && (field >> 13) == 1;  // frames counted, radio gain set
    const int tenths = field & 0x1FF;
    char text[32];
    std::snprintf(text, sizeof text, "%s%d.%d0 dB", (field & 0x200) ? "-" : "", tenths / 10, tenths % 10);
    g.gain = text;
    std::snprintf(text, sizeof text, "%.6f", peak / 8388608.0);
    g.peak = text;
    return g;
}

// What mutagen reads of the version 2 tag, one "ID value" line per frame.
inline const char* const kMutagenListing =
    "import sys\n"
    "from mutagen.id3 import ID3\n"
    "from mutagen.mp3 import MP3\n"
    "t = ID3(sys.argv[1], translate=False)\n"
    "print('version', t.version)\n"
    "for k in ('TIT2', 'TPE1', 'TALB', 'TCON', 'TRCK'):\n"
    "    if k in t: print(k, t[k].text[0])\n"
    "for c in t.getall('COMM'): print('COMM', c.desc, c.text[0])\n"
    "for x in t.getall('TXXX'): print('TXXX', x.desc, x.text[0])\n"
    "for p in t.getall('APIC'):\n"
    "    print('APIC', p.mime, int(p.type), p.data == open(sys.argv[2], 'rb').read())\n"
    "# frames of one second, the coding delay and the padding of the last frame\n"
    "print('one second', 1.0 <= MP3(sys.argv[1]).info.length <= 1.12)\n";

inline std::string mutagen_listing(const std::string& mp3, const std::string& picture) {
    char script[] = "/tmp/tuvo_id3_py_XXXXXX";
    const int fd = mkstemp(script);
    if (fd < 0) return "";
    close(fd);
    std::ofstream(script) << kMutagenListing;
    const std::string out =
        run("PYTHONIOENCODING=utf-8 " + std::string(kPython) + " " + script + " " + mp3 + " " + picture + " 2>&1");
    std::remove(script);
    return out;
}

inline std::string temp_dir() {
    char dir[] = "/tmp/tuvo_id3_XXXXXX";
    return mkdtemp(dir) ? dir : "";
}

}  // namespace tag_readback
