// Status line, decode frame line and bitrate histogram, drawn into a
// captured stream with fake clocks.
#include "frontend/progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace tuvo::fe;

namespace {

double g_fake_wall = 0;
double g_fake_cpu = 0;
double fake_wall() { return g_fake_wall; }
double fake_cpu() { return g_fake_cpu; }

// Captures what the display writes.
class Screen {
public:
    Screen() : f_(std::tmpfile()) { progress_set_stream(f_); }
    ~Screen() {
        progress_set_stream(nullptr);
        std::fclose(f_);
    }
    std::string take() {
        std::fflush(f_);
        const long end = std::ftell(f_);
        std::string s(size_t(end - pos_), '\0');
        std::fseek(f_, pos_, SEEK_SET);
        if (!s.empty()) s.resize(std::fread(s.data(), 1, s.size(), f_));
        pos_ = end;
        std::fseek(f_, 0, SEEK_END);
        return s;
    }

private:
    std::FILE* f_;
    long pos_ = 0;
};

const int kMpeg1Rates[14] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};

std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i)
        if (i == s.size() || s[i] == '\n') {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    return out;
}

// The display's clocks are the fake ones, from `wall` and `cpu` seconds, while it lives.
struct FakeClocks {
    FakeClocks(double wall, double cpu) {
        progress_set_clocks(fake_wall, fake_cpu);
        g_fake_wall = wall;
        g_fake_cpu = cpu;
    }
    ~FakeClocks() { progress_set_clocks(nullptr, nullptr); }
};

// The column header and the empty line under it.
const std::string kHeader =
    "\r    Frame          |  CPU time/estim | REAL time/estim | play/CPU |    ETA \n"
    "     0/       ( 0%)|    0:00/     :  |    0:00/     :  |         x|     :  \r";

}  // namespace

TEST(ProgressLine, HeaderOnceThenZeroLine) {
    Screen screen;
    const FakeClocks clocks(1000, 5);
    progress_line(44100, 0, 100, 1152);
    EXPECT_EQ(screen.take(), kHeader);
    progress_line(44100, 0, 100, 1152);
    EXPECT_EQ(screen.take(), "\r     0/100    ( 0%)|    0:00/    0:00|    0:00/    0:00|   0.0000x|    0:00 ");
}

TEST(ProgressLine, EstimatesSpeedAndTimeFormats) {
    Screen screen;
    const FakeClocks clocks(1000, 5);
    progress_line(44100, 0, 200, 1152);  // header
    screen.take();
    struct Case {
        int frame, total;
        double wall, cpu;  // elapsed since frame 0
        const char* expect;
    };
    const Case cases[] = {
        // 50 of 200 frames: CPU 2 s (estimate 8 s), wall 3 s (estimate 12 s, 9 s left),
        // speed 1152 * 50 / (44100 * 2) = 0.6531
        {50, 200, 3, 2, "\r    50/200    (25%)|    0:02/    0:08|    0:03/    0:12|   0.6531x|    0:09 "},
        // faster than real time: the %#9.5g form
        {100, 200, 4, 0.1, "\r   100/200    (50%)|    0:00/    0:00|    0:04/    0:08|   26.122x|    0:04 "},
        // an estimate below the frames done is raised to them: 100%
        {300, 200, 10, 5, "\r   300/300   (100%)|    0:05/    0:05|    0:10/    0:10|   1.5673x|    0:00 "},
    };
    double wall0 = 1000, cpu0 = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        g_fake_wall = wall0;
        g_fake_cpu = cpu0;
        progress_line(44100, 0, c.total, 1152);  // restart the clocks
        screen.take();
        g_fake_wall = wall0 + c.wall;
        g_fake_cpu = cpu0 + c.cpu;
        progress_line(44100, c.frame, c.total, 1152);
        EXPECT_EQ(screen.take(), c.expect);
    }
}

// Encoding in parts, the first look at the frames done may come after some:
// the clocks start there (not at 0 s, which showed ~500000 h for the whole
// run), under the column header.
TEST(ProgressLine, AFirstCallPastFrameZeroStartsTheClocks) {
    Screen screen;
    const FakeClocks clocks(1000, 5);
    progress_line(44100, 5, 100, 1152);
    EXPECT_EQ(screen.take(),
              kHeader + "\r     5/100    ( 5%)|    0:00/    0:00|    0:00/    0:00|   0.0000x|    0:00 ");
    g_fake_wall = 1004;
    g_fake_cpu = 7;
    progress_line(44100, 50, 100, 1152);
    EXPECT_EQ(screen.take(), "\r    50/100    (50%)|    0:02/    0:04|    0:04/    0:08|   0.6531x|    0:04 ");
}

