// tuvo encoder library: the public parameter record and its operations.
//
// Life cycle: enc_create -> setters -> enc_init_params -> enc_encode_buffer* ...
// -> enc_encode_flush -> enc_write_info_tag (on the finished file) -> enc_close.
// Gapless sequences end each file but the last with enc_encode_flush_nogap
// followed by enc_init_bitstream.
//
// Setters return 0 when they store the value and -1 when they reject it (the
// field keeps its old value). A "0/1" setter rejects any value above 1 compared
// as unsigned, so negative values are rejected too. Setters are meant to be
// called before enc_init_params; enc_init_params settles a copy of the settings
// and writes the values really used back into them, which the getters then
// return. The encoder works from its settled copy: a setting changed after
// enc_init_params changes what the getters return, not the encoding.
//
// Error codes: the kEnc... constants below.
#pragma once

#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace tuvo {

namespace enc {
struct EncoderState;
}

// Error codes of the enc_ calls (0 is success).
inline constexpr int kEncBadSetting = -1;      // value refused by a setter; rate, bitrate or setting not supported
inline constexpr int kEncBufferTooSmall = -1;  // encode calls: the buffer cannot take the pending bytes
inline constexpr int kEncNoMemory = -2;        // allocation failed
inline constexpr int kEncNotInitialised = -3;  // enc_init_params has not succeeded
inline constexpr int kEncPsyModelFailed = -4;  // psychoacoustic model failure
inline constexpr int kEncReplayGainFailed = -6;

// PCM sample inside the encoder: float on the 16-bit scale (full scale +-32768).
using Sample = float;

// Caller-supplied report routine: printf-style format and its argument list.
using ReportFn = void (*)(const char* format, std::va_list args);

// Rate-control modes (`rate_mode`).
enum RateMode : int { kCbr = 0, kVbrMt = 1, kVbrRh = 2, kAbr = 3, kVbrMtrh = 4 };
// Channel modes (`mode`).
enum ChannelMode : int { kStereo = 0, kJointStereo = 1, kDualChannel = 2, kMono = 3, kModeNotSet = 4 };

