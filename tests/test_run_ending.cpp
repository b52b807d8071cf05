// The pieces of a run's end on threads of their own: their lines come out when and in the order
// they are waited for, whichever piece finished first.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

#include "run_ending.h"

namespace {

using ending::Piece;

TEST(Main_EndPieces, LinesComeInTheOrderWaitedForNotTheOrderFinished) {
    // The first piece cannot finish before the second has: its line would come first if the
    // pieces printed as they ended.
    std::promise<void> secondDone;
    std::shared_future<void> second = secondDone.get_future().share();
    testing::internal::CaptureStderr();
    Piece first("first", [second](std::string& failure) {
        const bool waited = second.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        failure = waited ? "first: failed after the second" : "first: ran alone";
        return false;
    });
    Piece last("second", [&secondDone](std::string& failure) {
        failure = "second: failed first";
        secondDone.set_value();
        return false;
    });
    EXPECT_FALSE(first.join());
    EXPECT_FALSE(last.join());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "first: failed after the second\nsecond: failed first\n");
}

TEST(Main_EndPieces, EachOutcomeIsOneLineOrNone) {
    struct Case {
        const char* what;
        Piece::Work work;
        bool succeeds;
        std::string printed;
    };
    const Case cases[] = {
        {"success", [](std::string&) { return true; }, true, ""},
        {"a failure named before", [](std::string&) { return false; }, false, ""},
        {"a failure with its line",
         [](std::string& failure) {
             failure = "night/detect.mp4: cannot be written: File too large";
             return false;
         },
         false, "night/detect.mp4: cannot be written: File too large\n"},
        // An image library's exception tells where it came from over several lines.
        {"an exception",
         [](std::string&) -> bool {
             throw std::runtime_error("OpenCV: error:\n(-4) Insufficient memory\n in function\n");
         },
         false, "night/report/summary.png: OpenCV: error: (-4) Insufficient memory in function\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::internal::CaptureStderr();
        bool again = false;
        {
            Piece piece("night/report/summary.png", c.work);
            EXPECT_EQ(piece.join(), c.succeeds);
            again = piece.join();  // answers the same, and prints nothing more
        }
        EXPECT_EQ(again, c.succeeds);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed);
    }
}

TEST(Main_EndPieces, APieceNeverWaitedForPrintsNothing) {
    testing::internal::CaptureStderr();
    {
        Piece piece("night/detect.png", [](std::string& failure) {
            failure = "night/detect.png: No space left on device";
            return false;
        });
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
