// meteordark: averages dark recordings (lens capped, same exposure and gain as the night's
// recordings) into a 16-bit FITS dark frame. Saved as dark.fts in a work directory, the detector
// subtracts it from every frame.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fits.h"
#include "image.h"
#include "program_info.h"
#include "ser_format.h"
#include "ser_samples.h"
#include "standard_streams.h"

namespace {

// AvrImage takes counts from 0 to 32767: the average holds at most 32768 frames.
constexpr int kMaxFrames = 32768;

void printUsage(const char* program) {
    printf("usage: %s <width> <height> <output.fts> <dark.ser>...\n", program);
    printf("  averages every frame of the dark recordings (<width> x <height>, 1 to 16 bits,\n");
    printf("  samples moved to the top of 16 bits as the detector reads them) into a 16-bit\n");
    printf("  FITS dark frame; saved as dark.fts in the work directory, the detector subtracts\n");
    printf("  it from every frame. Recordings of another frame size or depth are skipped; the\n");
    printf("  average takes at most %d frames.\n", kMaxFrames);
    printf("example: %s 1920 1080 night/dark.fts dark1.ser dark2.ser\n", program);
}

// A frame side as the detector takes it: 1 to 32767, digits only.
bool parseSide(const char* text, int* side) {
    if (!*text) return false;
    char* end = nullptr;
    errno = 0;
    const long value = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 1 || value > SHRT_MAX) return false;
    *side = static_cast<int>(value);
    return true;
}

struct SerInfo {
    int width, height, depth, colorId, frameCount;
    int headerFrameCount;  // 0 or below when the frames were counted from the file size
    bool countedFromSize;
    std::string texts;  // observer, instrument and telescope, one a line
};

SerInfo serInfo(const unsigned char* bytes, long long fileSize) {
    SerHeader header;
    serParseHeader(bytes, &header);
    const SerLayout layout = serLayoutOf(header, fileSize);
    SerInfo info;
    info.width = header.imageWidth;
    info.height = header.imageHeight;
    info.depth = header.pixelDepth;
    info.colorId = header.colorId;
    info.frameCount = layout.frameCount;
    info.headerFrameCount = header.frameCount;
    info.countedFromSize = layout.countedFromSize;
    for (const char* text : {header.observer, header.instrument, header.telescope}) {
        info.texts.append(text, strnlen(text, kSerTextSize));
        info.texts += '\n';
    }
    return info;
}

// The running mean of every frame read so far, rounded down at every step.
struct Average {
    int width, height;
    std::vector<unsigned short> mean, frame;
    int frames = 0;
    int recordings = 0;
    std::string sensorTexts;
    bool full() const { return frames >= kMaxFrames; }
};

bool refuse(const char* path, const SerInfo& info, const Average& average) {
    if (info.width != average.width || info.height != average.height) {
        printf("%s: frame size %d x %d differs from %d x %d, recording skipped\n", path, info.width,
               info.height, average.width, average.height);
        return true;
    }
    if (serBytesPerSample(info.depth) == 0) {
        printf("%s: pixel depth %d is not 16 bits, recording skipped\n", path, info.depth);
        return true;
    }
    // The colour of a mosaic plays no part in an average, but three planes make no mosaic frame.
    if (info.colorId == 100 || info.colorId == 101) {
        printf("%s: colour id %d (%s) is not supported, recording skipped\n", path, info.colorId,
               serUnsupportedColourName(info.colorId));
        return true;
    }
    return false;
}

// Reads the next frame into average.frame as 16-bit samples; false when it is missing or cut
// short. `shift` is the recording's move to the top of 16 bits, -1 until its first frame tells.
bool readFrame(FILE* file, const char* path, const SerInfo& info, Average& average, int* shift) {
    unsigned short* samples = average.frame.data();
    const size_t n = average.frame.size();
    if (serBytesPerSample(info.depth) == 1) {
        unsigned char* upperHalf = reinterpret_cast<unsigned char*>(samples) + n;
        if (fread(upperHalf, n, 1, file) != 1) return false;
        rows::widenBytes(upperHalf, samples, static_cast<std::ptrdiff_t>(n),
                         serShiftOfDepth(info.depth));
        return true;
    }
    if (fread(samples, n * 2, 1, file) != 1) return false;
    if (info.depth == 16) return true;
    if (*shift < 0) {
        *shift = serShiftOfFirstFrame(info.depth,
                                      rows::largestOf(samples, static_cast<std::ptrdiff_t>(n)));
        if (*shift > 0)
            printf("%s: pixel depth %d: samples scaled to 16 bits\n", path, info.depth);
        else
            printf("%s: pixel depth %d but samples use 16 bits: taken as they are\n", path,
                   info.depth);
    }
    if (*shift > 0)
        lanes::mapRow(rules::ShiftUpRule{*shift}, samples, static_cast<std::ptrdiff_t>(n), samples);
    return true;
}

