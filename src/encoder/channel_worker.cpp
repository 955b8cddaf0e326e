// The rate loops' worker thread.
#include "channel_worker.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <new>
#include <system_error>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tuvo::enc {

namespace {

// A granule-channel's search takes 30-100 us, so the other side usually
// arrives within that: a short spin saves the sleep and wake-up (which on a
// loaded machine can cost as much as the search). Past it both sides sleep,
// so an idle encoder burns no processor.
constexpr auto kSpin = std::chrono::microseconds(60);

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// Waits until `counter` leaves `seen`. `sleeping` tells the other side to notify.
void await_change(const std::atomic<uint32_t>& counter, uint32_t seen, std::atomic<bool>& sleeping) {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (int n = 1; counter.load(std::memory_order_acquire) == seen; ++n) {
        if (n % 64 == 0 && std::chrono::steady_clock::now() > until) {
            // Seen by the other side's check after its store, or this load sees the store.
            sleeping.store(true);
            while (counter.load() == seen) counter.wait(seen);
            sleeping.store(false, std::memory_order_relaxed);
            return;
        }
        relax();
    }
}

void advance(std::atomic<uint32_t>& counter, const std::atomic<bool>& sleeping) {
    counter.fetch_add(1);
    if (sleeping.load()) counter.notify_one();
}

}  // namespace

struct ChannelWorker {
    void run() {
        for (uint32_t done = 0;; ++done) {
            await_change(posted, done, worker_sleeps);
            if (task == nullptr) return;
            task(arg);
            advance(finished, owner_sleeps);
        }
    }

    std::atomic<uint32_t> posted{0};    // tasks handed over (the owner counts)
    std::atomic<uint32_t> finished{0};  // tasks done (the thread counts)
    std::atomic<bool> worker_sleeps{false};
    std::atomic<bool> owner_sleeps{false};
    void (*task)(void*) = nullptr;  // null: stop
    void* arg = nullptr;
    std::thread thread;
};

void channel_worker_post(ChannelWorker& w, void (*task)(void*), void* arg) {
    w.task = task;
    w.arg = arg;
    advance(w.posted, w.worker_sleeps);
}

void channel_worker_wait(ChannelWorker& w) {
    // One task at a time: until it ends, finished is one behind posted.
    await_change(w.finished, w.posted.load(std::memory_order_relaxed) - 1, w.owner_sleeps);
}

void ChannelWorkerHandle::Stop::operator()(ChannelWorker* w) const {
    channel_worker_post(*w, nullptr, nullptr);
    w->thread.join();
    delete w;
}

ChannelWorker* ChannelWorkerHandle::get() {
    if (worker_ || unavailable_) return worker_.get();
    std::unique_ptr<ChannelWorker> w(new (std::nothrow) ChannelWorker);
    if (w) {
        try {
            w->thread = std::thread([p = w.get()] { p->run(); });
            worker_.reset(w.release());
        } catch (const std::system_error&) {}
    }
    unavailable_ = worker_ == nullptr;
    return worker_.get();
}

}  // namespace tuvo::enc
