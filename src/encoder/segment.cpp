// Encoder hooks of one file encoded in parts (see segment.h).
#include "segment.h"

#include <algorithm>
#include <vector>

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

void segment_join_frame(EncoderParams& first, const uint8_t* frame, int bytes) {
    EncoderState& st = *first.state;
    music_crc_update(st.seek, frame, static_cast<std::size_t>(bytes));
    if (first.info_tag_enabled) vbr_seek_table_add(st.cfg, st.seek, frame[2] >> 4);
    ++first.frames_encoded;
}

namespace {

// Frames of the lead decoded to warm up: the filterbank needs two granules,
// the loudness filters about half a second to settle.
constexpr size_t kWarmFrames = 32;
// The farthest a frame reaches back for main data, and the most header and
// side information a frame carries.
constexpr int kMostReach = 511;
constexpr int kMostSideBytes = 4 + 32 + 2;

// Bytes of header and side information of the frame whose header is `h`.
int side_bytes(const EncoderConfig& cfg, const uint8_t* h) {
    return side_info_bytes(cfg.version, cfg.coded_channels, (h[1] & 1) == 0);
}

// A silent frame whose main-data area ends with `reach` (the main data of the
// stream before the frame that follows it): a fresh decoder takes it without
// reaching back, and the next frame reaches back into the real bytes. Made
// at the largest bitrate, so that its area holds any reach back.
std::vector<uint8_t> primer_frame(const EncoderConfig& cfg, const uint8_t* next, const std::vector<uint8_t>& reach) {
    const int largest = 14;
    std::vector<uint8_t> f(
        static_cast<size_t>(frame_length_bits(cfg, FrameDecisions{.bitrate_index = largest, .padding = 0}) / 8));
    f[0] = next[0];
    f[1] = static_cast<uint8_t>(next[1] | 1);  // no CRC
    f[2] = static_cast<uint8_t>((largest << 4) | (next[2] & 0x0D));
    f[3] = next[3];
    // The side information stays zero: main data from here, no granule codes anything.
    const size_t area = f.size() - static_cast<size_t>(side_bytes(cfg, f.data()));
    const size_t take = std::min(area, reach.size());
    std::copy(reach.end() - static_cast<std::ptrdiff_t>(take), reach.end(),
              f.end() - static_cast<std::ptrdiff_t>(take));
    return f;
}

}  // namespace

struct PartCheck::Decoding {
    DecoderState decoder;
    ReplayGainState rg;
    std::array<std::array<float, kMaxFrameSamples>, 2> pcm{};
    int64_t frames_out = 0;   // frames the decoder handed out, the primer's first
    int64_t part_begins = 0;  // the first of them that belongs to the part
    bool failed = false;
    LoudnessWindows windows{};
};

size_t PartCheck::lead_frames(std::span<const int> lengths) {
    size_t want = std::min(lengths.size(), kWarmFrames);
    for (int reach = 0; reach < kMostReach && want < lengths.size(); ++want)
        reach += std::max(0, lengths[lengths.size() - 1 - want] - kMostSideBytes);
    return want;
}

PartCheck::PartCheck(const EncoderParams& first, int64_t first_frame)
    : first_(first), first_frame_(first_frame), d_(std::make_unique<Decoding>()) {
    dec_state_reset(d_->decoder);
}

PartCheck::~PartCheck() = default;

int PartCheck::lead(const uint8_t* bytes, size_t n) {
    const EncoderConfig& cfg = first_.state->cfg;
    std::vector<size_t> starts;
    for (size_t at = 0; at + 4 <= n;) {
        const int len = segment_frame_bytes(first_, bytes + at);
        if (len == 0 || at + static_cast<size_t>(len) > n) return kEncReplayGainFailed;
        starts.push_back(at);
        at += static_cast<size_t>(len);
    }
    const size_t warm = std::min<size_t>(starts.size(), kWarmFrames);
    const size_t first_warm = starts.size() - warm;
    std::vector<uint8_t> reach;
    for (size_t i = 0; i < first_warm; ++i) {
        const uint8_t* f = bytes + starts[i];
        reach.insert(reach.end(), f + side_bytes(cfg, f), f + segment_frame_bytes(first_, f));
    }
    // The loudness windows keep the whole file's grid from the first sample analysed.
    Decoding& d = *d_;
    const int64_t first_sample = (first_frame_ - static_cast<int64_t>(warm)) * cfg.samples_per_frame;
    if (cfg.replaygain_on) {
        if (rg_init(d.rg, cfg.output_rate) == 0) return kEncReplayGainFailed;
        d.rg.window_count = static_cast<int>(first_sample % d.rg.window_samples);
    }
    d.part_begins = static_cast<int64_t>(warm);
    if (warm == 0) return 0;
    d.frames_out = -1;  // the primer's samples are not analysed
    const std::vector<uint8_t> primer = primer_frame(cfg, bytes + starts[first_warm], reach);
    if (const int r = decode(primer.data(), static_cast<int>(primer.size())); r != 0) return r;
    for (size_t i = first_warm; i < starts.size(); ++i)
        if (const int r = decode(bytes + starts[i], segment_frame_bytes(first_, bytes + starts[i])); r != 0) return r;
    return 0;
}

int PartCheck::frame(const uint8_t* frame, int bytes) { return decode(frame, bytes); }

int PartCheck::decode(const uint8_t* bytes, int n) {
    Decoding& d = *d_;
    const EncoderConfig& cfg = first_.state->cfg;
    const int channels = cfg.coded_channels == 2 ? 2 : 1;
    for (const uint8_t* in = bytes;; in = nullptr, n = 0) {
        const int samples = dec_decode_one_float(d.decoder, in, n, d.pcm[0].data(), d.pcm[1].data());
        if (samples < 0) return kEncReplayGainFailed;
        if (samples == 0) return 0;
        const int64_t index = d.frames_out++;
        if (index < 0) continue;                                   // the primer
        if (index == d.part_begins) d.rg.title_histogram.fill(0);  // windows that ended before the part
        const bool part = index >= d.part_begins;
        if (part && cfg.peak_search_on) rg_track_peak(d.rg, d.pcm[0].data(), d.pcm[1].data(), samples, channels);
        if (cfg.replaygain_on &&
            rg_analyze(d.rg, d.pcm[0].data(), d.pcm[1].data(), static_cast<size_t>(samples), channels) == 0)
            return kEncReplayGainFailed;
    }
}

float PartCheck::peak() const { return d_->rg.peak_sample; }

const LoudnessWindows& PartCheck::windows() {
    std::copy(d_->rg.title_histogram.begin(), d_->rg.title_histogram.end(), d_->windows.begin());
    return d_->windows;
}

void segment_join_end(EncoderParams& first, int flush_padding, const LoudnessWindows& windows, float peak) {
    EncoderState& st = *first.state;
    first.flush_padding = flush_padding;
    ReplayGainState& rg = st.rg;
    rg_wait(rg);
    if (st.cfg.decode_check_on) {
        // The first instance has analysed its own part.
        for (int i = 0; i < kRgHistogramSize; ++i) rg.title_histogram[i] += windows[i];
        rg.peak_sample = std::max(rg.peak_sample, peak);
    } else {
        for (int i = 0; i < kRgHistogramSize; ++i) rg.title_histogram[i] = windows[i];
        rg.album_histogram.fill(0);
    }
    rg_finish_track(rg, st.cfg.replaygain_on, st.cfg.peak_search_on, st.cfg.scale);
}

}  // namespace tuvo::enc
