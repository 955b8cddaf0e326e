// Rate-control loops: CBR, ABR and VBR frame loops and the granule search.
#include "loops.h"

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "channel_worker.h"
#include "config.h"
#include "frame_record.h"
#include "huffman.h"
#include "kernels.h"
#include "psy.h"
#include "quantize.h"
#include "reservoir.h"
#include "tables/standard_tables.h"
#include "vbr_new.h"

namespace tuvo::enc {

float amplify_portable(float* mag34, int begin, int end, float factor, float max) {
    for (int l = begin; l < end; ++l) {
        const float v = mag34[l] * factor;
        mag34[l] = v;
        max = std::max(max, v);
    }
    return max;
}

#ifdef TUVO_HAVE_SSE2
// The values are finite, so their largest does not depend on the order it is
// searched in: four lanes keep separate maxima.
float amplify_sse2(float* mag34, int begin, int end, float factor, float max) {
    int l = begin;
    if (end - l >= 4) {
        const __m128 f = _mm_set1_ps(factor);
        __m128 m = _mm_set1_ps(max);
        for (; l + 4 <= end; l += 4) {
            const __m128 v = _mm_mul_ps(_mm_loadu_ps(mag34 + l), f);
            _mm_storeu_ps(mag34 + l, v);
            m = _mm_max_ps(m, v);
        }
        m = _mm_max_ps(m, _mm_movehl_ps(m, m));
        m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
        max = _mm_cvtss_f32(m);
    }
    return amplify_portable(mag34, l, end, factor, max);
}
#endif

namespace {

constexpr float kAmplifyScale0 = 1.29683955465100964055f;  // 2^(3/8)
constexpr float kAmplifyScale1 = 1.68179283050742922612f;  // 2^(3/4)

// Line offset of every scalefactor entry of gi.
void entry_starts(const GranuleInfo& gi, int* start) {
    int j = 0;
    for (int i = 0; i < kSfbEntries; ++i) {
        start[i] = j;
        j += gi.band_width[i];
    }
}

// The reservoir's frame calls at the frame's current bitrate index.
int begin_reservoir_frame(const RateControlView& rc, int& mean_bits) {
    return resv_frame_begin(rc.cfg, frame_length_bits(rc.cfg, rc.frame), rc.resv, rc.quant.l3_side, mean_bits);
}

void end_reservoir_frame(const RateControlView& rc, int mean_bits) {
    resv_frame_end(rc.cfg, rc.resv, rc.quant.l3_side, mean_bits);
}

void amplify_lines(GranuleInfo& gi, float* mag34, int start, int width, float factor) {
    gi.mag34_max = kernels().amplify(mag34, start, std::min(start + width, kGranuleLines), factor, gi.mag34_max);
}

// Non-finite lines cannot be coded and become silence; lines beyond what the
// coarsest gain can code (far above any full-scale input) are limited to it.
void sanitize_spectrum(const RateControlView& rc) {
    constexpr float kLargestLine = 1e8f;
    for (int gr = 0; gr < rc.cfg.granules_per_frame; ++gr)
        for (int ch = 0; ch < rc.cfg.coded_channels; ++ch)
            for (float& x : rc.quant.l3_side.granules[gr][ch].xr)
                x = std::isfinite(x) ? std::clamp(x, -kLargestLine, kLargestLine) : 0.0f;
}

void set_mask_lowering(const RateControlView& rc, const GranuleInfo& gi) {
    const float db =
        gi.block_type != 2 ? rc.psy.psy_tuning.masking_adjust_db : rc.psy.psy_tuning.masking_adjust_short_db;
    rc.search().mask_lowering = static_cast<float>(std::pow(10.0, 0.1 * db));
}

// Common steps 3-4: mag34 and the silence test. True when the granule has signal.
bool prepare_mag34(const RateControlView& rc, GranuleInfo& gi, float* mag34) {
    gi.mag34_max = 0.0f;
    const int count = std::min(gi.last_nonzero + 1, kGranuleLines);
    std::fill(mag34 + count, mag34 + kGranuleLines, 0.0f);
    const float sum = rc.quant.mag34_kernel(gi.xr.data(), mag34, count, &gi.mag34_max);
    if (sum > 1e-20f) return true;
    gi.quantized.fill(0);
    return false;
}

// The model of the next frame reads the masking adjustment last set.
void keep_mask_lowering_for_model(const RateControlView& rc) {
    rc.quant.mask_lowering = rc.quant.search[rc.cfg.coded_channels - 1].mask_lowering;
}

void set_half_step_flags(const RateControlView& rc) {
    rc.search().half_step_bands = (rc.cfg.noise_shaping_refine & 2) != 0 ? kEveryEntry : 0;
}

// Common per-granule preparation. Returns true when the granule has signal;
// then xmin is filled and *above gets the bands above the ATH.
bool prepare_granule(const RateControlView& rc, GranuleInfo& gi, const MaskingResult& ratio, float* mag34, float* xmin,
                     int* above) {
    set_mask_lowering(rc, gi);
    init_granule(rc, gi);
    if (!prepare_mag34(rc, gi, mag34)) return false;
    set_half_step_flags(rc);
    const int n = compute_allowed_noise(rc, ratio, gi, xmin);
    if (above) *above = n;
    return true;
}

int count_scalefactors(const RateControlView& rc, GranuleInfo& gi) {
    return rc.cfg.version == 1 ? count_scalefactor_bits(gi) : count_scalefactor_bits_mpeg2(rc.coding, gi);
}

// Switch to the coarser scalefactor step: every entry's value is halved,
// rounding odd values up and amplifying those bands to match.
void inc_scalefac_scale(GranuleInfo& gi, float* mag34) {
    int start[kSfbEntries];
    entry_starts(gi, start);
    for (int i = 0; i < gi.sfb_count; ++i) {
        int s = gi.scalefac[i];
        if (gi.preflag && i < kLongBands) s += tables::pretab[i];
        if (s & 1) {
            ++s;
            amplify_lines(gi, mag34, start[i], gi.band_width[i], kAmplifyScale0);
        }
        gi.scalefac[i] = s >> 1;
    }
    gi.preflag = 0;
    gi.scalefac_scale = 1;
}

// True when every coded entry has been amplified.
bool all_bands_amplified(const GranuleInfo& gi) {
    for (int i = 0; i < gi.sfb_count; ++i)
        if (gi.scalefac[i] + gi.subblock_gain[gi.band_window[i]] == 0) return false;
    return true;
}

}  // namespace

bool quant_compare(int method, const NoiseResult& b, NoiseResult& n, const GranuleInfo& gi,
                   const float* distortion) {
    switch (method) {
        case 0:
            return n.bands_over < b.bands_over ||
                   (n.bands_over == b.bands_over && n.over_sum < b.over_sum) ||
                   (n.bands_over == b.bands_over && n.over_sum == b.over_sum && n.total < b.total);
        case 1:
            return n.max < b.max;
        case 2:
            return n.total < b.total;
        case 3:
            return n.total < b.total && n.max < b.max;
        case 4:
            if (n.max <= 0.0f)
                return b.max > 0.2f || (b.max < 0.0f && b.max > n.max - 0.2f && n.total < b.total) ||
                       (b.max > 0.0f && b.max > n.max - 0.2f && n.total < b.total + b.over_sum);
            return (b.max > -0.05f && b.max > n.max - 0.1f &&
                    n.total + n.over_sum < b.total + b.over_sum) ||
                   (b.max > -0.1f && b.max > n.max - 0.15f &&
                    n.total + 2.0f * n.over_sum < b.total + 2.0f * b.over_sum);
        case 5:
            return n.over_sum < b.over_sum || (n.over_sum == b.over_sum && n.total < b.total);
        case 6:
            return n.over_sum < b.over_sum ||
                   (n.over_sum == b.over_sum &&
                    (n.max < b.max || (n.max == b.max && n.total <= b.total)));
        case 7:
            return n.bands_over < b.bands_over || n.over_sum < b.over_sum;
        case 8: {
            double sum = 1e-37;
            for (int i = 0; i < gi.psy_band_limit; ++i) {
                const double d = distortion[i];
                sum += std::log10(0.632 * d * d * d + 0.368);
            }
            n.max = static_cast<float>(std::max(1e-20, sum));
            return n.max < b.max;
        }
        default:
            if (b.bands_over == 0)
                return n.max < 0.0f && 10.0f * n.max + n.bits <= 10.0f * b.max + b.bits;
            return n.over_square_sum < b.over_square_sum ||
                   (n.over_square_sum == b.over_square_sum && n.bits < b.bits);
    }
}

namespace {

// A granule that cannot reach its budget even at the coarsest gain (very loud
// input at a low bitrate) would overdraw the frame; drop its highest bands
// until it fits, and as a last resort its scalefactors too. Afterwards it
// never takes more than its budget (or nothing when that is below zero): an
// empty granule costs no bits. The ABR loop starts the second channel on that.
void enforce_budget(const RateControlView& rc, int gr, int ch, int budget) {
    SideInfo& side = rc.quant.l3_side;
    GranuleInfo& gi = side.granules[gr][ch];
    budget = std::clamp(budget, 0, kMaxChannelGranuleBits);
    if (gi.part2_3_length + gi.part2_length <= budget) return;
    int start[kSfbEntries];
    entry_starts(gi, start);
    for (int i = kSfbEntries - 1; i >= 0 && gi.part2_3_length + gi.part2_length > budget; --i) {
        const int lo = start[i], hi = std::min(lo + gi.band_width[i], kGranuleLines);
        if (lo >= hi) continue;
        std::fill(gi.quantized.begin() + lo, gi.quantized.begin() + hi, 0);
        gi.part2_3_length = count_quantized_bits(rc.coding, gi, nullptr);
    }
    if (gi.part2_3_length + gi.part2_length > budget) {
        gi.scalefac = {};
        gi.subblock_gain = {};
        gi.preflag = 0;
        gi.scalefac_scale = 0;
        side.scfsi[ch] = {};
        count_scalefactors(rc, gi);
    }
}

// Finish one coded granule of the view's channel: scalefactor clean-up,
// Huffman search, budget. Reads and writes only that channel's records.
void settle_granule(const RateControlView& rc, int gr, int budget) {
    const int ch = rc.coding.channel;
    SideInfo& side = rc.quant.l3_side;
    store_best_scalefactors(rc.coding, gr, ch, side);
    if (rc.cfg.huffman_search == 1) search_region_split(rc.coding, side.granules[gr][ch]);
    enforce_budget(rc, gr, ch, budget);
}

// What follows a settled granule-channel in granule-channel order: its draw
// on the reservoir and the tally (xmin null: no signal).
void account_granule(const RateControlView& rc, int gr, int ch, const float* xmin) {
    const GranuleInfo& gi = rc.quant.l3_side.granules[gr][ch];
    resv_adjust(rc.resv, gi);
    tally_bands_over(rc, gi, xmin);
}

// The worker that searches the second channel, when the encoder may use one
// and the searches pay for the hand-off: without noise shaping a CBR or ABR
// granule's search is a single gain search of a few microseconds.
ChannelWorker* second_channel_worker(const RateControlView& rc) {
    const bool vbr = rc.cfg.rate_mode == kVbrRh || rc.cfg.rate_mode == kVbrMtrh;
    const bool worth_it = vbr || rc.cfg.noise_shaping != 0;
    return rc.cfg.threads >= 3 && rc.cfg.coded_channels == 2 && worth_it ? rc.quant.channel_worker.get() : nullptr;
}

// per_channel(ch) for every coded channel, the two side by side with a worker.
template <class PerChannel>
void for_each_channel(const RateControlView& rc, ChannelWorker* worker, PerChannel&& per_channel) {
    if (rc.cfg.coded_channels == 2) for_both_channels(worker, per_channel);
    else per_channel(0);
}

// One channel's buffers in a granule, so that two channels can be searched at once.
struct ChannelShare {
    float mag34[kGranuleLines];
    float xmin[kSfbEntries];
    bool audible = false;
    const float* tally_xmin() const { return audible ? xmin : nullptr; }
};

// The model's figures as the loops may use them: a non-finite entropy counts
// as average (700), and both are kept in the range their formulas expect.
struct FrameInputs {
    float pe[2][2];
    float side_energy_ratio[2];
    FrameInputs(const float (&pe_in)[2][2], const float (&ratio_in)[2]) {
        for (int gr = 0; gr < 2; ++gr) {
            for (int ch = 0; ch < 2; ++ch) {
                const float v = pe_in[gr][ch];
                pe[gr][ch] = std::isfinite(v) ? std::clamp(v, 0.0f, 1e7f) : kNeutralPe;
            }
            const float r = ratio_in[gr];
            side_energy_ratio[gr] = std::isfinite(r) ? std::clamp(r, 0.0f, 1.0f) : 0.5f;
        }
    }
};

// Back to unamplified bands: scalefactors, their scaling and subblock gains cleared.
void reset_scalefactors(GranuleInfo& gi) {
    gi.scalefac = {};
    gi.subblock_gain = {};
    gi.scalefac_scale = 0;
    gi.preflag = 0;
    gi.part2_length = 0;
    gi.part2_3_length = 0;
}

}  // namespace

// ---------------------------------------------------------------- mid/side

void ms_convert(const RateControlView& rc, int gr) {
    auto& l = rc.quant.l3_side.granules[gr][0].xr;
    auto& r = rc.quant.l3_side.granules[gr][1].xr;
    for (int i = 0; i < kGranuleLines; ++i) {
        const float a = l[i], b = r[i];
        l[i] = (a + b) * 0.70710677f;
        r[i] = (a - b) * 0.70710677f;
    }
    ms_sparsing(rc, gr);
}

void ms_sparsing(const RateControlView& rc, int gr) {
    if (!rc.cfg.quant_tuning_mode) return;
    GranuleInfo& mid_gi = rc.quant.l3_side.granules[gr][0];
    float* mid = mid_gi.xr.data();
    float* side = rc.quant.l3_side.granules[gr][1].xr.data();
    const ScalefactorBandTable& bt = rc.quant.band_table;
    const float a = rc.cfg.quant_tuning_level;
    const float c = rc.cfg.quant_tuning_span;
    // The granule is not prepared yet: its band layout follows from the block type.
    int long_limit = 21, short_start = 12;
    if (mid_gi.block_type == 2) {
        long_limit = mid_gi.mixed_block_flag ? 2 * rc.cfg.granules_per_frame + 4 : 0;
        short_start = mid_gi.mixed_block_flag ? 3 : 0;
    }
    auto sparse_pair = [&](int i0, int i1, float t) {
        const float m0 = mid[i0] * mid[i0], m1 = mid[i1] * mid[i1];
        const float s0 = side[i0] * side[i0], s1 = side[i1] * side[i1];
        const bool side_small = s0 < m0 * t && s1 < m1 * t;
        const bool mid_small = m0 < s0 * t && m1 < s1 * t;
        if (side_small) {
            mid[i0] += side[i0];
            mid[i1] += side[i1];
            side[i0] = side[i1] = 0.0f;
        }
        if (mid_small) {
            side[i0] += mid[i0];
            side[i1] += mid[i1];
            mid[i0] = mid[i1] = 0.0f;
        }
    };
    for (int b = 0; b < long_limit; ++b) {
        const float t = static_cast<float>(std::pow(10.0, 0.1 * (rc.psy.ms_level_diff_l[b] * c - a)));
        for (int i = bt.long_bounds[b]; i + 1 < bt.long_bounds[b + 1]; i += 2) sparse_pair(i, i + 1, t);
    }
    // Short spectra are still interleaved by window here (line * 3 + window).
    for (int b = short_start; b < 12; ++b) {
        const float t = static_cast<float>(std::pow(10.0, 0.1 * (rc.psy.ms_level_diff_s[b] * c - a)));
        for (int w = 0; w < 3; ++w)
            for (int l = bt.short_bounds[b]; l + 1 < bt.short_bounds[b + 1]; l += 2)
                sparse_pair(3 * l + w, 3 * (l + 1) + w, t);
    }
}

// ---------------------------------------------------------------- granule search

namespace {

// gi's search state from `from`: everything but the spectrum, which the
// search leaves as it is.
void take_search_state(GranuleInfo& gi, const GranuleInfo& from) {
    static_assert(std::is_trivially_copyable_v<GranuleInfo> && std::is_standard_layout_v<GranuleInfo>);
    static_assert(offsetof(GranuleInfo, xr) == 0);
    constexpr size_t kSpectrum = sizeof(GranuleInfo::xr);
    std::memcpy(reinterpret_cast<char*>(&gi) + kSpectrum, reinterpret_cast<const char*>(&from) + kSpectrum,
                sizeof(GranuleInfo) - kSpectrum);
}

// Bit counts of the gain search by global gain, for the few quantization
// states (scalefactors, gains, half steps, amplified spectrum) a granule's
// searches start from: the VBR search starts trial after trial from the same
// kept state, and the searches revisit gains. A count is a pure function of
// the state and the gain, except for the region split, which the counter
// leaves alone when there are no big values; a repeat whose split that leaves
// unclear is counted again.
class GainCounts {
public:
    // The counts of gi's current state, made empty when it is a new one.
    void start(const RateControlView& rc, const GranuleInfo& gi, const float* mag34) {
        const uint64_t half_steps = rc.search().half_step_bands;
        counted_ = -1;
        for (int k = 0; k < used_; ++k)
            if (states_[k].holds(gi, half_steps, mag34)) {
                current_ = &states_[k];
                current_->age = ++clock_;
                return;
            }
        State* s = &states_[0];
        if (used_ < kStates) s = &states_[used_++];
        else
            for (State& t : states_)
                if (t.age < s->age) s = &t;
        s->take(gi, half_steps, mag34);
        s->age = ++clock_;
        current_ = s;
    }

