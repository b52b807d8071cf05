#include "run_ending.h"

#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "thread_budget.h"

namespace ending {

Piece::Piece(std::string name, Work work) : name_(std::move(name)), work_(std::move(work)) {
    if (threads::helpersAllowed()) {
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
        failure_ = name_ + ": " + e.what();
    }
}

bool Piece::join() {
    if (thread_.joinable()) thread_.join();
    if (!heard_ && !failure_.empty()) fprintf(stderr, "%s\n", failure_.c_str());
    heard_ = true;
    return succeeded_;
}

}  // namespace ending
