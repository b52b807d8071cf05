// skygen live: a generated night written into a work directory as a capture program writes
// it while the night goes on, for trying and testing a detector that follows the night.
#pragma once

#include <string>
#include <vector>

namespace skygen {

// The usage lines of `skygen live`, for skygen's --help.
extern const char* const kLiveUsage;

// Runs `skygen live <dir> [options]` (the arguments after "live"): prints where the meteors
// are, then writes the recordings one after another. Returns 0 when the night is written, 1
// after a one-line message on standard error (a wrong option, a file that cannot be written).
int runLive(const std::vector<std::string>& args);

}  // namespace skygen
