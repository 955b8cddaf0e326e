// A thread of the encoder's own for the rate loops: while the calling thread
// searches one channel of a granule, it searches the other.
#pragma once
#include <exception>
#include <memory>

namespace tuvo::enc {

struct ChannelWorker;

// The worker of one encoder (a QuantState member): started on first use,
// stopped and joined when its owner is destroyed.
class ChannelWorkerHandle {
public:
    // The worker; null when no thread can be started (then the loops run in line).
    ChannelWorker* get();

private:
    struct Stop {
        void operator()(ChannelWorker* w) const;
    };
    std::unique_ptr<ChannelWorker, Stop> worker_;
    bool unavailable_ = false;
};

// Hands task(arg) to the worker and returns; one task at a time.
void channel_worker_post(ChannelWorker& w, void (*task)(void*), void* arg);
// Returns once the task posted last is done: by the worker, or here when the
// worker has not started it yet (run_here false: then it is dropped).
void channel_worker_finish(ChannelWorker& w, bool run_here);

// Runs per_channel(0) on the calling thread and per_channel(1) on the worker
// (when there is one, and it starts before the caller's share is done; else
// after it on the calling thread), and returns once both are done.
template <class PerChannel>
void for_both_channels(ChannelWorker* w, PerChannel&& per_channel) {
    if (w == nullptr) {
        per_channel(0);
        per_channel(1);
        return;
    }
    auto second = [&per_channel] { per_channel(1); };
    channel_worker_post(
        *w, [](void* f) { (*static_cast<decltype(second)*>(f))(); }, &second);
    // The task reads the caller's frame: it must end before the frame does, also on a throw.
    struct Finish {
        ChannelWorker& w;
        int exceptions = std::uncaught_exceptions();
        ~Finish() { channel_worker_finish(w, std::uncaught_exceptions() == exceptions); }
    } finish{*w};
    per_channel(0);
}

}  // namespace tuvo::enc
