// The detection tests of one frame: the rate test on the fraction of changed samples, the shape
// test on their spread, and the grouping of detected frames into meteors.
#include <cstdio>
#include <memory>
#include <utility>

#include "image.h"
#include "main.h"
#include "meteor_log.h"
#include "progress.h"
#include "run_options.h"
#include "run_private.h"
#include "timestamp.h"

namespace {

constexpr float kPercent = 100.0f;
// A meteor brightens less than 0.03 percent of the frame...
constexpr double kUpperRate = kMeteorRateCeiling;
// ...in a short, thin streak: spread over less than 1 % of the frame's width or of its height.
constexpr double kSpreadRatio = 0.01;

bool passesRateTest(float rate, float threshold) {
    return static_cast<double>(rate) < kUpperRate && rate > threshold;
}

bool passesShapeTest(double sx, double sy, int W, int H) {
    if (sx / static_cast<double>(W) < kSpreadRatio) return true;
    return sy / static_cast<double>(H) < kSpreadRatio;
}

// A detected frame: its picture and log row, then the videos, then the summary picture.
void reportDetection(Recording& rec, int k, const Measurements& m) {
    const CalendarTime t = calendarTimeOf(rec.timestamps[k]);
    std::shared_ptr<cv::Mat> composite = composeDetection(rec, k, m, t);
    logDetection(rec, k, m.rate, t);
    writeDetectionVideos(std::move(composite));
    SLImage(StkImage, DffImage, rec.width, rec.height, 0);
}

}  // namespace

CalendarTime calendarTimeOf(long ticks) {
    CalendarTime t{};
    timestamp2date(ticks, &t.year, &t.month, &t.day, &t.hour, &t.minute, &t.second, &t.microsecond);
    return t;
}

void finishRecordingDetection(Recording& rec) {
    if (runOptions.detector == DetectorKind::adaptive) adaptiveFinishRecording(rec);
}

void detectFrame(Recording& rec, int k) {
    if (runOptions.detector == DetectorKind::adaptive) {
        adaptiveDetectFrame(rec, k);
        return;
    }
    const int W = rec.width, H = rec.height;
    // The first frame of a recording is never compared: it only becomes the previous frame.
    // The binarised difference is made only for a frame that passes the rate test.
    const float fraction = rec.rows ? passFrameRows(*rec.rows, W, H, k > 0, rec.mosaic)
                                    : passFrame(rec.samples, W, H, k > 0, rec.mosaic, false);
    if (k == 0 || !frameStillWhole(rec)) return;
    Measurements m;
    m.rate = fraction * kPercent;
    if (!passesRateTest(m.rate, rec.threshold)) return;

    useRunWorkers();
    makeDifference(W, H);
    SDeviImage(DffImage, kDifferenceThreshold, W, H, &m.ax, &m.ay, &m.sx, &m.sy);
    if (!passesShapeTest(m.sx, m.sy, W, H)) return;

    ++fc;
    // A detected frame that does not follow a detected frame starts a new meteor.
    if (rec.lastDetected + 1 != k) {
        ++mc;
        progressClear();
        printf("Meteor No. %d, frame No. %d\n", mc, k);
    }
    MaxMinImage(DffImage, kDifferenceThreshold, W, H, &m.x0, &m.y0, &m.x1, &m.y1);
    noteMeteorFrame(mc, rec.path, MeteorFrame{k, rec.timestamps[k], m.ax, m.ay, m.rate});
    reportDetection(rec, k, m);
    rec.lastDetected = k;
}
