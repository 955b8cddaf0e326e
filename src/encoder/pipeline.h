// The frame pipeline of --threads N: the analysis of the frames ahead
// (analyse_frame) on a thread of its own, the coding (code_frame) on the
// caller's, frame by frame in order, so the bytes are those of the in-line run.
#pragma once
#include <cstdint>
#include <memory>

#include "frame.h"

namespace tuvo {
struct EncoderParams;
}

namespace tuvo::enc {

struct EncoderState;
class AnalysisWorker;

struct PipelineState {
    PipelineState();
    ~PipelineState();
    PipelineState(const PipelineState&) = delete;
    PipelineState& operator=(const PipelineState&) = delete;

    FrameAhead in_line;  // the record of a frame analysed and coded back to back
    std::unique_ptr<AnalysisWorker> worker;
};

// With cfg.threads of 2 or more and a model that can run ahead (KPVudarez or
// none), starts the analysis thread. Without it (or when it cannot start, or
// its records cannot be allocated) every frame stays in line: same bytes.
void pipeline_start(EncoderState& st);
// Ends the analysis thread; frames not coded yet are dropped.
void pipeline_stop(EncoderState& st);

// The next frame from the start of the analysis buffers: in line, or handed
// to the analysis thread while the caller codes the frames analysed before
// it. Returns the bytes written to out (out_size 0 = no limit, -1 = none
// left), or the first coding error.
int pipeline_frame(EncoderParams& gfp, EncoderState& st, const float* left, const float* right, uint8_t* out,
                   int out_size);
// Codes every frame the pipeline holds, after the bytes waiting in the bit
// buffer. Bytes written, kEncBufferTooSmall when even the waiting bytes do
// not fit (nothing is coded then), or the first coding error.
int pipeline_drain(EncoderParams& gfp, EncoderState& st, uint8_t* out, int out_size);

}  // namespace tuvo::enc
