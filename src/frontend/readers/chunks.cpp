/*
 * Steps through a file's chunks: next() reads a header, then the caller must consume the body, and
 * body_done carries an odd size over to the following next().
 */
#include "frontend/readers/chunks.h"

#include <cstring>

namespace tuvo::fe {

namespace {

bool plausible_id(const uint8_t* b) {
    for (int i = 0; i < 4; ++i)
        if (b[i] < 0x20 || b[i] > 0x7E) return false;
    return true;
}

}  // namespace

bool ChunkWalker::next(Chunk& c) {
    uint8_t id[4];
    h_.bytes(id, 4);
    if (!h_.ok) return false;
    // With bytes 00 'L' 'I' 'S', the zero is dropped and one more byte completes the id.
    if (odd_ && !plausible_id(id) && id[0] == 0) {
        std::memmove(id, id + 1, 3);
        h_.bytes(id + 3, 1);
    }
    odd_ = false;
    c.id = load_u32be(id);
    c.size = little_endian_ ? h_.u32le() : h_.u32be();
    return h_.ok;
}

int ChunkWalker::skip(const Chunk& c, int quiet_level) {
    body_done(c);
    return src_skip(h_.rd, int64_t(c.size), quiet_level);
}

bool ChunkWalker::read(const Chunk& c, std::vector<uint8_t>& out, uint64_t limit, int quiet_level) {
    out.clear();
    if (c.size > limit) return skip(c, quiet_level) == 0;
    out.resize(size_t(c.size));
    if (!out.empty()) h_.bytes(out.data(), out.size());
    body_done(c);
    return h_.ok;
}

}  // namespace tuvo::fe
