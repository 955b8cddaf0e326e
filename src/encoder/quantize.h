// Quantization support: granule records, band tables, quantizer kernels,
// allowed noise, noise measurement and bit targets.
#pragma once
#include <array>
#include <cstdint>

#include "channel_worker.h"
#include "huffman.h"
#include "psy_types.h"
#include "tuning.h"

namespace tuvo::enc {

struct AthRecord;       // psy.h
struct EncoderConfig;   // config.h
struct FrameDecisions;  // frame_record.h
struct PsyState;        // psy.h
struct ReservoirState;  // reservoir.h

constexpr int kSfbEntries = 39;  // 22 long bands, or 13 short bands x 3 windows
constexpr uint64_t kEveryEntry = (uint64_t{1} << kSfbEntries) - 1;  // as a set of entries
constexpr int kPow43Size = 8208;

// One granule of one channel: the spectrum and every coding choice for it.
struct GranuleInfo {
    std::array<float, kGranuleLines> xr{};      // spectrum; short blocks reordered by band
    std::array<int, kGranuleLines> quantized{};  // magnitudes, signs come from xr
    std::array<int, kSfbEntries> scalefac{};
    float mag34_max = 0.0f;
    int part2_3_length = 0;  // Huffman bits only (scalefactor bits are in part2_length)
    int big_values = 0;      // coefficients in the big-values region (2x the coded field)
    int count1_end = 0;      // one past the count1 region
    int global_gain = 0;
    int scalefac_compress = 0;
    int block_type = 0;  // 0 normal, 1 start, 2 short, 3 stop
    int mixed_block_flag = 0;
    std::array<int, 3> table_select{};
    std::array<int, 4> subblock_gain{};  // [3] belongs to long bands and stays 0
    int region0_count = 0;
    int region1_count = 0;
    int preflag = 0;
    int scalefac_scale = 0;
    int count1table_select = 0;
    int part2_length = 0;  // scalefactor bits
    int long_band_limit = 0;
    int short_band_start = 0;
    int psy_long_limit = 0;
    int sfb_count = 0;
    int psy_band_limit = 0;
    int sfb_split = 0;
    std::array<int, kSfbEntries> band_width{};
    std::array<int, kSfbEntries> band_window{};  // 3 for long bands, else the short window
    int count1_cost = 0;
    const int* sfb_partition = nullptr;  // row of tables::mpeg2_nsfb (4 partitions)
    std::array<int, 4> slen{};
    int last_nonzero = 0;  // last index that may be nonzero
};

struct SideInfo {
    std::array<std::array<GranuleInfo, 2>, 2> granules{};  // [granule][channel]
    int main_data_begin = 0;  // bytes
    int private_bits = 0;
    int resv_drain_pre = 0;   // fill bits before the frame's header is registered
    int resv_drain_post = 0;  // fill bits after the frame's main data
    std::array<std::array<int, 4>, 2> scfsi{};  // [channel][group]
};

// Band edges for the output rate (filled by enc_init_params).
struct ScalefactorBandTable {
    std::array<int, 23> long_bounds{};   // ends at 576
    std::array<int, 14> short_bounds{};  // per window, ends at 192
    std::array<int, 7> band21_parts{};   // long band 21 split in 6 parts
    std::array<int, 7> short_band12_parts{};
};

struct NoiseResult {
    float over_sum = 0.0f;   // sum of the positive band noise values
    float total = 0.0f;      // sum of all band noise values
    float max = -20.0f;      // largest band noise value
    int bands_over = 0;
    int over_square_sum = 0;
    int bits = 0;  // Huffman bits of the measured quantization (set by the loops)
};

// Table choice and cost of the regions last counted and the values they were
// counted from, so that a count does not redo a region whose values are unchanged.
struct HuffmanCache {
    struct Region {
        int lo = 0, hi = 0;  // lines; empty when lo == hi
        int table = 0;       // -1: not codable
        int bits = 0;
        unsigned checked = ~0u;  // the count that last found the region's values
    };
    std::array<Region, 3> region{};
    std::array<int, kGranuleLines> counted{};
    unsigned counts = 0;  // counts made through the cache
};

// Per-entry results of the last measurement, so that unchanged bands are not redone.
struct QuantCache {
    int cached_gain = 0;
    int count1_band = 0;
    std::array<int, kSfbEntries> band_step{};
    std::array<float, kSfbEntries> band_noise{};
    std::array<float, kSfbEntries> band_noise_log{};
    HuffmanCache huffman;
    // The half-step pass of the last count: its threshold's gain index (-1:
    // unknown, as after the values were replaced) and the entries it cleared
    // (bit i for entry i). A kept entry it cleared at the same threshold needs
    // no second pass.
    int half_step_gain = -1;
    uint64_t half_step_cleared = 0;
    // Line offsets of the entries up to the one holding last_nonzero, for the
    // last_nonzero and block type (2 x type + mixed flag) they were found for.
    int layout_last = -1, layout_block_kind = -1, layout_top = 0;
    std::array<int, kSfbEntries + 1> layout_start{};
    // The sums of band_noise_log over the first `totals_bands` entries in band
    // order, as the last measurement added them up (0 entries: not known), so
    // that a measurement that finds no band changed need not add them again.
    struct NoiseTotals {
        float total, over_sum, max;
    };
    NoiseTotals noise_totals{};
    int totals_bands = 0;

