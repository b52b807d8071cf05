// The threads of a run against what the system grants. A process limit (RLIMIT_NPROC counts
// every thread of the user) can refuse a thread at any moment; the task scheduler gives up the
// whole process when it cannot start a worker, so the run asks first and takes only what it is
// given, with one line when that is less than it wanted.
#pragma once

#include <string>

namespace threads {

// How many more threads the system lets the process start now, up to `wanted`: that many are
// started with small stacks, held until all are up and ended again. 0 when none; `reason` then
// holds the system's answer (as for a failed start), e.g. "Resource temporarily unavailable".
int grantable(int wanted, std::string* reason);

// Before the run's first parallel region and before any other thread of it: the workers,
// `helpers` threads besides them (the videos' encoders, the read-ahead) and what the image
// library takes for itself (its pool, shared with the workers, and a decoder's threads when a
// closed video is read back) are asked for. When not all are granted, the workers shrink to what
// is granted (one at least), no helper is started and the image library works on the calling
// thread (helpersAllowed() is false then: the helpers' work is done on the frame path), and one
// line on standard error says so: "threads refused (Resource temporarily unavailable): 2
// workers instead of 15, the videos encoded on the frame path, no read-ahead".
void startWorkers(int helpers);

// False once startWorkers found fewer threads than the run wanted: nothing more is to be
// started, not even by the image library's video decoder.
bool helpersAllowed();

}  // namespace threads
