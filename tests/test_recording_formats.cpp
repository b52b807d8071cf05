// Recordings as cameras and capture programs write them, through the real detector: every
// depth, mono and each Bayer order, a missing frame count or trailer, time stamps with their top
// bits set, and the colours of the rendered meteors read back from the video.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <opencv2/videoio.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ser_writer.h"
#include "sky_render.h"
#include "testutil.h"
#include "timestamp.h"

namespace {

using testutil::RunResult;
using testutil::TempDir;

constexpr int W = 640, H = 480;
const std::vector<std::string> kSleepingWorkers = {"OMP_WAIT_POLICY=passive"};

RunResult detect(const std::string& dir) {
    return testutil::run(METEORDETECT_BIN, {std::to_string(W), std::to_string(H), dir},
                         kSleepingWorkers);
}

struct LogRow {
    std::string file;  // the recording's file name
    int frame;
    std::string date, time;
    bool operator==(const LogRow& o) const {
        return file == o.file && frame == o.frame && date == o.date && time == o.time;
    }
};

void PrintTo(const LogRow& r, std::ostream* os) {
    *os << r.file << " " << r.frame << " " << r.date << " " << r.time;
}

std::vector<LogRow> logRows(const std::string& dir) {
    std::vector<LogRow> rows;
    std::istringstream in(testutil::readFile(dir + "/detect.csv"));
    std::string line;
    std::getline(in, line);  // titles
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::istringstream row(line);
        for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
        if (cells.size() != 7) continue;
        rows.push_back(
            {cells[2].substr(cells[2].rfind('/') + 1), std::stoi(cells[3]), cells[4], cells[5]});
    }
    return rows;
}

std::vector<int> framesOf(const std::vector<LogRow>& rows) {
    std::vector<int> frames;
    for (const LogRow& r : rows) frames.push_back(r.frame);
    return frames;
}

// A quiet sky of 12 frames with two white meteors along the rows; each is detected in every
// frame after its first (in its first its whole length is new, too many samples at once).
skygen::Sky twoMeteorSky() {
    skygen::Sky sky;
    sky.width = W;
    sky.height = H;
    sky.frames = 12;
    sky.seed = 5;
    sky.stars = 20;
    sky.hotPixels = 0;
    sky.startTicks = serTicksOf(2024, 8, 12, 21, 30, 0, 0);
    skygen::Meteor a{2, 3, 100, 120.5, 0, 60, 3, 20, 12000};
    skygen::Meteor b{7, 3, 300, 330.5, 0, 60, 3, 20, 12000};
    sky.meteors = {a, b};
    return sky;
}
const std::vector<int> kTwoMeteorFrames = {3, 4, 8, 9};

// The date and time cells of a log row for a time stamp.
std::pair<std::string, std::string> cellsOf(int64_t ticks) {
    int y, mo, d, h, mi, s, us;
    timestamp2date(ticks, &y, &mo, &d, &h, &mi, &s, &us);
    char date[32], time[32];
    snprintf(date, sizeof date, "%4.4d-%2.2d-%2.2d", y, mo, d);
    snprintf(time, sizeof time, "%2.2d:%2.2d:%2.2d.%06dUTC", h, mi, s, us);
    return {date, time};
}

std::vector<LogRow> expectedRows(const std::string& file, const std::vector<int>& frames,
                                 const std::vector<int64_t>& ticksOfFrame) {
    std::vector<LogRow> rows;
    for (int k : frames) {
        const auto [date, time] = cellsOf(ticksOfFrame.at(static_cast<size_t>(k)));
        rows.push_back({file, k, date, time});
    }
    return rows;
}

std::vector<int64_t> trailerOf(const skygen::Sky& sky) {
    std::vector<int64_t> ticks;
    for (int k = 0; k < sky.frames; ++k) ticks.push_back(skygen::frameTicks(sky, k));
    return ticks;
}

std::string consoleOf(const std::string& dir, const std::string& recordingLines) {
    return "Path    " + dir + "/dark.fts\nno record mask\nno detect mask\n" + recordingLines;
}

const std::string kTwoMeteorLines =
    "Meteor No. 1, frame No. 3\nMeteor No. 2, frame No. 8\n2 meteos detected.\n";

}  // namespace

