// One encode through the library API, fed step by step so several can run
// interleaved: settings from a callback, input from a StereoPcm, output kept
// per file (a gapless sequence gives one file per part), the info tag written
// over each finished file as the front end does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "support/signals.h"
#include "tuvo/encoder.h"

namespace tuvo::test {

inline void quiet_report(const char*, std::va_list) {}

enum class Feed { int16, interleaved, floats };

struct EncodeSetup {
    int channels = 2;
    int input_rate = 44100;
    std::function<void(EncoderParams&)> settings;
    std::vector<int> part_ends;  // gapless: input frame where each part but the last ends
    Feed feed = Feed::int16;
    int chunk = 1152;  // samples per channel per encode call
    // Output buffer of the encode calls (0 = ample); a call that gets -1 is
    // repeated with an ample one, as the API asks.
    int buffer_limit = 0;
    // Off: the info tag's place stays as the encoder leaves it (zeros), as a
    // library user who writes no file sees it.
    bool write_info_tag = true;
};

struct EncodeOutcome {
    std::vector<std::vector<uint8_t>> files;
    std::vector<int> pending_at_part_end;  // enc_get_pending_bytes after each part's flush
    float peak = 0;
    int radio_gain = 0;
    int audiophile_gain = 0;
};

class EncodeJob {
public:
    EncodeJob(const EncodeSetup& setup, const StereoPcm& pcm) : setup_(setup), pcm_(pcm) {
        g_ = enc_create();
        EXPECT_NE(g_, nullptr);
        enc_set_report_message(*g_, quiet_report);
        enc_set_report_debug(*g_, quiet_report);
        enc_set_report_error(*g_, quiet_report);
        enc_set_channel_count(*g_, setup.channels);
        enc_set_input_rate(*g_, setup.input_rate);
        enc_set_sample_count(*g_, uint32_t(pcm.frames()));
        if (setup.settings) setup.settings(*g_);
        if (!setup.part_ends.empty()) enc_set_gapless_count(*g_, int(setup.part_ends.size()) + 1);
        init_status_ = enc_init_params(*g_);
        EXPECT_EQ(init_status_, 0);
        out_.files.emplace_back();
    }
    ~EncodeJob() {
        if (g_ != nullptr) enc_close(*g_);
    }
    EncodeJob(const EncodeJob&) = delete;
    EncodeJob& operator=(const EncodeJob&) = delete;

    // False when the settings were refused: there is nothing to encode with.
    bool ready() const { return g_ != nullptr && init_status_ == 0; }

    // Feeds the next chunk, or ends the current part; false once everything is out.
    bool step() {
        if (done_ || !ready()) return false;
        const int part_end = part_ < setup_.part_ends.size() ? setup_.part_ends[part_] : pcm_.frames();
        if (fed_ < part_end) {
            const int k = std::min(setup_.chunk, part_end - fed_);
            int got = encode_chunk(fed_, k, setup_.buffer_limit);
            if (got == -1 && setup_.buffer_limit != 0) got = encode_chunk(fed_, k, 0);
            take(got);
            fed_ += k;
            return true;
        }
        if (part_ < setup_.part_ends.size()) {
            take(enc_encode_flush_nogap(*g_, buf_.data(), int(buf_.size())));
            out_.pending_at_part_end.push_back(enc_get_pending_bytes(*g_));
            finish_file();
            ++part_;
            enc_set_gapless_index(*g_, int(part_));
            enc_init_bitstream(*g_);
            out_.files.emplace_back();
            return true;
        }
        take(enc_encode_flush(*g_, buf_.data(), int(buf_.size())));
        finish_file();
        out_.peak = enc_get_peak_sample(*g_);
        out_.radio_gain = enc_get_radio_gain(*g_);
        out_.audiophile_gain = enc_get_audiophile_gain(*g_);
        done_ = true;
        return false;
    }

    const EncodeOutcome& run() {
        while (step()) {
        }
        return out_;
    }
    const EncodeOutcome& outcome() const { return out_; }
    EncoderParams& params() { return *g_; }

private:
    int encode_chunk(int from, int k, int limit) {
        const int16_t* l = pcm_.left.data() + from;
        const int16_t* r = pcm_.right.data() + from;
        uint8_t* out = buf_.data();
        const int size = limit != 0 ? limit : int(buf_.size());
        switch (setup_.feed) {
            case Feed::interleaved: {
                std::vector<int16_t> both(2 * size_t(k));
                for (int i = 0; i < k; ++i) {
                    both[2 * size_t(i)] = l[i];
                    both[2 * size_t(i) + 1] = r[i];
                }
                return enc_encode_buffer_interleaved(*g_, both.data(), k, out, size);
            }
            case Feed::floats: {
                std::vector<float> fl(l, l + k), fr(r, r + k);
                return enc_encode_buffer_float(*g_, fl.data(), fr.data(), k, out, size);
            }
            case Feed::int16:
                break;
        }
        return enc_encode_buffer(*g_, l, r, k, out, size);
    }

    void take(int bytes) {
        EXPECT_GE(bytes, 0);
        if (bytes > 0) out_.files.back().insert(out_.files.back().end(), buf_.begin(), buf_.begin() + bytes);
    }

    // The info tag goes over the reserved first frame of the finished file.
    void finish_file() {
        if (!setup_.write_info_tag || !enc_get_info_tag_enabled(*g_)) return;
        std::vector<uint8_t>& bytes = out_.files.back();
        std::FILE* f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        enc_write_info_tag(*g_, f);
        std::fflush(f);
        ASSERT_EQ(std::fseek(f, 0, SEEK_END), 0);
        bytes.resize(size_t(std::ftell(f)));
        std::rewind(f);
        ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
        std::fclose(f);
    }

    EncodeSetup setup_;
    const StereoPcm& pcm_;
    EncoderParams* g_ = nullptr;
    int init_status_ = -1;
    EncodeOutcome out_;
    std::vector<uint8_t> buf_ = std::vector<uint8_t>(1 << 17);
    int fed_ = 0;
    size_t part_ = 0;
    bool done_ = false;
};

}  // namespace tuvo::test
