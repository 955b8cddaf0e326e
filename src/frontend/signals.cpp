#include "frontend/signals.h"

#include <signal.h>

#include <atomic>

namespace tuvo::fe {

namespace {

// Read by the encode loops of every worker thread; lock-free, so the handler may store it.
std::atomic<int> g_stop{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void record_stop(int signal_number) { g_stop.store(signal_number, std::memory_order_relaxed); }

void install(int signal_number) {
    // A signal the program was started to ignore (a background job) stays ignored.
    struct sigaction old{};
    if (sigaction(signal_number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
    struct sigaction action{};
    action.sa_handler = record_stop;
    sigemptyset(&action.sa_mask);
    // Reads and writes carry on; the default action comes back for a second signal.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    sigaction(signal_number, &action, nullptr);
}

}  // namespace

void catch_stop_signals() {
    install(SIGINT);
    install(SIGTERM);
}

int stop_signal() { return g_stop.load(std::memory_order_relaxed); }

void clear_stop_signal() { g_stop.store(0, std::memory_order_relaxed); }

}  // namespace tuvo::fe
