// The rendering of a run: the composite of a detected frame with its captions and marks, the
// frames of both videos, and the summary picture.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <utility>
#include <vector>

#include "main.h"
#include "parallel.h"
#include "run_ending.h"
#include "run_options.h"
#include "run_private.h"
#include "thread_budget.h"
#include "video_check.h"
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
    bool fullOpened = false, halfOpened = false;
    std::unique_ptr<video::PicturePool> composites;
    cv::Mat mosaic;                      // the 8-bit samples of the frame being converted to colour
    std::vector<unsigned char> stretch;  // the sky stretch of the frame being drawn
    int runWorkers = 1;
    int cores = 1;
    bool steady = false;  // the frame path keeps one number of workers for the whole run
    // Each video closed and read back beside the other once the run's frames are done.
    std::unique_ptr<ending::Piece> fullClosing, halfClosing;
};

DetectionVideos* videos = nullptr;
cv::Size videoCanvas;  // the frame size of the videos; empty: that of every composite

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
void toColour(const unsigned short* samples, const Recording& rec, const SampleDisplay& display,
              cv::Mat& half) {
    const int W = rec.width;
    if (display.table) {
        videos->mosaic.create(rec.height, W, CV_8U);
        exec::forEachRow(rec.height, [&](int y) {
            const unsigned short* in = samples + static_cast<size_t>(y) * static_cast<size_t>(W);
            unsigned char* out = videos->mosaic.ptr<unsigned char>(y);
            for (int x = 0; x < W; ++x) out[x] = display.table[in[x]];
        });
    } else {
        const cv::Mat view(rec.height, W, CV_16UC1, const_cast<unsigned short*>(samples));
        view.convertTo(videos->mosaic, CV_8U, display.scale, 0);
    }
    cv::cvtColor(videos->mosaic, half, colourConversionOf(rec.mosaic));
}

