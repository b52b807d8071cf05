// What the stages of a detection run share inside the module main: the reader's record of one
// recording, the measurements of a detected frame, the difference threshold, and the functions
// one stage calls in another. Not for use outside the module.
#pragma once

#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "ser_format.h"

struct FrameRows;

// A difference sample above this counts as brightened; 1408 itself does not.
constexpr unsigned short kDifferenceThreshold = 1408;

// What the reader keeps for one recording while its frames pass through the pipeline.
struct Recording {
    char* path = nullptr;
    int width = 0;
    int height = 0;
    int depth = 0;
    int colorId = 8;
    SerMosaic mosaic = SerMosaic::rggb;  // how the frames are balanced and shown in colour
    int frameCount = 0;                  // the header's, or counted from the file size
    // Still being written (a followed night): frames are read as they become whole, frameCount
    // is only the length of the time-stamp table so far, and every entry is the start.
    bool growing = false;
    std::int64_t frameSize = 0;  // bytes of one frame
    int sampleShift = 0;         // moves the samples to the top of 16 bits; -1 until frame 0 tells
    long* timestamps = nullptr;  // the trailer, or the recording's start: one per frame
    // The frame just read, 16 bits a sample, not yet cleaned: in `readBuffer`, or in place in
    // the page cache where the recording is mapped.
    const unsigned short* samples = nullptr;
    unsigned short* readBuffer = nullptr;
    // Or the rows that the frame pass reads itself (passFrameRows); `samples` is then null.
    const FrameRows* rows = nullptr;
    int frameIndex = 0;
    int lastDetected = -1;  // index of the last detected frame; -1 before the first
    float threshold = 0;    // the least detection rate, in percent
    float gain = 0;         // display gain of the rendered pictures
};

