// The threshold analysis kernels: BinzImage, CountImage, SDeviImage and MaxMinImage, against a
// sequential reference and on frames with known answers.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "image.h"

namespace {

using Sample = unsigned short;
using Frame = std::vector<Sample>;

// Filled either by analyse() from the kernels or by reference() from plain loops, so that
// expectSame() can compare the two field by field.
struct Results {
    float binz = 0, count = 0;
    double meanX = 0, meanY = 0, sdevX = 0, sdevY = 0;
    int minX = 0, minY = 0, maxX = 0, maxY = 0;
    Frame binarised;
};

// All four kernels on copies of the frame; CountImage, SDeviImage and MaxMinImage must leave
// their frame as it was.
Results analyse(const Frame& frame, int width, int height, Sample t) {
    Results r;
    Frame f = frame;
    // One copy serves all four kernels, so each comparison with the frame also shows that the next
    // kernel starts from the original samples. The checks are EXPECT, not ASSERT: after a failure
    // the remaining kernels still run, but on the changed frame.
    r.count = CountImage(f.data(), t, width, height);
    EXPECT_EQ(f, frame) << "CountImage changed the frame";
    SDeviImage(f.data(), t, width, height, &r.meanX, &r.meanY, &r.sdevX, &r.sdevY);
    EXPECT_EQ(f, frame) << "SDeviImage changed the frame";
    MaxMinImage(f.data(), t, width, height, &r.minX, &r.minY, &r.maxX, &r.maxY);
    EXPECT_EQ(f, frame) << "MaxMinImage changed the frame";
    // Has to come last, since it overwrites the samples in place and any kernel after it would
    // analyse the binarised frame.
    r.binz = BinzImage(f.data(), t, width, height);
    r.binarised = f;
    return r;
}

// One sequential pass after another, as plainly as it can be written.
Results reference(const Frame& f, int width, int height, Sample t) {
    Results r;
    r.binarised = f;
    std::int64_t n = 0, sumX = 0, sumY = 0;
    // The minima start one past the last column and row, the maxima at 0. With no sample above the
    // threshold they stay there, so an empty 9x4 result is the box 9, 4, 0, 0.
    r.minX = width, r.minY = height, r.maxX = 0, r.maxY = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            // Strictly above: a sample equal to the threshold counts as background, and at
            // threshold 65535 no sample can qualify.
            const bool above = f[i] > t;
            r.binarised[i] = above ? 65535 : 0;
            if (!above) continue;
            ++n, sumX += x, sumY += y;
            r.minX = std::min(r.minX, x), r.maxX = std::max(r.maxX, x);
            r.minY = std::min(r.minY, y), r.maxY = std::max(r.maxY, y);
        }
    r.binz = r.count = static_cast<float>(n) / static_cast<float>(width * height);
    // With no sample above, this is 0.0 / 0.0 and gives NaN, as do the other mean and both
    // spreads; only the fraction stays 0.
    r.meanX = static_cast<double>(sumX) / static_cast<double>(n);
    r.meanY = static_cast<double>(sumY) / static_cast<double>(n);
    // The squared distances need the final means, hence a second pass. The divisor is n, not n -
    // 1: for rows 1, 2 and 3 the mean is 2, yy is 1 + 0 + 1 = 2 and the spread is sqrt(2/3).
    double xx = 0, yy = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (f[static_cast<std::size_t>(y) * width + x] > t) {
                xx += (x - r.meanX) * (x - r.meanX);
                yy += (y - r.meanY) * (y - r.meanY);
            }
    r.sdevX = std::sqrt(xx / static_cast<double>(n));
    r.sdevY = std::sqrt(yy / static_cast<double>(n));
    return r;
}

// Equal, NaN matching NaN; the spreads up to the rounding of another order of addition.
void expectSame(const Results& got, const Results& want) {
    EXPECT_EQ(got.binarised, want.binarised);
    // The wanted value b decides: if it is NaN, only NaN matches. If only a is NaN, the comparison
    // is false and the check fails. The tolerance is relative to b, so a wanted 0 has to be met
    // exactly whatever the tolerance.
    auto same = [](double a, double b, double tolerance) {
        if (std::isnan(b)) return std::isnan(a);
        return std::fabs(a - b) <= tolerance * std::fabs(b);
    };
    EXPECT_TRUE(same(got.binz, want.binz, 0)) << got.binz << " vs " << want.binz;
    EXPECT_TRUE(same(got.count, want.count, 0)) << got.count << " vs " << want.count;
    // Means are compared exactly: the coordinate sums are whole numbers that a double holds
    // without loss here, so a single division is the only rounding.
    EXPECT_TRUE(same(got.meanX, want.meanX, 0)) << got.meanX << " vs " << want.meanX;
    EXPECT_TRUE(same(got.meanY, want.meanY, 0)) << got.meanY << " vs " << want.meanY;
    EXPECT_TRUE(same(got.sdevX, want.sdevX, 1e-12)) << got.sdevX << " vs " << want.sdevX;
    EXPECT_TRUE(same(got.sdevY, want.sdevY, 1e-12)) << got.sdevY << " vs " << want.sdevY;
    EXPECT_EQ(got.minX, want.minX);
    EXPECT_EQ(got.minY, want.minY);
    EXPECT_EQ(got.maxX, want.maxX);
    EXPECT_EQ(got.maxY, want.maxY);
}