// The brightest sample of the frame inside the box of the changed samples: the meteor's light.
unsigned brightestIn(const unsigned short* samples, int W, int H, const Measurements& m) {
    unsigned brightest = 0;
    for (int y = std::max(0, m.y0); y <= std::min(H - 1, m.y1); ++y)
        for (int x = std::max(0, m.x0); x <= std::min(W - 1, m.x1); ++x)
            brightest = std::max<unsigned>(brightest, samples[static_cast<size_t>(y) * W + x]);
    return brightest;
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

std::string unwritable(const char* path, const std::string& reason) {
    return std::string(path) + ": cannot be written: " + reason;
}

void reportUnwritable(const char* path, const std::string& reason) {
    fprintf(stderr, "%s\n", unwritable(path, reason).c_str());
}

// Less free space than this, once a video could not be opened or turned out broken, means the
// disk ran full under it.
constexpr unsigned long long kNearlyFull = 1ULL << 20;

bool nearlyFull(const std::string& path) {
    struct statvfs fs;
    return statvfs(path.c_str(), &fs) == 0 &&
           static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize < kNearlyFull;
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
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

// The library says nothing of why it could not open a video, and it removes what stood at the
// path; the file system, asked before, usually can.
std::string videoObstacle(const char* path) {
    struct stat st;
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return strerror(EISDIR);
        if (!S_ISREG(st.st_mode)) return "not a regular file";
        if (access(path, W_OK) != 0) return strerror(errno);
    } else if (errno != ENOENT) {
        return strerror(errno);
    } else if (access(folderOf(path).c_str(), W_OK) != 0) {
        return strerror(errno);
    }
    return "";
}

namespace {

// Why a closed video lacks pictures: a full disk or the file size limit where they explain it.
std::string whyNotWhole(const char* path, int written, int found) {
    if (nearlyFull(path)) return strerror(ENOSPC);
    struct rlimit limit;
    struct stat st;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        stat(path, &st) == 0 && static_cast<rlim_t>(st.st_size) >= limit.rlim_cur)
        return strerror(EFBIG);
    if (found < 0) return "the closed video does not open";
    return std::to_string(found) + " of " + std::to_string(written) + " pictures in the file";
}

std::uint64_t bigEndian(const unsigned char* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
    return value;
}

// The boxes of an MP4 file one after the other from its start: true when each is whole, they end
// exactly at the file's end and the index ("moov") is among them. Nothing is decoded: this is
// the check of a run whose threads are refused, where the decoder could not start its own.
bool containerWhole(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    const std::uint64_t end = fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    std::uint64_t at = 0;
    bool index = false;
    while (at + 8 <= end) {
        unsigned char head[16] = {};
        if (pread(fd, head, sizeof head, static_cast<off_t>(at)) < 8) break;
        std::uint64_t size = bigEndian(head, 4);
        if (size == 1) size = bigEndian(head + 8, 8);  // a 64-bit size follows the type
        if (size == 0) size = end - at;                // the last box, to the end of the file
        if (size < 8 || size > end - at) break;
        index = index || memcmp(head + 4, "moov", 4) == 0;
        at += size;
    }
    close(fd);
    return index && at == end;
}

// The writer drops a failed write or close in silence (a full disk leaves a video without its
// index), so the closed file is opened again: it must hold every picture written, and the last
// one must decode. The index is written last and only when every write before it succeeded,
// so that index and the last picture stand for the whole file. -1 when it does not open.
int picturesInClosedVideo(const char* path, int written) {
    if (!threads::helpersAllowed()) return containerWhole(path) ? written : -1;
    const video::ReadBack back = video::readBack(path);
    if (!back.opens) return -1;
    if (back.pictures != written) return back.pictures;
    return back.lastDecodes ? written : written - 1;
}

// One line at most per video, in `failure`: the failure that came first. The encoding thread
// is ended and the video closed first.
bool closedWhole(video::VideoQueue& queue, cv::VideoWriter& file, bool opened, const char* path,
                 std::string& failure) {
    const bool encoded = queue.finish();
    file.release();
    if (!opened) return false;  // named when it was opened
    if (!encoded) {
        failure = unwritable(path, queue.failure());
        return false;
    }
    const int written = queue.encoded();
    if (written == 0) return true;
    const int found = picturesInClosedVideo(path, written);
    if (found == written) return true;
    failure = unwritable(path, whyNotWhole(path, written, found));
    return false;
}

// A piece of the end that closes and checks one video. The path is the caller's and outlives
// the piece (the run's paths).
std::unique_ptr<ending::Piece> closing(video::VideoQueue& queue, cv::VideoWriter& file, bool opened,
                                       const char* path) {
    return std::make_unique<ending::Piece>(path, [&queue, &file, opened, path](std::string& why) {
        return closedWhole(queue, file, opened, path, why);
    });
}

// The queues' threads ended without closing the videos.
void endVideoThreads() {
    if (!videos) return;
    videos->full.finish();
    videos->half.finish();
    exec::setWorkers(videos->runWorkers);
    delete videos;
    videos = nullptr;
}

void noteRefusedEncoders() {
    const std::string& refusal = !videos->full.threadRefusal().empty()
                                     ? videos->full.threadRefusal()
                                     : videos->half.threadRefusal();
    if (refusal.empty()) return;
    fprintf(stderr, "no thread for the videos (%s): they are encoded on the frame path\n",
            refusal.c_str());
}

}  // namespace

void reportUnopenedVideo(const char* path, const std::string& obstacle) {
    if (!obstacle.empty())
        reportUnwritable(path, obstacle);
    else if (nearlyFull(folderOf(path)))
        reportUnwritable(path, strerror(ENOSPC));
    else
        reportUnwritable(path, "the encoder refused it");
}