TEST(Main_RecordingFormats, EveryKindGivesItsMeteorsFramesLinesAndDates) {
    const std::string noStamps = "no time stamps: frames dated by the recording's start\n";
    const struct {
        const char* what;
        skygen::Format format;
        bool trailer;
        std::string lines;  // after the path
    } cases[] = {
        {"mono, 8 bits", {0, 8, false, true, false}, true, ""},
        {"RGGB, 8 bits", {8, 8, false, true, false}, true, ""},
        {"RGGB, 5 bits", {8, 5, false, true, false}, true, ""},
        {"mono, 16 bits", {0, 16, false, true, false}, true, ""},
        {"GRBG", {9, 16, false, true, false}, true, ""},
        {"GBRG", {10, 16, false, true, false}, true, ""},
        {"BGGR, 8 bits", {11, 8, false, true, false}, true, ""},
        {"colour id of no known kind, as RGGB", {42, 16, false, true, false}, true, ""},
        {"12 bits at the bottom",
         {8, 12, false, true, false},
         true,
         "pixel depth 12: samples scaled to 16 bits\n"},
        {"12 bits at the top",
         {10, 12, true, true, false},
         true,
         "pixel depth 12 but samples use 16 bits: taken as they are\n"},
        {"9 bits at the bottom, mono",
         {0, 9, false, true, false},
         true,
         "pixel depth 9: samples scaled to 16 bits\n"},
        {"frame count 0, no trailer",
         {8, 16, false, false, false},
         false,
         "frame count 0 in the header: 12 frames read from the file size\n" + noStamps},
        {"frame count 0, 8-bit mono with its trailer",
         {0, 8, false, false, false},
         true,
         "frame count 0 in the header: 12 frames read from the file size\n"},
        {"no trailer", {8, 16, false, true, false}, false, noStamps},
        {"time stamps with their top bits set", {8, 16, false, true, true}, true, ""},
        {"no trailer, start with its top bits set", {8, 16, false, true, true}, false, noStamps},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir("formats");
        skygen::Sky sky = twoMeteorSky();
        sky.format = c.format;
        sky.trailer = c.trailer;
        ASSERT_TRUE(skygen::writeSer(dir.file("night.ser"), sky));
        const RunResult r = detect(dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out,
                  consoleOf(dir.path(), dir.file("night.ser") + "\n" + c.lines + kTwoMeteorLines));
        const std::vector<int64_t> dates =
            c.trailer ? trailerOf(sky) : std::vector<int64_t>(12, sky.startTicks);
        EXPECT_EQ(logRows(dir.path()), expectedRows("night.ser", kTwoMeteorFrames, dates));
    }
}

// Without a trailer the frames carry the header's UTC start, or its local start when the UTC
// one is unset; the two top bits of either are no part of the date.
TEST(Main_RecordingFormats, FramesWithoutTimeStampsCarryTheStart) {
    const int64_t utc = serTicksOf(2024, 8, 12, 21, 30, 0, 0);
    const int64_t local = serTicksOf(2024, 8, 12, 23, 30, 0, 0);
    const int64_t utcKind = int64_t{1} << 62;
    const int64_t localKind = static_cast<int64_t>(uint64_t{1} << 63);
    const struct {
        const char* what;
        int64_t startLocal, startUtc, dated;
    } cases[] = {
        {"UTC start", local, utc, utc},
        {"UTC start of the UTC kind", local | localKind, utc | utcKind, utc},
        {"no UTC start", local, 0, local},
        {"no UTC start, local of the local kind", local | localKind, 0, local},
        {"UTC start of the local kind only", local, localKind, local},
    };
    const skygen::Sky sky = twoMeteorSky();
    std::vector<std::vector<uint16_t>> frames;
    for (int k = 0; k < sky.frames; ++k) frames.push_back(skygen::renderFrame(sky, k));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir("dates");
        SerHeader header = serHeaderOf(W, H, 16, sky.frames);
        header.dateTime = c.startLocal;
        header.dateTimeUtc = c.startUtc;
        ASSERT_TRUE(writeSerFile(dir.file("n.ser"), header, frames, {}));
        const RunResult r = detect(dir.path());
        EXPECT_NE(r.out.find("no time stamps: frames dated by the recording's start\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(logRows(dir.path()),
                  expectedRows("n.ser", kTwoMeteorFrames, std::vector<int64_t>(12, c.dated)));
    }
}

