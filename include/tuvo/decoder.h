// MPEG audio decoder (Layer I, II and III; MPEG-1, MPEG-2 and MPEG-2.5).
//
// The decoder is fed arbitrary slices of an MPEG audio byte stream and hands
// back at most one decoded frame per call. Each user has an instance of its
// own: value-initialise a DecoderState on the heap
// (`auto st = std::make_unique<tuvo::DecoderState>()`), call
// dec_state_reset(*st), then the dec_decode_frame_* calls or the wrappers
// below. The destructor (or dec_state_free) releases the buffered input.
// Instances share nothing, so any number may run at once on different threads.
//
// Messages go straight to the standard error stream. Nothing here throws or
// ends the process: a condition that must end the program returns
// kDecFatal (the decoder has printed its message; the caller exits with
// status 1).
#pragma once

#include <cstdint>

namespace tuvo {

// Longest frame the decoder buffers, in bytes (header included).
inline constexpr int kDecMaxFrameBytes = 2880;
// Main data carried over from earlier frames lives in front of each frame.
inline constexpr int kDecReservoirFront = 512;
inline constexpr int kDecFrameBufferSize = kDecMaxFrameBytes + kDecReservoirFront;

// Results of dec_decode_frame and its 16-bit/float forms.
inline constexpr int kDecFrameDone = 0;  // a frame was decoded (its PCM may still be empty)
inline constexpr int kDecNeedMore = 1;   // more input is needed
inline constexpr int kDecError = -1;
// A condition after which the program must end with exit status 1 (the message
// is already printed). Also returned by the wrappers.
inline constexpr int kDecFatal = -2;

// Minimum output sizes in bytes for one frame (1152 stereo samples).
inline constexpr int kDecMinOut16 = 4608;
inline constexpr int kDecMinOutFloat = 9216;

// Input bytes (a private copy), in a doubly linked list. Small slices are
// appended to the newest chunk while it has room, so that a caller feeding one
// byte at a time does not make every walk of the list long.
struct InputChunk {
    unsigned char* data = nullptr;
    int size = 0;
    int capacity = 0;
    int pos = 0;
    InputChunk* next = nullptr;
    InputChunk* prev = nullptr;
};

// The frame header as the decoder fills it.
struct FrameHeader {
    int channels = 0;         // 1 for single channel, else 2
    int stereo_bound = 0;
    int single_channel = -1;  // -1: decode all channels
    int is_lsf = 0;           // MPEG-2 or MPEG-2.5
    int is_mpeg25 = 0;
    int layer = 0;            // 1, 2 or 3
    int crc_present = 0;
    int bitrate_index = 0;
    int padding = 0;
    int private_bit = 0;
    int mode = 0;             // 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel
    int mode_extension = 0;
    int copyright = 0;
    int original = 0;
    int emphasis = 0;
    int sample_rate_index = 0;  // 0..8 into 44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000
    int frame_size = 0;         // bytes after the 4 header bytes (0: free-format Layer III)
    int sblimit = 32;
    int downsample_level = 0;
    int l2_table = 0;           // Layer II: allocation table in use
};

// What the wrappers report about the stream.
struct DecodedStreamInfo {
    int header_parsed = 0;
    int channels = 0;
    int sample_rate = 0;        // Hz
    int bitrate = 0;            // kbit/s
    int mode = 0;
    int mode_extension = 0;
    int samples_per_frame = 0;
    int total_samples = 0;      // set only from an info tag with a frame count
    int total_frames = 0;       // likewise
};

struct DecoderState;

// Synthesis output routines (see synth_16 and friends below).
using SynthMonoFn = int (*)(DecoderState& st, const float* bands, unsigned char* out, int* pos);
using SynthStereoFn = int (*)(DecoderState& st, const float* left, const float* right, unsigned char* out, int* pos);

namespace dec {

// Layer III side information of one granule and channel.
struct GranuleInfo {
    int scfsi = 0;
    int part2_3_length = 0;
    int big_values = 0;
    int global_gain = 0;
    int scalefac_compress = 0;
    int window_switching = 0;
    int block_type = 0;
    int mixed_block_flag = 0;
    int table_select[3] = {0, 0, 0};
    int subblock_gain[3] = {0, 0, 0};
    int region0_count = 0;
    int region1_count = 0;
    int preflag = 0;
    int scalefac_scale = 0;
    int count1table_select = 0;
    int region1_start_line = 0;  // in pairs of lines
    int region2_start_line = 0;
    int gain_index = 0;          // into the gain table
    int window_gain_index[3] = {0, 0, 0};
};

// Scalefactors of one granule and channel (long bands; short bands per window).
struct Scalefactors {
    int l[23] = {};
    int s[13][3] = {};
};

struct SideInfo {
    int main_data_begin = 0;
    int private_bits = 0;
    GranuleInfo gr[2][2];  // [granule][channel]
};

}  // namespace dec

// One decoder instance. Value-initialise it (all fields have defaults), then
// dec_state_reset. It is large (about 40 KB): keep it on the heap.
struct DecoderState {
    InputChunk* chunk_tail = nullptr;  // newest
    InputChunk* chunk_head = nullptr;  // oldest
    int tag_found = 0;
    int tag_frames = 0;
    int tag_encoder_delay = -1;
    int tag_encoder_padding = -1;
    int have_header = 0;
    int have_side_info = 0;
    int have_main_data = 0;
    int free_format = 0;
    int previous_free_format = 0;
    int bytes_buffered = 0;
    int frame_size = 0;
    int side_info_size = 0;
    int main_data_size = 0;
    int previous_frame_size = -1;
    int previous_frame_size_no_padding = 0;
    FrameHeader header;
    int header_parsed = 0;  // a header has been parsed since the reset
    // Sync search bookkeeping: bytes from the read position already scanned
    // without a header, and whether bytes were dropped while searching.
    int sync_scanned = 0;
    int junk_skipped = 0;
    // Where that scan stopped (valid while sync_scanned > 0): chunk, index in
    // its data, the last bytes seen, and whether it matched the last header.
    const InputChunk* scan_chunk = nullptr;
    int scan_pos = 0;
    uint32_t scan_word = 0;
    int scan_got = 0;
    int scan_matched = 0;
    // Lengths a free-format frame being measured has already been tried
    // with (0: none); cleared when input is consumed.
    int free_length_tried = 0;

