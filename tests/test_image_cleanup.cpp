// The frame clean-up kernels of the image module: the colour balance WBImageRG and the noise
// removal NRImage.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "image.h"
#include "testutil.h"

namespace {

using Sample = unsigned short;
using Frame = std::vector<Sample>;

struct Size {
    int width, height;
};

const Size sizes[] = {{1, 1}, {2, 2},  {3, 3},   {7, 3},  {1, 9},      {9, 1},
                      {4, 5}, {17, 6}, {16, 16}, {33, 4}, {1923, 1081}};

Frame randomFrame(std::size_t n, unsigned seed, const std::vector<Sample>& values) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> pick(0, values.size() - 1);
    Frame f(n);
    for (auto& s : f) s = values[pick(rng)];
    return f;
}

// ---- WBImageRG ----

Frame whiteBalanced(Frame f, int width, int height) {
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            Sample& s = f[static_cast<std::size_t>(y) * width + x];
            if (!(x % 2 == 1 && y % 2 == 1)) s = s / 2;
        }
    return f;
}

TEST(Image_Cleanup, WhiteBalanceKnownAnswers) {
    Frame f = {1000, 1001, 1002, 1003};
    WBImageRG(f.data(), 2, 2);
    EXPECT_EQ(f, (Frame{500, 500, 501, 1003}));

    Frame edges = {65535, 1, 65535, 1, 65535, 1};  // 2 rows of 3: (1, 1) stays
    WBImageRG(edges.data(), 3, 2);
    EXPECT_EQ(edges, (Frame{32767, 0, 32767, 0, 65535, 0}));

    // The parity is that of the column and row, not of the buffer index: with 3 columns,
    // index 3 is (0, 1) and halved, index 4 is (1, 1) and stays.
    Frame odd(9, 101);
    WBImageRG(odd.data(), 3, 3);
    EXPECT_EQ(odd, (Frame{50, 50, 50, 50, 101, 50, 50, 50, 50}));

    // Twice quarters the halved sites, rounding down at each call.
    Frame twice(8 * 4, 7);
    WBImageRG(twice.data(), 8, 4);
    WBImageRG(twice.data(), 8, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x)
            EXPECT_EQ(twice[y * 8 + x], x % 2 && y % 2 ? 7 : 1) << x << "," << y;
}

TEST(Image_Cleanup, WhiteBalanceMatchesThePerSampleRule) {
    for (const Size s : sizes) {
        const Frame f = testutil::anySamples(static_cast<std::size_t>(s.width) * s.height, s.width);
        Frame got = f;
        WBImageRG(got.data(), s.width, s.height);
        EXPECT_EQ(got, whiteBalanced(f, s.width, s.height)) << s.width << "x" << s.height;
    }
}

// ---- NRImage ----

// Every test reads the frame as it was before the pass; results go into a copy.
Frame noiseRemoved(const Frame& f, int width, int height, Sample t) {
    Frame out = f;
    auto at = [&](int x, int y) { return f[static_cast<std::size_t>(y) * width + x]; };
    for (int y = 1; y + 1 < height; ++y)
        for (int x = 1; x + 1 < width; ++x)
            if (at(x, y) > t && at(x - 1, y) < t && at(x + 1, y) < t && at(x, y - 1) < t &&
                at(x, y + 1) < t)
                out[static_cast<std::size_t>(y) * width + x] = at(x - 1, y);
    return out;
}

// A small picture: rows of text, one character per sample: '.' is 0, 'b' is 50 (below),
// 't' the threshold itself, 'X' 101 and 'Y' 65535 (above), digits their own value.
Frame picture(const std::vector<std::string>& rows) {
    Frame f;
    for (const auto& row : rows)
        for (char c : row) {
            switch (c) {
                case '.':
                    f.push_back(0);
                    break;
                case 'b':
                    f.push_back(50);
                    break;
                case 't':
                    f.push_back(100);
                    break;
                case 'X':
                    f.push_back(101);
                    break;
                case 'Y':
                    f.push_back(65535);
                    break;
                default:
                    f.push_back(static_cast<Sample>(c - '0'));
            }
        }
    return f;
}

