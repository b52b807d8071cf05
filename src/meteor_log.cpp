// The meteor table, meteors.csv: a track per meteor grows with each of its detected frames and
// becomes one row when the meteor ends.
#include "meteor_log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "csv_rows.h"
#include "report_hooks.h"
#include "timestamp.h"

namespace {

constexpr double kTicksPerSecond = 1e7;

struct CalendarFields {
    char date[48];
    char time[64];
};
constexpr double kPi = 3.14159265358979323846;

// The date and time fields of a time stamp exactly as detect.csv writes them.
CalendarFields calendarOf(std::int64_t ticks) {
    CalendarFields c;
    int year, month, day, hour, minute, second, microsecond;
    timestamp2date(static_cast<long>(ticks), &year, &month, &day, &hour, &minute, &second,
                   &microsecond);
    snprintf(c.date, sizeof c.date, "%4.4d-%2.2d-%2.2d", year, month, day);
    snprintf(c.time, sizeof c.time, "%2.2d:%2.2d:%2.2d.%06dUTC", hour, minute, second, microsecond);
    return c;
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

// As in detect.csv, each row in one write to the descriptor, none after the first that failed.
void appendRow(const std::string& row) {
    if (meteorLogErrno != 0) return;
    noteWrite(csv::appendWholeRow(fileno(meteorLog), row));
}

MeteorColumns extraColumns;
bool holding = false;
std::vector<MeteorTrack> held;

// The row with the extra columns before its line feed.
std::string fullRow(const MeteorTrack& t) {
    std::string row = meteorRow(t);
    if (extraColumns.values) row.insert(row.size() - 1, extraColumns.values(t));
    return row;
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

namespace {

std::string formatted(const char* format, int value) {
    char text[32];
    snprintf(text, sizeof text, format, value);
    return text;
}

std::string sixDecimals(double value) {
    char text[48];
    snprintf(text, sizeof text, "%.6f", value);
    return text;
}

// A column of the table: its title and how a track gives its field, in the order of the row.
struct MeteorColumn {
    const char* title;
    std::string (*field)(const MeteorTrack& t);
};

const MeteorColumn kMeteorColumns[] = {
    {"Meteor No", [](const MeteorTrack& t) { return formatted("%4.4d", t.number); }},
    {"Path", [](const MeteorTrack& t) { return csv::field(t.path); }},
    {"First Frame In File", [](const MeteorTrack& t) { return formatted("%4.4d", t.firstFrame); }},
    {"Last Frame In File", [](const MeteorTrack& t) { return formatted("%4.4d", t.lastFrame); }},
    {"Detected Frames", [](const MeteorTrack& t) { return formatted("%d", t.frames); }},
    {"First Date", [](const MeteorTrack& t) { return std::string(calendarOf(t.firstTicks).date); }},
    {"First Time", [](const MeteorTrack& t) { return std::string(calendarOf(t.firstTicks).time); }},
    {"Last Date", [](const MeteorTrack& t) { return std::string(calendarOf(t.lastTicks).date); }},
    {"Last Time", [](const MeteorTrack& t) { return std::string(calendarOf(t.lastTicks).time); }},
    {"Duration s", [](const MeteorTrack& t) { return sixDecimals(trackDuration(t)); }},
    {"First ax", [](const MeteorTrack& t) { return oneDecimal(t.firstAx); }},
    {"First ay", [](const MeteorTrack& t) { return oneDecimal(t.firstAy); }},
    {"Last ax", [](const MeteorTrack& t) { return oneDecimal(t.lastAx); }},
    {"Last ay", [](const MeteorTrack& t) { return oneDecimal(t.lastAy); }},
    {"Length pix", [](const MeteorTrack& t) { return oneDecimal(trackLength(t)); }},
    // A meteor that did not move has no direction.
    {"Direction deg",
     [](const MeteorTrack& t) {
         return trackLength(t) > 0 ? directionText(trackDirection(t)) : std::string();
     }},
    // Nor one whose first and last frames share a time stamp (or whose stamps run backwards) a
    // speed.
    {"Speed pix/s",
     [](const MeteorTrack& t) {
         const double duration = trackDuration(t);
         return duration > 0 ? oneDecimal(trackLength(t) / duration) : std::string();
     }},
    {"Highest detection pix rate",
     [](const MeteorTrack& t) {
         char text[64];
         snprintf(text, sizeof text, "%2.4f%%", static_cast<double>(t.highestRate));
         return std::string(text);
     }},
};

}  // namespace

const std::string& meteorLogHeader() {
    static const std::string header = [] {
        std::string text;
        for (const MeteorColumn& column : kMeteorColumns)
            text += (text.empty() ? "\"" : ",\"") + std::string(column.title) + "\"";
        return text + "\n";
    }();
    return header;
}

std::string meteorRow(const MeteorTrack& t) {
    std::string row;
    for (const MeteorColumn& column : kMeteorColumns) {
        if (&column != kMeteorColumns) row += ',';
        row += column.field(t);
    }
    return row + "\n";
}

bool createMeteorLog(const char* path) {
    meteorLog = fopen(path, "wt");
    if (!meteorLog) {
        fprintf(stderr, "%s: %s\n", path, strerror(errno));
        return false;
    }
    trackOpen = false;
    meteorLogErrno = 0;
    held.clear();
    // The header goes out at once: a table that is read while the run goes on is never blank.
    std::string header = meteorLogHeader();
    header.insert(header.size() - 1, extraColumns.titles);
    appendRow(header);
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
    reportMeteorEnded(openTrack, meteorRow(openTrack));
    if (holding)
        held.push_back(openTrack);
    else if (meteorLog)
        appendRow(fullRow(openTrack));
}

void setMeteorColumns(const MeteorColumns& columns) { extraColumns = columns; }

void holdMeteorRows(bool hold) { holding = hold; }

void releaseMeteorRows() {
    releaseMeteorRowsWhile([](const MeteorTrack&) { return true; });
}

void releaseMeteorRowsWhile(bool (*ready)(const MeteorTrack& track)) {
    size_t done = 0;
    for (; done < held.size() && ready(held[done]); ++done)
        if (meteorLog) appendRow(fullRow(held[done]));
    held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(done));
}

bool closeMeteorLog(const char* path) {
    endMeteor();
    releaseMeteorRows();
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
    held.clear();
    if (meteorLog) fclose(meteorLog);
    meteorLog = nullptr;
}
