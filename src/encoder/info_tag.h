// VBR info tag: frame counting, seek table and the tag frame written over
// the placeholder at the start of the file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "frame.h"

namespace tuvo {
struct EncoderParams;
}

namespace tuvo::enc {

struct EncoderState;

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
// Updates st.seek.music_crc with bytes that leave the frame formatter.
void music_crc_update(EncoderState& st, const uint8_t* bytes, std::size_t len);

// Bitrate (kbit/s) of the tag frame for the settled configuration.
int vbr_tag_bitrate(const EncoderParams& gfp);

// Reserves the tag frame in the bitstream and resets the seek table.
// Returns 0, or -1 when the table cannot be allocated. Clears
// info_tag_enabled when the frame does not fit.
int vbr_tag_init(EncoderParams& gfp);

// Counts one encoded frame of the given bitrate index.
void vbr_seek_table_add(EncoderParams& gfp, EncoderState& st, int bitrate_index);

// Builds the tag frame into frame (kMaxFrameBytes bytes, zeroed by the
// caller), given the first audio frame's header, the file length and the
// ID3v2 length. Returns the frame size.
int vbr_tag_build(const EncoderParams& gfp, const EncoderState& st, const uint8_t first_header[4],
                  uint32_t file_length, uint32_t id3v2_length, uint8_t* frame);

// Writes the tag frame over the placeholder in the finished file.
// Returns 0, or -1 when there is nothing to write or I/O fails.
int vbr_tag_write(EncoderParams& gfp, std::FILE* file);

// ReplayGain field of the tag: name code radio, set automatically, sign and
// magnitude in 0.1 dB, limited to +-51.0 dB.
uint16_t replaygain_field(int gain_tenths_db);

}  // namespace tuvo::enc
