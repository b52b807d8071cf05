#include "interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>

namespace interruption {

namespace {

// A handler may touch only lock-free atomics; the run's threads read the flag without a lock.
static_assert(ATOMIC_INT_LOCK_FREE == 2, "the stop flag must be lock-free");
std::atomic<int> caught{0};

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kSignalCount = sizeof kStopSignals / sizeof kStopSignals[0];
// Set before the handler is installed, only read afterwards.
bool handled[kSignalCount] = {};

// Only the signals this module took over: one ignored from the start stays ignored.
void restoreDefaults() {
    struct sigaction standard = {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    for (int i = 0; i < kSignalCount; ++i)
        if (handled[i]) sigaction(kStopSignals[i], &standard, nullptr);
}

extern "C" void onStopSignal(int signal) {
    const int saved = errno;
    int none = 0;
    const bool first = caught.compare_exchange_strong(none, signal);
    restoreDefaults();
    // A second signal, even one that reached another thread while the first was handled, ends
    // the process: raised again here, it takes its default action as this handler returns.
    if (!first) raise(signal);
    errno = saved;
}

bool ignoredAtStart(int signal) {
    struct sigaction current = {};
    return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

bool install() {
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    // The others wait while one is handled; interrupted reads and writes go on by themselves.
    sigemptyset(&action.sa_mask);
    for (int signal : kStopSignals) sigaddset(&action.sa_mask, signal);
    action.sa_flags = SA_RESTART;
    bool all = true;
    for (int i = 0; i < kSignalCount; ++i) {
        if (ignoredAtStart(kStopSignals[i])) continue;
        handled[i] = true;
        if (sigaction(kStopSignals[i], &action, nullptr) != 0) handled[i] = false, all = false;
    }
    return all;
}

int requested() { return caught.load(std::memory_order_relaxed); }

void endLikeTheSignal() {
    const int signal = requested();
    if (signal == 0) return;
    fflush(stdout);
    fflush(stderr);
    restoreDefaults();
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    _exit(128 + signal);  // only if the default action did not end the process
}

}  // namespace interruption
