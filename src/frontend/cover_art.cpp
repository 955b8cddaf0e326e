/*
 * Loads a picture file into memory and passes its bytes to the encoder's tag settings. The stream
 * is opened first and then examined through its descriptor, so the checks apply to the very file
 * that is read. Each failure goes through one helper that prints the reason and yields the status
 * 1.
 */
#include "cover_art.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "tuvo/tags.h"

namespace tuvo::fe {

namespace {

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

int refuse(const std::string& path, const char* why) {
    std::fprintf(stderr, "Can't use cover art '%s': %s\n", path.c_str(), why);
    return 1;
}

const char* limit_text() {
    static char text[64];
    std::snprintf(text, sizeof text, "larger than %zu MB", kAlbumArtMaxBytes / (1024 * 1024));
    return text;
}

// Reads the whole stream, failing past `limit` bytes (for streams whose size
// is not known up front) or on a read error.
int read_all(std::FILE* f, std::size_t limit, std::vector<uint8_t>& out) {
    uint8_t chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        // Tested before the append, so `out` never holds more than `limit` bytes; exactly `limit`
        // bytes still pass.
        if (out.size() + n > limit) return kAlbumArtTooLarge;
        out.insert(out.end(), chunk, chunk + n);
    }
    // fread returns 0 both at the end of the stream and on an error; only ferror tells them apart.
    return std::ferror(f) ? -1 : 0;
}

}  // namespace

int load_cover_art(EncoderParams& gfp, const std::string& path) {
    File f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f) return refuse(path, errno == ENOENT ? "no such file" : std::strerror(errno));
    struct stat info {};
    if (fstat(fileno(f.get()), &info) != 0) return refuse(path, std::strerror(errno));
    if (S_ISDIR(info.st_mode)) return refuse(path, "it is a directory");
    // st_size is meaningful here for regular files only; a pipe passes this test and is held to
    // the limit by read_all.
    if (S_ISREG(info.st_mode) && std::uintmax_t(info.st_size) > kAlbumArtMaxBytes) return refuse(path, limit_text());

    std::vector<uint8_t> bytes;
    try {
        // Inside the try because reserve can throw bad_alloc, just as the appends in read_all can.
        if (S_ISREG(info.st_mode)) bytes.reserve(std::size_t(info.st_size));
        const int r = read_all(f.get(), kAlbumArtMaxBytes, bytes);
        if (r == kAlbumArtTooLarge) return refuse(path, limit_text());
        if (r != 0) return refuse(path, "read error");
    } catch (const std::bad_alloc&) {
        return refuse(path, "out of memory");
    }
    switch (id3_set_album_art(gfp, bytes.data(), bytes.size())) {
        case kAlbumArtSet: return 0;
        case kAlbumArtTooLarge: return refuse(path, limit_text());
        case kAlbumArtUnsupported: return refuse(path, "not a JPEG or PNG image");
        case kAlbumArtNoMemory: return refuse(path, "out of memory");
        default: return refuse(path, "the encoder has no tag settings");
    }
}

}  // namespace tuvo::fe
