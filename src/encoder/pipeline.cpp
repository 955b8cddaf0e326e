// The frame pipeline (see pipeline.h).
#include "pipeline.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "config.h"
#include "input.h"
#include "state.h"

namespace tuvo::enc {

namespace {

// Samples per channel a frame's analysis reads from the start of the analysis buffer.
constexpr int kFrameInput = kMaxFrameSamples + kAnalysisLookahead;

struct FrameWork {
    std::array<std::array<float, kFrameInput>, 2> input;
    FrameAhead ahead;
};

}  // namespace

// A ring of frame records. The caller fills the record after the last one
// handed over (submitted), the thread analyses them in order (analysed), the
// caller codes them in order (coded) and reuses a record once it is coded. The
// counters change under the mutex, which hands each record over; the
// analysis touches only the analysis stage's records of the state. The thread
// sleeps until kWakeAt frames wait (or the caller waits for one), so it is
// woken about once in kWakeAt frames; the frames analysed beyond those cover
// the delay of a wake-up on a busy machine.
class AnalysisWorker {
public:
    static constexpr int kDepth = 16;
    static constexpr int kWakeAt = 8;

    explicit AnalysisWorker(EncoderState& st) : st_(st) {}

    bool start() {
        try {
            slots_.resize(kDepth);
            thread_ = std::thread([this] { run(); });
        } catch (...) {
            return false;
        }
        return true;
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        have_work_.notify_one();
        thread_.join();
    }

    int in_flight() const { return submitted_ - coded_; }
    bool full() const { return in_flight() == kDepth; }

    void submit(const EncoderParams& gfp, const float* left, const float* right) {
        FrameWork& w = slots_[submitted_ % kDepth];
        const int n = st_.cfg.samples_per_frame + kAnalysisLookahead;
        std::copy_n(left, n, w.input[0].data());
        if (st_.cfg.coded_channels == 2) std::copy_n(right, n, w.input[1].data());
        w.ahead.model = analysis_config(gfp, st_);
        std::lock_guard<std::mutex> lock(mutex_);
        ++submitted_;
        if (thread_sleeps_ && submitted_ - analysed_ >= kWakeAt) have_work_.notify_one();
    }

    // The oldest frame not coded yet, once analysed.
    const FrameAhead& oldest() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (analysed_ == coded_) {
            if (thread_sleeps_) have_work_.notify_one();
            caller_waits_ = true;
            analysed_one_.wait(lock, [this] { return analysed_ > coded_; });
            caller_waits_ = false;
        }
        return slots_[coded_ % kDepth].ahead;
    }
    void coded_oldest() { ++coded_; }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (analysed_ == submitted_ && !stopping_) {
                thread_sleeps_ = true;
                have_work_.wait(lock, [this] { return analysed_ < submitted_ || stopping_; });
                thread_sleeps_ = false;
            }
            if (stopping_) return;
            FrameWork& w = slots_[analysed_ % kDepth];
            lock.unlock();
            const bool stereo = st_.cfg.coded_channels == 2;
            analyse_frame(st_, w.input[0].data(), stereo ? w.input[1].data() : w.input[0].data(), w.ahead);
            lock.lock();
            ++analysed_;
            if (caller_waits_) analysed_one_.notify_one();
        }
    }

    EncoderState& st_;
    std::vector<FrameWork> slots_;
    int submitted_ = 0;  // written by the caller
    int analysed_ = 0;   // written by the thread
    int coded_ = 0;      // caller only
    bool stopping_ = false;
    bool thread_sleeps_ = false;
    bool caller_waits_ = false;
    std::mutex mutex_;
    std::condition_variable have_work_, analysed_one_;
    std::thread thread_;
};

PipelineState::PipelineState() = default;

PipelineState::~PipelineState() {
    if (worker) worker->stop();
}

void pipeline_start(EncoderState& st) {
    pipeline_stop(st);
    const EncoderConfig& cfg = st.cfg;
    // The Veltro model reads the reservoir and the loops' state in every step.
    if (cfg.threads < 2 || (cfg.psymodel_in_use && cfg.psy_model_kind != 2)) return;
    std::unique_ptr<AnalysisWorker> worker(new (std::nothrow) AnalysisWorker(st));
    if (!worker || !worker->start()) return;
    st.pipe.worker = std::move(worker);
}

void pipeline_stop(EncoderState& st) {
    if (st.pipe.worker) st.pipe.worker->stop();
    st.pipe.worker.reset();
}

namespace {

// Codes the oldest frame into out at `written`; false on a coding error (in r).
bool code_oldest(EncoderParams& gfp, EncoderState& st, uint8_t* out, int out_size, int& written, int& r) {
    AnalysisWorker& w = *st.pipe.worker;
    r = code_frame(gfp, st, w.oldest(), out + written, remaining_capacity(out_size, written));
    w.coded_oldest();
    // A full buffer leaves the frame's bytes in the bit buffer for the next call.
    if (r < 0 && r != kEncBufferTooSmall) return false;
    if (r > 0) written += r;
    return true;
}

}  // namespace

int pipeline_frame(EncoderParams& gfp, EncoderState& st, const float* left, const float* right, uint8_t* out,
                   int out_size) {
    if (!st.pipe.worker) return encode_frame(gfp, left, right, out, out_size);
    AnalysisWorker& w = *st.pipe.worker;
    int written = 0, r = 0;
    if (w.full() && !code_oldest(gfp, st, out, out_size, written, r)) return r;
    // A frame is coded only when its record is needed again: the thread then
    // has the most frames to work on between wake-ups.
    w.submit(gfp, left, right);
    return written;
}

int pipeline_drain(EncoderParams& gfp, EncoderState& st, uint8_t* out, int out_size) {
    if (!st.pipe.worker || st.pipe.worker->in_flight() == 0) return 0;
    int written = copy_out(gfp, st, out, out_size, gfp.frames_encoded > 0 ? 1 : 0);
    if (written < 0) return written;
    int r = 0;
    while (st.pipe.worker->in_flight() > 0)
        if (!code_oldest(gfp, st, out, out_size, written, r)) return r;
    return written;
}

}  // namespace tuvo::enc
