// The meteor table, meteors.csv: a track per meteor grows with each of its detected frames and
// becomes one row when the meteor ends.
#include "meteor_log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "report_hooks.h"
#include "timestamp.h"

const char kMeteorLogHeader[] =
    "\"Meteor No\",\"Path\",\"First Frame In File\",\"Last Frame In File\",\"Detected Frames\","
    "\"First Date\",\"First Time\",\"Last Date\",\"Last Time\",\"Duration s\",\"First ax\","
    "\"First ay\",\"Last ax\",\"Last ay\",\"Length pix\",\"Direction deg\",\"Speed pix/s\","
    "\"Highest detection pix rate\"\n";

namespace {

constexpr double kTicksPerSecond = 1e7;
constexpr double kPi = 3.14159265358979323846;

// The date and time fields of a time stamp exactly as detect.csv writes them.
std::string dateAndTime(std::int64_t ticks) {
    int year, month, day, hour, minute, second, microsecond;
    timestamp2date(static_cast<long>(ticks), &year, &month, &day, &hour, &minute, &second,
                   &microsecond);
    char text[64];
    snprintf(text, sizeof text, "%4.4d-%2.2d-%2.2d,%2.2d:%2.2d:%2.2d.%06dUTC", year, month, day,
             hour, minute, second, microsecond);
    return text;
}

// One decimal, with a direction that rounds up to 360 shown as 0 and no "-0.0".
std::string directionText(double degrees) {
    double tenths = std::round(degrees * 10.0);
    if (tenths >= 3600.0) tenths -= 3600.0;
    char text[32];
    snprintf(text, sizeof text, "%.1f", tenths / 10.0 + 0.0);
    return text;
}

std::string oneDecimal(double value) {
    char text[32];
    snprintf(text, sizeof text, "%.1f", value);
    return text;
}

FILE* meteorLog = nullptr;
MeteorTrack openTrack;
bool trackOpen = false;
// As for detect.csv, the first failed write is kept for the report at the end.
int meteorLogErrno = 0;

void noteWrite(bool ok) {
    if (!ok && meteorLogErrno == 0) meteorLogErrno = errno ? errno : EIO;
}

// A table that is no file of its own (a pipe, /dev/null) has nothing to sync.
void syncMeteorLog(int fd) {
    if (fsync(fd) == 0 || errno == EINVAL || errno == EROFS || errno == ENOTSUP) return;
    noteWrite(false);
}

}  // namespace

MeteorTrack startTrack(int number, const std::string& path, const MeteorFrame& f) {
    MeteorTrack t;
    t.number = number;
    t.path = path;
    t.firstFrame = t.lastFrame = f.frame;
    t.frames = 1;
    t.firstTicks = t.lastTicks = f.ticks;
    t.firstAx = t.lastAx = f.ax;
    t.firstAy = t.lastAy = f.ay;
    t.highestRate = f.rate;
    return t;
}

void extendTrack(MeteorTrack& t, const MeteorFrame& f) {
    t.lastFrame = f.frame;
    ++t.frames;
    t.lastTicks = f.ticks;
    t.lastAx = f.ax;
    t.lastAy = f.ay;
    t.highestRate = std::max(t.highestRate, f.rate);
}

double trackDuration(const MeteorTrack& t) {
    return static_cast<double>(t.lastTicks - t.firstTicks) / kTicksPerSecond;
}

double trackLength(const MeteorTrack& t) {
    return std::hypot(t.lastAx - t.firstAx, t.lastAy - t.firstAy);
}

double trackDirection(const MeteorTrack& t) {
    // Rows grow downwards, so a move up the picture is a decrease of y.
    const double degrees = std::atan2(t.firstAy - t.lastAy, t.lastAx - t.firstAx) * 180.0 / kPi;
    return degrees < 0 ? degrees + 360.0 : degrees;
}

std::string meteorRow(const MeteorTrack& t) {
    const double duration = trackDuration(t);
    const double length = trackLength(t);
    char head[96];
    snprintf(head, sizeof head, "%4.4d,", t.number);
    char frames[96];
    snprintf(frames, sizeof frames, ",%4.4d,%4.4d,%d,", t.firstFrame, t.lastFrame, t.frames);
    char span[48];
    snprintf(span, sizeof span, ",%.6f,", duration);
    char rate[32];
    snprintf(rate, sizeof rate, "%2.4f%%", static_cast<double>(t.highestRate));
    std::string row =
        head + t.path + frames + dateAndTime(t.firstTicks) + "," + dateAndTime(t.lastTicks) + span;
    for (double v : {t.firstAx, t.firstAy, t.lastAx, t.lastAy, length}) row += oneDecimal(v) + ",";
    if (length > 0) row += directionText(trackDirection(t));
    row += ",";
    if (duration > 0) row += oneDecimal(length / duration);
    return row + "," + rate + "\n";
}

bool createMeteorLog(const char* path) {
    meteorLog = fopen(path, "wt");
    if (!meteorLog) {
        fprintf(stderr, "%s: %s\n", path, strerror(errno));
        return false;
    }
    trackOpen = false;
    meteorLogErrno = 0;
    // The header goes out at once: a table that is read while the run goes on is never blank.
    noteWrite(fputs(kMeteorLogHeader, meteorLog) != EOF);
    noteWrite(fflush(meteorLog) == 0);
    return true;
}

void noteMeteorFrame(int number, const char* path, const MeteorFrame& f) {
    if (trackOpen && openTrack.number == number) {
        extendTrack(openTrack, f);
        return;
    }
    endMeteor();
    openTrack = startTrack(number, path, f);
    trackOpen = true;
}

// Flushed at once, so that a run that is stopped keeps every meteor that had ended.
void endMeteor() {
    if (!trackOpen) return;
    trackOpen = false;
    const std::string row = meteorRow(openTrack);
    reportMeteorEnded(openTrack, row);
    if (!meteorLog) return;
    noteWrite(fputs(row.c_str(), meteorLog) != EOF);
    noteWrite(fflush(meteorLog) == 0);
}

bool closeMeteorLog(const char* path) {
    endMeteor();
    if (!meteorLog) return true;
    syncMeteorLog(fileno(meteorLog));
    noteWrite(fclose(meteorLog) == 0);
    meteorLog = nullptr;
    if (meteorLogErrno == 0) return true;
    fprintf(stderr, "%s: %s\n", path, strerror(meteorLogErrno));
    return false;
}

void dropMeteorLog() {
    trackOpen = false;
    if (meteorLog) fclose(meteorLog);
    meteorLog = nullptr;
}
