// The detection log, detect.csv: its header, one row per detected frame, and the report of a
// failed write at the end of the run.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "main.h"
#include "run_private.h"

namespace {

constexpr char kLogHeader[] =
    "\"Frame No\",\"Meteor No\",\"Path\",\"Frame No In File\",\"Date\",\"Time\","
    "\"Detection pix rate\"\n";

// A failed write to the detection log is remembered and reported once at the end, so that a
// full disk never ends in a run that looks complete.
int logWriteErrno = 0;

void noteLogWrite(int written) {
    if (written < 0 && logWriteErrno == 0) logWriteErrno = errno ? errno : EIO;
}

// A log that is no file of its own (a pipe, a terminal, /dev/null) has nothing to sync.
void syncToDisk(int fd) {
    if (fsync(fd) == 0 || errno == EINVAL || errno == EROFS || errno == ENOTSUP) return;
    noteLogWrite(-1);
}

}  // namespace

bool createLog(const char* path) {
    fpLog = fopen(path, "wt");
    if (!fpLog) {
        fprintf(stderr, "%s: %s\n", path, strerror(errno));
        return false;
    }
    noteLogWrite(fputs(kLogHeader, fpLog) == EOF || fflush(fpLog) != 0 ? -1 : 0);
    return true;
}

void logDetection(const Recording& rec, int k, float rate, const CalendarTime& t) {
    noteLogWrite(
        fprintf(fpLog, "%4.4d,%4.4d,%s,%4.4d,%4.4d-%2.2d-%2.2d,%2.2d:%2.2d:%2.2d.%06dUTC,%2.4f%%\n",
                fc, mc, rec.path, k, t.year, t.month, t.day, t.hour, t.minute, t.second,
                t.microsecond, static_cast<double>(rate)));
    // Each row leaves the process whole as it is written, so that a kill or a crash loses no
    // row already counted; the disk is synced once, at the close.
    if (fflush(fpLog) != 0) noteLogWrite(-1);
}

bool closeLog(const char* path) {
    if (fflush(fpLog) != 0) noteLogWrite(-1);
    syncToDisk(fileno(fpLog));
    if (fclose(fpLog) != 0) noteLogWrite(-1);
    fpLog = nullptr;
    if (logWriteErrno == 0) return true;
    fprintf(stderr, "%s: %s\n", path, strerror(logWriteErrno));
    return false;
}

void dropLog() {
    fclose(fpLog);
    fpLog = nullptr;
}