TEST(ProgressLine, LongTimes) {
    Screen screen;
    const FakeClocks clocks(0, 0);
    progress_line(44100, 0, 10, 1152);
    screen.take();
    g_fake_wall = 3725;     // 1:02:05
    g_fake_cpu = 360000;    // 100 h
    progress_line(44100, 10, 10, 1152);
    EXPECT_EQ(screen.take(), "\r    10/10    (100%)|   100 h/   100 h| 1:02:05/ 1:02:05|   0.0000x|    0:00 ");
}

TEST(ProgressLine, FinishEndsTheLine) {
    Screen screen;
    progress_finish();
    EXPECT_EQ(screen.take(), "\n");
}

TEST(DecodeProgress, StereoModeIndicators) {
    struct Case {
        int mode;
        int before, now;
        const char* tail;  // "  %s  %c" for joint stereo, nine spaces otherwise
    };
    const Case cases[] = {
        {1, 2, 2, "   MS    "}, {1, 0, 2, "  LMSR   "}, {1, 0, 0, "  L  R   "}, {1, 2, 0, "  LMSR   "},
        {1, 3, 3, "   MS   I"}, {1, 2, 3, "   MS   i"}, {1, 1, 0, "  L  R  i"}, {0, 2, 2, "         "},
        {3, 0, 0, "         "},
    };
    Screen screen;
    for (const Case& c : cases) {
        MpegInput in;
        in.bitrate = 128;
        in.mode = c.mode;
        in.mode_extension = c.now;
        in.shown_mode_extension = c.before;
        decode_progress_line(in, 12, 345);
        EXPECT_EQ(screen.take(), std::string("\rFrame#    12/345    128 kbps") + c.tail + "        \b\b\b\b\b\b\b\b")
            << c.mode << " " << c.before << " " << c.now;
        EXPECT_EQ(in.shown_mode_extension, c.mode == 1 ? c.now : 0);
    }
}

// A 13-hour stream passes 2^31 samples; a stream without an info tag has no total.
TEST(DecodeProgress, CountsPastTwoToThe31SamplesAndUnknownTotals) {
    struct Case {
        int64_t done, total;
        const char* head;
    };
    const Case cases[] = {
        {1950002, 1950002, "\rFrame#1950002/1950002 192 kbps"},
        {3000000000LL, 4000000000LL, "\rFrame#3000000000/4000000000 192 kbps"},
        {1, -1, "\rFrame#     1/?      192 kbps"},
        {2000000, -1, "\rFrame#2000000/?      192 kbps"},
    };
    Screen screen;
    for (const Case& c : cases) {
        MpegInput in;
        in.bitrate = 192;
        in.mode = 3;
        decode_progress_line(in, c.done, c.total);
        EXPECT_EQ(screen.take(), std::string(c.head) + "                 \b\b\b\b\b\b\b\b") << c.done;
    }
}

// A CBR encode: one used row, drawn because the range covers it.
TEST(Histogram, CbrDrawsItsOneRow) {
    Screen screen;
    ASSERT_EQ(histogram_init_table(kMpeg1Rates, 128, 128), 0);
    HistogramData d;
    std::copy(std::begin(kMpeg1Rates), std::end(kMpeg1Rates), d.bitrate_kbps);
    d.count[8] = 100;
    d.lr_count[8] = 40;
    d.stereo_total[0] = 40;
    d.stereo_total[2] = 60;
    d.block_total[0] = 380;
    d.block_total[1] = 5;
    d.block_total[2] = 10;
    d.block_total[3] = 5;
    d.block_total[5] = 400;
    d.frames_done = 100;
    d.total_frames_estimate = 100;
    histogram_display_data(d);
    const auto lines = lines_of(screen.take());
    ASSERT_EQ(lines.size(), 5u);  // the progress line's rest, the row, time and two table lines
    EXPECT_EQ(lines[0], "");
    // w = 3 digits, d = 11: bars of 69 columns; L = 28, B = 69
    EXPECT_EQ(lines[1], "128 [100] " + std::string(28, '%') + std::string(41, '*'));
    EXPECT_EQ(lines[2], std::string(80 - 6, '-') + std::string(5, '-') + " ");  // done: the time text becomes dashes
    const std::string titles = std::string("   kbps     ") + "   LR " + "   MS " + " %    " + " long " + "switch" +
                               " short" + " %";
    EXPECT_EQ(lines[3], titles + std::string(80 - titles.size(), ' '));
    const std::string values = std::string("  128.0     ") + "  40.0" + "  60.0" + "      " + "  95.0" + "   2.5" + "   2.5";
    EXPECT_EQ(lines[4], values + std::string(80 - values.size() - 1, ' ') + " \r");
    // Jumping back climbs over the four lines drawn.
    histogram_jump_back();
    EXPECT_EQ(screen.take(), "\033[A\033[A\033[A\033[A");
    histogram_jump_back();
    EXPECT_EQ(screen.take(), "");
}

