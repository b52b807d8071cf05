// Frames read in place from a real file: given out exactly as the file holds them while the page
// cache has them, left to reading where it does not, and a file cut short by another process
// under the mapping read as zeros and reported, never a crash.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ser_mapping.h"
#include "testutil.h"

namespace {

constexpr off_t kHeader = 178;
// Frames across page boundaries, 40 of them past the stretches the mapping lets go.
constexpr std::int64_t kFrameBytes = 1000 * 1000 + 6;
constexpr int kFrames = 40;
// The page cache's page sizes are the file system's to choose: in place whenever cached.
constexpr MappedFrames::Use kAlways = MappedFrames::Use::wheneverCached;

// A sample per two bytes that tells its frame and place apart: no two frames alike.
std::string recordingBytes() {
    std::string bytes(static_cast<std::size_t>(kHeader + kFrames * kFrameBytes), '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 4093) & 0xFF);
    return bytes;
}

class Main_MappedFrames : public testing::Test {
  protected:
    void SetUp() override {
        path = dir.file("r.ser");
        bytes = recordingBytes();
        testutil::writeFile(path, bytes);
        fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override { close(fd); }

    // Whether the page cache holds every page of the file from frame k's first one on: a busy
    // machine may let pages go between their writing and their use.
    bool cachedFrom(int k) const {
        const auto length = static_cast<std::size_t>(kHeader + kFrames * kFrameBytes);
        void* map = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) return false;
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t from = static_cast<std::size_t>(kHeader + k * kFrameBytes) / page * page;
        std::vector<unsigned char> present((length - from + page - 1) / page);
        bool all = mincore(static_cast<char*>(map) + from, length - from, present.data()) == 0;
        for (unsigned char p : present) all = all && (p & 1);
        munmap(map, length);
        return all;
    }

    bool sameAsFile(const unsigned short* frame, int k) const {
        return std::memcmp(frame, bytes.data() + kHeader + k * kFrameBytes,
                           static_cast<std::size_t>(kFrameBytes)) == 0;
    }

    testutil::TempDir dir{"mapped"};
    std::string path;
    std::string bytes;
    int fd = -1;
};

TEST_F(Main_MappedFrames, CachedFramesAreTheFilesBytesInPlace) {
    MappedFrames mapped;
    ASSERT_TRUE(mapped.open(fd, kHeader, kFrameBytes, kFrames, kAlways));
    for (int k = 0; k < kFrames; ++k) {
        const unsigned short* frame = mapped.frame(k);
        if (frame == nullptr) {
            // Left to reading from here on: only where the cache let a page go.
            EXPECT_FALSE(cachedFrom(k)) << k;
            break;
        }
        EXPECT_TRUE(sameAsFile(frame, k)) << k;
    }
    EXPECT_EQ(mapped.frame(kFrames), nullptr);
    EXPECT_FALSE(mapped.lost());
    // A file shorter than its frames, odd sample positions: nothing mapped.
    EXPECT_FALSE(mapped.open(fd, kHeader, kFrameBytes, kFrames + 1, kAlways));
    EXPECT_FALSE(mapped.open(fd, kHeader + 1, kFrameBytes, kFrames, kAlways));
    EXPECT_FALSE(mapped.isOpen());
}

TEST_F(Main_MappedFrames, FramesTheCacheLacksAreLeftToReading) {
    ASSERT_EQ(fdatasync(fd), 0);
    ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    MappedFrames mapped;
    ASSERT_TRUE(mapped.open(fd, kHeader, kFrameBytes, kFrames, kAlways));
    if (mapped.frame(0) != nullptr) GTEST_SKIP() << "this file system keeps every page cached";
    // Read back, as the reader would, the frames become cached and are given out in place.
    std::vector<char> frame(static_cast<std::size_t>(kFrameBytes));
    for (int k = 0; k < kFrames; ++k)
        ASSERT_EQ(pread(fd, frame.data(), frame.size(), kHeader + k * kFrameBytes),
                  static_cast<ssize_t>(frame.size()));
    const unsigned short* last = mapped.frame(kFrames - 1);
    ASSERT_NE(last, nullptr);
    EXPECT_TRUE(sameAsFile(last, kFrames - 1));
}

TEST_F(Main_MappedFrames, AFileCutUnderTheMappingReadsAsZerosAndIsReported) {
    MappedFrames mapped;
    ASSERT_TRUE(mapped.open(fd, kHeader, kFrameBytes, kFrames, kAlways));
    const unsigned short* frame1 = mapped.frame(1);
    if (frame1 == nullptr && !cachedFrom(1)) GTEST_SKIP() << "the cache let the file go";
    ASSERT_NE(frame1, nullptr);
    ASSERT_TRUE(sameAsFile(frame1, 1));
    // Cut by another process inside frame 1, as a recording deleted and cut under a run.
    const long long cut = kHeader + kFrameBytes + 3 * 4096 + 10;
    const testutil::RunResult r =
        testutil::run("/usr/bin/truncate", {"-s", std::to_string(cut), path});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto* samples = reinterpret_cast<const unsigned char*>(frame1);
    long long nonZeroPastCut = 0;
    for (long long i = cut - kHeader - kFrameBytes + 8192; i < kFrameBytes; ++i)
        nonZeroPastCut += samples[i] != 0;
    EXPECT_EQ(nonZeroPastCut, 0);
    EXPECT_TRUE(mapped.lost());
    EXPECT_EQ(mapped.frame(2), nullptr);
    // Opened again, the file holds fewer bytes than its frames: nothing mapped, nothing lost.
    EXPECT_FALSE(mapped.open(fd, kHeader, kFrameBytes, kFrames, kAlways));
}

TEST_F(Main_MappedFrames, ABusErrorElsewhereStillEndsTheProcess) {
    MappedFrames mapped;
    ASSERT_TRUE(mapped.open(fd, kHeader, kFrameBytes, kFrames, kAlways));
    // Where it went before the guard: the default ends the process by the signal (a
    // sanitizer's own handler reports and aborts).
    EXPECT_DEATH(raise(SIGBUS), "");
}

// Where the cache holds the file in pages of 4 KB or in huge ones is the file system's to
// choose: each frame given out where cheaper is exactly the file's, whichever it chose.
TEST_F(Main_MappedFrames, FramesGivenOutWhereCheaperAreTheFilesBytes) {
    MappedFrames mapped;
    ASSERT_TRUE(mapped.open(fd, kHeader, kFrameBytes, kFrames));
    int inPlace = 0;
    for (int k = 0; k < kFrames; ++k) {
        const unsigned short* frame = mapped.frame(k);
        if (frame == nullptr) continue;
        ++inPlace;
        EXPECT_TRUE(sameAsFile(frame, k)) << k;
    }
    EXPECT_FALSE(mapped.lost());
    RecordProperty("framesInPlace", inPlace);
}

// The faults this thread takes touching every page of the file's second 2 MB, through a mapping
// of its own aligned to 2 MB: 1 where the cache holds them as one huge page.
long long faultsOverAHugePage(int fd) {
    constexpr std::size_t kHuge = 2 << 20;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* reserved = mmap(nullptr, 3 * kHuge, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED) return -1;
    const auto at = (reinterpret_cast<std::uintptr_t>(reserved) + kHuge - 1) / kHuge * kHuge;
    void* map = mmap(reinterpret_cast<void*>(at), kHuge, PROT_READ, MAP_SHARED | MAP_FIXED, fd,
                     static_cast<off_t>(kHuge));
    long long faults = -1;
    if (map != MAP_FAILED) {
        struct rusage before, after;
        getrusage(RUSAGE_THREAD, &before);
        for (std::size_t i = 0; i < kHuge; i += page)
            static_cast<void>(*(static_cast<volatile const char*>(map) + i));
        getrusage(RUSAGE_THREAD, &after);
        faults = after.ru_minflt - before.ru_minflt;
    }
    munmap(reserved, 3 * kHuge);
    return faults;
}

// Brought back by advice, the kernel's pages are of 4 KB: in place would cost more than a read.
TEST_F(Main_MappedFrames, FramesInSmallPagesOfTheCacheAreLeftToReading) {
    ASSERT_EQ(fdatasync(fd), 0);
    ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    // Each piece of advice reads at most the device's read-ahead (a few MB).
    const off_t length = kHeader + kFrames * kFrameBytes;
    for (off_t at = 0; at < length; at += 1 << 20)
        ASSERT_EQ(posix_fadvise(fd, at, 1 << 20, POSIX_FADV_WILLNEED), 0);
    for (int i = 0; i < 500 && !cachedFrom(0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!cachedFrom(0)) GTEST_SKIP() << "the cache did not take the file back";
    if (faultsOverAHugePage(fd) < 16) GTEST_SKIP() << "this system's advice reads large pages";
    MappedFrames mapped;
    ASSERT_TRUE(mapped.open(fd, kHeader, kFrameBytes, kFrames));
    for (int k = 0; k < kFrames; ++k) EXPECT_EQ(mapped.frame(k), nullptr) << k;
    // Whenever cached, they are given out all the same.
    ASSERT_TRUE(mapped.open(fd, kHeader, kFrameBytes, kFrames, kAlways));
    const unsigned short* frame = mapped.frame(0);
    if (frame == nullptr && !cachedFrom(0)) GTEST_SKIP() << "the cache let the file go";
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(sameAsFile(frame, 0));
}

TEST(Main_MappedFramesCost, InPlaceWhileTheProbesFaultsStayFewerThanOnePer256KB) {
    const struct {
        long long faults;
        std::size_t bytes;
        bool cheaper;
    } cases[] = {
        {1, 2 << 20, true},                         // a huge page
        {0, 2 << 20, true},                         // already entered
        {6, 2 << 20, true},                         // folios of some hundreds of KB
        {8, 2 << 20, true},                         // the limit
        {9, 2 << 20, false}, {32, 2 << 20, false},  // 4 KB pages, 16 at a fault
        {1, 40960, true},                           // near the file's end: at least one
        {2, 40960, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mappingCheaperThanReading(c.faults, c.bytes), c.cheaper)
            << c.faults << " faults over " << c.bytes << " bytes";
}

}  // namespace
