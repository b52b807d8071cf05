/*
 * Checks a generator of synthetic night-sky recordings at three levels: the bytes of its files,
 * the samples of its rendered frames, and whole programs run one after another. The tests start
 * from one small sky, change the fields they care about, and compare what is written or rendered
 * with values worked out here by separate arithmetic. Frames are judged mostly by difference,
 * since a meteor or distractor shows as samples that brighten from one frame to the next by more
 * than noise can explain. The last group runs the generator, dark-frame and detector binaries on
 * temporary directories and compares the detector's log with the scene that was placed.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ser_writer.h"
#include "sky_scene.h"
#include "testutil.h"
#include "timestamp.h"

namespace {

using Samples = std::vector<uint16_t>;
using Point = std::pair<int, int>;  // x, y

// Small enough to render many times in a test: 160 x 120 is 19200 samples, or 38400 bytes per
// frame at 16 bits. The expected sizes below follow from these two numbers.
constexpr int kW = 160, kH = 120;

// Reads an unsigned little-endian number of up to 8 bytes. It walks from the highest byte down, so
// the bytes 02 01 become 0x0102 whatever the byte order of the host. at() throws when the range
// runs past the end, so a short file fails the test instead of reading stray memory.
uint64_t le(const std::vector<uint8_t>& bytes, size_t at, int size) {
    uint64_t v = 0;
    for (int i = size - 1; i >= 0; --i) v = v << 8 | bytes.at(at + i);
    return v;
}

// Copies by iterator, so zero bytes inside the field are kept and padding can be compared too.
// There is no range check: the caller must first have asserted that the file is long enough.
std::string textAt(const std::vector<uint8_t>& bytes, size_t at, size_t size) {
    return std::string(bytes.begin() + at, bytes.begin() + at + size);
}

// Decodes frame k of a file with 16-bit samples; the 8-bit formats need their own arithmetic.
Samples frameInFile(const std::vector<uint8_t>& bytes, int w, int h, int k) {
    Samples frame(static_cast<size_t>(w) * h);
    // Frames follow the 178-byte header without gaps. For the small sky, frame 2 starts at 178 + 2
    // * 38400 = 76978. The cast comes first so that the product is computed in size_t and not in
    // int.
    const size_t start = 178 + static_cast<size_t>(k) * w * h * 2;
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<uint16_t>(le(bytes, start + 2 * i, 2));
    return frame;
}

// A small sky with everything static in it: background, noise, stars and hot pixels.
skygen::Sky smallSky() {
    // Several tests lean on these values: the dark-frame test counts twelve hot pixel sites, and
    // the pinned digest is taken from a sky built here. Changing a value that reaches the picture
    // therefore changes that digest as well.
    skygen::Sky sky;
    sky.width = kW;
    sky.height = kH;
    sky.frames = 8;
    sky.seed = 99;
    sky.stars = 30;
    sky.hotPixels = 12;
    return sky;
}

// Noise is bounded: four uniform bytes reach 3.46 standard deviations at most.
int noiseBound(const skygen::Sky& sky) { return static_cast<int>(std::ceil(3.46 * sky.noise)); }

// Samples that brightened by more than `threshold` from frame k - 1 to frame k.
std::set<Point> brightened(const skygen::Sky& sky, int k, int threshold) {
    // Both frames are rendered afresh, so k must be at least 1 for the earlier one to lie within
    // the recording. Each has its own noise, so a threshold of 2 * noiseBound is the lowest that
    // noise alone cannot pass.
    const Samples before = skygen::renderFrame(sky, k - 1), after = skygen::renderFrame(sky, k);
    std::set<Point> points;
    for (int y = 0; y < sky.height; ++y)
        for (int x = 0; x < sky.width; ++x) {
            // Samples are stored row by row, so (x, y) is at y * width + x.
            const size_t i = static_cast<size_t>(y) * sky.width + x;
            // The 16-bit samples are promoted to int before the subtraction, so a sample that
            // darkened gives a negative number and is not counted, where unsigned arithmetic would
            // wrap to a huge one.
            if (after[i] - before[i] > threshold) points.insert({x, y});
        }
    return points;
}

// Standard deviations of a set of points along x and along y, in samples.
struct Spread {
    double sx, sy;
};

// Takes the mean first and then the root of the mean squared distance from it, dividing by the
// number of points. An empty set gives 0 / 0, which is NaN, and a NaN fails the EXPECT_GE checks
// made on the result, so a distractor that lit nothing cannot pass.
Spread spreadOf(const std::set<Point>& points) {
    double mx = 0, my = 0;
    for (const Point& p : points) mx += p.first, my += p.second;
    mx /= points.size(), my /= points.size();
    double vx = 0, vy = 0;
    for (const Point& p : points)
        vx += (p.first - mx) * (p.first - mx), vy += (p.second - my) * (p.second - my);
    return {std::sqrt(vx / points.size()), std::sqrt(vy / points.size())};
}

// Sample centres within width / 2 of the line through (ox, oy) at `degrees`, between the
// distances `from` and `to` along it: computed here with the maths library, independently of
// the generator's own arithmetic.
std::set<Point> band(int w, int h, double ox, double oy, double degrees, double from, double to,
                     double width) {
    // (dx, dy) is the unit vector along the line. Rows are numbered downwards, so a positive angle
    // turns from +x towards higher row numbers.
    const double a = degrees * M_PI / 180, dx = std::cos(a), dy = std::sin(a);
    std::set<Point> points;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The dot product with the unit vector gives the distance along the line, and the
            // cross product below gives the signed distance from it. At 0 degrees these are simply
            // x - ox and y - oy.
            const double along = (x - ox) * dx + (y - oy) * dy;
            const double across = (y - oy) * dx - (x - ox) * dy;
            // Both ends and both edges are inclusive. A band of width 2.5 at 0 degrees through y =
            // 60.3 covers 59.05 to 61.55, which holds the sample centres of rows 60 and 61. Two
            // bands that meet end to end can therefore share points, which the meteor test has to
            // allow for.
            if (along >= from && along <= to && std::fabs(across) <= width / 2)
                points.insert({x, y});
        }
    return points;
}

// Reduces a frame to one number that depends on both the values and the order of the samples. The
// low byte of a sample is taken first by shifting, so the result is the same on hosts of either
// byte order, and the unsigned product wraps modulo 2^64 by definition.
uint64_t digest(const Samples& samples) {
    uint64_t h = 1469598103934665603ULL;  // FNV-1a over the little-endian bytes
    for (uint16_t s : samples)
        for (int b = 0; b < 2; ++b) h = (h ^ (s >> (8 * b) & 255)) * 1099511628211ULL;
    return h;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The SER file

TEST(Skygen_SerFile, HeaderFieldsStandAtTheirOffsets) {
    testutil::TempDir dir("skygen");
    skygen::Sky sky = smallSky();
    sky.frames = 3;
    sky.startTicks = serTicksOf(2024, 8, 12, 21, 30, 0, 0);
    sky.observer = "Ann";
    sky.instrument = std::string(45, 'i');  // longer than its 40 bytes
    sky.telescope = "all-sky lens";
    ASSERT_TRUE(skygen::writeSer(dir.file("s.ser"), sky));
    const std::vector<uint8_t> bytes = testutil::readBytes(dir.file("s.ser"));
    // Stops the test here if the file is shorter than a header, since textAt would otherwise read
    // past the end of the vector.
    ASSERT_GE(bytes.size(), 178u);
    EXPECT_EQ(textAt(bytes, 0, 14), "LUCAM-RECORDER");
    EXPECT_EQ(le(bytes, 14, 4), 0u);    // camera
    EXPECT_EQ(le(bytes, 18, 4), 8u);    // RGGB
    EXPECT_EQ(le(bytes, 26, 4), 160u);  // width
    EXPECT_EQ(le(bytes, 30, 4), 120u);  // height
    EXPECT_EQ(le(bytes, 34, 4), 16u);   // depth
    EXPECT_EQ(le(bytes, 38, 4), 3u);    // frames
    // Text fields are 40 bytes wide and filled up with zeros: 3 letters and 37 zeros here, 12 and
    // 28 for the telescope.
    EXPECT_EQ(textAt(bytes, 42, 40), "Ann" + std::string(37, '\0'));
    // The 45 letters are cut to 40 and fill the field completely, so there is no terminating zero.
    // The telescope check that follows also shows that the surplus did not spill into the next
    // field.
    EXPECT_EQ(textAt(bytes, 82, 40), std::string(40, 'i'));
    EXPECT_EQ(textAt(bytes, 122, 40), "all-sky lens" + std::string(28, '\0'));
    EXPECT_EQ(le(bytes, 162, 8), static_cast<uint64_t>(sky.startTicks));  // local
    EXPECT_EQ(le(bytes, 170, 8), static_cast<uint64_t>(sky.startTicks));  // UTC

    // The second half feeds the header encoder directly, with values a rendered sky would not
    // have, to pin down the sign handling and byte order of the fields.
    SerHeader header;
    header.colorId = 0;
    header.littleEndian = 1;
    header.pixelDepth = 8;
    header.imageWidth = -5;
    header.dateTime = -1;
    // Eight different bytes, so that any swap shows: the lowest, 08, must stand first at offset
    // 170 and the highest, 01, last at 177.
    header.dateTimeUtc = 0x0102030405060708;
    const std::vector<uint8_t> raw = serHeaderBytes(header);
    ASSERT_EQ(raw.size(), 178u);
    EXPECT_EQ(le(raw, 18, 4), 0u);
    EXPECT_EQ(le(raw, 22, 4), 1u);
    // Negative numbers are stored in two's complement: -5 in 32 bits is 0xFFFFFFFB, and the date
    // of -1 fills its eight bytes with ones.
    EXPECT_EQ(le(raw, 26, 4), 0xFFFFFFFBu);
    EXPECT_EQ(le(raw, 34, 4), 8u);
    EXPECT_EQ(le(raw, 162, 8), ~uint64_t{0});
    EXPECT_EQ(raw[170], 0x08);
    EXPECT_EQ(raw[177], 0x01);
}

// Three frames with their trailer take 178 + 3 * 38400 + 3 * 8 = 115402 bytes, and no frames take
// 178 with or without one. All cases write to the same name and the last is shorter than those
// before it, so a writer that left old contents behind would be caught.
TEST(Skygen_SerFile, LengthIsHeaderFramesAndTrailer) {
    testutil::TempDir dir("skygen");
    const struct {
        int frames;
        bool trailer;
    } cases[] = {{0, true}, {1, true}, {3, true}, {3, false}, {0, false}};
    for (const auto& c : cases) {
        skygen::Sky sky = smallSky();
        sky.frames = c.frames;
        sky.trailer = c.trailer;
        ASSERT_TRUE(skygen::writeSer(dir.file("s.ser"), sky));
        EXPECT_EQ(testutil::fileSize(dir.file("s.ser")),
                  178 + c.frames * kW * kH * 2 + (c.trailer ? 8 * c.frames : 0))
            << c.frames << " frames, trailer " << c.trailer;
    }
}

// A second has 10^7 ticks, so a frame at 30 fps lasts 333333.33. Frame 2 stands at 666666.67 and
// rounds to 666667, whereas adding the rounded 333333 twice would give 666666. The offsets thus
// require each stamp to be computed from the start, not from the stamp before it.
TEST(Skygen_SerFile, FramesAndTimeStampsAreThoseOfTheSky) {
    testutil::TempDir dir("skygen");
    // Ticks after the start of frames 1 and 2 (and 3 for 7 fps), rounded to whole ticks.
    const struct {
        double fps;
        std::vector<int64_t> offsets;
    } cases[] = {{25, {400000, 800000}}, {30, {333333, 666667}}, {7, {1428571, 2857143, 4285714}}};
    for (const auto& c : cases) {
        skygen::Sky sky = smallSky();
        sky.fps = c.fps;
        // Frame 0 is not in the list because its offset is zero, hence one more frame than
        // offsets.
        sky.frames = static_cast<int>(c.offsets.size()) + 1;
        sky.meteors.push_back({});  // so that the frames differ
        ASSERT_TRUE(skygen::writeSer(dir.file("s.ser"), sky));
        const std::vector<uint8_t> bytes = testutil::readBytes(dir.file("s.ser"));
        // The trailer is the last thing in the file, with 8 bytes for each frame, so its start is
        // counted back from the end.
        const size_t trailer = bytes.size() - 8 * sky.frames;
        EXPECT_EQ(le(bytes, trailer, 8), static_cast<uint64_t>(sky.startTicks));
        for (size_t k = 1; k <= c.offsets.size(); ++k) {
            EXPECT_EQ(static_cast<int64_t>(le(bytes, trailer + 8 * k, 8)),
                      sky.startTicks + c.offsets[k - 1])
                << c.fps << " fps, frame " << k;
            // The public function must agree with what the file holds, as other tests take their
            // expected stamps from it.
            EXPECT_EQ(skygen::frameTicks(sky, static_cast<int>(k)),
                      sky.startTicks + c.offsets[k - 1]);
        }
        // Comparing with a fresh render also catches frames written in the wrong order, since
        // their noise differs.
        for (int k = 0; k < sky.frames; ++k)
            EXPECT_EQ(frameInFile(bytes, kW, kH, k), skygen::renderFrame(sky, k)) << "frame " << k;
    }
}

// The recordings as cameras and capture programs write them: depth, colour id, the bits at
// the top, a missing frame count and trailer, and times with their two top bits set.
TEST(Skygen_SerFile, FormatsStoreTheFramesAsCamerasDo) {
    testutil::TempDir dir("skygen");
    const uint64_t kindBits = 0xC000000000000000ull;
    // The values in a format are, in order, the colour id, the depth, whether the bits stand at
    // the top of the 16-bit word, whether the header holds the frame count, and whether the times
    // carry their two top bits.
    const struct {
        const char* what;
        skygen::Format format;
        bool trailer;
        // Depths up to 8 bits take one byte per sample and greater depths take two, which also
        // changes where every later frame and the trailer begin.
        int bytesPerSample;
    } cases[] = {
        {"mono, 8 bits", {0, 8, false, true, false}, true, 1},
        {"RGGB, 5 bits", {8, 5, false, true, false}, true, 1},
        {"GRBG, 12 bits at the bottom", {9, 12, false, true, false}, true, 2},
        {"GBRG, 12 bits at the top", {10, 12, true, true, false}, true, 2},
        {"BGGR, count 0, no trailer", {11, 16, false, false, false}, false, 2},
        {"count 0 with its trailer", {8, 16, false, false, false}, true, 2},
        {"no trailer", {8, 16, false, true, false}, false, 2},
        {"times with their top bits set", {8, 16, false, true, true}, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        skygen::Sky sky = smallSky();
        sky.frames = 3;
        sky.format = c.format;
        sky.trailer = c.trailer;
        sky.meteors.push_back({});
        ASSERT_TRUE(skygen::writeSer(dir.file("s.ser"), sky));
        const std::vector<uint8_t> bytes = testutil::readBytes(dir.file("s.ser"));
        const size_t frameBytes = static_cast<size_t>(kW) * kH * c.bytesPerSample;
        // Three stamps of 8 bytes make the 24. The loops below compute offsets from these sizes,
        // so a wrong length ends the test at once.
        ASSERT_EQ(bytes.size(), 178 + 3 * frameBytes + (c.trailer ? 24 : 0));
        EXPECT_EQ(le(bytes, 18, 4), static_cast<uint64_t>(c.format.colorId));
        EXPECT_EQ(le(bytes, 34, 4), static_cast<uint64_t>(c.format.depth));
        EXPECT_EQ(le(bytes, 38, 4), c.format.countInHeader ? 3u : 0u);
        const uint64_t kind = c.format.timeKindBits ? kindBits : 0;
        // The start time leaves the two top bits free, so OR-ing them in changes nothing else and
        // the same time can be read back by masking.
        EXPECT_EQ(le(bytes, 162, 8), static_cast<uint64_t>(sky.startTicks) | kind);
        EXPECT_EQ(le(bytes, 170, 8), static_cast<uint64_t>(sky.startTicks) | kind);
        for (int k = 0; k < 3; ++k) {
            const Samples rendered = skygen::renderFrame(sky, k);
            // Rendering is in 16 bits and storing drops the lowest ones. At 12 bits drop is 4:
            // 0xABCD is stored as 0x0ABC at the bottom or as 0xABC0 at the top. At 16 bits drop is
            // 0 and the sample is unchanged.
            const int drop = 16 - c.format.depth;
            for (size_t i = 0; i < rendered.size(); ++i) {
                const uint64_t stored =
                    le(bytes, 178 + k * frameBytes + i * c.bytesPerSample, c.bytesPerSample);
                const uint64_t expected = c.format.bitsAtTop
                                              ? rendered[i] >> drop << drop
                                              : static_cast<uint64_t>(rendered[i] >> drop);
                // ASSERT ends the test at the first wrong sample; EXPECT could report tens of
                // thousands of them.
                ASSERT_EQ(stored, expected) << "frame " << k << ", sample " << i;
                ASSERT_EQ(stored, skygen::storedSample(c.format, rendered[i]));
            }
            // The trailer is independent of the count in the header: one case has a count of zero
            // and still carries its stamps.
            if (c.trailer) {
                EXPECT_EQ(le(bytes, 178 + 3 * frameBytes + 8 * k, 8),
                          static_cast<uint64_t>(skygen::frameTicks(sky, k)) | kind);
            }
        }
    }
}

// The raw writer is there to build odd files, so it must add, drop or correct nothing: the
// expected bytes are simply the header, the samples and the stamps one after another.
TEST(Skygen_SerFile, RawWriterWritesExactlyWhatItIsGiven) {
    testutil::TempDir dir("skygen");
    const SerHeader header = serHeaderOf(4, 2, 16, 5);  // not what follows: nothing is checked
    const std::vector<std::vector<uint16_t>> frames = {{0x0102, 0xA0B0}, {}, {0xFFFF}};
    const std::vector<int64_t> stamps = {-2, 0x1122334455667788};
    ASSERT_TRUE(writeSerFile(dir.file("r.ser"), header, frames, stamps));
    const std::vector<uint8_t> bytes = testutil::readBytes(dir.file("r.ser"));
    std::vector<uint8_t> expected = serHeaderBytes(header);
    // Each sample has its low byte first, so 0x0102 becomes 02 01. The empty second frame
    // contributes no bytes, and the third frame's FF FF follows directly.
    for (uint8_t b : {0x02, 0x01, 0xB0, 0xA0, 0xFF, 0xFF}) expected.push_back(b);
    // The stamp -2 in two's complement, low byte first; the next line is the second stamp with its
    // bytes reversed.
    for (uint8_t b : {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}) expected.push_back(b);
    for (uint8_t b : {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}) expected.push_back(b);
    EXPECT_EQ(bytes, expected);
}

TEST(Skygen_SerFile, RefusedSkiesAndUnwritablePathsSayWhy) {
    testutil::TempDir dir("skygen");
    // Builds a valid small sky and applies one change to it, so each refusal below can only come
    // from that change.
    const auto with = [](auto change) {
        skygen::Sky sky = smallSky();
        change(sky);
        return sky;
    };
    // NaN needs cases of its own because every ordered comparison with it is false: a check such
    // as fps <= 0 does not catch it. The meteor and streak cases show that the lists inside a sky
    // are examined as well.
    const std::vector<skygen::Sky> refused = {
        with([](skygen::Sky& s) { s.width = 0; }),
        with([](skygen::Sky& s) { s.height = -3; }),
        with([](skygen::Sky& s) { s.width = s.height = 32768; }),  // 2^30 samples
        with([](skygen::Sky& s) { s.frames = -1; }),
        with([](skygen::Sky& s) { s.fps = 0; }),
        with([](skygen::Sky& s) { s.fps = NAN; }),
        with([](skygen::Sky& s) { s.noise = -1; }),
        with([](skygen::Sky& s) {
            s.meteors.push_back({});
            s.meteors[0].angleDeg = INFINITY;
        }),
        with([](skygen::Sky& s) {
            s.streaks.push_back({});
            s.streaks[0].x1 = NAN;
        }),
    };
    for (size_t i = 0; i < refused.size(); ++i) {
        // Declared inside the loop so that a message left by an earlier case cannot satisfy the
        // check for this one.
        std::string error;
        EXPECT_FALSE(skygen::writeSer(dir.file("bad.ser"), refused[i], &error)) << "case " << i;
        EXPECT_FALSE(error.empty()) << "case " << i;
        EXPECT_FALSE(testutil::exists(dir.file("bad.ser"))) << "case " << i;
    }
    std::string error;
    // The folder does not exist, so opening the file fails although the sky itself is valid. The
    // message must name the path, for the sky writer and for the raw writer alike.
    const std::string path = dir.file("missing/s.ser");
    EXPECT_FALSE(skygen::writeSer(path, smallSky(), &error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_FALSE(writeSerFile(path, {}, {}, {}, &error));
    EXPECT_NE(error.find(path), std::string::npos) << error;
}

TEST(Skygen_SerFile, TicksOfIsTheInverseOfTheCalendarConversion) {
    // Year, month, day, hour, minute, second and microsecond. The dates cover the start of the
    // calendar, a leap day in a century year divisible by 400, the day after February in one that
    // is not, and a moment before 1970. The last is the final whole microsecond that fits: 2^63 -
    // 1 ticks are 10675199 days and 02:48:05.4775807.
    const int dates[][7] = {
        {1, 1, 1, 0, 0, 0, 0},    {2000, 2, 29, 12, 0, 0, 1},    {2024, 8, 12, 21, 30, 15, 999999},
        {2100, 3, 1, 0, 0, 0, 0}, {1969, 12, 31, 23, 59, 59, 0}, {29228, 9, 14, 2, 48, 5, 477580}};
    for (const auto& d : dates) {
        int f[7];
        timestamp2date(serTicksOf(d[0], d[1], d[2], d[3], d[4], d[5], d[6]), &f[0], &f[1], &f[2],
                       &f[3], &f[4], &f[5], &f[6]);
        EXPECT_TRUE(std::equal(f, f + 7, d)) << d[0] << "-" << d[1] << "-" << d[2];
    }
    // Anchors the scale, which a round trip alone would not: if both directions shared an offset
    // they would still cancel. One day after 1 January of year 1 is 86400 * 10^7 ticks.
    EXPECT_EQ(serTicksOf(1, 1, 2, 0, 0, 0, 0), 864000000000);
}

// ---------------------------------------------------------------------------------------------
// Randomness

TEST(Skygen_Determinism, TheSeedAloneDecidesTheBytes) {
    testutil::TempDir dir("skygen");
    skygen::Sky sky = smallSky();
    sky.frames = 3;
    sky.meteors.push_back({});
    skygen::Sky other = sky;
    other.seed = sky.seed + 1;
    // The same sky is written twice in one process, so any random state carried over from one call
    // to the next would make the second file differ.
    ASSERT_TRUE(skygen::writeSer(dir.file("a.ser"), sky));
    ASSERT_TRUE(skygen::writeSer(dir.file("b.ser"), sky));
    ASSERT_TRUE(skygen::writeSer(dir.file("c.ser"), other));
    EXPECT_EQ(testutil::readFile(dir.file("a.ser")), testutil::readFile(dir.file("b.ser")));
    EXPECT_NE(testutil::readFile(dir.file("a.ser")), testutil::readFile(dir.file("c.ser")));
    EXPECT_NE(skygen::darkFrame(sky), skygen::darkFrame(other));  // another camera

    // Another recording of the same night: new noise and stars, the same camera.
    skygen::Sky next = sky;
    next.recording = 1;
    EXPECT_NE(skygen::renderFrame(sky, 0), skygen::renderFrame(next, 0));
    EXPECT_EQ(skygen::darkFrame(sky), skygen::darkFrame(next));
    // Each frame has its own noise.
    EXPECT_NE(skygen::renderFrame(sky, 1), skygen::renderFrame(sky, 2));
}

TEST(Skygen_Determinism, FramesDoNotDependOnTheNumberOfThreads) {
    skygen::Sky sky = smallSky();
    sky.width = 1031;  // large enough to be split, in rows that do not split evenly
    sky.height = 1021;
    // The cloud is present in frame 1, the frame compared below, so its drawing is also covered by
    // the comparison.
    sky.clouds.push_back({1, 1, 3000});
    // The thread count outlives this test, so it is saved here and put back before the comparison,
    // which leaves later tests in the process with the setting they started with.
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    const Samples one = skygen::renderFrame(sky, 1);
    omp_set_num_threads(7);
    const Samples seven = skygen::renderFrame(sky, 1);
    omp_set_num_threads(threads);
    EXPECT_EQ(one, seven);
}

// Recordings made by one build must equal those of another, whatever the compiler or standard
// library: the generator uses no library randomness or transcendental functions. This digest
// changes only when the generator is changed on purpose.
TEST(Skygen_Determinism, PinnedDigestOfAFrameWithEverything) {
    // Everything is placed in frame 2, the one rendered, so each kind of drawing contributes to
    // the digest. Meteor fields not set here keep their defaults, and a change to those defaults
    // alters the digest too.
    skygen::Sky sky = smallSky();
    skygen::Meteor m;
    m.firstFrame = 2;
    m.x = 50.5;
    m.y = 40.25;
    m.angleDeg = 33;
    sky.meteors = {m};
    // The last number selects the form of a blob: 0 fills the disc and 7 scatters that many
    // specks, so both forms are pinned.
    sky.blobs = {{2, 120, 30, 10, 9000, 0}, {2, 40, 90, 15, 9000, 7}};
    sky.streaks = {{2, 5, 110, 150, 100, 2, 8000}};
    sky.clouds = {{2, 1, 2000}};
    EXPECT_EQ(digest(skygen::renderFrame(sky, 2)), 16085692675096397632ULL);
}

// ---------------------------------------------------------------------------------------------
// What the frames show

TEST(Skygen_Sky, StarsAndHotPixelsStayWhileOnlyTheNoiseChanges) {
    const skygen::Sky sky = smallSky();
    const Samples a = skygen::renderFrame(sky, 3), b = skygen::renderFrame(sky, 4);
    int largest = 0;
    for (size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::abs(a[i] - b[i]));
    // Each frame may be off by one noise bound in opposite directions, so the difference can reach
    // twice the bound but no more. The check that follows requires that some noise is there at
    // all.
    EXPECT_LE(largest, 2 * noiseBound(sky));
    EXPECT_GT(largest, 0);
    // Stars and hot pixels are there: samples far above the sky's level.
    const int level = sky.darkLevel + sky.background;
    // Thirty stars and twelve hot pixels are placed, but some may be faint or coincide, so ten
    // bright samples are enough.
    EXPECT_GE(std::count_if(a.begin(), a.end(), [&](uint16_t s) { return s > level + 2000; }), 10);
}

TEST(Skygen_Sky, ALensCappedRecordingIsTheDarkFrameWithNoise) {
    skygen::Sky sky = smallSky();
    // The meteor and the cloud are added so that the capped recording has something to hide.
    sky.meteors.push_back({});
    sky.clouds.push_back({1, 5, 5000});
    // The dark frame has no noise, so a sample that differs from the dark level must be a hot
    // pixel, and hot pixels can only be brighter.
    const Samples dark = skygen::darkFrame(sky);
    std::vector<size_t> hot;
    for (size_t i = 0; i < dark.size(); ++i) {
        if (dark[i] != sky.darkLevel) hot.push_back(i);
        ASSERT_GE(dark[i], sky.darkLevel);
    }
    EXPECT_GE(hot.size(), 10u);  // two of the twelve sites may coincide
    EXPECT_LE(hot.size(), 12u);

    skygen::Sky capped = sky;
    capped.dark = true;
    const Samples lit = skygen::renderFrame(sky, 2);
    // Frame 0 comes before the cloud and frame 2 lies within it. With the cap on, both must equal
    // the dark frame to within noise.
    for (int k : {0, 2}) {
        const Samples frame = skygen::renderFrame(capped, k);
        for (size_t i = 0; i < frame.size(); ++i)
            ASSERT_LE(std::abs(frame[i] - dark[i]), noiseBound(sky))
                << "frame " << k << " at " << i;
    }
    // The hot pixels of the sky's frames are the dark frame's.
    for (size_t i : hot) EXPECT_GE(lit[i] + noiseBound(sky), dark[i]) << i;
}

// Each frame of a meteor brightens exactly the samples its head newly covers; the frames
// before and after it brighten nothing.
TEST(Skygen_Meteor, EachFrameBrightensTheNewPartOfTheStreak) {
    const struct {
        const char* name;
        skygen::Meteor meteor;
    } cases[] = {
        {"along the rows", {2, 3, 40.7, 60.3, 0, 30, 2.5, 20, 12000}},
        {"steep and backwards", {3, 3, 120.4, 100.6, 265, 25, 3, 12, 9000}},
        {"shorter than a frame's travel", {2, 4, 30.2, 30.9, 30, 10, 2.2, 25, 12000}},
        {"running off the edge", {2, 3, 140.3, 50.5, 0, 30, 2.5, 20, 12000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        skygen::Sky sky = smallSky();
        sky.meteors = {c.meteor};
        const skygen::Meteor& m = c.meteor;
        // Half the brightness lies well above the noise and well below the gain of a lit sample,
        // so small rounding differences at either end do not matter.
        const int threshold = m.brightness / 2;
        for (int k = m.firstFrame; k < m.firstFrame + m.frames; ++k) {
            // Distance of the head from the meteor's starting point, measured along its path; it
            // is 0 in the first frame.
            const double head = (k - m.firstFrame) * m.speed;
            // The first frame shows the whole length behind the head. Later ones brighten only
            // what the head has passed since: with length 30 and speed 20, frame two has its head
            // at 20 and its tail at -10, but the new part is 0 to 20. With length 10 and speed 25
            // the tail at 15 is already beyond the old head at 0, so the new part is 15 to 25.
            const double from =
                k == m.firstFrame ? head - m.length : std::max(head - m.length, head - m.speed);
            std::set<Point> expected = band(kW, kH, m.x, m.y, m.angleDeg, from, head, m.width);
            // Bands include their ends, so points exactly at the old head belong to both frames
            // and are removed. When the streak is shorter than its travel, the second band has its
            // start beyond its end and removes nothing.
            if (k > m.firstFrame) {  // the part lit in the frame before does not brighten again
                for (const Point& p :
                     band(kW, kH, m.x, m.y, m.angleDeg, from, head - m.speed, m.width))
                    expected.erase(p);
            }
            EXPECT_EQ(brightened(sky, k, threshold), expected) << "frame " << k;
            // Only the first frame must light something, which keeps an empty result from matching
            // an empty expectation. The meteor that runs off the edge has rightly nothing to show
            // in its last frame, where even the tail is past x = 159.
            if (k == m.firstFrame) {
                EXPECT_FALSE(expected.empty());
            }
        }
        // The lower threshold is used here, so even a faint trace before the start would be
        // noticed. In the frame after the end the streak disappears, which may darken samples but
        // not brighten them.
        EXPECT_TRUE(brightened(sky, m.firstFrame - 1, 2 * noiseBound(sky)).empty());
        EXPECT_TRUE(brightened(sky, m.firstFrame + m.frames, 2 * noiseBound(sky)).empty());
    }
}

// A coloured meteor lights each colour's sites of the mosaic with that colour's share; on a
// monochrome sensor every site receives the whole brightness.
TEST(Skygen_Meteor, AColouredMeteorLightsEachSiteWithItsShare) {
    // Id 0 is monochrome, and the unknown id 42 is expected to behave as RGGB.
    const struct {
        int colorId;
        const char* sites;  // colours of (0, 0), (1, 0), (0, 1), (1, 1)
    } orders[] = {{8, "RGGB"}, {9, "GRBG"}, {10, "GBRG"}, {11, "BGGR"}, {0, "MMMM"}, {42, "RGGB"}};
    for (const auto& o : orders) {
        SCOPED_TRACE(o.sites);
        skygen::Sky sky = smallSky();
        // Without noise the gain of a sample can be compared exactly.
        sky.noise = 0;
        sky.format.colorId = o.colorId;
        // This is the same frame as the one with the meteor, not the one before it, so stars and
        // hot pixels cancel completely.
        const Samples before = skygen::renderFrame(sky, 1);
        skygen::Meteor m{1, 1, 80, 60, 0, 30, 4, 20, 8000};
        m.red = 1;
        m.green = 0.25;
        m.blue = 0;
        sky.meteors = {m};
        const Samples after = skygen::renderFrame(sky, 1);
        int lit[4] = {0, 0, 0, 0};
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const size_t i = static_cast<size_t>(y) * kW + x;
                // A saturated sample has gained less than its share because it was clipped, so it
                // tells nothing about the share.
                if (after[i] == before[i] || after[i] == 65535) continue;
                // Numbers the four places of the 2 x 2 mosaic in the order of the sites string:
                // (1, 0) is 1 and (0, 1) is 2.
                const int site = (x & 1) + 2 * (y & 1);
                const char colour = o.sites[site];
                const int gain = after[i] - before[i];
                // Green receives 0.25 * 8000 = 2000; red and the monochrome sites receive the full
                // 8000. Blue receives nothing, so its samples were already skipped above as
                // unchanged, and the count after the loop confirms that none was lit.
                EXPECT_EQ(gain, colour == 'R'   ? 8000
                                : colour == 'G' ? 2000
                                                : 8000)
                    << colour << " at " << x << ", " << y;
                ++lit[site];
            }
        for (int site = 0; site < 4; ++site) {
            if (o.sites[site] == 'B') {
                EXPECT_EQ(lit[site], 0) << "blue receives no share";
            } else {
                EXPECT_GT(lit[site], 10) << "site " << site;
            }
        }
        // The mosaic repeats every two samples, so (6, 4) to (7, 5) must have the same colours as
        // the first four. Colours are numbered 0, 1 and 2 for red, green and blue, and -1 stands
        // for a monochrome sensor.
        for (int site = 0; site < 4; ++site)
            EXPECT_EQ(skygen::siteColour(sky.format, 6 + (site & 1), 4 + site / 2),
                      o.sites[site] == 'M'
                          ? -1
                          : static_cast<int>(std::string("RGB").find(o.sites[site])));
    }
}

// Descriptions far outside sense still render (clipped and saturated, with no fault for the
// sanitizer build to find).
TEST(Skygen_Sky, ExtremeDescriptionsRenderClippedAndSaturated) {
    // The two ends of int are chosen for their arithmetic: frame kMax less a first frame of kMin
    // is 2^32 - 1, which does not fit in an int, and 1e300 cannot be converted to one.
    constexpr int kMin = std::numeric_limits<int>::min(), kMax = std::numeric_limits<int>::max();
    skygen::Sky sky = smallSky();
    sky.background = kMax;
    sky.darkLevel = kMin;
    sky.noise = kMax;
    sky.meteors = {{kMin, kMax, 1e300, -1e300, 1e300, 1e300, 1e300, 1e300, kMax},
                   {0, kMax, 80, 60, 45, 50, 3, -1e300, kMin}};
    sky.blobs = {{3, -1e300, 1e300, 1e300, kMax, 0}, {3, 80, 60, 1e300, kMax, 5}};
    sky.streaks = {{3, -1e300, -1e300, 1e300, 1e300, 1e300, kMax}};
    sky.clouds = {{kMin, kMax, kMax}, {3, 1, kMin}};
    for (int k : {0, 3, kMax}) {
        const Samples frame = skygen::renderFrame(sky, k);
        // For these frames it is enough that rendering returns a frame of the right size; no
        // sample values are prescribed.
        EXPECT_EQ(frame.size(), static_cast<size_t>(kW * kH));
    }
    const Samples frame = skygen::renderFrame(sky, 3);
    EXPECT_TRUE(std::any_of(frame.begin(), frame.end(), [](uint16_t s) { return s == 65535; }));
}

// ---------------------------------------------------------------------------------------------
// Distractors: what each one brightens, in its own frame only.

TEST(Skygen_Distractor, FilledBlobIsADiscSpreadingOver12BothWays) {
    skygen::Sky sky = smallSky();
    sky.blobs = {{3, 80.5, 60.5, 30, 20000, 0}};
    // The threshold of 2000 is a tenth of the blob's brightness, so a disc that faded towards its
    // edge would still be counted nearly to the rim. The comparison below fixes the rim exactly,
    // at a squared distance of 900 for radius 30.
    const std::set<Point> lit = brightened(sky, 3, 2000);
    std::set<Point> disc;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            if ((x - 80.5) * (x - 80.5) + (y - 60.5) * (y - 60.5) <= 900) disc.insert({x, y});
    EXPECT_EQ(lit, disc);
    // A filled disc spreads by half its radius in each direction, here about 15.
    EXPECT_GE(spreadOf(lit).sx, 12);
    EXPECT_GE(spreadOf(lit).sy, 12);
    EXPECT_TRUE(brightened(sky, 4, 2 * noiseBound(sky)).empty());
}

// A thin ring of radius 20 spreads by 20 / sqrt(2), about 14.1, in each direction. So a handful of
// samples passes the same spread limit as the filled disc, and only their number tells the two
// apart.
TEST(Skygen_Distractor, GlintHasFewSamplesSpreadWideBothWays) {
    skygen::Sky sky = smallSky();
    sky.blobs = {{3, 80, 60, 20, 12000, 12}};
    const std::set<Point> lit = brightened(sky, 3, 2000);
    EXPECT_LE(lit.size(), 48u);  // twelve 2x2 specks
    // Up to eight of the 48 samples may be missing, for instance where specks overlap.
    EXPECT_GE(lit.size(), 40u);
    EXPECT_GE(spreadOf(lit).sx, 12);
    EXPECT_GE(spreadOf(lit).sy, 12);
    // The tolerance of 3 allows for the size of a speck and for its place being rounded to whole
    // samples.
    for (const Point& p : lit) EXPECT_NEAR(std::hypot(p.first - 80, p.second - 60), 20, 3);
    EXPECT_TRUE(brightened(sky, 4, 2 * noiseBound(sky)).empty());
}

TEST(Skygen_Distractor, StreakIsOneFrameLongAndItsDrawnBand) {
    skygen::Sky sky = smallSky();
    sky.streaks = {{3, 20.3, 20.7, 100.2, 90.1, 2, 12000}};
    // The streak is given by its two end points, but band wants an angle and a length. The
    // differences 79.9 and 69.4 give a length of about 105.8, and band turns the degrees back into
    // radians.
    const double angle = std::atan2(90.1 - 20.7, 100.2 - 20.3) * 180 / M_PI;
    EXPECT_EQ(brightened(sky, 3, 2000),
              band(kW, kH, 20.3, 20.7, angle, 0, std::hypot(79.9, 69.4), 2));
    EXPECT_TRUE(brightened(sky, 4, 2 * noiseBound(sky)).empty());
}

TEST(Skygen_Distractor, CloudBrightensTheWholeFrameOnceAndLeavesAsAWhole) {
    skygen::Sky sky = smallSky();
    sky.clouds = {{3, 2, 6000}};
    // Half the cloud's brightness as threshold: the count equals the size of the frame, so no
    // sample was left out.
    EXPECT_EQ(brightened(sky, 3, 3000).size(), static_cast<size_t>(kW * kH));
    EXPECT_TRUE(brightened(sky, 4, 2 * noiseBound(sky)).empty());  // it stays: no brightening
    EXPECT_TRUE(brightened(sky, 5, 2 * noiseBound(sky)).empty());  // it goes
    const Samples during = skygen::renderFrame(sky, 4), after = skygen::renderFrame(sky, 5);
    // A drop cannot be seen through brightened, so frames 4 and 5 are compared directly. ASSERT_LT
    // on each sample shows that the cloud leaves everywhere at once.
    for (size_t i = 0; i < after.size(); ++i) ASSERT_LT(after[i] + 3000, during[i]) << i;
}

// ---------------------------------------------------------------------------------------------
// Masks

TEST(Skygen_Mask, PngReadsBackWhiteInsideTheRectangles) {
    testutil::TempDir dir("skygen");
    // Each rectangle is x, y, width and height. The first covers columns 10 to 29 and rows 5 to
    // 12. The second would reach column 179 and row 139 and is cut at 159 and 119.
    const std::vector<skygen::Rect> white = {{10, 5, 20, 8}, {150, 100, 30, 40}};  // 2nd clipped
    ASSERT_TRUE(skygen::writeMaskPng(dir.file("m.png"), kW, kH, white));
    // IMREAD_UNCHANGED keeps the channels as stored. The default mode converts to three channels,
    // so the type check below would pass for a grey mask too. If reading fails the matrix is empty
    // and has another type, which stops the test before any sample is accessed.
    const cv::Mat mask = cv::imread(dir.file("m.png"), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(mask.type(), CV_8UC3);
    ASSERT_EQ(mask.cols, kW);
    ASSERT_EQ(mask.rows, kH);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const bool inside = (x >= 10 && x < 30 && y >= 5 && y < 13) || (x >= 150 && y >= 100);
            const cv::Vec3b v = mask.at<cv::Vec3b>(y, x);
            ASSERT_EQ(v, cv::Vec3b::all(inside ? 255 : 0)) << x << "," << y;
        }
    // The first failure is a folder that does not exist, the second an extension that names no
    // image format.
    EXPECT_FALSE(skygen::writeMaskPng(dir.file("missing/m.png"), kW, kH, white));
    EXPECT_FALSE(skygen::writeMaskPng(dir.file("m.unknown"), kW, kH, white));
}

// ---------------------------------------------------------------------------------------------
// Work directories, read by the real detector

namespace {

// Keeps the order of the lines and drops their line ends, so results can be compared by position.
std::vector<std::string> linesWith(const std::string& text, const std::string& part) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(part) != std::string::npos) lines.push_back(line);
    return lines;
}

// (recording file name, frame index) of every row of the detection log.
std::vector<std::pair<std::string, int>> detectedFrames(const std::string& dir) {
    std::vector<std::pair<std::string, int>> frames;
    std::istringstream in(testutil::readFile(dir + "/detect.csv"));
    std::string line;
    std::getline(in, line);  // titles
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::istringstream row(line);
        for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
        // Rows too short to hold the file name and frame index in cells 2 and 3 are passed over,
        // which also guards the accesses below.
        if (cells.size() < 4) continue;
        // Cuts the path down to its last part. Without a slash rfind returns npos, and npos + 1
        // wraps to 0, so the whole cell is kept.
        frames.push_back({cells[2].substr(cells[2].rfind('/') + 1), std::stoi(cells[3])});
    }
    return frames;
}

// Tests run side by side and oversubscribe the machine, where workers that spin while they
// wait slow every kernel call of a program many times over; waiting workers sleep instead.
const std::vector<std::string> kSleepingWorkers = {"OMP_WAIT_POLICY=passive"};

// Lists the frames in which the placed meteors are lit, in the form detectedFrames returns: a
// first frame of 10 and a duration of 3 give 10, 11 and 12. The lists are compared as vectors, so
// the scene must hold its meteors in the order in which the detector logs them.
std::vector<std::pair<std::string, int>> meteorFrames(const skygen::Scene& scene) {
    std::vector<std::pair<std::string, int>> frames;
    for (const skygen::PlacedMeteor& p : scene.meteors)
        for (int k = 0; k < p.meteor.frames; ++k)
            frames.push_back({p.recording, p.meteor.firstFrame + k});
    return frames;
}

}  // namespace

// Runs the three programs in the order a user would: the demo writes the recordings, the dark
// program turns the dark recording into dark.fts in the same directory, and the detector then
// works on that directory.
TEST(Skygen_Program, DemoGivesTheDetectorExactlyItsMeteors) {
    testutil::TempDir dir("skygen");
    const testutil::RunResult made =
        testutil::run(SKYGEN_BIN, {"demo", dir.path()}, kSleepingWorkers);
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.err, "");
    for (const char* f : {"a.ser", "b.ser", "c.ser", "dark-frames/dark.ser", "mask_det.png"})
        EXPECT_TRUE(testutil::exists(dir.file(f))) << f;
    const testutil::RunResult dark = testutil::run(
        METEORDARK_BIN, {"640", "480", dir.file("dark.fts"), dir.file("dark-frames/dark.ser")},
        kSleepingWorkers);
    ASSERT_EQ(dark.status, 0) << dark.out << dark.err;

    const testutil::RunResult found =
        testutil::run(METEORDETECT_BIN, {"640", "480", dir.path()}, kSleepingWorkers);
    ASSERT_EQ(found.status, 0) << found.err;
    const std::vector<std::string> reported = linesWith(found.out, "Meteor No.");
    const std::vector<std::string> placed = linesWith(made.out, "Meteor No.");
    // The counts are asserted before the loop because it uses one index for both lists.
    ASSERT_EQ(reported.size(), 6u) << found.out;
    ASSERT_EQ(placed.size(), 6u) << made.out;
    // rfind with position 0 is a test for a prefix. The generator's line must begin with two
    // spaces, then the detector's whole line, then a colon; the colon rules out a match on only
    // part of a longer entry.
    for (size_t i = 0; i < placed.size(); ++i)
        EXPECT_EQ(placed[i].rfind("  " + reported[i] + ":", 0), 0u) << placed[i];
    // The text is matched letter for letter as the detector prints it, spelling included.
    EXPECT_EQ(linesWith(found.out, "meteos detected."),
              std::vector<std::string>{"6 meteos detected."});

    // The program prints its scene but does not hand it over, so the demo is written once more in
    // this process to obtain it. A second directory keeps the files the detector has worked on
    // untouched, and the last check shows that both runs made the same recording.
    skygen::Scene scene;
    testutil::TempDir again("skygen");
    ASSERT_TRUE(skygen::writeDemo(again.path(), &scene));
    EXPECT_EQ(detectedFrames(dir.path()), meteorFrames(scene));  // every frame of each, no other
    EXPECT_EQ(testutil::readFile(again.file("a.ser")), testutil::readFile(dir.file("a.ser")));
}

// Unlike the demo, this night also holds distractors, so the comparison at the end requires the
// detector to find each meteor frame and to log nothing for the fourteen others.
TEST(Skygen_Program, NightGivesTheDetectorExactlyItsMeteors) {
    testutil::TempDir dir("skygen");
    skygen::NightOptions options;
    options.width = 800;
    options.height = 600;
    options.frames = 40;
    options.recordings = 2;
    options.meteors = 5;
    options.seed = 11;
    skygen::Scene scene;
    std::string error;
    ASSERT_TRUE(skygen::writeNight(dir.path(), options, &scene, &error)) << error;
    EXPECT_EQ(scene.files, (std::vector<std::string>{"night-001.ser", "night-002.ser", "dark.fts",
                                                     "mask_rec.png", "mask_det.png"}));
    ASSERT_EQ(scene.meteors.size(), 5u);
    EXPECT_EQ(scene.distractors.size(), 14u);  // seven kinds in each recording

    // The dark frame is the camera's: its hot pixels are those of every recording.
    skygen::Sky first;
    // Rebuilds the sky of the first recording from the same options, which gives an in-memory dark
    // frame to hold against the file.
    ASSERT_TRUE(skygen::nightRecording(options, 0, &first, nullptr));
    const std::vector<uint8_t> fits = testutil::readBytes(dir.file("dark.fts"));
    const Samples dark = skygen::darkFrame(first);
    // The samples start after one FITS header block of 2880 bytes. The file may be longer than
    // header and samples together, since FITS fills its data up to a multiple of 2880.
    ASSERT_GE(fits.size(), 2880 + dark.size() * 2);
    // FITS stores the high byte first, the opposite of the recordings, so le cannot be used here.
    for (size_t i = 0; i < dark.size(); ++i)
        ASSERT_EQ(fits[2880 + 2 * i] << 8 | fits[2881 + 2 * i], dark[i]) << i;

    const testutil::RunResult found =
        testutil::run(METEORDETECT_BIN, {"800", "600", dir.path()}, kSleepingWorkers);
    ASSERT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(detectedFrames(dir.path()), meteorFrames(scene)) << found.out;
}

TEST(Skygen_Program, SerWritesOneRecordingAsAsked) {
    testutil::TempDir dir("skygen");
    const testutil::RunResult made = testutil::run(
        SKYGEN_BIN, {"ser", dir.file("one.ser"), "--width", "640", "--height", "480", "--frames",
                     "12", "--meteors", "1", "--fps", "30", "--no-trailer"});
    ASSERT_EQ(made.status, 0) << made.err;
    // Without a trailer the length is 178 + 12 * 614400 = 7372978 bytes; twelve stamps would have
    // added 96.
    EXPECT_EQ(testutil::fileSize(dir.file("one.ser")), 178 + 12LL * 640 * 480 * 2);
    EXPECT_EQ(linesWith(made.out, "Meteor No.").size(), 1u) << made.out;
}

// The description lists a recording's meteors in the order the detector reports them, with
// the headings of its meteor table (0 along +x, 90 up the picture), whatever order they were
// placed in.
TEST(Skygen_Program, MeteorsAreListedAsTheDetectorReportsThem) {
    testutil::TempDir dir("skygen");
    const testutil::RunResult made =
        testutil::run(SKYGEN_BIN, {"ser", dir.file("one.ser"), "--width", "640", "--height", "480",
                                   "--frames", "60", "--meteors", "5"});
    ASSERT_EQ(made.status, 0) << made.err;
    const testutil::RunResult found =
        testutil::run(METEORDETECT_BIN, {"640", "480", dir.path()}, kSleepingWorkers);
    ASSERT_EQ(found.status, 0) << found.err;
    const std::vector<std::string> placed = linesWith(made.out, "Meteor No.");
    const std::vector<std::string> reported = linesWith(found.out, "Meteor No.");
    ASSERT_EQ(placed.size(), 5u) << made.out;
    ASSERT_EQ(reported.size(), 5u) << found.out;
    std::istringstream table(testutil::readFile(dir.file("meteors.csv")));
    std::string row;
    std::getline(table, row);  // titles
    std::set<double> headings;
    for (size_t i = 0; i < placed.size(); ++i) {
        // The same prefix test as for the demo, applied to entries at the same position, so a list
        // in another order fails.
        EXPECT_EQ(placed[i].rfind("  " + reported[i] + ":", 0), 0u) << placed[i];
        // The table has one row per meteor in the order of the report, so it is read in step with
        // the printed lines.
        ASSERT_TRUE(std::getline(table, row));
        std::vector<std::string> fields;
        std::istringstream cells(row);
        for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
        // The heading is taken from field 15, so at least 16 fields are needed.
        ASSERT_GE(fields.size(), 16u) << row;
        const size_t at = placed[i].find("heading ");
        ASSERT_NE(at, std::string::npos) << placed[i];
        // Skips the eight characters of the word and its space; stod then reads the number and
        // stops at the first character that does not belong to it.
        const double heading = std::stod(placed[i].substr(at + 8));
        // Headings wrap at 360, so 359.5 and 0.2 are close together. The plain difference is
        // 359.3, and remainder brings it to the nearest multiple of 360, giving -0.7, or 0.7 after
        // fabs.
        const double difference = std::fabs(std::remainder(heading - std::stod(fields[15]), 360));
        EXPECT_LE(difference, 1.0) << placed[i] << " against " << row;
        // Sorts the headings roughly by quarter turn: 100 gives 1 and 170 gives 2. Without several
        // directions in the scene, a mistake in the sign or zero point of the angle could go
        // unnoticed.
        headings.insert(std::round(heading / 90));
    }
    EXPECT_GE(headings.size(), 3u) << "meteors in several directions";
}

TEST(Skygen_Program, EveryFailureIsOneLineAndStatus1) {
    testutil::TempDir dir("skygen");
    const std::string d = dir.path();
    const std::string blocked = dir.file("blocked");  // its dark.fts is a folder
    // A folder already bears the name of the file to be written, so this night fails at the dark
    // frame although its options are valid.
    std::filesystem::create_directories(blocked + "/dark.fts");
    // The cases go from missing and surplus arguments, through values that cannot be parsed or are
    // out of range, to options that are well formed but cannot be satisfied, and finally to places
    // that cannot be written.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"sky"},
        {"demo"},
        {"demo", d, "extra"},
        {"demo", "/proc/no-such-place/demo"},
        {"night"},
        {"night", d, "--width", "wide"},
        {"night", d, "--width", "0"},
        {"night", d, "--frames"},
        {"night", d, "--seed", "-3"},
        {"night", d, "--colour", "red"},
        {"night", d, "--width", "320", "--height", "240"},
        {"night", d, "--frames", "4", "--width", "640", "--height", "480"},
        {"night", blocked, "--width", "640", "--height", "480", "--frames", "30", "--recordings",
         "1", "--no-masks"},
        {"ser"},
        {"ser", dir.file("x.ser"), "--fps", "0"},
        {"ser", dir.file("x.ser"), "--recordings", "2"},
        {"ser", dir.file("missing/x.ser"), "--width", "640", "--height", "480", "--frames", "8"},
    };
    for (const std::vector<std::string>& args : cases) {
        const testutil::RunResult r = testutil::run(SKYGEN_BIN, args);
        std::string shown;
        for (const std::string& a : args) shown += a + " ";
        EXPECT_EQ(r.status, 1) << shown;
        // Nothing may appear on standard output, even where the failure comes late, so a script
        // that reads the description does not mistake part of one for a result.
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_EQ(r.err.rfind("skygen: ", 0), 0u) << shown << ": " << r.err;
        // Exactly one line end: the message is complete and no second message or usage text
        // follows it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << shown << ": " << r.err;
    }
}
