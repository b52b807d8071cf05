// Stopping a run: the stop signals in a process of their own (death tests), then the real
// detector stopped by real signals in the middle of a generated night.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "interrupt.h"
#include "testutil.h"

namespace {

// Inside the child process: a failed expectation ends it with this status instead.
void require(bool holds, int status) {
    if (!holds) _exit(status);
}

TEST(Interrupt_Signals, ASignalOnlyAsksAndTheEndIsByThatSignal) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        EXPECT_EXIT(
            {
                require(interruption::install(), 2);
                require(interruption::requested() == 0, 3);
                raise(signal);
                require(interruption::requested() == signal, 4);
                fprintf(stderr, "still running\n");
                interruption::endLikeTheSignal();
                _exit(5);
            },
            testing::KilledBySignal(signal), "still running")
            << strsignal(signal);
    }
}

TEST(Interrupt_Signals, ASecondRequestEndsTheProcessAtOnce) {
    // Another signal at any time, or the same one after half a second, is a second request.
    struct Case {
        int first, second;
        int gapMilliseconds;
    };
    for (const Case& c :
         {Case{SIGINT, SIGTERM, 0}, Case{SIGTERM, SIGTERM, 600}, Case{SIGHUP, SIGINT, 1}}) {
        EXPECT_EXIT(
            {
                interruption::install();
                raise(c.first);
                std::this_thread::sleep_for(std::chrono::milliseconds(c.gapMilliseconds));
                raise(c.second);
                _exit(2);
            },
            testing::KilledBySignal(c.second), "")
            << strsignal(c.first) << " then " << strsignal(c.second);
    }
}

TEST(Interrupt_Signals, TheSameSignalWithinHalfASecondIsTheSameRequest) {
    // A closed terminal sends SIGHUP twice; timeout sends SIGTERM to the program and its group.
    for (int signal : {SIGHUP, SIGTERM}) {
        EXPECT_EXIT(
            {
                interruption::install();
                raise(signal);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                raise(signal);
                raise(signal);
                require(interruption::requested() == signal, 2);
                fprintf(stderr, "still running\n");
                interruption::endLikeTheSignal();
                _exit(3);
            },
            testing::KilledBySignal(signal), "still running")
            << strsignal(signal);
    }
}

TEST(Interrupt_Signals, AConsoleThatIsGoneCostsOnlyItsWrites) {
    EXPECT_EXIT(
        {
            int ends[2];
            require(pipe(ends) == 0, 2);
            require(dup2(ends[1], 1) == 1, 3);
            close(ends[0]);
            interruption::install();
            require(!interruption::consoleLost(), 4);
            printf("nobody reads this\n");
            fflush(stdout);
            require(interruption::consoleLost(), 5);
            _exit(6);
        },
        testing::ExitedWithCode(6),
        "^console lost: the run went on to its end and closed every output\n$");
}

TEST(Interrupt_Signals, TheFirstSignalIsTheOneThatCounts) {
    // A second one of a signal ignored from the start changes nothing.
    EXPECT_EXIT(
        {
            signal(SIGHUP, SIG_IGN);
            interruption::install();
            raise(SIGHUP);
            require(interruption::requested() == 0, 2);
            raise(SIGINT);
            raise(SIGHUP);
            require(interruption::requested() == SIGINT, 3);
            interruption::endLikeTheSignal();
            _exit(4);
        },
        testing::KilledBySignal(SIGINT), "");
}

TEST(Interrupt_Signals, WithoutASignalTheEndReturns) {
    EXPECT_EXIT(
        {
            interruption::install();
            interruption::endLikeTheSignal();
            _exit(interruption::requested() == 0 ? 7 : 8);
        },
        testing::ExitedWithCode(7), "");
}

// ---- the real detector, stopped in the middle of a night ----

constexpr int kW = 640, kH = 480;
// One recording of 60 frames with six meteors (about 22 detected frames), linked under 40
// names: a night of minutes on 37 MB of disk that gives a steady stream of detections.
constexpr int kRecordings = 40;
constexpr int kRowsBeforeTheSignal = 20;
constexpr double kPatience = 120;  // seconds; a run ends in a fraction of that once stopped
const std::string kLogHeader =
    "\"Frame No\",\"Meteor No\",\"Path\",\"Frame No In File\",\"Date\",\"Time\","
    "\"Detection pix rate\"\n";

struct LogRow {
    int meteor;
    std::string recording;
    int frame;  // in the recording
};

bool isNumber(const std::string& text, size_t leastDigits) {
    return text.size() >= leastDigits && text.find_first_not_of("0123456789") == std::string::npos;
}

// `text` in the shape of `pattern`: '9' stands for a digit, every other character for itself.
bool hasShape(const std::string& text, const std::string& pattern) {
    if (text.size() != pattern.size()) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (pattern[i] == '9' ? !isdigit(static_cast<unsigned char>(text[i]))
                              : text[i] != pattern[i])
            return false;
    return true;
}

