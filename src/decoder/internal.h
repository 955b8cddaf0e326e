// Decoder internals shared by the decoder's source files.
#pragma once

#include <cstdio>

#include "tuvo/decoder.h"

namespace tuvo::dec {

// Sample rates by FrameHeader::sample_rate_index.
extern const int kSampleRates[9];

// Tables computed once per process (every reset asks for them; the first
// builds them).
void build_synth_tables();
void build_layer3_tables();
void build_layer12_tables();

// Reads the Layer III side information of the current frame (the bytes are at
// the read pointer). Returns the main-data bits of the frame (may be negative).
int layer3_read_side_info(DecoderState& st);
// Decodes the main data of the current Layer III frame. Returns the clip count.
int layer3_decode(DecoderState& st, unsigned char* out, int* done, SynthMonoFn mono,
                  SynthStereoFn stereo);
int layer1_decode(DecoderState& st, unsigned char* out, int* done, SynthMonoFn mono,
                  SynthStereoFn stereo);
int layer2_decode(DecoderState& st, unsigned char* out, int* done, SynthMonoFn mono,
                  SynthStereoFn stereo);

// Bit position in the current frame buffer, and moving it.
inline int bit_position(const DecoderState& st) { return st.read_pointer * 8 + st.bit_index; }
void set_bit_position(DecoderState& st, int bitpos);

inline unsigned char* current_buffer(DecoderState& st) {
    return st.frame_buffers[st.buffer_index];
}

// Decoder messages go straight to the standard error stream.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void message(const char* fmt, ...);

}  // namespace tuvo::dec
