// Reading ahead of the frame path: a thread of its own asks the kernel for the frames after the
// one being examined, so that the device works through a deep queue of sequential requests
// while the frames are examined, and the frame path's own reads find the samples cached. The
// frames still reach the frame buffers only through the frame path's reads.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class ReadAhead {
  public:
    ReadAhead() = default;
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Starts reading ahead in the open file `fd`, whose frame k of `frameBytes` bytes starts at
    // firstFrame + k x frameBytes; at most `ahead` frames beyond the one examined. When the
    // system refuses the thread, nothing is read ahead.
    void start(int fd, off_t firstFrame, std::int64_t frameBytes, int frames, int ahead);
    // The frame path has reached frame k: frames up to k + ahead may be read. Never waits for
    // the thread: where the thread holds its lock just then, it sees k when it next looks, at
    // the latest at the next frame's call.
    void reached(int k);
    // Ends the thread without waiting for the frames it has not asked for yet.
    void stop();
    // Waits until every frame the window allows has been asked for (for tests).
    void settle();

  private:
    void askAhead();

    int fd_ = -1;
    off_t firstFrame_ = 0;
    std::int64_t frameBytes_ = 0;
    int frames_ = 0;
    int ahead_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::atomic<int> reached_{-1};  // written by the frame path only
    int asked_ = 0;                 // frames before this one have been asked for
    bool stopping_ = false;
};
