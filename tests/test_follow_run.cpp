// The detector following a night while `skygen live` writes it as a capture program does:
// the meteors and detected frames are those the detector finds afterwards on the finished
// files, whichever way the writer ends its recordings; rows appear while the night goes on;
// waiting takes no processor; a stop signal closes the run.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ser_writer.h"
#include "testutil.h"

namespace {

using testutil::TempDir;

const std::vector<std::string> kSmallNight = {"--width",  "400", "--height",     "320",
                                              "--frames", "40",  "--recordings", "2"};

// The run ends by itself 3 s after the night stopped growing; the writer, started after the
// detector, must have begun by then, which a busy machine can delay by more than a second.
const std::vector<std::string> kUntilIdle = {"--idle", "3", "--exit-when-idle"};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The first `n` fields of every row after the header: which frames, of which recording.
std::vector<std::string> leadingFields(const std::string& csv, int n) {
    std::vector<std::string> rows;
    const std::vector<std::string> all = lines(csv);
    for (size_t i = 1; i < all.size(); ++i) {
        size_t at = 0;
        for (int f = 0; f < n && at != std::string::npos; ++f) at = all[i].find(',', at + 1);
        rows.push_back(all[i].substr(0, at));
    }
    return rows;
}

std::vector<std::string> withWriter(std::vector<std::string> variant) {
    std::vector<std::string> args = kSmallNight;
    args.insert(args.end(), variant.begin(), variant.end());
    return args;
}

// The night read again by the classic form once written: its tables.
struct Tables {
    std::string detections, meteors;
};
// `detector` empty: the classic form; else the night form with these options.
Tables afterwards(const TempDir& night, const std::vector<std::string>& detector = {}) {
    std::vector<std::string> args = detector;
    if (detector.empty()) args = {"400", "320"};
    args.push_back(night.path());
    // Sleeping workers, as the followed run has them: on a busy machine spinning ones made this
    // run 30 times as long, and the outputs are the same.
    const testutil::RunResult r =
        testutil::run(METEORDETECT_BIN, args, {"OMP_WAIT_POLICY=passive"});
    EXPECT_EQ(r.status, 0) << r.err;
    return {testutil::readFile(night.file("detect.csv")),
            testutil::readFile(night.file("meteors.csv"))};
}

pid_t startFollowing(const TempDir& night, const TempDir& logs,
                     const std::vector<std::string>& options) {
    std::vector<std::string> args = {"--follow"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(night.path());
    return testutil::start(METEORDETECT_BIN, args, logs.file("out"), logs.file("err"));
}

struct Variant {
    const char* what;
    std::vector<std::string> writer;
    std::vector<std::string> detector;  // none: the classic detector
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.what; }

class Follow_Run : public testing::TestWithParam<Variant> {};

TEST_P(Follow_Run, SameMeteorsAndFramesAsAfterwards) {
    TempDir night("live"), logs("logs");
    std::vector<std::string> options = kUntilIdle;
    options.insert(options.end(), GetParam().detector.begin(), GetParam().detector.end());
    const pid_t detector = startFollowing(night, logs, options);
    std::vector<std::string> args = {"live", night.path(), "--fps", "max"};
    const std::vector<std::string> writer = withWriter(GetParam().writer);
    args.insert(args.end(), writer.begin(), writer.end());
    testutil::run(SKYGEN_BIN, args);
    const int status = testutil::waitFor(detector, 60);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << testutil::readFile(logs.file("err"));
    EXPECT_NE(testutil::readFile(logs.file("err")).find("nothing written for 3 s"),
              std::string::npos);
    // A followed night speaks as the night form does: no classic lines, the night's last line.
    const std::string console = testutil::readFile(logs.file("out"));
    EXPECT_EQ(console.find("Path "), std::string::npos) << console;
    EXPECT_EQ(console.find("meteos detected"), std::string::npos) << console;
    EXPECT_EQ(testutil::readFile(logs.file("err")).find("stat:"), std::string::npos);
    EXPECT_NE(console.find(night.path() + ": "), std::string::npos) << console;
    const Tables live = {testutil::readFile(night.file("detect.csv")),
                         testutil::readFile(night.file("meteors.csv"))};
    const Tables later = afterwards(night, GetParam().detector);
    EXPECT_FALSE(leadingFields(later.meteors, 5).empty());
    EXPECT_EQ(leadingFields(live.meteors, 5), leadingFields(later.meteors, 5));
    EXPECT_EQ(leadingFields(live.detections, 4), leadingFields(later.detections, 4));
}

INSTANTIATE_TEST_SUITE_P(
    Writers, Follow_Run,
    testing::Values(Variant{"whole", {}, {}}, Variant{"noCount", {"--no-count"}, {}},
                    Variant{"noTrailer", {"--no-trailer"}, {}},
                    Variant{"neither", {"--no-count", "--no-trailer"}, {}},
                    Variant{"pausedInsideFrames", {"--pause-in-frame", "3"}, {}},
                    Variant{"killedMidFrame", {"--die-in-frame", "70"}, {}},
                    Variant{"adaptiveDetector", {"--no-trailer"}, {"--detector", "adaptive"}}),
    [](const testing::TestParamInfo<Variant>& info) { return std::string(info.param.what); });

// A finished night written again as it was first written: the same bytes in the end, and the
// same meteors found while it was written.
TEST(Follow_Replay, AFinishedNightWrittenAgainAsItWasFirstWritten) {
    TempDir source("source"), night("live"), logs("logs");
    std::vector<std::string> args = {"night", source.path(), "--no-masks", "--no-dark"};
    args.insert(args.end(), kSmallNight.begin(), kSmallNight.end());
    ASSERT_EQ(testutil::run(SKYGEN_BIN, args).status, 0);
    const pid_t detector = startFollowing(night, logs, kUntilIdle);
    const testutil::RunResult replay = testutil::run(
        SKYGEN_BIN, {"live", night.path(), "--replay", source.path(), "--fps", "200"});
    ASSERT_EQ(replay.status, 0) << replay.err;
    const int status = testutil::waitFor(detector, 60);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (const char* name : {"night-001.ser", "night-002.ser"})
        EXPECT_TRUE(testutil::readBytes(night.file(name)) == testutil::readBytes(source.file(name)))
            << name;
    const std::string live = testutil::readFile(night.file("meteors.csv"));
    EXPECT_EQ(leadingFields(live, 5), leadingFields(afterwards(night).meteors, 5));
    EXPECT_EQ(leadingFields(live, 1).size(), 4u);
}

double unixNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The largest meteor number among the detected frames of detect.csv (its second field).
int lastMeteorDetected(const std::string& csv) {
    int last = 0;
    for (const std::string& row : leadingFields(csv, 2))
        last = std::max(last, std::atoi(row.substr(row.find(',') + 1).c_str()));
    return last;
}

// At 25 frames a second: each meteor's row appears as the meteor ends, before any frame of the
// next meteor is in detect.csv, and never before the frame that ended the meteor was whole; how
// long after its last frame it appeared is reported (measured here, judged by the benchmark:
// on a busy machine the run may fall behind the writer, and no fixed delay holds there).
TEST(Follow_Latency, RowsAppearAsTheMeteorsEnd) {
    TempDir night("live"), logs("logs");
    const pid_t detector = startFollowing(night, logs, kUntilIdle);
    std::vector<std::string> args = {"live", night.path(), "--fps", "25", "--times"};
    for (const std::string& a : kSmallNight) args.push_back(a);
    const pid_t writer = testutil::start(SKYGEN_BIN, args, logs.file("times"), logs.file("werr"));
    // Rows as they appear in the table, and when. detect.csv is read first: a frame of meteor
    // n there means that the rows of meteors 1 to n - 1 were written before.
    std::vector<double> seen;
    std::vector<std::string> rows;
    int meteorsOnTheirWay = 0;
    while (waitpid(detector, nullptr, WNOHANG) == 0) {
        const int detecting = lastMeteorDetected(testutil::readFile(night.file("detect.csv")));
        const std::vector<std::string> now =
            leadingFields(testutil::readFile(night.file("meteors.csv")), 5);
        for (size_t i = rows.size(); i < now.size(); ++i) seen.push_back(unixNow());
        if (now.size() > rows.size()) rows = now;
        if (static_cast<int>(rows.size()) < detecting - 1)
            meteorsOnTheirWay = std::max(meteorsOnTheirWay, detecting - 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(meteorsOnTheirWay, 0)
        << "meteor " << meteorsOnTheirWay << " had no row yet when the next was being detected";
    ASSERT_EQ(testutil::waitFor(writer, 10), 0);
    // "frame night-001.ser 12 whole at 1766703123.456789"
    std::map<std::pair<std::string, int>, double> whole;
    for (const std::string& line : lines(testutil::readFile(logs.file("times")))) {
        char name[64];
        int k = 0;
        double at = 0;
        if (sscanf(line.c_str(), "frame %63s %d whole at %lf", name, &k, &at) == 3)
            whole[{name, k}] = at;
    }
    EXPECT_EQ(rows, leadingFields(afterwards(night).meteors, 5));
    EXPECT_NE(testutil::readFile(logs.file("out")).find("still being written"), std::string::npos);
    std::vector<double> latencies;
    for (size_t i = 0; i < rows.size(); ++i) {
        char path[256];
        int number = 0, first = 0, last = 0;
        ASSERT_EQ(sscanf(rows[i].c_str(), "%d,%255[^,],%d,%d", &number, path, &first, &last), 4);
        const std::string name = std::string(path).substr(night.path().size() + 1);
        const auto ending = whole.find({name, last + 1});
        if (ending != whole.end()) {
            EXPECT_GE(seen[i], ending->second) << rows[i];
        }
        latencies.push_back(seen[i] - whole[{name, last}]);
        std::printf("meteor %d: row %.3f s after its last frame was written\n", number,
                    latencies.back());
    }
    ASSERT_FALSE(seen.empty());
    RecordProperty("latency_median_ms", static_cast<int>(1000 * median(latencies)));
    RecordProperty("latency_worst_ms",
                   static_cast<int>(1000 * *std::max_element(latencies.begin(), latencies.end())));
}

// The capture stops inside frame 25 of the first recording and the recording is not over for
// another 30 s: the still and clip of its meteor of frames 12 to 15 are there meanwhile.
TEST(Follow_Report, AMeteorsStillAndClipComeAsItEnds) {
    TempDir night("live"), logs("logs");
    const pid_t detector = startFollowing(night, logs, {});
    std::vector<std::string> args = {"live", night.path(), "--fps", "max", "--die-in-frame", "25"};
    args.insert(args.end(), kSmallNight.begin(), kSmallNight.end());
    testutil::run(SKYGEN_BIN, args);
    // The clip's file is there from its first picture on; it can be read once it is closed.
    const std::string folder = night.file("report");
    bool clipRead = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!clipRead && std::chrono::steady_clock::now() < end) {
        std::error_code none;
        for (const auto& entry : std::filesystem::directory_iterator(folder, none)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("meteor-0001.", 0) != 0 || name == "meteor-0001.png") continue;
            cv::VideoCapture video(entry.path().string());
            cv::Mat picture;
            clipRead = video.read(picture);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(clipRead);
    EXPECT_EQ(waitpid(detector, nullptr, WNOHANG), 0);  // still waiting for frame 26
    EXPECT_FALSE(cv::imread(folder + "/meteor-0001.png").empty());
    EXPECT_EQ(leadingFields(testutil::readFile(night.file("meteors.csv")), 5),
              (std::vector<std::string>{"0001," + night.file("night-001.ser") + ",0012,0015,4"}));
    kill(detector, SIGTERM);
    EXPECT_NE(testutil::waitFor(detector, 20), -1);
}

// utime + stime of a process, in clock ticks.
long long processorTicks(pid_t pid) {
    const std::string stat = testutil::readFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    return utime + stime;
}

bool waitForText(const std::string& path, const std::string& text, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (testutil::readFile(path).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Whether the process holds a directory watch: it has started and waits for the night.
bool holdsWatch(pid_t pid) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code none;
    for (const auto& fd : std::filesystem::directory_iterator(fds, none)) {
        std::error_code gone;
        if (std::filesystem::read_symlink(fd.path(), gone).string() == "anon_inode:inotify")
            return true;
    }
    return false;
}

// Waits until the process has used no processor time for `quiet` seconds, at most `seconds`:
// a run that has just started is still setting up (on a busy machine for longer than any fixed
// pause), and one that spins while it waits is never quiet.
void awaitQuiet(pid_t pid, double quiet, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    const auto step = std::chrono::duration<double>(quiet);
    long long before = processorTicks(pid);
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(step);
        const long long now = processorTicks(pid);
        if (now == before) return;
        before = now;
    }
}

// Waiting for the next frame of a stalled recording, and for a first recording in an empty
// night: once the run has settled, the processor time used over two seconds of waiting is read
// from /proc and must stay near zero; SIGTERM then ends the run as it ends a stopped run.
TEST(Follow_Waiting, NoProcessorWhileWaitingAndASignalClosesTheRun) {
    for (const bool stalled : {true, false}) {
        TempDir night("live"), logs("logs");
        if (stalled) {
            SerWriter out;
            ASSERT_TRUE(out.create(night.file("r.ser"), serHeaderOf(64, 48, 16, 0)));
            const std::vector<unsigned short> frame = testutil::anySamples(64 * 48, 7);
            ASSERT_TRUE(out.writeSamples(frame.data(), frame.size()) &&
                        out.writeSamples(frame.data(), frame.size()) && out.finish());
        }
        const pid_t detector = startFollowing(night, logs, {});
        if (stalled) {
            ASSERT_TRUE(waitForText(logs.file("out"), "still being written", 20));
        }
        for (int i = 0; i < 2000 && !holdsWatch(detector); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(holdsWatch(detector));
        awaitQuiet(detector, 0.3, 20);
        const long long before = processorTicks(detector);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const long long used = processorTicks(detector) - before;
        std::printf("%s: %lld ticks of %ld a second used in 2 s of waiting\n",
                    stalled ? "stalled recording" : "empty night", used, sysconf(_SC_CLK_TCK));
        RecordProperty(stalled ? "stalled_wait_ticks" : "empty_wait_ticks", static_cast<int>(used));
        EXPECT_LE(used, sysconf(_SC_CLK_TCK) / 10);  // at most 5 % of one processor
        kill(detector, SIGTERM);
        const int status = testutil::waitFor(detector, 20);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        const std::string err = testutil::readFile(logs.file("err"));
        if (stalled) {
            EXPECT_NE(
                err.find("interrupted at " + night.file("r.ser") + " frame 1: outputs closed"),
                std::string::npos)
                << err;
            EXPECT_EQ(lines(testutil::readFile(night.file("detect.csv"))).size(), 1u);
        } else {
            EXPECT_NE(err.find("no recording appeared"), std::string::npos) << err;
        }
    }
}

// The options themselves are the command line's; these are the refusals of following.
TEST(Follow_CommandLine, OneNightThatCanBeWatched) {
    TempDir night("live");
    const std::string d = night.path();
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--follow", d, d}, "--follow follows one night at a time"},
        {{"--follow", d + "/missing"}, d + "/missing: cannot be watched: No such file"},
        {{"--follow", "640", "480", d}, "--follow: only in the night form"},
    };
    for (const Case& c : cases) {
        const testutil::RunResult r = testutil::run(METEORDETECT_BIN, c.args);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_NE(r.err.find("meteordetect: " + c.message), std::string::npos) << r.err;
        EXPECT_FALSE(testutil::exists(night.file("detect.csv")));
    }
}

// A frame of W x H, black but for a bright run of 20 samples along row y from x; none for x < 0.
std::vector<uint16_t> streakFrame(int W, int H, int x, int y) {
    std::vector<uint16_t> f(static_cast<size_t>(W) * H, 0);
    for (int i = x; x >= 0 && i < x + 20; ++i) f[static_cast<size_t>(y) * W + i] = 65535;
    return f;
}

void writeStreakRecording(const std::string& path, int W, int H, int x, int y) {
    const std::vector<std::vector<uint16_t>> frames = {
        streakFrame(W, H, -1, 0), streakFrame(W, H, x, y), streakFrame(W, H, -1, 0)};
    const std::vector<int64_t> stamps = {638280000000000000, 638280000000400000,
                                         638280000000800000};
    ASSERT_TRUE(writeSerFile(path, serHeaderOf(W, H, 16, 3), frames, stamps));
}

TEST(Follow_Sizes, RecordingsOfEverySizeAreExaminedAndFittedIntoTheVideos) {
    TempDir night("sizes"), logs("logs");
    writeStreakRecording(night.file("a.ser"), 320, 240, 100, 200);
    writeStreakRecording(night.file("b.ser"), 480, 360, 300, 50);  // larger than the first
    writeStreakRecording(night.file("c.ser"), 300, 230, 10, 10);   // smaller
    const pid_t detector = startFollowing(night, logs, {"--idle", "1", "--exit-when-idle"});
    const int status = testutil::waitFor(detector, 60);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << status << testutil::readFile(logs.file("err"));
    const std::string console = testutil::readFile(logs.file("out"));
    EXPECT_EQ(console.find("differs from"), std::string::npos) << console;
    EXPECT_NE(console.find(": 3 recordings examined, 0 skipped, 9 frames, 3 meteors, "),
              std::string::npos)
        << console;
    const std::vector<std::string> rows =
        leadingFields(testutil::readFile(night.file("detect.csv")), 4);
    ASSERT_EQ(rows.size(), 3u);
    for (const char* video : {"detect.mp4", "detect2.mp4"}) {
        cv::VideoCapture capture(night.file(video), cv::CAP_FFMPEG);
        int pictures = 0;
        for (cv::Mat picture; capture.read(picture);) {
            EXPECT_EQ(picture.cols, std::string(video) == "detect2.mp4" ? 640 : 320);
            ++pictures;
        }
        EXPECT_EQ(pictures, 3) << video;
    }
    const cv::Mat summary = cv::imread(night.file("detect.png"), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(summary.cols, 480);
    EXPECT_EQ(summary.rows, 360);
}

}  // namespace
