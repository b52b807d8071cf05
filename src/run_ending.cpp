#include "run_ending.h"

#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "thread_budget.h"

namespace ending {

namespace {

// The image library's exceptions say where they came from over several lines: each line
// trimmed, joined by one space.
std::string oneLine(const std::string& text) {
    std::string line;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of("\r\n", at);
        if (end == std::string::npos) end = text.size();
        const size_t first = text.find_first_not_of(' ', at);
        const size_t last = text.find_last_not_of(' ', end == 0 ? 0 : end - 1);
        if (first < end && last != std::string::npos && last >= first)
            line += (line.empty() ? "" : " ") + text.substr(first, last - first + 1);
        at = end + 1;
    }
    return line;
}

}  // namespace

Piece::Piece(std::string name, Work work, bool ownThread)
    : name_(std::move(name)), work_(std::move(work)) {
    if (ownThread && threads::helpersAllowed()) {
        try {
            thread_ = std::thread([this] { run(); });
            return;
        } catch (const std::system_error&) {
            // A process limit reached at the end of the run: the work is done here instead.
        }
    }
    run();
}

Piece::~Piece() {
    if (thread_.joinable()) thread_.join();
}

void Piece::run() {
    try {
        succeeded_ = work_(failure_);
    } catch (const std::exception& e) {
        succeeded_ = false;
        failure_ = name_ + ": " + oneLine(e.what());
    }
}

bool Piece::join() {
    if (thread_.joinable()) thread_.join();
    if (!heard_ && !failure_.empty()) fprintf(stderr, "%s\n", failure_.c_str());
    heard_ = true;
    return succeeded_;
}

}  // namespace ending
