#include "video_queue.h"

#include <algorithm>
#include <exception>
#include <opencv2/imgproc.hpp>
#include <system_error>
#include <utility>

namespace video {

PicturePool::PicturePool(cv::Size size, int type, int capacity)
    : size_(size),
      type_(type),
      capacity_(std::max(1, capacity)),
      shelf_(std::make_shared<Shelf>()) {
    shelf_->free.reserve(static_cast<size_t>(capacity_));
    shelf_->all.reserve(static_cast<size_t>(capacity_));
}

// The handle given out puts the buffer back on the shelf when the last holder lets go; it keeps
// the shelf alive, so a picture may outlive its pool.
std::shared_ptr<cv::Mat> PicturePool::take() {
    std::unique_lock<std::mutex> hold(shelf_->lock);
    cv::Mat* buffer = nullptr;
    if (shelf_->free.empty() && static_cast<int>(shelf_->all.size()) < capacity_) {
        shelf_->all.push_back(std::make_unique<cv::Mat>(size_, type_));
        buffer = shelf_->all.back().get();
    } else {
        shelf_->returned.wait(hold, [&] { return !shelf_->free.empty(); });
        buffer = shelf_->free.back();
        shelf_->free.pop_back();
    }
    std::shared_ptr<Shelf> shelf = shelf_;
    return std::shared_ptr<cv::Mat>(buffer, [shelf](cv::Mat* back) {
        {
            const std::lock_guard<std::mutex> put(shelf->lock);
            shelf->free.push_back(back);
        }
        shelf->returned.notify_one();
    });
}

int PicturePool::allocated() const {
    const std::lock_guard<std::mutex> hold(shelf_->lock);
    return static_cast<int>(shelf_->all.size());
}

bool PicturePool::available() const {
    const std::lock_guard<std::mutex> hold(shelf_->lock);
    return !shelf_->free.empty() || static_cast<int>(shelf_->all.size()) < capacity_;
}

VideoQueue::~VideoQueue() { finish(); }

bool VideoQueue::start(cv::VideoWriter& writer, double shrink, bool ownThread) {
    finish();
    failed_ = false;
    failure_.clear();
    closing_ = false;
    encodesInline_ = false;
    encoded_ = 0;
    threadRefusal_.clear();
    shrink_ = shrink;
    writer_ = &writer;
    if (!writer.isOpened()) return false;
    if (!ownThread) {
        encodesInline_ = true;
        return false;
    }
    try {
        thread_ = std::thread([this] { encodeQueued(); });
    } catch (const std::system_error& e) {
        threadRefusal_ = e.code().message();
        encodesInline_ = true;
        return false;
    }
    return true;
}

void VideoQueue::write(Picture picture) {
    if (encodesInline_ && picture) {
        if (!failed_) encode(*picture);
        return;
    }
    if (!isRunning() || !picture) return;
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [&] { return count_ < kDepth || failed_; });
    if (failed_) return;
    queued_[(head_ + count_) % kDepth] = std::move(picture);
    ++count_;
    hold.unlock();
    changed_.notify_all();
}

bool VideoQueue::busy() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return count_ > 0 || encoding_;
}

bool VideoQueue::finish() {
    if (thread_.joinable()) {
        {
            const std::lock_guard<std::mutex> hold(lock_);
            closing_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    shrunk_.release();
    return !failed_;
}

// The queue's thread: takes the pictures in order and lets go of each once it is encoded (so
// its buffer can be used again), until the queue is closed and empty. Nothing thrown leaves the
// thread: a failure is kept, the rest of the queue dropped.
void VideoQueue::encodeQueued() {
    for (;;) {
        Picture picture;
        {
            std::unique_lock<std::mutex> hold(lock_);
            changed_.wait(hold, [&] { return count_ > 0 || closing_; });
            if (count_ == 0) break;
            picture = std::move(queued_[head_]);
            head_ = (head_ + 1) % kDepth;
            --count_;
            encoding_ = true;
        }
        changed_.notify_all();
        if (!failed_) encode(*picture);
        picture.reset();
        {
            const std::lock_guard<std::mutex> hold(lock_);
            encoding_ = false;
        }
        changed_.notify_all();
    }
    shrunk_.release();
}

// The library reports nothing of a failed write to the file; only what it throws is seen here.
// Whether the bytes reached the file is checked once the video is closed (render.cpp).
void VideoQueue::encode(const cv::Mat& picture) {
    try {
        if (shrink_ == 1.0) {
            writer_->write(picture);
        } else {
            cv::resize(picture, shrunk_, cv::Size(), shrink_, shrink_, cv::INTER_LINEAR);
            writer_->write(shrunk_);
        }
        ++encoded_;
    } catch (const cv::Exception& e) {
        noteFailure(e.err.empty() ? std::string(e.what()) : e.err);
    } catch (const std::exception& e) {
        noteFailure(e.what());
    } catch (...) {
        noteFailure("unknown error");
    }
}

// The queue is emptied at once: pictures still waiting are dropped (their buffers go back to
// their pool) and whoever waits for a place goes on.
void VideoQueue::noteFailure(const std::string& reason) {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        if (!failed_) failure_ = reason;
        failed_ = true;
        for (; count_ > 0; --count_) {
            queued_[head_].reset();
            head_ = (head_ + 1) % kDepth;
        }
    }
    changed_.notify_all();
}

int frameWorkers(int preferred, int cores, int encodingVideos) {
    const int forEncoders = std::min(std::max(0, encodingVideos), std::max(1, cores / 4));
    const int left = cores - forEncoders;
    return std::max(1, std::min(preferred, left));
}

int encoderCores(int cores) {
    if (cores > 4) return std::min(2, cores / 4);
    return cores >= 3 ? 1 : 0;
}

}  // namespace video