// What the caller asks for. enc_init_params settles a copy of it into the
// values really used and mirrors those back here, where the getters read them.
struct EncoderSettings {
    uint32_t sample_count = 0xFFFFFFFFu;  // samples per channel of the input; all ones = unknown
    int channel_count = 2;                // input channels, 1 or 2
    int input_rate = 44100;               // Hz
    int output_rate = 0;                  // Hz; 0 = chosen by enc_init_params
    float scale = -1.0f;                  // input gain; negative = not set (becomes 1.0)
    float scale_l = 0.0f;                 // per-channel input gains
    float scale_r = 0.0f;
    int spare_switch = 0;                 // stored and returned only
    int info_tag_enabled = 1;             // write the VBR info tag
    int decode_requested = 0;             // the front end decodes instead of encoding
    int quality = -1;                     // 0 (best) .. 9; negative = not set
    int mode = kModeNotSet;               // ChannelMode
    int ms_forced = 0;                    // force mid/side stereo
    int freeformat = 0;                   // free-format bitstream
    int replaygain_analysis = 0;          // ReplayGain analysis of the input
    int clip_detect_decode = 0;           // decode produced frames (output peak and gain)
    int count_bands_over_mask = 0;        // keep the noise-to-mask figure (a measurement per granule)
    int threads = 1;                      // threads for this stream; from 2 analysis runs beside the coding
    int bitrate_kbps = 0;                 // CBR bitrate
    float comp_ratio = 0.0f;              // wanted compression ratio; 0 = not set
    int copyright = 0;                    // header bits
    int original = 1;
    int crc_enabled = 0;                  // CRC-16 on each frame
    int private_extension = 0;
    int strictly_enforce_iso = 0;         // enforce the standard's frame size limits
    int no_reservoir = 0;                 // no bit reservoir
    int quantization_comparison = -1;     // noise measure, long blocks; negative = not set
    int quantization_comparison_short = -1;
    int experimental_y = 0;               // ignore noise in scalefactor band 21
    int kp_tuning_bits = 0;               // packed tunings of the KPVudarez model (bit 0 = in use)
    int preset = 0;                       // last preset number applied
    int rate_mode = kCbr;                 // RateMode
    int vbr_level = 4;                    // VBR quality 0..9
    int abr_target_kbps = 128;            // ABR target
    int min_bitrate_kbps = 0;             // VBR/ABR limits; 0 = not set
    int max_bitrate_kbps = 0;
    int enforce_min_bitrate = 0;          // enforce the minimum also on silence
    int lowpass_hz = 0;                   // 0 = automatic, -1 = off
    int highpass_hz = 0;
    int lowpass_width_hz = -1;            // negative = not set
    int highpass_width_hz = -1;
    int psy_model_kind = -1;              // 1 Veltro, 2 KPVudarez; negative = not set
    float masking_adjust_db = 0.0f;
    float masking_adjust_short_db = 0.0f;
    int ath_disabled = 0;
    int ath_exclusive = 0;
    int ath_exclusive_short = 0;
    int ath_formula = -1;                 // negative = not set
    float ath_shape = -1.0f;              // negative = not set
    float ath_level_adjust = 0.0f;        // stored as -dB * 0.1 (see enc_set_ath_level_adjust)
    int ath_adjust_type = -1;
    int ath_adapt_threshold_type = -1;    // no setter
    float ath_adjust_sensitivity_db = 0.0f;
    int tonality_limit_hz = 0;            // 0 = automatic
    int short_block_policy = -1;          // -1 not set, 0 allowed, 1 coupled, 2 dispensed, 3 forced
    int temporal_masking = -1;            // negative = not set
    float interchannel_ratio = -1.0f;     // negative = not set
    int emphasis = 0;                     // header emphasis field 0..3
    float kp_ms_fix = -1.0f;              // M/S switching tuning; negative = not set
    int masking_adjust_override_set = 0;
    float masking_adjust_override = 0.0f;
    int quant_tuning_mode = 0;
    float quant_tuning_level_a = 9.0f;
    float quant_tuning_level_b = 3.0f;
    ReportFn report_message = nullptr;
    ReportFn report_debug = nullptr;
    ReportFn report_error = nullptr;
    int noise_shaping = 0;              // 0 not set, 1 on, 2 on with the scalefactor scale
    int noise_shaping_refine = 0;       // 0..7
    int subblock_gain = -1;             // negative = not set
    float attack_threshold_lr = -1.0f;  // short-block attack thresholds; negative = not set
    float attack_threshold_side = -1.0f;
    int version = 0;                      // settled: 1 MPEG-1, 0 MPEG-2/2.5
    int coding_delay = 0;                 // settled: 576
    int samples_per_frame = 0;            // settled: 1152 (MPEG-1) or 576
    std::array<int, 16> kp_tuning_table{};
    std::array<float, 16> float_tuning_table{};
    int use_mmx = 1;
    int use_3dnow = 1;
    int use_sse = 1;
};

// The caller's record: its settings plus the encoder it drives.
struct EncoderParams : EncoderSettings {
    EncoderParams();
    ~EncoderParams();
    EncoderParams(const EncoderParams&) = delete;
    EncoderParams& operator=(const EncoderParams&) = delete;

    int flush_padding = 0;  // padding samples added by the last flush
    int frames_encoded = 0;
    int owned_by_create = 0;  // set by enc_create; enc_close frees the record only then
    std::unique_ptr<enc::EncoderState> state;
    std::array<std::FILE*, 16> handle_tuning_table{};  // slot 0: the open tuning file (closed by enc_close)
};

// ---- life cycle -------------------------------------------------------------

// Creates a record with the defaults above and its zero-filled state (also fills
// the fast-log table once per process). Returns nullptr when out of memory.
EncoderParams* enc_create();

