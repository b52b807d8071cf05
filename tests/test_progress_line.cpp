// The text of the progress line: its figures, and how it gives way on a narrow terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "progress.h"

namespace {

// Recording 2 of 4 at frame 57 of 130, 31.2 % of a 40 GB night done after 10 s with 17.1 GB
// read in 4120 frames: 16 s to go at that rate.
ProgressFigures midNight() {
    ProgressFigures f;
    f.recording = 2;
    f.recordings = 4;
    f.frame = 57;
    f.frames = 130;
    f.totalBytes = 40e9;
    f.doneBytes = 12.48e9;
    f.readBytes = 17.1e9;
    f.readFrames = 4120;
    f.seconds = 10;
    f.meteors = 3;
    return f;
}

TEST(Progress_Line, ShowsEveryFigureWhenThereIsRoom) {
    EXPECT_EQ(progressLine(midNight(), 120),
              "recording 2/4, frame 57/130, 31.2% done, 412 fps, 1.71 GB/s, 3 meteors, 0:16 left");

    // Before the first frame there is no rate, even when the clock has moved.
    ProgressFigures start = midNight();
    start.seconds = 0.01;
    start.readBytes = 0;
    start.readFrames = 0;
    start.meteors = 1;
    EXPECT_EQ(progressLine(start, 120),
              "recording 2/4, frame 57/130, 31.2% done, - fps, - GB/s, 1 meteor, --:-- left");
}

TEST(Progress_Line, TimeLeftAndShareStayInBounds) {
    struct Case {
        double done, total, read, seconds;
        const char* share;
        const char* left;
    };
    const Case cases[] = {
        {0, 3725e6, 1e6, 1, "0.0% done", "1:02:05 left"},  // over an hour
        {1e9, 1e9, 1e9, 5, "100.0% done", "0:00 left"},
        {2e9, 1e9, 1e9, 5, "100.0% done", "0:00 left"},  // a file that grew while read
        {0, 0, 0, 5, "100.0% done", "--:-- left"},       // a night of empty files
        {59.6e6, 119.6e6, 1e6, 1, "49.8% done", "1:00 left"},
    };
    for (const Case& c : cases) {
        ProgressFigures f = midNight();
        f.doneBytes = c.done;
        f.totalBytes = c.total;
        f.readBytes = c.read;
        f.seconds = c.seconds;
        const std::string line = progressLine(f, 200);
        EXPECT_NE(line.find(c.share), std::string::npos) << line;
        EXPECT_EQ(line.substr(line.size() - std::string(c.left).size()), c.left) << line;
    }
}

TEST(Progress_Line, NarrowTerminalsDropTheRatesFirstAndNeverWrap) {
    const ProgressFigures f = midNight();
    EXPECT_EQ(progressLine(f, 80),
              "recording 2/4, frame 57/130, 31.2% done, 412 fps, 3 meteors, 0:16 left");
    EXPECT_EQ(progressLine(f, 70), "recording 2/4, frame 57/130, 31.2% done, 3 meteors, 0:16 left");
    EXPECT_EQ(progressLine(f, 50), "recording 2/4, 31.2% done, 3 meteors, 0:16 left");
    EXPECT_EQ(progressLine(f, 40), "recording 2/4, 31.2% done, 0:16 left");
    EXPECT_EQ(progressLine(f, 30), "31.2% done, 0:16 left");
    EXPECT_EQ(progressLine(f, 10), "31.2% don");
    for (int columns = 0; columns <= 130; ++columns) {
        const std::string line = progressLine(f, columns);
        EXPECT_LE(static_cast<int>(line.size()), std::max(0, columns - 1)) << columns;
        EXPECT_EQ(line.find('\n'), std::string::npos);
    }
}

}  // namespace
