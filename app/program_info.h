// `--help` and `--version` of the programs: answered only when given as the sole argument, so
// that every other command line reaches the program as it always has.
#pragma once

#include <optional>

namespace programinfo {

// Prints the program's usage text on standard output.
using UsagePrinter = void (*)(const char* invokedAs);

// "<name> <version> (OpenCV <version>)": the version of this build and of the OpenCV library
// the process runs with.
void printVersion(const char* name);

// The exit status of an answer now on standard output: 0, or 1 after naming why it could not
// be written (a full disk, a closed pipe). Example: printVersion(n); return answerWritten(n);
int answerWritten(const char* name);

// The exit status when the command line is `--help` or `--version` alone (after printing the
// usage or the version on standard output), otherwise nothing: the program goes on.
std::optional<int> answerInfoOption(int argc, char** argv, const char* name,
                                    UsagePrinter printUsage);

}  // namespace programinfo