// Derives the working configuration. Call once, after the setters and before
// any encode call. Returns 0, -1 (sample rate or bitrate not supported, a
// free-format frame above 2880 bytes, the reserved emphasis 2), -2
// (allocation), -6 (ReplayGain set-up).
int enc_init_params(EncoderParams& gfp);

// Starts the next file of a gapless sequence (also called by enc_init_params):
// frame counter and histograms cleared, ID3v2 tag written when asked, info-tag
// frame reserved when enabled. Returns 0, or kEncNoMemory when the tag or the
// info tag's seek table cannot be allocated.
int enc_init_bitstream(EncoderParams& gfp);

// Closes the tuning file of slot 0, frees the state, and frees the record when
// enc_create made it (gfp must not be used afterwards then). Returns 0, or -3
// when enc_init_params never succeeded (nothing is freed then).
int enc_close(EncoderParams& gfp);

// ---- encoding ---------------------------------------------------------------
// Each returns the number of MP3 bytes written into `mp3buf` (0 is normal: the
// encoder holds a look-ahead) or a negative error: -1 the buffer could not take
// even the bytes already pending, so no input was taken (call again with room;
// once input is taken, a buffer that fills up keeps the rest of the bytes for
// the next call and the call returns what it wrote), -2 conversion buffers
// cannot be allocated,
// -3 not initialised, -6 ReplayGain analysis failed. `samples` is the count per
// channel; `mp3buf_size` 0 = no limit. The right channel is read only for
// two-channel input.

// Two arrays of 16-bit samples. 0 samples -> 0.
int enc_encode_buffer(EncoderParams& gfp, const int16_t* left, const int16_t* right, int samples,
                      uint8_t* mp3buf, int mp3buf_size);
// One array, left and right alternating; always two channels.
int enc_encode_buffer_interleaved(EncoderParams& gfp, const int16_t* pcm, int samples, uint8_t* mp3buf,
                                  int mp3buf_size);
// Two arrays of floats in the 16-bit range, used unchanged.
int enc_encode_buffer_float(EncoderParams& gfp, const float* left, const float* right, int samples,
                            uint8_t* mp3buf, int mp3buf_size);
// Two arrays of 32-bit ints holding 16-bit-range values.
int enc_encode_buffer_wide16(EncoderParams& gfp, const int32_t* left, const int32_t* right, int samples,
                             uint8_t* mp3buf, int mp3buf_size);
// Two arrays of 32-bit ints, full range (scaled by 2^-16).
int enc_encode_buffer_wide32(EncoderParams& gfp, const int32_t* left, const int32_t* right, int samples,
                             uint8_t* mp3buf, int mp3buf_size);
int enc_encode_buffer_int32(EncoderParams& gfp, const int32_t* left, const int32_t* right, int samples,
                            uint8_t* mp3buf, int mp3buf_size);
// One block of 2 x 1152 16-bit samples (left block then right block), exactly
// samples_per_frame per channel; samples_per_frame 0 -> 0.
int enc_encode_frame_short(EncoderParams& gfp, const int16_t* pcm, uint8_t* mp3buf, int mp3buf_size);

// Encodes silence until every held sample is out, drains the bit buffer,
// appends the ID3v1 tag when asked and records flush_padding. Bytes or error.
int enc_encode_flush(EncoderParams& gfp, uint8_t* mp3buf, int mp3buf_size);
// Drains the bit buffer only; held samples stay for the next file. Bytes or error.
int enc_encode_flush_nogap(EncoderParams& gfp, uint8_t* mp3buf, int mp3buf_size);
// enc_encode_flush, then enc_close (when initialised). Returns the flush result.
int enc_encode_flush_and_close(EncoderParams& gfp, uint8_t* mp3buf, int mp3buf_size);
// Encodes one frame from already converted samples and counts it; returns the
// frame encoder's result. `left` and `right` must each hold samples_per_frame
// plus 752 samples of look-ahead (the analysis window reaches that far).
int enc_encode_frame_direct(EncoderParams& gfp, const Sample* left, const Sample* right, uint8_t* mp3buf,
                            int mp3buf_size);

