// meteors.csv as a run writes it: its rows against the meteors the generator placed and against
// the frame rows of detect.csv, and the table kept or removed with the other outputs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "sky_scene.h"
#include "testutil.h"

namespace {

using testutil::RunResult;
using testutil::TempDir;

constexpr double kPi = 3.14159265358979323846;
const std::string kHeader =
    "\"Meteor No\",\"Path\",\"First Frame In File\",\"Last Frame In File\",\"Detected Frames\","
    "\"First Date\",\"First Time\",\"Last Date\",\"Last Time\",\"Duration s\",\"First ax\","
    "\"First ay\",\"Last ax\",\"Last ay\",\"Length pix\",\"Direction deg\",\"Speed pix/s\","
    "\"Highest detection pix rate\"\n";

RunResult detect(const std::string& dir) {
    return testutil::run(METEORDETECT_BIN, {"640", "480", dir});
}

using Row = std::vector<std::string>;

std::vector<Row> rowsOf(const std::string& table) {
    std::vector<Row> rows;
    size_t at = table.find('\n') + 1;  // past the header
    while (at < table.size()) {
        const size_t end = table.find('\n', at);
        Row row(1);
        for (size_t i = at; i < end; ++i) {
            if (table[i] == ',')
                row.emplace_back();
            else
                row.back() += table[i];
        }
        rows.push_back(row);
        at = end + 1;
    }
    return rows;
}

double number(const std::string& field) { return std::strtod(field.c_str(), nullptr); }

// The reference: detect.csv's frame rows gathered by their meteor number.
struct Gathered {
    Row first, last;
    int frames = 0;
    std::string highestRate;
};

std::map<int, Gathered> gatherFrames(const std::string& detectLog) {
    std::map<int, Gathered> meteors;
    for (const Row& r : rowsOf(detectLog)) {
        Gathered& g = meteors[std::atoi(r[1].c_str())];
        if (g.frames++ == 0) g.first = r;
        g.last = r;
        if (g.highestRate.empty() || number(r[6]) > number(g.highestRate)) g.highestRate = r[6];
    }
    return meteors;
}

struct Point {
    double x, y;
};

// Where the changed samples of a meteor's frame centre: in its first frame the whole streak
// behind the head; later only the stretch that is new since the frame before.
Point centreOf(const skygen::Meteor& m, int i) {
    const double a = m.angleDeg * kPi / 180;
    const double head = i * m.speed;
    const double along = i == 0 ? head - m.length / 2 : head - std::min(m.length, m.speed) / 2;
    return {m.x + along * std::cos(a), m.y + along * std::sin(a)};
}

double angleBetween(double a, double b) {
    const double d = std::fmod(std::fabs(a - b), 360.0);
    return std::min(d, 360.0 - d);
}

// A row against the meteor the generator placed and against the reference from detect.csv.
void expectRowOf(const Row& row, int number_, const std::string& path, const skygen::Meteor& m,
                 const Gathered& frames) {
    ASSERT_EQ(row.size(), 18u);
    char id[8];
    snprintf(id, sizeof id, "%4.4d", number_);
    EXPECT_EQ(row[0], id);
    EXPECT_EQ(row[1], path);
    EXPECT_EQ(std::atoi(row[2].c_str()), m.firstFrame);
    EXPECT_EQ(std::atoi(row[3].c_str()), m.firstFrame + m.frames - 1);
    EXPECT_EQ(row[4], std::to_string(m.frames));
    EXPECT_EQ(frames.frames, m.frames);
    EXPECT_EQ(row[2], frames.first[3]);
    EXPECT_EQ(row[3], frames.last[3]);
    EXPECT_EQ(row[5] + "," + row[6], frames.first[4] + "," + frames.first[5]);
    EXPECT_EQ(row[7] + "," + row[8], frames.last[4] + "," + frames.last[5]);
    EXPECT_NEAR(number(row[9]), (m.frames - 1) / 25.0, 1e-6) << "the demo's 25 frames a second";
    EXPECT_EQ(row[17], frames.highestRate);

    const Point first = centreOf(m, 0), last = centreOf(m, m.frames - 1);
    EXPECT_NEAR(number(row[10]), first.x, 2);
    EXPECT_NEAR(number(row[11]), first.y, 2);
    EXPECT_NEAR(number(row[12]), last.x, 2);
    EXPECT_NEAR(number(row[13]), last.y, 2);
    const double length = std::hypot(last.x - first.x, last.y - first.y);
    EXPECT_NEAR(number(row[14]), length, 3);
    if (m.frames == 1) {
        EXPECT_EQ(row[15], "") << "no direction without a move";
        EXPECT_EQ(row[16], "") << "no speed without time";
        return;
    }
    // The generator's angles grow towards +y, down the picture; the table's grow upwards.
    EXPECT_LE(angleBetween(number(row[15]), 360 - m.angleDeg), 3) << row[15];
    // The length is written to a tenth of a pixel, the speed from the length before rounding.
    EXPECT_NEAR(number(row[16]), number(row[14]) / number(row[9]), 0.05 / number(row[9]) + 0.05);
    EXPECT_NEAR(number(row[16]), length * 25 / (m.frames - 1), 30);
}

TEST(Run_MeteorTable, RowsFollowTheMeteorsOfTheNight) {
    TempDir dir("meteors");
    skygen::Scene scene;
    std::string error;
    ASSERT_TRUE(skygen::writeDemo(dir.path(), &scene, &error)) << error;
    const RunResult r = detect(dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string table = testutil::readFile(dir.file("meteors.csv"));
    ASSERT_EQ(table.rfind(kHeader, 0), 0u);
    const std::vector<Row> rows = rowsOf(table);
    const std::map<int, Gathered> frames = gatherFrames(testutil::readFile(dir.file("detect.csv")));
    ASSERT_EQ(rows.size(), scene.meteors.size());
    ASSERT_EQ(frames.size(), scene.meteors.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("meteor " + std::to_string(i + 1));
        const skygen::PlacedMeteor& placed = scene.meteors[i];
        expectRowOf(rows[i], static_cast<int>(i + 1), dir.file(placed.recording), placed.meteor,
                    frames.at(static_cast<int>(i + 1)));
    }
}

skygen::Meteor meteorAt(int first, int frames, double x, double y, double angle) {
    skygen::Meteor m;
    m.firstFrame = first;
    m.frames = frames;
    m.x = x;
    m.y = y;
    m.angleDeg = angle;
    m.length = 20;
    m.speed = 16;
    return m;
}

// A meteor of one frame, one that lasts to the recording's last frame, and one in the next
// recording's first compared frame: each ends where its recording or its detections end.
TEST(Run_MeteorTable, MeteorsEndWithTheirFramesOrTheirRecording) {
    TempDir dir("meteors");
    skygen::Sky s;
    s.frames = 8;
    s.seed = 7;
    s.meteors = {meteorAt(2, 1, 300, 200, 45), meteorAt(5, 3, 400, 150, 135)};
    skygen::Sky t = s;
    t.recording = 1;
    t.startTicks = skygen::frameTicks(s, s.frames);
    t.meteors = {meteorAt(1, 2, 200, 300, 270)};
    std::string error;
    ASSERT_TRUE(skygen::writeSer(dir.file("s.ser"), s, &error)) << error;
    ASSERT_TRUE(skygen::writeSer(dir.file("t.ser"), t, &error)) << error;

    const RunResult r = detect(dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_NE(r.out.find("3 meteos detected.\n"), std::string::npos) << r.out;
    const std::vector<Row> rows = rowsOf(testutil::readFile(dir.file("meteors.csv")));
    const std::map<int, Gathered> frames = gatherFrames(testutil::readFile(dir.file("detect.csv")));
    ASSERT_EQ(rows.size(), 3u);
    expectRowOf(rows[0], 1, dir.file("s.ser"), s.meteors[0], frames.at(1));
    EXPECT_EQ(rows[0][14], "0.0");
    expectRowOf(rows[1], 2, dir.file("s.ser"), s.meteors[1], frames.at(2));
    expectRowOf(rows[2], 3, dir.file("t.ser"), t.meteors[0], frames.at(3));
}

TEST(Run_MeteorTable, GoesWithTheOtherOutputs) {
    TempDir dir("meteors");
    skygen::Sky quiet;
    quiet.frames = 4;
    std::string error;
    ASSERT_TRUE(skygen::writeSer(dir.file("a.ser"), quiet, &error)) << error;
    testutil::writeFile(dir.file("meteors.csv"), "left by an earlier run\n");
    RunResult r = detect(dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("0 meteos detected.\n"), std::string::npos);
    EXPECT_FALSE(testutil::exists(dir.file("meteors.csv"))) << "no meteor, no table";

    // A table that cannot be written ends the run as the detection log's failures do.
    ASSERT_EQ(mkdir(dir.file("meteors.csv").c_str(), 0755), 0);
    r = detect(dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(dir.file("meteors.csv") + ": Is a directory\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("a.ser"), std::string::npos) << "no recording read";
    ASSERT_EQ(rmdir(dir.file("meteors.csv").c_str()), 0);

    quiet.meteors = {meteorAt(2, 2, 300, 200, 0)};
    ASSERT_TRUE(skygen::writeSer(dir.file("a.ser"), quiet, &error)) << error;
    ASSERT_EQ(symlink("/dev/full", dir.file("meteors.csv").c_str()), 0);
    // Without an earlier run's outputs to put back, what the failed run wrote stays.
    ASSERT_EQ(unlink(dir.file("detect.csv").c_str()), 0);
    r = detect(dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(dir.file("meteors.csv") + ": No space left on device\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(rowsOf(testutil::readFile(dir.file("detect.csv"))).size(), 2u)
        << "the frame rows are kept";
    EXPECT_TRUE(testutil::exists(dir.file("detect.png")));
}

}  // namespace
