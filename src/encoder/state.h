// The encoder's internal state. Each stage keeps its fields in its own record,
// declared in that stage's header; this record only gathers them.
#pragma once
#include <cstdint>
#include <memory>

#include "bitstream.h"
#include "config.h"
#include "filterbank.h"
#include "frame.h"
#include "id3.h"
#include "info_tag.h"
#include "input.h"
#include "pipeline.h"
#include "psy.h"
#include "quantize.h"
#include "replaygain.h"
#include "reservoir.h"

namespace tuvo::enc {

constexpr uint32_t kStateMarker = 0xFFF88E3B;

struct EncoderState {
    uint32_t marker = 0;       // kStateMarker once enc_init_params succeeded
    EncoderConfig cfg;         // settled configuration (config.cpp); read-only after enc_init_params
    InputState in;             // input buffering and resampling (input.cpp, resample.cpp)
    FrameDriverState drv;      // per-frame driver (frame.cpp)
    AnalysisState ahead;       // the frame analysis' running records (frame.cpp)
    FilterbankState fb;        // polyphase filterbank and MDCT (filterbank.cpp)
    PsyState psy;              // psychoacoustic models and ATH (fft.cpp, psy_*.cpp)
    QuantState quant;          // quantization support, l3_side, band tables (quantize.cpp, loops.cpp)
    ReservoirState resv;       // bit reservoir (reservoir.cpp)
    BitBuffer bs;              // frame formatter output and header ring (bitstream.cpp)
    VbrSeekTable seek;         // info tag (info_tag.cpp)
    TagSpec tag;               // ID3 settings (id3.cpp)
    ReplayGainState rg;        // ReplayGain and peak (replaygain.cpp)
    // Last, so that its thread ends before the records it works on go.
    PipelineState pipe;  // the frame pipeline of --threads (pipeline.cpp)
};

inline CodingView::CodingView(const EncoderState& st) : CodingView(st.cfg, st.quant, st.bs.region_split_table) {}

// The records the quantizer and the rate-control loops work on for the current frame.
inline RateControlView rate_control_view(EncoderState& st) {
    return {st.cfg, st.psy, st.quant, st.resv, st.drv.frame, CodingView(st)};
}

// Whole-state forms of the formatter's, the reservoir's and the quantizer's
// calls, for the orchestration and the stage tests and benches.
inline void bitbuf_init(EncoderState& st) { bitbuf_init(st.bs, st.cfg.side_info_bytes); }
inline void build_region_table(EncoderState& st) { build_region_table(st.quant.band_table, st.bs.region_split_table); }
inline int format_frame(EncoderParams&, EncoderState& st) {
    return format_frame(frame_output(st), frame_decisions(st), st.quant.l3_side, st.quant.band_table);
}
inline int resv_frame_begin(EncoderState& st, int& mean_bits) {
    return resv_frame_begin(st.cfg, frame_length_bits(st.cfg, frame_decisions(st)), st.resv, st.quant.l3_side,
                            mean_bits);
}
inline void resv_frame_end(EncoderState& st, int mean_bits) {
    resv_frame_end(st.cfg, st.resv, st.quant.l3_side, mean_bits);
}
inline void quantizer_init(EncoderParams&, EncoderState& st) {
    quantizer_init(st.cfg, st.quant, st.psy.ath, st.bs.region_split_table);
}
inline void init_granule(EncoderParams&, EncoderState& st, GranuleInfo& gi) { init_granule(rate_control_view(st), gi); }
inline int compute_allowed_noise(const EncoderParams&, EncoderState& st, const MaskingResult& ratio, GranuleInfo& gi,
                                 float* xmin) {
    return compute_allowed_noise(rate_control_view(st), ratio, gi, xmin);
}
inline int copy_output(EncoderParams&, EncoderState& st, uint8_t* out, int capacity, int is_frame_data) {
    return copy_output(frame_output(st), out, capacity, is_frame_data);
}

}  // namespace tuvo::enc