    // The granule's values were replaced by others than the last count's (a
    // search returning to its best trial): what the last count left is unknown.
    void forget_values() {
        half_step_gain = -1;
        ++huffman.counts;
    }
};

// Quantize `count` values of mag34 with multiplier `step` into out.
using QuantizeKernel = void (*)(int count, const float* mag34, int* out, float step);
// |xr|^(3/4) of `count` values; returns the sum of |xr| and raises *mag34_max.
using Mag34Kernel = float (*)(const float* xr, float* mag34, int count, float* mag34_max);

template <std::size_t N>
constexpr std::array<float, N> filled_array(float v) {
    std::array<float, N> a{};
    for (auto& x : a) x = v;
    return a;
}

// Bands whose quantization noise exceeds the allowed noise, as measure_noise
// counts them on each coded granule-channel's final quantization.
struct BandsOverTally {
    double bands_over = 0.0;     // summed over the granule-channels
    long granule_channels = 0;   // coded granule-channels counted
};

// What a granule search changes besides its granule, one per channel, so
// that the two channels of a granule can be searched at the same time.
struct ChannelSearch {
    float mask_lowering = 1.0f;  // masking adjustment factor of the granule searched
    // Band 21 coded in the current search: the settled code_band21_vbr, which
    // the VBR search drops for trials near its upper bound.
    int code_band21 = 0;
    // Entries quantized with half steps, bit i for entry i.
    uint64_t half_step_bands = 0;
};

struct QuantState {
    SideInfo l3_side;
    ScalefactorBandTable band_table;
    std::array<int, 2> step_size{4, 4};       // inner search step per channel
    std::array<int, 2> start_gain{180, 180};  // inner search start per channel
    std::array<ChannelSearch, 2> search;
    // The frame's last granule-channel's masking adjustment, which the model
    // reads for the next frame.
    float mask_lowering = 1.0f;
    std::array<float, kLongBands> band_mask_factor_long = filled_array<kLongBands>(1.0f);
    std::array<float, kShortBands> band_mask_factor_short = filled_array<kShortBands>(1.0f);
    int initialised = 0;
    QuantizeKernel quantize_kernel = nullptr;
    Mag34Kernel mag34_kernel = nullptr;
    BandsOverTally bands_over_tally;  // since the file began (enc_init_bitstream)
    ChannelWorkerHandle channel_worker;  // searches the second channel from 3 threads
};

// What the quantizer and the rate-control loops read and write while coding a
// frame, built by the frame driver from its records: the settled configuration
// and the psychoacoustic values (ATH, tuning) read only; the quantizer's record
// and the reservoir read and written; the frame's decisions, whose bitrate
// index the ABR and VBR loops choose.
struct RateControlView {
    const EncoderConfig& cfg;
    const PsyState& psy;
    QuantState& quant;
    ReservoirState& resv;
    FrameDecisions& frame;
    CodingView coding;  // the same records as the Huffman coder reads them

    // The search state of the channel the view codes (coding.channel).
    ChannelSearch& search() const { return quant.search[coding.channel]; }
    RateControlView for_channel(int ch) const {
        RateControlView v = *this;
        v.coding.channel = ch;
        return v;
    }
};

// Shared quantizer tables, built once per process by quantizer_init.
extern float pow_4_3_table[kPow43Size];       // i^(4/3)
extern float round_adjust_table[kPow43Size];  // rounding correction of the table quantizer
extern float inv_gain_table[257];             // quantizer multiplier of global gain g
extern float gain_table[374];                 // dequantization step of band gain i - 116
void build_quantizer_tables();                // idempotent

// Once per encoder (enc_init_params): tables, band ATH, kernels, region-split
// table, band masking factors. Needs quant.band_table filled first.
void quantizer_init(const EncoderConfig& cfg, QuantState& quant, AthRecord& ath, RegionSplitTable& region_split);
void compute_band_ath(const EncoderConfig& cfg, const ScalefactorBandTable& bands, AthRecord& ath);
float ath_adjust_level(float adjust, float ath, float floor_db);

// Kernels (also reachable through QuantState for the quality-selected choice).
void quantize_iso(int count, const float* mag34, int* out, float step);
void quantize_table(int count, const float* mag34, int* out, float step);
// The table kernel without processor-specific code; quantize_table picks a
// faster form with the same results where the processor has one.
void quantize_table_portable(int count, const float* mag34, int* out, float step);
void quantize_01(int count, const float* mag34, int* out, float step);
float compute_mag34(const float* xr, float* mag34, int count, float* mag34_max);

// Prepare one granule (block type and mixed flag already set) for its loop.
void init_granule(const RateControlView& rc, GranuleInfo& gi);
// xmin per entry; returns the number of bands whose energy exceeds their ATH value.
int compute_allowed_noise(const RateControlView& rc, const MaskingResult& ratio, GranuleInfo& gi, float* xmin);

// Band-wise quantization of gi at its current gains, skipping entries the cache
// shows unchanged (the quantization step of quantize_and_count). Returns the
// entries kept from the last quantization, bit i for entry i.
uint64_t quantize_bands(const CodingView& coding, const float* mag34, GranuleInfo& gi, QuantCache* cache);
// Effective gain of entry i.
int effective_gain(const GranuleInfo& gi, int i);
// Noise per entry against xmin; distortion gets energy / xmin per entry.
void measure_noise(const GranuleInfo& gi, const float* xmin, float* distortion, NoiseResult& res,
                   QuantCache* cache);

// When the tally is on: adds gi's final count of bands over xmin to it; a
// granule-channel without signal (xmin null) counts with none.
void tally_bands_over(const RateControlView& rc, const GranuleInfo& gi, const float* xmin);

// Granule bit targets per channel from the perceptual entropy; returns the granule's maximum.
int targets_from_pe(const RateControlView& rc, const float* pe, int* targets, int mean_bits, int gr, int cbr);
// Move bits from the side to the mid channel.
void split_ms_bits(int* targets, int mean_bits_channels, int limit, float side_energy_ratio);

}  // namespace tuvo::enc