std::vector<std::string> fieldsOf(const std::string& line) {
    std::vector<std::string> fields;
    size_t at = 0;
    for (size_t comma; (comma = line.find(',', at)) != std::string::npos; at = comma + 1)
        fields.push_back(line.substr(at, comma - at));
    fields.push_back(line.substr(at));
    return fields;
}

// A whole row of detect.csv: frame number over the run, meteor, path, frame in the recording,
// date, time, rate (the night's paths hold no comma).
bool parseRow(const std::string& line, int* number, LogRow* row) {
    const std::vector<std::string> f = fieldsOf(line);
    if (f.size() != 7 || !isNumber(f[0], 4) || !isNumber(f[1], 4) || f[2].empty() ||
        !isNumber(f[3], 4) || !hasShape(f[4], "9999-99-99") ||
        !hasShape(f[5], "99:99:99.999999UTC"))
        return false;
    const size_t point = f[6].find('.');
    if (point == std::string::npos || !isNumber(f[6].substr(0, point), 1) ||
        !hasShape(f[6].substr(point), ".9999%"))
        return false;
    *number = std::stoi(f[0]);
    *row = {std::stoi(f[1]), f[2], std::stoi(f[3])};
    return true;
}

int picturesIn(const std::string& video) {
    cv::VideoCapture capture(video);
    int pictures = 0;
    cv::Mat picture;
    while (capture.read(picture)) ++pictures;
    return pictures;
}

class Main_StoppedNight : public testing::Test {
  protected:
    void SetUp() override {
        const std::string first = night.file("night-000.ser");
        const testutil::RunResult made =
            testutil::run(SKYGEN_BIN, {"ser", first, "--width", std::to_string(kW), "--height",
                                       std::to_string(kH), "--frames", "60", "--meteors", "6"});
        ASSERT_EQ(made.status, 0) << made.err;
        for (int r = 1; r < kRecordings; ++r) {
            char name[32];
            snprintf(name, sizeof name, "night-%03d.ser", r);
            ASSERT_EQ(link(first.c_str(), night.file(name).c_str()), 0) << name;
        }
    }

    // Starts the detector on the night and, once the log holds `rows` rows, sends the signals,
    // `gap` apart. Under `timeout`, the signals go to timeout, which hands each on to the
    // detector and then to its process group, the detector included.
    void runAndSignal(std::vector<int> signals,
                      std::chrono::milliseconds gap = std::chrono::milliseconds(0),
                      bool underTimeout = false) {
        std::vector<std::string> args = {std::to_string(kW), std::to_string(kH), night.path()};
        std::string program = METEORDETECT_BIN;
        if (underTimeout) {
            args.insert(args.begin(), {"600", program});
            program = "/usr/bin/timeout";
        }
        const pid_t pid = testutil::start(program, args, console.file("out"), console.file("err"));
        const bool reached = waitForRows(pid, kRowsBeforeTheSignal);
        for (size_t i = 0; i < signals.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(gap);
            kill(pid, signals[i]);
        }
        status = testutil::waitFor(pid, kPatience);
        out = testutil::readFile(console.file("out"));
        err = testutil::readFile(console.file("err"));
        log = testutil::readFile(night.file("detect.csv"));
        ASSERT_TRUE(reached) << "the run ended or stalled before " << kRowsBeforeTheSignal
                             << " detections:\n"
                             << out << err;
    }

    // Every line of the log whole and in the log's format; its rows.
    std::vector<LogRow> wholeRows() const {
        std::vector<LogRow> rows;
        EXPECT_EQ(log.compare(0, kLogHeader.size(), kLogHeader), 0) << log;
        EXPECT_TRUE(!log.empty() && log.back() == '\n') << "the last row is cut:\n" << log;
        size_t at = kLogHeader.size();
        for (size_t end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string line = log.substr(at, end - at);
            LogRow row;
            int number = 0;
            if (!parseRow(line, &number, &row)) {
                ADD_FAILURE() << "not a whole row: " << line;
                continue;
            }
            EXPECT_EQ(number, static_cast<int>(rows.size()) + 1) << line;
            rows.push_back(row);
        }
        return rows;
    }

    // Each meteor of the log has its console line, printed before its first row was written.
    void expectMeteorLinesOf(const std::vector<LogRow>& rows) const {
        int meteor = 0;
        for (const LogRow& row : rows) {
            if (row.meteor == meteor) continue;
            EXPECT_EQ(row.meteor, meteor + 1);
            meteor = row.meteor;
            const std::string line = "Meteor No. " + std::to_string(meteor) + ", frame No. " +
                                     std::to_string(row.frame) + "\n";
            EXPECT_NE(out.find(line), std::string::npos) << line << "not in\n" << out;
        }
    }

    // The run closed every output after the signal and ended by it.
    void expectClosedAndEndedBy(int signal) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "wait status " << status;

