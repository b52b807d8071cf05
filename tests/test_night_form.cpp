// The night form, `meteordetect [options] <night>...`, as a user runs it: frame sizes from the
// recordings, one line for each problem, outputs under --output, and earlier results that
// only a finished run replaces.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ser_writer.h"
#include "testutil.h"

namespace {

using Frame = std::vector<uint16_t>;
using testutil::RunResult;
using testutil::TempDir;

const std::string kLogHeader =
    "\"Frame No\",\"Meteor No\",\"Path\",\"Frame No In File\",\"Date\",\"Time\","
    "\"Detection pix rate\"\n";

RunResult detect(const std::vector<std::string>& args) {
    return testutil::run(METEORDETECT_BIN, args, {"OMP_WAIT_POLICY=passive"});
}

// A frame of W x H, black but for a short bright run along row y: a streak the detector finds.
Frame frame(int W, int H, int streakX = -1, int y = 0, int length = 20) {
    Frame f(static_cast<size_t>(W) * H, 0);
    for (int x = streakX; streakX >= 0 && x < streakX + length; ++x)
        f[static_cast<size_t>(y) * W + x] = 65535;
    return f;
}

void writeRecording(const std::string& path, int W, int H, const std::vector<Frame>& frames) {
    std::vector<int64_t> stamps;
    for (size_t k = 0; k < frames.size(); ++k)
        stamps.push_back(638280000000000000 + static_cast<int64_t>(k) * 400000);
    ASSERT_TRUE(
        writeSerFile(path, serHeaderOf(W, H, 16, static_cast<int>(frames.size())), frames, stamps));
}

// A recording of W x H whose frame 1 holds a streak at (x, y): one meteor.
void writeMeteor(const std::string& path, int W, int H, int x, int y) {
    writeRecording(path, W, H, {frame(W, H), frame(W, H, x, y), frame(W, H)});
}

// A 16-bit FITS dark frame of W x H, black; `cut` bytes short of its samples.
void writeDark(const std::string& path, int W, int H, size_t cut = 0) {
    std::string header;
    auto card = [&header](const std::string& text) {
        header += text + std::string(80 - text.size(), ' ');
    };
    card("SIMPLE  =                    T");
    card("BITPIX  =                   16");
    card("NAXIS   =                    2");
    card("NAXIS1  = " + std::string(20 - std::to_string(W).size(), ' ') + std::to_string(W));
    card("NAXIS2  = " + std::string(20 - std::to_string(H).size(), ' ') + std::to_string(H));
    card("END");
    header.resize(2880, ' ');
    testutil::writeFile(path, header + std::string(static_cast<size_t>(W) * H * 2 - cut, '\0'));
}

// Every file of a directory, hidden ones too, by name: the directory byte for byte.
std::map<std::string, std::string> contents(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        files[entry.path().filename().string()] =
            entry.is_regular_file() ? testutil::readFile(entry.path().string()) : "<dir>";
    return files;
}

int videoFrames(const std::string& path, cv::Size* size) {
    cv::VideoCapture capture(path);
    int frames = 0;
    for (cv::Mat picture; capture.read(picture); ++frames) *size = picture.size();
    return frames;
}

std::string lastLine(const std::string& text) {
    const size_t end = text.find_last_not_of('\n');
    return text.substr(text.rfind('\n', end) + 1, end - text.rfind('\n', end));
}

TEST(Main_NightForm, RecordingsOfSeveralSizesAreAllExaminedWithoutASizeTyped) {
    TempDir dir("sizes");
    const std::string night = dir.file("2026-12-21"), other = dir.file("2026-12-22");
    ASSERT_EQ(mkdir(night.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    writeMeteor(night + "/a.ser", 640, 480, 100, 200);
    testutil::writeFile(night + "/ab.ser", "cut short");  // between the two sizes
    writeMeteor(night + "/b.ser", 480, 360, 300, 50);
    writeDark(night + "/dark.fts", 480, 360);
    writeMeteor(other + "/c.ser", 480, 360, 10, 10);

    const RunResult r = detect({night, other});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::string dark = night + "/dark.fts";
    EXPECT_EQ(r.out.substr(0, r.out.find(" meteors, ") + 10),
              "dark frame " + dark + ": 480 x 360\nno record mask\nno detect mask\n" +
                  "dark frame " + dark + ": 480 x 360, not the 640 x 480 of " + night +
                  "/a.ser: running without it there\n" + night +
                  "/a.ser\nMeteor No. 1, frame No. 1\n" + night +
                  "/ab.ser\nrecording shorter than its 178-byte header: skipped\n" + night +
                  "/b.ser\nMeteor No. 2, frame No. 1\n" + night +
                  ": 2 recordings examined, 1 skipped, 6 frames, 2 meteors, ");
    EXPECT_EQ(r.out.find("meteos detected"), std::string::npos);
    EXPECT_EQ(r.out.find("Path"), std::string::npos);

    EXPECT_EQ(testutil::readFile(night + "/detect.csv"),
              kLogHeader + "0001,0001," + night + "/a.ser,0001,2023-08-19," +
                  "00:00:00.040000UTC,0.0065%\n0002,0002," + night +
                  "/b.ser,0001,2023-08-19,00:00:00.040000UTC,0.0116%\n")
        << "frame rate of the streak over each recording's own size";
    // The videos take the largest size; the smaller composite lies at the top left of each half.
    cv::Size size;
    EXPECT_EQ(videoFrames(night + "/detect2.mp4", &size), 2);
    EXPECT_EQ(size, cv::Size(2 * 640, 480));
    EXPECT_EQ(videoFrames(night + "/detect.mp4", &size), 2);
    EXPECT_EQ(size, cv::Size(640, 240));
    const cv::Mat summary = cv::imread(night + "/detect.png", cv::IMREAD_UNCHANGED);
    ASSERT_EQ(summary.size(), cv::Size(640, 480));
    EXPECT_EQ(summary.at<uchar>(200, 110), 255) << "the 640 x 480 streak";
    EXPECT_EQ(summary.at<uchar>(50, 310), 255) << "the 480 x 360 streak";
    EXPECT_EQ(summary.at<uchar>(400, 600), 0);

    // The second night of the process starts afresh: its own numbers, no dark frame.
    EXPECT_NE(
        r.out.find(" s\nno dark frame\nno record mask\nno detect mask\n" + other + "/c.ser\n"),
        std::string::npos)
        << r.out;
    EXPECT_EQ(
        testutil::readFile(other + "/detect.csv"),
        kLogHeader + "0001,0001," + other + "/c.ser,0001,2023-08-19,00:00:00.040000UTC,0.0116%\n");
    EXPECT_EQ(
        lastLine(r.out).rfind(other + ": 1 recording examined, 0 skipped, 3 frames, 1 meteor, ", 0),
        0u)
        << r.out;
}

TEST(Main_NightForm, EachProblemIsOneLineAndLeavesTheEarlierOutputsAsTheyWere) {
    TempDir dir("problems");
    const std::string night = dir.file("night");
    ASSERT_EQ(mkdir(night.c_str(), 0755), 0);
    writeMeteor(night + "/a.ser", 640, 480, 100, 200);
    ASSERT_EQ(detect({night}).status, 0);
    const auto earlier = contents(night);
    ASSERT_EQ(earlier.count("detect.png"), 1u);

    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string err;
        void (*prepare)(const std::string& night);
        void (*undo)(const std::string& night);
    };
    auto none = [](const std::string&) {};
    const std::string empty = dir.file("empty"), others = dir.file("others");
    ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(others.c_str(), 0755), 0);
    testutil::writeFile(others + "/notes.txt", "x");
    ASSERT_EQ(mkdir((others + "/deeper").c_str(), 0755), 0);
    writeMeteor(others + "/deeper/a.ser", 640, 480, 100, 200);
    const Case cases[] = {
        {"missing", {dir.file("missing")}, dir.file("missing") + ": no such directory", none, none},
        {"file", {night + "/a.ser"}, night + "/a.ser: not a directory", none, none},
        {"empty", {empty}, empty + ": no recording examined", none, none},
        {"others", {others}, others + ": no recording examined", none, none},
        {"wrong size",
         {night},
         night + ": no recording examined",
         [](const std::string& n) { writeRecording(n + "/a.ser", 0, 480, {}); },
         [](const std::string& n) { writeMeteor(n + "/a.ser", 640, 480, 100, 200); }},
        {"cut dark",
         {night},
         "dark frame " + night +
             "/dark.fts: 614394 bytes of samples, 614400 needed: the night is "
             "not examined",
         [](const std::string& n) { writeDark(n + "/dark.fts", 640, 480, 6); },
         [](const std::string& n) { unlink((n + "/dark.fts").c_str()); }},
        {"directory at an output",
         {night},
         night + "/meteors.csv: a directory: not the run's to replace",
         [](const std::string& n) {
             rename((n + "/meteors.csv").c_str(), (n + "/m").c_str());
             mkdir((n + "/meteors.csv").c_str(), 0755);
         },
         [](const std::string& n) {
             rmdir((n + "/meteors.csv").c_str());
             rename((n + "/m").c_str(), (n + "/meteors.csv").c_str());
         }},
        {"impossible threshold",
         {"--threshold", "0.05", night},
         "detect threshold 0.05: not below 0.03, the share above which no frame is a meteor",
         none,
         none},
    };
    for (const Case& c : cases) {
        c.prepare(night);
        const auto before = contents(night);
        const RunResult r = detect(c.args);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, "meteordetect: " + c.err + "\n") << c.name;
        EXPECT_EQ(contents(night), before) << c.name;
        c.undo(night);
        EXPECT_EQ(contents(night), earlier) << c.name;
    }
    for (const std::string& d : {empty, others})
        EXPECT_FALSE(testutil::exists(d + "/detect.csv")) << d;
}

