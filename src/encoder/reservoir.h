// Bit reservoir: lets a frame's main data start in space earlier frames left unused.
#pragma once

namespace tuvo::enc {

struct EncoderConfig;
struct GranuleInfo;
struct SideInfo;

struct ReservoirState {
    int held_bits = 0;  // bits held; a multiple of 8 between frames
    int resv_max = 0;  // most bits the reservoir may hold for the current frame
    bool nearly_full = false;  // the last granule's draw found it above 90 %: the loops stop trimming
};

// Per frame, in this order: resv_frame_begin; per granule and channel resv_max_bits
// (when a target is computed) and resv_adjust (once the granule is final);
// resv_frame_end; then the frame formatter.

// For a frame of frame_bits bits: returns the most bits the whole frame may
// use; mean_bits gets the average main-data bits per granule (all channels
// together). Clears the frame's leading drain.
int resv_frame_begin(const EncoderConfig& cfg, int frame_bits, ReservoirState& r, SideInfo& side, int& mean_bits);
// How much of the reservoir one granule may draw. cbr adds mean_bits to the estimate.
void resv_max_bits(const EncoderConfig& cfg, ReservoirState& r, int mean_bits, int& target_bits, int& extra_bits,
                   int cbr);
void resv_adjust(ReservoirState& r, const GranuleInfo& gi);
// Decides this frame's stuffing (side.resv_drain_post).
void resv_frame_end(const EncoderConfig& cfg, ReservoirState& r, SideInfo& side, int mean_bits);

}  // namespace tuvo::enc