    // Bits of gi at its global gain, counted unless known.
    int count(const RateControlView& rc, const float* mag34, GranuleInfo& gi) {
        const int g = gi.global_gain;
        Entry& e = current_->at[g];
        if (current_->known[g]) {
            const bool split_written = e.region0_after != e.region0_before || e.region1_after != e.region1_before;
            const bool split_kept = gi.region0_count == e.region0_before && gi.region1_count == e.region1_before;
            if (split_written || split_kept) {
                gi.region0_count = e.region0_after;
                gi.region1_count = e.region1_after;
                return e.bits;
            }
        }
        e.region0_before = static_cast<int8_t>(gi.region0_count);
        e.region1_before = static_cast<int8_t>(gi.region1_count);
        e.bits = quantize_and_count(rc.coding, mag34, gi, nullptr);
        e.region0_after = static_cast<int8_t>(gi.region0_count);
        e.region1_after = static_cast<int8_t>(gi.region1_count);
        current_->known[g] = true;
        counted_ = g;
        return e.bits;
    }

    // The gain whose quantization gi holds from the last count done.
    int counted_gain() const { return counted_; }

private:
    static constexpr int kStates = 4;
    struct Entry {
        int bits;
        int8_t region0_before, region1_before, region0_after, region1_after;
    };
    struct State {
        std::array<int, kSfbEntries> scalefac;
        std::array<int, 4> subblock_gain;
        uint64_t half_steps;
        int scalefac_scale, preflag, last_nonzero;
        float mag34_max;
        float mag34[kGranuleLines];
        std::bitset<256> known;
        std::array<Entry, 256> at;
        unsigned age = 0;

