// The star finder on pictures whose spots are known: where each is found, which are left out
// next to masked samples, and the same answer whatever was searched before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/core.hpp>
#include <vector>

#include "astrometry_stars.h"

namespace {

struct Spot {
    double x, y, flux;
};

// A sky of `width` x `height` at level 1000 with a faint ripple and mild noise, the spots as
// Gaussian discs (sigma 1.2 samples), and the rectangle `masked` set to 0.
cv::Mat pictureOf(int width, int height, const std::vector<Spot>& spots, cv::Rect masked = {}) {
    cv::Mat image(height, width, CV_32F);
    cv::RNG noise(7);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.at<float>(y, x) = static_cast<float>(
                1000 + 20 * std::sin(x * 0.01) + 10 * std::cos(y * 0.02) + noise.gaussian(2.0));
    const double s = 1.2;
    for (const Spot& p : spots)
        for (int y = std::max(0, static_cast<int>(p.y) - 6);
             y <= std::min(height - 1, static_cast<int>(p.y) + 6); ++y)
            for (int x = std::max(0, static_cast<int>(p.x) - 6);
                 x <= std::min(width - 1, static_cast<int>(p.x) + 6); ++x) {
                const double r2 = (x - p.x) * (x - p.x) + (y - p.y) * (y - p.y);
                image.at<float>(y, x) +=
                    static_cast<float>(p.flux / (2 * M_PI * s * s) * std::exp(-r2 / (2 * s * s)));
            }
    image(masked & cv::Rect(0, 0, width, height)).setTo(0);
    return image;
}

// The spots of a picture, one to a cell of 30 x 30 samples away from the border (every other
// cell, in a scrambled order, at an offset of its own), fluxes all different.
std::vector<Spot> spotsFor(int width, int height, int count) {
    std::vector<Spot> spots;
    const int columns = (width - 10) / 30, rows = (height - 10) / 30;
    for (int i = 0; i < count && i < columns * rows; ++i) {
        const int cell = (i * 7) % (columns * rows);
        const double dx = 0.37 * (i % 5) - 0.6, dy = 0.29 * (i % 4) - 0.5;
        spots.push_back({20.0 + 30 * (cell % columns) + dx, 20.0 + 30 * (cell / columns) + dy,
                         3000.0 + 517.0 * i});
    }
    return spots;
}

const Spot* nearest(const std::vector<Spot>& spots, const ImageStar& s) {
    const Spot* best = nullptr;
    double bestD = 1e30;
    for (const Spot& p : spots) {
        const double d = std::hypot(p.x - s.x, p.y - s.y);
        if (d < bestD) bestD = d, best = &p;
    }
    return best;
}

// Samples from (x, y) to the masked rectangle; far when nothing is masked.
double fromMask(const cv::Rect& masked, double x, double y) {
    if (masked.empty()) return 1e9;
    const double dx = std::max({masked.x - x, 0.0, x - (masked.x + masked.width - 1)});
    const double dy = std::max({masked.y - y, 0.0, y - (masked.y + masked.height - 1)});
    return std::hypot(dx, dy);
}

bool sameStars(const std::vector<ImageStar>& a, const std::vector<ImageStar>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].x != b[i].x || a[i].y != b[i].y || a[i].flux != b[i].flux) return false;
    return true;
}

TEST(Astrometry_Stars, EachSpotFoundAtItsCentreBrightestFirstNoneBesideTheMask) {
    struct Case {
        int width, height, spots;
        cv::Rect masked;  // empty: nothing masked
    };
    const Case cases[] = {
        {301, 187, 9, {}},
        {97, 389, 7, {}},
        {301, 187, 9, {150, 0, 40, 187}},  // a band across the picture
        {97, 389, 7, {0, 300, 97, 89}},    // the foot of a tall picture
    };
    for (const Case& c : cases) {
        const std::vector<Spot> spots = spotsFor(c.width, c.height, c.spots);
        const std::vector<ImageStar> found =
            extractStars(pictureOf(c.width, c.height, spots, c.masked), 100);
        // Every spot well clear of the mask is found where it is, with its light; none is
        // found on the mask or within the margin around it.
        size_t clear = 0;
        for (const Spot& p : spots) {
            if (fromMask(c.masked, p.x, p.y) <= 12) continue;
            ++clear;
            bool seen = false;
            for (const ImageStar& s : found)
                if (std::hypot(p.x - s.x, p.y - s.y) < 0.1 &&
                    std::fabs(s.flux - p.flux) < 0.3 * p.flux)
                    seen = true;
            EXPECT_TRUE(seen) << c.width << " x " << c.height << ": spot at " << p.x << ", " << p.y;
        }
        EXPECT_GE(found.size(), clear);
        for (size_t i = 0; i < found.size(); ++i) {
            EXPECT_GT(fromMask(c.masked, found[i].x, found[i].y), 6.0);
            EXPECT_LT(std::hypot(nearest(spots, found[i])->x - found[i].x,
                                 nearest(spots, found[i])->y - found[i].y),
                      0.5);
            if (i > 0) {
                EXPECT_GE(found[i - 1].flux, found[i].flux);
            }
        }
        const std::vector<ImageStar> three =
            extractStars(pictureOf(c.width, c.height, spots, c.masked), 3);
        ASSERT_EQ(three.size(), std::min<size_t>(3, found.size()));
        for (size_t i = 0; i < three.size(); ++i) EXPECT_EQ(three[i].flux, found[i].flux);
    }
}

