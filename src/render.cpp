// The rendering of a run: the composite of a detected frame with its captions and marks, the
// frames of both videos, and the summary picture.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <utility>
#include <vector>

#include "main.h"
#include "parallel.h"
#include "run_private.h"
#include "video_queue.h"

namespace {

// Composites in flight: one being drawn while the others wait for or go through encoding. A
// fresh composite would cost its page faults on every detected frame; these are allocated at
// the first detections and then drawn over again.
constexpr int kCompositeBuffers = 4;

// The videos' encoding threads and what the frame path draws into for them.
struct DetectionVideos {
    video::VideoQueue full;
    video::VideoQueue half;
    std::unique_ptr<video::PicturePool> composites;
    cv::Mat mosaic;  // the 8-bit samples of the frame being converted to colour
    int runWorkers = 1;
    int cores = 1;
    bool steady = false;  // the frame path keeps one number of workers for the whole run
};

DetectionVideos* videos = nullptr;

// The bytes as the whole content of the file at `path` (one there is replaced), going on after
// short writes; false with errno set when the open, a write or the close fails.
bool writeWholeFile(const char* path, const unsigned char* bytes, size_t size) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int cause = n < 0 ? errno : EIO;
            close(fd);
            errno = cause;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return close(fd) == 0;
}

// The 8-bit conversion and the colour conversion straight into one half of the composite; the
// frame buffer itself is never changed.
void toColour(unsigned short* samples, const Recording& rec, double scale, cv::Mat& half) {
    const cv::Mat view(rec.height, rec.width, CV_16UC1, samples);
    view.convertTo(videos->mosaic, CV_8U, scale, 0);
    cv::cvtColor(videos->mosaic, half, colourConversionOf(rec.mosaic));
}

void drawMarks(cv::Mat& half, const Measurements& m) {
    const int lineType = 10;
    auto point = [](double x, double y) {
        return cv::Point(static_cast<int>(x), static_cast<int>(y));
    };
    cv::rectangle(half, point(m.ax - 1, m.ay - 1), point(m.ax + 1, m.ay + 1), cv::Scalar(0, 0, 255),
                  2, lineType, 0);
    cv::rectangle(half, point(m.ax - m.sx, m.ay - m.sy), point(m.ax + m.sx, m.ay + m.sy),
                  cv::Scalar(255, 0, 0), 2, lineType, 0);
    cv::rectangle(half, cv::Point(m.x0, m.y0), cv::Point(m.x1, m.y1), cv::Scalar(0, 255, 0), 2,
                  lineType, 0);
}

// Draws the caption now in str.
void drawCaption(cv::Mat& picture, int x, int y) {
    cv::putText(picture, str, cv::Point(x, y), cv::FONT_HERSHEY_SIMPLEX, 1.0,
                cv::Scalar(200, 200, 200), 1, cv::LINE_8, false);
}

bool finishVideo(video::VideoQueue& queue, const char* path) {
    if (queue.finish()) return true;
    fprintf(stderr, "%s: cannot be written: %s\n", path, queue.failure().c_str());
    return false;
}

}  // namespace

// The conversion of the recording's picture into colour: the demosaicing of its Bayer
// order, or the grey picture in three channels for a monochrome one.
int colourConversionOf(SerMosaic mosaic) {
    switch (mosaic) {
        case SerMosaic::mono:
            return cv::COLOR_GRAY2BGR;
        case SerMosaic::grbg:
            return cv::COLOR_BayerGRBG2BGR;
        case SerMosaic::gbrg:
            return cv::COLOR_BayerGBRG2BGR;
        case SerMosaic::bggr:
            return cv::COLOR_BayerBGGR2BGR;
        default:
            return cv::COLOR_BayerRGGB2BGR;
    }
}

void startDetectionVideos() {
    finishDetectionVideos(nullptr, nullptr);
    videos = new DetectionVideos;
    videos->runWorkers = exec::workers();
    videos->cores = exec::cores();
    videos->full.start(writer);
    videos->half.start(writer2, 0.5);
    const int kept = video::encoderCores(videos->cores);
    videos->steady = kept > 0;
    if (videos->steady && (videos->full.isRunning() || videos->half.isRunning()))
        exec::setWorkers(video::frameWorkers(videos->runWorkers, videos->cores, kept));
}

