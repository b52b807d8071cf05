// The ways a run ends besides a quiet finish, each with the real detector in real processes: a
// disk that fills under the videos, standard descriptors closed at the start, a console that
// goes away. After each: the exit status, the one line, and every output whole (a row of
// detect.csv per picture of each video, every video decoding to its last picture, no row cut).
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <opencv2/videoio.hpp>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace {

using testutil::RunResult;
using testutil::TempDir;

constexpr int kW = 640, kH = 480;

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// A recording of 60 frames with six meteors (about 22 detected frames), under `copies` names.
void makeNight(const TempDir& recordings, int copies) {
    const std::string first = recordings.file("n-0.ser");
    const RunResult made =
        testutil::run(SKYGEN_BIN, {"ser", first, "--width", std::to_string(kW), "--height",
                                   std::to_string(kH), "--frames", "60", "--meteors", "6"});
    ASSERT_EQ(made.status, 0) << made.err;
    for (int i = 1; i < copies; ++i)
        ASSERT_EQ(link(first.c_str(), recordings.file("n-" + std::to_string(i) + ".ser").c_str()),
                  0);
}

// Idle workers that wait without spinning keep these runs short on a busy machine, and so does
// leaving out the night report (its pictures and clips are read again from the recordings).
const std::vector<std::string> kPassiveWorkers = {"OMP_WAIT_POLICY=passive"};

// Runs `script` with bash; the detector is $M and the night $N in it.
RunResult shell(const std::string& script, const std::string& night) {
    return testutil::run(
        "/bin/bash",
        {"-c", "M=" + quoted(METEORDETECT_BIN) + " N=" + quoted(night) + "\n" + script},
        kPassiveWorkers);
}

int lineCount(const std::string& text) {
    int lines = 0;
    for (char c : text) lines += c == '\n';
    return lines;
}

// The pictures a video decodes to; -1 when it does not open.
int picturesIn(const std::string& video) {
    cv::VideoCapture capture(video);
    if (!capture.isOpened()) return -1;
    int pictures = 0;
    cv::Mat picture;
    while (capture.read(picture)) ++pictures;
    return pictures;
}

// Every table ends with a whole row; detect.csv holds one row per picture of both videos, and
// meteors.csv one per meteor of detect.csv.
void expectWholeOutputs(const std::string& night, int leastRows) {
    const std::string log = testutil::readFile(night + "/detect.csv");
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n') << log;
    const int rows = lineCount(log) - 1;
    EXPECT_GE(rows, leastRows);
    EXPECT_EQ(picturesIn(night + "/detect2.mp4"), rows);
    EXPECT_EQ(picturesIn(night + "/detect.mp4"), rows);
    const std::string table = testutil::readFile(night + "/meteors.csv");
    ASSERT_FALSE(table.empty());
    EXPECT_EQ(table.back(), '\n') << table;
    const size_t lastRow = log.rfind('\n', log.size() - 2) + 1;
    const int meteors = std::stoi(log.substr(lastRow + 5, 4));
    EXPECT_EQ(lineCount(table) - 1, meteors) << table;
}

TEST(Main_ClosedStandardStreams, OutputsStayWholeAndTheConsoleGoesNowhere) {
    TempDir night("closed");
    makeNight(night, 1);
    // The count line tells that standard output still reached its file.
    const struct {
        const char* redirection;
        bool outputShown;
    } cases[] = {{">&-", false}, {"2>&-", true}, {"<&-", true}, {"<&- >&- 2>&-", false}};
    for (const auto& c : cases) {
        const RunResult r =
            shell("\"$M\" --no-report 640 480 \"$N\" >\"$N.out\" " + std::string(c.redirection),
                  night.path());
        EXPECT_EQ(r.status, 0) << c.redirection << "\n" << r.err;
        expectWholeOutputs(night.path(), 20);
        const std::string out = testutil::readFile(night.path() + ".out");
        EXPECT_EQ(out.find("meteos detected.") != std::string::npos, c.outputShown)
            << c.redirection << "\n"
            << out;
    }
    unlink((night.path() + ".out").c_str());
}

TEST(Main_LostConsole, TheNightIsFinishedAndTheStatusSaysSo) {
    TempDir night("lost");
    makeNight(night, 3);
    const std::string lost = "console lost: the run went on to its end and closed every output\n";
    // head ends after the first line; the tee is killed once it has passed on the first line (or
    // once the run has ended without one, so that a run that cannot start fails the test instead
    // of holding it).
    const char* const pipelines[] = {
        "\"$M\" --no-report 640 480 \"$N\" 2>\"$N.err\" | head -1 >/dev/null; echo "
        "${PIPESTATUS[0]}",
        "mkfifo \"$N.fifo\"; tee \"$N.tee\" <\"$N.fifo\" >/dev/null & tee=$!\n"
        "\"$M\" --no-report 640 480 \"$N\" >\"$N.fifo\" 2>\"$N.err\" & run=$!\n"
        "until [ -s \"$N.tee\" ] || ! kill -0 $run 2>/dev/null; do sleep 0.001; done\n"
        "kill -9 $tee\n"
        "wait $run; echo $?; rm \"$N.fifo\" \"$N.tee\"",
    };
    for (const char* pipeline : pipelines) {
        const RunResult r = shell(pipeline, night.path());
        EXPECT_EQ(r.out, "141\n") << pipeline << "\n" << r.err;
        const std::string err = testutil::readFile(night.path() + ".err");
        EXPECT_TRUE(err.size() >= lost.size() &&
                    err.compare(err.size() - lost.size(), lost.size(), lost) == 0)
            << pipeline << "\n"
            << err;
        expectWholeOutputs(night.path(), 60);
    }
    unlink((night.path() + ".err").c_str());
}

// Held still at its first detection while another process touches the recording or cuts it
// to its first frame, the run then goes on: the frames in hand are examined only where they are
// whole and unchanged, whether read or examined in place in the page cache.
TEST(Main_ChangedRecording, TheRestIsSkippedAndNamed) {
    const struct {
        const char* name;
        std::vector<std::string> change;  // a command, the recording's path appended
        const char* line;                 // the console's line, after the path when it starts
                                          // with ':'
    } cases[] = {
        {"touched",
         {"/usr/bin/touch", "-d", "2000-01-01"},
         ": changed while being read: rest skipped\n"},
        {"cut",
         {"/usr/bin/truncate", "-s", std::to_string(178 + kW * kH * 2 + 1000)},
         "image read error\n"},
    };
    for (const auto& c : cases) {
        TempDir night("changed");
        makeNight(night, 1);
        const std::string recording = night.file("n-0.ser");
        const pid_t pid =
            testutil::start(METEORDETECT_BIN, {"--no-report", "640", "480", night.path()},
                            night.path() + ".out", night.path() + ".err");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (lineCount(testutil::readFile(night.file("detect.csv"))) < 2 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        kill(pid, SIGSTOP);
        std::vector<std::string> change = c.change;
        change.push_back(recording);
        const RunResult changed = testutil::run(change[0], {change.begin() + 1, change.end()});
        kill(pid, SIGCONT);
        ASSERT_EQ(changed.status, 0) << c.name << "\n" << changed.err;
        const int status = testutil::waitFor(pid, 120);
        const std::string out = testutil::readFile(night.path() + ".out");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << " " << status;
        const std::string line = c.line[0] == ':' ? recording + c.line : std::string(c.line);
        EXPECT_NE(out.find(line), std::string::npos) << c.name << "\n" << out;
        expectWholeOutputs(night.path(), 1);
        EXPECT_LT(lineCount(testutil::readFile(night.file("detect.csv"))) - 1, 22)
            << c.name << ": the frames after the change were examined";
        unlink((night.path() + ".out").c_str());
        unlink((night.path() + ".err").c_str());
    }
}

// A small file system of its own for the outputs, filled up to `freePages` pages before the run;
// the recordings stay outside and are linked in.
class Main_FullDisk : public testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
        if (mount("tmpfs", disk.path().c_str(), "tmpfs", 0, "size=160k") != 0)
            GTEST_SKIP() << "tmpfs cannot be mounted here: " << strerror(errno);
        umount2(disk.path().c_str(), 0);
        makeNight(recordings, 3);
    }

    void mountWithFreePages(int freePages) {
        ASSERT_EQ(mount("tmpfs", disk.path().c_str(), "tmpfs", 0, "size=160k"), 0)
            << strerror(errno);
        mounted = true;
        for (int i = 0; i < 3; ++i) {
            const std::string name = "n-" + std::to_string(i) + ".ser";
            ASSERT_EQ(symlink(recordings.file(name).c_str(), disk.file(name).c_str()), 0);
        }
        if (freePages < 0) return;
        // Pages until the disk is full, then as many given back.
        FILE* filler = fopen(disk.file("filler").c_str(), "w");
        ASSERT_NE(filler, nullptr);
        const std::string page(4096, 'x');
        while (fwrite(page.data(), 1, page.size(), filler) == page.size() && fflush(filler) == 0) {
        }
        fclose(filler);
        const long long size = testutil::fileSize(disk.file("filler"));
        ASSERT_EQ(truncate(disk.file("filler").c_str(), size - 4096LL * freePages), 0);
    }

    void TearDown() override {
        if (mounted) umount2(disk.path().c_str(), MNT_DETACH);
    }

    TempDir recordings{"full-recordings"};
    TempDir disk{"full-disk"};
    bool mounted = false;
};

