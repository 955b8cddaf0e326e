// Layer III streams read from the outside: the frames walked header by
// header with the frame length rule, each frame's side information, and the
// bit reservoir's accounting across frames. The tables here are the tests'
// own, so that a fault in the program's tables cannot hide itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tuvo::test {

struct Mp3Frame {
    size_t offset = 0;
    int bytes = 0;
    int version = 0;  // 1 MPEG-1, 2 MPEG-2, 25 MPEG-2.5
    int bitrate_index = 0;
    int kbps = 0;
    int rate = 0;
    int samples = 0;  // per channel
    int padding = 0;
    bool crc = false;
    int mode = 0;  // 0 stereo, 1 joint, 2 dual, 3 single channel
    int mode_extension = 0;
    bool info_tag = false;
    int channels() const { return mode == 3 ? 1 : 2; }
    int granules() const { return version == 1 ? 2 : 1; }
    int side_info_bytes() const;
    // Bytes after the header, the CRC word and the side information.
    int main_data_bytes() const;
};

struct Mp3Stream {
    std::vector<Mp3Frame> frames;
    size_t start = 0;   // first frame (after an ID3v2 tag)
    size_t end = 0;     // byte after the last whole frame
    std::string error;  // first inconsistency met while walking the headers
    // Frames that carry audio (the info tag frame left out).
    std::vector<Mp3Frame> audio() const;
};

// Length of an ID3v2 tag at the start of the bytes, 0 when there is none.
size_t id3v2_size(const uint8_t* data, size_t size);
// The 11 sync bits of a frame header.
bool is_frame_sync(const uint8_t* header);
bool starts_with_frame_sync(const std::string& bytes);
// Bytes of a Layer III frame of this bitrate (free format: of the bitrate it
// stands for) and sample rate.
int frame_length(int version, int kbps, int rate, int padding);

// The Layer III header at `offset` (its length 0 for free format); nothing
// when the bytes there are no such header.
std::optional<Mp3Frame> read_header(const uint8_t* data, size_t offset);

struct WalkOptions {
    // The bitrate free-format frames stand for; 0: such a frame is an error.
    int free_format_kbps = 0;
};

// Walks the frames from the first byte (after an ID3v2 tag); the walk must
// land exactly on the end of the audio, where an ID3v1 tag may follow.
Mp3Stream walk_frames(const uint8_t* data, size_t size, const WalkOptions& options = {});
inline Mp3Stream walk_frames(const std::vector<uint8_t>& d, const WalkOptions& options = {}) {
    return walk_frames(d.data(), d.size(), options);
}
inline Mp3Stream walk_frames(const std::string& d, const WalkOptions& options = {}) {
    return walk_frames(reinterpret_cast<const uint8_t*>(d.data()), d.size(), options);
}

// Average bitrate of the audio frames in kbps (total bits over playing time).
double average_kbps(const Mp3Stream& s);

struct GranuleSide {
    int part2_3_length = 0;
    int big_values = 0;
    int global_gain = 0;
    int scalefac_compress = 0;
    bool window_switching = false;
    int block_type = 0;  // 0 long, 1 start, 2 short, 3 stop (set with window switching only)
    bool mixed_block = false;
};

struct SideInfo {
    int main_data_begin = 0;  // bytes back into the frames before
    int scfsi[2] = {0, 0};
    GranuleSide gr[2][2];        // [granule][channel]
    int main_data_bits() const;  // all granules and channels
};

// The side information of a frame whose header `f` describes.
SideInfo read_side_info(const uint8_t* data, const Mp3Frame& f);

// Checks the reservoir across the stream: every frame's main data starts
// within the bytes the frames before left free (never inside the data of the
// frame before, nor inside an info tag's frame, nor before the stream) and
// ends within its own frame. Empty when it holds, else the first frame that
// breaks it.
std::string check_reservoir(const uint8_t* data, const Mp3Stream& s);
inline std::string check_reservoir(const std::vector<uint8_t>& d, const Mp3Stream& s) {
    return check_reservoir(d.data(), s);
}

}  // namespace tuvo::test
