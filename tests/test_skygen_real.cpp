// Realistic skies: the camera's noise as asked, the truth where the light is, the same bytes
// for the same seed, and the command that writes a night.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ser_format.h"
#include "sky_real.h"
#include "sky_truth.h"
#include "testutil.h"

namespace {

// A sky of nothing but its background, of a given camera.
skygen::RealSky emptySky(const skygen::Camera& camera, int frames) {
    // Fields not set here keep RealSky's defaults. At 96 by 64 a frame has 6144 samples, so the
    // noise test's 80 frames pool 491,520 of them.
    skygen::RealSky sky;
    sky.width = 96;
    sky.height = 64;
    sky.frames = frames;
    sky.camera = camera;
    return sky;
}

// The fixed seed makes the planned meteors repeat from run to run; the truth test needs these
// three recordings to hold at least six between them.
skygen::RealNightOptions smallNight() {
    skygen::RealNightOptions o;
    o.width = 320;
    o.height = 180;
    o.frames = 48;
    o.recordings = 3;
    o.seed = 7;
    return o;
}

// One camera to measure. The gain is in electrons per level of an 8-bit sample at either depth,
// and the read noise is in electrons, as the expected variance in the test shows.
struct NoiseCase {
    const char* what;
    int depth;
    double gain, readNoise, skyElectrons;
};

// Each sample's deviation over the frames, pooled, against the camera's: the shot noise of the
// electrons its mean says it collects, with the read noise and an 8-bit sample's rounding.
TEST(Skygen_RealNoise, MeasuredDeviationIsTheCamerasAndItsTailsAreGaussian) {
    // None reaches 0 or the top of the samples, even where the town lights the sky most.
    const NoiseCase cases[] = {
        {"a meteor camera at 8 bits", 8, 1.5, 2.5, 12},
        {"read noise dominates", 16, 2, 12, 2},
        {"shot noise dominates", 16, 8, 1, 100},
        {"a gain below one at 8 bits", 8, 0.5, 1, 5},
    };
    for (const NoiseCase& c : cases) {
        skygen::Camera camera;
        camera.depth = c.depth;
        camera.gain = c.gain;
        camera.readNoise = c.readNoise;
        camera.skyElectrons = c.skyElectrons;
        const int frames = 80;
        const skygen::RealSky sky = emptySky(camera, frames);
        skygen::RealRenderer renderer(sky);
        const size_t n = static_cast<size_t>(sky.width) * sky.height;
        // Offset and gain count in 8-bit levels, so a 16-bit sample is scaled down first: 3200
        // becomes 12.5.
        const double unit = c.depth == 16 ? 1 / 256.0 : 1;  // in levels of an 8-bit sample
        std::vector<double> sum(n, 0), sum2(n, 0);
        std::vector<std::vector<double>> values(frames);
        std::vector<uint16_t> samples;
        for (int k = 0; k < frames; ++k) {
            renderer.frame(k, &samples);
            values[k].assign(samples.begin(), samples.end());
            for (size_t i = 0; i < n; ++i) {
                const double v = samples[i] * unit;
                // The sum and the sum of squares are enough for the mean and variance; the raw
                // values are kept as well because the tail count needs the finished mean.
                sum[i] += v;
                sum2[i] += v * v;
            }
        }
        double ratio = 0;
        int beyond4 = 0;
        for (size_t i = 0; i < n; ++i) {
            const double mean = sum[i] / frames;
            // Divided by frames - 1 because the mean comes from the same frames; dividing by
            // frames would pull the ratio about 1 percent low.
            const double variance = (sum2[i] - frames * mean * mean) / (frames - 1);
            // Turns the mean level back into collected electrons, sample by sample, since the
            // background is not equally bright across the picture.
            const double electrons = (mean - camera.offset) * c.gain;
            // Rounding to whole levels adds the variance of a uniform error one level wide, 1/12.
            // At 16 bits the step is 1/256 of a level and its share is negligible.
            const double rounding = c.depth == 8 ? 1.0 / 12 : 0;
            // Shot noise has a variance equal to the electron count, the read noise adds its
            // square, and dividing by the squared gain converts to levels. With gain 2, read noise
            // 12 and 2 electrons: (2 + 144) / 4 = 36.5, a deviation of about 6 levels.
            const double expected =
                (electrons + c.readNoise * c.readNoise) / (c.gain * c.gain) + rounding;
            ratio += variance / expected;
            for (int k = 0; k < frames; ++k)
                if (std::fabs(values[k][i] * unit - mean) > 4 * std::sqrt(expected)) ++beyond4;
        }
        ratio /= n;
        // One sample's variance over 80 frames scatters by about 16 percent, sqrt(2/79), but the
        // mean over 6144 samples by only about 0.2 percent, so a 3 percent miss is not chance.
        EXPECT_NEAR(ratio, 1.0, 0.03) << c.what;
        // A normal distribution leaves 6.3e-5 of the samples beyond 4 deviations.
        if (c.depth == 16) {
            // About 31 of the 491,520 samples are expected out there; the limits accept 13 to 78.
            // Samples at 8 bits are left out because they move in whole levels, which makes the
            // share beyond a limit jump.
            const double share = static_cast<double>(beyond4) / (n * frames);
            EXPECT_GT(share, 2.5e-5) << c.what;
            EXPECT_LT(share, 1.6e-4) << c.what;
        }
    }
}

// Distance from (px, py) to the segment from (ax, ay) to (bx, by).
double toSegment(double px, double py, double ax, double ay, double bx, double by) {
    const double dx = bx - ax, dy = by - ay, l2 = dx * dx + dy * dy;
    // The clamp keeps the nearest point between the ends: for (0, 0) to (10, 0) and the point (13,
    // 4), t falls from 1.3 to 1 and the distance is 5. A segment of zero length takes t = 0 and
    // gives the distance to its point.
    const double t = l2 > 0 ? std::clamp(((px - ax) * dx + (py - ay) * dy) / l2, 0.0, 1.0) : 0;
    return std::hypot(px - ax - t * dx, py - ay - t * dy);
}

// Each meteor drawn alone on a black sky: in every frame the truth gives it, its brightest
// sample lies on the path its head covered in that frame; before and after, nothing of it.
TEST(Skygen_RealTruth, MeteorsShineAlongTheirTruthAndOnlyInTheirFrames) {
    const skygen::RealNightOptions o = smallNight();
    int meteors = 0;
    for (int r = 0; r < o.recordings; ++r) {
        const skygen::RealSky sky = skygen::planRealRecording(o, r);
        for (const skygen::RealMeteor& m : sky.meteors) {
            skygen::RealSky alone = sky;
            // Whatever else could give light has to go, because frames outside the meteor's span
            // are compared with exactly 0.
            alone.camera.skyElectrons = 0;
            alone.stars.clear();
            alone.hotSamples.clear();
            alone.hits.clear();
            alone.movers.clear();
            alone.clouds.clear();
            alone.twilight = 1;
            alone.meteors = {m};
            const std::vector<skygen::TruthRow> truth = skygen::truthOf(alone, "r.ser");
            // The meteor's row is expected second, at index 1, so the count must hold before it is
            // read.
            ASSERT_EQ(truth.size(), 2u);
            const skygen::TruthRow& t = truth[1];
            ASSERT_EQ(t.kind, "meteor");
            ++meteors;
            skygen::RealRenderer renderer(alone);
            // Counts the steps between the first and last frame, and at least 1 so that a meteor
            // of a single frame does not divide by zero below.
            const int span = std::max(1, t.lastFrame - t.firstFrame);
            const double step = std::hypot(t.x1 - t.x0, t.y1 - t.y0) / span;
            // Runs one frame past both ends to catch light that starts early or lingers. For a
            // meteor at the edge of the recording this asks light() for a frame outside it.
            for (int k = t.firstFrame - 1; k <= t.lastFrame + 1; ++k) {
                const std::vector<float>& e = renderer.light(k);
                const auto top = std::max_element(e.begin(), e.end());
                const bool inside = k >= t.firstFrame && k <= t.lastFrame;
                if (!inside) {
                    EXPECT_EQ(*top, 0.0f) << "frame " << k << " of " << t.note;
                    continue;
                }
                // Must hold before the position is used: in a picture of zeros max_element returns
                // the first sample, which would be measured as if it were the meteor.
                ASSERT_GT(*top, 0.0f) << "frame " << k << " of " << t.note;
                // The head moves evenly from (x0, y0) to (x1, y1), and its path in frame k starts
                // one step back. With x from 10 to 40 over frames 2 to 5, frame 3 has f = 1/3, its
                // head at 20 and its tail at 10.
                const double f = static_cast<double>(k - t.firstFrame) / span;
                const double hx = t.x0 + f * (t.x1 - t.x0), hy = t.y0 + f * (t.y1 - t.y0);
                const double tx = hx - (t.x1 - t.x0) / span, ty = hy - (t.y1 - t.y0) / span;
                const long at = top - e.begin();
                // The light is stored row by row, so at a width of 320 index 650 is column 10 of
                // row 2.
                const double d = toSegment(at % sky.width, at / sky.width, tx, ty, hx, hy);
                EXPECT_LE(d, 1.5) << "frame " << k << " of " << t.note << ", step " << step;
            }
            // Its heading as the detector's table gives it: 0 along +x, 90 up the picture.
            const double heading = std::atan2(-(t.y1 - t.y0), t.x1 - t.x0) * 180 / M_PI;
            // The note carries the heading as the number after its first space; stod stops at
            // whatever follows the number.
            const double noted = std::stod(t.note.substr(t.note.find(' ') + 1));
            // The remainder compares angles around the circle: -90 against a noted 270 differs by
            // -360, which becomes 0.
            EXPECT_NEAR(std::remainder(heading - noted, 360.0), 0, 0.5) << t.note;
            EXPECT_GE(t.magnitude, -2);
            EXPECT_LE(t.magnitude, 4);
            // Both frame numbers are inclusive, hence the + 1: frames 2 to 5 are four frames.
            EXPECT_GE(t.lastFrame - t.firstFrame + 1, 3);
            EXPECT_LE(t.lastFrame - t.firstFrame + 1, 40);
        }
    }
    // Without this the test would pass on a plan that held no meteors.
    EXPECT_GE(meteors, 6);
}

// Magnitudes run backwards, a smaller one being brighter, so the rise towards the peak is checked
// as values that do not increase and the fall as values that do not decrease.
TEST(Skygen_RealLightCurve, RisesToThePeakAndFallsAfterIt) {
    skygen::RealMeteor m;
    m.frames = 20;
    m.peakMagnitude = 1;
    m.peakAt = 0.6;
    int brightest = 0;
    for (int i = 1; i < m.frames; ++i)
        if (skygen::meteorMagnitude(m, i) < skygen::meteorMagnitude(m, brightest)) brightest = i;
    // A peak at 0.6 of 20 frames lies at 11.4 if counted over the 19 steps and at 12 if over the
    // frames; 10 to 12 is accepted.
    EXPECT_NEAR(brightest, 11, 1);
    for (int i = 1; i <= brightest; ++i)
        EXPECT_LE(skygen::meteorMagnitude(m, i), skygen::meteorMagnitude(m, i - 1)) << i;
    for (int i = brightest + 1; i < m.frames; ++i)
        EXPECT_GE(skygen::meteorMagnitude(m, i), skygen::meteorMagnitude(m, i - 1)) << i;
    // The peak may fall between two frames, so the brightest frame can be slightly fainter than
    // peakMagnitude.
    EXPECT_NEAR(skygen::meteorMagnitude(m, brightest), 1, 0.05);
    // The first frame must be more than 2.5 magnitudes below the peak, which is less than a tenth
    // of its light.
    EXPECT_GT(skygen::meteorMagnitude(m, 0), 3.5);
}

// The command writes the recordings and the truth; the same seed the same bytes, at 8 and 16
// bits the same light and noise, quantised finer.
TEST(Skygen_RealNight, SameSeedSameBytesAndBothDepthsHoldTheSameSky) {
    testutil::TempDir dir("skygen-real");
    const std::vector<std::string> common = {
        "--width", "160", "--height", "96", "--frames", "12", "--recordings", "2", "--seed", "5"};
    // The extra options follow the common ones, so "--seed 6" comes after "--seed 5"; the run in
    // "d" relies on the later value winning.
    const auto make = [&](const std::string& name, std::vector<std::string> more) {
        std::vector<std::string> args = {"real", dir.file(name)};
        args.insert(args.end(), common.begin(), common.end());
        args.insert(args.end(), more.begin(), more.end());
        const testutil::RunResult r = testutil::run(SKYGEN_BIN, args);
        EXPECT_EQ(r.status, 0) << r.err;
    };
    make("a", {});
    make("b", {});
    make("c", {"--depth", "16"});
    make("d", {"--seed", "6"});
    for (const char* file : {"real-001.ser", "real-002.ser", "truth.csv"})
        EXPECT_EQ(testutil::readBytes(dir.file(std::string("a/") + file)),
                  testutil::readBytes(dir.file(std::string("b/") + file)))
            << file;
    EXPECT_NE(testutil::readBytes(dir.file("a/real-001.ser")),
              testutil::readBytes(dir.file("d/real-001.ser")));
    // The truth must not depend on the sample depth, so the two tables match as text.
    EXPECT_EQ(testutil::readFile(dir.file("a/truth.csv")),
              testutil::readFile(dir.file("c/truth.csv")));

    const std::vector<uint8_t> eight = testutil::readBytes(dir.file("a/real-001.ser"));
    const std::vector<uint8_t> sixteen = testutil::readBytes(dir.file("c/real-001.ser"));
    SerHeader h8, h16;
    serParseHeader(eight.data(), &h8);
    serParseHeader(sixteen.data(), &h16);
    EXPECT_EQ(h8.pixelDepth, 8);
    EXPECT_EQ(h16.pixelDepth, 16);
    EXPECT_EQ(h8.colorId, 0);
    EXPECT_EQ(h8.frameCount, 12);
    const size_t samples = 160 * 96 * 12;
    // The file is the header, the samples and an 8-byte timestamp per frame. The sizes are
    // asserted because the loop and the trailer offsets below index by them.
    ASSERT_EQ(eight.size(), kSerHeaderSize + samples + 12 * 8);
    ASSERT_EQ(sixteen.size(), kSerHeaderSize + 2 * samples + 12 * 8);
    size_t apart = 0;
    for (size_t i = 0; i < samples; ++i) {
        // Samples of 16 bits are stored low byte first: the bytes 0x80, 0x0C make 3200.
        const int wide = sixteen[kSerHeaderSize + 2 * i] | sixteen[kSerHeaderSize + 2 * i + 1] << 8;
        // An 8-bit sample of 255 may be clipped and is skipped. Otherwise rounding accounts for
        // 0.5 of a level at 8 bits and 1/512 at 16, together just under 0.51.
        if (eight[kSerHeaderSize + i] < 255 &&
            std::abs(wide / 256.0 - eight[kSerHeaderSize + i]) > 0.51)
            ++apart;
    }
    EXPECT_EQ(apart, 0u);
    // 25 frames a second in the trailer.
    const size_t trailer = kSerHeaderSize + samples;
    // Timestamps count 100 ns ticks, so 400000 is 40 ms.
    EXPECT_EQ(serParseTimestamp(&eight[trailer + 8]) - serParseTimestamp(&eight[trailer]), 400000);

    std::vector<skygen::TruthRow> rows;
    std::string error;
    ASSERT_TRUE(skygen::readTruth(dir.file("a/truth.csv"), &rows, &error)) << error;
    double seconds = 0;
    int kinds = 0;
    for (const auto& t : rows) {
        if (t.kind == "recording") seconds += t.seconds;
        // One bit per kind, gathered over both recordings; 7 means that the three kinds each
        // appeared at least once. Other kinds add nothing.
        kinds |= t.kind == "aircraft"     ? 1
                 : t.kind == "satellite"  ? 2
                 : t.kind == "hot sample" ? 4
                                          : 0;
    }
    EXPECT_NEAR(seconds, 2 * 12 / 25.0, 1e-9);
    EXPECT_EQ(kinds, 7);
}

TEST(Skygen_RealNight, RefusesWhatItCannotMake) {
    testutil::TempDir dir("skygen-real-bad");
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"real"}, "real needs a work directory"},
        {{"real", dir.file("n"), "--depth", "12"}, "--depth: '12' is out of range"},
        {{"real", dir.file("n"), "--width", "640x"}, "--width: '640x' is out of range"},
        {{"real", dir.file("n"), "--gain", "0"}, "--gain: '0' is out of range"},
        {{"real", dir.file("n"), "--frames"}, "--frames needs a value"},
        {{"real", dir.file("n"), "--colour-id", "8"}, "unknown option '--colour-id'"},
    };
    for (const auto& c : cases) {
        const testutil::RunResult r = testutil::run(SKYGEN_BIN, c.args);
        EXPECT_EQ(r.status, 1) << c.message;
        // Searching back from position 0 tests for a prefix, so the command may print more after
        // the message line.
        EXPECT_EQ(r.err.rfind(std::string("skygen: ") + c.message + "\n", 0), 0u) << r.err;
    }
    // Bad options must be refused before the work directory is created.
    EXPECT_FALSE(testutil::exists(dir.file("n")));
}

