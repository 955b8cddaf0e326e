/*
 * Draws a text progress display on a terminal and rewrites it in place. For encoding, the timed
 * update decides whether a redraw is due, moves the cursor up over the last histogram, redraws the
 * status line and puts the histogram below it. The histogram code counts the rows it prints, and
 * that count is what the next jump back relies on, so the order of these calls matters. Streams,
 * clocks and the state kept between redraws are file-level globals without locking. Decoding has
 * its own one-line display, which keeps its state in the input object.
 */
#include "frontend/progress.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

#include "tuvo/encoder.h"

namespace tuvo::fe {

namespace {

constexpr int kWidth = 80;

// Resolution is one whole second, so early lines can show zero elapsed wall time and therefore no
// estimate.
double real_wall_seconds() { return double(std::time(nullptr)); }

double real_cpu_seconds() {
    // Processor time in ticks of 1/100 s.
    const std::clock_t c = std::clock();
    if (c == std::clock_t(-1)) return 0.0;
    // The cast truncates to full hundredths: 1.2345 s becomes 123 ticks, then 1.23.
    return double((long long)(double(c) * 100.0 / CLOCKS_PER_SEC)) * 0.01;
}

// One time source. sum collects the steps between successive readings since the last reset;
// estimate and speed are recomputed from it for each line.
struct Clock {
    double last = 0.0;
    double sum = 0.0;
    double estimate = 0.0;
    double speed = 0.0;
};

struct StatusState {
    Clock wall, cpu;
    bool started = false;  // the clocks run from the first line drawn
    bool header_shown = false;
    double last_timed_update = 0.0;
    bool timed_update_done = false;
};

// Layout state shared by successive histogram draws. An index of -1 means the bitrate was not
// found in the table; with both at -1, rows without frames are left out.
struct HistogramState {
    std::FILE* stream = nullptr;
    int width = kWidth;
    int bitrate_kbps[14] = {};
    int min_index = -1;
    int max_index = -1;
    // Rows printed below the status line by the last draw, which is how far the cursor must go up
    // before the next one.
    int lines = 0;
    const char* cursor_up = "\033[A";
    std::string fill[4];
};

std::FILE* g_stream = nullptr;
double (*g_wall)() = real_wall_seconds;
double (*g_cpu)() = real_cpu_seconds;
StatusState g_status;
HistogramState g_hist;

std::FILE* out() { return g_stream ? g_stream : stderr; }
std::FILE* hist_out() { return g_hist.stream ? g_hist.stream : out(); }

// Each format fills nine columns, up to 999999 hours, so the table stays aligned: 3725 s gives "
// 1:02:05" plus the closing character. Negative values show as zero, and the upper clamp avoids an
// out-of-range conversion to unsigned, which is undefined.
void print_time(std::FILE* f, double seconds, char c) {
    const unsigned s = seconds > 0 ? (seconds < 4294967295.0 ? unsigned(seconds) : 4294967295u) : 0u;
    const unsigned long h = s / 3600;
    const unsigned m = (s / 60) % 60;
    const unsigned x = s % 60;
    if (h == 0)
        std::fprintf(f, "   %2u:%02u%c", m, x, c);
    else if (h < 100)
        std::fprintf(f, "%2lu:%02u:%02u%c", h, m, x, c);
    else
        std::fprintf(f, "%6lu h%c", h, c);
}

// Zero counts as one digit, so the count field is at least one column wide.
int digits(long long v) {
    int d = 1;
    while (v >= 10) {
        v /= 10;
        ++d;
    }
    return d;
}

// Prints text and pads the line to the terminal width.
void print_padded(std::FILE* f, const std::string& line) {
    std::fputs(line.c_str(), f);
    // The blanks wipe what a longer previous line left behind; a line already at full width is
    // printed uncut.
    if (int(line.size()) < kWidth) std::fprintf(f, "%*s", kWidth - int(line.size()), "");
}

std::string format(const char* fmt, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

}  // namespace

// Redirects both the status line and the histogram; null returns them to stderr. The stream is
// never closed here.
void progress_set_stream(std::FILE* f) {
    g_stream = f;
    g_hist.stream = f;
}

// Null selects the real clock. The status state is cleared as well, because readings from two
// different clocks cannot be subtracted from each other.
void progress_set_clocks(double (*wall_seconds)(), double (*cpu_seconds)()) {
    g_wall = wall_seconds ? wall_seconds : real_wall_seconds;
    g_cpu = cpu_seconds ? cpu_seconds : real_cpu_seconds;
    g_status = StatusState{};
}

void progress_line(int output_rate, int frame, int total_frames, int samples_per_frame) {
    std::FILE* f = out();
    // The total is only an estimate, so it is raised to the frame count when encoding runs past
    // it.
    const int t = std::max(frame, total_frames);
    const double now_wall = g_wall();
    const double now_cpu = g_cpu();
    Clock* clocks[2] = {&g_status.cpu, &g_status.wall};
    const double now[2] = {now_cpu, now_wall};
    // The first line may come past frame 0 (a file encoded in parts).
    const bool first = !g_status.started;
    g_status.started = true;
    // Time spent before the first line, or on an earlier file, must not count, so both clocks
    // restart from the current reading.
    if (frame == 0 || first)
        for (int i = 0; i < 2; ++i) {
            clocks[i]->last = now[i];
            clocks[i]->sum = 0.0;
        }
    for (int i = 0; i < 2; ++i) {
        double delta = now[i] - clocks[i]->last;
        // A clock that was set back adds nothing instead of reducing the sum.
        if (delta < 0) delta = 0;
        clocks[i]->sum += delta;
        clocks[i]->last = now[i];
    }
    // The header ends with a carriage return on the row below the titles, so the next status line
    // overwrites its placeholder row. At frame 0 the placeholder is all there is to show.
    if ((frame == 0 || first) && !g_status.header_shown) {
        std::fprintf(f,
                     "\r    Frame          |  CPU time/estim | REAL time/estim | play/CPU |    ETA \n"
                     "     0/       ( 0%%)|    0:00/     :  |    0:00/     :  |         x|     :  \r");
        g_status.header_shown = true;
        std::fflush(f);
        if (frame == 0) return;
    }
    // Rearmed here so that the next file, starting again at frame 0, gets its own header.
    if (frame > 0) g_status.header_shown = false;
    for (Clock* c : clocks) {
        if (frame >= 1 && c->sum > 0) {
            // Linear projection: 10 s for 250 of 1000 frames gives 40 s in total, and the ETA
            // column then shows 30 s.
            c->estimate = c->sum * t / frame;
            // Seconds of audio encoded per second spent; above 1 is faster than playback.
            c->speed = output_rate > 0 ? double(samples_per_frame) * frame / (double(output_rate) * c->sum) : 0.0;
        } else {
            c->estimate = 0;
            c->speed = 0;
        }
    }
    // Rounded to nearest, so 100 can appear shortly before the end. The comparison also keeps t =
    // 0 away from the division.
    const int percent = frame < t ? int(std::floor(double(frame) * 100.0 / t + 0.5)) : 100;
    std::fprintf(f, "\r%6i/%-6i", frame, t);
    if (percent < 100)
        std::fprintf(f, " (%2d%%)|", percent);
    else
        std::fprintf(f, "(%3.3d%%)|", percent);
    print_time(f, g_status.cpu.sum, '/');
    print_time(f, g_status.cpu.estimate, '|');
    print_time(f, g_status.wall.sum, '/');
    print_time(f, g_status.wall.estimate, '|');
    if (g_status.cpu.speed <= 1.0)
        std::fprintf(f, "%9.4fx|", g_status.cpu.speed);
    else
        std::fprintf(f, "%#9.5gx|", g_status.cpu.speed);
    print_time(f, g_status.wall.estimate - g_status.wall.sum, ' ');
    std::fflush(f);
}

void progress_timed_update(EncoderParams& gfp, const FrontEndOptions& opt) {
    if (opt.quiet_level > 0) return;
    const int frames = enc_get_frames_encoded(gfp);
    const double now = g_wall();
    const double since = now - g_status.last_timed_update;
    // Frames 0 and 9 and the first call draw regardless of the interval, and so does a clock that
    // went backwards; otherwise a negative difference could block updates for a long time.
    if (frames != 0 && frames != 9 && g_status.timed_update_done && since >= 0 && since < opt.update_interval)
        return;
    // Redraw in place: step back over the histogram drawn last time.
    if (opt.show_histogram) histogram_jump_back();
    progress_line(gfp.output_rate, frames, enc_get_total_frames_estimate(gfp), enc_get_samples_per_frame(gfp));
    if (opt.show_histogram) histogram_display(gfp);
    g_status.last_timed_update = now;
    g_status.timed_update_done = true;
}

void progress_finish() {
    std::fprintf(out(), "\n");
    std::fflush(out());
}

// For mode 1, bit 2 of the extension means MS and bit 1 intensity stereo. Because frames may pass
// between two lines, the text compares with the value shown last: going from 0 to 2 prints "LMSR",
// and staying at 2 prints " MS ".
void decode_progress_line(MpegInput& info, int64_t frames_done, int64_t total_frames) {
    std::FILE* f = out();
    const long long done = frames_done;
    if (total_frames < 0) std::fprintf(f, "\rFrame#%6lld/%-6s %3i kbps", done, "?", info.bitrate);
    else std::fprintf(f, "\rFrame#%6lld/%-6lld %3i kbps", done, static_cast<long long>(total_frames), info.bitrate);
    if (info.mode == 1) {
        const int now = info.mode_extension;
        const int before = info.shown_mode_extension < 0 ? 0 : info.shown_mode_extension;
        const bool ms_now = now & 2, ms_before = before & 2;
        const bool is_now = now & 1, is_before = before & 1;
        const char* text = ms_now == ms_before ? (ms_now ? " MS " : "L  R") : "LMSR";
        const char c = is_now == is_before ? (is_now ? 'I' : ' ') : 'i';
        std::fprintf(f, "  %s  %c", text, c);
        info.shown_mode_extension = now;
    } else {
        // Nine blanks, the exact width of the stereo text above, erase what an earlier frame
        // displayed.
        std::fprintf(f, "         ");
        info.shown_mode_extension = 0;
    }
    // Clears eight columns of leftovers, then steps the cursor back to the end of the text.
    std::fprintf(f, "        \b\b\b\b\b\b\b\b");
    std::fflush(f);
}

// --- Histogram -------------------------------------------------------------

int histogram_init_table(const int bitrate_kbps[14], int min_kbps, int max_kbps) {
    g_hist.width = kWidth;
    g_hist.lines = 0;
    g_hist.cursor_up = "\033[A";
    for (int i = 0; i < 14; ++i) g_hist.bitrate_kbps[i] = bitrate_kbps[i];
    g_hist.min_index = g_hist.max_index = -1;
    for (int i = 0; i < 14; ++i)
        if (g_hist.bitrate_kbps[i] == min_kbps) {
            g_hist.min_index = i;
            break;
        }
    for (int i = 0; i < 14; ++i)
        if (g_hist.bitrate_kbps[i] == max_kbps) {
            g_hist.max_index = i;
            break;
        }
    if (g_hist.min_index > 13 || g_hist.max_index > 13) {
        std::fprintf(stderr, "tuvo internal error: VBR min %d kbps or VBR max %d kbps not allowed.\n", min_kbps,
                     max_kbps);
        return -1;
    }
    g_hist.fill[0].assign(512, '*');
    g_hist.fill[1].assign(512, '%');
    g_hist.fill[2].assign(512, '-');
    g_hist.fill[3].assign(512, '-');
    return 0;
}

int histogram_init(EncoderParams& gfp, int min_kbps, int max_kbps) {
    int table[14] = {};
    enc_get_bitrate_table(gfp, table);
    return histogram_init_table(table, min_kbps, max_kbps);
}

void histogram_display_data(const HistogramData& d) {
    std::FILE* f = hist_out();
    // Allows drawing without a prior init. The strings must be longer than any bar, since a
    // precision in printf cannot print past the end of its string.
    if (g_hist.fill[0].empty()) {
        g_hist.fill[0].assign(512, '*');
        g_hist.fill[1].assign(512, '%');
        g_hist.fill[2].assign(512, '-');
        g_hist.fill[3].assign(512, '-');
    }
    g_hist.lines = 0;

    long long sum = 0, kbps_sum = 0;
    int max = 0;
    for (int i = 0; i < 14; ++i) {
        sum += d.count[i];
        max = std::max(max, d.count[i]);
        kbps_sum += (long long)d.count[i] * d.bitrate_kbps[i];
    }

    const int w = digits(sum);
    // Bitrate, brackets and blank take w + 7 columns, and one more stays free at the right edge.
    // For 1000 frames w is 4, the bar gets 68 columns and the row ends at column 79.
    const int dw = w + 8;
    const int bar = kWidth - dw;
    for (int i = 0; i < 14; ++i) {
        // A row with frames is drawn even when it is the only one, so that
        // a CBR encode (no VBR range) shows its bitrate.
        const bool in_range = g_hist.min_index <= i && i <= g_hist.max_index;
        if (d.count[i] == 0 && !in_range) continue;
        int L = 0, B = 0;
        if (max > 0) {
            // Division rounded up, so a nonzero count gets at least one mark: with max 500 and bar
            // 68, one frame gives 567 / 500 = 1 and 500 frames give 68.
            L = int((max + (long long)d.lr_count[i] * bar - 1) / max);
            B = int((max + (long long)d.count[i] * bar - 1) / max);
        }
        // Keeps 0 <= L <= B <= bar. A negative precision would count as absent and print the whole
        // fill string.
        B = std::clamp(B, 0, bar);
        L = std::clamp(L, 0, B);
        char label[32];
        std::snprintf(label, sizeof label, " [%*i]", w, d.count[i]);
        std::fprintf(f, "\n%3d%s %.*s%.*s%*s", d.bitrate_kbps[i], label, L, g_hist.fill[1].c_str(), B - L,
                     g_hist.fill[0].c_str(), bar - B, "");
        ++g_hist.lines;
    }

    // Shares.
    double average = 0, mono = 0, lr = 0, ms = 0, is = 0;
    double long_b = 0, switch_b = 0, short_b = 0, mixed_b = 0;
    const long long stereo = (long long)d.stereo_total[0] + d.stereo_total[1] + d.stereo_total[2] + d.stereo_total[3];
    if (sum > 0) {
        average = double(kbps_sum) / double(sum);
        // Mono is a share of all frames, while LR and MS are shares of the stereo frames alone, so
        // the three need not add up to 100.
        mono = double(sum - stereo) * 100.0 / double(sum);
    }
    if (stereo > 0) {
        lr = double(d.stereo_total[0]) * 100.0 / double(stereo);
        ms = double(d.stereo_total[2]) * 100.0 / double(stereo);
        is = 0;
    }
    if (d.block_total[5] > 0) {
        const double total = d.block_total[5];
        long_b = d.block_total[0] * 100.0 / total;
        switch_b = (double(d.block_total[1]) + d.block_total[3]) * 100.0 / total;
        short_b = d.block_total[2] * 100.0 / total;
        mixed_b = d.block_total[4] * 100.0 / total;
    }

    // Time line.
    const long long b = d.frames_done;
    // At least 1 and never below the frames done, so it can serve as divisor and the remaining
    // time is not negative.
    const long long a = std::max<long long>(std::max<long long>(d.total_frames_estimate, b), 1);
    double remaining = 0;
    if (d.output_rate > 0) remaining = double(a - b) * d.samples_per_frame / d.output_rate;
    const long long secs = remaining > 0 ? (long long)remaining : 0;
    char timetext[48];
    if (secs / 3600 == 0)
        std::snprintf(timetext, sizeof timetext, "%02d:%02d", int(secs / 60), int(secs % 60));
    else
        std::snprintf(timetext, sizeof timetext, "%*d:%02d:%02d", 2, int(secs / 3600), int((secs / 60) % 60),
                      int(secs % 60));
    const int e = int(std::strlen(timetext)) + 1;
    // The time text slides right along a row of dashes. With 500 of 1000 frames and "00:13", e is
    // 6, n is 37 and g is 74: 37 dashes, the text, 37 more dashes. When n reaches g, dashes
    // replace the text and the row is solid.
    const int n = int(std::clamp<long long>((a + b * (kWidth - e) - 1) / a, 0, kWidth));
    const int g = int(std::clamp<long long>((a * (kWidth + 1 - e) - 1) / a, n, kWidth));
    std::string dashes_for_text(size_t(e - 1), '-');
    std::fprintf(f, "\n%.*s%s%.*s%*s", n, g_hist.fill[3].c_str(), n == g ? dashes_for_text.c_str() : timetext,
                 g - n, g_hist.fill[3].c_str(), std::max(0, kWidth - g - (e - 1)), "");
    ++g_hist.lines;

    // Table of shares.
    struct Share {
        const char* title;
        double value;
    };
    const Share stereo_shares[] = {{"  mono", mono}, {"   IS ", is}, {"   LR ", lr}, {"   MS ", ms}};
    const Share block_shares[] = {{" long ", long_b}, {"switch", switch_b}, {" short", short_b}, {" mixed", mixed_b}};
    std::string titles = "   kbps     ";
    std::string values = format("  %5.1f     ", average);
    // Each title and its value are both six characters wide, so columns stay aligned when zero
    // shares are left out.
    for (const Share& s : stereo_shares)
        if (s.value > 0) {
            titles += s.title;
            values += format(" %5.1f", s.value);
        }
    titles += " %    ";
    values += "      ";
    for (const Share& s : block_shares)
        if (s.value > 0) {
            titles += s.title;
            values += format(" %5.1f", s.value);
        }
    titles += " %";
    std::fputc('\n', f);
    print_padded(f, titles);
    std::fputc('\n', f);
    print_padded(f, values);
    g_hist.lines += 2;

    // Returning to column 0 lets the jump back land at the start of the status line.
    std::fprintf(f, "\r");
    std::fflush(f);
}

void histogram_display(EncoderParams& gfp) {
    HistogramData d;
    enc_get_bitrate_table(gfp, d.bitrate_kbps);
    enc_get_bitrate_histogram(gfp, d.count);
    int stereo[14][4] = {};
    enc_get_bitrate_stereo_histogram(gfp, stereo);
    // Index 0 is the LR count, the same position used for the overall stereo shares.
    for (int i = 0; i < 14; ++i) d.lr_count[i] = stereo[i][0];
    enc_get_stereo_histogram(gfp, d.stereo_total);
    enc_get_block_histogram(gfp, d.block_total);
    d.frames_done = enc_get_frames_encoded(gfp);
    d.total_frames_estimate = enc_get_total_frames_estimate(gfp);
    d.samples_per_frame = enc_get_samples_per_frame(gfp);
    d.output_rate = gfp.output_rate;
    histogram_display_data(d);
}

// Clearing the count makes a second call harmless; without that the cursor would climb into
// earlier output.
void histogram_jump_back() {
    std::FILE* f = hist_out();
    for (int i = 0; i < g_hist.lines; ++i) std::fputs(g_hist.cursor_up, f);
    g_hist.lines = 0;
}

void histogram_flush() { std::fflush(hist_out()); }

}  // namespace tuvo::fe