TEST_F(Main_FullDisk, EveryOutputThatDidNotFitIsNamedAndNoRowIsCut) {
    // Free pages before the run (-1: the empty disk): the videos' first bytes, the tables'
    // first rows and the rows after them run out of room at different places.
    for (int freePages : {-1, 0, 1, 3}) {
        mountWithFreePages(freePages);
        const RunResult r = testutil::run(
            METEORDETECT_BIN, {"--no-report", "640", "480", disk.path()}, kPassiveWorkers);
        const std::string at = "free pages " + std::to_string(freePages) + "\n" + r.err;
        EXPECT_EQ(r.status, 1) << at;
        EXPECT_NE(r.out.find("meteos detected.\n"), std::string::npos) << r.out;
        auto named = [&](const char* output, const std::string& how) {
            return r.err.find(disk.file(output) + how + "No space left on device\n") !=
                   std::string::npos;
        };
        EXPECT_TRUE(named("detect2.mp4", ": cannot be written: ")) << at;
        for (const char* table : {"detect.csv", "meteors.csv"}) {
            const std::string text = testutil::readFile(disk.file(table));
            EXPECT_TRUE(text.empty() || text.back() == '\n') << table << " cut:\n" << text;
            if (!named(table, ": ")) {
                EXPECT_GT(lineCount(text), 1) << table << "\n" << at;
            }
        }
        // Every output not named is whole.
        const int rows = lineCount(testutil::readFile(disk.file("detect.csv"))) - 1;
        if (!named("detect.csv", ": ")) {
            EXPECT_EQ(rows, 66) << at;
        }
        if (!named("detect.mp4", ": cannot be written: ")) {
            EXPECT_EQ(picturesIn(disk.file("detect.mp4")), rows) << at;
        }
        ASSERT_EQ(umount2(disk.path().c_str(), 0), 0);
        mounted = false;
    }
}

