// Derived working configuration, filled by enc_init_params from EncoderParams.
#pragma once
#include <array>
#include <cstdio>

#include "tuvo/encoder.h"

namespace tuvo::enc {

struct EncoderState;

// The configuration group of EncoderState (`st.cfg`). The state marker is
// `st.marker` (state.h). Other settled values live in their stage's record:
// rate_ratio in st.in.resampler, the scalefactor band table in
// st.quant.band_table, the ATH and psychoacoustic tuning records and the
// tuning file in st.psy, pe_history in st.drv.
struct ConfigState {
    // Report routines copied from EncoderParams at init (messages.h uses them).
    ReportFn report_message = nullptr;
    ReportFn report_debug = nullptr;
    ReportFn report_error = nullptr;

    int input_channels = 0;      // channels of the input
    int coded_channels = 0;      // channels in the bitstream
    int granules_per_frame = 0;  // 2 for MPEG-1, 1 otherwise
    int mode_extension = 0;      // mode extension of the next frame header (starts at 2)

    int sampling_index = 0;      // header sample-rate index
    int bitrate_index = 0;       // header bitrate index (0 = free format)
    int vbr_lowest_index = 0;    // bitrate-table indices bounding VBR/ABR, 1..14
    int vbr_highest_index = 0;

    // Filter edges as fractions of the Nyquist frequency, after the subband snap.
    float lowpass_start = 0.0f;
    float lowpass_end = 0.0f;
    float highpass_start = 0.0f;
    float highpass_end = 0.0f;
    std::array<float, 32> subband_gain{};  // gain per polyphase subband

    // Quality tools.
    int filter_type = 0;
    int quantization = 0;                 // 1 xr^3/4 quantizer, 0 ISO formula
    int noise_shaping = 0;
    int noise_shaping_amplification = 0;
    int noise_shaping_stopping = 0;
    int noise_shaping_refine = 0;
    int psymodel_in_use = 0;
    int subblock_gain = 0;
    int huffman_search = 0;               // 1 best outside the loop, 2 inside
    int exhaustive_outer_loop = 0;
    int code_band21_vbr = 0;              // code scalefactor band 21 also in VBR

    int padding_step = 0;                 // padding state of the frame formatter
    int padding_phase = 0;
    int side_info_bytes = 0;              // header + side information (+2 with CRC)

    // Analysis switches.
    int replaygain_on = 0;
    int decode_check_on = 0;
    int peak_search_on = 0;
    int bands_over_tally_on = 0;          // keep QuantState::bands_over_tally

    // Short-block attack thresholds (set by presets; 4.4 and 25.0 by default).
    float attack_threshold_lr = 0.0f;
    float attack_threshold_side = 0.0f;

    // Quantizer tuning copies for the rate-control loops.
    int quant_tuning_mode = 0;
    float quant_tuning_level = 0.0f;
    float quant_tuning_span = 0.0f;

    // Gapless sequence position, recorded in the info tag.
    int gapless_count = 0;
    int gapless_index = 0;
};

// Header index of an MPEG sample rate: 44100/48000/32000 -> 0/1/2 with version 1;
// 22050/24000/16000 and 11025/12000/8000 -> 0/1/2 with version 0. Else -1, version 0.
int rate_to_index(int rate, int* version);
// Position of kbps in the Layer III bitrate row of `version` (0..14), or -1.
int bitrate_to_index(int kbps, int version, int rate);
// The bitrate of positions 1..14 nearest to kbps; a tie keeps the lower.
int nearest_bitrate(int kbps, int version);
// Smallest standard rate not below `rate` (48000 above 44100).
int map_to_standard_rate(int rate);
// Row of the 17-row lowpass table nearest to kbps; a tie takes the higher row.
int lowpass_table_index(int kbps);
// kbps of bitrate position 0..15 for `version` (1 MPEG-1, 0 MPEG-2/2.5); 0 free, -1 forbidden.
int bitrate_kbps_at(int version, int index);

}  // namespace tuvo::enc
