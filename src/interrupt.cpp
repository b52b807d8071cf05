#include "interrupt.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>

namespace interruption {

namespace {

// A handler may touch only lock-free atomics; the run's threads read the flag without a lock.
static_assert(ATOMIC_INT_LOCK_FREE == 2, "the stop flag must be lock-free");
static_assert(ATOMIC_LLONG_LOCK_FREE == 2, "the time of the stop must be lock-free");
std::atomic<int> caught{0};
// When the first stop signal came, in nanoseconds of the monotonic clock; 0 while it is noted.
std::atomic<long long> caughtAt{0};

// Copies of one request arrive within microseconds; a person asking twice takes longer.
constexpr long long kSameRequestNanoseconds = 500'000'000;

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

// clock_gettime may be called from a signal handler.
long long monotonicNanoseconds() {
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

bool repeatsTheRequest(int signal, int first, long long now) {
    if (signal != first) return false;
    const long long firstAt = caughtAt.load();
    return firstAt == 0 || now - firstAt < kSameRequestNanoseconds;
}

extern "C" void onStopSignal(int signal) {
    const int saved = errno;
    const long long now = monotonicNanoseconds();
    int first = 0;
    if (caught.compare_exchange_strong(first, signal)) {
        caughtAt.store(now);
    } else if (!repeatsTheRequest(signal, first, now)) {
        // A second request, even one that reached another thread while the first was handled,
        // ends the process: raised again here with its default action back, it is taken as
        // this handler returns.
        restoreDefaults();
        raise(signal);
    }
    errno = saved;
}

bool ignoredAtStart(int signal) {
    struct sigaction current = {};
    return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

bool ignore(int signal) {
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    return sigaction(signal, &action, nullptr) == 0;
}

}  // namespace

bool install() {
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    // The others wait while one is handled; interrupted reads and writes go on by themselves.
    sigemptyset(&action.sa_mask);
    for (int signal : kStopSignals) sigaddset(&action.sa_mask, signal);
    action.sa_flags = SA_RESTART;
    bool all = ignore(SIGPIPE) && ignore(SIGXFSZ);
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

bool consoleLost() {
    fflush(stdout);
    if (!ferror(stdout) && !ferror(stderr)) return false;
    fprintf(stderr, "console lost: the run went on to its end and closed every output\n");
    return true;
}

}  // namespace interruption
