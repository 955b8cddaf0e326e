// VBR info tag: frame counting, seek table and the tag frame written over
// the placeholder at the start of the file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "tuning.h"

namespace tuvo {
struct EncoderParams;
}

namespace tuvo::enc {

struct BitBuffer;
struct EncoderState;
struct EncoderConfig;
struct ReplayGainState;

constexpr int kSeekTableCapacity = 400;
constexpr int kTagExtensionBytes = 156;  // magic .. tag CRC

struct VbrSeekTable {
    int rate_sum = 0;      // kbit/s summed over the frames counted
    int since_stored = 0;  // frames since the last stored entry
    int stride = 1;        // frames per stored entry
    int stored_count = 0;
    int capacity = 0;
    std::vector<int> stored_sums;  // rate_sum at each stored entry; kept across files

    int info_frame_size = 0;  // bytes of the tag frame
    int frame_count = 0;      // audio frames counted (tag frame excluded)
    uint16_t music_crc = 0;   // CRC of the audio bytes of the file so far

    // Position of the file in a gapless sequence (set by the caller per file).
    int gapless_count = 0;
    int gapless_index = 0;
};

// Reflected CRC-16, polynomial 0x8005, initial value given by crc.
uint16_t crc16_reflected_update(uint16_t crc, const uint8_t* bytes, std::size_t len);
// Updates the music CRC with bytes that leave the frame formatter.
void music_crc_update(VbrSeekTable& seek, const uint8_t* bytes, std::size_t len);

// Bitrate (kbit/s) of the tag frame for the settled configuration.
int vbr_tag_bitrate(const EncoderConfig& cfg);

// Reserves the tag frame in the bitstream and resets the seek table for the
// next file: `reserved`, `does_not_fit` (nothing reserved: the caller turns
// the tag off) or `no_memory` (the table cannot be allocated).
enum class TagStart { reserved, does_not_fit, no_memory };
TagStart vbr_tag_init(const EncoderConfig& cfg, VbrSeekTable& seek, BitBuffer& bs);

// Counts one encoded frame of the given bitrate index.
void vbr_seek_table_add(const EncoderConfig& cfg, VbrSeekTable& seek, int bitrate_index);

// What the tag frame records of the finished file besides the seek table.
struct InfoTagFacts {
    const EncoderConfig& cfg;
    const VbrSeekTable& seek;
    const ReplayGainState& rg;  // peak and radio gain
    bool id3v1_due;             // an ID3v1 tag ends the file
    int flush_padding;          // padding samples of the last flush
};

// The facts of the caller's encoder (params.cpp).
InfoTagFacts info_tag_facts(const EncoderParams& gfp, const EncoderState& st);

// Builds the tag frame into frame (kMaxFrameBytes bytes, zeroed by the
// caller), given the first audio frame's header, the file length and the
// ID3v2 length. Returns the frame size.
int vbr_tag_build(const InfoTagFacts& facts, const uint8_t first_header[4], uint32_t file_length,
                  uint32_t id3v2_length, uint8_t* frame);

// Writes the tag frame over the placeholder in the finished file.
// Returns 0, or -1 when there is nothing to write or I/O fails.
int vbr_tag_write(const InfoTagFacts& facts, std::FILE* file);

// ReplayGain field of the tag: name code radio, set automatically, sign and
// magnitude in 0.1 dB, limited to +-51.0 dB.
uint16_t replaygain_field(int gain_tenths_db);

}  // namespace tuvo::enc