struct Point {
    int x, y;
    Sample value;
};

// A frame filled with the background value, in which the listed points are then overwritten, with
// the results worked out by hand.
struct KnownFrame {
    const char* name;
    int width, height;
    Sample threshold, background;
    std::vector<Point> points;
    float fraction;
    double meanX, meanY, sdevX, sdevY;
    int minX, minY, maxX, maxY;
};

const double nan = std::nan("");

// For "all above" the columns 0 to 1919 occur equally often, so the mean is 1919 / 2 = 959.5 and
// the variance of N consecutive integers is (N * N - 1) / 12.
TEST(Image_Threshold, KnownFrames) {
    const KnownFrame frames[] = {
        {"one sample one above",
         32,
         9,
         1408,
         1408,
         {{13, 6, 1409}},
         1.0f / 288,
         13,
         6,
         0,
         0,
         13,
         6,
         13,
         6},
        {"two samples in a row",
         31,
         9,
         1408,
         0,
         {{10, 5, 2000}, {20, 5, 65535}},
         2.0f / 279,
         15,
         5,
         5,
         0,
         10,
         5,
         20,
         5},
        {"one sample at the origin",
         17,
         3,
         100,
         99,
         {{0, 0, 101}},
         1.0f / 51,
         0,
         0,
         0,
         0,
         0,
         0,
         0,
         0},
        {"one sample at the far corner",
         17,
         3,
         100,
         99,
         {{16, 2, 101}},
         1.0f / 51,
         16,
         2,
         0,
         0,
         16,
         2,
         16,
         2},
        {"all equal to the threshold", 9, 4, 500, 500, {}, 0, nan, nan, nan, nan, 9, 4, 0, 0},
        {"threshold 65535", 9, 4, 65535, 65535, {}, 0, nan, nan, nan, nan, 9, 4, 0, 0},
        {"a column of three",
         5,
         7,
         10,
         0,
         {{2, 1, 11}, {2, 2, 11}, {2, 3, 11}},
         3.0f / 35,
         2,
         2,
         0,
         std::sqrt(2.0 / 3),
         2,
         1,
         2,
         3},
        {"all above",
         1920,
         1080,
         0,
         1,
         {},
         1,
         959.5,
         539.5,
         std::sqrt((1920.0 * 1920 - 1) / 12),
         std::sqrt((1080.0 * 1080 - 1) / 12),
         0,
         0,
         1919,
         1079},
    };
    for (const auto& k : frames) {
        SCOPED_TRACE(k.name);
        Frame f(static_cast<std::size_t>(k.width) * k.height, k.background);
        for (const auto& p : k.points) f[static_cast<std::size_t>(p.y) * k.width + p.x] = p.value;
        // Only the binarised frame is kept from the reference; every number is replaced below by
        // the hand-made value, so these cases do not depend on the arithmetic in reference().
        Results want = reference(f, k.width, k.height, k.threshold);
        want.binz = want.count = k.fraction;
        want.meanX = k.meanX, want.meanY = k.meanY, want.sdevX = k.sdevX, want.sdevY = k.sdevY;
        want.minX = k.minX, want.minY = k.minY, want.maxX = k.maxX, want.maxY = k.maxY;
        expectSame(analyse(f, k.width, k.height, k.threshold), want);
    }
}

Frame randomFrame(std::size_t n, unsigned seed, Sample threshold) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> any(0, 65535);
    Frame f(n);
    for (auto& s : f) {
        const int r = any(rng);
        // a quarter at the threshold or just beside it, the rest anywhere
        if (r % 4 == 0) {
            // The offset is -1, 0 or 1: r = 8 gives 8 / 4 % 3 - 1 = 1. The cast wraps at the ends
            // of the range, so threshold 0 with -1 becomes 65535 and threshold 65535 with +1
            // becomes 0.
            s = static_cast<Sample>(threshold + (r / 4 % 3) - 1);
        } else {
            // A fresh draw, because r is never a multiple of 4 in this branch and using it would
            // leave those values out.
            s = static_cast<Sample>(any(rng));
        }
    }
    return f;
}

TEST(Image_Threshold, RandomFramesMatchTheSequentialReference) {
    struct Size {
        int width, height;
    };
    const Size sizes[] = {{1, 1}, {7, 3}, {1, 40}, {40, 1}, {8, 9}, {13, 17}, {1923, 1081}};
    for (const Size s : sizes)
        for (Sample t : {0, 1, 1408, 40000, 65534, 65535}) {
            SCOPED_TRACE(testing::Message() << s.width << "x" << s.height << " threshold " << t);
            // The seed depends on the threshold alone, so a failing case can be repeated on its
            // own.
            const Frame f = randomFrame(static_cast<std::size_t>(s.width) * s.height, t + 1, t);
            expectSame(analyse(f, s.width, s.height, t), reference(f, s.width, s.height, t));
        }
}

