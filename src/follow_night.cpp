#include "follow_night.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "interrupt.h"
#include "recording_list.h"

GrowingFrames* growingFrames = nullptr;

std::time_t nextTimeOfDay(std::time_t now, int minuteUtc) {
    constexpr std::time_t kDay = 24 * 60 * 60;
    const std::time_t midnight = now - now % kDay;
    std::time_t at = midnight + static_cast<std::time_t>(minuteUtc) * 60;
    if (at <= now) at += kDay;
    return at;
}

namespace {

double secondsBetween(std::chrono::steady_clock::time_point from,
                      std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

NightFollower::~NightFollower() {
    if (fd_ >= 0) close(fd_);
}

bool NightFollower::start(const std::string& dir, const FollowSettings& settings,
                          std::string* error) {
    dir_ = dir;
    settings_ = settings;
    // The watch before the listing, so that a recording started in between is never missed.
    if (!watch_.open(dir, error)) return false;
    takeListing();
    if (settings.untilMinuteUtc >= 0)
        until_ = nextTimeOfDay(std::time(nullptr), settings.untilMinuteUtc);
    lastGrowth_ = Clock::now();
    return true;
}

void NightFollower::take(const std::string& name) {
    if (!isRecordingName(name.c_str()) || !known_.insert(name).second) return;
    pending_.push_back(name);
}

// The recordings already there, or those that appeared while the kernel dropped its events,
// in path order.
void NightFollower::takeListing() {
    const std::string prefix = dir_ + "/";
    for (const std::string& path : listRecordings(dir_.c_str())) take(path.substr(prefix.size()));
}

bool NightFollower::runIsOver() {
    if (end_ != FollowEnd::running) return true;
    if (interruption::requested())
        end_ = FollowEnd::signal;
    else if (until_ != 0 && std::time(nullptr) >= until_)
        end_ = FollowEnd::until;
    return end_ != FollowEnd::running;
}

void NightFollower::look() {
    if (fd_ < 0 || !lookAtRecording(fd_, &growth_)) return;
    if (growth_.fileSize != lastSize_) {
        lastSize_ = growth_.fileSize;
        sizeSeen_ = Clock::now();
    }
    const Clock::time_point grew =
        Clock::now() - std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(secondsUnchanged()));
    lastGrowth_ = std::max(lastGrowth_, grew);
}

// How long the recording in hand has not grown: the file's own modification time says it even
// for the time before the follower looked; a file whose time lies ahead of the clock is judged
// by how long the follower has seen it unchanged.
double NightFollower::secondsUnchanged() const {
    return std::max(growth_.secondsUnchanged, secondsBetween(sizeSeen_, Clock::now()));
}

// A recording is over when its trailer has arrived, when it has not grown for --idle, or when
// a newer recording has appeared and it has stopped growing.
bool NightFollower::currentIsOver() const {
    if (growth_.trailerArrived) return true;
    const double unchanged = secondsUnchanged();
    return unchanged >= settings_.idleSeconds || (!pending_.empty() && unchanged >= kSettleSeconds);
}

// The longest sleep after which a rule could have changed its answer without any file
// changing: at most a second, so that the clock and a signal that woke another thread are
// seen in time.
double NightFollower::secondsToNextRule() const {
    double next = 1.0;
    if (fd_ >= 0) {
        const double unchanged = secondsUnchanged();
        next = std::min(next, settings_.idleSeconds - unchanged);
        if (!pending_.empty()) next = std::min(next, kSettleSeconds - unchanged);
    } else if (settings_.exitWhenIdle) {
        next = std::min(next, settings_.idleSeconds - secondsBetween(lastGrowth_, Clock::now()));
    }
    if (until_ != 0) next = std::min(next, static_cast<double>(until_ - std::time(nullptr)));
    return std::max(next, 0.01);
}

void NightFollower::waitForChange(double seconds) {
    const WatchEvents events = watch_.wait(seconds);
    for (const std::string& name : events.appeared) take(name);
    if (events.overflowed) takeListing();
}

bool NightFollower::nextRecording(std::string* path) {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    for (;;) {
        if (runIsOver()) return false;
        if (fd_ < 0) {
            // A run that fell behind has not looked at the directory's news for a while:
            // recordings started meanwhile come before any judgement of idleness.
            if (pending_.empty()) waitForChange(0);
            if (pending_.empty()) {
                if (settings_.exitWhenIdle &&
                    secondsBetween(lastGrowth_, Clock::now()) >= settings_.idleSeconds) {
                    end_ = FollowEnd::idle;
                    return false;
                }
                waitForChange(secondsToNextRule());
                continue;
            }
            *path = dir_ + "/" + pending_.front();
            pending_.pop_front();
            fd_ = open(path->c_str(), O_RDONLY | O_CLOEXEC);
            stillWritten_ = false;
            if (fd_ < 0) return true;  // gone again, or unreadable: the reader names the reason
            growth_ = RecordingGrowth();
            lastSize_ = -1;
        }
        look();
        const bool over = currentIsOver();
        if (growth_.headerWhole || over) {
            // A recording over before it is read is read as the night is read afterwards.
            stillWritten_ = !over;
            return true;
        }
        waitForChange(secondsToNextRule());
    }
}

bool NightFollower::awaitFrame(int k) {
    for (;;) {
        if (runIsOver()) return false;
        if (growth_.wholeFrames > k) return true;
        look();
        if (growth_.wholeFrames > k) return true;
        if (currentIsOver()) return false;
        waitForChange(secondsToNextRule());
    }
}