struct NoiseCase {
    const char* name;
    std::vector<std::string> before;
    std::vector<std::string> after;
};

TEST(Image_Cleanup, NoiseRemovalKnownAnswers) {
    const NoiseCase cases[] = {
        {"isolated centre", {"...", ".X.", "..."}, {"...", "...", "..."}},
        {"takes its left neighbour", {"...", "7X.", "..."}, {"...", "77.", "..."}},
        {"above by far", {"b9b", "bYb", "bbb"}, {"b9b", "bbb", "bbb"}},
        {"centre at the threshold", {"...", ".t.", "..."}, {"...", ".t.", "..."}},
        {"left at the threshold", {"...", "tX.", "..."}, {"...", "tX.", "..."}},
        {"right at the threshold", {"...", ".Xt", "..."}, {"...", ".Xt", "..."}},
        {"upper at the threshold", {".t.", ".X.", "..."}, {".t.", ".X.", "..."}},
        {"lower at the threshold", {"...", ".X.", ".t."}, {"...", ".X.", ".t."}},
        {"bright diagonals", {"X.X", ".X.", "X.X"}, {"X.X", "...", "X.X"}},
        {"two side by side", {"....", ".XX.", "...."}, {"....", ".XX.", "...."}},
        {"two one above the other", {"...", ".X.", ".X.", "..."}, {"...", ".X.", ".X.", "..."}},
        {"border samples stay",
         {"X.X.X", ".....", "X...X", ".....", "X.X.X"},
         {"X.X.X", ".....", "X...X", ".....", "X.X.X"}},
        {"isolated ones among others",
         {".....", ".X.XX", "..X..", ".X3X.", "....."},
         {".....", "...XX", ".....", "..33.", "....."}},
    };
    for (const auto& c : cases) {
        const int width = static_cast<int>(c.before[0].size());
        const int height = static_cast<int>(c.before.size());
        Frame f = picture(c.before);
        NRImage(f.data(), 100, width, height);
        EXPECT_EQ(f, picture(c.after)) << c.name;
    }
}

TEST(Image_Cleanup, NoiseRemovalLeavesNarrowFramesAlone) {
    for (const Size s : {Size{2, 5}, Size{5, 2}, Size{1, 1}, Size{0, 4}, Size{-3, 4}}) {
        Frame f = picture({"X.X.X", ".X.X.", "X.X.X", ".X.X.", "X.X.X"});
        const Frame before = f;
        NRImage(f.data(), 100, s.width, s.height);
        EXPECT_EQ(f, before) << s.width << "x" << s.height;
    }
}

// Frames crowded with samples at, just below and just above the threshold, so that isolated
// samples, clusters and ties meet at every position of the row steps.
TEST(Image_Cleanup, NoiseRemovalInPlaceEqualsAPassOverTheOriginal) {
    const Sample t = 1408;
    const std::vector<Sample> crowded = {0, 0, 0, 0, 0, 1407, 1407, 1408, 1409, 65535};
    const std::vector<Sample> sparse = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1409, 3000};
    for (const Size s : sizes)
        for (const auto* values : {&crowded, &sparse}) {
            const Frame f =
                randomFrame(static_cast<std::size_t>(s.width) * s.height, s.height, *values);
            Frame got = f;
            NRImage(got.data(), t, s.width, s.height);
            EXPECT_EQ(got, noiseRemoved(f, s.width, s.height, t)) << s.width << "x" << s.height;
        }
}

TEST(Image_Cleanup, NoiseRemovalAtTheExtremeThresholds) {
    const Frame f = testutil::anySamples(64 * 9, 5);
    for (Sample t : {0, 1, 65534, 65535}) {
        Frame got = f;
        NRImage(got.data(), t, 64, 9);
        EXPECT_EQ(got, noiseRemoved(f, 64, 9, t)) << "threshold " << t;
    }
}

}  // namespace