TEST(Main_RecordingFormats, UnsupportedColourIdsAreNamedAndSkipped) {
    const struct {
        int32_t id;
        const char* name;
    } cases[] = {{16, "CYYM"}, {17, "YCMY"}, {18, "YMCY"},
                 {19, "MYYC"}, {100, "RGB"}, {101, "BGR"}};
    TempDir dir("colourids");
    std::string expected;
    for (const auto& c : cases) {
        skygen::Sky sky = twoMeteorSky();
        sky.frames = 5;
        sky.format.colorId = c.id;
        char name[16];
        snprintf(name, sizeof name, "id%03d.ser", c.id);
        const std::string path = dir.file(name);
        ASSERT_TRUE(skygen::writeSer(path, sky));
        expected += path + "\ncolour id " + std::to_string(c.id) + " (" + c.name +
                    ") is not supported: recording skipped\n";
    }
    const RunResult r = detect(dir.path());
    EXPECT_EQ(r.out, consoleOf(dir.path(), expected + "0 meteos detected.\n"));
}

// The same sky written at 8 and at 16 bits gives the same meteors in the same frames.
TEST(Main_RecordingFormats, EightAndSixteenBitsOfOneSkyGiveTheSameMeteors) {
    for (int colorId : {0, 8, 11}) {
        SCOPED_TRACE(colorId);
        std::vector<std::string> meteorLines;
        std::vector<std::vector<LogRow>> logs;
        for (int depth : {8, 16}) {
            TempDir dir("depths");
            skygen::Sky sky = twoMeteorSky();
            sky.seed = 77;
            sky.stars = 80;
            sky.meteors.push_back({5, 2, 500, 200.5, 90, 40, 3, 18, 9000});  // down the columns
            sky.format.colorId = colorId;
            sky.format.depth = depth;
            ASSERT_TRUE(skygen::writeSer(dir.file("n.ser"), sky));
            const RunResult r = detect(dir.path());
            ASSERT_EQ(r.status, 0);
            std::istringstream in(r.out);
            std::string lines;
            for (std::string line; std::getline(in, line);)
                if (line.rfind("Meteor No.", 0) == 0 || line.find("meteos") != std::string::npos)
                    lines += line + "\n";
            meteorLines.push_back(lines);
            logs.push_back(logRows(dir.path()));
        }
        EXPECT_EQ(meteorLines[0], meteorLines[1]);
        EXPECT_EQ(logs[0], logs[1]);
        EXPECT_EQ(framesOf(logs[1]), (std::vector<int>{3, 4, 6, 8, 9})) << meteorLines[1];
    }
}

// A mono recording is not colour balanced: a meteor that brightens by more than the threshold
// but less than twice it is found. Taken as RGGB, its halved samples stay below the threshold.
TEST(Main_RecordingFormats, ADimMeteorOfAMonoRecordingIsFound) {
    for (int colorId : {0, 8}) {
        SCOPED_TRACE(colorId);
        TempDir dir("dim");
        skygen::Sky sky = twoMeteorSky();
        for (skygen::Meteor& m : sky.meteors) m.brightness = 2000;  // threshold 1408
        sky.format.colorId = colorId;
        ASSERT_TRUE(skygen::writeSer(dir.file("n.ser"), sky));
        const RunResult r = detect(dir.path());
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(framesOf(logRows(dir.path())),
                  colorId == 0 ? kTwoMeteorFrames : std::vector<int>{})
            << r.out;
    }
}

// The mean colour (blue, green, red) of row y, columns x0 to x1, of the colour frame (the right
// half) of picture `index` of the full-size video.
cv::Vec3d colourOfRow(const std::string& video, int index, int y, int x0, int x1) {
    cv::VideoCapture capture(video);
    cv::Mat picture;
    for (int i = 0; i <= index; ++i)
        if (!capture.read(picture)) return {};
    cv::Vec3d sum = {0, 0, 0};
    for (int x = x0; x <= x1; ++x) {
        const cv::Vec3b p = picture.at<cv::Vec3b>(y, W + x);
        for (int c = 0; c < 3; ++c) sum[c] += p[c];
    }
    return sum / (x1 - x0 + 1);
}