// CBR without -b: no range at all, and its one row is still drawn.
TEST(Histogram, CbrRowWithoutARange) {
    Screen screen;
    ASSERT_EQ(histogram_init_table(kMpeg1Rates, 0, 0), 0);  // not in the table: no range
    HistogramData d;
    std::copy(std::begin(kMpeg1Rates), std::end(kMpeg1Rates), d.bitrate_kbps);
    d.count[8] = 10;
    d.frames_done = 10;
    d.total_frames_estimate = 20;
    histogram_display_data(d);
    const auto lines = lines_of(screen.take());
    ASSERT_EQ(lines.size(), 5u);  // the row, time and table lines
    EXPECT_EQ(lines[1], "128 [10] " + std::string(70, '*'));
}

TEST(Histogram, VbrRangeDrawsEveryRowAndMonoShare) {
    Screen screen;
    ASSERT_EQ(histogram_init_table(kMpeg1Rates, 32, 320), 0);
    HistogramData d;
    std::copy(std::begin(kMpeg1Rates), std::end(kMpeg1Rates), d.bitrate_kbps);
    d.count[4] = 5;   // 64 kbps
    d.count[10] = 15; // 192 kbps
    d.frames_done = 20;
    d.total_frames_estimate = 40;
    d.samples_per_frame = 1152;
    d.output_rate = 44100;
    histogram_display_data(d);
    const auto lines = lines_of(screen.take());
    ASSERT_EQ(lines.size(), 1u + 14u + 3u);
    for (int i = 0; i < 14; ++i) {
        char kbps[8];
        std::snprintf(kbps, sizeof kbps, "%3d", kMpeg1Rates[i]);
        EXPECT_EQ(lines[size_t(1 + i)].substr(0, 3), kbps);
        EXPECT_EQ(lines[size_t(1 + i)].size(), 79u);
    }
    // w = 2, d = 10: 70 columns; 64 kbps: B = (15 + 5 * 70 - 1) / 15 = 24 stars
    EXPECT_EQ(lines[5], " 64 [ 5] " + std::string(24, '*') + std::string(46, ' '));
    EXPECT_EQ(lines[1], " 32 [ 0] " + std::string(70, ' '));
    // 20 of 40 frames left: 20 * 1152 / 44100 = 0.52 s -> "00:00"; e = 6,
    // n = (40 + 20 * 74 - 1) / 40 = 37 dashes, then the text, then 80 - 6 - 37 dashes, a space
    EXPECT_EQ(lines[15], std::string(37, '-') + "00:00" + std::string(37, '-') + " ");
    // No stereo frames: only the mono share, 100 %.
    EXPECT_EQ(lines[16].substr(0, 24), "   kbps       mono %    ");
    EXPECT_EQ(lines[17].substr(0, 24), "  160.0      100.0      ");
}

TEST(Histogram, TimeLineWithHours) {
    Screen screen;
    ASSERT_EQ(histogram_init_table(kMpeg1Rates, 0, 0), 0);
    HistogramData d;
    std::copy(std::begin(kMpeg1Rates), std::end(kMpeg1Rates), d.bitrate_kbps);
    d.frames_done = 0;
    d.total_frames_estimate = 200000;  // 200000 * 1152 / 44100 = 5224 s = 1:27:04
    histogram_display_data(d);
    const auto lines = lines_of(screen.take());
    ASSERT_GE(lines.size(), 2u);
    // e = 9: n = (200000 - 1) / 200000 = 0 dashes before the text
    EXPECT_EQ(lines[1], " 1:27:04" + std::string(80 - 9, '-') + " ");
}

TEST(Histogram, InitFindsTheFirstMatchingIndex) {
    const int table[14] = {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    Screen screen;
    EXPECT_EQ(histogram_init_table(table, 8, 160), 0);
    HistogramData d;
    std::copy(std::begin(table), std::end(table), d.bitrate_kbps);
    histogram_display_data(d);
    EXPECT_EQ(lines_of(screen.take()).size(), 1u + 14u + 3u);
    EXPECT_EQ(histogram_init_table(table, 64, 64), 0);
    histogram_display_data(d);
    const auto lines = lines_of(screen.take());
    ASSERT_EQ(lines.size(), 1u + 1u + 3u);
    EXPECT_EQ(lines[1].substr(0, 3), " 64");
}
