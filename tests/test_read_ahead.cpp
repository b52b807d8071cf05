// Reading ahead on a real file dropped from the page cache: the frames of the window come into
// the cache before the frame path reads them, those beyond it and those behind the frame path
// do not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "read_ahead.h"
#include "testutil.h"

namespace {

constexpr int kFrames = 24;
constexpr off_t kHeader = 178;
constexpr std::int64_t kFrameBytes = 96 * 1024 + 6;  // frames across page boundaries

// Whether every page of frame k is cached.
bool frameCached(int fd, int k) {
    const long page = sysconf(_SC_PAGESIZE);
    const off_t begin = kHeader + static_cast<off_t>(k) * kFrameBytes;
    const off_t first = begin / page * page;
    const size_t length = static_cast<size_t>(begin + kFrameBytes - first);
    void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, first);
    if (map == MAP_FAILED) return false;
    std::vector<unsigned char> present((length + page - 1) / page);
    bool all = mincore(map, length, present.data()) == 0;
    for (unsigned char p : present) all = all && (p & 1);
    munmap(map, length);
    return all;
}

// The kernel reads what was asked for in its own time.
bool becomesCached(int fd, int k) {
    for (int i = 0; i < 500; ++i) {
        if (frameCached(fd, k)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

TEST(Main_ReadAhead, AsksForTheWindowAheadOfTheFramePathAndNoFurther) {
    testutil::TempDir dir("ahead");
    const std::string path = dir.file("r.ser");
    testutil::writeFile(path, std::string(kHeader + kFrames * kFrameBytes, 'x'));
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fdatasync(fd), 0);
    ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    if (frameCached(fd, 0)) {
        close(fd);
        GTEST_SKIP() << "this file system keeps every page cached";
    }

    ReadAhead ahead;
    ahead.start(fd, kHeader, kFrameBytes, kFrames, 3);
    ahead.settle();
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(becomesCached(fd, k)) << k;
    // The frames the frame path passed meanwhile are not asked for any more.
    ahead.reached(10);
    ahead.settle();
    for (int k = 11; k <= 13; ++k) EXPECT_TRUE(becomesCached(fd, k)) << k;
    for (int k = 4; k < 10; ++k) EXPECT_FALSE(frameCached(fd, k)) << k;
    for (int k = 18; k < kFrames; ++k) EXPECT_FALSE(frameCached(fd, k)) << k;
    ahead.reached(kFrames + 5);  // beyond the end: nothing left to ask for
    ahead.settle();
    EXPECT_FALSE(frameCached(fd, kFrames - 1));
    ahead.stop();
    ahead.stop();
    close(fd);
}

TEST(Main_ReadAhead, NothingToReadStartsNoThread) {
    ReadAhead ahead;
    ahead.start(-1, 0, 100, 10, 2);
    ahead.reached(3);
    ahead.settle();
    ahead.start(0, 0, 100, 0, 2);
    ahead.settle();
    ahead.stop();
}