// A red and a blue meteor in each Bayer order show in their colours in the video. The sky is
// dark so that the colours do not saturate; green gets enough of each meteor to keep its
// samples above the threshold next to the red or blue ones.
TEST(Main_RecordingFormats, ColouredMeteorsShowTheirColoursInEveryBayerOrder) {
    for (int colorId : {8, 9, 10, 11}) {
        SCOPED_TRACE(colorId);
        TempDir dir("colours");
        skygen::Sky sky = twoMeteorSky();
        sky.background = 100;
        sky.darkLevel = 0;
        sky.noise = 20;
        sky.stars = 0;
        sky.format.colorId = colorId;
        for (skygen::Meteor& m : sky.meteors) m.brightness = 16000;
        sky.meteors[0].red = 1, sky.meteors[0].green = 0.2, sky.meteors[0].blue = 0;
        sky.meteors[1].red = 0, sky.meteors[1].green = 0.2, sky.meteors[1].blue = 1;
        ASSERT_TRUE(skygen::writeSer(dir.file("n.ser"), sky));
        const RunResult r = detect(dir.path());
        ASSERT_EQ(framesOf(logRows(dir.path())), kTwoMeteorFrames) << r.out;
        // The second picture of each meteor (frames 4 and 9): the part of the streak lit
        // before, away from the marks around the brightened part.
        const cv::Vec3d red = colourOfRow(dir.file("detect2.mp4"), 1, 121, 86, 112);
        const cv::Vec3d blue = colourOfRow(dir.file("detect2.mp4"), 3, 331, 286, 312);
        EXPECT_GT(red[2], red[0] + 80) << "red over blue: " << red;
        EXPECT_GT(red[2], red[1] + 20) << "red over green: " << red;
        EXPECT_GT(blue[0], blue[2] + 80) << "blue over red: " << blue;
        EXPECT_GT(blue[0], blue[1] + 20) << "blue over green: " << blue;
    }
}

// How far the channels of the colour frame (the right half) of the first picture stray from
// a grey one: the standard deviations of red minus green and of blue minus green over rows 200
// to 299. The codec may shift a channel by a constant; a mosaic shown in false colour varies.
double colourVariation(const std::string& video) {
    cv::VideoCapture capture(video);
    cv::Mat picture;
    if (!capture.read(picture)) return -1;
    double sum[2] = {0, 0}, squares[2] = {0, 0};
    const int n = 100 * W;
    for (int y = 200; y < 300; ++y)
        for (int x = 0; x < W; ++x) {
            const cv::Vec3b p = picture.at<cv::Vec3b>(y, W + x);
            for (int c = 0; c < 2; ++c) {
                const double d = p[c == 0 ? 2 : 0] - p[1];
                sum[c] += d;
                squares[c] += d * d;
            }
        }
    double variation = 0;
    for (int c = 0; c < 2; ++c)
        variation = std::max(variation, std::sqrt(squares[c] / n - (sum[c] / n) * (sum[c] / n)));
    return variation;
}

// A monochrome recording shows grey, without the false colours of a mosaic demosaiced.
TEST(Main_RecordingFormats, AMonoRecordingShowsGrey) {
    double variation[2];
    for (int colorId : {0, 8}) {
        TempDir dir("grey");
        skygen::Sky sky = twoMeteorSky();
        sky.format.colorId = colorId;
        // 16 bits keep the fixed display scale: the sky stretch of fewer bits would lift the
        // encoder's colour grain in the sky as much as the mosaic's false colours.
        sky.format.depth = 16;
        ASSERT_TRUE(skygen::writeSer(dir.file("n.ser"), sky));
        detect(dir.path());
        variation[colorId == 0 ? 0 : 1] = colourVariation(dir.file("detect2.mp4"));
        if (colorId != 0) continue;
        const cv::Vec3d meteor = colourOfRow(dir.file("detect2.mp4"), 1, 121, 86, 112);
        EXPECT_GT(meteor[1], 200) << meteor;
        EXPECT_NEAR(meteor[0], meteor[1], 8) << meteor;
        EXPECT_NEAR(meteor[2], meteor[1], 8) << meteor;
    }
    EXPECT_GE(variation[0], 0);
    EXPECT_LT(variation[0], 1.0) << "mono";
    EXPECT_GT(variation[1], 4 * variation[0]) << "the same frames as RGGB: " << variation[1];
}
