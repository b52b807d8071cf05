// The meteor table: the figures of a row against a plain reference, and the table as a real file
// that is written while the run goes on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "meteor_log.h"
#include "ser_writer.h"
#include "testutil.h"

namespace {

using testutil::TempDir;

constexpr double kPi = 3.14159265358979323846;
const int64_t kStart = serTicksOf(2023, 8, 12, 19, 20, 21, 4512);
constexpr int64_t kFrameTicks = 400000;  // 25 frames a second

MeteorFrame frameAt(int k, double ax, double ay, float rate = 0.01f) {
    return MeteorFrame{k, kStart + k * kFrameTicks, ax, ay, rate};
}

MeteorTrack trackOf(double x0, double y0, double x1, double y1) {
    MeteorTrack t = startTrack(1, "w/a.ser", frameAt(3, x0, y0));
    extendTrack(t, frameAt(4, x1, y1));
    return t;
}

// The angle the other way round: from the cosine against the x axis, turned past 180 degrees
// when the move goes down the picture (y grows).
double referenceDirection(double dx, double dy) {
    const double length = std::sqrt(dx * dx + dy * dy);
    const double fromX = std::acos(dx / length) * 180 / kPi;
    return dy > 0 ? 360 - fromX : fromX;
}

std::vector<std::string> fieldsOf(const std::string& row) {
    std::vector<std::string> fields(1);
    for (char c : row) {
        if (c == ',')
            fields.emplace_back();
        else if (c != '\n')
            fields.back() += c;
    }
    return fields;
}

TEST(MeteorLog_Figures, DirectionLengthAndSpeedFollowThePicture) {
    struct Case {
        double dx, dy;
        const char* direction;  // as written
    };
    // Up on the picture is a decrease of y.
    const Case cases[] = {{30, 0, "0.0"},      {0, -25, "90.0"},      {-7, 0, "180.0"},
                          {0, 13, "270.0"},    {10, -10, "45.0"},     {-3, -4, "126.9"},
                          {-12, 5, "202.6"},   {40, 3, "355.7"},      {1000, 0.5, "360.0"},
                          {1000, -0.5, "0.0"}, {17.5, 60.25, "286.2"}};
    for (const Case& c : cases) {
        const MeteorTrack t = trackOf(100.3, 200.7, 100.3 + c.dx, 200.7 + c.dy);
        const double reference = referenceDirection(c.dx, c.dy);
        EXPECT_NEAR(trackDirection(t), std::fmod(reference, 360), 1e-9) << c.dx << "," << c.dy;
        EXPECT_NEAR(trackLength(t), std::sqrt(c.dx * c.dx + c.dy * c.dy), 1e-9);
        EXPECT_DOUBLE_EQ(trackDuration(t), 0.04);
        const std::vector<std::string> f = fieldsOf(meteorRow(t));
        ASSERT_EQ(f.size(), 18u);
        // A direction that rounds to a whole turn is written as 0.
        const std::string expected =
            std::string(c.direction) == "360.0" ? "0.0" : std::string(c.direction);
        EXPECT_EQ(f[15], expected) << c.dx << "," << c.dy;
        char speed[32];
        snprintf(speed, sizeof speed, "%.1f", std::sqrt(c.dx * c.dx + c.dy * c.dy) / 0.04);
        EXPECT_EQ(f[16], speed);
    }
}

TEST(MeteorLog_Figures, RowOfAMeteorOverThreeFrames) {
    MeteorTrack t = startTrack(3, "w/a,b.ser", frameAt(12, 100.31, 200.04, 0.0098f));
    extendTrack(t, frameAt(13, 115.0, 180.0, 0.0123f));
    extendTrack(t, frameAt(14, 130.31, 160.04, 0.011f));
    EXPECT_EQ(meteorRow(t),
              "0003,\"w/a,b.ser\",0012,0014,3,2023-08-12,19:20:21.484512UTC,2023-08-12,"
              "19:20:21.564512UTC,0.080000,100.3,200.0,130.3,160.0,50.0,53.1,625.0,0.0123%\n");
}

TEST(MeteorLog_Figures, WhatMeansNothingStaysEmpty) {
    // One frame: no move and no time.
    const MeteorTrack single = startTrack(12, "w/b.ser", frameAt(7, 42.0, 17.5, 0.004f));
    EXPECT_EQ(meteorRow(single),
              "0012,w/b.ser,0007,0007,1,2023-08-12,19:20:21.284512UTC,2023-08-12,"
              "19:20:21.284512UTC,0.000000,42.0,17.5,42.0,17.5,0.0,,,0.0040%\n");

    // Two frames with one time stamp, and time stamps that run backwards: a direction, no speed.
    for (int64_t step : {int64_t{0}, -kFrameTicks}) {
        MeteorTrack t = startTrack(1, "p", frameAt(1, 10, 10));
        extendTrack(t, MeteorFrame{2, kStart + kFrameTicks + step, 20, 10, 0.01f});
        const std::vector<std::string> f = fieldsOf(meteorRow(t));
        EXPECT_EQ(f[15], "0.0");
        EXPECT_EQ(f[16], "") << step;
    }

    // Two frames at one position: time, no direction, speed 0.
    const std::vector<std::string> f = fieldsOf(meteorRow(trackOf(5, 5, 5, 5)));
    EXPECT_EQ(f[14], "0.0");
    EXPECT_EQ(f[15], "");
    EXPECT_EQ(f[16], "0.0");
}

TEST(MeteorLog_Table, RowsAreWrittenAndFlushedAsEachMeteorEnds) {
    TempDir dir("meteors");
    const std::string path = dir.file("meteors.csv");
    ASSERT_TRUE(createMeteorLog(path.c_str()));
    noteMeteorFrame(1, "w/a.ser", frameAt(5, 10, 10));
    noteMeteorFrame(1, "w/a.ser", frameAt(6, 20, 10));
    noteMeteorFrame(1, "w/a.ser", frameAt(7, 30, 10, 0.02f));
    EXPECT_EQ(testutil::readFile(path), meteorLogHeader()) << "the meteor is still open";
    // A frame of the next meteor ends the one before.
    noteMeteorFrame(2, "w/a.ser", frameAt(9, 50, 50));
    const std::string first =
        "0001,w/a.ser,0005,0007,3,2023-08-12,19:20:21.204512UTC,2023-08-12,19:20:21.284512UTC,"
        "0.080000,10.0,10.0,30.0,10.0,20.0,0.0,250.0,0.0200%\n";
    EXPECT_EQ(testutil::readFile(path), meteorLogHeader() + first);
    endMeteor();
    endMeteor();  // nothing open: nothing written
    const std::string second =
        "0002,w/a.ser,0009,0009,1,2023-08-12,19:20:21.364512UTC,2023-08-12,19:20:21.364512UTC,"
        "0.000000,50.0,50.0,50.0,50.0,0.0,,,0.0100%\n";
    EXPECT_EQ(testutil::readFile(path), meteorLogHeader() + first + second);
    // The meteor open at the end is written by the close.
    noteMeteorFrame(3, "w/b.ser", frameAt(1, 0, 0));
    ASSERT_TRUE(closeMeteorLog(path.c_str()));
    const std::string log = testutil::readFile(path);
    ASSERT_EQ(log.rfind("0003,w/b.ser,0001,0001,1,"), (meteorLogHeader() + first + second).size());
    EXPECT_EQ(log.back(), '\n');
}

TEST(MeteorLog_Table, HeaderNamesEveryColumnInQuotes) {
    const std::vector<std::string> titles = fieldsOf(meteorLogHeader());
    ASSERT_EQ(titles.size(), fieldsOf(meteorRow(trackOf(0, 0, 1, 1))).size());
    for (const std::string& t : titles) {
        ASSERT_GE(t.size(), 3u);
        EXPECT_EQ(t.front(), '"');
        EXPECT_EQ(t.back(), '"');
        EXPECT_EQ(t.find('"', 1), t.size() - 1) << t;
    }
    EXPECT_EQ(titles[0], "\"Meteor No\"");
    EXPECT_EQ(titles[15], "\"Direction deg\"");
}

TEST(MeteorLog_Table, FailuresAreReportedInOneLine) {
    TempDir dir("meteors");
    const std::string folder = dir.file("meteors.csv");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(createMeteorLog(folder.c_str()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), folder + ": Is a directory\n");

    ASSERT_TRUE(createMeteorLog("/dev/full"));
    noteMeteorFrame(1, "w/a.ser", frameAt(5, 10, 10));
    endMeteor();
    noteMeteorFrame(2, "w/a.ser", frameAt(8, 10, 10));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(closeMeteorLog("/dev/full"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "/dev/full: No space left on device\n");

    // A table dropped at a run that cannot start reports nothing and writes no open meteor.
    const std::string path = dir.file("dropped.csv");
    ASSERT_TRUE(createMeteorLog(path.c_str()));
    noteMeteorFrame(1, "w/a.ser", frameAt(5, 10, 10));
    dropMeteorLog();
    EXPECT_EQ(testutil::readFile(path), meteorLogHeader());
    EXPECT_TRUE(closeMeteorLog(path.c_str())) << "nothing left to close";
}

}  // namespace