TEST(Astrometry_Stars, TheSameAnswerWhateverWasSearchedBefore) {
    const cv::Mat plain = pictureOf(301, 187, spotsFor(301, 187, 9));
    const cv::Mat masked = pictureOf(97, 389, spotsFor(97, 389, 7), {0, 300, 97, 89});
    const cv::Mat large = pictureOf(640, 360, spotsFor(640, 360, 20));
    const std::vector<ImageStar> first = extractStars(plain, 100);
    const std::vector<ImageStar> maskedFirst = extractStars(masked, 100);
    EXPECT_TRUE(sameStars(extractStars(large, 100), extractStars(large, 100)));
    EXPECT_TRUE(sameStars(extractStars(plain, 100), first));
    EXPECT_TRUE(sameStars(extractStars(masked, 100), maskedFirst));
    EXPECT_TRUE(sameStars(extractStars(plain, 100), first));
    EXPECT_TRUE(extractStars(cv::Mat::zeros(50, 60, CV_32F), 100).empty());
    EXPECT_TRUE(sameStars(extractStars(plain, 100), first));
}

TEST(Astrometry_Stars, PicturesOfOneSizeWithOtherMasksInTurnEachKeepTheirOwn) {
    // One size, the mask moved, grown over a spot, gone, and back: each answer is the one the
    // picture gives on its own.
    const std::vector<Spot> spots = spotsFor(301, 187, 9);
    const cv::Rect masks[] = {{150, 0, 40, 187}, {0, 0, 40, 187}, {0, 0, 46, 187}, {},
                              {150, 0, 40, 187}, {0, 0, 46, 187}};
    std::vector<std::vector<ImageStar>> alone;
    for (const cv::Rect& m : masks) {
        // each alone, after a picture of another size
        extractStars(pictureOf(97, 389, spotsFor(97, 389, 7), {0, 300, 97, 89}), 100);
        alone.push_back(extractStars(pictureOf(301, 187, spots, m), 100));
    }
    EXPECT_FALSE(sameStars(alone[1], alone[2]));
    for (int round = 0; round < 2; ++round)
        for (size_t i = 0; i < alone.size(); ++i)
            EXPECT_TRUE(
                sameStars(extractStars(pictureOf(301, 187, spots, masks[i]), 100), alone[i]))
                << "mask " << i << ", round " << round;
}

// Lit shapes whose rows join only further down: a U and a comb of three teeth (their parts
// seen first as separate runs), a cap on two legs (one run above two), two blobs 7 samples apart, a
// shape cut by the picture's left and bottom edges, a lone lit sample and a patch larger than any
// star.
TEST(Astrometry_Stars, ShapesJoinedFurtherDownAreOneSpotAndNeighboursStayApart) {
    cv::Mat image(120, 200, CV_32F);
    cv::RNG noise(11);
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x)
            image.at<float>(y, x) = static_cast<float>(1000 + noise.gaussian(2.0));
    const auto lift = [&](int x, int y, int w, int h, float by) {
        image(cv::Rect(x, y, w, h) & cv::Rect(0, 0, image.cols, image.rows)) += by;
    };
    struct Shape {
        double x;  // the centre column of its light (the shapes are symmetric about it)
        bool found;
    };
    // U: arms at 10-11 and 20-21, rows 10-21, joined by rows 22-23; centre column 15.5.
    lift(10, 10, 2, 12, 400), lift(20, 10, 2, 12, 400), lift(10, 22, 12, 2, 400);
    // Comb: teeth at 36, 48, 60 (2 wide), rows 10-21, joined by rows 22-23 from 36 to 61.
    for (int t : {36, 48, 60}) lift(t, 10, 2, 12, 500);
    lift(36, 22, 26, 2, 500);
    // Two blobs, 3 x 3 at 80-82 and 90-92: apart even when smoothed.
    lift(80, 12, 3, 3, 600), lift(90, 12, 3, 3, 700);
    // Cap: rows 10-11 from 106 to 127 on legs at 106-107 and 126-127 down to row 23.
    lift(106, 10, 22, 2, 450), lift(106, 12, 2, 12, 450), lift(126, 12, 2, 12, 450);
    // At the left and bottom edges: a 6 x 6 square cut to 3 x 3.
    lift(-3, 117, 6, 6, 800);
    // A lone sample (smoothed to a spot of its own all the same, of a few samples) and a patch
    // of 40 x 30 samples, which no star is.
    lift(150, 60, 1, 1, 3000);
    lift(100, 60, 40, 30, 400);
    const std::vector<Shape> shapes = {{15.5, true},  {48.5, true}, {81, true},  {91, true},
                                       {116.5, true}, {1, true},    {150, true}, {119.5, false}};
    const std::vector<ImageStar> found = extractStars(image, 100);
    for (const Shape& shape : shapes) {
        size_t near = 0;
        for (const ImageStar& s : found)
            if (std::fabs(s.x - shape.x) < (shape.x < 5 ? 1.5 : 0.2)) ++near;
        EXPECT_EQ(near, shape.found ? 1u : 0u) << "shape at column " << shape.x;
    }
    EXPECT_EQ(found.size(), 7u);
}

}  // namespace
