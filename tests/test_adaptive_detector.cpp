// The adaptive detector through the program on small generated nights: a meteor with a frame
// missing stays one meteor, aircraft and satellites (also one seen in pieces, and one that
// speeds up after crawling for a second) are no meteors, meteors at a recording's start and end
// are found, a lone streak is a meteor only when faint, an 8-bit and a 16-bit recording of one
// sky give the same meteors, and the noise it reports is the sky's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "ser_writer.h"
#include "sky_render.h"
#include "testutil.h"

namespace {

using testutil::RunResult;
using testutil::TempDir;

constexpr int W = 320;
constexpr int H = 240;

// A quiet monochrome sky with a few stars and hot samples.
skygen::Sky quietSky() {
    skygen::Sky sky;
    sky.width = W;
    sky.height = H;
    sky.frames = 40;
    sky.seed = 11;
    sky.background = 3000;
    sky.noise = 200;
    sky.stars = 15;
    sky.hotPixels = 5;
    sky.darkLevel = 0;
    sky.format.colorId = 0;
    return sky;
}

// A meteor of `frames` frames moving 6 samples a frame from (x, y) along the angle.
skygen::Meteor meteorOf(int first, int frames, double x, double y, double angleDeg) {
    skygen::Meteor m;
    m.firstFrame = first;
    m.frames = frames;
    m.x = x;
    m.y = y;
    m.angleDeg = angleDeg;
    m.length = 8;
    m.width = 2;
    m.speed = 6;
    m.brightness = 6000;
    return m;
}

// A small light in frame k at (x, y).
skygen::Blob lightAt(int k, double x, double y) {
    skygen::Blob b;
    b.frame = k;
    b.x = x;
    b.y = y;
    b.radius = 1.6;
    b.brightness = 6000;
    return b;
}

// A small light that moves `perFrame` samples a frame to the right, lit in the frames where
// (k % period) < lit.
std::vector<skygen::Blob> lightOf(int frames, double x, double y, double perFrame, int period,
                                  int lit) {
    std::vector<skygen::Blob> light;
    for (int k = 1; k < frames; ++k)
        if (k % period < lit) light.push_back(lightAt(k, x + perFrame * k, y));
    return light;
}

// Idle workers wait without spinning, so that a busy machine does not slow the runs down.
RunResult detectAdaptive(const std::string& dir) {
    return testutil::run(METEORDETECT_BIN,
                         {"--detector", "adaptive", std::to_string(W), std::to_string(H), dir},
                         {"OMP_WAIT_POLICY=passive"});
}

// The rows of a CSV table after its header, split at commas (no quoted fields here).
std::vector<std::vector<std::string>> rowsOf(const std::string& table) {
    std::vector<std::vector<std::string>> rows;
    size_t at = table.find('\n');
    while (at != std::string::npos && at + 1 < table.size()) {
        const size_t end = table.find('\n', at + 1);
        std::vector<std::string> row(1);
        for (size_t i = at + 1; i < end; ++i) {
            if (table[i] == ',')
                row.emplace_back();
            else
                row.back() += table[i];
        }
        rows.push_back(row);
        at = end;
    }
    return rows;
}

// The figure after `label` on the recording's console line.
double figureAfter(const std::string& console, const std::string& label) {
    const size_t at = console.find(label);
    if (at == std::string::npos) return -1;
    return std::strtod(console.c_str() + at + label.size(), nullptr);
}

// The count before `what` among the rejections of the console line.
int rejected(const std::string& console, const std::string& what) {
    const size_t at = console.find(" " + what);
    if (at == std::string::npos) return -1;
    size_t start = console.rfind(' ', at - 1);
    return std::atoi(console.c_str() + start + 1);
}

struct Night {
    RunResult run;
    std::vector<std::vector<std::string>> meteors;  // meteors.csv
    std::vector<std::vector<std::string>> frames;   // detect.csv
};

Night runNight(const skygen::Sky& sky) {
    TempDir dir("adaptive");
    std::string error;
    EXPECT_TRUE(skygen::writeSer(dir.file("n.ser"), sky, &error)) << error;
    Night night;
    night.run = detectAdaptive(dir.path());
    EXPECT_EQ(night.run.status, 0) << night.run.out << night.run.err;
    night.meteors = rowsOf(testutil::readFile(dir.file("meteors.csv")));
    night.frames = rowsOf(testutil::readFile(dir.file("detect.csv")));
    return night;
}

// Frames 8 to 11, then frames where it falls below the threshold (one, or three behind a
// cloud), then three more further along the same line at the same speed.
TEST(Adaptive_Tracks, AMeteorWithMissingFramesStaysOneMeteor) {
    for (int missing : {1, 3}) {
        skygen::Sky sky = quietSky();
        const skygen::Meteor before = meteorOf(8, 4, 60, 60, 20);
        skygen::Meteor after = meteorOf(12 + missing, 3, 0, 0, 20);
        const double a = 20 * 3.14159265358979 / 180;
        after.x = before.x + (4 + missing) * 6 * std::cos(a);
        after.y = before.y + (4 + missing) * 6 * std::sin(a);
        sky.meteors = {before, after};
        const Night night = runNight(sky);
        ASSERT_EQ(night.meteors.size(), 1u) << missing << " missing\n" << night.run.out;
        EXPECT_EQ(night.meteors[0][2], "0008");
        std::vector<std::string> frames;
        for (const auto& row : night.frames) frames.push_back(row[3]);
        std::vector<std::string> expected = {"0008", "0009", "0010", "0011"};
        for (int k = 12 + missing; k < 15 + missing; ++k)
            expected.push_back("00" + std::to_string(k));
        EXPECT_EQ(frames, expected) << missing << " missing\n" << night.run.out;
    }
}

// Its frames are held for their pictures until the track is judged at the recording's end: the
// last one is still the frame in hand then.
TEST(Adaptive_Tracks, AMeteorUpToTheLastFrameHasARowForEveryFrame) {
    skygen::Sky sky = quietSky();
    sky.meteors = {meteorOf(34, 6, 60, 60, 20)};
    const Night night = runNight(sky);
    ASSERT_EQ(night.meteors.size(), 1u) << night.run.out;
    std::vector<std::string> frames;
    for (const auto& row : night.frames) frames.push_back(row[3]);
    EXPECT_EQ(frames, (std::vector<std::string>{"0034", "0035", "0036", "0037", "0038", "0039"}))
        << night.run.out;
}

TEST(Adaptive_Tracks, AircraftAndSatellitesAreNoMeteors) {
    struct Case {
        const char* what;
        double perFrame;
        int period, lit;
        bool withMeteor;
        const char* counted;
    };
    const Case cases[] = {
        {"an aircraft blinking while a meteor passes", 0.4, 8, 2, true, "aircraft"},
        {"a blinking aircraft alone", 0.4, 8, 2, false, "aircraft"},
        {"a satellite, steady and slow", 0.5, 1, 1, false, "satellites"},
        {"a satellite while a meteor passes", 0.5, 1, 1, true, "satellites"},
    };
    for (const Case& c : cases) {
        skygen::Sky sky = quietSky();
        sky.blobs = lightOf(sky.frames, 100, 180, c.perFrame, c.period, c.lit);
        if (c.withMeteor) sky.meteors = {meteorOf(12, 5, 200, 40, 110)};
        const Night night = runNight(sky);
        ASSERT_EQ(night.meteors.size(), c.withMeteor ? 1u : 0u) << c.what << "\n" << night.run.out;
        if (c.withMeteor) {
            EXPECT_EQ(night.meteors[0][2], "0012") << c.what;
            EXPECT_EQ(night.meteors[0][3], "0016") << c.what;
        }
        EXPECT_GE(rejected(night.run.out, c.counted), 1) << c.what << "\n" << night.run.out;
    }
}

// The first frame is only the reference: a meteor from the second on is found whole, and a slow
// one still crossing when the recording ends is a meteor, not a satellite, while nothing moved
// along its line before it.
TEST(Adaptive_Tracks, MeteorsAtTheStartAndTheEndOfARecordingAreFound) {
    struct Case {
        const char* what;
        skygen::Meteor meteor;
        const char* first;
        const char* last;
    };
    skygen::Meteor slow = meteorOf(26, 14, 60, 120, 10);
    slow.speed = 2;
    slow.length = 3;
    const Case cases[] = {
        {"a meteor in frames 1 to 4", meteorOf(1, 4, 60, 60, 20), "0001", "0004"},
        {"a slow meteor cut by the recording's end", slow, "0026", "0039"},
    };
    for (const Case& c : cases) {
        skygen::Sky sky = quietSky();
        sky.meteors = {c.meteor};
        const Night night = runNight(sky);
        ASSERT_EQ(night.meteors.size(), 1u) << c.what << "\n" << night.run.out;
        EXPECT_EQ(night.meteors[0][2], c.first) << c.what;
        EXPECT_EQ(night.meteors[0][3], c.last) << c.what;
    }
}

// A light crawling along for more than a second and speeding up afterwards to a meteor's speed
// (over its whole track): a meteor that slow is seen briefly, so the light is a satellite's.
TEST(Adaptive_Tracks, ALightSlowForASecondIsNoMeteorWhateverItDoesAfterwards) {
    skygen::Sky sky = quietSky();
    sky.frames = 70;
    double x = 30, speed = 1.5;
    for (int k = 1; k < sky.frames; ++k) {
        if (k > 30) speed = std::min(6.0, speed + 0.4);
        x += speed;
        sky.blobs.push_back(lightAt(k, x, 150));
    }
    const Night night = runNight(sky);
    EXPECT_TRUE(night.meteors.empty()) << night.run.out;
    EXPECT_GE(rejected(night.run.out, "satellites"), 1) << night.run.out;
}

// A faint satellite that fades in and out crosses the sky in pieces, each as short and as slow
// as a slow meteor's track: the pieces along one line at one speed show the satellite.
TEST(Adaptive_Tracks, ASlowLightSeenInPiecesIsNoMeteor) {
    skygen::Sky sky = quietSky();
    sky.frames = 80;
    sky.blobs = lightOf(sky.frames, 100, 120, 1.5, 20, 8);
    const Night night = runNight(sky);
    EXPECT_TRUE(night.meteors.empty()) << night.run.out;
    EXPECT_GE(rejected(night.run.out, "satellites"), 2) << night.run.out;
}

// A streak seen in one frame only: a faint one is a meteor whose frames beside it fell below
// the threshold; one far brighter than the threshold would have shown beside it too, so it is a
// glint (sunlight off a satellite or an aircraft), not a meteor.
TEST(Adaptive_Tracks, ALoneStreakIsAMeteorOnlyWhenFaint) {
    struct Case {
        const char* what;
        int brightness;
        std::size_t meteors;
    };
    const Case cases[] = {
        {"a faint streak", 3000, 1},
        {"a bright glint", 40000, 0},
    };
    for (const Case& c : cases) {
        skygen::Sky sky = quietSky();
        // In frame 20 from (100, 60) to (140, 90), 2 samples wide.
        sky.streaks = {skygen::Streak{20, 100, 60, 140, 90, 2, c.brightness}};
        const Night night = runNight(sky);
        ASSERT_EQ(night.meteors.size(), c.meteors) << c.what << "\n" << night.run.out;
        if (c.meteors > 0) {
            EXPECT_EQ(night.meteors[0][2], "0020") << c.what;
        } else {
            EXPECT_GE(rejected(night.run.out, "irregular"), 1) << night.run.out;
        }
    }
}

TEST(Adaptive_Tracks, AnEightBitAndASixteenBitRecordingOfOneSkyGiveTheSameMeteors) {
    skygen::Sky sky = quietSky();
    // Three levels of noise at 8 bits, as a real camera has.
    sky.noise = 3 * 256;
    sky.background = 20 * 256;
    sky.meteors = {meteorOf(5, 6, 40, 50, 30), meteorOf(20, 4, 250, 60, 150),
                   meteorOf(28, 8, 150, 200, 280)};
    for (auto& m : sky.meteors) m.brightness = 30 * 256;
    std::vector<std::vector<std::string>> firstAndLast[2];
    for (int depth : {8, 16}) {
        sky.format.depth = depth;
        const Night night = runNight(sky);
        for (const auto& row : night.meteors) firstAndLast[depth / 16].push_back({row[2], row[3]});
        EXPECT_EQ(night.meteors.size(), 3u) << depth << " bits\n" << night.run.out;
    }
    EXPECT_EQ(firstAndLast[0], firstAndLast[1]);
}

TEST(Adaptive_Noise, TheReportedNoiseIsTheSkysNoiseInTheRecordingsOwnUnits) {
    struct Case {
        int depth;
        int noise;     // of the generated samples, at 16 bits
        double units;  // 16-bit units of one step of the recording
    };
    // A flat sky without stars: the difference to the mean of the last few frames has the
    // noise of one frame and a little of the mean's, at most 1.2 times the frame's.
    for (const Case& c : {Case{16, 120, 1}, Case{16, 500, 1}, Case{8, 3 * 256, 256}}) {
        skygen::Sky sky = quietSky();
        sky.stars = 0;
        sky.hotPixels = 0;
        sky.noise = c.noise;
        sky.format.depth = c.depth;
        const Night night = runNight(sky);
        const double reported = figureAfter(night.run.out, "noise ");
        const double expected = c.noise / c.units;
        EXPECT_GE(reported, 0.98 * expected) << c.depth << " bits\n" << night.run.out;
        EXPECT_LE(reported, 1.2 * expected) << c.depth << " bits\n" << night.run.out;
        EXPECT_TRUE(night.meteors.empty()) << night.run.out;
    }
}

// The noise of the sky trebles after frame 20 (a gain step): every frame is skipped as a global
// change for a second, and then the noise follows; the figure reported at the recording's end is
// the new one, and nothing is reported as a meteor.
TEST(Adaptive_Noise, FollowsTheSkyAsItChanges) {
    skygen::Sky before = quietSky();
    before.frames = 100;
    before.stars = 0;
    before.hotPixels = 0;
    before.noise = 200;
    skygen::Sky after = before;
    after.noise = 600;
    std::vector<std::vector<uint16_t>> frames;
    std::vector<int64_t> ticks;
    for (int k = 0; k < before.frames; ++k) {
        frames.push_back(skygen::renderFrame(k < 20 ? before : after, k));
        ticks.push_back(before.startTicks + k * 400000);
    }
    SerHeader header = serHeaderOf(W, H, 16, before.frames);
    header.colorId = 0;
    TempDir dir("adaptive");
    std::string error;
    ASSERT_TRUE(writeSerFile(dir.file("n.ser"), header, frames, ticks, &error)) << error;
    const RunResult run = detectAdaptive(dir.path());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const double reported = figureAfter(run.out, "noise ");
    EXPECT_GE(reported, 0.9 * after.noise) << run.out;
    EXPECT_LE(reported, 1.2 * after.noise) << run.out;
    EXPECT_GE(rejected(run.out, "global changes"), 25) << run.out;
    EXPECT_LE(rejected(run.out, "global changes"), 40) << run.out;
    EXPECT_EQ(testutil::readFile(dir.file("meteors.csv")).find("\n0001"), std::string::npos)
        << run.out;
}

}  // namespace
