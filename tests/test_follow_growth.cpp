// Following a night as it is written: what a growing recording holds at each moment, the order
// in which recordings are taken, when a recording is over, and that no frame is handed out
// before all its bytes are in the file. Real files, grown by a writer thread as a capture
// program grows them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "follow_growth.h"
#include "follow_night.h"
#include "ser_format.h"
#include "ser_writer.h"
#include "testutil.h"

namespace {

using testutil::TempDir;

std::string bytesOf(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

std::string headerBytes(int width, int height, int count) {
    return bytesOf(serHeaderBytes(serHeaderOf(width, height, 16, count)));
}

// `n` time stamps 10 ms apart, or running backwards.
std::string stampBytes(int n, bool backwards = false) {
    std::string s;
    for (int k = 0; k < n; ++k) {
        unsigned char b[8];
        const int64_t step = backwards ? n - k : k;
        serFormatTimestamp(638280000000000000 + step * 100000, b);
        s.append(reinterpret_cast<char*>(b), 8);
    }
    return s;
}

RecordingGrowth lookAtFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    RecordingGrowth g;
    EXPECT_TRUE(lookAtRecording(fd, &g));
    close(fd);
    return g;
}

TEST(Follow_Growth, WholeFramesAndTrailerAtEachMoment) {
    struct Case {
        const char* what;
        int width, height, count;
        std::string afterHeader;  // frame bytes, perhaps a trailer
        bool headerWhole;
        int64_t wholeFrames;
        bool trailerArrived;
    };
    // 3 x 2 frames are 12 bytes, so a trailer of 5 stamps (40 bytes) is longer than a frame;
    // 8 x 8 frames are 128 bytes, longer than it.
    const std::string f12(12, '\x11'), f128(128, '\x22');
    const Case cases[] = {
        {"header cut", 3, 2, 0, "", false, 0, false},
        {"header alone", 3, 2, 0, "", true, 0, false},
        {"a byte short of the first frame", 3, 2, 0, f12.substr(1), true, 0, false},
        {"two and a half frames", 3, 2, 0, f12 + f12 + f12.substr(6), true, 2, false},
        {"count and trailer, trailer longer than a frame", 3, 2, 5,
         f12 + f12 + f12 + f12 + f12 + stampBytes(5), true, 5, true},
        {"count and trailer", 8, 8, 5, f128 + f128 + f128 + f128 + f128 + stampBytes(5), true, 5,
         true},
        {"count without trailer", 8, 8, 5, f128 + f128 + f128 + f128 + f128, true, 5, false},
        {"trailer without count: the size tells", 3, 2, 0,
         f12 + f12 + f12 + f12 + f12 + stampBytes(5), true, 8, false},
        {"count kept current, the next frame as long as a trailer", 8, 8, 5,
         f128 + f128 + f128 + f128 + f128 + stampBytes(5, true), true, 5, false},
    };
    TempDir dir("growth");
    for (const Case& c : cases) {
        std::string bytes = headerBytes(c.width, c.height, c.count) + c.afterHeader;
        if (!c.headerWhole) bytes.resize(100);
        const std::string path = dir.file("r.ser");
        testutil::writeFile(path, bytes);
        const RecordingGrowth g = lookAtFile(path);
        EXPECT_EQ(g.headerWhole, c.headerWhole) << c.what;
        EXPECT_EQ(g.wholeFrames, c.wholeFrames) << c.what;
        EXPECT_EQ(g.trailerArrived, c.trailerArrived) << c.what;
        EXPECT_EQ(g.fileSize, static_cast<int64_t>(bytes.size())) << c.what;
    }
}

TEST(Follow_Growth, TimeOfDayOfUntilIsTodaysOrTomorrows) {
    const std::time_t midnight = 20000 * 86400;  // some midnight, UTC
    struct Case {
        std::time_t now;
        int minute;
        std::time_t at;
    };
    const Case cases[] = {
        {midnight + 23 * 3600 + 30 * 60, 6 * 60, midnight + 86400 + 6 * 3600},  // 23:30 to 06:00
        {midnight + 5 * 3600 + 59 * 60 + 59, 6 * 60, midnight + 6 * 3600},      // a second before
        {midnight + 6 * 3600, 6 * 60, midnight + 86400 + 6 * 3600},             // the minute itself
        {midnight, 0, midnight + 86400},
        {midnight + 1, 23 * 60 + 59, midnight + 86340},
    };
    for (const Case& c : cases) EXPECT_EQ(nextTimeOfDay(c.now, c.minute), c.at) << c.now;
}

// A capture program's recording: the header with count 0, then frames, then perhaps the
// trailer and the count.
class Capture {
  public:
    Capture(const std::string& path, int width, int height) : width_(width), height_(height) {
        EXPECT_TRUE(out_.create(path, serHeaderOf(width, height, 16, 0)) && out_.flush());
    }
    std::vector<uint16_t> frame(int k) const {
        return testutil::anySamples(static_cast<size_t>(width_) * height_, 100 + k);
    }
    // Frame k, in two halves with `pauseMs` between them.
    void write(int k, int pauseMs = 0) {
        const std::vector<uint16_t> f = frame(k);
        const size_t half = f.size() / 2 + 1;
        EXPECT_TRUE(out_.writeSamples(f.data(), half) && out_.flush());
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        EXPECT_TRUE(out_.writeSamples(f.data() + half, f.size() - half) && out_.flush());
        ++frames_;
    }
    void close(bool trailer) {
        if (trailer) {
            std::vector<int64_t> ticks(static_cast<size_t>(frames_));
            for (int k = 0; k < frames_; ++k) ticks[k] = 638280000000000000 + k * 400000;
            EXPECT_TRUE(out_.writeTimestamps(ticks.data(), ticks.size()));
            EXPECT_TRUE(out_.writeFrameCount(frames_));
        }
        EXPECT_TRUE(out_.finish());
    }

