// Pictures of a video encoded on a thread of their own, so that the frame path only hands them
// over. A picture is handed over by reference and never copied: whoever hands it over must not
// change it afterwards, and gets its buffer back through a picture pool once it is written.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <thread>
#include <vector>

namespace video {

// A picture handed to one or more videos; read-only from then on.
using Picture = std::shared_ptr<const cv::Mat>;

// Buffers of one size and type for pictures, each used again once every video it was handed to
// has written it. At most `capacity` buffers are ever allocated, the first ones when first
// needed; a buffer holds whatever its previous picture left in it.
class PicturePool {
  public:
    PicturePool(cv::Size size, int type, int capacity);
    // A buffer for the next picture; waits while all `capacity` buffers are still held.
    std::shared_ptr<cv::Mat> take();
    int allocated() const;
    cv::Size size() const { return size_; }
    // True when take() would not wait.
    bool available() const;

  private:
    struct Shelf {
        mutable std::mutex lock;
        std::condition_variable returned;
        std::vector<cv::Mat*> free;
        std::vector<std::unique_ptr<cv::Mat>> all;
    };
    cv::Size size_;
    int type_;
    int capacity_;
    std::shared_ptr<Shelf> shelf_;
};

// The thread that encodes the pictures of one opened video in the order they were handed over.
// The video itself stays its owner's, who closes it once the queue is finished.
class VideoQueue {
  public:
    // Pictures waiting while one is encoded; handing over one more waits for a free place.
    static constexpr int kDepth = 4;

    VideoQueue() = default;
    ~VideoQueue();
    VideoQueue(const VideoQueue&) = delete;
    VideoQueue& operator=(const VideoQueue&) = delete;

    // Starts encoding into `writer`; pictures are scaled by `shrink` in both directions
    // (INTER_LINEAR) before they are encoded, on the queue's thread. A video that is not open
    // gets no thread: every picture handed to it is dropped. When the system refuses the thread
    // (a process limit), or `ownThread` is false, write() encodes each picture itself; a refusal
    // is kept in threadRefusal(). True when the thread runs.
    bool start(cv::VideoWriter& writer, double shrink = 1.0, bool ownThread = true);
    bool isRunning() const { return thread_.joinable(); }
    // Empty unless the thread could not be started: "Resource temporarily unavailable".
    const std::string& threadRefusal() const { return threadRefusal_; }

    // Queues a picture; waits while kDepth pictures are queued (without a thread of its own,
    // encodes it before returning). After a failure of the video, pictures are dropped.
    void write(Picture picture);

    // True while a picture is queued or being encoded.
    bool busy() const;

    // Encodes every queued picture and ends the thread; the video can then be closed. Called by
    // the run's teardown on every way out of a run (an interrupted one included) before the
    // videos are released; the destructor calls it too. True unless encoding failed; the reason
    // is then failure().
    bool finish();
    const std::string& failure() const { return failure_; }
    // Pictures the writer took without an error so far; read it after finish().
    int encoded() const { return encoded_; }

  private:
    void encodeQueued();
    void encode(const cv::Mat& picture);
    void noteFailure(const std::string& reason);

    cv::VideoWriter* writer_ = nullptr;
    double shrink_ = 1.0;
    cv::Mat shrunk_;
    std::thread thread_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    Picture queued_[kDepth];
    int head_ = 0;
    int count_ = 0;
    bool encoding_ = false;
    bool closing_ = false;
    bool failed_ = false;
    bool encodesInline_ = false;  // the thread was refused: the caller of write() encodes
    int encoded_ = 0;
    std::string failure_;
    std::string threadRefusal_;
};

// The number of workers the frame path takes: `preferred`, but no more than the cores left once
// every encoding video has one of its own, and at least one. The encoders get no more than a
// quarter of the cores (and at least one): on few cores the frame path needs them more (two
// workers of four made a dense night slower on four cores; one of fifteen costs little).
int frameWorkers(int preferred, int cores, int encodingVideos);

// The cores the encoders keep for the whole run, the frame path taking the others: two on
// eight cores or more, one on three to seven, none on one or two, where the frame path needs
// every core while nothing encodes and gives up cores (frameWorkers) only while videos encode.
// Changing the number of workers between frames costs more than it gains: with the default
// OpenMP wait policy a dense night took 0.95 s switching between 15 and 13 workers, 0.61 s with
// 13 throughout (15 cores); on four cores 3 workers throughout took 0.74 s warm and 1.18 s cold
// against 0.95 s and 1.54 s switching between 4 and 3, and the core left also reads ahead.
int encoderCores(int cores);

}  // namespace video
