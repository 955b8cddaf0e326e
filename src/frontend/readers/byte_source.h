// Reading a sound file's bytes through its reader: bytes kept while a stream
// that cannot seek back is identified are delivered again first, and header
// fields are read with a flag that tells whether the stream ran short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "frontend/frontend.h"

namespace tuvo::fe {

struct SoundReader;

inline bool info_allowed(const FrontEndOptions& opt) { return opt.quiet_level <= kQuietInfoMax; }

// Up to n bytes: replayed bytes first, then the stream (kept for replay while
// rd.recording). Returns the number of bytes delivered.
size_t src_read(SoundReader& rd, void* buf, size_t n);

// Skips n bytes forward: seek when `may_seek` (and the seek works), else read
// and discard through `read`. Returns 0, or -1 (a negative n also prints the
// skip message when quiet_level <= 9).
using ByteRead = size_t (*)(void* source, uint8_t* buf, size_t n);
int skip_bytes(std::FILE* f, int64_t n, int quiet_level, bool may_seek, ByteRead read, void* source);

// Skips n bytes forward: seek when nothing is kept for replay, otherwise read
// and discard. Returns 0, or -1 (a negative n also prints the skip message
// when quiet_level <= 9).
int src_skip(SoundReader& rd, int64_t n, int quiet_level);

// Size of a seekable stream in bytes, or -1; the position is kept.
int64_t stream_size(std::FILE* f);

constexpr uint32_t fourcc(const char* s) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
           uint32_t(uint8_t(s[3]));
}

inline uint16_t load_u16le(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint16_t load_u16be(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t load_u32le(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint32_t load_u32be(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t load_u64le(const uint8_t* p) { return uint64_t(load_u32le(p)) | (uint64_t(load_u32le(p + 4)) << 32); }

// Header fields in either byte order; bytes past the end of the stream read
// as zero and clear `ok`.
struct HeaderReader {
    SoundReader& rd;
    bool ok = true;

    void bytes(uint8_t* b, size_t n);
    uint32_t u32be();
    uint32_t u32le();
    uint64_t u64le();
    int s16be();
    int s16le();
    uint16_t u16le();
    double extended();
};

}  // namespace tuvo::fe