        bool holds(const GranuleInfo& gi, uint64_t hs, const float* m) const {
            return gi.scalefac == scalefac && gi.subblock_gain == subblock_gain && hs == half_steps &&
                   gi.scalefac_scale == scalefac_scale && gi.preflag == preflag && gi.last_nonzero == last_nonzero &&
                   std::memcmp(&gi.mag34_max, &mag34_max, sizeof mag34_max) == 0 &&
                   std::memcmp(m, mag34, sizeof mag34) == 0;
        }
        void take(const GranuleInfo& gi, uint64_t hs, const float* m) {
            scalefac = gi.scalefac;
            subblock_gain = gi.subblock_gain;
            half_steps = hs;
            scalefac_scale = gi.scalefac_scale;
            preflag = gi.preflag;
            last_nonzero = gi.last_nonzero;
            mag34_max = gi.mag34_max;
            std::memcpy(mag34, m, sizeof mag34);
            known.reset();
        }
    };
    std::array<State, kStates> states_;
    int used_ = 0;
    unsigned clock_ = 0;
    State* current_ = nullptr;
    int counted_ = -1;
};

// Counts of one gain search: until the steps halve each moves the gain by 2 or more.
constexpr int kMaxGainVisits = 256 / 2 + 16;

// The gain search; `counts`, when given, keeps the bits already counted.
int inner_search(const RateControlView& view, GranuleInfo& gi, int target_bits, int ch, const float* mag34,
                 GainCounts* counts) {
    const RateControlView rc = view.for_channel(ch);
    enum Dir { kNone, kUp, kDown };
    const int target = target_bits - gi.part2_length;
    int step = rc.quant.step_size[ch];
    Dir dir = kNone;
    bool crossed = false;
    bool out_of_range = false;
    gi.global_gain = rc.quant.start_gain[ch];
    if (counts) counts->start(rc, gi, mag34);
    // The gains in the order counted, for the rare end that cannot be coded (below).
    int visited[kMaxGainVisits];
    int visits = 0;
    auto count = [&] {
        if (!counts) return quantize_and_count(rc.coding, mag34, gi, nullptr);
        visited[visits++] = gi.global_gain;
        return counts->count(rc, mag34, gi);
    };
    int bits;
    for (;;) {
        bits = count();
        if (bits == target || step == 1) break;
        if (bits > target) {
            if (dir == kDown) crossed = true;
            if (crossed) step /= 2;
            dir = kUp;
            gi.global_gain += step;
        } else {
            if (dir == kUp) crossed = true;
            if (crossed) step /= 2;
            dir = kDown;
            gi.global_gain -= step;
        }
        if (gi.global_gain < 0 || gi.global_gain > 255) {
            out_of_range = true;
            break;
        }
    }
    if (out_of_range) {
        gi.global_gain = std::clamp(gi.global_gain, 0, 255);
        bits = count();
    } else if (bits > target) {
        gi.global_gain = std::min(gi.global_gain + 1, 255);
        bits = count();
    }
    if (counts && bits >= kLargeBits) {
        // An uncodable end may leave the quantization of an earlier gain in
        // gi: count every gain again, as the search without counts would have.
        const int final_gain = gi.global_gain;
        for (int k = 0; k < visits; ++k) {
            gi.global_gain = visited[k];
            quantize_and_count(rc.coding, mag34, gi, nullptr);
        }
        gi.global_gain = final_gain;
    } else if (counts && counts->counted_gain() != gi.global_gain) {
        quantize_and_count(rc.coding, mag34, gi, nullptr);
    }
    rc.quant.step_size[ch] = (rc.quant.start_gain[ch] - gi.global_gain < 4) ? 2 : 4;
    rc.quant.start_gain[ch] = gi.global_gain;
    gi.part2_3_length = bits;
    return bits;
}

}  // namespace

int inner_iteration(const RateControlView& view, GranuleInfo& gi, int target_bits, int ch, const float* mag34) {
    return inner_search(view, gi, target_bits, ch, mag34, nullptr);
}

namespace {

// The largest of d[0, n) and 0; a NaN is never the largest. Distortions are
// not negative, so no two equal values differ (+0 and -0) and the order they
// are compared in does not matter.
float largest_distortion(const float* d, int n) {
    float largest = 0.0f;
    int i = 0;
#ifdef TUVO_HAVE_SSE2
    if (n >= 4) {
        __m128 m = _mm_setzero_ps();
        for (; i + 4 <= n; i += 4) m = _mm_max_ps(_mm_loadu_ps(d + i), m);  // the second operand where one is NaN
        alignas(16) float lane[4];
        _mm_store_ps(lane, m);
        for (float v : lane) largest = std::max(largest, v);
    }
#endif
    for (; i < n; ++i) largest = std::max(largest, d[i]);
    return largest;
}

// Entries of [0, n) whose distortion reaches `trigger`, bit i for entry i.
uint64_t entries_reaching(const float* d, int n, float trigger) {
    uint64_t reached = 0;
    int i = 0;
#ifdef TUVO_HAVE_SSE2
    const __m128 t = _mm_set1_ps(trigger);
    for (; i + 4 <= n; i += 4)
        reached |= static_cast<uint64_t>(_mm_movemask_ps(_mm_cmpge_ps(_mm_loadu_ps(d + i), t))) << i;
#endif
    for (; i < n; ++i) reached |= static_cast<uint64_t>(d[i] >= trigger) << i;
    return reached;
}

}  // namespace

void amplify_bands(const RateControlView& rc, GranuleInfo& gi, const float* distortion, float* mag34, int refine) {
    const float factor = gi.scalefac_scale == 0 ? kAmplifyScale0 : kAmplifyScale1;
    float trigger = largest_distortion(distortion, gi.sfb_count);

    const int amp = rc.cfg.noise_shaping_amplification;
    int mode = amp;
    if (amp == 3) mode = refine ? 2 : 1;
    if (mode == 1)
        trigger = trigger > 1.0f ? std::sqrt(trigger) : trigger * 0.95f;
    else if (mode != 2)
        trigger = trigger > 1.0f ? 1.0f : trigger * 0.95f;

    const bool half_steps = (rc.cfg.noise_shaping_refine & 2) != 0;
    int j = 0, i = 0;
    for (uint64_t reached = entries_reaching(distortion, gi.sfb_count, trigger); reached != 0; reached &= reached - 1) {
        for (const int next = std::countr_zero(reached); i < next; ++i) j += gi.band_width[i];
        if (half_steps) {
            uint64_t& marks = rc.search().half_step_bands;
            marks ^= uint64_t{1} << i;
            if (((marks >> i) & 1) == 0 && amp == 2) return;
        }
        gi.scalefac[i] += 1;
        amplify_lines(gi, mag34, j, gi.band_width[i], factor);
    }
}

int raise_subblock_gain(GranuleInfo& gi, float* mag34) {
    for (int i = 0; i < gi.long_band_limit; ++i)
        if (gi.scalefac[i] >= 16) return 1;
    int start[kSfbEntries];
    entry_starts(gi, start);
    const int entries = gi.long_band_limit + 3 * (kShortBands - gi.short_band_start);
    for (int w = 0; w < 3; ++w) {
        int s1 = 0, s2 = 0;
        int i = gi.long_band_limit + w;
        for (; i < gi.sfb_split; i += 3) s1 = std::max(s1, gi.scalefac[i]);
        for (; i < gi.sfb_count; i += 3) s2 = std::max(s2, gi.scalefac[i]);
        if (s1 < 16 && s2 < 8) continue;
        if (gi.subblock_gain[w] >= 7) return 1;
        gi.subblock_gain[w] += 1;
        // The window's gain drops by 8 steps; its scalefactors give that back,
        // and bands that cannot are amplified instead. This includes the
        // uncoded top band, which has no scalefactor to compensate with.
        for (i = gi.long_band_limit + w; i < entries; i += 3) {
            const int s = gi.scalefac[i] - (4 >> gi.scalefac_scale);
            if (s >= 0) {
                gi.scalefac[i] = s;
            } else {
                gi.scalefac[i] = 0;
                const int g = 210 + s * (1 << (gi.scalefac_scale + 1));
                amplify_lines(gi, mag34, start[i], gi.band_width[i], inv_gain_table[g]);
            }
        }
    }
    return 0;
}

void trim_small_values(const RateControlView& rc, GranuleInfo& gi, const float* xmin, float* mag34) {
    (void)mag34;
    const int refine = rc.cfg.noise_shaping_refine;
    if (gi.block_type == 2 && !(refine & 4)) return;
    if (rc.resv.nearly_full) return;
    float distortion[kSfbEntries];
    NoiseResult dummy;
    measure_noise(gi, xmin, distortion, dummy, nullptr);

    float work[kGranuleLines];
    for (int i = 0; i < kGranuleLines; ++i) work[i] = gi.quantized[i] != 0 ? std::fabs(gi.xr[i]) : 0.0f;

    int start[kSfbEntries];
    entry_starts(gi, start);
    for (int i = gi.block_type == 2 ? 6 : 8; i < gi.psy_band_limit; ++i) {
        if (!(distortion[i] < 1.0f)) continue;
        const int lo = start[i];
        const int width = std::min(gi.band_width[i], kGranuleLines - lo);
        if (width <= 0) continue;
        float* v = work + lo;
        std::sort(v, v + width);
        if (v[width - 1] == 0.0f) continue;
        float allowed = (1.0f - distortion[i]) * xmin[i];
        float threshold = 0.0f;
        for (int k = 0; k < width;) {
            const float val = v[k];
            int n = 1;
            while (k + n < width && v[k + n] == val) ++n;
            const float cost = n * val * val;
            if (cost > allowed) break;
            allowed -= cost;
            threshold = val;
            k += n;
        }
        if (threshold > 0.0f)
            for (int l = lo; l < lo + width; ++l)
                if (std::fabs(gi.xr[l]) <= threshold) gi.quantized[l] = 0;
    }
    gi.part2_3_length = count_quantized_bits(rc.coding, gi, nullptr);
}

namespace {

// Band 21 (and the two short ones above 12) beyond its allowed noise, when it is coded.
bool band21_over(const GranuleInfo& work, const float* distortion) {
    bool over = distortion[work.sfb_count] > 1.0f;
    if (work.block_type == 2)
        over = over || distortion[work.sfb_count + 1] > 1.0f || distortion[work.sfb_count + 2] > 1.0f;
    return over;
}

// Scalefactors of the amplified trial made codable: a coarser scalefactor
// scale or more subblock gain when noise shaping 2 allows. False when they cannot be coded.
bool fit_scalefactors(const RateControlView& rc, GranuleInfo& work, float* mag34) {
    const EncoderConfig& cfg = rc.cfg;
    int status = count_scalefactors(rc, work);
    if (status && cfg.noise_shaping > 1) {
        rc.search().half_step_bands = 0;
        if (work.scalefac_scale == 0) {
            inc_scalefac_scale(work, mag34);
            status = 0;
        } else if (work.block_type == 2 && cfg.subblock_gain > 0) {
            status = raise_subblock_gain(work, mag34) || all_bands_amplified(work);
        }
        if (!status) status = count_scalefactors(rc, work);
    }
    return status == 0;
}

// Raises the global gain until the trial fits `huff` bits (and, while no band
// is over, `best_bits`). False when the gain runs out.
bool gain_to_fit(const RateControlView& rc, GranuleInfo& work, const float* mag34, QuantCache& cache, int huff,
                 int best_bits, bool none_over) {
    const int max_gain = work.scalefac_scale ? 254 : 255;
    while ((work.part2_3_length = quantize_and_count(rc.coding, mag34, work, &cache)) > huff &&
           ++work.global_gain <= max_gain) {}
    if (work.global_gain > max_gain) return false;
    if (none_over) {
        // part2_3_length already holds the count at the current gain.
        while (work.part2_3_length > best_bits && ++work.global_gain <= max_gain)
            work.part2_3_length = quantize_and_count(rc.coding, mag34, work, &cache);
        if (work.global_gain > max_gain) return false;
    }
    return true;
}

}  // namespace

namespace {

int outer_search(const RateControlView& view, GranuleInfo& gi, const float* xmin, float* mag34, int ch, int target_bits,
                 GainCounts* counts) {
    const RateControlView rc = view.for_channel(ch);
    const EncoderConfig& cfg = rc.cfg;
    inner_search(rc, gi, target_bits, ch, mag34, counts);
    if (cfg.noise_shaping == 0) return 100;

    QuantCache cache{};
    float distortion[kSfbEntries] = {};
    NoiseResult best;
    measure_noise(gi, xmin, distortion, best, &cache);
    best.bits = gi.part2_3_length;

    GranuleInfo work = gi;
    float saved_mag34[kGranuleLines];
    std::memcpy(saved_mag34, mag34, sizeof saved_mag34);
    int refine = 0, age = 0, best_bits = 9999999, refine_gain = 0;
    const int method = gi.block_type != 2 ? rc.cfg.quantization_comparison : rc.cfg.quantization_comparison_short;
    const int amp = cfg.noise_shaping_amplification;

    for (;;) {
        for (;;) {
            const int max_age = (cfg.noise_shaping_refine & 2) ? 20 : 3;
            if (rc.search().code_band21 && band21_over(work, distortion)) break;
            amplify_bands(rc, work, distortion, mag34, refine);
            if (all_bands_amplified(work)) break;
            if (!fit_scalefactors(rc, work, mag34)) break;
            const int huff = target_bits - work.part2_length;
            if (huff <= 0) break;
            if (!gain_to_fit(rc, work, mag34, cache, huff, best_bits, best.bands_over == 0)) break;

            NoiseResult noise;
            measure_noise(work, xmin, distortion, noise, &cache);
            noise.bits = work.part2_3_length;
            bool better = quant_compare(method, best, noise, work, distortion);
            if (best.bands_over == 0) better = better && noise.bits < best.bits;

            if (better) {
                best_bits = gi.part2_3_length;
                best = noise;
                take_search_state(gi, work);
                std::memcpy(saved_mag34, mag34, sizeof saved_mag34);
                age = 0;
            } else if (!cfg.exhaustive_outer_loop) {
                ++age;
                if (age > max_age && best.bands_over == 0) break;
                if (amp == 3 && refine && (age >= 31 || work.global_gain - refine_gain >= 16)) break;
            }
            if (!(work.global_gain + work.scalefac_scale < 255)) break;
        }
        if (amp == 3 && refine == 0) {
            take_search_state(work, gi);
            cache.forget_values();
            std::memcpy(mag34, saved_mag34, sizeof saved_mag34);
            refine = 1;
            age = 0;
            refine_gain = work.global_gain;
            continue;
        }
        break;
    }

    if (rc.cfg.rate_mode == kVbrRh || rc.cfg.rate_mode == kVbrMtrh) std::memcpy(mag34, saved_mag34, sizeof saved_mag34);
    else if (cfg.noise_shaping_refine & 1) trim_small_values(rc, gi, xmin, mag34);
    return best.bands_over;
}

}  // namespace

int outer_iteration(const RateControlView& rc, GranuleInfo& gi, const float* xmin, float* mag34, int ch,
                    int target_bits) {
    return outer_search(rc, gi, xmin, mag34, ch, target_bits, nullptr);
}

// ---------------------------------------------------------------- CBR

void cbr_frame_loop(const RateControlView& rc, const float (&pe_in)[2][2], const float (&ratio_in)[2],
                    const MaskingResult (&ratio)[2][2]) {
    const FrameInputs in(pe_in, ratio_in);
    const auto& pe = in.pe;
    const auto& side_energy_ratio = in.side_energy_ratio;
    SideInfo& side = rc.quant.l3_side;
    const int channels = rc.cfg.coded_channels;
    sanitize_spectrum(rc);
    int mean_bits = 0;
    begin_reservoir_frame(rc, mean_bits);
    ChannelWorker* const worker = second_channel_worker(rc);
    ChannelShare share[2];
    for (int gr = 0; gr < rc.cfg.granules_per_frame; ++gr) {
        int targets[2] = {0, 0};
        const int max_bits = targets_from_pe(rc, pe[gr], targets, mean_bits, gr, gr);
        if (rc.frame.mode_extension == 2) {
            ms_convert(rc, gr);
            split_ms_bits(targets, mean_bits, max_bits, side_energy_ratio[gr]);
        }
        // With their targets set, the channels' searches are independent.
        auto search = [&](int ch) {
            const RateControlView crc = rc.for_channel(ch);
            GranuleInfo& gi = side.granules[gr][ch];
            ChannelShare& c = share[ch];
            c.audible = prepare_granule(crc, gi, ratio[gr][ch], c.mag34, c.xmin, nullptr);
            if (c.audible) outer_iteration(crc, gi, c.xmin, c.mag34, ch, targets[ch]);
            settle_granule(crc, gr, targets[ch]);
        };
        for_each_channel(rc, worker, search);
        for (int ch = 0; ch < channels; ++ch) account_granule(rc, gr, ch, share[ch].tally_xmin());
    }
    end_reservoir_frame(rc, mean_bits);
    keep_mask_lowering_for_model(rc);
}

// ---------------------------------------------------------------- ABR

namespace {

struct AbrTargets {
    int targets[2][2] = {};
    int silent_bits = 0;
    int frame_limit = 0;
};

void abr_targets(const RateControlView& rc, const float (&pe)[2][2], const float (&side_energy_ratio)[2],
                 AbrTargets& t) {
    const EncoderConfig& cfg = rc.cfg;
    const int granules = cfg.granules_per_frame;
    const int channels = cfg.coded_channels;
    int mean_dummy = 0;
    rc.frame.bitrate_index = cfg.vbr_highest_index;
    t.frame_limit = begin_reservoir_frame(rc, mean_dummy);
    rc.frame.bitrate_index = 1;
    t.silent_bits = (frame_length_bits(rc.cfg, rc.frame) - 8 * cfg.side_info_bytes) / (granules * channels);

    double m = static_cast<double>(rc.cfg.samples_per_frame) * rc.cfg.abr_target_kbps * 1000.0;
    if (cfg.noise_shaping_refine & 1) m *= 1.09;
    m /= rc.cfg.output_rate;
    m -= 8.0 * cfg.side_info_bytes;
    m /= granules * channels;
    const int mean = static_cast<int>(m);

    float f = 0.93f + 0.07f * (11.0f - rc.cfg.comp_ratio) / 5.5f;
    f = std::clamp(f, 0.90f, 1.00f);

    int sum = 0;
    for (int gr = 0; gr < granules; ++gr) {
        for (int ch = 0; ch < channels; ++ch) {
            int& target = t.targets[gr][ch];
            target = static_cast<int>(f * mean);
            if (pe[gr][ch] > kNeutralPe) {
                int extra = static_cast<int>((pe[gr][ch] - kNeutralPe) / kPePerExtraBit);
                if (rc.quant.l3_side.granules[gr][ch].block_type == 2 && extra < mean / 2) extra = mean / 2;
                extra = std::clamp(extra, 0, static_cast<int>(1.5 * mean));
                target += extra;
            }
        }
        if (rc.frame.mode_extension == 2)
            split_ms_bits(t.targets[gr], mean * channels, granule_bit_ceiling(channels), side_energy_ratio[gr]);
        for (int ch = 0; ch < channels; ++ch) {
            t.targets[gr][ch] = std::min(t.targets[gr][ch], kMaxChannelGranuleBits);
            sum += t.targets[gr][ch];
        }
    }
    if (sum > t.frame_limit && sum > 0)
        for (int gr = 0; gr < granules; ++gr)
            for (int ch = 0; ch < channels; ++ch)
                t.targets[gr][ch] = t.frame_limit * t.targets[gr][ch] / sum;
}

}  // namespace

void abr_frame_loop(const RateControlView& rc, const float (&pe_in)[2][2], const float (&ratio_in)[2],
                    const MaskingResult (&ratio)[2][2]) {
    const FrameInputs in(pe_in, ratio_in);
    const auto& pe = in.pe;
    const auto& side_energy_ratio = in.side_energy_ratio;
    const EncoderConfig& cfg = rc.cfg;
    SideInfo& side = rc.quant.l3_side;
    sanitize_spectrum(rc);
    AbrTargets t;
    abr_targets(rc, pe, side_energy_ratio, t);
    const int channels = cfg.coded_channels;
    // The silent-granule allowance may exceed a scaled target; what the frame
    // can hold at its highest bitrate stays the limit of the whole frame.
    int unspent = 0;
    for (int gr = 0; gr < cfg.granules_per_frame; ++gr)
        for (int ch = 0; ch < channels; ++ch) unspent += t.targets[gr][ch];
    ChannelWorker* const worker = second_channel_worker(rc);
    ChannelShare share[2];
    int used = 0;
    for (int gr = 0; gr < cfg.granules_per_frame; ++gr) {
        if (rc.frame.mode_extension == 2) ms_convert(rc, gr);
        int unspent_after[2] = {};
        for (int ch = 0; ch < channels; ++ch) unspent_after[ch] = unspent -= t.targets[gr][ch];
        int wanted[2] = {};
        // The channel's target once `drawn` bits of the frame are taken; false
        // when that room limits it.
        auto fit = [&](int ch, int drawn) {
            int& target = t.targets[gr][ch];
            target = wanted[ch];
            if (t.frame_limit <= 0) return true;
            const int room = t.frame_limit - drawn - unspent_after[ch];
            target = std::max(0, std::min(target, room));
            return wanted[ch] <= room;
        };
        auto prepare = [&](int ch, int drawn) {
            ChannelShare& c = share[ch];
            int above = 0;
            c.audible =
                prepare_granule(rc.for_channel(ch), side.granules[gr][ch], ratio[gr][ch], c.mag34, c.xmin, &above);
            wanted[ch] = c.audible && above == 0 ? t.silent_bits : t.targets[gr][ch];
            return fit(ch, drawn);
        };
        auto search = [&](int ch) {
            const RateControlView crc = rc.for_channel(ch);
            ChannelShare& c = share[ch];
            if (c.audible) outer_iteration(crc, side.granules[gr][ch], c.xmin, c.mag34, ch, t.targets[gr][ch]);
            settle_granule(crc, gr, t.targets[gr][ch]);
        };
        auto taken = [&](int ch) { return side.granules[gr][ch].part2_3_length + side.granules[gr][ch].part2_length; };
        if (channels == 2) {
            // Beside the first channel, the second assumes the first takes its
            // whole target (it never takes more) and waits for it only when
            // that room would limit it. In line, the first has finished.
            const bool first_done = worker == nullptr;
            const int first_at_most = std::clamp(std::max(t.targets[gr][0], t.silent_bits), 0, kMaxChannelGranuleBits);
            bool second_searched = false;
            for_both_channels(worker, [&](int ch) {
                if (ch == 0) {
                    prepare(0, used);
                    search(0);
                    return;
                }
                second_searched = prepare(1, used + (first_done ? taken(0) : first_at_most)) || first_done;
                if (second_searched) search(1);
            });
            if (!second_searched) {
                fit(1, used + taken(0));
                search(1);
            }
        } else {
            prepare(0, used);
            search(0);
        }
        for (int ch = 0; ch < channels; ++ch) {
            account_granule(rc, gr, ch, share[ch].tally_xmin());
            used += taken(ch);
        }
    }
    // The frame's bitrate: the lowest that, with the reservoir, holds what was coded.
    int mean_bits = 0;
    int index = cfg.vbr_lowest_index;
    for (;; ++index) {
        rc.frame.bitrate_index = std::min(index, cfg.vbr_highest_index);
        if (begin_reservoir_frame(rc, mean_bits) >= 0 || index >= cfg.vbr_highest_index) break;
    }
    end_reservoir_frame(rc, mean_bits);
    keep_mask_lowering_for_model(rc);
}

// ---------------------------------------------------------------- VBR

namespace {

struct VbrFrame {
    int frame_limit[15] = {};
    int min_bits[2][2] = {};
    int max_bits[2][2] = {};
    int bands_above[2][2] = {};
    float xmin[2][2][kSfbEntries] = {};
};

// Returns true when every channel of every granule is analog silence.
bool vbr_prepare(const RateControlView& rc, const float (&pe)[2][2], const float (&side_energy_ratio)[2],
                 const MaskingResult (&ratio)[2][2], VbrFrame& v) {
    const EncoderConfig& cfg = rc.cfg;
    const int granules = cfg.granules_per_frame;
    const int channels = cfg.coded_channels;
    int mean_bits = 0;

    rc.frame.bitrate_index = cfg.vbr_lowest_index;
    const int min_bits = (frame_length_bits(rc.cfg, rc.frame) - 8 * cfg.side_info_bytes) / (granules * channels);
    rc.frame.bitrate_index = 1;
    const int silent_bits = (frame_length_bits(rc.cfg, rc.frame) - 8 * cfg.side_info_bytes) / (granules * channels);
    for (int i = 1; i <= cfg.vbr_highest_index; ++i) {
        rc.frame.bitrate_index = i;
        v.frame_limit[i] = begin_reservoir_frame(rc, mean_bits);
    }
    rc.frame.bitrate_index = cfg.vbr_highest_index;
    const int average = begin_reservoir_frame(rc, mean_bits) / granules;

    bool analog_silence = true;
    for (int gr = 0; gr < granules; ++gr) {
        const int granule_max = targets_from_pe(rc, pe[gr], v.max_bits[gr], average, gr, 0);
        if (rc.frame.mode_extension == 2) {
            ms_convert(rc, gr);
            split_ms_bits(v.max_bits[gr], average, granule_max, side_energy_ratio[gr]);
        }
        for (int ch = 0; ch < channels; ++ch) {
            const RateControlView crc = rc.for_channel(ch);
            GranuleInfo& gi = rc.quant.l3_side.granules[gr][ch];
            const float logistic = 1.0f / (1.0f + std::exp(3.5f - pe[gr][ch] / 300.0f));
            const double db = gi.block_type != 2
                                  ? rc.psy.psy_tuning.masking_adjust_db - (1.28f * logistic - 0.05f)
                                  : rc.psy.psy_tuning.masking_adjust_short_db - (2.56f * logistic - 0.14f);
            crc.search().mask_lowering = static_cast<float>(std::pow(10.0, 0.1 * db));
            init_granule(crc, gi);
            const int n = compute_allowed_noise(crc, ratio[gr][ch], gi, v.xmin[gr][ch]);
            v.bands_above[gr][ch] = n;
            if (n > 0) analog_silence = false;

            int minimum;
            if (rc.cfg.psy_model_kind == 2) {
                minimum = 126;
            } else {
                const int m0 = min_bits > 125 ? min_bits : 126;
                double m1 = (static_cast<int>(pe[gr][ch]) - 350) * n /
                            static_cast<double>(gi.sfb_count + (gi.block_type == 2 ? 3 : 1));
                m1 = std::trunc(m1);
                if (rc.frame.mode_extension == 2 && ch == 1) {
                    const double f = 2.0 * 0.33 * (0.5 - side_energy_ratio[gr]);
                    m1 = m1 * (1.0 - f) / (1.0 + f);
                }
                m1 = std::min(m1, rc.cfg.output_rate * 1820.0 / 44100.0);
                minimum = std::max(m0, static_cast<int>(m1));
                if (analog_silence && !rc.cfg.enforce_min_bitrate) minimum = silent_bits;
            }
            v.min_bits[gr][ch] = minimum;
        }
    }

    int sum = 0;
    for (int gr = 0; gr < granules; ++gr)
        for (int ch = 0; ch < channels; ++ch) sum += v.max_bits[gr][ch];
    const int limit = v.frame_limit[cfg.vbr_highest_index];
    for (int gr = 0; gr < granules; ++gr)
        for (int ch = 0; ch < channels; ++ch) {
            if (sum > limit && sum > 0) v.max_bits[gr][ch] = limit * v.max_bits[gr][ch] / sum;
            v.min_bits[gr][ch] = std::min(v.min_bits[gr][ch], v.max_bits[gr][ch]);
        }
    return analog_silence;
}

// Binary search for the fewest bits that keep every band within its allowed noise.
void vbr_target_search(const RateControlView& rc, GranuleInfo& gi, const float* xmin, float* mag34, int ch,
                       int min_bits, int max_bits) {
    const int start_max = max_bits;
    int lo = min_bits, hi = max_bits;
    int this_bits = (lo + hi) / 2;
    int found = 0;
    const int band21 = rc.cfg.code_band21_vbr;
    GranuleInfo kept;  // its spectrum is gi's
    float kept_mag34[kGranuleLines];
    GainCounts counts;
    int trials = 0;
    do {
        rc.search().code_band21 = this_bits > start_max - 42 ? 0 : band21;
        const int over = outer_search(rc, gi, xmin, mag34, ch, this_bits, &counts);
        if (over <= 0) {
            found = 1;
            take_search_state(kept, gi);
            std::memcpy(kept_mag34, mag34, sizeof kept_mag34);
            // A granule that overran its trial (coarsest gain) must not widen the range.
            hi = std::min(hi, gi.part2_3_length - 32);
        } else {
            lo = this_bits + 32;
            if (found) {
                found = 2;
                take_search_state(gi, kept);
                std::memcpy(mag34, kept_mag34, sizeof kept_mag34);
            }
        }
        this_bits = (lo + hi) / 2;
    } while (hi - lo > 12 && ++trials < 64);
    rc.search().code_band21 = band21;
}

// Tighten the allowed noise towards high bands and lower every maximum by 10 %.
// Returns false when nothing could be lowered any more.
bool bit_pressure(const RateControlView& rc, VbrFrame& v) {
    bool changed = false;
    for (int gr = 0; gr < rc.cfg.granules_per_frame; ++gr)
        for (int ch = 0; ch < rc.cfg.coded_channels; ++ch) {
            const GranuleInfo& gi = rc.quant.l3_side.granules[gr][ch];
            float* xmin = v.xmin[gr][ch];
            for (int k = 0; k < gi.psy_long_limit; ++k) xmin[k] *= 1.0f + 0.029f * k * k / 484.0f;
            if (gi.block_type == 2) {
                int e = gi.psy_long_limit;
                for (int k = gi.short_band_start; k < kShortBands; ++k) {
                    const float f = 1.0f + 0.029f * k * k / 169.0f;
                    for (int w = 0; w < 3 && e < kSfbEntries; ++w, ++e) xmin[e] *= f;
                }
            }
            const int lowered = std::max(static_cast<int>(0.9 * v.max_bits[gr][ch]), v.min_bits[gr][ch]);
            if (lowered != v.max_bits[gr][ch]) changed = true;
            v.max_bits[gr][ch] = lowered;
        }
    return changed;
}

// One round's search of granule gr of the view's channel; returns the bits it takes.
int vbr_search_granule(const RateControlView& rc, const VbrFrame& v, int gr, float* mag34) {
    const int ch = rc.coding.channel;
    GranuleInfo& gi = rc.quant.l3_side.granules[gr][ch];
    // A repeated round starts the search afresh from the spectrum.
    reset_scalefactors(gi);
    const bool signal = prepare_mag34(rc, gi, mag34);
    if (!signal || v.max_bits[gr][ch] == 0) {
        gi.quantized.fill(0);
        gi.part2_3_length = 0;
        count_quantized_bits(rc.coding, gi, nullptr);
    } else {
        set_half_step_flags(rc);
        const bool vbr_new = rc.cfg.rate_mode == kVbrMtrh;
        if (!vbr_new || vbr_new_encode_granule(rc.coding, gi, mag34, v.xmin[gr][ch], v.max_bits[gr][ch]) != 0) {
            if (vbr_new) {
                // That quantizer found no codable result (its granule reads 100000
                // bits); the search of the older method always ends with one.
                reset_scalefactors(gi);
                prepare_mag34(rc, gi, mag34);
            }
            vbr_target_search(rc, gi, v.xmin[gr][ch], mag34, ch, v.min_bits[gr][ch], v.max_bits[gr][ch]);
        }
        if (rc.cfg.noise_shaping_refine & 1) trim_small_values(rc, gi, v.xmin[gr][ch], mag34);
    }
    return std::min(gi.part2_3_length + gi.part2_length, kMaxChannelGranuleBits);
}

}  // namespace

void vbr_frame_loop(const RateControlView& rc, const float (&pe_in)[2][2], const float (&ratio_in)[2],
                    const MaskingResult (&ratio)[2][2]) {
    const FrameInputs in(pe_in, ratio_in);
    const auto& pe = in.pe;
    const auto& side_energy_ratio = in.side_energy_ratio;
    const EncoderConfig& cfg = rc.cfg;
    const int granules = cfg.granules_per_frame;
    const int channels = cfg.coded_channels;
    sanitize_spectrum(rc);
    VbrFrame v;
    const bool analog_silence = vbr_prepare(rc, pe, side_energy_ratio, ratio, v);
    keep_mask_lowering_for_model(rc);
    ChannelWorker* const worker = second_channel_worker(rc);
    float mag34[2][kGranuleLines];

    for (int round = 0;; ++round) {
        // A channel's granules follow each other (the search starts where the
        // last one ended); the channels are independent.
        int used_by[2] = {0, 0};
        for_each_channel(rc, worker, [&](int ch) {
            const RateControlView crc = rc.for_channel(ch);
            for (int gr = 0; gr < granules; ++gr) used_by[ch] += vbr_search_granule(crc, v, gr, mag34[ch]);
        });
        const int used = used_by[0] + used_by[1];

        int index = (analog_silence && !rc.cfg.enforce_min_bitrate) ? 1 : cfg.vbr_lowest_index;
        while (index < cfg.vbr_highest_index && v.frame_limit[index] < used) ++index;
        rc.frame.bitrate_index = index;

        int mean_bits = 0;
        // Past a few dozen rounds the maxima cannot shrink further; take what fits best.
        if (begin_reservoir_frame(rc, mean_bits) >= used || round >= 64) {
            // Within the searches' limits the granules already fit.
            for_each_channel(rc, worker, [&](int ch) {
                const RateControlView crc = rc.for_channel(ch);
                for (int gr = 0; gr < granules; ++gr)
                    settle_granule(crc, gr, round >= 64 ? v.max_bits[gr][ch] : kMaxChannelGranuleBits);
            });
            for (int gr = 0; gr < granules; ++gr)
                for (int ch = 0; ch < channels; ++ch) account_granule(rc, gr, ch, v.xmin[gr][ch]);
            end_reservoir_frame(rc, mean_bits);
            return;
        }
        if (!bit_pressure(rc, v))
            for (int gr = 0; gr < granules; ++gr)
                for (int ch = 0; ch < channels; ++ch) v.min_bits[gr][ch] = v.min_bits[gr][ch] * 9 / 10;
    }
}

}  // namespace tuvo::enc