  private:
    SerWriter out_;
    int width_, height_;
    int frames_ = 0;
};

void writeFinished(const std::string& path, int frames) {
    Capture c(path, 4, 3);
    for (int k = 0; k < frames; ++k) c.write(k);
    c.close(true);
}

TEST(Follow_Night, RecordingsInTheOrderTheyWereStarted) {
    alarm(60);  // a rule that never fires ends the test instead of hanging it
    TempDir dir("order");
    writeFinished(dir.file("d.ser"), 2);
    writeFinished(dir.file("b.ser"), 2);
    testutil::writeFile(dir.file("notes.txt"), "clouds");
    NightFollower follower;
    std::string error;
    ASSERT_TRUE(follower.start(dir.path(), {30, -1, true}, &error)) << error;
    // Started in this order after the follower began: z before a, and files that are no
    // recordings of the night.
    writeFinished(dir.file("z.ser"), 2);
    writeFinished(dir.file(".hidden.ser"), 2);
    writeFinished(dir.file("a.SER"), 2);
    std::vector<std::string> got;
    std::string path;
    for (int i = 0; i < 4 && follower.nextRecording(&path); ++i) {
        got.push_back(path.substr(dir.path().size() + 1));
        EXPECT_FALSE(follower.stillWritten()) << path;  // over before it was read
    }
    EXPECT_EQ(got, (std::vector<std::string>{"b.ser", "d.ser", "z.ser", "a.SER"}));
    EXPECT_EQ(follower.end(), FollowEnd::running);
}

// The run examines a recording long since written while the next one is started, and reads
// the news of the directory only once it is done: the next one is still taken, although the
// first has not grown for longer than --idle.
TEST(Follow_Night, ARecordingStartedWhileTheRunFellBehindIsTaken) {
    alarm(60);
    TempDir dir("behind");
    writeFinished(dir.file("r1.ser"), 2);
    const struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimes(dir.file("r1.ser").c_str(), old), 0);
    NightFollower follower;
    std::string error;
    ASSERT_TRUE(follower.start(dir.path(), {0.5, -1, true}, &error)) << error;
    writeFinished(dir.file("r2.ser"), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    std::string path;
    ASSERT_TRUE(follower.nextRecording(&path));
    EXPECT_EQ(path, dir.file("r1.ser"));
    ASSERT_TRUE(follower.nextRecording(&path)) << "ended: " << static_cast<int>(follower.end());
    EXPECT_EQ(path, dir.file("r2.ser"));
}

TEST(Follow_Night, ExitWhenIdleEndsTheRunOnceNothingGrows) {
    alarm(60);
    TempDir dir("idle");
    writeFinished(dir.file("a.ser"), 2);
    NightFollower follower;
    std::string error;
    ASSERT_TRUE(follower.start(dir.path(), {0.3, -1, true}, &error)) << error;
    std::string path;
    ASSERT_TRUE(follower.nextRecording(&path));
    EXPECT_FALSE(follower.nextRecording(&path));
    EXPECT_EQ(follower.end(), FollowEnd::idle);
}

// Each way a recording ends, with the other ways 30 s or more away: the test would run into
// its alarm if the rule did not fire. The idle one waits 2 s: the recording must not be over
// before its writer starts, which a busy machine can hold up for a good part of a second.
TEST(Follow_Night, ARecordingEndsByTrailerIdleOrANewerRecording) {
    enum class Ending { trailer, idle, newer };
    for (const Ending ending : {Ending::trailer, Ending::idle, Ending::newer}) {
        alarm(60);
        TempDir dir("rules");
        Capture capture(dir.file("r1.ser"), 5, 3);
        NightFollower follower;
        std::string error;
        const double idle = ending == Ending::idle ? 2 : 30;
        ASSERT_TRUE(follower.start(dir.path(), {idle, -1, false}, &error)) << error;
        std::string path;
        ASSERT_TRUE(follower.nextRecording(&path));
        EXPECT_TRUE(follower.stillWritten());
        std::thread writer([&] {
            for (int k = 0; k < 3; ++k) capture.write(k, 20);
            if (ending == Ending::newer) Capture(dir.file("r0-newer.ser"), 5, 3).close(false);
            capture.close(ending == Ending::trailer);
        });
        for (int k = 0; k < 3; ++k) EXPECT_TRUE(follower.awaitFrame(k)) << k;
        EXPECT_FALSE(follower.awaitFrame(3));
        writer.join();
        EXPECT_EQ(follower.end(), FollowEnd::running);
        if (ending == Ending::newer) {
            ASSERT_TRUE(follower.nextRecording(&path));
            EXPECT_EQ(path, dir.file("r0-newer.ser"));
        }
    }
}

// The writer pauses inside every frame, and the header arrives in two pieces: a frame handed
// out early would be read with its second half missing.
TEST(Follow_Night, NoFrameIsHandedOutBeforeAllItsBytesAreThere) {
    alarm(60);
    TempDir dir("whole");
    const int width = 7, height = 5, frames = 8;
    const std::string path = dir.file("r.ser");
    const std::string header = headerBytes(width, height, 0);
    testutil::writeFile(path, header.substr(0, 60));
    NightFollower follower;
    std::string error;
    ASSERT_TRUE(follower.start(dir.path(), {30, -1, false}, &error)) << error;
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Capture capture(path, width, height);  // the whole header now
        for (int k = 0; k < frames; ++k) capture.write(k, 15);
        capture.close(true);
    });
    std::string got;
    ASSERT_TRUE(follower.nextRecording(&got));
    EXPECT_TRUE(follower.growth().headerWhole);
    const int fd = open(path.c_str(), O_RDONLY);
    const int64_t frameBytes = 2 * width * height;
    Capture reference(dir.file("reference.ser"), width, height);
    for (int k = 0; k < frames; ++k) {
        ASSERT_TRUE(follower.awaitFrame(k)) << k;
        std::vector<uint16_t> read(static_cast<size_t>(width) * height);
        ASSERT_EQ(pread(fd, read.data(), frameBytes, serFrameOffset(frameBytes, k)), frameBytes);
        EXPECT_EQ(read, reference.frame(k)) << "frame " << k;
    }
    EXPECT_FALSE(follower.awaitFrame(frames));
    close(fd);
    reference.close(false);
    writer.join();
}

}  // namespace
