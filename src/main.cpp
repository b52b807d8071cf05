#include "main.h"

#include <emmintrin.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "fits.h"
#include "image.h"
#include "lanes.h"
#include "parallel.h"
#include "timestamp.h"

unsigned short* NewImage = nullptr;
unsigned short* OldImage = nullptr;
unsigned short* Temp = nullptr;
unsigned short* DffImage = nullptr;
unsigned short* StkImage = nullptr;
unsigned short* DarkImage = nullptr;
cv::Mat mask_r;
cv::Mat mask_d;
cv::VideoWriter writer;
cv::VideoWriter writer2;
FILE* fpLog = nullptr;
char str[256];
int mc = 0;
int fc = 0;
int frameWidth = 0;
int frameHeight = 0;

namespace {

constexpr unsigned short kDifferenceThreshold = 1408;
constexpr float kPercent = 100.0f;
constexpr double kUpperRate = 0.03;
constexpr double kSpreadRatio = 0.01;
constexpr float kDisplayGain = 2.0f;
constexpr float kDefaultThreshold = 0.002f;
constexpr int kSerHeaderSize = 178;
constexpr int kLongestWorkDir = 242;
constexpr char kLogHeader[] =
    "\"Frame No\",\"Meteor No\",\"Path\",\"Frame No In File\",\"Date\",\"Time\","
    "\"Detection pix rate\"\n";

// A failed write to the detection log is remembered and reported once at the end, so that a
// full disk never ends in a run that looks complete.
int logWriteErrno = 0;

void noteLogWrite(int written) {
    if (written < 0 && logWriteErrno == 0) logWriteErrno = errno ? errno : EIO;
}

// What the reader keeps for one recording while its frames pass through the pipeline.
struct Recording {
    char* path = nullptr;
    int width = 0;
    int height = 0;
    int depth = 0;
    int frameCount = 0;
    int frameSize = 0;
    long* timestamps = nullptr;
    cv::Mat color;
    int frameIndex = 0;
    int lastDetected = -1;
    float threshold = 0;
    float gain = 0;
};

struct Measurements {
    float rate = 0;
    double ax = 0, ay = 0, sx = 0, sy = 0;
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// ---- rendering and reporting of a detected frame ----

// The conversion reads the frame buffer and writes a new 8-bit picture, so the buffer itself is
// never changed and needs no copy of its own.
void toColour(unsigned short* samples, const Recording& rec, double scale) {
    const cv::Mat view(rec.height, rec.width, CV_16UC1, samples);
    cv::Mat mosaic;
    view.convertTo(mosaic, CV_8U, scale, 0);
    cv::cvtColor(mosaic, rec.color, cv::COLOR_BayerBG2BGR);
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

void drawCaption(cv::Mat& picture, int x, int y) {
    cv::putText(picture, str, cv::Point(x, y), cv::FONT_HERSHEY_SIMPLEX, 1.0,
                cv::Scalar(200, 200, 200), 1, cv::LINE_8, false);
}

struct CalendarTime {
    int year, month, day, hour, minute, second, microsecond;
};

CalendarTime calendarTimeOf(long ticks) {
    CalendarTime t{};
    timestamp2date(ticks, &t.year, &t.month, &t.day, &t.hour, &t.minute, &t.second, &t.microsecond);
    return t;
}

void renderDetection(Recording& rec, int k, const Measurements& m) {
    const int W = rec.width, H = rec.height;
    const double scale = static_cast<double>(rec.gain) * 0.0625;
    const double rate = m.rate;

    cv::Mat composite(H, 2 * W, CV_8UC3);
    cv::Mat left = composite(cv::Rect(0, 0, rec.color.cols, rec.color.rows));
    cv::Mat right = composite(cv::Rect(W, 0, rec.color.cols, rec.color.rows));

    toColour(NewImage, rec, scale);
    rec.color.copyTo(right);
    drawMarks(right, m);

    toColour(DffImage, rec, scale);
    const CalendarTime t = calendarTimeOf(rec.timestamps[k]);
    snprintf(str, sizeof str, "%4.4d %4.4d %4.4d:%2.4f%%", fc, mc, k, rate);
    drawCaption(rec.color, 20, 50);
    snprintf(str, sizeof str, "%4.4d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d.%06dUTC", t.year, t.month, t.day,
             t.hour, t.minute, t.second, t.microsecond);
    drawCaption(rec.color, 20, 100);
    snprintf(str, sizeof str, "ax:%04.0lf ay:%04.0lf sx:%04.0lf sy:%04.0lf", m.ax, m.ay, m.sx,
             m.sy);
    drawCaption(rec.color, 20, H - 20);
    rec.color.copyTo(left);

    noteLogWrite(fprintf(
        fpLog, "%4.4d,%4.4d,%s,%4.4d,%4.4d-%2.2d-%2.2d,%2.2d:%2.2d:%2.2d.%06dUTC,%2.4f%%\n", fc, mc,
        rec.path, k, t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond, rate));

    writer.write(composite);
    cv::resize(composite, composite, cv::Size(), 0.5, 0.5, cv::INTER_LINEAR);
    writer2.write(composite);
}

// ---- the frame detection pipeline ----

bool holdsPicture(const cv::Mat& mask) { return mask.data != nullptr && !mask.empty(); }

using lanes::rowStart;
using lanes::Sample;

// Clears the 16 samples whose mask bytes are not 0; a stretch of mask without any is passed
// over after one comparison.
inline void maskSixteen(const unsigned char* mask, Sample* samples) {
    const __m128i keep = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mask)),
                                        _mm_setzero_si128());
    if (_mm_movemask_epi8(keep) == 0xFFFF) return;
    __m128i* low = reinterpret_cast<__m128i*>(samples);
    __m128i* high = reinterpret_cast<__m128i*>(samples + 8);
    _mm_storeu_si128(low, _mm_and_si128(_mm_loadu_si128(low), _mm_unpacklo_epi8(keep, keep)));
    _mm_storeu_si128(high, _mm_and_si128(_mm_loadu_si128(high), _mm_unpackhi_epi8(keep, keep)));
}

