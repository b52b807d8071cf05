// What the night report gathers during a run, shared by its parts: report_collect.cpp (the
// hooks and what they keep), report_media.cpp (stills, clips, the numbered summary picture) and
// report_page.cpp (report.html). Not for use outside them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "meteor_log.h"
#include "ser_format.h"

// One recording as the run met it.
struct ReportRecording {
    std::string path;
    std::string skipped;  // why it was not examined; empty when it was
    int width = 0, height = 0, depth = 0, colorId = 0;
    int frames = 0;                              // in the file
    int examined = 0;                            // passed through the detection
    std::int64_t firstTicks = 0, lastTicks = 0;  // time stamps of the first and last examined
};

// One meteor: its row of meteors.csv split into fields, its track, and its pictures.
struct ReportMeteor {
    MeteorTrack track;
    std::vector<std::string> fields;  // the row's columns, the path unquoted
    std::string still, clip;          // file names in report/; empty when not made
    int stillWidth = 0, stillHeight = 0;
    int clipFirst = 0, clipLast = 0;  // frame numbers in the recording the clip shows
    int clipFrames = 0;
    int clipWidth = 0, clipHeight = 0;
    double clipRate = 0;      // frames per second of the clip
    bool mediaBegun = false;  // its frames were read for the still and the clip
};

struct ReportNight {
    std::string nightDir, outputDir;
    float threshold = 0;
    std::chrono::steady_clock::time_point started;
    std::int64_t startedUnix = 0;  // seconds since 1970, UTC
    std::vector<ReportRecording> recordings;
    std::vector<ReportMeteor> meteors;
    enum class Folder { unknown, made, failed } folderState = Folder::unknown;
};

// The folder of the pictures and clips, and the page, in an output directory.
std::string reportFolder(const std::string& outputDir);
std::string reportPage(const std::string& outputDir);

// report_media.cpp. A meteor's frames for its still and clip, each cropped around its track:
// its own and a few before and after, within the recording's frames.
struct MeteorFrames {
    SerMosaic mosaic = SerMosaic::mono;
    cv::Rect crop;
    int first = 0, last = -1;    // frame numbers of the clip
    std::vector<cv::Mat> parts;  // 16-bit crops of frames first, first + 1, ...
    bool whole = true;           // every frame from first to last could be read
};
// Reads the frames of `track` (within the recording's `examined` frames) through `frameAt` and
// crops them; a frame that cannot be read ends them, after a one-line message on standard
// error. Example: a track of frames 10 to 12 gives the crops of frames 6 to 16.
struct Recording;
MeteorFrames gatherMeteorFrames(const Recording& rec, int examined, const MeteorTrack& track,
                                const std::function<bool(int)>& frameAt);
// The still and the clip of a meteor from its frames, named in `meteor`; needs nothing of the
// run but `frames`, so that it can be made on another thread. False after a one-line message
// on standard error, what could be made kept.
bool makeMeteorMedia(const MeteorFrames& frames, ReportMeteor& meteor, const std::string& folder);
// The summary picture of the stacked differences (16-bit, one channel; StkImage) with each
// meteor's number beside its track, as report/summary.png; prints nothing, so that it can be
// written on another thread. False with the one line in `failure`, e.g.
// "night/report/summary.png: No space left on device"; true without writing for an empty
// stack.
bool writeNumberedSummary(const cv::Mat& stacked, const std::vector<MeteorTrack>& tracks,
                          const std::string& path, std::string& failure);

// report_page.cpp: report.html of the night, run for `seconds`; false after a one-line message.
bool writeReportPage(const ReportNight& night, double seconds, const std::string& path);
