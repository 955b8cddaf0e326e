// Decoder instance, input chain, frame synchronisation, header parsing and
// the per-call state machine that gathers one frame at a time.
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <new>

#include "decoder/internal.h"
#include "tables/standard_tables.h"

namespace tuvo {

namespace dec {

const int kSampleRates[9] = {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000};

void message(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fflush(stderr);
}

}  // namespace dec

namespace {

using dec::current_buffer;
using dec::message;

// Bytes needed behind a first header before it is checked for an info tag.
constexpr int kTagProbeBytes = 194;
// Junk kept while no header is found: the start of a header.
constexpr int kJunkKeep = 3;
// Bytes without a header matching the last one after which that header is
// given up as a reference.
constexpr int kLostSyncBytes = kDecMaxFrameBytes + 4;

// ---- Input chain ----

// Smallest chunk allocated: slices below it share chunks.
constexpr int kChunkMinCapacity = 4096;

bool chain_append(DecoderState& st, const unsigned char* in, int len) {
    if (len > INT32_MAX - st.bytes_buffered) {
        message("Too much input buffered\n");
        return false;
    }
    InputChunk* tail = st.chunk_tail;
    if (tail && tail->capacity - tail->size >= len) {
        std::memcpy(tail->data + tail->size, in, size_t(len));
        tail->size += len;
        st.bytes_buffered += len;
        return true;
    }
    auto* chunk = new (std::nothrow) InputChunk;
    if (!chunk) {
        message("Out of memory!\n");
        return false;
    }
    const int capacity = std::max(len, kChunkMinCapacity);
    chunk->data = new (std::nothrow) unsigned char[size_t(capacity)];
    if (!chunk->data) {
        delete chunk;
        message("Out of memory!\n");
        return false;
    }
    std::memcpy(chunk->data, in, size_t(len));
    chunk->size = len;
    chunk->capacity = capacity;
    chunk->pos = 0;
    chunk->prev = st.chunk_tail;  // older
    chunk->next = nullptr;
    if (st.chunk_tail)
        st.chunk_tail->next = chunk;
    else
        st.chunk_head = chunk;
    st.chunk_tail = chunk;
    st.bytes_buffered += len;
    return true;
}

void chain_pop_head(DecoderState& st) {
    InputChunk* c = st.chunk_head;
    st.chunk_head = c->next;
    if (st.chunk_head)
        st.chunk_head->prev = nullptr;
    else
        st.chunk_tail = nullptr;
    delete[] c->data;
    delete c;
}

// Takes n bytes (n <= bytes_buffered) from the front of the chain into dst,
// or drops them when dst is null.
void chain_take(DecoderState& st, unsigned char* dst, int n) {
    st.sync_scanned = 0;
    st.scan_chunk = nullptr;
    st.free_length_tried = 0;
    while (n > 0 && st.chunk_head) {
        InputChunk* c = st.chunk_head;
        const int k = std::min(n, c->size - c->pos);
        if (dst) {
            std::memcpy(dst, c->data + c->pos, size_t(k));
            dst += k;
        }
        c->pos += k;
        n -= k;
        st.bytes_buffered -= k;
        if (c->pos >= c->size) chain_pop_head(st);
    }
}

// One byte off the front; a read from an empty chain must end the program.
bool chain_read_byte(DecoderState& st, unsigned char* b) {
    while (st.chunk_head && st.chunk_head->pos >= st.chunk_head->size) chain_pop_head(st);
    if (!st.chunk_head || st.bytes_buffered <= 0) {
        message("Fatal error! tried to read past mp buffer\n");
        return false;
    }
    chain_take(st, b, 1);
    return true;
}

// Copies n bytes starting `offset` bytes into the buffered input, consuming nothing.
void chain_peek(const DecoderState& st, int offset, unsigned char* dst, int n) {
    for (const InputChunk* c = st.chunk_head; c && n > 0; c = c->next) {
        int avail = c->size - c->pos;
        if (offset >= avail) {
            offset -= avail;
            continue;
        }
        const int k = std::min(n, avail - offset);
        std::memcpy(dst, c->data + c->pos + offset, size_t(k));
        dst += k;
        n -= k;
        offset = 0;
    }
}

// ---- Headers ----

inline int header_layer(uint32_t w) { return 4 - int((w >> 17) & 3); }
inline int header_lsf(uint32_t w) { return (w & (1u << 20)) ? ((w & (1u << 19)) ? 0 : 1) : 1; }
inline int header_mpeg25(uint32_t w) { return (w & (1u << 20)) ? 0 : 1; }
inline int header_rate_index(uint32_t w) {
    const int bits = int((w >> 10) & 3);
    return header_mpeg25(w) ? bits + 6 : bits + 3 * header_lsf(w);
}

// The reserved version bits 01 name no stream.
inline bool version_reserved(uint32_t w) { return ((w >> 19) & 3) == 1; }

bool header_valid(const DecoderState& st, uint32_t w) {
    if ((w & 0xFFE00000u) != 0xFFE00000u || version_reserved(w)) return false;
    if (((w >> 17) & 3) == 0) return false;
    if (st.header_parsed && header_layer(w) != st.header.layer) return false;
    if (((w >> 12) & 15) == 15) return false;
    if (((w >> 10) & 3) == 3) return false;
    if ((w & 3) == 2) return false;
    return true;
}

bool header_matches(const DecoderState& st, uint32_t w) {
    const FrameHeader& h = st.header;
    const bool mono = (w & 0xFF) >= 0xC0;
    return mono == (h.mode == 3) && header_lsf(w) == h.is_lsf && header_mpeg25(w) == h.is_mpeg25 &&
           header_rate_index(w) == h.sample_rate_index;
}

// A header right where the previous frame ended is taken even when its
// channel mode changes or its emphasis field is the reserved value: streams
// may switch between mono and stereo, and the reserved emphasis does not
// affect decoding. Matching guards only the search through damaged data.
bool continues_stream(const DecoderState& st) {
    if (st.bytes_buffered < 4) return false;
    unsigned char b[4];
    chain_peek(st, 0, b, 4);
    const uint32_t w = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    if ((w & 0xFFE00000u) != 0xFFE00000u || version_reserved(w) || ((w >> 17) & 3) == 0) return false;
    if (st.header_parsed && header_layer(w) != st.header.layer) return false;
    if (((w >> 12) & 15) == 15 || ((w >> 10) & 3) == 3) return false;
    return header_lsf(w) == st.header.is_lsf && header_mpeg25(w) == st.header.is_mpeg25 &&
           header_rate_index(w) == st.header.sample_rate_index;
}

// Offset of the first acceptable header from the read position, or -1.
// Every search leaves a cursor (at the end, or on the last byte of the header
// it found), so that the next one looks only at bytes it has not ruled out.
int sync_search(DecoderState& st, bool match_previous) {
    const InputChunk* c = st.chunk_head;
    int p = c ? c->pos : 0;
    uint32_t word = 0;
    int got = 0;
    int index = 0;  // offset of byte p from the read position
    if (st.sync_scanned > 0 && st.scan_chunk && st.scan_matched == int(match_previous)) {
        c = st.scan_chunk;
        p = st.scan_pos;
        word = st.scan_word;
        got = st.scan_got;
        index = st.sync_scanned;
    }
    auto keep_cursor = [&](const InputChunk* chunk, int pos, uint32_t w, int n, int at) {
        st.sync_scanned = at;
        st.scan_chunk = chunk;
        st.scan_pos = pos;
        st.scan_word = w;
        st.scan_got = n;
        st.scan_matched = int(match_previous);
    };
    const InputChunk* last = c;
    for (; c; c = c->next) {
        if (c != last) p = c->pos;
        last = c;
        for (; p < c->size; ++p, ++index) {
            const uint32_t before = word;
            word = (word << 8) | c->data[p];
            if (++got >= 4 && header_valid(st, word) && (!match_previous || header_matches(st, word))) {
                keep_cursor(c, p, before, got - 1, index);
                return index - 3;
            }
        }
    }
    if (last) keep_cursor(last, last->size, word, got, index);
    return -1;
}

// Drops junk while no header has been found, keeping what a resync may use.
void trim_junk(DecoderState& st) {
    const int keep = kJunkKeep;
    if (st.bytes_buffered > keep + 4096) {
        const int drop = st.bytes_buffered - keep;
        chain_take(st, nullptr, drop);
        st.junk_skipped = 1;
    }
}

int parse_header(DecoderState& st, uint32_t w) {
    FrameHeader& h = st.header;
    if (((w >> 10) & 3) == 3) {
        message("Stream error\n");
        return kDecFatal;
    }
    h.is_lsf = header_lsf(w);
    h.is_mpeg25 = header_mpeg25(w);
    h.layer = header_layer(w);
    h.crc_present = ((w >> 16) & 1) ? 0 : 1;
    h.bitrate_index = int((w >> 12) & 15);
    h.sample_rate_index = header_rate_index(w);
    h.padding = int((w >> 9) & 1);
    h.private_bit = int((w >> 8) & 1);
    h.mode = int((w >> 6) & 3);
    h.mode_extension = int((w >> 4) & 3);
    h.copyright = int((w >> 3) & 1);
    h.original = int((w >> 2) & 1);
    h.emphasis = int(w & 3);
    h.channels = h.mode == 3 ? 1 : 2;
    if (h.layer < 1 || h.layer > 3 || h.bitrate_index > 14) {
        message("Sorry, layer %d not supported\n", h.layer);
        return kDecError;
    }
    const int kbps = tables::bitrate_kbps[h.is_lsf][h.layer - 1][h.bitrate_index];
    const int rate = dec::kSampleRates[h.sample_rate_index];
    // A free-format frame of any layer has its size measured later.
    if (h.bitrate_index == 0) {
        h.frame_size = 0;
    } else if (h.layer == 1) {
        h.frame_size = (kbps * 12000 / rate + h.padding) * 4 - 4;
    } else if (h.layer == 2) {
        h.frame_size = kbps * 144000 / rate + h.padding - 4;
    } else {
        h.frame_size = kbps * 144000 / (rate << h.is_lsf) + h.padding - 4;
    }
    if (h.layer != 3) {
        h.sblimit = 32;
        h.downsample_level = 0;
    }
    st.header_parsed = 1;
    return 0;
}

inline uint32_t be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

struct TagProbe {
    bool found = false;
    int frames = 0, delay = -1, padding = -1, frame_length = 0;
};

// Looks for an info tag in the first kTagProbeBytes bytes of a frame.
TagProbe probe_info_tag(const unsigned char* b) {
    TagProbe t;
    const uint32_t w = be32(b);
    const int lsf = header_lsf(w);
    const bool mono = b[3] >= 0xC0;
    const int at = lsf ? (mono ? 13 : 21) : (mono ? 21 : 36);
    if (std::memcmp(b + at, "Xing", 4) != 0 && std::memcmp(b + at, "Info", 4) != 0) return t;
    t.found = true;
    const uint32_t flags = be32(b + at + 4);
    int p = at + 8;
    if (flags & 1) {
        const uint32_t frames = be32(b + p);
        t.frames = frames > uint32_t(INT32_MAX) ? INT32_MAX : int(frames);
        p += 4;
    }
    if (flags & 2) p += 4;
    if (flags & 4) p += 100;
    if (flags & 8) p += 4;
    const int delay = (b[p + 21] << 4) | (b[p + 22] >> 4);
    const int pad = ((b[p + 22] & 15) << 8) | b[p + 23];
    t.delay = delay > 3000 ? -1 : delay;
    t.padding = pad > 3000 ? -1 : pad;
    // Frame length from the header's own bitrate and rate.
    const int bitrate_index = int((w >> 12) & 15);
    const int rate_bits = int((w >> 10) & 3);
    int rate;
    if ((b[1] >> 4) == 0xE)
        rate = tables::sample_rate_hz[2][rate_bits];
    else
        rate = tables::sample_rate_hz[lsf][rate_bits];
    const int layer = header_layer(w);
    const int kbps = bitrate_index < 15 ? tables::bitrate_kbps[lsf][layer - 1][bitrate_index] : 0;
    t.frame_length = (lsf ? 1 : 2) * 72000 * kbps / rate;
    return t;
}

// Length of the free-format frame whose header is `start` bytes from the read
// position (negative once the header and more have been taken), at least
// `shortest`: the distance to the next free-format header of the same stream
// that the header one frame length after it confirms (a frame may differ by
// its padding byte), so that a header-like pattern in the frame's data is not
// taken for the next frame. 0 while too few bytes are buffered to tell; -1
// when no such header starts within the longest frame. The lengths already
// ruled out are remembered, so input arriving in small slices is looked at once.
int free_format_length(DecoderState& st, int start, int shortest, uint32_t w) {
    auto header_at = [&](int pos, uint32_t* h) {
        if (pos < 0 || pos + 4 > st.bytes_buffered) return false;
        unsigned char b[4];
        chain_peek(st, pos, b, 4);
        *h = be32(b);
        return true;
    };
    auto same_stream = [&](uint32_t h) { return dec_header_follows(w, h) && ((h >> 12) & 15) == 0; };
    for (int len = std::max({21, shortest, st.free_length_tried + 1}); len <= kDecMaxFrameBytes; ++len) {
        uint32_t h;
        if (!header_at(start + len, &h)) return 0;
        if (same_stream(h)) {
            for (int next_len = len - 1; next_len <= len + 1; ++next_len) {
                uint32_t h2;
                if (!header_at(start + len + next_len, &h2)) return 0;
                if (same_stream(h2)) return len;
            }
        }
        st.free_length_tried = len;
    }
    return -1;
}

// Copies n bytes from the chain behind the read pointer, dropping whatever
// would not fit into the frame buffer.
void take_into_frame(DecoderState& st, int n, bool* overflow) {
    unsigned char* buf = current_buffer(st);
    const int room = std::max(0, kDecFrameBufferSize - st.read_pointer);
    const int k = std::min(n, room);
    chain_take(st, buf + st.read_pointer, k);
    st.read_pointer += k;
    st.buffer_fill[st.buffer_index] = st.read_pointer - kDecReservoirFront;
    if (n > k) {
        chain_take(st, nullptr, n - k);
        *overflow = true;
    }
}

}  // namespace

DecoderState::~DecoderState() { dec_state_free(*this); }

int dec_frame_bytes(uint32_t w) {
    const int layer = header_layer(w);
    const int index = int((w >> 12) & 15);
    if ((w & 0xFFE00000u) != 0xFFE00000u || version_reserved(w) || layer < 1 || layer > 3 || index == 0 ||
        index == 15 || ((w >> 10) & 3) == 3)
        return 0;
    const int lsf = header_lsf(w);
    const int kbps = tables::bitrate_kbps[lsf][layer - 1][index];
    const int rate = dec::kSampleRates[header_rate_index(w)];
    const int pad = int((w >> 9) & 1);
    if (layer == 1) return (kbps * 12000 / rate + pad) * 4;
    if (layer == 2) return kbps * 144000 / rate + pad;
    return kbps * 144000 / (rate << lsf) + pad;
}

bool dec_header_follows(uint32_t w, uint32_t next) {
    return (next & 0xFFE00000u) == 0xFFE00000u && !version_reserved(next) && ((next >> 17) & 3) != 0 &&
           header_layer(next) == header_layer(w) && ((next >> 12) & 15) != 15 && ((next >> 10) & 3) != 3 &&
           header_lsf(next) == header_lsf(w) && header_mpeg25(next) == header_mpeg25(w) &&
           header_rate_index(next) == header_rate_index(w);
}

void dec_state_free(DecoderState& st) {
    while (st.chunk_head) chain_pop_head(st);
    st.chunk_tail = nullptr;
    st.bytes_buffered = 0;
    st.sync_scanned = 0;
    st.scan_chunk = nullptr;
    st.free_length_tried = 0;
}

int dec_state_reset(DecoderState& st) {
    dec_state_free(st);
    st.tag_found = 0;
    st.tag_frames = 0;
    st.tag_encoder_delay = -1;
    st.tag_encoder_padding = -1;
    st.have_header = st.have_side_info = st.have_main_data = 0;
    st.free_format = st.previous_free_format = 0;
    st.frame_size = st.side_info_size = st.main_data_size = 0;
    st.previous_frame_size = -1;
    st.previous_frame_size_no_padding = 0;
    st.header = FrameHeader{};
    st.header.single_channel = -1;
    st.header_parsed = 0;
    st.sync_scanned = 0;
    st.junk_skipped = 0;
    st.scan_chunk = nullptr;
    st.free_length_tried = 0;
    std::memset(st.frame_buffers, 0, sizeof st.frame_buffers);
    st.reservoir_valid[0] = st.reservoir_valid[1] = 0;
    st.buffer_fill[0] = st.buffer_fill[1] = 0;
    st.reservoir_carried = 0;
    st.last_header_word = 0;
    st.buffer_index = 0;
    st.resync = 1;
    st.bit_index = 0;
    st.read_pointer = kDecReservoirFront;
    st.has_read_pointer = 1;
    st.side_info = dec::SideInfo{};
    st.scalefac[0] = st.scalefac[1] = dec::Scalefactors{};
    std::memset(st.spectrum, 0, sizeof st.spectrum);
    std::memset(st.overlap, 0, sizeof st.overlap);
    std::memset(st.hybrid_out, 0, sizeof st.hybrid_out);
    std::memset(st.synth_rings, 0, sizeof st.synth_rings);
    st.synth_offset = 1;
    std::memset(st.l12_fraction, 0, sizeof st.l12_fraction);
    dec::build_synth_tables();
    dec::build_layer3_tables();
    dec::build_layer12_tables();
    return 1;
}

int dec_decode_frame(DecoderState& st, const unsigned char* in, int in_len, unsigned char* out,
                     int* out_len_done, SynthMonoFn mono_synth, SynthStereoFn stereo_synth) {
    int ret = kDecNeedMore;
    int dummy_done = 0;
    if (!out_len_done) out_len_done = &dummy_done;
    *out_len_done = 0;

    // Input that cannot be kept would be lost from the middle of the stream: the decode ends.
    if (in && in_len > 0 && !chain_append(st, in, in_len)) return kDecFatal;

    if (!st.have_header) {
        int offset;
        if (st.previous_frame_size == -1 || st.resync) {
            st.resync = 0;
            for (;;) {
                offset = sync_search(st, false);
                if (offset < 0) {
                    trim_junk(st);
                    st.resync = 1;  // go on searching afresh where this search stopped
                    return kDecNeedMore;
                }
                // A frame shorter than the probe cannot hold a whole tag: look at that
                // frame only, so that a stream of a few short frames still decodes.
                unsigned char head[4];
                chain_peek(st, offset, head, 4);
                const int first_len = dec_frame_bytes(be32(head));
                const int probe_len = first_len >= 4 && first_len < kTagProbeBytes ? first_len : kTagProbeBytes;
                if (st.bytes_buffered < offset + probe_len) {
                    st.resync = 1;  // the same header is found again on the next call
                    return kDecNeedMore;
                }
                unsigned char probe[kTagProbeBytes] = {};
                chain_peek(st, offset, probe, probe_len);
                const TagProbe tag = probe_info_tag(probe);
                if (tag.found) {
                    st.tag_found = 1;
                    st.tag_frames = tag.frames;
                    st.tag_encoder_delay = tag.delay;
                    st.tag_encoder_padding = tag.padding;
                    int len = tag.frame_length;
                    if (len <= 0) {
                        // A free-format tag frame: it ends where the next frame
                        // starts; without one only its header is skipped.
                        len = free_format_length(st, offset, 0, be32(probe));
                        if (len == 0) {
                            st.resync = 1;
                            return kDecNeedMore;
                        }
                        if (len < 0) len = 1;
                    }
                    if (st.bytes_buffered < offset + len) {
                        st.resync = 1;
                        return kDecNeedMore;
                    }
                    chain_take(st, nullptr, offset + len);
                    return kDecNeedMore;
                }
                st.tag_found = 0;
                // A header found behind skipped bytes must be confirmed by the
                // next one, where the frame's length is known, so that a pattern
                // in junk or audio data is no frame start. A stream that starts
                // with a header is trusted (it may be a single frame).
                const bool clean_start =
                    offset == 0 && !st.junk_skipped && st.previous_frame_size < 0;
                const int len = dec_frame_bytes(be32(probe));
                if (clean_start || len <= 0) break;
                if (st.bytes_buffered < offset + len + 4) {
                    st.resync = 1;
                    return kDecNeedMore;
                }
                unsigned char next[4];
                chain_peek(st, offset + len, next, 4);
                if (dec_header_follows(be32(probe), be32(next))) break;
                chain_take(st, nullptr, offset + 1);
                st.junk_skipped = 1;
            }
        } else if (continues_stream(st)) {
            offset = 0;
        } else {
            offset = sync_search(st, true);
            if (offset < 0 && st.bytes_buffered > kLostSyncBytes) {
                // No matching header within the longest frame: the last one was
                // a false sync, or the stream changed. Search afresh next time.
                st.resync = 1;
                return kDecNeedMore;
            }
        }
        if (offset < 0) {
            trim_junk(st);
            return kDecNeedMore;
        }

        if (offset > 0 || st.junk_skipped) {
            message("bitstream problem: resyncing...\n");
            st.previous_free_format = 0;
            st.resync = 1;
            st.junk_skipped = 0;
            // Skipped bytes are no frame's main data: they never become
            // reservoir, so the next frame steps back into the frames before them.
            chain_take(st, nullptr, offset);
        }

        unsigned char hb[4];
        for (unsigned char& b : hb)
            if (!chain_read_byte(st, &b)) return kDecFatal;
        st.last_header_word = be32(hb);
        const int r = parse_header(st, st.last_header_word);
        if (r < 0) {
            st.resync = 1;
            return r;
        }
        st.have_header = 1;
        st.frame_size = st.header.frame_size;
        st.free_format = st.frame_size == 0 ? 1 : 0;

        if (st.header.is_lsf)
            st.side_info_size = st.header.channels == 1 ? 9 : 17;
        else
            st.side_info_size = st.header.channels == 1 ? 17 : 32;
        if (st.header.crc_present) st.side_info_size += 2;

        st.buffer_index = 1 - st.buffer_index;
        st.read_pointer = kDecReservoirFront;
        st.bit_index = 0;
        st.buffer_fill[st.buffer_index] = 0;
        st.reservoir_valid[st.buffer_index] = 0;
        st.reservoir_carried = 0;

        if (st.previous_frame_size == -1) return kDecNeedMore;
    }

    if (!st.have_side_info) {
        if (st.header.layer == 3) {
            if (st.bytes_buffered < st.side_info_size) return ret;
            st.read_pointer = kDecReservoirFront;
            st.bit_index = 0;
            bool overflow = false;
            take_into_frame(st, st.side_info_size, &overflow);
            st.read_pointer = kDecReservoirFront;
            if (st.header.crc_present) dec_get_bits(st, 16);
            const int bits = dec::layer3_read_side_info(st);
            st.main_data_size = (std::max(bits, 0) + 7) / 8;
        } else {
            // Layer I and II frames are gathered whole; a free-format one has
            // its size measured first.
            if (st.free_format && st.frame_size == 0) {
                if (st.previous_free_format && st.previous_frame_size_no_padding > 0) {
                    st.frame_size = st.previous_frame_size_no_padding + st.header.padding;
                } else {
                    const int len = free_format_length(st, -4, 0, st.last_header_word);
                    if (len == 0) return ret;
                    st.frame_size = len > 0 ? len - 4 : std::min(st.bytes_buffered, kDecMaxFrameBytes);
                    st.previous_frame_size_no_padding = st.frame_size - st.header.padding;
                }
            }
            if (st.bytes_buffered < st.frame_size) return ret;
            st.main_data_size = st.frame_size;
            st.side_info_size = 0;
        }
        st.have_side_info = 1;
    }

    if (!st.have_main_data) {
        if (st.bytes_buffered < st.main_data_size) return ret;
        st.read_pointer = kDecReservoirFront + st.side_info_size;
        st.bit_index = 0;
        bool overflow = false;
        take_into_frame(st, st.main_data_size, &overflow);
        if (overflow) message("fatal error.  MAXFRAMESIZE not large enough.\n");
        *out_len_done = 0;
        st.read_pointer = kDecReservoirFront;
        st.bit_index = 0;
        switch (st.header.layer) {
        case 1:
            if (st.header.crc_present) dec_get_bits(st, 16);
            dec::layer1_decode(st, out, out_len_done, mono_synth, stereo_synth);
            break;
        case 2:
            if (st.header.crc_present) dec_get_bits(st, 16);
            dec::layer2_decode(st, out, out_len_done, mono_synth, stereo_synth);
            break;
        case 3:
            dec::layer3_decode(st, out, out_len_done, mono_synth, stereo_synth);
            break;
        default:
            message("invalid layer %d\n", st.header.layer);
        }
        st.read_pointer = std::min(kDecFrameBufferSize,
                                   kDecReservoirFront + st.side_info_size + st.main_data_size);
        st.bit_index = 0;
        st.have_main_data = 1;
        ret = kDecFrameDone;
    }

    if (st.free_format && st.frame_size == 0) {
        if (st.previous_free_format && st.previous_frame_size_no_padding > 0) {
            st.frame_size = st.previous_frame_size_no_padding + st.header.padding;
        } else {
            // Measured from the header; what the frame ends with has been taken.
            const int taken = 4 + st.side_info_size + st.main_data_size;
            const int len = free_format_length(st, -taken, taken, st.last_header_word);
            if (len == 0) return ret;
            st.frame_size = len > 0 ? len - 4 : st.side_info_size + st.main_data_size;
            st.previous_frame_size_no_padding = st.frame_size - st.header.padding;
        }
    }

    {
        const int rest = st.frame_size - st.side_info_size - st.main_data_size;
        if (st.bytes_buffered < rest) return ret;
        if (rest > 0) {
            bool overflow = false;
            take_into_frame(st, rest, &overflow);
            if (overflow) message("fatal error.  MAXFRAMESIZE not large enough.\n");
        }
    }

    // What later frames may step back into: the main data this buffer holds.
    {
        const int b = st.buffer_index;
        if (st.header.layer == 3)
            st.reservoir_valid[b] =
                st.reservoir_carried + std::max(0, st.buffer_fill[b] - st.side_info_size);
        else
            st.reservoir_valid[b] = 0;
    }
    st.previous_frame_size = st.frame_size;
    st.previous_free_format = st.free_format;
    st.frame_size = 0;
    st.have_header = st.have_side_info = st.have_main_data = 0;
    return ret;
}

int dec_decode_frame_16(DecoderState& st, const unsigned char* in, int in_len, unsigned char* out,
                        int out_size, int* out_len_done) {
    if (out_size < kDecMinOut16) {
        message("To less out space\n");
        return kDecError;
    }
    return dec_decode_frame(st, in, in_len, out, out_len_done, synth_16_mono, synth_16);
}

int dec_decode_frame_float(DecoderState& st, const unsigned char* in, int in_len,
                           unsigned char* out, int out_size, int* out_len_done) {
    if (out_size < kDecMinOutFloat) {
        message("To less out space\n");
        return kDecError;
    }
    return dec_decode_frame(st, in, in_len, out, out_len_done, synth_float_mono, synth_float);
}

}  // namespace tuvo
