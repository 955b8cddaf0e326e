// Polyphase analysis filterbank, MDCT and alias reduction.
#pragma once
#include <array>

namespace tuvo::enc {

struct FilterbankState {
    // [channel][half][time slot][subband]: subband samples of the last two
    // granules; granule gr writes half 1 - gr.
    std::array<std::array<std::array<std::array<float, 32>, 18>, 2>, 2> subband_samples{};
};

// What one frame of the filterbank needs besides its state.
struct FilterbankJob {
    const float* input[2] = {nullptr, nullptr};  // analysis buffers, read from the start
    int channels = 2;
    int granules = 2;
    const float* subband_gain = nullptr;         // 32 gains
    int block_type[2][2] = {};                   // [granule][channel]
    int mixed_block_flag[2][2] = {};
    float* xr[2][2] = {};                        // [granule][channel] -> 576 lines
};

// Pure kernel: subband analysis, gains, MDCT, butterflies.
void filterbank_run(FilterbankState& fb, const FilterbankJob& job);

// 32 subband samples of one time slot from 512 samples (window applied with
// its first coefficient on the newest sample, in[511]); no frequency inversion.
void polyphase_slot(const float* in, float* out32);

}  // namespace tuvo::enc