// Row y of the mask applied to row y of the frame: the frame width is the mask's. Only the
// first byte of each mask element is tested.
void maskRow(const cv::Mat& mask, int y, unsigned short* image) {
    const int columns = mask.cols;
    const unsigned char* row = mask.data + static_cast<size_t>(y) * mask.step[0];
    const size_t elementSize = mask.elemSize();
    unsigned short* samples = rowStart(image, y, columns);
    int x = 0;
    if (elementSize == 1)
        for (; x + 16 <= columns; x += 16) maskSixteen(row + x, samples + x);
    for (; x < columns; ++x)
        if (row[static_cast<size_t>(x) * elementSize] != 0) samples[x] = 0;
}

// The same fraction as BinzImage gives for this count.
float fractionOfFrame(std::int64_t count, int W, int H) {
    return static_cast<float>(count) / static_cast<float>(static_cast<std::int64_t>(W) * H);
}

// The rows of one frame as one pass treats them; every rule is that of the kernel of the same
// step, so the frame ends exactly as the sequence of kernel calls leaves it.
struct FrameRows {
    int W, H;
    bool dark, recordMask, detectMask;

    FrameRows(int width, int height)
        : W(width),
          H(height),
          dark(DarkImage != nullptr),
          recordMask(holdsPicture(mask_r)),
          detectMask(holdsPicture(mask_d)) {}

    // Dark frame, colour balance and record mask of the new frame.
    void clean(int y) const {
        Sample* row = rowStart(NewImage, y, W);
        if (dark) lanes::mapRow(rules::SubRule{}, row, W, row, rowStart(DarkImage, y, W));
        rows::wbRow(row, W, y);
        if (recordMask) maskRow(mask_r, y, NewImage);
    }

    void difference(int y) const {
        lanes::mapRow(rules::SubRule{}, rowStart(DffImage, y, W), W, rowStart(NewImage, y, W),
                      rowStart(OldImage, y, W));
    }

