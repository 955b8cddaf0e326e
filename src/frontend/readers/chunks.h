// Chunk walking shared by the WAVE (little-endian sizes) and AIFF
// (big-endian sizes) readers.
#pragma once

#include <cstdint>
#include <vector>

#include "frontend/readers/byte_source.h"

namespace tuvo::fe {

struct Chunk {
    uint32_t id = 0;
    uint64_t size = 0;
};

class ChunkWalker {
public:
    ChunkWalker(HeaderReader& h, bool little_endian) : h_(h), little_endian_(little_endian) {}

    // The next chunk header; false at the end of the stream. After a chunk of
    // odd size the pad byte is expected, but writers that leave it out are
    // read too: when the bytes right after the body are no plausible chunk
    // id and the first of them is zero, that byte is taken as the pad.
    bool next(Chunk& c);
    // Skips the body (and notes an odd size for the pad). 0 or -1.
    int skip(const Chunk& c, int quiet_level);
    // Reads the body into `out` when it is at most `limit` bytes, else skips it.
    // False when the stream ended inside it.
    bool read(const Chunk& c, std::vector<uint8_t>& out, uint64_t limit, int quiet_level);
    // The body just read or skipped had an odd size (tells next() about the pad).
    void body_done(const Chunk& c) { odd_ = (c.size & 1) != 0; }

private:
    HeaderReader& h_;
    bool little_endian_;
    bool odd_ = false;
};

}  // namespace tuvo::fe