// The pieces of a run's end are done side by side: each failure is still named in one line, in
// the order of the outputs, whichever piece ends first. A file size limit cuts both videos
// after their first pictures (the tables stay under it) and both summary pictures lead to a
// full device; the lines of the report's stills and clips, which the limit cuts too, come from
// the report's own thread as it goes and are left out of the order (each names the limit once,
// with no line of the image library's besides).
TEST(Main_EndOfRun, EveryFailedPieceIsNamedInTheOrderOfTheOutputs) {
    if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is not installed";
    TempDir night("end-order");
    makeNight(night, 1);
    ASSERT_EQ(mkdir(night.file("report").c_str(), 0755), 0);
    for (const char* picture : {"detect.png", "report/summary.png"})
        ASSERT_EQ(symlink("/dev/full", night.file(picture).c_str()), 0);
    const RunResult r = testutil::run("/usr/bin/prlimit",
                                      {"--fsize=30000", "--", METEORDETECT_BIN, std::to_string(kW),
                                       std::to_string(kH), night.path()},
                                      kPassiveWorkers);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("meteos detected.\n"), std::string::npos) << r.out;
    std::string ours;
    for (size_t at = 0; at < r.err.size();) {
        const size_t end = r.err.find('\n', at);
        const std::string line = r.err.substr(at, end - at + 1);
        at = end == std::string::npos ? r.err.size() : end + 1;
        const bool reportsOwn = line.find("/report/meteor-") != std::string::npos;
        if (!reportsOwn) ours += line;
        // A still or clip cut by the limit is named once, with the limit as its reason.
        const std::string reason = ": File too large\n";
        if (reportsOwn) {
            const size_t tail = std::min(line.size(), reason.size());
            EXPECT_EQ(line.compare(line.size() - tail, tail, reason), 0) << line;
        }
    }
    EXPECT_EQ(ours, "stat: No such file or directory\n" + night.file("detect.png") +
                        ": No space left on device\n" + night.file("detect2.mp4") +
                        ": cannot be written: File too large\n" + night.file("detect.mp4") +
                        ": cannot be written: File too large\n" + night.file("report/summary.png") +
                        ": No space left on device\n")
        << r.err;
    // Nothing already written is lost: the tables are whole, with a row for each detected
    // frame and each meteor.
    const std::string log = testutil::readFile(night.file("detect.csv"));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n') << log;
    const int rows = lineCount(log) - 1;
    EXPECT_GE(rows, 20) << log;
    const size_t lastRow = log.rfind('\n', log.size() - 2) + 1;
    EXPECT_EQ(std::stoi(log.substr(lastRow, 4)), rows) << log;
    const std::string table = testutil::readFile(night.file("meteors.csv"));
    ASSERT_FALSE(table.empty());
    EXPECT_EQ(table.back(), '\n') << table;
    EXPECT_EQ(lineCount(table) - 1, std::stoi(log.substr(lastRow + 5, 4))) << table;
}

