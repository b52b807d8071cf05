// The SER reader: the header and time-stamp table of one recording, then its frames one after
// another into NewImage, each read by the workers that examine it, and handed to the detection.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "main.h"
#include "meteor_log.h"
#include "parallel.h"
#include "progress.h"
#include "run_private.h"
#include "ser_format.h"

namespace {

// Reads the header; false when the file ends inside it.
bool readSerHeader(FILE* fp, Recording& rec) {
    unsigned char bytes[kSerHeaderSize];
    if (fread(bytes, 1, sizeof bytes, fp) != sizeof bytes) return false;
    SerHeader h;
    serParseHeader(bytes, &h);
    rec.width = h.imageWidth;
    rec.height = h.imageHeight;
    rec.depth = h.pixelDepth;
    rec.frameCount = h.frameCount;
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
    const long long tableBytes = static_cast<long long>(kSerTimestampSize) * rec.frameCount;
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
        fread(rec.timestamps, kSerTimestampSize, static_cast<size_t>(rec.frameCount), fp) !=
            static_cast<size_t>(rec.frameCount)) {
        printf("trailer read error\n");
        free(rec.timestamps);
        rec.timestamps = nullptr;
        return false;
    }
    return true;
}

off_t frameStart(const Recording& rec, int k) {
    return static_cast<off_t>(serFrameOffset(rec.frameSize, k));
}

// Asks the kernel to start reading frame k from the disk now, so that it arrives while the
// frame before it is examined.
void adviseFrameAhead(FILE* fp, const Recording& rec, int k) {
    if (k >= rec.frameCount) return;
    posix_fadvise(fileno(fp), frameStart(rec, k), static_cast<off_t>(rec.frameSize),
                  POSIX_FADV_WILLNEED);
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
    const off_t start = frameStart(rec, k);
    using Bytes = long long;
    const Bytes read = exec::reduceBlocksInPhases(
        rec.height, Bytes{0}, [](Bytes& total, Bytes part) { total += part; },
        [&](Bytes& got, exec::Range rows) {
            if (rows.begin == rows.end) return;
            const size_t first = static_cast<size_t>(rows.begin) * rowBytes;
            const size_t bytes = static_cast<size_t>(rows.end - rows.begin) * rowBytes;
            got += static_cast<Bytes>(readFully(fd, reinterpret_cast<char*>(NewImage) + first,
                                                bytes, start + static_cast<off_t>(first)));
        });
    return read == rec.frameSize;
}

// Before each read the buffers rotate: the frame just examined becomes OldImage.
void readFrames(FILE* fp, Recording& rec) {
    const int fd = fileno(fp);
    for (rec.frameIndex = 0; rec.frameIndex < rec.frameCount; ++rec.frameIndex) {
        Temp = OldImage;
        OldImage = NewImage;
        NewImage = Temp;
        if (!readFrame(fd, rec, rec.frameIndex)) {
            progressClear();
            printf("image read error\n");
            break;
        }
        adviseFrameAhead(fp, rec, rec.frameIndex + 1);
        detectFrame(rec, rec.frameIndex);
        // A meteor ends at the first frame of its recording that is not detected.
        if (rec.lastDetected != rec.frameIndex) endMeteor();
        progressFrame(mc);
    }
}

long long sizeOfOpenFile(FILE* fp) {
    struct stat st;
    if (fstat(fileno(fp), &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

}  // namespace

int readSer(char* path, float threshold, float gain) {
    progressClear();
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
    rec.frameSize = serFrameBytes(rec.width, rec.height, rec.depth);
    rec.color.create(rec.height, rec.width, CV_8UC3);
    progressRecording(rec.frameCount, rec.frameSize);
    readFrames(fp, rec);
    endMeteor();
    free(rec.timestamps);
    fclose(fp);
    rec.color.release();
    return 0;
}