// Below 65535 the binarised frame has the same samples above the threshold as the original.
TEST(Image_Threshold, AnalysisAfterBinzIsTheSameAsBefore) {
    const int w = 211, h = 37;
    // 65534 is the highest threshold that the binarised value 65535 still exceeds.
    for (Sample t : {0, 1408, 65534}) {
        const Frame f = randomFrame(static_cast<std::size_t>(w) * h, 99, t);
        const Results before = analyse(f, w, h, t);
        Results after = analyse(before.binarised, w, h, t);
        // Leaves only the numeric results to be compared.
        after.binarised = before.binarised;
        expectSame(after, before);
    }
}

// Totals past the signed 32-bit range: a row of 100000 samples all above has a column sum of
// 4999950000, a column of 100000 the same row sum.
TEST(Image_Threshold, TotalsBeyondThirtyTwoBitsAreExact) {
    const int n = 100000;
    // Converted to double before multiplying, as 100000 * 100000 does not fit in an int.
    const double spread = std::sqrt((static_cast<double>(n) * n - 1) / 12);
    Frame f(n, 1000);
    double mx, my, sx, sy;
    SDeviImage(f.data(), 999, n, 1, &mx, &my, &sx, &sy);
    EXPECT_EQ(mx, 49999.5);
    EXPECT_EQ(my, 0.0);
    EXPECT_NEAR(sx, spread, 1e-9 * spread);
    EXPECT_EQ(sy, 0.0);
    // The same buffer read as a single column, which moves the large total from the columns to the
    // rows.
    SDeviImage(f.data(), 999, 1, n, &mx, &my, &sx, &sy);
    EXPECT_EQ(mx, 0.0);
    EXPECT_EQ(my, 49999.5);
    EXPECT_EQ(sx, 0.0);
    EXPECT_NEAR(sy, spread, 1e-9 * spread);
}

// Without a sample the count is 0 and the fraction is 0 divided by the signed 32-bit product
// width x height: NaN for a product of 0, else a zero with the product's sign. Nothing is read
// or written: the frame pointer is null.
TEST(Image_Threshold, EmptyFramesGiveTheQuotientOfNoCount) {
    enum Quotient { kNaN, kMinusZero, kPlusZero };
    const struct {
        int w, h;
        Quotient q;
    } cases[] = {
        {0, 0, kNaN},
        {0, 5, kNaN},
        {5, 0, kNaN},
        {-3, 0, kNaN},
        {0, -3, kNaN},
        {-1, 5, kMinusZero},
        {5, -1, kMinusZero},
        {-1, INT_MAX, kMinusZero},
        {-2, -2, kPlusZero},
        {-1, -1, kPlusZero},
        {INT_MIN, INT_MIN, kNaN},      // 2^62 keeps no low 32 bits: a product of 0
        {-65536, 65536, kNaN},         // -2^32, the same
        {INT_MIN, -1, kMinusZero},     // 2^31 wraps to INT_MIN
        {-65536, -32768, kMinusZero},  // likewise
        {-65535, -65537, kMinusZero},  // 2^32 - 1 wraps to -1
        {-3, -715827883, kMinusZero},  // 2147483649 wraps to -2147483647
        {-46341, -46340, kPlusZero},   // 2147441940, still in range
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
        for (float f : {BinzImage(nullptr, 10, c.w, c.h), CountImage(nullptr, 10, c.w, c.h)}) {
            // NaN is handled apart because it compares unequal to everything, itself included.
            if (c.q == kNaN) {
                EXPECT_TRUE(std::isnan(f)) << f;
            } else {
                EXPECT_EQ(f, 0.0f);
                // -0.0f == 0.0f holds, so the check above accepts either zero and only the sign
                // bit tells them apart.
                EXPECT_EQ(std::signbit(f), c.q == kMinusZero) << f;
            }
        }
    }
}

// Nothing is read: the frame pointer is null.
TEST(Image_Threshold, EmptyFramesGiveTheEmptyResults) {
    for (const auto& [w, h] : {std::pair{0, 0}, {0, 5}, {5, 0}, {-1, 5}, {5, -1}, {-2, -2}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        // Starting from ordinary numbers shows that the kernel really stores NaN in all four
        // outputs.
        double r[4] = {1, 2, 3, 4};
        SDeviImage(nullptr, 10, w, h, &r[0], &r[1], &r[2], &r[3]);
        for (double v : r) EXPECT_TRUE(std::isnan(v));
        // -7 is none of the expected values, so an output left unwritten would be noticed.
        int box[4] = {-7, -7, -7, -7};
        MaxMinImage(nullptr, 10, w, h, &box[0], &box[1], &box[2], &box[3]);
        // The minima are the width and height as passed, not clamped: -2 x -2 gives -2, -2, 0, 0.
        EXPECT_EQ(box[0], w);
        EXPECT_EQ(box[1], h);
        EXPECT_EQ(box[2], 0);
        EXPECT_EQ(box[3], 0);
    }
}

}  // namespace