bool finishDetectionVideos(const char* fullPath, const char* halfPath) {
    if (!videos) return true;
    const bool full = finishVideo(videos->full, fullPath ? fullPath : "detect2.mp4");
    const bool half = finishVideo(videos->half, halfPath ? halfPath : "detect.mp4");
    exec::setWorkers(videos->runWorkers);
    delete videos;
    videos = nullptr;
    return full && half;
}

void shareCoresWithVideos() {
    if (!videos || videos->steady) return;
    const int encoding = (videos->full.busy() ? 1 : 0) + (videos->half.busy() ? 1 : 0);
    exec::setWorkers(video::frameWorkers(videos->runWorkers, videos->cores, encoding));
}

int frameWorkersAtRest() {
    if (!videos || videos->steady) return exec::workers();
    return videos->runWorkers;
}

void useRunWorkers() {
    if (videos && !videos->steady) exec::setWorkers(videos->runWorkers);
}

std::shared_ptr<cv::Mat> composeDetection(Recording& rec, int k, const Measurements& m,
                                          const CalendarTime& t) {
    const int W = rec.width, H = rec.height;
    const double scale = static_cast<double>(rec.gain) * 0.0625;
    const double rate = m.rate;

    if (!videos) startDetectionVideos();
    // Runs inside one process (the tests, the fuzzer) may change the frame size between
    // recordings; pictures still queued keep the buffers of the old pool.
    if (!videos->composites || videos->composites->size() != cv::Size(2 * W, H))
        videos->composites =
            std::make_unique<video::PicturePool>(cv::Size(2 * W, H), CV_8UC3, kCompositeBuffers);
    std::shared_ptr<cv::Mat> composite = videos->composites->take();
    cv::Mat left = (*composite)(cv::Rect(0, 0, W, H));
    cv::Mat right = (*composite)(cv::Rect(W, 0, W, H));

    toColour(NewImage, rec, scale, right);
    drawMarks(right, m);

    toColour(DffImage, rec, scale, left);
    snprintf(str, sizeof str, "%4.4d %4.4d %4.4d:%2.4f%%", fc, mc, k, rate);
    drawCaption(left, 20, 50);
    snprintf(str, sizeof str, "%4.4d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d.%06dUTC", t.year, t.month, t.day,
             t.hour, t.minute, t.second, t.microsecond);
    drawCaption(left, 20, 100);
    snprintf(str, sizeof str, "ax:%04.0lf ay:%04.0lf sx:%04.0lf sy:%04.0lf", m.ax, m.ay, m.sx,
             m.sy);
    drawCaption(left, 20, H - 20);
    return composite;
}

void writeDetectionVideos(std::shared_ptr<cv::Mat> composite) {
    if (!videos) return;
    const video::Picture picture = std::move(composite);
    videos->full.write(picture);
    videos->half.write(picture);
}

bool writeSummaryPicture(const char* path) {
    cv::Mat stacked(frameHeight, frameWidth, CV_16UC1, StkImage);
    cv::Mat picture;
    stacked.convertTo(picture, CV_8U, 0.125, 0);
    snprintf(str, sizeof str, "%d meteors detected", mc);
    cv::putText(picture, str, cv::Point(20, 50), cv::FONT_HERSHEY_SIMPLEX, 1.0,
                cv::Scalar(200, 200, 200), 1, cv::LINE_8, false);
    // Encoded in memory and written by the run itself, so that a failed write or close (a
    // full disk) is seen and named instead of being lost inside the library.
    std::vector<unsigned char> png;
    bool encoded = false;
    try {
        encoded = cv::imencode(".png", picture, png);
    } catch (const cv::Exception&) {
        encoded = false;
    }
    if (!encoded) {
        fprintf(stderr, "%s: cannot be encoded\n", path);
        return false;
    }
    if (!writeWholeFile(path, png.data(), png.size())) {
        fprintf(stderr, "%s: %s\n", path, strerror(errno));
        return false;
    }
    return true;
}
