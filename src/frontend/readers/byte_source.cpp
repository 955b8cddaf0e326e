/*
 * Delivers a sound file's bytes to the readers whether or not the stream can seek. src_read is the
 * common path: while rd.recording it copies what it reads into rd.replay, and after that it hands
 * out those bytes before reading on. Skipping seeks only when the replay is not involved, because
 * a seek would bypass the kept bytes. HeaderReader builds its fields on src_read and never sets ok
 * back to true, so several fields can be read before one test.
 */
#include "frontend/readers/byte_source.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "frontend/sound_in.h"

namespace tuvo::fe {

namespace {
// Identification bytes kept for a stream that cannot seek back.
constexpr size_t kReplayLimit = 1u << 20;
}  // namespace

size_t src_read(SoundReader& rd, void* buf, size_t n) {
    uint8_t* out = static_cast<uint8_t*>(buf);
    size_t got = 0;
    if (rd.replay_pos < rd.replay.size() && !rd.recording) {
        const size_t take = std::min(n, rd.replay.size() - rd.replay_pos);
        std::memcpy(out, rd.replay.data() + rd.replay_pos, take);
        rd.replay_pos += take;
        got = take;
        if (rd.replay_pos == rd.replay.size()) {
            // An empty replay is also what allows src_skip to seek again.
            rd.replay.clear();
            rd.replay_pos = 0;
        }
    }
    if (got < n) {
        const size_t r = std::fread(out + got, 1, n - got, rd.stream);
        if (rd.recording && !rd.replay_full) {
            // A piece that does not fit is dropped whole and replay_full ends the keeping, so the
            // replay is a gapless start of the stream.
            if (rd.replay.size() + r <= kReplayLimit)
                rd.replay.insert(rd.replay.end(), out + got, out + got + r);
            else
                rd.replay_full = true;  // too much to keep: the replay stops short
        }
        got += r;
    }
    return got;
}

int skip_bytes(std::FILE* f, int64_t n, int quiet_level, bool may_seek, ByteRead read, void* source) {
    if (n < 0) {
        if (quiet_level <= kQuietInfoMax)
            std::fprintf(stderr,
                         "fskip problem: Mostly the return status of functions is not evaluate so it "
                         "is more secure to polute <stderr>.\n");
        return -1;
    }
    if (n == 0) return 0;
    // fseek accepts positions past the end of a file, so 0 does not prove that the skipped bytes
    // exist.
    if (may_seek && n <= int64_t(LONG_MAX) && std::fseek(f, long(n), SEEK_CUR) == 0) return 0;
    uint8_t buf[512];
    while (n > 0) {
        // Skipping 1300 bytes reads 512, 512 and 276.
        const size_t piece = n > 512 ? 512 : size_t(n);
        const size_t got = read(source, buf, piece);
        // A short read is fine, but no progress at all means the stream has ended or failed.
        if (got == 0) return -1;
        n -= int64_t(got);
    }
    return 0;
}

int src_skip(SoundReader& rd, int64_t n, int quiet_level) {
    auto read = [](void* source, uint8_t* buf, size_t len) { return src_read(*static_cast<SoundReader*>(source), buf, len); };
    return skip_bytes(rd.stream, n, quiet_level, !rd.recording && rd.replay.empty(), read, &rd);
}

int64_t stream_size(std::FILE* f) {
    const long here = std::ftell(f);
    if (here < 0) return -1;
    if (std::fseek(f, 0, SEEK_END) != 0) return -1;
    const long size = std::ftell(f);
    // Without this return to the old position the caller's next read would start at the end.
    if (std::fseek(f, here, SEEK_SET) != 0) return -1;
    return size;
}

void HeaderReader::bytes(uint8_t* b, size_t n) {
    const size_t got = src_read(rd, b, n);
    if (got < n) {
        // Zeroing the rest keeps a short field from being built out of uninitialized bytes.
        std::memset(b + got, 0, n - got);
        ok = false;
    }
}

uint32_t HeaderReader::u32be() {
    uint8_t b[4];
    bytes(b, 4);
    return load_u32be(b);
}

uint32_t HeaderReader::u32le() {
    uint8_t b[4];
    bytes(b, 4);
    return load_u32le(b);
}

uint64_t HeaderReader::u64le() {
    uint8_t b[8];
    bytes(b, 8);
    return load_u64le(b);
}

int HeaderReader::s16be() {
    uint8_t b[2];
    bytes(b, 2);
    return int16_t(load_u16be(b));
}

int HeaderReader::s16le() {
    uint8_t b[2];
    bytes(b, 2);
    return int16_t(load_u16le(b));
}

uint16_t HeaderReader::u16le() {
    uint8_t b[2];
    bytes(b, 2);
    return load_u16le(b);
}

double HeaderReader::extended() {
    uint8_t b[10];
    bytes(b, 10);
    return ieee_extended_to_double(b);
}

}  // namespace tuvo::fe
