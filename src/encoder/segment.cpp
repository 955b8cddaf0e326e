// Encoder hooks of one file encoded in parts (see segment.h).
#include "segment.h"

#include "bitstream.h"
#include "config.h"
#include "frame.h"
#include "id3.h"
#include "info_tag.h"
#include "input.h"
#include "state.h"
#include "tuvo/decoder.h"

namespace tuvo::enc {

void segment_tags_for_part(EncoderParams& gfp, bool last_part) {
    TagSpec& tag = gfp.state->tag;
    if (last_part) tag.flags |= kTagV1Only;
    else tag.flags &= ~kTagChanged;
}

void segment_place(EncoderParams& gfp, int64_t first_frame) {
    EncoderState& st = *gfp.state;
    const EncoderConfig& cfg = st.cfg;
    // decide_padding takes padding_step off the phase once per frame, modulo the rate.
    if (cfg.padding_step > 0 && cfg.output_rate > 0) {
        const int64_t rate = cfg.output_rate;
        const int64_t taken = (first_frame % rate) * cfg.padding_step % rate;
        int& phase = st.drv.padding_phase;
        phase = static_cast<int>(((phase - taken) % rate + rate) % rate);
    }
    // The loudness windows keep the whole file's grid: the one in progress
    // at the first sample already holds this many samples.
    ReplayGainState& rg = st.rg;
    rg_wait(rg);  // a gain worker must not be filling the windows moved here
    if (cfg.replaygain_on && rg.window_samples > 0) {
        const int64_t first_sample = first_frame * cfg.samples_per_frame;
        rg.window_count = static_cast<int>(first_sample % rg.window_samples);
    }
}

bool segment_checks_output(const EncoderParams& gfp) { return gfp.state->cfg.decode_check_on != 0; }

void segment_leave_output_check_to_first(EncoderParams& gfp) {
    EncoderConfig& cfg = gfp.state->cfg;
    cfg.decode_check_on = 0;
    // Without the check the loudness would be taken from the input instead.
    cfg.replaygain_on = 0;
    cfg.peak_search_on = 0;
}

int segment_cut(EncoderParams& gfp, uint8_t* out, int out_size) {
    EncoderState& st = *gfp.state;
    if (gfp.frames_encoded > 0)
        empty_reservoir(frame_output(st), frame_length_bits(st.cfg, frame_decisions(st)), st.quant.l3_side);
    return copy_out(gfp, st, out, out_size, gfp.frames_encoded > 0 ? 1 : 0);
}

void segment_loudness_so_far(const EncoderParams& gfp, LoudnessWindows& windows) {
    // A finished track has moved its windows to the album histogram.
    ReplayGainState& rg = gfp.state->rg;
    rg_wait(rg);
    for (int i = 0; i < kRgHistogramSize; ++i) windows[i] = rg.title_histogram[i] + rg.album_histogram[i];
}

int segment_frame_bytes(const EncoderParams& gfp, const uint8_t* header) {
    if (header[0] != 0xFF || (header[1] & 0xE0) != 0xE0) return 0;
    const int index = header[2] >> 4;
    const int padding = (header[2] >> 1) & 1;
    const EncoderConfig& cfg = gfp.state->cfg;
    if (bitrate_kbps_at(cfg.version, index) < 0 || (index == 0 && cfg.bitrate_kbps <= 0)) return 0;
    return frame_length_bits(cfg, FrameDecisions{.bitrate_index = index, .padding = padding}) / 8;
}

int segment_join_frame(EncoderParams& first, const uint8_t* frame, int bytes) {
    EncoderState& st = *first.state;
    music_crc_update(st.seek, frame, static_cast<std::size_t>(bytes));
    if (first.info_tag_enabled) vbr_seek_table_add(st.cfg, st.seek, frame[2] >> 4);
    ++first.frames_encoded;
    if (!st.cfg.decode_check_on) return 0;
    // The check decoder goes on from the frames before it.
    const int r = decode_check(frame_output(st), frame, bytes);
    return r < 0 ? r : 0;
}

void segment_join_end(EncoderParams& first, int flush_padding, const LoudnessWindows& windows) {
    EncoderState& st = *first.state;
    first.flush_padding = flush_padding;
    ReplayGainState& rg = st.rg;
    rg_wait(rg);
    // With the decode check the first instance has analysed the whole stream itself.
    if (!st.cfg.decode_check_on) {
        for (int i = 0; i < kRgHistogramSize; ++i) rg.title_histogram[i] = windows[i];
        rg.album_histogram.fill(0);
    }
    rg_finish_track(rg, st.cfg.replaygain_on, st.cfg.peak_search_on, st.cfg.scale);
}

}  // namespace tuvo::enc