// The detector run as an unprivileged user, started through setpriv and prlimit.
class Main_AsAnotherUser : public testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
        if (access("/usr/bin/setpriv", X_OK) != 0 || access("/usr/bin/prlimit", X_OK) != 0)
            GTEST_SKIP() << "setpriv or prlimit (util-linux) is not installed";
        if (!getpwnam("nobody")) GTEST_SKIP() << "there is no user nobody";
        const RunResult reach =
            testutil::run("/usr/bin/setpriv", {"--reuid=nobody", "--regid=65534", "--clear-groups",
                                               "/bin/test", "-x", METEORDETECT_BIN});
        if (reach.status != 0) GTEST_SKIP() << "nobody cannot run " << METEORDETECT_BIN;
        ASSERT_EQ(chmod(night.path().c_str(), 0777), 0);
        makeNight(night, 1);
    }

    // As nobody, or as a user id of its own: a process limit counts every process and thread of
    // the user, and other tests run as nobody at the same time.
    RunResult runAsNobody(const std::vector<std::string>& limit, bool userOfItsOwn = false) {
        uid_t uid = 65534;
        if (userOfItsOwn)
            for (uid = 61000; getpwuid(uid);) ++uid;
        std::vector<std::string> args = {"--reuid=" + std::to_string(uid), "--regid=65534",
                                         "--clear-groups", "/usr/bin/prlimit"};
        args.insert(args.end(), limit.begin(), limit.end());
        args.insert(args.end(), {"--", METEORDETECT_BIN, "640", "480", night.path()});
        // The leak check of a sanitizer build needs a thread of its own at the exit.
        return testutil::run("/usr/bin/setpriv", args,
                             {"OMP_WAIT_POLICY=passive", "ASAN_OPTIONS=detect_leaks=0"});
    }

    TempDir night{"nobody"};
};

TEST_F(Main_AsAnotherUser, RefusedThreadsLeaveTheWorkOnTheFramePath) {
    const std::string refused = "threads refused (Resource temporarily unavailable): ";
    for (const char* limit : {"--nproc=1", "--nproc=4"}) {
        const RunResult r = runAsNobody({limit}, true);
        EXPECT_EQ(r.status, 0) << limit << "\n" << r.err;
        EXPECT_NE(r.err.find(refused), std::string::npos) << limit << "\n" << r.err;
        expectWholeOutputs(night.path(), 20);
    }
}

TEST_F(Main_AsAnotherUser, AnUnreadableDarkFrameIsNamedWithItsPath) {
    testutil::writeFile(night.file("dark.fts"), std::string(2880, ' '));
    ASSERT_EQ(chmod(night.file("dark.fts").c_str(), 0), 0);
    const RunResult r = runAsNobody({"--nofile=64"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(night.file("dark.fts") + ": open: Permission denied\n"), std::string::npos)
        << r.err;
}

}  // namespace
