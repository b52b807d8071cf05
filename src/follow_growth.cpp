#include "follow_growth.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

// A regular file gives all the bytes asked for unless it ends before them.
bool readAt(int fd, void* into, size_t bytes, off_t offset) {
    return pread(fd, into, bytes, offset) == static_cast<ssize_t>(bytes);
}

double secondsSince(const struct timespec& then) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const double seconds = static_cast<double>(now.tv_sec - then.tv_sec) +
                           static_cast<double>(now.tv_nsec - then.tv_nsec) * 1e-9;
    return std::max(0.0, seconds);
}

// A writer that keeps the count current while it writes (some do) leaves, for a moment, a file
// of count frames and a part of the next one that may be as long as a trailer would be: only a
// table of time stamps that never run backwards is taken for the trailer.
bool endsInTrailer(int fd, const RecordingGrowth& g) {
    const std::int64_t count = g.header.frameCount;
    if (count <= 0 || g.frameBytes <= 0) return false;
    const std::int64_t trailerAt = serFrameOffset(g.frameBytes, count);
    if (g.fileSize != trailerAt + count * kSerTimestampSize) return false;
    std::vector<unsigned char> table(static_cast<size_t>(count) * kSerTimestampSize);
    if (!readAt(fd, table.data(), table.size(), static_cast<off_t>(trailerAt))) return false;
    std::int64_t previous = 0;
    for (std::int64_t k = 0; k < count; ++k) {
        const std::int64_t ticks = serTicksOf(serParseTimestamp(&table[k * kSerTimestampSize]));
        if (ticks < previous) return false;
        previous = ticks;
    }
    return true;
}

}  // namespace

bool lookAtRecording(int fd, RecordingGrowth* growth) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    RecordingGrowth g;
    g.fileSize = static_cast<std::int64_t>(st.st_size);
    g.secondsUnchanged = secondsSince(st.st_mtim);
    if (g.fileSize >= kSerHeaderSize) {
        unsigned char bytes[kSerHeaderSize];
        if (!readAt(fd, bytes, sizeof bytes, 0)) return false;
        serParseHeader(bytes, &g.header);
        g.headerWhole = true;
        g.frameBytes =
            serFrameBytes(g.header.imageWidth, g.header.imageHeight, g.header.pixelDepth);
    }
    if (g.frameBytes > 0) {
        g.trailerArrived = endsInTrailer(fd, g);
        g.wholeFrames =
            g.trailerArrived ? g.header.frameCount : (g.fileSize - kSerHeaderSize) / g.frameBytes;
    }
    *growth = g;
    return true;
}
