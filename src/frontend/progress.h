// Encode status line, decode frame line and the bitrate histogram, all on
// the standard error stream.
#pragma once

#include <cstdint>
#include <cstdio>

#include "frontend/frontend.h"
#include "frontend/mpeg_in.h"

namespace tuvo {
struct EncoderParams;
}

namespace tuvo::fe {

// Encode status line (frame 0 prints the column header once).
void progress_line(int output_rate, int frame, int total_frames, int samples_per_frame);
// Redraws when update_interval seconds have passed (or at frames 0 and 9).
void progress_timed_update(EncoderParams& gfp, const FrontEndOptions& opt);
// "\n" and flush.
void progress_finish();

// "Frame#..." line of the decode loop: frames done of total_frames (negative
// when the total is not known), with the bitrate and mode of `info`.
void decode_progress_line(MpegInput& info, int64_t frames_done, int64_t total_frames);

// Returns 0, or -1 (message printed) when a bitrate lies beyond the table.
int histogram_init(EncoderParams& gfp, int min_kbps, int max_kbps);
void histogram_display(EncoderParams& gfp);
void histogram_jump_back();
void histogram_flush();

// --- For tests: the stream written to (standard error by default) and the
// clocks (wall seconds, CPU seconds); a null clock restores the real one.
void progress_set_stream(std::FILE* f);
void progress_set_clocks(double (*wall_seconds)(), double (*cpu_seconds)());

// The histogram drawing itself, on plain numbers.
struct HistogramData {
    int bitrate_kbps[14] = {};
    int count[14] = {};       // frames per bitrate
    int lr_count[14] = {};    // left/right frames per bitrate
    int stereo_total[4] = {}; // frames per mode extension
    int block_total[6] = {};  // long, start, short, stop, mixed, total
    int frames_done = 0;
    int total_frames_estimate = 0;
    int samples_per_frame = 1152;
    int output_rate = 44100;
};
int histogram_init_table(const int bitrate_kbps[14], int min_kbps, int max_kbps);
void histogram_display_data(const HistogramData& d);

}  // namespace tuvo::fe