// Inputs that are not what their names say are named and left out; the run goes on.
TEST(Main_NightForm, BrokenDarkFrameAndMaskAreNamedAndLeftOut) {
    TempDir dir("broken");
    writeMeteor(dir.file("a.ser"), 640, 480, 100, 200);
    testutil::writeFile(dir.file("dark.fts"), "SIMPLE");
    testutil::writeFile(dir.file("mask_rec.png"), std::string(100, 'x'));
    const RunResult r = detect({dir.path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "meteordetect: " + dir.file("dark.fts") +
                         ": not a FITS image: running without it\nmeteordetect: " +
                         dir.file("mask_rec.png") +
                         ": not a picture: running without the record mask\n");
    EXPECT_NE(r.out.find("Meteor No. 1, frame No. 1\n"), std::string::npos) << r.out;
}

// A read-only archive is examined into a fresh directory; the night itself is never written.
TEST(Main_NightForm, OutputGoesUnderItsOwnDirectoryWhileTheNightIsReadOnly) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    TempDir dir("readonly");
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string night = dir.file("2026-12-21"), out = dir.file("out");
    ASSERT_EQ(mkdir(night.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    ASSERT_EQ(chmod(out.c_str(), 0777), 0);
    writeMeteor(night + "/a.ser", 640, 480, 100, 200);
    ASSERT_EQ(chmod(night.c_str(), 0555), 0);
    auto asNobody = [](std::vector<std::string> args) {
        args.insert(args.begin(),
                    {"--reuid=65534", "--regid=65534", "--clear-groups", METEORDETECT_BIN});
        return testutil::run("/usr/bin/setpriv", args, {"OMP_WAIT_POLICY=passive"});
    };
    RunResult r = asNobody({night});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "meteordetect: " + night + ": cannot write here (use --output)\n");

    r = asNobody({"--output", out + "/fresh", night});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(testutil::readFile(out + "/fresh/2026-12-21/detect.csv").find("0001,0001,"),
              std::string::npos);
    EXPECT_TRUE(testutil::exists(out + "/fresh/2026-12-21/detect.png"));
    EXPECT_EQ(contents(night).size(), 1u) << "only a.ser";
}

// Only a finished run replaces the outputs: a run that fails puts the earlier ones back, one
// killed outright leaves them to the next run, and a complete run without a meteor takes the
// old videos and picture away.
TEST(Main_Outputs, OnlyAFinishedRunReplacesThem) {
    TempDir dir("replace");
    const std::string night = dir.path();
    for (int i = 0; i < 4; ++i)
        writeMeteor(dir.file("r" + std::to_string(i) + ".ser"), 640, 480, 100, 200);
    ASSERT_EQ(detect({"640", "480", night}).status, 0);
    const auto earlier = contents(night);

    // The classic form writes through what is there; a meteor table it cannot write fails the
    // run, and the earlier detection log, videos and picture come back.
    ASSERT_EQ(unlink(dir.file("meteors.csv").c_str()), 0);
    ASSERT_EQ(symlink("/dev/full", dir.file("meteors.csv").c_str()), 0);
    RunResult r = detect({"640", "480", night});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(dir.file("meteors.csv") + ": No space left on device"), std::string::npos);
    ASSERT_EQ(unlink(dir.file("meteors.csv").c_str()), 0);
    auto expected = earlier;
    expected.erase("meteors.csv");
    EXPECT_EQ(contents(night), expected);
    ASSERT_EQ(detect({night}).status, 0);
    const auto complete = contents(night);

    // Killed outright while it writes: the next run, even one that then fails, keeps the last
    // complete outputs and drops the killed run's.
    for (int i = 0; i < 40; ++i)
        writeMeteor(dir.file("s" + std::to_string(i) + ".ser"), 640, 480, 100, 200);
    const pid_t pid =
        testutil::start(METEORDETECT_BIN, {night}, dir.file(".out"), dir.file(".err"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!testutil::exists(dir.file(".meteordetect-run")) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    testutil::waitFor(pid, 10);
    unlink(dir.file(".out").c_str());
    unlink(dir.file(".err").c_str());
    for (int i = 0; i < 40; ++i) unlink(dir.file("s" + std::to_string(i) + ".ser").c_str());
    writeDark(dir.file("dark.fts"), 640, 480, 2);
    r = detect({night});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find(night + ": an earlier run was killed: its partial outputs dropped, the "
                                 "last complete ones kept\n"),
              0u)
        << r.out;
    ASSERT_EQ(unlink(dir.file("dark.fts").c_str()), 0);
    EXPECT_EQ(contents(night), complete);

    // A complete run without a meteor leaves only the log's header.
    for (int i = 0; i < 4; ++i)
        writeRecording(dir.file("r" + std::to_string(i) + ".ser"), 640, 480,
                       {frame(640, 480), frame(640, 480)});
    r = detect({night});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto after = contents(night);
    EXPECT_EQ(after.size(), 5u) << "four recordings and the log";
    EXPECT_EQ(after.at("detect.csv"), kLogHeader);
}

}  // namespace
