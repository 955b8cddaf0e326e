// The settled configuration: what enc_init_params settles from the caller's
// request, fixed for the whole stream.
#pragma once
#include <array>
#include <cstdio>

#include "tuvo/encoder.h"

namespace tuvo::enc {

// The request with every setting settled (the EncoderSettings part, mirrored
// back into the caller's record) plus the values derived from it. Built by
// settle_config; the stages read it and never write it.
struct EncoderConfig : EncoderSettings {
    int input_channels = 0;      // channels of the input
    int coded_channels = 0;      // channels in the bitstream
    int granules_per_frame = 0;  // 2 for MPEG-1, 1 otherwise

    int sampling_index = 0;      // header sample-rate index
    int vbr_lowest_index = 1;    // bitrate-table indices bounding VBR/ABR, 1..14
    int vbr_highest_index = 13;
    int cbr_bitrate_index = 0;   // header bitrate index of CBR frames (0 = free format)

    // Filter edges as fractions of the Nyquist frequency, after the subband snap.
    float lowpass_start = 0.0f;
    float lowpass_end = 0.0f;
    float highpass_start = 0.0f;
    float highpass_end = 0.0f;
    std::array<float, 32> subband_gain{};  // gain per polyphase subband

    // Quality tools.
    int filter_type = 0;
    int quantization = 0;                 // 1 xr^3/4 quantizer, 0 ISO formula
    int noise_shaping_amplification = 0;
    int noise_shaping_stopping = 0;
    int psymodel_in_use = 0;
    int huffman_search = 0;               // 1 best outside the loop, 2 inside
    int exhaustive_outer_loop = 0;
    int code_band21_vbr = 0;              // code scalefactor band 21 also in VBR

    // Padding pattern: each frame takes padding_step from the phase and pads
    // when it goes below zero (CBR only; 0 otherwise).
    int padding_step = 0;
    int side_info_bytes = 0;              // header + side information (+2 with CRC)

    // Analysis switches.
    int replaygain_on = 0;
    int decode_check_on = 0;
    int peak_search_on = 0;
    int bands_over_tally_on = 0;          // keep QuantState::bands_over_tally

    // Quantizer tuning of the rate-control loops.
    float quant_tuning_level = 0.0f;
    float quant_tuning_span = 0.0f;

    // Psychoacoustic tuning as used (the requests above stay as asked).
    float psy_masking_adjust_db = 0.0f;        // masking_adjust_db, or the override
    float psy_masking_adjust_short_db = 0.0f;
    int psy_vbr_flag = 0;                      // VBR tuning of the model
    float psy_tonality_limit_hz = 0.0f;
    int ath_adjust_type_used = 0;              // ath_adjust_type, 3 when not set
    float ath_adjust_sensitivity_power = 0.0f; // 10^(-ath_adjust_sensitivity_db / 10)

    // Per-frame decisions still kept here until the rate-control loops take
    // them from the frame record.
    int mode_extension = 0;      // mode extension of the next frame header (starts at 2)
    int bitrate_index = 0;       // header bitrate index of the frame (0 = free format)
};
using ConfigState = EncoderConfig;  // the loops' name for it, until they move to EncoderConfig

// The settle step: a copy of `request` settled into `cfg`. Returns 0, or
// kEncBadSetting (rate, bitrate or emphasis not supported; then `cfg` holds
// the values settled up to the refusal). Pure: reports go through the
// request's report routines, nothing else is touched.
int settle_config(const EncoderSettings& request, EncoderConfig& cfg);

// The named steps of settle_config, in its order; each settles its values in place.
void settle_channels(EncoderConfig& c);
void settle_bitrate(EncoderConfig& c);
void settle_lowpass_and_output_rate(EncoderConfig& c);
void settle_compression_ratio(EncoderConfig& c);
void settle_analysis(EncoderConfig& c);
int settle_frame_layout(EncoderConfig& c);
void settle_filter_edges(EncoderConfig& c);
int settle_header_fields(EncoderConfig& c);
void settle_side_info(EncoderConfig& c);
void settle_rate_control(EncoderConfig& c);
int settle_vbr_bounds(EncoderConfig& c);
void settle_tools(EncoderConfig& c);
void settle_defaults(EncoderConfig& c);
void settle_padding_and_quant_tuning(EncoderConfig& c);
void settle_ms_fix(EncoderConfig& c);

// Bytes of header and side information of a frame (with the CRC when on).
int side_info_bytes(int version, int coded_channels, bool crc);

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
