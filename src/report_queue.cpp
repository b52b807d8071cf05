// The report's queue of stills and clips to make, and its thread.
#include "report_queue.h"

#include <system_error>
#include <utility>

namespace report {

namespace {

std::size_t bytesOf(const MeteorFrames& frames) {
    std::size_t bytes = 0;
    for (const cv::Mat& part : frames.parts) bytes += part.total() * part.elemSize();
    return bytes;
}

}  // namespace

// Jobs still waiting are made before the queue goes; their results are dropped.
MediaQueue::~MediaQueue() { finish(); }

void MediaQueue::post(MediaJob job, bool ownThread) {
    if (ownThread && !thread_.joinable() && !threadRefused_) {
        // No thread runs yet, so no lock is needed; finish() left this true, and a new thread
        // would end at its first empty queue.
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
    const std::size_t bytes = bytesOf(job.frames);
    std::unique_lock<std::mutex> hold(lock_);
    // The empty queue comes first in the test, or a job above kMostWaitingBytes would wait
    // forever.
    changed_.wait(hold, [&] {
        return queued_.empty() ||
               (queued_.size() < kDepth && waitingBytes_ + bytes <= kMostWaitingBytes);
    });
    queued_.push_back(std::move(job));
    waitingBytes_ += bytes;
    changed_.notify_all();
}

void MediaQueue::makeQueued() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        changed_.wait(hold, [this] { return !queued_.empty() || closing_; });
        // Closing alone does not end the thread: jobs still queued are made first.
        if (queued_.empty()) return;
        MediaJob job = std::move(queued_.front());
        queued_.pop_front();
        waitingBytes_ -= bytesOf(job.frames);
        changed_.notify_all();
        // Unlocked while the pictures are made, so that post() can queue meanwhile.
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
            // Set under the lock, or the thread could miss the wake-up between its test and its
            // wait.
            std::lock_guard<std::mutex> hold(lock_);
            closing_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    std::vector<MediaJob> made;
    // After the join no other thread touches `made_`; the swap leaves it empty for the next round.
    made.swap(made_);
    return made;
}

}  // namespace report
