// The read floor of a detection run: the recordings of a work directory read as the detector
// reads them, in path order with one read per frame into one buffer, and nothing else done with
// the samples. What the detector takes beyond this time is its own work.
//
//   readfloor <width> <height> <dir>   reads every frame and prints the number of frames read
//   readfloor --evict <dir>            writes back and drops every recording's cached pages, so
//                                      that the next read comes from the disk
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "recording_list.h"
#include "ser_format.h"

namespace {

// The detector's own list of recordings; a folder that cannot be listed is said.
std::vector<std::string> recordingsOf(const char* dir) {
    std::vector<std::string> paths = listRecordings(dir);
    if (paths.empty()) {
        DIR* d = opendir(dir);
        if (d)
            closedir(d);
        else
            fprintf(stderr, "%s: %s\n", dir, strerror(errno));
    }
    return paths;
}

bool readHeader(FILE* fp, SerHeader* h) {
    unsigned char bytes[kSerHeaderSize];
    if (fread(bytes, sizeof bytes, 1, fp) != 1) return false;
    serParseHeader(bytes, h);
    return true;
}

// Reads the frames of one recording into `buffer`; answers the number of frames read.
long readRecording(const std::string& path, int width, int height, void* buffer,
                   size_t frameBytes) {
    FILE* fp = fopen(path.c_str(), "rb");
    if (!fp) {
        fprintf(stderr, "%s: %s\n", path.c_str(), strerror(errno));
        return 0;
    }
    SerHeader h;
    long frames = 0;
    if (!readHeader(fp, &h)) {
        fprintf(stderr, "%s: shorter than its header\n", path.c_str());
    } else if (h.imageWidth != width || h.imageHeight != height || h.pixelDepth != 16) {
        fprintf(stderr, "%s: %d x %d x %d bits, not %d x %d x 16: skipped\n", path.c_str(),
                h.imageWidth, h.imageHeight, h.pixelDepth, width, height);
    } else {
        posix_fadvise(fileno(fp), 0, 0, POSIX_FADV_SEQUENTIAL);
        fseeko(fp, serFrameOffset(static_cast<int64_t>(frameBytes), 0), SEEK_SET);
        while (frames < h.frameCount && fread(buffer, 1, frameBytes, fp) == frameBytes) ++frames;
        if (frames < h.frameCount)
            fprintf(stderr, "%s: ends inside frame %ld\n", path.c_str(), frames);
    }
    fclose(fp);
    return frames;
}

int readAll(int width, int height, const char* dir) {
    if (width <= 0 || height <= 0) {
        fprintf(stderr, "readfloor: width and height must be positive\n");
        return 2;
    }
    const size_t frameBytes = static_cast<size_t>(serFrameBytes(width, height, 16));
    void* buffer = malloc(frameBytes);
    if (!buffer) {
        perror("malloc error");
        return 1;
    }
    long frames = 0;
    for (const std::string& path : recordingsOf(dir))
        frames += readRecording(path, width, height, buffer, frameBytes);
    free(buffer);
    printf("%ld frames read\n", frames);
    return 0;
}

// Bytes of the open file that are in the page cache, or -1 when that cannot be told.
long long residentBytes(int fd, long long size) {
    if (size <= 0) return 0;
    void* map = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return -1;
    const long page = sysconf(_SC_PAGESIZE);
    const size_t pages = static_cast<size_t>((size + page - 1) / page);
    std::vector<unsigned char> present(pages);
    long long resident = -1;
    if (mincore(map, static_cast<size_t>(size), present.data()) == 0) {
        resident = 0;
        for (unsigned char p : present) resident += (p & 1) ? page : 0;
    }
    munmap(map, static_cast<size_t>(size));
    return std::min(resident, size);
}

// Pages still dirty from writing the file are not dropped, so they are written back first.
bool evictFile(const std::string& path, long long* before, long long* after, long long* size) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        fprintf(stderr, "%s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    struct stat st;
    const bool sized = fstat(fd, &st) == 0;
    *size = sized ? static_cast<long long>(st.st_size) : 0;
    *before = residentBytes(fd, *size);
    const bool dropped = fdatasync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    *after = residentBytes(fd, *size);
    close(fd);
    if (!sized || !dropped) fprintf(stderr, "%s: cannot be evicted\n", path.c_str());
    return sized && dropped;
}

int evictAll(const char* dir) {
    long long before = 0, after = 0, total = 0;
    bool all = true;
    for (const std::string& path : recordingsOf(dir)) {
        long long b = 0, a = 0, s = 0;
        all = evictFile(path, &b, &a, &s) && all;
        before += b < 0 ? 0 : b;
        after += a < 0 ? 0 : a;
        total += s;
    }
    const double mib = 1024.0 * 1024.0;
    printf("evicted: %.1f of %.1f MiB were cached, %.1f MiB still are\n", before / mib, total / mib,
           after / mib);
    return all ? 0 : 1;
}

void printUsage() {
    fprintf(stderr,
            "usage: readfloor <width> <height> <dir>\n"
            "       readfloor --evict <dir>\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "--evict") == 0) return evictAll(argv[2]);
    if (argc != 4) {
        printUsage();
        return 2;
    }
    return readAll(atoi(argv[1]), atoi(argv[2]), argv[3]);
}