// Writes the info-tag frame over the reserved first frame of `file`; does
// nothing unless info_tag_enabled is set, the file is given and seekable.
void enc_write_info_tag(EncoderParams& gfp, std::FILE* file);

// ---- configuration report (through the message routine) --------------------
void enc_print_config(EncoderParams& gfp);
void enc_print_internals(EncoderParams& gfp);

// ---- histograms (do nothing when the array is null) -------------------------
// kbps of bitrate indices 1..14 for the settled MPEG version.
void enc_get_bitrate_table(const EncoderParams& gfp, int* kbps /*[14]*/);
// Frames per bitrate index 1..14.
void enc_get_bitrate_histogram(const EncoderParams& gfp, int* counts /*[14]*/);
// Per bitrate index 1..14, frames by mode extension 0..3 (two coded channels only).
void enc_get_bitrate_stereo_histogram(const EncoderParams& gfp, int (*counts)[4] /*[14][4]*/);
// Frames by mode extension 0..3 over all bitrates.
void enc_get_stereo_histogram(const EncoderParams& gfp, int* counts /*[4]*/);
// Per bitrate index 1..14: granule-channels by block type 0..3, mixed, total.
void enc_get_bitrate_block_histogram(const EncoderParams& gfp, int (*counts)[6] /*[14][6]*/);
// The same summed over all bitrates.
void enc_get_block_histogram(const EncoderParams& gfp, int* counts /*[6]*/);

// ---- versions -----------------------------------------------------------------
struct VersionNumbers {
    int major = 0, minor = 0, alpha = 0, beta = 0;
    int psy_major = 0, psy_minor = 0, psy_alpha = 0, psy_beta = 0;
    const char* features = "";
};
const char* enc_get_version_string();     // "3.97 (beta 2, Aug 30 2006)"
const char* enc_get_version_brief();      // "3.97 (beta)"
const char* enc_get_tag_version();        // "TUVO3.97b" (nine bytes, info tag)
const char* enc_get_psy_model_version();  // "0.90"
const char* enc_get_web_address();
const char* enc_get_features_string();    // "32bits"
// Fills `out` (nothing when null): 3, 97, 0, 2; psy 0, 90, 0, 0; features "".
void enc_get_version_numbers(VersionNumbers* out);

