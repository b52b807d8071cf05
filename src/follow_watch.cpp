/*
 * Drains an inotify queue into one summary per wait: open sets up a non-blocking descriptor, poll
 * does the sleeping, and the reads after it empty the queue.
 */
#include "follow_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

DirectoryWatch::~DirectoryWatch() {
    if (fd_ >= 0) close(fd_);
}

bool DirectoryWatch::open(const std::string& dir, std::string* error) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const uint32_t mask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE;
    if (fd_ < 0 || inotify_add_watch(fd_, dir.c_str(), mask) < 0) {
        *error = dir + ": cannot be watched: " + strerror(errno);
        // Closed only after the message is built, since close may change errno.
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        return false;
    }
    return true;
}

WatchEvents DirectoryWatch::wait(double seconds) {
    WatchEvents events;
    struct pollfd p = {fd_, POLLIN, 0};
    // Rounded up so that a short wait still sleeps: 0.0004 s gives 1 ms, not 0, which would return
    // at once.
    const int ms = static_cast<int>(std::ceil(std::max(0.0, seconds) * 1000.0));
    if (poll(&p, 1, ms) <= 0) return events;  // a timeout, or a signal (EINTR)
    alignas(struct inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        // With the queue empty, read fails with EAGAIN instead of blocking.
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const struct inotify_event*>(buffer + at);
            // Records vary in length: e->len counts the name's bytes, padding included.
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
            if (e->mask & IN_Q_OVERFLOW) events.overflowed = true;
            if (e->len > 0 && (e->mask & (IN_CREATE | IN_MOVED_TO)))
                events.appeared.emplace_back(e->name);
            events.changed = true;
        }
    }
    return events;
}
