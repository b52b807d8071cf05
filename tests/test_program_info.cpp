// `--help` and `--version` of the three programs, and that every other command line still
// reaches the program as before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <opencv2/core/utility.hpp>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::RunResult;
using testutil::TempDir;

// The name must be the word the program itself prints, since the tests build the expected version
// line and the error prefix from it.
struct Program {
    const char* name;
    const char* path;
};

// The version test and the full-device test loop over this table, so a new entry is covered by
// both. The help test keeps its own cases and must be extended separately.
const Program kPrograms[] = {
    {"meteordetect", METEORDETECT_BIN}, {"meteordark", METEORDARK_BIN}, {"skygen", SKYGEN_BIN}};

// The exit status of the program run with its standard output on a full device.
int statusWithFullOutput(const char* path, const char* argument, std::string* err) {
    TempDir scratch("full");
    const std::string errPath = scratch.file("err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opening /dev/full succeeds but each write to it fails with ENOSPC, so the program starts
    // normally and meets the error only when its output is really written. Short text can sit in
    // the stdio buffer until a flush.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
    // Standard error goes to a file and not a pipe, so the parent can simply wait for the child
    // without draining anything.
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT, 0644);
    char* argv[] = {const_cast<char*>(path), const_cast<char*>(argument), nullptr};
    pid_t pid;
    const int rc = posix_spawn(&pid, path, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number directly. The result -2 means not started and -1 below
    // means ended by a signal; neither can be mistaken for an exit status, which lies in 0 to 255.
    // Here *err stays as the caller left it.
    if (rc != 0) return -2;
    int status = 0;
    // The wait comes before the file is read, so that the message is complete.
    waitpid(pid, &status, 0);
    *err = testutil::readFile(errPath);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The expected OpenCV version is asked of the library loaded by this test, so the test and the
// programs must run with the same one.
TEST(Programs_Version, NamesTheProgramTheBuildAndTheOpenCvItRunsWith) {
    for (const Program& program : kPrograms) {
        const RunResult r = testutil::run(program.path, {"--version"});
        EXPECT_EQ(r.status, 0) << program.name;
        EXPECT_EQ(r.out, std::string(program.name) + " " + METEOR_VERSION + " (OpenCV " +
                             cv::getVersionString() + ")\n");
        EXPECT_EQ(r.err, "") << program.name;
    }
}

// The help is the usage text the program prints for a command line it cannot take, with
// status 0 instead of 1; the detector's help also shows its night form and the options.
TEST(Programs_Help, IsTheUsageWithStatusZero) {
    const struct {
        const char* path;
        std::vector<std::string> wrongLine;
        int wrongStatus;
    } cases[] = {
        {METEORDARK_BIN, {}, 1},
        {SKYGEN_BIN, {"-h"}, 0},
    };
    for (const auto& c : cases) {
        const RunResult usage = testutil::run(c.path, c.wrongLine);
        ASSERT_EQ(usage.status, c.wrongStatus) << c.path;
        // Without this check, two equally empty or wrong outputs would pass the comparison below.
        ASSERT_NE(usage.out.find("usage:"), std::string::npos) << usage.out;
        const RunResult help = testutil::run(c.path, {"--help"});
        EXPECT_EQ(help.status, 0) << c.path;
        EXPECT_EQ(help.out, usage.out) << c.path;
        EXPECT_EQ(help.err, "") << c.path;
    }
    const std::string bin = METEORDETECT_BIN;
    // Both lines are short of the three required arguments: one has none, the other lacks the
    // path.
    for (const std::vector<std::string>& wrongLine :
         {std::vector<std::string>{}, std::vector<std::string>{"640", "480"}}) {
        const RunResult usage = testutil::run(bin, wrongLine);
        EXPECT_EQ(usage.status, 1);
        EXPECT_EQ(usage.out, "usage:" + bin + " <width> <height> <ser path> [detect threshold]\n" +
                                 "example: " + bin + " 1024 1024 workdir 0.001\n");
    }
    // The detector takes options, so the second line puts `--help` after an option and its value.
    for (const std::vector<std::string>& helpLine :
         {std::vector<std::string>{"--help"}, std::vector<std::string>{"--sigma", "3", "--help"}}) {
        const RunResult help = testutil::run(bin, helpLine);
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.err, "");
        // rfind with position 0 can match only at the start, so this tests a prefix.
        EXPECT_EQ(help.out.rfind("usage: " + bin + " [options] <night>...\n", 0), 0u) << help.out;
        EXPECT_NE(help.out.find("<width> <height> <ser path> [detect threshold]"),
                  std::string::npos);
        EXPECT_NE(help.out.find("(default in the night form: classic)"), std::string::npos);
    }
}

// Where a program takes no options, `--help` and `--version` count only as the sole
// argument; elsewhere they are values the programs judge as before. The detector's classic
// form reads its words as it always has.
TEST(Programs_Help, ElsewhereOnTheCommandLineTheWordsAreOrdinaryArguments) {
    TempDir dir("info");
    const std::string missing = dir.file("missing");
    const struct {
        const char* path;
        std::vector<std::string> args;
        std::string out, err;
    } cases[] = {
        {METEORDETECT_BIN,
         {"640", "480", missing, "--version"},
         "",
         "detect threshold: '--version' is not a number\n"},
        {SKYGEN_BIN,
         {"--version", dir.path()},
         "",
         "skygen: unknown command '--version' (demo, night, ser or real; --help shows the "
         "usage)\n"},
    };
    for (const auto& c : cases) {
        const RunResult r = testutil::run(c.path, c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
    // The bad threshold must be refused before the run creates its directory or log.
    EXPECT_FALSE(testutil::exists(missing));
    EXPECT_FALSE(testutil::exists(dir.file("detect.csv")));

    // Four arguments are the normal count here, with `--version` standing where the width belongs.
    // The third is the output file, which must not appear.
    const RunResult dark = testutil::run(METEORDARK_BIN, {"--version", "3", missing, missing});
    EXPECT_EQ(dark.status, 1);
    EXPECT_EQ(dark.out.rfind(std::string("usage: ") + METEORDARK_BIN, 0), 0u) << dark.out;
    EXPECT_FALSE(testutil::exists(missing));
}

TEST(Programs_Help, AnAnswerThatCannotBeWrittenFails) {
    for (const Program& program : kPrograms)
        for (const char* option : {"--help", "--version"}) {
            std::string err;
            EXPECT_EQ(statusWithFullOutput(program.path, option, &err), 1)
                << program.name << " " << option;
            EXPECT_EQ(err, std::string(program.name) +
                               ": standard output: " + "No space left on device\n");
        }
}

}  // namespace
