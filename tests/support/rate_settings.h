// Settings shorthands of the encode tables: a constant bitrate at a quality,
// a VBR method at a level.
#pragma once

#include "tuvo/encoder.h"

namespace tuvo::test {

inline void cbr(EncoderParams& g, int kbps, int q) {
    enc_set_bitrate_kbps(g, kbps);
    enc_set_quality(g, q);
}

inline void vbr(EncoderParams& g, int mode, int level) {
    enc_set_rate_mode(g, mode);
    enc_set_vbr_level(g, level);
}

}  // namespace tuvo::test