// ---- setters and getters ----------------------------------------------------
int enc_set_sample_count(EncoderParams& gfp, uint32_t count);
uint32_t enc_get_sample_count(const EncoderParams& gfp);
int enc_set_input_rate(EncoderParams& gfp, int hz);
int enc_get_input_rate(const EncoderParams& gfp);
int enc_set_channel_count(EncoderParams& gfp, int channels);  // 1 or 2
int enc_get_channel_count(const EncoderParams& gfp);
int enc_set_scale(EncoderParams& gfp, float scale);
float enc_get_scale(const EncoderParams& gfp);
int enc_set_scale_l(EncoderParams& gfp, float scale);
float enc_get_scale_l(const EncoderParams& gfp);
int enc_set_scale_r(EncoderParams& gfp, float scale);
float enc_get_scale_r(const EncoderParams& gfp);
int enc_set_output_rate(EncoderParams& gfp, int hz);
int enc_get_output_rate(const EncoderParams& gfp);
int enc_set_spare_switch(EncoderParams& gfp, int on);  // 0/1
int enc_get_spare_switch(const EncoderParams& gfp);
int enc_set_info_tag_enabled(EncoderParams& gfp, int on);  // 0/1
int enc_get_info_tag_enabled(const EncoderParams& gfp);
int enc_set_decode_requested(EncoderParams& gfp, int on);  // 0/1
int enc_get_decode_requested(const EncoderParams& gfp);
int enc_set_retired_format(EncoderParams& gfp, int value);  // always -1
int enc_get_retired_format(const EncoderParams& gfp);       // always 0
int enc_set_quality(EncoderParams& gfp, int quality);
int enc_get_quality(const EncoderParams& gfp);
int enc_set_mode(EncoderParams& gfp, int mode);  // 0..4
int enc_get_mode(const EncoderParams& gfp);
int enc_set_mode_automatic(EncoderParams& gfp, int on);  // 0/1; either value sets joint stereo
int enc_get_mode_automatic(const EncoderParams& gfp);   // always 1
int enc_set_ms_forced(EncoderParams& gfp, int on);  // 0/1
int enc_get_ms_forced(const EncoderParams& gfp);
int enc_set_freeformat(EncoderParams& gfp, int on);  // 0/1
int enc_get_freeformat(const EncoderParams& gfp);
int enc_set_replaygain_analysis(EncoderParams& gfp, int on);  // 0/1
int enc_get_replaygain_analysis(const EncoderParams& gfp);
int enc_set_analyse_gain(EncoderParams& gfp, int on);  // same as enc_set_replaygain_analysis
int enc_get_analyse_gain(const EncoderParams& gfp);
int enc_set_clip_detect_decode(EncoderParams& gfp, int on);  // 0/1
int enc_get_clip_detect_decode(const EncoderParams& gfp);
int enc_set_detect_peak(EncoderParams& gfp, int on);  // same as enc_set_clip_detect_decode
int enc_get_detect_peak(const EncoderParams& gfp);
// 0/1: keep the figure of enc_get_mean_bands_over_mask (costs one noise
// measurement per coded granule-channel; the output is the same either way).
int enc_set_count_bands_over_mask(EncoderParams& gfp, int on);
int enc_get_count_bands_over_mask(const EncoderParams& gfp);
// Threads one stream may use, 1..kEncMaxThreads: from 2 the ReplayGain analysis
// of the input and the analysis of the frames ahead (the default model's, or
// none) run on threads of their own; from 3 the two channels of a granule are
// searched side by side as well. The output bytes are the same; a frame's
// bytes (and a failure of the model) come some calls later, and the flushes
// give the rest.
inline constexpr int kEncMaxThreads = 256;
int enc_set_threads(EncoderParams& gfp, int threads);
int enc_get_threads(const EncoderParams& gfp);
// 0/1: sets clip_detect_decode, then replaygain_analysis. Getter 1 when both are above 0.
int enc_set_gain_and_decode(EncoderParams& gfp, int on);
int enc_get_gain_and_decode(const EncoderParams& gfp);
// Position in a gapless sequence (recorded in the info tag).
int enc_set_gapless_count(EncoderParams& gfp, int count);
int enc_get_gapless_count(const EncoderParams& gfp);
int enc_set_gapless_index(EncoderParams& gfp, int index);
int enc_get_gapless_index(const EncoderParams& gfp);
int enc_set_report_error(EncoderParams& gfp, ReportFn fn);
int enc_set_report_debug(EncoderParams& gfp, ReportFn fn);
int enc_set_report_message(EncoderParams& gfp, ReportFn fn);
// A value above 320 also sets no_reservoir (which stays set).
int enc_set_bitrate_kbps(EncoderParams& gfp, int kbps);
int enc_get_bitrate_kbps(const EncoderParams& gfp);
int enc_set_comp_ratio(EncoderParams& gfp, float ratio);
float enc_get_comp_ratio(const EncoderParams& gfp);
// Stores and applies a preset at once (all its values written): 8..320 ABR
// bitrates, 410..500 VBR levels V9..V0, 1000..1007 named profiles. Returns the
// preset number after mapping the named profiles; an unknown number stores 0
// in `preset` and changes nothing else.
int enc_set_preset(EncoderParams& gfp, int preset);
// which 1 = MMX, 2 = 3DNow!, 3 = SSE: the request becomes 1 when on is exactly 1,
// else 0. Returns which. Stored only: the processor's features choose the
// encoder's kernels, with the same output on every processor.
int enc_set_cpu_extension(EncoderParams& gfp, int which, int on);
int enc_set_copyright(EncoderParams& gfp, int on);  // 0/1
int enc_get_copyright(const EncoderParams& gfp);
int enc_set_original(EncoderParams& gfp, int on);  // 0/1
int enc_get_original(const EncoderParams& gfp);
int enc_set_crc_enabled(EncoderParams& gfp, int on);  // 0/1
int enc_get_crc_enabled(const EncoderParams& gfp);
int enc_set_retired_padding(EncoderParams& gfp, int value);  // ignored, 0
int enc_get_retired_padding(const EncoderParams& gfp);       // always 2
int enc_set_private_extension(EncoderParams& gfp, int on);  // 0/1
int enc_get_private_extension(const EncoderParams& gfp);
int enc_set_strictly_enforce_iso(EncoderParams& gfp, int on);  // 0/1
int enc_get_strictly_enforce_iso(const EncoderParams& gfp);
int enc_set_no_reservoir(EncoderParams& gfp, int on);  // 0/1
int enc_get_no_reservoir(const EncoderParams& gfp);
int enc_set_quantization_comparison(EncoderParams& gfp, int value);
int enc_get_quantization_comparison(const EncoderParams& gfp);
int enc_set_quantization_comparison_short(EncoderParams& gfp, int value);
int enc_get_quantization_comparison_short(const EncoderParams& gfp);
// Sets both comparisons; the getter returns the long-block one.
int enc_set_quantization_comparison_both(EncoderParams& gfp, int value);
int enc_get_quantization_comparison_both(const EncoderParams& gfp);
int enc_set_experimental_y(EncoderParams& gfp, int value);
int enc_get_experimental_y(const EncoderParams& gfp);
int enc_set_retired_z(EncoderParams& gfp, int value);  // ignored, 0
int enc_get_retired_z(const EncoderParams& gfp);       // always 0
int enc_set_kp_tuning_bits(EncoderParams& gfp, int bits);
int enc_get_kp_tuning_bits(const EncoderParams& gfp);
void enc_set_kp_ms_fix(EncoderParams& gfp, double value);  // stored as float
float enc_get_kp_ms_fix(const EncoderParams& gfp);
// Tuning slots 0..15; each returns the slot's previous content. A slot outside
// 0..15 stores nothing and returns 0 (nullptr).
int enc_set_int_tuning(EncoderParams& gfp, int slot, int value);
float enc_set_float_tuning(EncoderParams& gfp, int slot, float value);
std::FILE* enc_set_handle_tuning(EncoderParams& gfp, int slot, std::FILE* handle);
int enc_set_rate_mode(EncoderParams& gfp, int rate_mode);  // 0..4
int enc_get_rate_mode(const EncoderParams& gfp);
int enc_set_vbr_level(EncoderParams& gfp, int level);  // 0..9
int enc_get_vbr_level(const EncoderParams& gfp);
int enc_set_abr_target_kbps(EncoderParams& gfp, int kbps);
int enc_get_abr_target_kbps(const EncoderParams& gfp);
int enc_set_min_bitrate_kbps(EncoderParams& gfp, int kbps);
int enc_get_min_bitrate_kbps(const EncoderParams& gfp);
int enc_set_max_bitrate_kbps(EncoderParams& gfp, int kbps);
int enc_get_max_bitrate_kbps(const EncoderParams& gfp);
int enc_set_enforce_min_bitrate(EncoderParams& gfp, int on);  // 0/1
int enc_get_enforce_min_bitrate(const EncoderParams& gfp);
int enc_get_retired_min_bitrate_hard(const EncoderParams& gfp);  // always 0
int enc_set_lowpass_hz(EncoderParams& gfp, int hz);
int enc_get_lowpass_hz(const EncoderParams& gfp);
int enc_set_lowpass_width_hz(EncoderParams& gfp, int hz);
int enc_get_lowpass_width_hz(const EncoderParams& gfp);
int enc_set_highpass_hz(EncoderParams& gfp, int hz);
int enc_get_highpass_hz(const EncoderParams& gfp);
int enc_set_highpass_width_hz(EncoderParams& gfp, int hz);
int enc_get_highpass_width_hz(const EncoderParams& gfp);
int enc_set_ath_disabled(EncoderParams& gfp, int on);
int enc_get_ath_disabled(const EncoderParams& gfp);
int enc_set_ath_exclusive(EncoderParams& gfp, int on);
int enc_get_ath_exclusive(const EncoderParams& gfp);
int enc_set_ath_exclusive_short(EncoderParams& gfp, int on);
int enc_get_ath_exclusive_short(const EncoderParams& gfp);
int enc_get_retired_ath_lower(const EncoderParams& gfp);  // always 0
int enc_set_ath_formula(EncoderParams& gfp, int formula);
int enc_get_ath_formula(const EncoderParams& gfp);
int enc_set_ath_shape(EncoderParams& gfp, float shape);
float enc_get_ath_shape(const EncoderParams& gfp);
// Takes dB; stored as -dB * 0.1. The getter gives the dB value back.
int enc_set_ath_level_adjust(EncoderParams& gfp, float db);
float enc_get_ath_level_adjust(const EncoderParams& gfp);
int enc_set_ath_adjust_type(EncoderParams& gfp, int type);
int enc_get_ath_adjust_type(const EncoderParams& gfp);
int enc_set_ath_adjust_sensitivity_db(EncoderParams& gfp, float db);
float enc_get_ath_adjust_sensitivity_db(const EncoderParams& gfp);
// Obsolete: stores nothing, reports "--athaa-loudapprox is obsolete", returns 0.
// The getter always returns 2.
int enc_set_ath_adapt_threshold_type(EncoderParams& gfp, int type);
int enc_get_ath_adapt_threshold_type(const EncoderParams& gfp);
int enc_set_tonality_limit_hz(EncoderParams& gfp, int hz);
int enc_get_tonality_limit_hz(const EncoderParams& gfp);
// v 0 -> channel-coupled block switching, else allowed per channel. Getter 1
// when short_block_policy is 0.
int enc_set_per_channel_blocks(EncoderParams& gfp, int v);
int enc_get_per_channel_blocks(const EncoderParams& gfp);
int enc_set_temporal_masking(EncoderParams& gfp, int on);  // 0/1
int enc_get_temporal_masking(const EncoderParams& gfp);
int enc_set_interchannel_ratio(EncoderParams& gfp, float ratio);  // 0.0 .. 1.0 inclusive
float enc_get_interchannel_ratio(const EncoderParams& gfp);
// 0/1: 1 dispenses with short blocks, 0 allows them. Getter for policy
// -1, 0, 1, 2, 3: -1, 0, 0, 1, 0.
int enc_set_long_blocks_only(EncoderParams& gfp, int on);
int enc_get_long_blocks_only(const EncoderParams& gfp);
// 0/1: 1 forces short blocks; 0 allows them again only when they were forced.
// Getter 1 when forced, 0 for policies 0..2, -1 otherwise.
int enc_set_short_blocks_only(EncoderParams& gfp, int on);
int enc_get_short_blocks_only(const EncoderParams& gfp);
// Header emphasis 0 (none), 1 (50/15 us) or 3 (CCITT J.17); 2 is reserved and
// refused (enc_init_params also refuses it when stored directly).
inline constexpr int kEmphasisReserved = 2;
int enc_set_emphasis(EncoderParams& gfp, int emphasis);
int enc_get_emphasis(const EncoderParams& gfp);
int enc_set_psy_model_kind(EncoderParams& gfp, int kind);
int enc_get_psy_model_kind(const EncoderParams& gfp);
int enc_set_masking_adjust_db(EncoderParams& gfp, float db);
float enc_get_masking_adjust_db(const EncoderParams& gfp);
int enc_set_masking_adjust_short_db(EncoderParams& gfp, float db);
float enc_get_masking_adjust_short_db(const EncoderParams& gfp);
// Stores the value and marks it set: it replaces masking_adjust_db at init.
int enc_set_masking_adjust_override(EncoderParams& gfp, float db);
float enc_get_masking_adjust_override(const EncoderParams& gfp);
void enc_set_quant_tuning_mode(EncoderParams& gfp, int mode);
int enc_get_quant_tuning_mode(const EncoderParams& gfp);
void enc_set_quant_tuning_level_a(EncoderParams& gfp, float level);
float enc_get_quant_tuning_level_a(const EncoderParams& gfp);
void enc_set_quant_tuning_level_b(EncoderParams& gfp, float level);
float enc_get_quant_tuning_level_b(const EncoderParams& gfp);
// Short-block attack thresholds (left/right and side); default 4.4 and 25.0 at init.
int enc_set_attack_thresholds(EncoderParams& gfp, float lr, float side);
int enc_set_attack_threshold_lr(EncoderParams& gfp, float value);
float enc_get_attack_threshold_lr(const EncoderParams& gfp);
int enc_set_attack_threshold_side(EncoderParams& gfp, float value);
float enc_get_attack_threshold_side(const EncoderParams& gfp);
int enc_set_noise_shaping_refine(EncoderParams& gfp, int value);  // 0..7
int enc_get_noise_shaping_refine(const EncoderParams& gfp);
// v 0 stores 1, any other v stores 2. Getter 1 when the stored value is 2.
int enc_set_noise_shaping(EncoderParams& gfp, int v);
int enc_get_noise_shaping(const EncoderParams& gfp);
// Stores any value and returns it.
int enc_set_subblock_gain(EncoderParams& gfp, int value);
int enc_get_subblock_gain(const EncoderParams& gfp);