// The figures of one detected frame: its detection rate in percent, the mean and spread of the
// changed samples' positions, and their bounding box.
struct Measurements {
    float rate = 0;
    double ax = 0, ay = 0, sx = 0, sy = 0;
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// The UTC time of a frame's time stamp, as the captions and the log row show it.
struct CalendarTime {
    int year, month, day, hour, minute, second, microsecond;
};

// Where the run is: the recording in hand and the last of its frames examined (-1 before its
// first), so that a stopped run can say where it stopped. Set by the reader.
struct RunPosition {
    const char* recording = nullptr;
    int frame = -1;
};
extern RunPosition runPosition;

// ser_reader.cpp: what the header of a recording says before the run reads it: its frame size,
// and whether readSer would examine its frames (the file opens, its header is whole, its sides
// are 1 to kLargestSide, its depth and colours are supported, it holds a frame and its time
// stamps can be had). Prints nothing. Example: probeRecording("night/a.ser").width == 1920.
constexpr int kLargestSide = 32767;
struct RecordingProbe {
    bool headerRead = false;
    bool examinable = false;
    int width = 0, height = 0;
};
RecordingProbe probeRecording(const char* path);

// run_driver.cpp: what both forms of the command line share. The paths of a run: the inputs
// formed in the work directory, the outputs in the output directory (the same in the classic
// form).
constexpr float kDisplayGain = 2.0f;
struct RunPaths {
    std::string outputDir;
    char recordings[256];
    char dark[256];
    char recordMask[256];
    char detectMask[256];
    char halfVideo[256];
    char fullVideo[256];
    char summary[256];
    char log[256];
    char meteors[256];
};
// The NAXIS1 and NAXIS2 of the FITS header in Fits, as whole numbers (0 when not numbers).
void darkFrameAxes(int* width, int* height);
// A picture read as three 8-bit channels; empty when there is none or it is no picture.
cv::Mat readPicture(const char* path);
// "<dir>/dark.fts" and the rest; `dir` has at most 242 bytes.
void formPaths(const char* dir, RunPaths& p);
// Opens both videos for frames of `frame` (a video that cannot be opened is named and stays
// empty), the detection log and the meteor table; false after the line of a table that cannot
// be created, every output then closed and the videos and meteor table removed.
bool openOutputs(const RunPaths& out, cv::Size frame);
// Closes the outputs of a run that cannot go on; the log keeps its header.
void abandonOutputs(const RunPaths& out);
// Closes every output at the end of a run, the summary picture written from `stacked` when a
// meteor was found; false when one of them failed (named on standard error).
bool closeOutputs(const RunPaths& out, const cv::Mat& stacked);
// Without a meteor only the log remains: the videos, picture and meteor table are removed.
void removeEmptyRunOutputs(const RunPaths& out);
// The exit status of a run: 1 when an output failed, else 0, or the status of a lost console.
int runStatus(bool complete);
// After a stop signal: names where the run stopped and ends the process by that signal.
// Returns at once when no signal came.
void reportStopAndEnd();

// run_night.cpp: `meteordetect [options] <night>...`, every night of runOptions in turn; the
// exit status (1 when a night failed).
int runNightForm(float threshold);
// The dark frame and masks of a followed night, read and named as the night form reads them,
// for its recordings of frameWidth x frameHeight (`first` names them in the line of an input of
// another size); false when a dark frame of a usable format cannot be read.
bool loadFollowedInputs(const RunPaths& in, const std::string& first);
// A followed night's next recording is of W x H: the frame buffers follow it (the stack of the
// sizes before kept), with the dark frame and masks of its size; false after "malloc error".
bool followFrameSize(int W, int H, const std::string& recording);
// The stack of every size of a followed night on one canvas of the largest; the frame buffers
// are given back.
cv::Mat takeFollowedStack();
// The last line of a night: "<night>: 2 recordings examined, 0 skipped, 500 frames, 1 meteor,
// 3.2 s".
void printNightLine(const std::string& night, int examined, int skipped, long long frames,
                    double seconds);

// detection.cpp: runs frame k of the recording, now in NewImage, through the pipeline; a
// detected frame is counted, rendered, logged and added to the summary picture.
void detectFrame(Recording& rec, int k);

// frame_pass.cpp: asked of the frame pass by the sky image of --astrometry, called with each
// chunk of rows [begin, end) of a frame cleaned from the frame as read, as soon as NewImage
// holds those rows cleaned (OldImage holds the frame before), so that they are added while in
// the processor's cache; on the pass's workers, each chunk on one of them. Null for nothing.
// Set only between passes.
extern void (*passRowsHook)(int begin, int end);

// ser_reader.cpp: after the frame pass, whether the frame the pass read is still the recording's
// whole frame. False when a frame read in place was cut short or changed under the pass: the
// detection then stops with the frame, and the reader ends the recording as for a frame that
// could not be read whole. Always true for a frame read into its buffer (checked as it was
// read). Example: `passFrame(rec.samples, ...); if (!frameStillWhole(rec)) return;`.
bool frameStillWhole(Recording& rec);

// render.cpp: the videos' encoding. startDetectionVideos gives each opened video (writer,
// writer2) a thread of its own that encodes the pictures handed to it (or, when the system
// refuses the thread, says so in one line and encodes on the frame path). finishDetectionVideos
// encodes what is still queued, ends the threads and closes both videos, each beside the other,
// on every way out of a run; each video that holds pictures is then opened again and must hold
// every one of them to its last. A video that failed is named in one line ("<path>: cannot be
// written: <reason>", e.g. "night/detect.mp4: cannot be written: No space left on device") and
// makes it return false, as does one that never opened (reportUnopenedVideo named it then, with
// the obstacle that videoObstacle found at the path before the open, "Is a directory", or none).
std::string videoObstacle(const char* path);
void reportUnopenedVideo(const char* path, const std::string& obstacle);
void startDetectionVideos();
bool finishDetectionVideos(const char* fullPath, const char* halfPath);
// Starts closing and reading back both videos, each on a thread of its own, so that other work
// of the run's end goes on meanwhile; finishDetectionVideos then waits for them and names their
// failures, detect2.mp4's first, whichever ended first. The paths must outlive the wait.
// Example: `startClosingDetectionVideos(p.fullVideo, p.halfVideo); writeSummaryPicture(...);
// complete = finishDetectionVideos(p.fullVideo, p.halfVideo) && complete;`.
void startClosingDetectionVideos(const char* fullPath, const char* halfPath);
// The frame path shares the cores with the encoding threads. On three cores or more the
// encoders keep one or two cores for the whole run (startDetectionVideos sets the workers once);
// on one or two the frame path takes, before each frame, the run's workers less one per video
// still encoding, and the detection measurements, whose sums depend on the worker count, take
// the run's workers. Either way the number of workers of every sum depends only on the run's
// cores and OMP_NUM_THREADS, never on timing.
void shareCoresWithVideos();
void useRunWorkers();
// The workers of the frame path while no video is encoding.
int frameWorkersAtRest();
// The composite of a detected frame, the difference with its captions on the left and the
// colour frame with its marks on the right, drawn into a buffer of the run's composite pool
// (waiting for one while all are queued); it writes str. Once handed to writeDetectionVideos
// it never changes: the pool takes the buffer back when both videos have encoded it.
std::shared_ptr<cv::Mat> composeDetection(Recording& rec, int k, const Measurements& m,
                                          const CalendarTime& t);
// The cv::cvtColor code that turns a frame of the mosaic into BGR colour: the demosaicing of its
// Bayer order (8 or 16 bits), or the grey picture in three channels for a monochrome one.
// Example: colourConversionOf(SerMosaic::bggr) == cv::COLOR_BayerBGGR2BGR.
int colourConversionOf(SerMosaic mosaic);
// How 16-bit samples become the bytes of a picture: a fixed scale, or a table of every value.
struct SampleDisplay {
    double scale = 0;
    const unsigned char* table = nullptr;  // 65536 entries; used instead of the scale when set
};
// The composite as composeDetection draws it, of any frame and difference and with their own
// displays: what the adaptive detector draws for the frames it held until its track was judged.
std::shared_ptr<cv::Mat> composeDetectionOf(Recording& rec, int k, const Measurements& m,
                                            const CalendarTime& t, const unsigned short* frame,
                                            const unsigned short* difference,
                                            const SampleDisplay& colour,
                                            const SampleDisplay& differenceDisplay);
// The sky's level of a frame: the median of about 20000 of its samples; 0 for an empty frame.
//   skyLevelOf(frame, 640, 480) == 800 for a sky at 800 with a few stars
unsigned skyLevelOf(const unsigned short* samples, int W, int H);
// The table of the sky stretch: 0 up to `black`, 255 from `white` on (at least black + 64), a
// logarithmic curve between, so that faint stars show beside a bright meteor that is not
// clipped.
//   skyStretchTable(800, 4800, t): t[800] == 0, t[1200] == 74, t[4800] == 255
void skyStretchTable(unsigned black, unsigned white, std::vector<unsigned char>& table);
// Queues the composite for both videos: the full one as it is, the other halved. Where the
// videos' canvas is larger than the composite (a night of several frame sizes), each half of
// the composite goes to the top left of its half of a black canvas.
void writeDetectionVideos(std::shared_ptr<cv::Mat> composite);
// The frame size the videos were opened for, W x H (their pictures are 2W x H and W x H/2); an
// empty size (the classic form) hands every composite on as it is.
void setVideoCanvas(cv::Size frame);
// The summary picture of the run from the stacked differences (16-bit, one channel), captioned
// with the meteor count; false after printing "<path>: cannot be written".
bool writeSummaryPicture(const char* path, const cv::Mat& stacked);
// A picture as the PNG file at `path` (one there is replaced), every write and the close
// checked; prints nothing. False with the one line in `failure`: "night/report/summary.png: No
// space left on device", or "<path>: cannot be encoded".
bool writePngFile(const std::string& path, const cv::Mat& picture, std::string& failure);

// detection.cpp: the UTC calendar time of a SER time stamp.
CalendarTime calendarTimeOf(long ticks);
// detection.cpp: the end of a recording: the adaptive detector judges the tracks still open
// and prints its line on the recording; the classic detector has nothing left to do.
void finishRecordingDetection(Recording& rec);

// adaptive_detection.cpp: the adaptive detector's frame k and its end of a recording.
void adaptiveDetectFrame(Recording& rec, int k);
void adaptiveFinishRecording(Recording& rec);

// detect_log.cpp: the detection log, detect.csv, in fpLog. createLog prints the system's reason
// and returns false when the file cannot be created; a failed write is remembered, and
// closeLog reports the first one in one line and returns false; dropLog closes without a report.
bool createLog(const char* path);
void logDetection(const Recording& rec, int k, float rate, const CalendarTime& t);
bool closeLog(const char* path);
void dropLog();
