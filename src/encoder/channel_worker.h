// A thread of the encoder's own for the rate loops: while the calling thread
// searches one channel of a granule, it searches the other.
#pragma once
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

// Starts task(arg) on the worker and returns; one task at a time.
void channel_worker_post(ChannelWorker& w, void (*task)(void*), void* arg);
// Returns once the task posted last has finished.
void channel_worker_wait(ChannelWorker& w);

// Runs per_channel(1) on the worker (when there is one) while per_channel(0)
// runs on the calling thread, and returns once both are done. Without a
// worker, channel 0 runs first.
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
    struct Join {
        ChannelWorker& w;
        ~Join() { channel_worker_wait(w); }
    } join{*w};
    per_channel(0);
}

}  // namespace tuvo::enc