// ---- read-only values -------------------------------------------------------
int enc_get_version(const EncoderParams& gfp);            // 1 MPEG-1, 0 MPEG-2/2.5
// Samples of silence every stream starts with (the look-ahead of the analysis).
inline constexpr int kEncCodingDelay = 576;
int enc_get_coding_delay(const EncoderParams& gfp);  // kEncCodingDelay
int enc_get_flush_padding(const EncoderParams& gfp);
int enc_get_samples_per_frame(const EncoderParams& gfp);
int enc_get_frames_encoded(const EncoderParams& gfp);
// Frames whose input the encoder has taken since the stream began (with --threads their coding may lag).
int enc_get_frames_taken(const EncoderParams& gfp);
int enc_get_samples_owed(const EncoderParams& gfp);       // held for the next frames
// The encoder's own noise-to-mask figure, kept when enc_set_count_bands_over_mask
// was 1 at enc_init_params (else -1.0): the mean, over every coded granule and
// coded channel (mid and side for mid/side granules) since the file began
// (flush frames included), of the scalefactor bands whose quantization noise
// exceeds the allowed masking, counted by its noise measurement on the final
// quantization. A granule-channel without signal counts 0; 0.0 before any.
double enc_get_mean_bands_over_mask(const EncoderParams& gfp);
int enc_get_pending_bytes(EncoderParams& gfp);      // bytes a bit-buffer flush would give now
// floor(sample_count * output_rate / (input_rate * samples_per_frame) + 2).
int enc_get_total_frames_estimate(const EncoderParams& gfp);
int enc_get_radio_gain(const EncoderParams& gfp);         // tenths of a dB
int enc_get_audiophile_gain(const EncoderParams& gfp);
float enc_get_peak_sample(const EncoderParams& gfp);
int enc_get_safe_gain_change(const EncoderParams& gfp);   // tenths of a dB
float enc_get_safe_scale(const EncoderParams& gfp);       // -1.0 when not measured

}  // namespace tuvo