TEST(Skygen_Truth, RowsReadBackAsWrittenAndBrokenLinesAreNamed) {
    testutil::TempDir dir("truth");
    // The comma in the name and the quotes in the note force the writer to quote fields, and the
    // NAN values must survive as missing ones.
    const std::vector<skygen::TruthRow> rows = {
        {"recording", "a, b.ser", 0, 9, NAN, NAN, NAN, NAN, NAN, 0.4, ""},
        {"meteor", "a, b.ser", 2, 5, 10.5, 20.25, 30, 40, -1.5, 0.16, "said \"fast\", twice"},
    };
    std::string error;
    ASSERT_TRUE(skygen::writeTruth(dir.file("truth.csv"), rows, &error)) << error;
    std::vector<skygen::TruthRow> back;
    ASSERT_TRUE(skygen::readTruth(dir.file("truth.csv"), &back, &error)) << error;
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].recording, "a, b.ser");
    EXPECT_TRUE(std::isnan(back[0].x0) && std::isnan(back[0].magnitude));
    EXPECT_EQ(back[1].note, "said \"fast\", twice");
    EXPECT_EQ(back[1].firstFrame, 2);
    EXPECT_EQ(back[1].lastFrame, 5);
    // 20.25 is exact in binary and so a true tie; rounding half to even gives 20.2, not 20.3.
    EXPECT_DOUBLE_EQ(back[1].y0, 20.2);  // one decimal
    EXPECT_DOUBLE_EQ(back[1].magnitude, -1.5);

    const struct {
        const char* text;
        const char* message;
    } broken[] = {
        {"", ": not a truth table (its first line is no header)"},
        {"Kind,Recording\n", ": not a truth table (its first line is no header)"},
        {"HEADER\nmeteor,a.ser,x,5,,,,,,0.1,\n", ": line 2 is not a truth row"},
        {"HEADER\nmeteor,a.ser,1,5,,,,,,,\n", ": line 2 is not a truth row"},
        {"HEADER\nrecording,a.ser,0,9,,,,,,0.4,\nmeteor,a.ser,1,5\n",
         ": line 3 is not a truth row"},
    };
    for (const auto& b : broken) {
        std::string text = b.text;
        // HEADER stands for the real header line, so these cases get past the header check and
        // fail on a row.
        if (text.rfind("HEADER", 0) == 0) text.replace(0, 6, skygen::kTruthHeader);
        testutil::writeFile(dir.file("bad.csv"), text);
        EXPECT_FALSE(skygen::readTruth(dir.file("bad.csv"), &back, &error)) << b.text;
        EXPECT_EQ(error, dir.file("bad.csv") + b.message);
    }
    EXPECT_FALSE(skygen::readTruth(dir.file("missing.csv"), &back, &error));
    EXPECT_EQ(error, dir.file("missing.csv") + ": No such file or directory");
}

}  // namespace
