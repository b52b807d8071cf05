// The detector's workers wait as the task scheduler has them wait, whatever the environment says
// of the OpenMP run time's waiting; the run is the same with any of those settings.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::RunResult;
using testutil::TempDir;

// Restores OMP_WAIT_POLICY as the test found it.
class WithoutWaitPolicy {
  public:
    WithoutWaitPolicy() {
        if (const char* v = std::getenv("OMP_WAIT_POLICY")) saved_ = v;
        unsetenv("OMP_WAIT_POLICY");
        unsetenv("GOMP_SPINCOUNT");
    }
    ~WithoutWaitPolicy() {
        if (!saved_.empty()) setenv("OMP_WAIT_POLICY", saved_.c_str(), 1);
    }
    WithoutWaitPolicy(const WithoutWaitPolicy&) = delete;
    WithoutWaitPolicy& operator=(const WithoutWaitPolicy&) = delete;

  private:
    std::string saved_;
};

struct Outcome {
    RunResult run;
    std::string log, meteors;
};

Outcome detectIn(const TempDir& night, const std::vector<std::string>& env) {
    Outcome o;
    o.run = testutil::run(METEORDETECT_BIN, {"480", "270", night.path()}, env);
    o.log = testutil::readFile(night.file("detect.csv"));
    o.meteors = testutil::readFile(night.file("meteors.csv"));
    return o;
}

// The console, the log and the meteor table are the same with the run time's settings unset and
// given outright.
TEST(Main_IdleWaiting, SameRunWhetherTheEnvironmentSaysHowToWaitOrNot) {
    TempDir night("waiting");
    const RunResult made = testutil::run(
        SKYGEN_BIN, {"night", night.path(), "--width", "480", "--height", "270", "--frames", "12",
                     "--recordings", "1", "--meteors", "2", "--seed", "4"});
    ASSERT_EQ(made.status, 0) << made.err;
    const WithoutWaitPolicy unset;
    const Outcome chosen = detectIn(night, {});
    ASSERT_EQ(chosen.run.status, 0) << chosen.run.err;
    EXPECT_NE(chosen.run.out.find("Meteor No. 1,"), std::string::npos) << chosen.run.out;
    for (const char* setting : {"OMP_WAIT_POLICY=passive", "GOMP_SPINCOUNT=300000"}) {
        const Outcome given = detectIn(night, {setting});
        EXPECT_EQ(given.run.status, 0) << setting;
        EXPECT_EQ(given.run.out, chosen.run.out) << setting;
        EXPECT_EQ(given.log, chosen.log) << setting;
        EXPECT_EQ(given.meteors, chosen.meteors) << setting;
    }
}

}  // namespace
