// The SER reader: the header and time-stamp table of one recording, then its frames one after
// another as 16-bit samples, each read by the workers that examine it, and handed
// to the detection.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "astrometry_run.h"
#include "follow_source.h"
#include "frame_pass_job.h"
#include "interrupt.h"
#include "main.h"
#include "meteor_log.h"
#include "parallel.h"
#include "progress.h"
#include "read_ahead.h"
#include "report_hooks.h"
#include "run_options.h"
#include "run_private.h"
#include "ser_format.h"
#include "ser_mapping.h"
#include "ser_samples.h"
#include "thread_budget.h"

namespace {

// The console line that says why a recording is not examined; the report keeps it as well.
__attribute__((format(printf, 1, 2))) void skipLine(const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    fputs(line, stdout);
    reportRecordingSkipped(line);
}

// Reads the header; false when the file ends inside it.
bool readSerHeader(FILE* fp, SerHeader* header) {
    unsigned char bytes[kSerHeaderSize];
    if (fread(bytes, 1, sizeof bytes, fp) != sizeof bytes) return false;
    serParseHeader(bytes, header);
    return true;
}

// What the reader takes from the header and the file's size.
SerLayout takeHeader(const SerHeader& h, long long fileSize, Recording& rec) {
    const SerLayout layout = serLayoutOf(h, fileSize);
    rec.width = h.imageWidth;
    rec.height = h.imageHeight;
    rec.depth = h.pixelDepth;
    rec.colorId = h.colorId;
    rec.mosaic = serMosaicOf(h.colorId);
    rec.frameCount = layout.frameCount;
    rec.frameSize = layout.frameBytes;
    // Two-byte samples of fewer than 16 bits may lie at the bottom or at the top: frame 0 tells.
    const bool placeKnown = serBytesPerSample(rec.depth) == 1 || rec.depth == 16;
    rec.sampleShift = placeKnown ? serShiftOfDepth(rec.depth) : -1;
    return layout;
}

// The run processes recordings of its own frame size, of 1 to 16 bits per sample and of one
// plane, so that a frame fills exactly one frame buffer.
bool fitsFrameBuffers(const Recording& rec) {
    if (rec.width != frameWidth || rec.height != frameHeight) {
        skipLine("image size %d x %d differs from %d x %d: recording skipped\n", rec.width,
                 rec.height, frameWidth, frameHeight);
        return false;
    }
    if (serBytesPerSample(rec.depth) == 0) {
        skipLine("pixel depth %d is not 16 bits: recording skipped\n", rec.depth);
        return false;
    }
    if (rec.mosaic == SerMosaic::unsupported) {
        skipLine("colour id %d (%s) is not supported: recording skipped\n", rec.colorId,
                 serUnsupportedColourName(rec.colorId));
        return false;
    }
    return true;
}

// The table is the last 8 x frame count bytes of the file, whatever precedes them.
bool readTimestamps(FILE* fp, long long fileSize, Recording& rec) {
    const long long tableBytes = static_cast<long long>(kSerTimestampSize) * rec.frameCount;
    if (fileSize < tableBytes) {
        skipLine("trailer read error\n");
        return false;
    }
    rec.timestamps = static_cast<long*>(malloc(static_cast<size_t>(tableBytes)));
    if (!rec.timestamps) {
        skipLine("malloc error: time-stamp table of %d frames: recording skipped\n",
                 rec.frameCount);
        return false;
    }
    if (fseeko(fp, static_cast<off_t>(-tableBytes), SEEK_END) != 0 ||
        fread(rec.timestamps, kSerTimestampSize, static_cast<size_t>(rec.frameCount), fp) !=
            static_cast<size_t>(rec.frameCount)) {
        skipLine("trailer read error\n");
        free(rec.timestamps);
        rec.timestamps = nullptr;
        return false;
    }
    for (int k = 0; k < rec.frameCount; ++k) rec.timestamps[k] = serTicksOf(rec.timestamps[k]);
    return true;
}

// A recording without a trailer: every frame carries the recording's start.
bool dateByStart(const SerHeader& h, Recording& rec) {
    const size_t entries = static_cast<size_t>(rec.frameCount);
    rec.timestamps = static_cast<long*>(malloc(entries * sizeof(long)));
    if (!rec.timestamps) {
        skipLine("malloc error: time-stamp table of %d frames: recording skipped\n",
                 rec.frameCount);
        return false;
    }
    std::fill(rec.timestamps, rec.timestamps + entries, static_cast<long>(serStartTicks(h)));
    printf("no time stamps: frames dated by the recording's start\n");
    return true;
}

// A recording still being written has no time stamps yet: each frame carries the recording's
// start, as in a recording without a trailer, and the table grows with the frames.
bool dateGrowingFrame(Recording& rec, int k) {
    if (k < rec.frameCount) return true;
    const int entries = std::max(256, 2 * rec.frameCount);
    long* grown = static_cast<long*>(realloc(rec.timestamps, entries * sizeof(long)));
    if (!grown) {
        printf("malloc error: time-stamp table of %d frames: recording ends\n", entries);
        return false;
    }
    std::fill(grown + rec.frameCount, grown + entries, grown[0]);
    rec.timestamps = grown;
    rec.frameCount = entries;
    return true;
}

// Whether frame k is there to be read: the count says it of a finished recording; for one still
// being written the follower waits until the frame is whole or the recording is over.
bool frameThere(Recording& rec, int k) {
    if (!rec.growing) return k < rec.frameCount;
    return growingFrames->awaitFrame(k) && dateGrowingFrame(rec, k);
}

// Frame 0 of two-byte samples of fewer than 16 bits, now read, tells where their bits
// lie; when at the bottom, it is moved to the top like every frame after it.
void placeSampleBits(Recording& rec, lanes::Sample largestOfFrame0) {
    rec.sampleShift = serShiftOfFirstFrame(rec.depth, largestOfFrame0);
    if (rec.sampleShift == 0) {
        printf("pixel depth %d but samples use 16 bits: taken as they are\n", rec.depth);
        return;
    }
    printf("pixel depth %d: samples scaled to 16 bits\n", rec.depth);
    const int W = rec.width;
    const rules::ShiftUpRule rule{rec.sampleShift};
    exec::forEachRow(rec.height, [&](int y) {
        lanes::Sample* row = lanes::rowStart(rec.readBuffer, y, W);
        lanes::mapRow(rule, row, W, row);
    });
}

off_t frameStart(const Recording& rec, int k) {
    return static_cast<off_t>(serFrameOffset(rec.frameSize, k));
}

// About this much of a recording is asked from the disk ahead of the frame being examined, so
// that the device always has a deep queue of sequential requests and never waits for the
// examination (one frame ahead left it idle between frames).
constexpr std::int64_t kReadAheadBytes = 32 << 20;

int framesAhead(const Recording& rec) {
    const std::int64_t frames = kReadAheadBytes / std::max<std::int64_t>(1, rec.frameSize);
    return static_cast<int>(std::clamp<std::int64_t>(frames, 1, rec.frameCount));
}

// Where every core examines the frame, the frame path asks for the next frame itself as it
// reads: a thread reading ahead has no core of its own there, and the frame path's reads ended
// up waiting for it (a cold night took 1.15 to 1.2 x as long with it on two cores, and on four
// with a worker on each).
// A recording whose frames the page cache held this many times in a row is taken as cached:
// there the advice (80 microseconds for a cached frame of 4 MB, a worker's time on two cores) is
// left out until a frame has to come from the device again. A cold recording whose advice brought
// a frame in time seldom has so many in a row.
constexpr int kResidentBeforeNoAdvice = 8;

void adviseNextFrame(int fd, const Recording& rec, int k) {
    if (k >= rec.frameCount) return;
    posix_fadvise(fd, frameStart(rec, k), static_cast<off_t>(rec.frameSize), POSIX_FADV_WILLNEED);
}

// Reads what of `bytes` at `offset` the page cache holds, up to the first page it lacks, without
// waiting for the device; the bytes read (0 where the system cannot tell).
size_t readResident(int fd, void* into, size_t bytes, off_t offset) {
    size_t done = 0;
    while (done < bytes) {
        iovec part{static_cast<char*>(into) + done, bytes - done};
        const ssize_t n = preadv2(fd, &part, 1, offset + static_cast<off_t>(done), RWF_NOWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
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

// Waits, before the workers start on frame k, until the frame's last page has arrived: the
// thread reading ahead asked for the frame in file order, so the rest of it has mostly come too,
// and the workers read it from the cache instead of waiting for the device inside their region (a
// cold night 8 to 17 % faster with 8 and 13 workers on 15 cores, nothing measurable warm).
void awaitFrameEnd(int fd, const Recording& rec, int k) {
    unsigned char lastPage[4096];
    const size_t bytes =
        static_cast<size_t>(std::min<std::int64_t>(sizeof lastPage, rec.frameSize));
    const off_t end = frameStart(rec, k) + static_cast<off_t>(rec.frameSize);
    readFully(fd, lastPage, bytes, end - static_cast<off_t>(bytes));
}

// What one worker read of a frame: its bytes, whether the page cache held all of them, and,
// while frame 0 tells where the bits of its samples lie, the largest of them.
struct BlockRead {
    long long bytes = 0;
    bool resident = true;
    lanes::Sample largest = 0;
};

// A block read from the cache as far as it holds it, the rest from the device.
BlockRead readBlock(int fd, void* into, size_t bytes, off_t at) {
    BlockRead got;
    const size_t cached = readResident(fd, into, bytes, at);
    got.resident = cached == bytes;
    got.bytes =
        static_cast<long long>(cached + readFully(fd, static_cast<char*>(into) + cached,
                                                  bytes - cached, at + static_cast<off_t>(cached)));
    return got;
}

// A frame whose rows the frame pass's chunks read themselves: where it lies in the file, and
// whether every read was whole and came from the page cache.
struct ReadByPass {
    int fd = -1;
    off_t start = 0;
    size_t rowBytes = 0;
    std::atomic<bool> whole{true};
    std::atomic<bool> resident{true};
    FrameRows rows;

    void begin(int file, off_t frameStart, int width);
};

bool readRowsByPass(void* context, int first, int rows, std::uint16_t* into) {
    ReadByPass& frame = *static_cast<ReadByPass*>(context);
    const size_t bytes = static_cast<size_t>(rows) * frame.rowBytes;
    const off_t at = frame.start + static_cast<off_t>(static_cast<size_t>(first) * frame.rowBytes);
    const BlockRead got = readBlock(frame.fd, into, bytes, at);
    if (!got.resident) frame.resident.store(false, std::memory_order_relaxed);
    const bool whole = got.bytes == static_cast<long long>(bytes);
    if (!whole) frame.whole.store(false, std::memory_order_relaxed);
    return whole;
}

void ReadByPass::begin(int file, off_t frameStart, int width) {
    fd = file;
    start = frameStart;
    rowBytes = static_cast<size_t>(width) * sizeof(std::uint16_t);
    whole.store(true);
    resident.store(true);
    rows = {readRowsByPass, this};
}

// Frame k into rec.readBuffer (rec.samples then points there), a block of rows for each of the
// frame pass's workers, read side by side: the copies from the cache share the processors, and
// the reads from the device are in flight together. Samples of 16 bits are read straight into
// the frame buffer; the others are moved to the top of 16 bits by the worker right after its read.
// True when the whole frame was read; *resident tells whether the page cache held all of it.
bool readFrame(int fd, Recording& rec, int k, bool* resident = nullptr) {
    const int bytesPerSample = serBytesPerSample(rec.depth);
    const size_t rowSamples = static_cast<size_t>(rec.width);
    const off_t start = frameStart(rec, k);
    const int shift = rec.sampleShift;
    const int team = exec::workersFor(static_cast<long long>(rowSamples) * rec.height,
                                      exec::kSamplesWorthAWorker);
    const BlockRead read = exec::reduceChunks(
        rec.height, team, BlockRead{},
        [&](BlockRead& got, exec::Range rows) {
            if (rows.begin == rows.end) return;
            const size_t first = static_cast<size_t>(rows.begin) * rowSamples;
            const size_t samples = static_cast<size_t>(rows.end - rows.begin) * rowSamples;
            lanes::Sample* block = rec.readBuffer + first;
            const size_t bytes = samples * static_cast<size_t>(bytesPerSample);
            const off_t at = start + static_cast<off_t>(first * bytesPerSample);
            const auto n = static_cast<std::ptrdiff_t>(samples);
            if (bytesPerSample == 1) {
                // The bytes land in the upper half of the block's samples and widen in place.
                unsigned char* upperHalf = reinterpret_cast<unsigned char*>(block) + samples;
                got = readBlock(fd, upperHalf, bytes, at);
                if (got.bytes == static_cast<long long>(bytes))
                    rows::widenBytes(upperHalf, block, n, shift);
                return;
            }
            got = readBlock(fd, block, bytes, at);
            if (shift > 0) lanes::mapRow(rules::ShiftUpRule{shift}, block, n, block);
            if (shift < 0) got.largest = rows::largestOf(block, n);
        },
        [](BlockRead& total, const BlockRead& part) {
            total.bytes += part.bytes;
            total.resident = total.resident && part.resident;
            if (part.largest > total.largest) total.largest = part.largest;
        },
        team);
    rec.samples = rec.readBuffer;
    if (resident) *resident = read.resident;
    if (read.bytes != rec.frameSize) return false;
    if (shift < 0) placeSampleBits(rec, read.largest);
    return true;
}

// A recording overwritten or cut while it is read would go on with other frames under its old
// time stamps: its size and modification time must stay as they were when its frames began.
bool sameFile(const struct stat& now, const struct stat& before) {
    return now.st_size == before.st_size && now.st_mtim.tv_sec == before.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
}

// What became of the frame in hand: whole, cut short ("image read error") or part of a file
// changed since its frames began (the rest skipped).
enum class FrameFate { whole, cut, changed };

// The frame in hand of the recording being read. A frame read into its buffer is judged as it is
// read; a frame examined in place, in the mapping, only after its pass has read it, since the
// file could be cut or written while the pass read it.
struct FrameInHand {
    int fd = -1;
    bool watched = false;  // the file's state at the start of its frames is known
    struct stat atStart {};
    MappedFrames mapped;
    bool inPlace = false;
    ReadByPass byPass;
    bool readByPass = false;  // the frame pass reads the frame itself (rec.rows)
    bool judged = false;
    FrameFate fate = FrameFate::whole;
};

// The recording whose frames are being read, for the detection's frameStillWhole.
FrameInHand* frameInHand = nullptr;

FrameFate fateOfReadFrame(const FrameInHand& f, bool whole) {
    if (!whole) return FrameFate::cut;
    struct stat now;
    if (f.watched && (fstat(f.fd, &now) != 0 || !sameFile(now, f.atStart)))
        return FrameFate::changed;
    return FrameFate::whole;
}

// As a read would have found it: cut where the file no longer holds all of the frame (or the
// mapping lost pages under the pass), changed where the file moved otherwise. Also for a frame
// the pass read itself.
FrameFate fateOfFrameInPlace(const FrameInHand& f, const Recording& rec) {
    struct stat now;
    if (fstat(f.fd, &now) != 0) return FrameFate::changed;
    const off_t end = frameStart(rec, rec.frameIndex) + static_cast<off_t>(rec.frameSize);
    if (now.st_size < end || f.mapped.lost()) return FrameFate::cut;
    return sameFile(now, f.atStart) ? FrameFate::whole : FrameFate::changed;
}

// The classic detector's pass reads the frames of two-byte samples itself: the rows it reads are
// cleaned while still in the worker's cache, which made the mapping of the recording no cheaper
// where the cache holds it in huge pages and dearer where it holds some of it in small ones
// (1.07 x on 2 cores). The adaptive detector reads them whole or takes them in place.
bool passReadsFrames(const Recording& rec) {
    return !rec.growing && serBytesPerSample(rec.depth) == 2 &&
           runOptions.detector == DetectorKind::classic;
}

// Frames whose samples are moved to the top of 16 bits (or whose place frame 0 must tell) are
// read whole first.
bool passReadsFrame(const Recording& rec) { return passReadsFrames(rec) && rec.sampleShift == 0; }

// Frame k of a recording of 16-bit samples in place where the page cache holds it; otherwise
// read by the frame pass or into the frame buffer. False when the frame read is not to be
// examined. A frame in place or read by the pass is judged after its pass (frameStillWhole), and
// whether the cache held it is known then.
bool takeFrame(FrameInHand& f, Recording& rec, bool aheadOnThread, bool* resident) {
    const int k = rec.frameIndex;
    const unsigned short* inPlace = rec.sampleShift == 0 ? f.mapped.frame(k) : nullptr;
    f.inPlace = inPlace != nullptr;
    f.readByPass = !f.inPlace && passReadsFrame(rec);
    f.judged = !f.inPlace && !f.readByPass;
    rec.rows = nullptr;
    if (f.inPlace) {
        rec.samples = inPlace;
        *resident = true;
        return true;
    }
    if (aheadOnThread) awaitFrameEnd(f.fd, rec, k);
    if (f.readByPass) {
        f.byPass.begin(f.fd, frameStart(rec, k), rec.width);
        rec.samples = nullptr;
        rec.rows = &f.byPass.rows;
        *resident = true;
        return true;
    }
    f.fate = fateOfReadFrame(f, readFrame(f.fd, rec, k, resident));
    return f.fate == FrameFate::whole;
}

void reportFate(const FrameInHand& f, const Recording& rec) {
    progressClear();
    if (f.fate == FrameFate::cut)
        printf("image read error\n");
    else
        printf("%s: changed while being read: rest skipped\n", rec.path);
}

// The report's stills and clips read their frames again, cleaned as the detection cleaned them,
// once the recording's own pass is over (the frame buffers are free again then).
void reportFrames(int fd, Recording& rec, int examined) {
    reportRecordingRead(rec, examined, [&](int k) {
        if (!readFrame(fd, rec, k)) return false;
        passFrame(rec.samples, rec.width, rec.height, false, rec.mosaic, false);
        return true;
    });
}

// A followed recording may go on for hours: there a meteor's still and clip are made as soon as
// the meteor ends. The frame in hand is kept aside meanwhile, since the next frame is compared
// with it.
void reportEndedMeteor(int fd, Recording& rec) {
    const size_t samples = static_cast<size_t>(rec.width) * static_cast<size_t>(rec.height);
    std::vector<lanes::Sample> inHand(NewImage, NewImage + samples);
    reportFrames(fd, rec, rec.frameIndex + 1);
    std::copy(inHand.begin(), inHand.end(), NewImage);
}

// The thread reading ahead is told how far the frame path got; without it, the frame path
// itself asks for the next frame until the cache has held a few in a row.
void askForNextFrames(ReadAhead& ahead, bool aheadOnThread, int residentInARow, int fd,
                      const Recording& rec) {
    if (aheadOnThread)
        ahead.reached(rec.frameIndex);
    else if (!rec.growing && residentInARow < kResidentBeforeNoAdvice)
        adviseNextFrame(fd, rec, rec.frameIndex + 1);
}

// Before each read the buffers rotate: the frame just examined becomes OldImage. After a stop
// signal no further frame is read; the frame in hand was finished.
void readFrames(FILE* fp, Recording& rec) {
    const int fd = fileno(fp);
    FrameInHand f;
    f.fd = fd;
    f.watched = !rec.growing && fstat(fd, &f.atStart) == 0;
    if (f.watched && serBytesPerSample(rec.depth) == 2 && !passReadsFrames(rec))
        f.mapped.open(fd, frameStart(rec, 0), rec.frameSize, rec.frameCount);
    frameInHand = &f;
    // The frames of a growing recording are read just after they were written, from the cache.
    const bool aheadOnThread =
        !rec.growing && exec::cores() > frameWorkersAtRest() && threads::helpersAllowed();
    ReadAhead ahead;
    if (aheadOnThread)
        ahead.start(fd, frameStart(rec, 0), rec.frameSize, rec.frameCount, framesAhead(rec));
    // Frames found in the page cache one after another, the last of them just read.
    int residentInARow = 0;
    for (rec.frameIndex = 0; frameThere(rec, rec.frameIndex); ++rec.frameIndex) {
        if (interruption::requested()) break;
        Temp = OldImage;
        OldImage = NewImage;
        NewImage = Temp;
        bool resident = false;
        const bool examined = takeFrame(f, rec, aheadOnThread, &resident);
        // A frame the pass reads counts once its pass has read it; the advice for the next
        // frame goes by the frames before it.
        if (!f.readByPass) residentInARow = resident ? residentInARow + 1 : 0;
        if (!examined) {
            reportFate(f, rec);
            break;
        }
        // A frame in place came from the cache with the frames after it: nothing to ask the
        // device for (the advice costs a system call per frame even on cached pages).
        if (!f.inPlace) askForNextFrames(ahead, aheadOnThread, residentInARow, fd, rec);
        detectFrame(rec, rec.frameIndex);
        if (f.readByPass) residentInARow = f.byPass.resident.load() ? residentInARow + 1 : 0;
        if (!frameStillWhole(rec)) {
            reportFate(f, rec);
            break;
        }
        skyRecordingFrame(rec, rec.frameIndex);
        runPosition.frame = rec.frameIndex;
        // A meteor ends at the first frame of its recording that is not detected.
        if (rec.lastDetected != rec.frameIndex) {
            const bool ended = rec.lastDetected >= 0 && rec.lastDetected == rec.frameIndex - 1;
            endMeteor();
            if (ended && rec.growing) reportEndedMeteor(fd, rec);
        }
        progressFrame(mc);
        shareCoresWithVideos();
    }
    frameInHand = nullptr;
    rec.rows = nullptr;
}

long long sizeOfOpenFile(FILE* fp) {
    struct stat st;
    if (fstat(fileno(fp), &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

// The frame as read has a buffer of its own, which the frame pass cleans into NewImage.
void readRecordingFrames(FILE* fp, Recording& rec) {
    rec.readBuffer = static_cast<lanes::Sample*>(
        malloc(static_cast<size_t>(rec.width) * static_cast<size_t>(rec.height) * 2));
    rec.samples = rec.readBuffer;
    if (!rec.readBuffer) {
        printf("malloc error: frame of %d x %d samples: recording skipped\n", rec.width,
               rec.height);
        free(rec.timestamps);
        fclose(fp);
        return;
    }
    // The masks' runs are made again for every recording: a few scans of a mask, not one a frame.
    prepareFrameMasks();
    posix_fadvise(fileno(fp), 0, 0, POSIX_FADV_SEQUENTIAL);
    fseeko(fp, kSerHeaderSize, SEEK_SET);
    progressRecording(rec.frameCount, rec.frameSize);
    skyRecordingStart(rec);
    readFrames(fp, rec);
    finishRecordingDetection(rec);
    endMeteor();
    skyRecordingEnd(rec);
    if (rec.growing) rec.frameCount = rec.frameIndex;  // all it holds: the frames examined
    reportFrames(fileno(fp), rec, rec.frameIndex);
    free(rec.readBuffer);
    free(rec.timestamps);
    fclose(fp);
}

// A recording that its writer is still writing: its frames as they come, dated by its start.
int readGrowing(FILE* fp, const SerHeader& header, Recording& rec) {
    rec.growing = true;
    rec.frameCount = 0;
    if (!fitsFrameBuffers(rec)) {
        fclose(fp);
        return 0;
    }
    printf("still being written: frames dated by the recording's start\n");
    rec.timestamps = static_cast<long*>(malloc(sizeof(long)));
    if (!rec.timestamps) {
        printf("malloc error: time-stamp table: recording skipped\n");
        fclose(fp);
        return 0;
    }
    rec.timestamps[0] = static_cast<long>(serStartTicks(header));
    rec.frameCount = 1;
    readRecordingFrames(fp, rec);
    return 0;
}

}  // namespace

bool frameStillWhole(Recording& rec) {
    FrameInHand* const f = frameInHand;
    if (!f) return true;
    if (!f->judged) {
        // A frame the pass read whole is judged as one in place: the file may have been cut or
        // changed while the pass went on.
        f->fate =
            f->readByPass && !f->byPass.whole.load() ? FrameFate::cut : fateOfFrameInPlace(*f, rec);
        f->judged = true;
    }
    return f->fate == FrameFate::whole;
}

RecordingProbe probeRecording(const char* path) {
    RecordingProbe probe;
    FILE* fp = fopen(path, "rb");
    if (!fp) return probe;
    SerHeader header;
    Recording rec;
    if (readSerHeader(fp, &header)) {
        const long long fileSize = sizeOfOpenFile(fp);
        const SerLayout layout = takeHeader(header, fileSize, rec);
        probe.headerRead = true;
        probe.width = rec.width;
        probe.height = rec.height;
        const bool sides = rec.width >= 1 && rec.width <= kLargestSide && rec.height >= 1 &&
                           rec.height <= kLargestSide;
        const bool dated = layout.trailer == SerTrailer::missing ||
                           fileSize >= static_cast<long long>(kSerTimestampSize) * rec.frameCount;
        probe.examinable = sides && serBytesPerSample(rec.depth) != 0 &&
                           rec.mosaic != SerMosaic::unsupported && rec.frameCount > 0 && dated;
    }
    fclose(fp);
    return probe;
}

int readSer(char* path, float threshold, float gain) {
    progressClear();
    runPosition = {path, -1};
    printf("%s\n", path);
    reportRecordingOpened(path);
    FILE* fp = fopen(path, "rb");
    if (!fp) {
        skipLine("cannot open recording: %s\n", strerror(errno));
        return 0;
    }
    Recording rec;
    rec.path = path;
    rec.threshold = threshold;
    rec.gain = gain;
    SerHeader header;
    if (!readSerHeader(fp, &header)) {
        skipLine("recording shorter than its %d-byte header: skipped\n", kSerHeaderSize);
        fclose(fp);
        return 0;
    }
    const SerLayout layout = takeHeader(header, sizeOfOpenFile(fp), rec);
    if (growingFrames && growingFrames->stillWritten()) return readGrowing(fp, header, rec);
    if (!fitsFrameBuffers(rec) || rec.frameCount <= 0) {
        fclose(fp);
        return 0;
    }
    if (layout.countedFromSize)
        printf("frame count %d in the header: %d frames read from the file size\n",
               header.frameCount, rec.frameCount);
    const bool dated = layout.trailer == SerTrailer::missing
                           ? dateByStart(header, rec)
                           : readTimestamps(fp, sizeOfOpenFile(fp), rec);
    if (!dated) {
        fclose(fp);
        return 1;
    }
    readRecordingFrames(fp, rec);
    return 0;
}
