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

// How long a side spins before it sleeps. A granule-channel's search takes
// 30-100 us, and waking a sleeping thread costs the waker about 10 us and the
// sleeper up to a search's time on a loaded machine; between two frames the
// calling thread formats one and, without the analysis thread, analyses the
// next: a few hundred. Past the spin both sides sleep, so an idle encoder
// burns no processor. (60 us spin: no gain; 250 us to 1 ms: about the same.)
constexpr auto kSpin = std::chrono::microseconds(500);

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

void publish(std::atomic<uint32_t>& counter, uint32_t value, const std::atomic<bool>& sleeping) {
    counter.store(value);
    if (sleeping.load()) counter.notify_one();
}

}  // namespace

// Task k (counting from 1) is posted when `posted` reaches k and belongs to
// the side that moves `claimed` from k - 1 to k: the worker, or the owner once
// its own share is done and the worker has not started (a late wake-up then
// costs nothing but the wake-up).
struct ChannelWorker {
    void run() {
        for (uint32_t seen = 0;;) {
            await_change(posted, seen, worker_sleeps);
            seen = posted.load(std::memory_order_acquire);
            if (!claim(seen)) continue;
            if (task == nullptr) return;
            task(arg);
            publish(finished, seen, owner_sleeps);
        }
    }

    bool claim(uint32_t k) {
        uint32_t before = k - 1;
        return claimed.compare_exchange_strong(before, k, std::memory_order_acq_rel);
    }

    std::atomic<uint32_t> posted{0};
    std::atomic<uint32_t> claimed{0};
    std::atomic<uint32_t> finished{0};  // the last task the worker ran
    std::atomic<bool> worker_sleeps{false};
    std::atomic<bool> owner_sleeps{false};
    void (*task)(void*) = nullptr;  // null: stop
    void* arg = nullptr;
    std::thread thread;
};

void channel_worker_post(ChannelWorker& w, void (*task)(void*), void* arg) {
    w.task = task;
    w.arg = arg;
    publish(w.posted, w.posted.load(std::memory_order_relaxed) + 1, w.worker_sleeps);
}

void channel_worker_finish(ChannelWorker& w, bool run_here) {
    const uint32_t k = w.posted.load(std::memory_order_relaxed);
    if (w.claim(k)) {
        if (run_here) w.task(w.arg);
        return;
    }
    for (uint32_t f; (f = w.finished.load(std::memory_order_acquire)) != k;)
        await_change(w.finished, f, w.owner_sleeps);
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