    // Two frame buffers; a few zero bytes behind each let the bit reader load
    // whole words at the end without leaving the array.
    alignas(16) unsigned char frame_buffers[2][kDecFrameBufferSize + 8] = {};
    // Bytes of valid main data in front of the data area of each buffer, and
    // the number of frame bytes behind it: what a step back may reach.
    int reservoir_valid[2] = {0, 0};
    int buffer_fill[2] = {0, 0};
    int reservoir_carried = 0;  // bytes the current frame's step back brought in
    unsigned int last_header_word = 0;
    int buffer_index = 0;
    int resync = 1;
    // Bit reader: byte offset into the current frame buffer, bit within it.
    int bit_index = 0;
    int read_pointer = kDecReservoirFront;
    int has_read_pointer = 1;

    // Layer III
    dec::SideInfo side_info;
    dec::Scalefactors scalefac[2];             // per channel (kept for scfsi)
    alignas(16) float spectrum[2][576] = {};   // per channel, one granule
    // Hybrid filterbank overlap per channel, by time slot then sub-band (as
    // hybrid_out), so that a vector takes neighbouring sub-bands.
    alignas(16) float overlap[2][18][32] = {};
    alignas(16) float hybrid_out[2][18][32] = {};

    // Synthesis: per channel a ring of 16 blocks of the 64-value V vector.
    alignas(16) float synth_rings[2][16][64] = {};
    int synth_offset = 1;

    // Layer I/II sample fractions of one block: [channel][3][32]
    alignas(16) float l12_fraction[2][3][32] = {};

    // PCM area of the one-frame wrappers of this instance.
    alignas(16) unsigned char pcm_buffer[kDecMinOutFloat] = {};

