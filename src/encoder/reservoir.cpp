// Bit reservoir accounting.
#include "reservoir.h"

#include <algorithm>

#include "config.h"
#include "quantize.h"

namespace tuvo::enc {

// Bits of one frame at `bits_per_second` (the size a decoder must hold).
static int frame_buffer_bits(float bits_per_second, int output_rate) {
    // Rounded to whole bytes: 320000 bits per second at 44100 Hz gives about 1044.9, so 1045 bytes
    // or 8360 bits.
    const float bytes = bits_per_second / (static_cast<float>(output_rate) * 0.00086805556f) * 0.125f;
    return 8 * static_cast<int>(bytes + 0.5f);
}

int resv_frame_begin(const EncoderConfig& cfg, int frame_bits, ReservoirState& r, SideInfo& side, int& mean_bits) {
    const int granules = cfg.granules_per_frame;
    mean_bits = (frame_bits - 8 * cfg.side_info_bytes) / granules;
    // main_data_begin has 9 bits (MPEG-1) or 8 bits (MPEG-2/2.5).
    const int limit = 8 * 256 * granules - 8;

    int buffer_bits;
    if (cfg.bitrate_kbps > 320)
        buffer_bits = frame_buffer_bits(static_cast<float>(cfg.bitrate_kbps) * 1000.0f, cfg.output_rate);
    else if (cfg.strictly_enforce_iso) buffer_bits = frame_buffer_bits(320000.0f, cfg.output_rate);
    else
        buffer_bits = 11520;

    // With two granules and a 3344-bit frame, 11520 - 3344 = 8176 exceeds the limit of 4088, so
    // 4088 holds. A frame larger than the buffer goes negative and is set to 0 below.
    int resv_max = std::min(buffer_bits - frame_bits, limit);
    if (resv_max < 0 || cfg.no_reservoir) resv_max = 0;
    r.resv_max = resv_max;
    side.resv_drain_pre = 0;
    return std::min(buffer_bits, mean_bits * granules + std::min(r.held_bits, resv_max));
}

void resv_max_bits(const EncoderConfig& cfg, ReservoirState& r, int mean_bits, int& target_bits, int& extra_bits,
                   int cbr) {
    const int refine = cfg.noise_shaping_refine;
    int size = r.held_bits;
    if (cbr) size += mean_bits;
    const int resv_max = r.resv_max;
    const int max = (refine & 1) ? static_cast<int>(0.9 * resv_max) : resv_max;

    target_bits = mean_bits;
    int add;
    // Above 90 % the excess is added to the target: size 3800 with max 4000 adds 200. Otherwise
    // the target gives up a tenth of the mean to refill the reservoir, unless it is disabled or
    // refine bit 0 is set.
    if (10 * size > 9 * max) {
        add = size - (9 * max) / 10;
        target_bits += add;
        r.nearly_full = true;
    } else {
        add = 0;
        r.nearly_full = false;
        if (!cfg.no_reservoir && !(refine & 1)) target_bits = static_cast<int>(target_bits - 0.1 * mean_bits);
    }
    // The offer is capped at 60 % of resv_max, less what the target already took.
    extra_bits = std::max(0, std::min(size, 6 * resv_max / 10) - add);
}

// May go below zero within a frame, since the frame's own bits are credited only in
// resv_frame_end.
void resv_adjust(ReservoirState& r, const GranuleInfo& gi) { r.held_bits -= gi.part2_3_length + gi.part2_length; }

void resv_frame_end(const EncoderConfig& cfg, ReservoirState& r, SideInfo& side, int mean_bits) {
    r.held_bits += mean_bits * cfg.granules_per_frame;
    side.resv_drain_pre = 0;
    side.resv_drain_post = 0;
    int stuffing = r.held_bits & 7;  // bits that do not fill a byte
    // Replaces the byte remainder, not adds to it: 4100 held with a maximum of 4088 turns 4 into
    // 12.
    if (r.held_bits - stuffing > r.resv_max) stuffing = r.held_bits - r.resv_max;
    side.resv_drain_post = stuffing;
    r.held_bits -= stuffing;
}

}  // namespace tuvo::enc
