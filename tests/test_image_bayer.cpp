// The colour balance of the Bayer orders other than RGGB: each keeps its blue sites and halves
// the other three, against the naive rule, on awkward sizes, with one worker and many.
#include <gtest/gtest.h>
#include <omp.h>

#include <iterator>
#include <random>
#include <vector>

#include "image.h"
#include "kernel_rows.h"
#include "testutil.h"

namespace {

using Sample = unsigned short;
using Frame = std::vector<Sample>;

// ---- colour balance of every Bayer order ----

struct Order {
    const char* name;
    int blueX, blueY;  // where the blue site of a 2x2 cell is
};
const Order orders[] = {{"GRBG", 0, 1}, {"GBRG", 1, 0}, {"BGGR", 0, 0}, {"RGGB", 1, 1}};

Frame balancedNaively(Frame f, int width, int height, const Order& o) {
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (x % 2 != o.blueX || y % 2 != o.blueY) f[static_cast<size_t>(y) * width + x] /= 2;
    return f;
}

TEST(Image_BayerBalance, EachOrderKeepsItsBlueSiteAndHalvesTheOthers) {
    // One 2x2 cell: the sample left alone is the blue one of the order.
    const Frame cell = {1000, 2000, 3000, 4000};
    const Frame expected[] = {{500, 1000, 3000, 2000},   // GRBG: blue at (0, 1)
                              {500, 2000, 1500, 2000},   // GBRG: blue at (1, 0)
                              {1000, 1000, 1500, 2000},  // BGGR: blue at (0, 0)
                              {500, 1000, 1500, 4000}};  // RGGB: blue at (1, 1)
    for (size_t i = 0; i < std::size(orders); ++i) {
        Frame f = cell;
        WBImageBlueAt(f.data(), 2, 2, orders[i].blueX, orders[i].blueY);
        EXPECT_EQ(f, expected[i]) << orders[i].name;
    }
}

TEST(Image_BayerBalance, MatchesTheNaiveRuleOnAwkwardSizesWithOneAndManyWorkers) {
    const std::pair<int, int> sizes[] = {{1, 1}, {2, 2},  {3, 3},  {7, 3},      {1, 9},
                                         {9, 1}, {17, 6}, {33, 5}, {1923, 1081}};
    for (const auto& [w, h] : sizes)
        for (const Order& o : orders) {
            const Frame f = testutil::anySamples(static_cast<size_t>(w) * h, w * 31 + h);
            Frame one = f, many = f;
            omp_set_num_threads(1);
            WBImageBlueAt(one.data(), w, h, o.blueX, o.blueY);
            omp_set_num_threads(16);
            WBImageBlueAt(many.data(), w, h, o.blueX, o.blueY);
            const Frame naive = balancedNaively(f, w, h, o);
            EXPECT_EQ(one, naive) << o.name << " " << w << "x" << h;
            EXPECT_EQ(many, naive) << o.name << " " << w << "x" << h;
        }
    omp_set_num_threads(omp_get_num_procs());
}

// The order with its blue site at (1, 1) is RGGB: the same frame as WBImageRG gives.
TEST(Image_BayerBalance, BlueAtOddColumnAndRowIsWBImageRG) {
    const Frame f = testutil::anySamples(37 * 11, 5);
    Frame a = f, b = f;
    WBImageRG(a.data(), 37, 11);
    WBImageBlueAt(b.data(), 37, 11, 1, 1);
    EXPECT_EQ(a, b);
}

TEST(Image_BayerBalance, VectorStepsGiveThePlainResult) {
    for (std::ptrdiff_t n = 0; n <= 40; ++n)
        for (const Order& o : orders)
            for (int y : {0, 1, 2, 3}) {
                const Frame row = testutil::anySamples(static_cast<size_t>(n), 7000 + n);
                Frame vector = row, plain = row;
                rows::wbRowBlueAt<lanes::Path::vector>(vector.data(), n, y, o.blueX, o.blueY);
                rows::wbRowBlueAt<lanes::Path::plain>(plain.data(), n, y, o.blueX, o.blueY);
                EXPECT_EQ(vector, plain) << o.name << " row " << y << " of " << n;
            }
}

}  // namespace
