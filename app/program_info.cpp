#include "program_info.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <opencv2/core/utility.hpp>

#ifndef METEOR_VERSION
#error "METEOR_VERSION must name the version of the build"
#endif

namespace programinfo {

// An answer lost on a full disk or a closed pipe must not look like one given.
int answerWritten(const char* name) {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    std::fprintf(stderr, "%s: standard output: %s\n", name, std::strerror(errno));
    return 1;
}

void printVersion(const char* name) {
    // The library's own answer, not the headers': a bug report needs the OpenCV actually run.
    std::printf("%s %s (OpenCV %s)\n", name, METEOR_VERSION, cv::getVersionString().c_str());
}

std::optional<int> answerInfoOption(int argc, char** argv, const char* name,
                                    UsagePrinter printUsage) {
    if (argc != 2) return std::nullopt;
    if (std::strcmp(argv[1], "--help") == 0) {
        printUsage(argv[0]);
        return answerWritten(name);
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        printVersion(name);
        return answerWritten(name);
    }
    return std::nullopt;
}

}  // namespace programinfo