    void removeNoise(int y) const {
        if (W < 3 || H < 3 || y == 0 || y == H - 1) return;
        rows::nrRow(rowStart(DffImage, y - 1, W), rowStart(DffImage, y, W),
                    rowStart(DffImage, y + 1, W), W, kDifferenceThreshold);
    }

    // Detect mask and binarisation; the count of samples above the threshold.
    std::int64_t finish(int y) const {
        if (detectMask) maskRow(mask_d, y, DffImage);
        return rows::binzRow(rowStart(DffImage, y, W), W, kDifferenceThreshold);
    }
};

}  // namespace

float prepareFrameByKernels(int W, int H, bool compare) {
    if (DarkImage) SubImage(NewImage, DarkImage, W, H, 0);
    WBImageRG(NewImage, W, H);
    if (holdsPicture(mask_r)) bmask(mask_r, NewImage);
    if (!compare) return 0.0f;
    DifImage(DffImage, NewImage, OldImage, W, H, 0);
    NRImage(DffImage, kDifferenceThreshold, W, H);
    if (holdsPicture(mask_d)) bmask(mask_d, DffImage);
    return BinzImage(DffImage, kDifferenceThreshold, W, H);
}

float prepareFrame(int W, int H, bool compare) {
    if (W <= 0 || H <= 0) return prepareFrameByKernels(W, H, compare);
    const FrameRows frame(W, H);
    if (!compare) {
        exec::forEachRow(H, [&](int y) { frame.clean(y); });
        return 0.0f;
    }
    using Count = std::int64_t;
    // A noise test reads the rows above and below, so a row is finished only when its own test
    // and those of both neighbours are done. Inside a block that follows the test of the next
    // row; the first and last rows of a block, whose neighbours belong to other workers, wait
    // for the last phase.
    const Count count = exec::reduceBlocksInPhases(
        H, Count{0}, [](Count& total, Count part) { total += part; },
        [&](Count&, exec::Range rows) {
            for (int y = rows.begin; y < rows.end; ++y) {
                frame.clean(y);
                frame.difference(y);
            }
        },
        [&](Count& c, exec::Range rows) {
            for (int y = rows.begin; y < rows.end; ++y) {
                frame.removeNoise(y);
                if (y - 1 > rows.begin) c += frame.finish(y - 1);
            }
        },
        [&](Count& c, exec::Range rows) {
            if (rows.begin == rows.end) return;
            c += frame.finish(rows.begin);
            if (rows.end - 1 > rows.begin) c += frame.finish(rows.end - 1);
        });
    return fractionOfFrame(count, W, H);
}

