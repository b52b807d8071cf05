#include "read_ahead.h"

#include <fcntl.h>

#include <algorithm>
#include <system_error>

ReadAhead::~ReadAhead() { stop(); }

void ReadAhead::start(int fd, off_t firstFrame, std::int64_t frameBytes, int frames, int ahead) {
    stop();
    fd_ = fd;
    firstFrame_ = firstFrame;
    frameBytes_ = frameBytes;
    frames_ = frames;
    ahead_ = std::max(1, ahead);
    reached_ = -1;
    asked_ = 0;
    stopping_ = false;
    if (fd < 0 || frames <= 0 || frameBytes <= 0) return;
    // Refused by the system, the thread is done without: the frame path reads on its own.
    try {
        thread_ = std::thread([this] { askAhead(); });
    } catch (const std::system_error&) {
    }
}

// The thread holds its lock only for a moment, but beside busy programs that moment may last
// until its processor comes back: the frame path waited for it there, up to a millisecond a frame.
// Taking the lock when it is free tells a thread that is waiting for it.
void ReadAhead::reached(int k) {
    if (!thread_.joinable()) return;
    if (k > reached_.load(std::memory_order_relaxed)) reached_.store(k);
    if (!lock_.try_lock()) return;
    lock_.unlock();
    changed_.notify_all();
}

void ReadAhead::stop() {
    if (!thread_.joinable()) return;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void ReadAhead::settle() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] {
        return !thread_.joinable() || stopping_ ||
               asked_ >= std::min(frames_, reached_ + ahead_ + 1);
    });
}

// One frame per request, in file order: each request is the kernel's to split and queue, and
// the thread waits in it while the device is busy, never the frame path.
void ReadAhead::askAhead() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        changed_.wait(
            hold, [&] { return stopping_ || (asked_ < frames_ && asked_ <= reached_ + ahead_); });
        if (stopping_) return;
        // Frames the frame path has passed already need no asking for.
        const int k = std::max(asked_, reached_ + 1);
        if (k >= frames_) {
            asked_ = frames_;
            changed_.notify_all();
            continue;
        }
        hold.unlock();
        posix_fadvise(fd_, firstFrame_ + static_cast<off_t>(k) * frameBytes_,
                      static_cast<off_t>(frameBytes_), POSIX_FADV_WILLNEED);
        hold.lock();
        asked_ = k + 1;
        changed_.notify_all();
    }
}
