// Encoder hooks of one file encoded in parts (see segment.h).
#include "segment.h"

#include <algorithm>

#include "bitstream.h"
#include "config.h"
#include "frame.h"
#include "id3.h"
#include "info_tag.h"
#include "input.h"
#include "resample.h"
#include "state.h"
#include "tuvo/decoder.h"

namespace tuvo::enc {

void segment_tags_for_part(EncoderParams& gfp, bool last_part) {
    TagSpec& tag = gfp.state->tag;
    if (last_part) tag.flags |= kTagV1Only;
    else tag.flags &= ~kTagChanged;
}

namespace {

// Starts the resampler so that its first output is the whole file's output
// `first_output`. Returns the input sample to give it first, or kEncNoMemory.
int64_t place_resampler(EncoderState& st, int64_t first_output) {
    const EncoderConfig& cfg = st.cfg;
    ResamplerState& rs = st.in.resampler;
    if (resampler_bypassed(rs.rate_ratio)) return first_output;
    if (!rs.ready && resampler_init(rs, cfg.input_rate, cfg.output_rate, rs.rate_ratio) != 0) return kEncNoMemory;
    // Output m stands at input time m * in / out, in whole input samples and a fraction.
    const int64_t time = first_output * cfg.input_rate;
    const int64_t first_input = time / cfg.output_rate;
    resampler_start_at(rs, static_cast<double>(time % cfg.output_rate) / cfg.output_rate);
    // Counted as if the whole file had gone through: the flush then codes the
    // whole file's last outputs, and the padding is the whole file's.
    st.in.resampled_in = first_input;
    st.in.resampled_out = first_output;
    return first_input;
}

}  // namespace

int64_t segment_place(EncoderParams& gfp, int64_t first_frame) {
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
    return place_resampler(st, first_frame * cfg.samples_per_frame);
}

uint64_t segment_output_samples(const EncoderParams& gfp, uint64_t input_samples) {
    const EncoderConfig& cfg = gfp.state->cfg;
    if (resampler_bypassed(gfp.state->in.resampler.rate_ratio)) return input_samples;
    // As the flush counts them: every output whose time lies inside the input.
    const auto in = static_cast<uint64_t>(cfg.input_rate), out = static_cast<uint64_t>(cfg.output_rate);
    return (input_samples * out + in - 1) / in;
}

int64_t segment_samples_in(const EncoderParams& gfp) {
    const EncoderState& st = *gfp.state;
    return st.in.analysis_fill - kInitialAnalysisFill + int64_t{gfp.frames_encoded} * st.cfg.samples_per_frame;
}

int segment_input_piece(const EncoderParams& gfp) {
    const EncoderState& st = *gfp.state;
    const EncoderConfig& cfg = st.cfg;
    const int window = st.rg.window_samples > 0 ? st.rg.window_samples : cfg.samples_per_frame + 1;
    const int outputs = std::min(cfg.samples_per_frame, window - 1);
    if (resampler_bypassed(st.in.resampler.rate_ratio)) return outputs;
    // The resampler makes one output more or less than the rates say.
    return std::max<int>(1, static_cast<int>(int64_t{outputs - 2} * cfg.input_rate / cfg.output_rate));
}

void segment_mark_before_call(const EncoderParams& gfp, LoudnessMark& mark) {
    if (mark.taken) return;
    const int64_t at = segment_samples_in(gfp);
    const ReplayGainState& rg = gfp.state->rg;
    // Far from the mark, or there already (a mark at the first sample).
    if (at < mark.at - 2 * gfp.state->cfg.samples_per_frame) return;
    segment_loudness_so_far(gfp, mark.windows);
    mark.taken = at >= mark.at;
    mark.window_end = at + rg.window_samples - rg.window_count;
}

void segment_mark_after_call(const EncoderParams& gfp, LoudnessMark& mark) {
    if (mark.taken || segment_samples_in(gfp) < mark.at) return;
    // The call completed at most one window: it counts before the mark when it ended there.
    if (mark.window_end <= mark.at) segment_loudness_so_far(gfp, mark.windows);
    mark.taken = true;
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
