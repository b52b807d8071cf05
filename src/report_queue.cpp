// The report's queue of stills and clips to make, and its thread.
#include "report_queue.h"

#include <system_error>
#include <utility>

namespace report {

MediaQueue::~MediaQueue() { finish(); }

void MediaQueue::post(MediaJob job, bool ownThread) {
    if (ownThread && !thread_.joinable() && !threadRefused_) {
        closing_ = false;
        try {
            thread_ = std::thread([this] { makeQueued(); });
        } catch (const std::system_error&) {
            threadRefused_ = true;
        }
    }
    if (!thread_.joinable()) {
        makeMeteorMedia(job.frames, job.meteor, job.folder);
        job.frames = MeteorFrames{};
        made_.push_back(std::move(job));
        return;
    }
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return queued_.size() < kDepth; });
    queued_.push_back(std::move(job));
    changed_.notify_all();
}

void MediaQueue::makeQueued() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        changed_.wait(hold, [this] { return !queued_.empty() || closing_; });
        if (queued_.empty()) return;
        MediaJob job = std::move(queued_.front());
        queued_.pop_front();
        changed_.notify_all();
        hold.unlock();
        makeMeteorMedia(job.frames, job.meteor, job.folder);
        job.frames = MeteorFrames{};  // the crops are not needed any more
        hold.lock();
        made_.push_back(std::move(job));
    }
}

std::vector<MediaJob> MediaQueue::finish() {
    if (thread_.joinable()) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            closing_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    std::vector<MediaJob> made;
    made.swap(made_);
    return made;
}

}  // namespace report