void startDetectionVideos() {
    endVideoThreads();
    videos = new DetectionVideos;
    videos->runWorkers = exec::workers();
    videos->cores = exec::cores();
    videos->fullOpened = writer.isOpened();
    videos->halfOpened = writer2.isOpened();
    videos->full.start(writer, 1.0, threads::helpersAllowed());
    videos->half.start(writer2, 0.5, threads::helpersAllowed());
    noteRefusedEncoders();
    const int kept = video::encoderCores(videos->cores);
    videos->steady = kept > 0;
    if (videos->steady && (videos->full.isRunning() || videos->half.isRunning()))
        exec::setWorkers(video::frameWorkers(videos->runWorkers, videos->cores, kept));
}

void startClosingDetectionVideos(const char* fullPath, const char* halfPath) {
    if (!videos || videos->fullClosing) return;
    // detect.mp4 (writer2) first, as the videos have always been closed.
    videos->halfClosing = closing(videos->half, writer2, videos->halfOpened, halfPath);
    videos->fullClosing = closing(videos->full, writer, videos->fullOpened, fullPath);
}

bool finishDetectionVideos(const char* fullPath, const char* halfPath) {
    if (!videos) return true;
    startClosingDetectionVideos(fullPath, halfPath);
    const bool full = videos->fullClosing->join();
    const bool half = videos->halfClosing->join();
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
    const double scale = static_cast<double>(rec.gain) * 0.0625;
    SampleDisplay colour{scale, nullptr};
    // Samples widened from fewer bits sit far below the fixed scale's white; their sky is
    // stretched instead. 16-bit recordings keep the fixed scale.
    if (rec.depth < 16) {
        if (!videos) startDetectionVideos();
        const unsigned black = skyLevelOf(NewImage, rec.width, rec.height);
        skyStretchTable(black, brightestIn(NewImage, rec.width, rec.height, m), videos->stretch);
        colour.table = videos->stretch.data();
    }
    return composeDetectionOf(rec, k, m, t, NewImage, DffImage, colour, SampleDisplay{scale});
}

unsigned skyLevelOf(const unsigned short* samples, int W, int H) {
    const size_t n = static_cast<size_t>(W) * static_cast<size_t>(H);
    if (n == 0) return 0;
    // About 20000 samples over the frame, at a step that walks through the columns.
    const size_t step = std::max<size_t>(1, n / 20000) | 1u;
    std::vector<unsigned short> picked;
    picked.reserve(n / step + 1);
    for (size_t i = 0; i < n; i += step) picked.push_back(samples[i]);
    auto middle = picked.begin() + static_cast<std::ptrdiff_t>(picked.size() / 2);
    std::nth_element(picked.begin(), middle, picked.end());
    return *middle;
}

void skyStretchTable(unsigned black, unsigned white, std::vector<unsigned char>& table) {
    // White at least a little above black, so that a flat frame still has a scale.
    constexpr unsigned kLeastRange = 64;
    // A logarithmic curve lifts the faint stars four times over a straight line without
    // making the sky's own noise grains, just above black, into bright specks.
    constexpr double kCurve = 10.0;
    white = std::max(white, black + kLeastRange);
    table.resize(65536);
    const double range = static_cast<double>(white - black);
    for (unsigned v = 0; v < 65536; ++v) {
        if (v <= black) {
            table[v] = 0;
            continue;
        }
        const double share = std::min(1.0, static_cast<double>(v - black) / range);
        table[v] = static_cast<unsigned char>(
            std::lround(255.0 * std::log1p(kCurve * share) / std::log1p(kCurve)));
    }
}

