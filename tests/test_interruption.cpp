// Stopping a run: the stop signals in a process of their own (death tests).
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "interrupt.h"

namespace {

// Inside the child process: a failed expectation ends it with this status instead.
void require(bool holds, int status) {
    if (!holds) _exit(status);
}

TEST(Interrupt_Signals, ASignalOnlyAsksAndTheEndIsByThatSignal) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        EXPECT_EXIT(
            {
                require(interruption::install(), 2);
                require(interruption::requested() == 0, 3);
                raise(signal);
                require(interruption::requested() == signal, 4);
                fprintf(stderr, "still running\n");
                interruption::endLikeTheSignal();
                _exit(5);
            },
            testing::KilledBySignal(signal), "still running")
            << strsignal(signal);
    }
}

TEST(Interrupt_Signals, ASecondSignalEndsTheProcessAtOnce) {
    EXPECT_EXIT(
        {
            interruption::install();
            raise(SIGINT);
            raise(SIGTERM);
            _exit(2);
        },
        testing::KilledBySignal(SIGTERM), "");
    EXPECT_EXIT(
        {
            interruption::install();
            raise(SIGTERM);
            raise(SIGTERM);
            _exit(2);
        },
        testing::KilledBySignal(SIGTERM), "");
}

TEST(Interrupt_Signals, TheFirstSignalIsTheOneThatCounts) {
    // A second one of a signal ignored from the start changes nothing.
    EXPECT_EXIT(
        {
            signal(SIGHUP, SIG_IGN);
            interruption::install();
            raise(SIGHUP);
            require(interruption::requested() == 0, 2);
            raise(SIGINT);
            raise(SIGHUP);
            require(interruption::requested() == SIGINT, 3);
            interruption::endLikeTheSignal();
            _exit(4);
        },
        testing::KilledBySignal(SIGINT), "");
}

TEST(Interrupt_Signals, WithoutASignalTheEndReturns) {
    EXPECT_EXIT(
        {
            interruption::install();
            interruption::endLikeTheSignal();
            _exit(interruption::requested() == 0 ? 7 : 8);
        },
        testing::ExitedWithCode(7), "");
}

}  // namespace
