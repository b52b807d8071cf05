// The night report's stills and clips made on a thread of their own, while the frame path goes
// on with the next recording: the frame path only reads and crops a meteor's frames. Not for
// use outside the report.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "report_private.h"

namespace report {

// A meteor's pictures to make: `meteor` is a copy of the night's meteor number `index`, which
// gets the names and sizes of what was made.
struct MediaJob {
    std::size_t index = 0;
    ReportMeteor meteor;
    MeteorFrames frames;
    std::string folder;
};

// Makes the jobs handed over one after the other, in their order, each exactly as it would be
// made on the frame path:
//
//   MediaQueue queue;
//   queue.post(std::move(job), true);    // made on the queue's thread
//   for (const MediaJob& done : queue.finish()) ...   // every job made, in order
//
// Messages of a job that fails are its own (one line each on standard error).
class MediaQueue {
  public:
    // Jobs waiting while one is made, and the most bytes of crops they hold together (a long
    // meteor's crops can take tens of MiB): handing over one more waits for a free place, but
    // a job always finds one in an empty queue.
    static constexpr std::size_t kDepth = 2;
    static constexpr std::size_t kMostWaitingBytes = std::size_t{64} << 20;

    MediaQueue() = default;
    ~MediaQueue();
    MediaQueue(const MediaQueue&) = delete;
    MediaQueue& operator=(const MediaQueue&) = delete;

    // Hands over a job: made on the queue's thread when `ownThread` (started by the first such
    // job; a thread the system refuses leaves the work to the caller), otherwise here.
    void post(MediaJob job, bool ownThread);
    // Makes every job handed over, ends the thread and gives the jobs made since the last call,
    // in the order they were handed over.
    std::vector<MediaJob> finish();

  private:
    void makeQueued();

    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<MediaJob> queued_;
    std::size_t waitingBytes_ = 0;
    std::vector<MediaJob> made_;
    bool closing_ = false;
    bool threadRefused_ = false;
};

}  // namespace report
