// Frame formatter: output buffer, header ring, side information, main data,
// ancillary fill, drain and copy-out.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "huffman.h"
#include "tuning.h"
#include "tuvo/decoder.h"

namespace tuvo::enc {

struct EncoderConfig;
struct FrameDecisions;
struct ReplayGainState;
struct ReservoirState;
struct ScalefactorBandTable;
struct SideInfo;
struct VbrSeekTable;

constexpr int kBitBufferCapacity = 16384;
constexpr int kMaxHeaderBuf = 256;
constexpr int kMaxSideInfoBytes = 40;

// One pending frame header with its side information, inserted into the
// stream when total_bits reaches write_at_bit.
struct HeaderSlot {
    int write_at_bit = 0;
    int bit_count = 0;
    std::array<uint8_t, kMaxSideInfoBytes> bytes{};
};

struct BitBuffer {
    // kBitBufferCapacity bytes from bitbuf_init; grows only if a caller keeps
    // more than that pending (e.g. a very large ID3v2 tag before the first copy-out).
    std::vector<uint8_t> data;
    int capacity = 0;
    int header_bytes = 0;  // bytes of each header slot: the settled side_info_bytes
    int total_bits = 0;
    int byte_index = -1;  // byte being filled; -1 when empty
    int bits_left = 0;    // free bits in data[byte_index]

    std::array<HeaderSlot, kMaxHeaderBuf> header_ring{};
    int header_write = 0;  // slot the next format_frame fills
    int header_read = 0;   // oldest slot not yet inserted

    int ancillary_toggle = 0;  // value of the next single fill bit

    // The decode check's own decoder (peak and ReplayGain of the output), made
    // by decode_check_init; null while the check is off.
    std::unique_ptr<DecoderState> check_decoder;
    // PCM of the output decoded again for the peak and ReplayGain (decode check).
    std::array<std::array<float, kMaxFrameSamples>, 2> decoded{};

    // Region split by big-values count (build_region_table); lives here so
    // the Huffman counting has it next to the other coding state.
    RegionSplitTable region_split_table{};
};

// Reset the buffer and the header ring for headers of header_bytes bytes.
void bitbuf_init(BitBuffer& bs, int header_bytes);

// A fresh decoder for the decode check. Returns 0, or -2 when out of memory.
int decode_check_init(BitBuffer& bs);

// Append the low n bits of value (n <= 32), most significant first, inserting
// pending headers that fall due.
void bitbuf_put_bits(BitBuffer& bs, uint32_t value, int n);

// Append one byte without the header check and shift every pending header's
// position by 8 bits. For bytes ahead of the first frame (ID3v2, info tag).
void bitbuf_put_raw_byte(BitBuffer& bs, uint8_t byte);
void bitbuf_put_raw_bytes(BitBuffer& bs, const uint8_t* bytes, size_t count);

// Ancillary fill of n bits (product word, version string, toggle bits).
void write_ancillary(const EncoderConfig& cfg, BitBuffer& bs, int n);

// CRC-16 (poly 0x8005, init 0xFFFF, MSB first) of a frame's protected bytes:
// header bytes 2 and 3, then bytes 6 .. side_info_bytes - 1.
uint16_t frame_crc16(const uint8_t* frame, int side_info_bytes);
// Compute frame_crc16 and store it in bytes 4 and 5 (high byte first).
void frame_crc_store(uint8_t* frame, int side_info_bytes);

// The records the formatter writes besides the frame: its buffer, the
// reservoir's held bits (set at the stream's end and after an
// inconsistency), the output's peak and gain, the file's music CRC.
struct FrameOutput {
    const EncoderConfig& cfg;
    BitBuffer& bs;
    ReservoirState& resv;
    ReplayGainState& rg;
    VbrSeekTable& seek;
};

// Write the frame: its header from `frame`, its side information and main data
// from `side` (table numbers rewritten as written, main-data begin advanced). Returns 0.
int format_frame(const FrameOutput& o, const FrameDecisions& frame, SideInfo& side, const ScalefactorBandTable& bands);

// Fill bits still needed to complete the last formatted frame, given the
// length of the current frame; bytes_pending receives the bytes a full flush
// would deliver.
int compute_flush_bits(const EncoderConfig& cfg, const BitBuffer& bs, int frame_bits, int& bytes_pending);

// Complete the last formatted frame with fill bits and empty the reservoir, so
// that the next frame's main data starts right after its side information.
// Returns the fill bits; negative (nothing written) when the flush length is.
int empty_reservoir(const FrameOutput& o, int frame_bits, SideInfo& side);

// Complete the stream at its end (empty_reservoir); also settles the radio gain
// and the peak figures. Negative when the flush length is negative.
int drain_bitstream(const FrameOutput& o, int frame_bits, SideInfo& side);

// Move the finished bytes to out. Returns the byte count, 0 when empty, -1
// when capacity (nonzero) is too small, -6 on a ReplayGain failure.
// is_frame_data: 1 for frame bytes (CRC of the audio data, decode check), 0
// for raw tag bytes.
int copy_output(const FrameOutput& o, uint8_t* out, int capacity, int is_frame_data);
// The decode check on bytes handed out (peak and ReplayGain of the output).
// Returns n, or kEncReplayGainFailed.
int decode_check(const FrameOutput& o, const uint8_t* bytes, int n);

}  // namespace tuvo::enc
