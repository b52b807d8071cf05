// The progress line as an observer sees it: the detector run on a real pseudo-terminal, with the
// terminal's bytes replayed on a small screen model.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sky_scene.h"
#include "testutil.h"

namespace {

using testutil::RunResult;
using testutil::TempDir;

struct TerminalRun {
    int status = -1;
    std::string terminal;  // every byte the terminal received
    std::string out;       // standard output, when it is not the terminal
};

void appendFrom(int fd, std::string& into, bool& open) {
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0)
        into.append(buffer, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR)
        open = false;  // a terminal whose other side has gone reads as an error (EIO)
}

// Runs a program with standard error on a new pseudo-terminal of `columns` columns, and standard
// output there too when `merged`, else on a pipe.
TerminalRun runOnTerminal(const std::string& program, const std::vector<std::string>& args,
                          int columns, bool merged) {
    int master = -1, slave = -1;
    struct winsize size {};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) ADD_FAILURE() << "openpty";
    int out[2];
    if (pipe(out) != 0) ADD_FAILURE() << "pipe";
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        const int none = open("/dev/null", O_RDONLY);
        dup2(none, 0);
        dup2(merged ? slave : out[1], 1);
        dup2(slave, 2);
        for (int fd : {none, slave, master, out[0], out[1]}) close(fd);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(slave);
    close(out[1]);
    TerminalRun run;
    bool terminalOpen = true, outOpen = true;
    while (terminalOpen || outOpen) {
        pollfd fds[2] = {{master, POLLIN, 0}, {out[0], POLLIN, 0}};
        if (poll(fds, 2, 30000) <= 0) break;
        if (terminalOpen && fds[0].revents) appendFrom(master, run.terminal, terminalOpen);
        if (outOpen && fds[1].revents) appendFrom(out[0], run.out, outOpen);
        fds[0].fd = terminalOpen ? master : -1;
        fds[1].fd = outOpen ? out[0] : -1;
    }
    close(master);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// What a terminal shows after these bytes, with lines that never wrap: a carriage return goes
// to the start of the line, a line feed down one line, "ESC [ K" clears the rest of the line,
// any other byte is written at the cursor. The rows end with a line feed each; the last row
// only when it holds something.
std::string screenOf(const std::string& bytes) {
    std::vector<std::string> rows(1);
    size_t row = 0, column = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            if (++row == rows.size()) rows.emplace_back();
        } else if (c == '\033' && bytes.compare(i, 3, "\033[K") == 0) {
            if (rows[row].size() > column) rows[row].resize(column);
            i += 2;
        } else {
            if (rows[row].size() <= column) rows[row].resize(column + 1, ' ');
            rows[row][column++] = c;
        }
    }
    std::string screen;
    for (size_t r = 0; r < rows.size(); ++r)
        if (r + 1 < rows.size() || !rows[r].empty()) screen += rows[r] + "\n";
    return screen;
}

// Each drawing of the progress line: the text between a carriage return and the clearing that
// follows it.
std::vector<std::string> drawnLines(const std::string& bytes) {
    std::vector<std::string> lines;
    for (size_t at = bytes.find('\r'); at != std::string::npos; at = bytes.find('\r', at + 1)) {
        const size_t end = bytes.find("\033[K", at);
        if (end == std::string::npos) break;
        if (end > at + 1 && bytes.find_first_of("\r\n", at + 1) > end)
            lines.push_back(bytes.substr(at + 1, end - at - 1));
    }
    return lines;
}

class Progress_Terminal : public testing::Test {
  protected:
    // The demo night with a dark frame, so that a run writes nothing on standard error.
    static void SetUpTestSuite() {
        dir = new TempDir("progress");
        skygen::Scene scene;
        std::string error;
        ASSERT_TRUE(skygen::writeDemo(dir->path(), &scene, &error)) << error;
        const RunResult dark = testutil::run(METEORDARK_BIN, {"640", "480", dir->file("dark.fts"),
                                                              dir->file("dark-frames/dark.ser")});
        ASSERT_EQ(dark.status, 0) << dark.out << dark.err;
        plain = new RunResult(testutil::run(METEORDETECT_BIN, args()));
        ASSERT_EQ(plain->status, 0) << plain->err;
        log = testutil::readFile(dir->file("detect.csv"));
    }
    static void TearDownTestSuite() {
        delete plain;
        delete dir;
    }
    static std::vector<std::string> args() { return {"640", "480", dir->path()}; }

    static TempDir* dir;
    static RunResult* plain;
    static std::string log;
};

TempDir* Progress_Terminal::dir = nullptr;
RunResult* Progress_Terminal::plain = nullptr;
std::string Progress_Terminal::log;

TEST_F(Progress_Terminal, WithoutATerminalNothingIsAdded) {
    EXPECT_EQ(plain->err, "");
    EXPECT_NE(plain->out.find("Meteor No. 6, frame No. 6\n6 meteos detected.\n"), std::string::npos)
        << plain->out;
}

TEST_F(Progress_Terminal, LineOnStandardErrorLeavesStandardOutputAlone) {
    const TerminalRun run = runOnTerminal(METEORDETECT_BIN, args(), 100, false);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, plain->out);
    EXPECT_EQ(testutil::readFile(dir->file("detect.csv")), log);
    const std::vector<std::string> lines = drawnLines(run.terminal);
    ASSERT_GE(lines.size(), 2u) << run.terminal;
    EXPECT_EQ(lines.front().rfind("recording 1/3, frame 0/32, 0.0% done, ", 0), 0u)
        << lines.front();
    bool second = false;
    for (const std::string& line : lines) {
        EXPECT_LE(line.size(), 99u) << line;
        second = second || line.rfind("recording 3/3, ", 0) == 0;
    }
    EXPECT_TRUE(second) << run.terminal;
    EXPECT_EQ(screenOf(run.terminal), "") << "the line is taken away at the end";
}

TEST_F(Progress_Terminal, ConsoleSharingTheTerminalShowsOnlyWholeLines) {
    for (int columns : {200, 80, 24}) {
        const TerminalRun run = runOnTerminal(METEORDETECT_BIN, args(), columns, true);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(screenOf(run.terminal), plain->out) << columns << " columns";
        const std::vector<std::string> lines = drawnLines(run.terminal);
        EXPECT_FALSE(lines.empty());
        for (const std::string& line : lines)
            EXPECT_LT(line.size(), static_cast<size_t>(columns)) << line;
    }
}

}  // namespace
