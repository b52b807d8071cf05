#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "main.h"
#include "program_info.h"
#include "run_options.h"
#include "standard_streams.h"

namespace {

// A followed night examines a frame and then sleeps until the next is written. The parallel
// run time lets idle workers spin for several milliseconds after every frame, which at 25
// frames a second kept four processors busy doing nothing (15 s of processor time for 4 s of
// night on 15 cores, against 0.35 s with passive workers); its policy is read only when the
// program starts, so the program starts again with workers that sleep, unless the environment
// already names a policy.
void restartWithSleepingWorkers(int argc, char** argv) {
    if (getenv("OMP_WAIT_POLICY")) return;
    bool follow = false;
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i)
        follow = follow || strcmp(argv[i], "--follow") == 0;
    if (!follow) return;
    setenv("OMP_WAIT_POLICY", "passive", 1);
    execv("/proc/self/exe", argv);  // only returns when it failed: the run goes on as it is
}

}  // namespace

int main(int argc, char** argv) {
    programinfo::openClosedStandardStreams();
    if (const auto status = programinfo::answerInfoOption(argc, argv, "meteordetect", printRunHelp))
        return *status;
    restartWithSleepingWorkers(argc, argv);
    return detectorMain(argc, argv);
}
