#include "thread_budget.h"

#include <limits.h>
#include <pthread.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "parallel.h"

namespace threads {

namespace {

bool helpersMayStart = true;

// The workers are the task scheduler's threads, one a processor unless more are asked for
// (OMP_NUM_THREADS); where threads are refused, no more than those granted, since the scheduler
// gives up the process when it cannot start one.
std::unique_ptr<tbb::global_control> taskThreads;

void holdTaskThreads(int most) {
    taskThreads = std::make_unique<tbb::global_control>(
        tbb::global_control::max_allowed_parallelism, static_cast<size_t>(std::max(1, most)));
}

// A probe thread waits until the write end of the pipe closes.
extern "C" void* waitForTheEnd(void* readEnd) {
    char byte;
    while (read(*static_cast<int*>(readEnd), &byte, 1) > 0) {
    }
    return nullptr;
}

}  // namespace

int grantable(int wanted, std::string* reason) {
    int ends[2];
    if (wanted <= 0 || pipe(ends) != 0) return 0;
    pthread_attr_t small;
    pthread_attr_init(&small);
    pthread_attr_setstacksize(&small, std::max<size_t>(PTHREAD_STACK_MIN, 64 * 1024));
    std::vector<pthread_t> started;
    while (static_cast<int>(started.size()) < wanted) {
        pthread_t thread;
        const int failure = pthread_create(&thread, &small, waitForTheEnd, &ends[0]);
        if (failure != 0) {
            if (reason) *reason = strerror(failure);
            break;
        }
        started.push_back(thread);
    }
    close(ends[1]);
    for (pthread_t thread : started) pthread_join(thread, nullptr);
    close(ends[0]);
    pthread_attr_destroy(&small);
    return static_cast<int>(started.size());
}

void startWorkers(int helpers) {
    const int workers = exec::workers();
    // The workers and the image library share the task scheduler's pool: a thread a processor
    // (or a worker, where more are asked for), less the caller; a decoder reading a video back
    // takes about one a processor.
    const int pool = std::max({workers, cv::getNumThreads(), tbb::info::default_concurrency()}) - 1;
    const int wanted = pool + helpers + exec::cores() + 1;
    std::string reason;
    const int granted = grantable(wanted, &reason);
    if (workers > tbb::info::default_concurrency()) holdTaskThreads(workers);
    if (granted < wanted) {
        helpersMayStart = false;
        cv::setNumThreads(0);  // its functions give the same results on the calling thread
        const int allowed = std::min(workers, granted + 1);
        exec::setWorkers(allowed);
        holdTaskThreads(allowed);
        std::string fewer;
        if (allowed < workers)
            fewer = std::to_string(allowed) + (allowed == 1 ? " worker" : " workers") +
                    " instead of " + std::to_string(workers) + ", ";
        fprintf(stderr,
                "threads refused (%s): %sthe videos encoded on the frame path, no read-ahead\n",
                reason.c_str(), fewer.c_str());
    }
}

bool helpersAllowed() { return helpersMayStart; }

}  // namespace threads