        const std::vector<LogRow> rows = wholeRows();
        ASSERT_GE(rows.size(), static_cast<size_t>(kRowsBeforeTheSignal));
        EXPECT_EQ(picturesIn(night.file("detect2.mp4")), static_cast<int>(rows.size()));
        EXPECT_EQ(picturesIn(night.file("detect.mp4")), static_cast<int>(rows.size()));
        const cv::Mat summary = cv::imread(night.file("detect.png"), cv::IMREAD_UNCHANGED);
        EXPECT_EQ(summary.size(), cv::Size(kW, kH));
        // The meteor table holds one whole row per meteor, the one in hand included.
        const std::string table = testutil::readFile(night.file("meteors.csv"));
        int tableLines = 0;
        for (char c : table) tableLines += c == '\n';
        EXPECT_EQ(tableLines, 1 + rows.back().meteor) << table;
        EXPECT_TRUE(!table.empty() && table.back() == '\n') << table;
        char lastMeteor[16];
        snprintf(lastMeteor, sizeof lastMeteor, "\n%4.4d,", rows.back().meteor);
        EXPECT_NE(table.find(lastMeteor), std::string::npos) << table;

        // The console ends with the count so far, and stderr with where the run stopped.
        const std::string total = std::to_string(rows.back().meteor) + " meteos detected.\n";
        EXPECT_TRUE(out.size() >= total.size() &&
                    out.compare(out.size() - total.size(), total.size(), total) == 0)
            << out;
        expectMeteorLinesOf(rows);
        // The last line of stderr: "interrupted at <recording> frame <k>: outputs closed".
        const std::string head = "interrupted at ", tail = ": outputs closed\n";
        const size_t lineStart = err.rfind('\n', err.size() >= 2 ? err.size() - 2 : 0);
        const std::string line = err.substr(lineStart == std::string::npos ? 0 : lineStart + 1);
        const size_t frameAt = line.rfind(" frame ");
        ASSERT_TRUE(line.rfind(head, 0) == 0 && line.size() > tail.size() &&
                    line.compare(line.size() - tail.size(), tail.size(), tail) == 0 &&
                    frameAt != std::string::npos && frameAt > head.size())
            << err;
        const std::string frameText =
            line.substr(frameAt + 7, line.size() - tail.size() - (frameAt + 7));
        ASSERT_TRUE(isNumber(frameText, 1)) << line;
        // The frame in hand was finished: no row lies beyond the frame named.
        const std::string recording = line.substr(head.size(), frameAt - head.size());
        const int frame = std::stoi(frameText);
        EXPECT_EQ(recording.rfind(night.file("night-"), 0), 0u) << recording;
        EXPECT_LE(rows.back().recording, recording);
        if (rows.back().recording == recording) {
            EXPECT_LE(rows.back().frame, frame);
        }
    }

    int status = 0;
    std::string out, err, log;
    testutil::TempDir night{"stopped-night"};
    testutil::TempDir console{"stopped-console"};

  private:
    int rowsSoFar() const {
        const std::string text = testutil::readFile(night.file("detect.csv"));
        int lines = 0;
        for (char c : text) lines += c == '\n';
        return lines - 1;
    }

    // False when the run ended first (it is not reaped) or took longer than the patience.
    bool waitForRows(pid_t pid, int rows) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (rowsSoFar() < rows) {
            siginfo_t info = {};
            if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
                return false;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
};

class Main_StopSignal : public Main_StoppedNight, public testing::WithParamInterface<int> {};

TEST_P(Main_StopSignal, TheRunClosesEveryOutputAndEndsByTheSignal) {
    runAndSignal({GetParam()});
    expectClosedAndEndedBy(GetParam());
}

TEST_F(Main_StoppedNight, CopiesOfOneRequestCloseTheRunAsOneDoes) {
    // A closed terminal's two hang-ups, a millisecond apart.
    runAndSignal({SIGHUP, SIGHUP}, std::chrono::milliseconds(1));
    expectClosedAndEndedBy(SIGHUP);
}

TEST_F(Main_StoppedNight, TimeoutsPairOfSignalsClosesTheRunAsOneDoes) {
    runAndSignal({SIGTERM}, std::chrono::milliseconds(0), true);
    expectClosedAndEndedBy(SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Signals, Main_StopSignal, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(sigabbrev_np(info.param));
                         });

TEST_F(Main_StoppedNight, ASecondSignalEndsTheRunAtOnceWithWholeRows) {
    // Sent one right after the other, the two may reach different threads and be handled in
    // either order; whichever comes second ends the run before it closes anything.
    runAndSignal({SIGINT, SIGTERM});
    EXPECT_TRUE(WIFSIGNALED(status) && (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGTERM))
        << "wait status " << status;
    EXPECT_EQ(err.find("outputs closed"), std::string::npos) << err;
    EXPECT_EQ(out.find("meteos detected."), std::string::npos) << "no count line:\n" << out;
    const std::vector<LogRow> rows = wholeRows();
    EXPECT_GE(rows.size(), static_cast<size_t>(kRowsBeforeTheSignal));
    expectMeteorLinesOf(rows);
}

TEST_F(Main_StoppedNight, AHardKillLeavesWholeRowsAndTheirConsoleLines) {
    runAndSignal({SIGKILL});
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status;
    const std::vector<LogRow> rows = wholeRows();
    EXPECT_GE(rows.size(), static_cast<size_t>(kRowsBeforeTheSignal));
    expectMeteorLinesOf(rows);
}

}  // namespace