    DecoderState() = default;
    DecoderState(const DecoderState&) = delete;
    DecoderState& operator=(const DecoderState&) = delete;
    ~DecoderState();
};

// ---- Core operations on a caller-supplied instance ----

// Clears the state (freeing buffered input) and builds the decoder tables. Returns 1.
int dec_state_reset(DecoderState& st);

// Feeds in_len bytes (in may be null when in_len is 0) and decodes at most one
// frame into out (interleaved for two channels, at most 1152 samples per
// channel in the synthesis routines' format). *out_len_done is set to the bytes
// written. Returns kDecFrameDone, kDecNeedMore, kDecError or kDecFatal.
int dec_decode_frame(DecoderState& st, const unsigned char* in, int in_len, unsigned char* out,
                     int* out_len_done, SynthMonoFn mono_synth, SynthStereoFn stereo_synth);
// 16-bit output (clipped); out_size must be at least kDecMinOut16, else
// "To less out space\n" and kDecError.
int dec_decode_frame_16(DecoderState& st, const unsigned char* in, int in_len, unsigned char* out,
                        int out_size, int* out_len_done);
// 32-bit float output on the 16-bit scale (not clipped); out_size >= kDecMinOutFloat.
// Every layer decodes through the float routines here.
int dec_decode_frame_float(DecoderState& st, const unsigned char* in, int in_len,
                           unsigned char* out, int out_size, int* out_len_done);
// Frees every buffered input chunk.
void dec_state_free(DecoderState& st);

// ---- Frame headers (the 4 bytes as one big-endian word) ----
// Length in bytes of the frame the header starts; 0 for free format or a
// header that is not valid.
int dec_frame_bytes(uint32_t header);
// Can `next` be the header of the frame after the one `header` starts (same
// layer, version and sample rate)?
bool dec_header_follows(uint32_t header, uint32_t next);

// ---- Bit reader (for the layer decoders) ----
// Next n bits (1..24), most significant first. Reads past the end of the
// frame buffer give zero bits. 0 for n <= 0.
unsigned int dec_get_bits(DecoderState& st, int n);
unsigned int dec_get_bits_fast(DecoderState& st, int n);  // n <= 16
// Makes the n bytes of main data before this frame readable; -1 (with
// "Can't step back %ld!\n") when they are not available.
int dec_step_back(DecoderState& st, int n);

// ---- Synthesis (32 sub-band samples per channel -> 32 PCM frames) ----
// Each advances *pos by one block of interleaved frames and returns the
// number of clipped samples. The stereo forms take both channels at once.
int synth_16(DecoderState& st, const float* left, const float* right, unsigned char* out, int* pos);
int synth_16_mono(DecoderState& st, const float* bands, unsigned char* out, int* pos);
int synth_float(DecoderState& st, const float* left, const float* right, unsigned char* out, int* pos);
int synth_float_mono(DecoderState& st, const float* bands, unsigned char* out, int* pos);

// ---- One-frame wrappers on a given instance ----
// Each decodes at most one frame and splits it into pcm_l / pcm_r (1152
// entries each; pcm_r is untouched for one channel). They return samples per
// channel, 0 when more input is needed (or the frame had no samples),
// kDecError on an error, kDecFatal when the program must end. info may be null.
int dec_decode_one_info(DecoderState& st, const unsigned char* in, int len, int16_t* pcm_l,
                        int16_t* pcm_r, DecodedStreamInfo* info);
// Also stores the info tag's encoder delay and padding (each -1 when absent
// or above 3000) once a tag with a frame count was found; untouched otherwise.
int dec_decode_one_delay(DecoderState& st, const unsigned char* in, int len, int16_t* pcm_l,
                         int16_t* pcm_r, DecodedStreamInfo* info, int* enc_delay,
                         int* enc_padding);
// Unclipped floats on the 16-bit scale.
int dec_decode_one_float(DecoderState& st, const unsigned char* in, int len, float* pcm_l,
                         float* pcm_r);
int dec_decode_one_float_info(DecoderState& st, const unsigned char* in, int len, float* pcm_l,
                              float* pcm_r, DecodedStreamInfo* info);

// Decode frame after frame (first with the input, then with no new input
// until no frame comes out), appending to pcm_l / pcm_r, which hold
// `capacity` samples per channel: decoding stops, keeping the rest buffered,
// when another frame would not fit. Returns the samples per channel
// appended, or kDecError (also for a capacity below 1152, with
// "To less out space\n") / kDecFatal.
int dec_decode(DecoderState& st, const unsigned char* in, int len, int16_t* pcm_l, int16_t* pcm_r, int capacity);
int dec_decode_headers(DecoderState& st, const unsigned char* in, int len, int16_t* pcm_l, int16_t* pcm_r,
                       int capacity, DecodedStreamInfo* info);

}  // namespace tuvo