// Adds the whole frames of the recording; frames after a cut-short one are not there.
void addFrames(FILE* file, const char* path, const SerInfo& info, Average& average) {
    if (info.countedFromSize)
        printf("%s: frame count %d in the header: %d frames read from the file size\n", path,
               info.headerFrameCount, info.frameCount);
    int read = 0;
    int shift = -1;
    while (read < info.frameCount && !average.full()) {
        if (!readFrame(file, path, info, average, &shift)) {
            printf("%s: frame %d of %d missing or cut short, %d whole frames used\n", path,
                   read + 1, info.frameCount, read);
            break;
        }
        AvrImage(average.mean.data(), average.frame.data(), average.width, average.height,
                 average.frames);
        ++average.frames;
        ++read;
    }
    printf("%s: %d frames of %d x %d averaged\n", path, read, info.width, info.height);
    if (average.full() && read < info.frameCount)
        printf("%s: the average is full at %d frames, the remaining frames are left out\n", path,
               kMaxFrames);
    if (read > 0) {
        ++average.recordings;
        average.sensorTexts += info.texts;
    }
}

// Reads one recording into the average; a recording that cannot be used is skipped with a line.
void addRecording(const char* path, Average& average) {
    FILE* file = fopen(path, "rb");
    if (!file) {
        printf("%s: %s, recording skipped\n", path, strerror(errno));
        return;
    }
    unsigned char header[kSerHeaderSize];
    if (fread(header, sizeof header, 1, file) != 1) {
        printf("%s: shorter than its %d-byte header, recording skipped\n", path, kSerHeaderSize);
    } else {
        struct stat status;
        const long long size = fstat(fileno(file), &status) == 0 ? status.st_size : 0;
        const SerInfo info = serInfo(header, size);
        if (!refuse(path, info, average)) addFrames(file, path, info, average);
    }
    fclose(file);
}

// The output is written under a temporary name in its folder and renamed when complete, so a
// failed or interrupted write never leaves a partial file under the final name. The temporary
// file goes again on every way out of the process, exit() from the FITS module included.
std::string pendingTemporary;

void removePendingTemporary() {
    if (!pendingTemporary.empty()) remove(pendingTemporary.c_str());
    pendingTemporary.clear();
}

bool createTemporary(const std::string& output) {
    std::string name = output + ".tmp-XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        printf("%s: cannot create a file in its folder: %s\n", output.c_str(), strerror(errno));
        return false;
    }
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);  // mkstemp's 0600 would make the dark frame private
    close(fd);
    pendingTemporary = name;
    return true;
}

bool isDirectory(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool writeDarkFrame(const std::string& output, Average& average) {
    std::vector<char> texts(average.sensorTexts.begin(), average.sensorTexts.end());
    texts.push_back('\0');
    const int bytes = average.width * average.height * 2;
    InitFits(bytes, average.width, average.height, texts.data());
    if (!writeFtsFile(reinterpret_cast<unsigned char*>(average.mean.data()), bytes, 16,
                      pendingTemporary.c_str()))
        return false;
    if (rename(pendingTemporary.c_str(), output.c_str()) != 0) {
        perror(output.c_str());
        return false;
    }
    pendingTemporary.clear();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    programinfo::openClosedStandardStreams();
    if (const auto status = programinfo::answerInfoOption(argc, argv, "meteordark", printUsage))
        return *status;
    Average average;
    if (argc < 5 || !parseSide(argv[1], &average.width) || !parseSide(argv[2], &average.height)) {
        printUsage(argv[0]);
        return 1;
    }
    const std::string output = argv[3];
    if (isDirectory(output)) {
        printf("%s: is a folder, not a file name\n", output.c_str());
        return 1;
    }
    atexit(removePendingTemporary);
    signal(SIGXFSZ, SIG_IGN);  // past a file size limit the write fails and the exit tidies up
    if (!createTemporary(output)) return 1;

    const size_t samples = static_cast<size_t>(average.width) * average.height;
    average.mean.assign(samples, 0);
    average.frame.assign(samples, 0);
    for (int i = 4; i < argc; ++i) {
        if (average.full())
            printf("%s: left out, the average is full at %d frames\n", argv[i], kMaxFrames);
        else
            addRecording(argv[i], average);
    }
    if (average.frames == 0) {
        printf("no frame read: no dark frame written\n");
        return 1;
    }
    if (!writeDarkFrame(output, average)) {
        printf("%s: no dark frame written\n", output.c_str());
        return 1;
    }
    printf("%s written: %d x %d, 16 bits, the mean of %d frames of %d recording(s), sensor %s\n",
           output.c_str(), average.width, average.height, average.frames, average.recordings,
           sensorname[0] ? sensorname : "unknown");
    return 0;
}
