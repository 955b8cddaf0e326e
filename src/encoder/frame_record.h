// The frame's record: the per-frame decisions of the frame driver. The side
// information with its granule records and spectra is SideInfo (quantize.h).
#pragma once

#include "config.h"

namespace tuvo::enc {

// Owned by the frame driver (frame.cpp): it decides the padding and the
// stereo mode, the rate control picks the bitrate index of ABR/VBR frames.
struct FrameDecisions {
    int bitrate_index = 0;   // header bitrate index (0 = free format)
    int mode_extension = 2;  // 2 = mid/side
    int padding = 0;         // padding bit of the frame
};

// Length of the frame in bits, with its padding bit.
inline int frame_length_bits(const EncoderConfig& cfg, const FrameDecisions& frame) {
    int kbps = bitrate_kbps_at(cfg.version, frame.bitrate_index);
    if (frame.bitrate_index == 0 || kbps <= 0) kbps = cfg.bitrate_kbps;
    if (cfg.output_rate <= 0) return 0;
    return 8 * (frame.padding + (cfg.version + 1) * 72000 * kbps / cfg.output_rate);
}

}  // namespace tuvo::enc