namespace {

bool passesRateTest(float rate, float threshold) {
    return static_cast<double>(rate) < kUpperRate && rate > threshold;
}

bool passesShapeTest(double sx, double sy, int W, int H) {
    if (sx / static_cast<double>(W) < kSpreadRatio) return true;
    return sy / static_cast<double>(H) < kSpreadRatio;
}

void detectFrame(Recording& rec, int k) {
    const int W = rec.width, H = rec.height;
    // The first frame of a recording is never compared: it only becomes the previous frame.
    const float fraction = prepareFrame(W, H, k > 0);
    if (k == 0) return;
    Measurements m;
    m.rate = fraction * kPercent;
    if (!passesRateTest(m.rate, rec.threshold)) return;

    SDeviImage(DffImage, kDifferenceThreshold, W, H, &m.ax, &m.ay, &m.sx, &m.sy);
    if (!passesShapeTest(m.sx, m.sy, W, H)) return;

    ++fc;
    if (rec.lastDetected + 1 != k) {
        ++mc;
        printf("Meteor No. %d, frame No. %d\n", mc, k);
    }
    MaxMinImage(DffImage, kDifferenceThreshold, W, H, &m.x0, &m.y0, &m.x1, &m.y1);
    renderDetection(rec, k, m);
    SLImage(StkImage, DffImage, W, H, 0);
    rec.lastDetected = k;
}

// ---- the SER sequence reader ----

template <class T>
bool readField(FILE* fp, T* field) {
    return fread(field, sizeof *field, 1, fp) == 1;
}

// Reads the header fields in file order; false when the file ends inside the header.
bool readSerHeader(FILE* fp, Recording& rec) {
    char id[14];
    int32_t camera, colour, byteOrder, width, height, depth, frames;
    char observer[40], instrument[40], telescope[40];
    int64_t startLocal, startUtc;
    const bool whole = fread(id, sizeof id, 1, fp) == 1 && readField(fp, &camera) &&
                       readField(fp, &colour) && readField(fp, &byteOrder) &&
                       readField(fp, &width) && readField(fp, &height) && readField(fp, &depth) &&
                       readField(fp, &frames) && fread(observer, sizeof observer, 1, fp) == 1 &&
                       fread(instrument, sizeof instrument, 1, fp) == 1 &&
                       fread(telescope, sizeof telescope, 1, fp) == 1 &&
                       readField(fp, &startLocal) && readField(fp, &startUtc);
    if (!whole) return false;
    rec.width = width;
    rec.height = height;
    rec.depth = depth;
    rec.frameCount = frames;
    return true;
}

// The run only processes recordings of its own frame size in 16-bit samples, so that a frame
// is exactly one frame buffer.
bool fitsFrameBuffers(const Recording& rec) {
    if (rec.width != frameWidth || rec.height != frameHeight) {
        printf("image size %d x %d differs from %d x %d: recording skipped\n", rec.width,
               rec.height, frameWidth, frameHeight);
        return false;
    }
    if (rec.depth != 16) {
        printf("pixel depth %d is not 16 bits: recording skipped\n", rec.depth);
        return false;
    }
    return true;
}

// The table is the last 8 x frame count bytes of the file, whatever precedes them.
bool readTimestamps(FILE* fp, long long fileSize, Recording& rec) {
    const long long tableBytes = 8LL * rec.frameCount;
    if (fileSize < tableBytes) {
        printf("trailer read error\n");
        return false;
    }
    rec.timestamps = static_cast<long*>(malloc(static_cast<size_t>(tableBytes)));
    if (!rec.timestamps) {
        printf("malloc error: time-stamp table of %d frames: recording skipped\n", rec.frameCount);
        return false;
    }
    if (fseeko(fp, static_cast<off_t>(-tableBytes), SEEK_END) != 0 ||
        fread(rec.timestamps, 8, static_cast<size_t>(rec.frameCount), fp) !=
            static_cast<size_t>(rec.frameCount)) {
        printf("trailer read error\n");
        free(rec.timestamps);
        rec.timestamps = nullptr;
        return false;
    }
    return true;
}

// Asks the kernel to start reading frame k from the disk now, so that it arrives while the
// frame before it is examined.
void adviseFrameAhead(FILE* fp, const Recording& rec, int k) {
    if (k >= rec.frameCount) return;
    const off_t start = kSerHeaderSize + static_cast<off_t>(k) * rec.frameSize;
    posix_fadvise(fileno(fp), start, rec.frameSize, POSIX_FADV_WILLNEED);
}

// Reads `bytes` at `offset` into `into`, going on after short reads; the bytes read.
size_t readFully(int fd, void* into, size_t bytes, off_t offset) {
    size_t done = 0;
    while (done < bytes) {
        const ssize_t n = pread(fd, static_cast<char*>(into) + done, bytes - done,
                                offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

// Frame k straight into NewImage, each worker reading the rows it will then examine: the
// samples arrive in the cache of the worker that works on them, instead of all of them passing
// through the reading thread's cache first. True when the whole frame was read.
bool readFrame(int fd, const Recording& rec, int k) {
    const size_t rowBytes = static_cast<size_t>(rec.width) * 2;
    const off_t frameStart = kSerHeaderSize + static_cast<off_t>(k) * rec.frameSize;
    using Bytes = long long;
    const Bytes read = exec::reduceBlocksInPhases(
        rec.height, Bytes{0}, [](Bytes& total, Bytes part) { total += part; },
        [&](Bytes& got, exec::Range rows) {
            if (rows.begin == rows.end) return;
            const size_t start = static_cast<size_t>(rows.begin) * rowBytes;
            const size_t bytes = static_cast<size_t>(rows.end - rows.begin) * rowBytes;
            got += static_cast<Bytes>(readFully(fd, reinterpret_cast<char*>(NewImage) + start,
                                                bytes, frameStart + static_cast<off_t>(start)));
        });
    return read == rec.frameSize;
}

void readFrames(FILE* fp, Recording& rec) {
    const int fd = fileno(fp);
    for (rec.frameIndex = 0; rec.frameIndex < rec.frameCount; ++rec.frameIndex) {
        Temp = OldImage;
        OldImage = NewImage;
        NewImage = Temp;
        if (!readFrame(fd, rec, rec.frameIndex)) {
            printf("image read error\n");
            break;
        }
        adviseFrameAhead(fp, rec, rec.frameIndex + 1);
        detectFrame(rec, rec.frameIndex);
    }
}

long long sizeOfOpenFile(FILE* fp) {
    struct stat st;
    if (fstat(fileno(fp), &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

// ---- the run driver ----

struct RunPaths {
    char recordings[256];
    char dark[256];
    char recordMask[256];
    char detectMask[256];
    char halfVideo[256];
    char fullVideo[256];
    char summary[256];
    char log[256];
};

void formPaths(const char* dir, RunPaths& p) {
    snprintf(p.recordings, sizeof p.recordings, "%s/*.ser", dir);
    snprintf(p.dark, sizeof p.dark, "%s/dark.fts", dir);
    snprintf(p.recordMask, sizeof p.recordMask, "%s/mask_rec.png", dir);
    snprintf(p.detectMask, sizeof p.detectMask, "%s/mask_det.png", dir);
    snprintf(p.halfVideo, sizeof p.halfVideo, "%s/detect.mp4", dir);
    snprintf(p.fullVideo, sizeof p.fullVideo, "%s/detect2.mp4", dir);
    snprintf(p.summary, sizeof p.summary, "%s/detect.png", dir);
    snprintf(p.log, sizeof p.log, "%s/detect.csv", dir);
}

void printUsage(const char* program) {
    printf("usage:%s <width> <height> <ser path> [detect threshold]\n", program);
    printf("example: %s 1024 1024 workdir 0.001\n", program);
}

// Width and height keep the low 16 bits of the parsed value; only 1 to 32767 can size a frame.
bool parseSide(const char* name, const char* text, int* side) {
    const long parsed = strtol(text, nullptr, 10);
    if (parsed < 1 || parsed > 32767) {
        fprintf(stderr, "%s: '%s' is not a number from 1 to 32767\n", name, text);
        return false;
    }
    *side = static_cast<short>(parsed);
    return true;
}

bool parseThreshold(const char* text, float* threshold) {
    char* end = nullptr;
    const double parsed = strtod(text, &end);
    if (end == text || std::isnan(parsed)) {
        fprintf(stderr, "detect threshold: '%s' is not a number\n", text);
        return false;
    }
    *threshold = static_cast<float>(parsed);
    return true;
}

struct CommandLine {
    int width = 0;
    int height = 0;
    const char* workDir = nullptr;
    float threshold = kDefaultThreshold;
};

bool parseCommandLine(int argc, char** argv, CommandLine& cl) {
    if (!parseSide("width", argv[1], &cl.width) || !parseSide("height", argv[2], &cl.height))
        return false;
    cl.workDir = argv[3];
    if (strlen(cl.workDir) > static_cast<size_t>(kLongestWorkDir)) {
        fprintf(stderr, "ser path: longer than %d bytes\n", kLongestWorkDir);
        return false;
    }
    return argc < 5 || parseThreshold(argv[4], &cl.threshold);
}

void openVideo(cv::VideoWriter& video, const char* path, cv::Size size) {
    video.open(path, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 2.0, size, true);
    if (!video.isOpened()) fprintf(stderr, "%s: cannot be opened for writing\n", path);
}

bool createLog(const char* path) {
    fpLog = fopen(path, "wt");
    if (!fpLog) {
        fprintf(stderr, "%s: %s\n", path, strerror(errno));
        return false;
    }
    noteLogWrite(fputs(kLogHeader, fpLog) == EOF ? -1 : 0);
    return true;
}

// unlink, not remove: a folder that happens to bear an output's name is not the run's to delete.
void removeOutputs(const RunPaths& p) {
    unlink(p.halfVideo);
    unlink(p.fullVideo);
    unlink(p.summary);
}

// The dark frame is optional: without one, or with one of another size or sample format, the
// run goes on without dark subtraction. False only when its samples cannot be read.
bool loadDarkFrame(char* path) {
    if (getFisHeader(path) != 1) return true;
    getFitsImageSize();
    unsigned short* samples = reinterpret_cast<unsigned short*>(loadFitsImage());
    if (!samples) return false;
    char naxis1[21], naxis2[21];
    char key1[] = "NAXIS1", key2[] = "NAXIS2";
    getFitsValue(key1, naxis1);
    getFitsValue(key2, naxis2);
    const int width = atoi(naxis1), height = atoi(naxis2);
    // The sample format first: samples of another width make a frame-sized image too short or
    // too long, and the size line would then blame axes that match.
    char reason[128];
    if (!fitsSamplesUsable(reason, sizeof reason)) {
        printf("dark frame %s: %s: running without it\n", path, reason);
        return true;
    }
    const long long needed = 2LL * frameWidth * frameHeight;
    if (width != frameWidth || height != frameHeight || Fits.imageSize < needed) {
        printf("dark frame %s: size %d x %d differs from %d x %d: running without it\n", path,
               width, height, frameWidth, frameHeight);
        return true;
    }
    DarkImage = samples;
    return true;
}

void loadMask(const char* path, const char* missingMessage, cv::Mat& mask) {
    cv::Mat picture;
    try {
        picture = cv::imread(path, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        picture.release();
    }
    if (picture.empty()) {
        printf("%s\n", missingMessage);
        return;
    }
    if (picture.cols != frameWidth || picture.rows != frameHeight) {
        printf("mask %s: size %d x %d differs from %d x %d: running without it\n", path,
               picture.cols, picture.rows, frameWidth, frameHeight);
        return;
    }
    cv::cvtColor(picture, mask, cv::COLOR_RGB2GRAY);
}

bool writeSummaryPicture(const char* path) {
    cv::Mat stacked(frameHeight, frameWidth, CV_16UC1, StkImage);
    cv::Mat picture;
    stacked.convertTo(picture, CV_8U, 0.125, 0);
    snprintf(str, sizeof str, "%d meteors detected", mc);
    cv::putText(picture, str, cv::Point(20, 50), cv::FONT_HERSHEY_SIMPLEX, 1.0,
                cv::Scalar(200, 200, 200), 1, cv::LINE_8, false);
    bool written = false;
    try {
        written = cv::imwrite(path, picture);
    } catch (const cv::Exception&) {
        written = false;
    }
    if (!written) fprintf(stderr, "%s: cannot be written\n", path);
    return written;
}

// Ends a run that cannot start: the log keeps its header, the empty videos go.
void abandonRun(const RunPaths& p) {
    fclose(fpLog);
    fpLog = nullptr;
    writer2.release();
    writer.release();
    removeOutputs(p);
}

bool closeLog(const char* path) {
    if (fflush(fpLog) != 0) noteLogWrite(-1);
    if (fclose(fpLog) != 0) noteLogWrite(-1);
    fpLog = nullptr;
    if (logWriteErrno == 0) return true;
    fprintf(stderr, "%s: %s\n", path, strerror(logWriteErrno));
    return false;
}

}  // namespace

bool allocateFrameBuffers() {
    const size_t bytes = static_cast<size_t>(frameWidth) * static_cast<size_t>(frameHeight) * 2;
    NewImage = static_cast<unsigned short*>(malloc(bytes));
    OldImage = static_cast<unsigned short*>(malloc(bytes));
    DffImage = static_cast<unsigned short*>(malloc(bytes));
    StkImage = static_cast<unsigned short*>(malloc(bytes));
    if (!NewImage || !OldImage || !DffImage || !StkImage) {
        releaseFrameBuffers();
        return false;
    }
    InitImage(StkImage, frameWidth, frameHeight, 0);
    return true;
}

void releaseFrameBuffers() {
    free(StkImage);
    free(DffImage);
    free(OldImage);
    free(NewImage);
    StkImage = DffImage = OldImage = NewImage = Temp = nullptr;
}

void bmask(cv::Mat mask, unsigned short* image) {
    if (!mask.data || mask.cols <= 0) return;
    exec::forEachRow(mask.rows, [&](int y) { maskRow(mask, y, image); });
}

int readSer(char* path, float threshold, float gain) {
    printf("%s\n", path);
    FILE* fp = fopen(path, "rb");
    if (!fp) {
        printf("cannot open recording: %s\n", strerror(errno));
        return 0;
    }
    Recording rec;
    rec.path = path;
    rec.threshold = threshold;
    rec.gain = gain;
    if (!readSerHeader(fp, rec)) {
        printf("recording shorter than its %d-byte header: skipped\n", kSerHeaderSize);
        fclose(fp);
        return 0;
    }
    if (!fitsFrameBuffers(rec) || rec.frameCount <= 0) {
        fclose(fp);
        return 0;
    }
    if (!readTimestamps(fp, sizeOfOpenFile(fp), rec)) {
        fclose(fp);
        return 1;
    }
    posix_fadvise(fileno(fp), 0, 0, POSIX_FADV_SEQUENTIAL);
    fseeko(fp, kSerHeaderSize, SEEK_SET);
    rec.frameSize = rec.width * rec.height * rec.depth / 8;
    rec.color.create(rec.height, rec.width, CV_8UC3);
    readFrames(fp, rec);
    free(rec.timestamps);
    fclose(fp);
    rec.color.release();
    return 0;
}

char* ChangeExt(char* ext, char* name) {
    memcpy(name + strlen(name) - 3, ext, strlen(ext) + 1);
    return name;
}

int detectorMain(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        printUsage(argv[0]);
        return 1;
    }
    CommandLine cl;
    if (!parseCommandLine(argc, argv, cl)) return 1;
    // The run reports its own failures in one line each; the library's notes would only add noise.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    frameWidth = cl.width;
    frameHeight = cl.height;
    RunPaths paths;
    formPaths(cl.workDir, paths);

    openVideo(writer, paths.fullVideo, cv::Size(2 * frameWidth, frameHeight));
    openVideo(writer2, paths.halfVideo, cv::Size(frameWidth, frameHeight / 2));
    if (!createLog(paths.log)) {
        writer2.release();
        writer.release();
        removeOutputs(paths);
        return 1;
    }
    if (!allocateFrameBuffers()) {
        perror("malloc error");
        abandonRun(paths);
        return 1;
    }
    if (!loadDarkFrame(paths.dark)) {
        releaseFrameBuffers();
        abandonRun(paths);
        return 1;
    }
    loadMask(paths.recordMask, "no record mask", mask_r);
    loadMask(paths.detectMask, "no detect mask", mask_d);

    for (std::string& recording : listRecordings(cl.workDir))
        readSer(recording.data(), cl.threshold, kDisplayGain);

    printf("%d meteos detected.\n", mc);
    fflush(stdout);
    bool complete = closeLog(paths.log);
    if (mc != 0) complete = writeSummaryPicture(paths.summary) && complete;
    writer2.release();
    writer.release();
    releaseFrameBuffers();
    if (mc == 0) removeOutputs(paths);
    return complete ? 0 : 1;
}