std::shared_ptr<cv::Mat> composeDetectionOf(Recording& rec, int k, const Measurements& m,
                                            const CalendarTime& t, const unsigned short* frame,
                                            const unsigned short* difference,
                                            const SampleDisplay& colour,
                                            const SampleDisplay& differenceDisplay) {
    const int W = rec.width, H = rec.height;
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

    toColour(frame, rec, colour, right);
    drawMarks(right, m);

    toColour(difference, rec, differenceDisplay, left);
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

void setVideoCanvas(cv::Size frame) { videoCanvas = frame; }

namespace {

// A composite of another frame size on the videos' canvas: difference and colour frame each at
// the top left of their half, a larger one shrunk to fit (a followed night learns its sizes
// only after its videos are open).
std::shared_ptr<cv::Mat> onCanvas(const cv::Mat& composite) {
    int W = composite.cols / 2, H = composite.rows;
    cv::Mat left = composite(cv::Rect(0, 0, W, H)), right = composite(cv::Rect(W, 0, W, H));
    if (W > videoCanvas.width || H > videoCanvas.height) {
        const double scale = std::min(static_cast<double>(videoCanvas.width) / W,
                                      static_cast<double>(videoCanvas.height) / H);
        const cv::Size fitted(std::max(1, static_cast<int>(W * scale)),
                              std::max(1, static_cast<int>(H * scale)));
        cv::resize(cv::Mat(left), left, fitted, 0, 0, cv::INTER_AREA);
        cv::resize(cv::Mat(right), right, fitted, 0, 0, cv::INTER_AREA);
        W = fitted.width;
        H = fitted.height;
    }
    auto canvas = std::make_shared<cv::Mat>(
        cv::Mat::zeros(videoCanvas.height, 2 * videoCanvas.width, CV_8UC3));
    left.copyTo((*canvas)(cv::Rect(0, 0, W, H)));
    right.copyTo((*canvas)(cv::Rect(videoCanvas.width, 0, W, H)));
    return canvas;
}

}  // namespace

void writeDetectionVideos(std::shared_ptr<cv::Mat> composite) {
    if (!videos) return;
    const bool otherSize = !videoCanvas.empty() &&
                           composite->size() != cv::Size(2 * videoCanvas.width, videoCanvas.height);
    if (otherSize) composite = onCanvas(*composite);
    const video::Picture picture = std::move(composite);
    videos->full.write(picture);
    videos->half.write(picture);
}

bool writeSummaryPicture(const char* path, const cv::Mat& stacked) {
    cv::Mat picture;
    if (runOptions.detector == DetectorKind::adaptive) {
        // Only the meteors' own objects are stacked: their light, stretched from black.
        double brightest = 0;
        cv::minMaxLoc(stacked, nullptr, &brightest);
        std::vector<unsigned char> table;
        skyStretchTable(0, static_cast<unsigned>(brightest), table);
        picture.create(stacked.rows, stacked.cols, CV_8U);
        for (int y = 0; y < stacked.rows; ++y)
            for (int x = 0; x < stacked.cols; ++x)
                picture.at<unsigned char>(y, x) = table[stacked.at<unsigned short>(y, x)];
    } else {
        stacked.convertTo(picture, CV_8U, 0.125, 0);
    }
    snprintf(str, sizeof str, "%d meteors detected", mc);
    cv::putText(picture, str, cv::Point(20, 50), cv::FONT_HERSHEY_SIMPLEX, 1.0,
                cv::Scalar(200, 200, 200), 1, cv::LINE_8, false);
    std::string failure;
    if (writePngFile(path, picture, failure)) return true;
    fprintf(stderr, "%s\n", failure.c_str());
    return false;
}

bool writePngFile(const std::string& path, const cv::Mat& picture, std::string& failure) {
    // Encoded in memory and written by the run itself, so that a failed write or close (a
    // full disk) is seen and named instead of being lost inside the library, whose encoder
    // printed a line of its own on a failed write.
    std::vector<unsigned char> png;
    bool encoded = false;
    try {
        encoded = cv::imencode(".png", picture, png);
    } catch (const cv::Exception&) {
        encoded = false;
    }
    if (!encoded) {
        failure = path + ": cannot be encoded";
        return false;
    }
    if (!writeWholeFile(path.c_str(), png.data(), png.size())) {
        failure = path + ": " + strerror(errno);
        return false;
    }
    return true;
}
