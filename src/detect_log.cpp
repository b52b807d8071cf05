// The detection log, detect.csv: its header, one row per detected frame, and the report of a
// failed write at the end of the run.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "csv_rows.h"
#include "main.h"
#include "run_private.h"

namespace {

constexpr char kLogHeader[] =
    "\"Frame No\",\"Meteor No\",\"Path\",\"Frame No In File\",\"Date\",\"Time\","
    "\"Detection pix rate\"\n";

// A failed write to the detection log is remembered and reported once at the end, so that a
// full disk never ends in a run that looks complete. From then on no row is written: the log
// holds every row up to the first it could not take, and no later row beyond a gap.
int logWriteErrno = 0;

void noteLogWrite(bool ok) {
    if (!ok && logWriteErrno == 0) logWriteErrno = errno ? errno : EIO;
}

// Rows go to the file's descriptor, each in one write, the stream itself holding nothing: a
// kill or a crash loses no row already counted and never leaves half of one.
void appendRow(const std::string& row) {
    if (logWriteErrno != 0) return;
    noteLogWrite(csv::appendWholeRow(fileno(fpLog), row));
}

// A log that is no file of its own (a pipe, a terminal, /dev/null) has nothing to sync.
void syncToDisk(int fd) {
    if (fsync(fd) == 0 || errno == EINVAL || errno == EROFS || errno == ENOTSUP) return;
    noteLogWrite(false);
}

}  // namespace

bool createLog(const char* path) {
    logWriteErrno = 0;
    fpLog = fopen(path, "wt");
    if (!fpLog) {
        fprintf(stderr, "%s: %s\n", path, strerror(errno));
        return false;
    }
    logWriteErrno = 0;
    appendRow(kLogHeader);
    return true;
}

void logDetection(const Recording& rec, int k, float rate, const CalendarTime& t) {
    char head[32], tail[256];
    snprintf(head, sizeof head, "%4.4d,%4.4d,", fc, mc);
    snprintf(tail, sizeof tail, ",%4.4d,%4.4d-%2.2d-%2.2d,%2.2d:%2.2d:%2.2d.%06dUTC,%2.4f%%\n", k,
             t.year, t.month, t.day, t.hour, t.minute, t.second, t.microsecond,
             static_cast<double>(rate));
    appendRow(head + csv::field(rec.path) + tail);
}

bool closeLog(const char* path) {
    noteLogWrite(fflush(fpLog) == 0);
    syncToDisk(fileno(fpLog));
    noteLogWrite(fclose(fpLog) == 0);
    fpLog = nullptr;
    if (logWriteErrno == 0) return true;
    fprintf(stderr, "%s: %s\n", path, strerror(logWriteErrno));
    return false;
}

void dropLog() {
    fclose(fpLog);
    fpLog = nullptr;
}
