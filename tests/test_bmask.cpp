// bmask: the mask picture applied to a frame, read through the mask's row step and element size.
#include <gtest/gtest.h>
#include <omp.h>

#include <opencv2/core.hpp>
#include <random>
#include <vector>

#include "main.h"

namespace {

using Sample = unsigned short;
using Frame = std::vector<Sample>;

Frame anySamples(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> any(1, 65535);  // never 0, so every clearing shows
    Frame f(n);
    for (auto& s : f) s = static_cast<Sample>(any(rng));
    return f;
}

// The frame with every sample cleared whose mask element has a first byte other than 0.
Frame masked(Frame f, const cv::Mat& mask) {
    for (int y = 0; y < mask.rows; ++y)
        for (int x = 0; x < mask.cols; ++x)
            if (mask.ptr<unsigned char>(y)[x * mask.elemSize()] != 0)
                f[static_cast<std::size_t>(y) * mask.cols + x] = 0;
    return f;
}

cv::Mat randomMask(int rows, int cols, unsigned seed) {
    cv::Mat mask(rows, cols, CV_8UC1);
    std::mt19937 rng(seed);
    const unsigned char values[] = {0, 0, 0, 1, 255, 128};
    std::uniform_int_distribution<int> pick(0, 5);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) mask.at<unsigned char>(y, x) = values[pick(rng)];
    return mask;
}

TEST(Main_Bmask, AllZeroMaskLeavesTheFrame) {
    const Frame f = anySamples(31 * 7, 1);
    Frame got = f;
    bmask(cv::Mat::zeros(7, 31, CV_8UC1), got.data());
    EXPECT_EQ(got, f);
}

TEST(Main_Bmask, AnyNonZeroValueClears) {
    for (int value : {1, 128, 255}) {
        Frame f = anySamples(13 * 4, 2);
        bmask(cv::Mat(4, 13, CV_8UC1, cv::Scalar(value)), f.data());
        EXPECT_EQ(f, Frame(13 * 4, 0)) << "mask value " << value;
    }
}

TEST(Main_Bmask, RandomMasksMatchThePerSampleRule) {
    for (const auto& [rows, cols] : {std::pair{1, 1}, {3, 17}, {17, 3}, {1081, 1923}}) {
        const cv::Mat mask = randomMask(rows, cols, rows + cols);
        const Frame f = anySamples(static_cast<std::size_t>(rows) * cols, rows);
        Frame got = f;
        bmask(mask, got.data());
        EXPECT_EQ(got, masked(f, mask)) << rows << "x" << cols;
    }
}

TEST(Main_Bmask, EmptyMaskChangesNothing) {
    const Frame f = anySamples(16, 3);
    Frame got = f;
    bmask(cv::Mat(), got.data());
    bmask(cv::Mat(0, 4, CV_8UC1), got.data());
    EXPECT_EQ(got, f);
    bmask(cv::Mat(), nullptr);  // nothing is written, so no frame is needed
}

// A view of a bigger matrix: the bytes between the end of one mask row and the start of the
// next belong to the bigger matrix and are all set, yet must not clear anything.
TEST(Main_Bmask, ViewWithALongerRowStepReadsOnlyItsOwnColumns) {
    cv::Mat big(20, 60, CV_8UC1, cv::Scalar(255));
    const cv::Rect roi(5, 3, 37, 7);  // two groups of 16 and a tail of 5 per row
    randomMask(roi.height, roi.width, 4).copyTo(big(roi));
    const cv::Mat view = big(roi);
    ASSERT_GT(view.step[0], static_cast<std::size_t>(view.cols));
    const Frame f = anySamples(37 * 7, 5);
    Frame got = f;
    bmask(view, got.data());
    EXPECT_EQ(got, masked(f, view.clone()));
}

TEST(Main_Bmask, SeveralChannelsTestOnlyTheFirst) {
    cv::Mat mask(6, 11, CV_8UC3, cv::Scalar(0, 255, 255));
    mask.at<cv::Vec3b>(2, 3) = cv::Vec3b(1, 0, 0);
    mask.at<cv::Vec3b>(5, 10) = cv::Vec3b(255, 255, 255);
    const Frame f = anySamples(6 * 11, 6);
    Frame got = f;
    bmask(mask, got.data());
    Frame expected = f;
    expected[2 * 11 + 3] = 0;
    expected[5 * 11 + 10] = 0;
    EXPECT_EQ(got, expected);
}

TEST(Main_Bmask, SameFrameForOneAndSixteenWorkers) {
    const cv::Mat mask = randomMask(35, 129, 7);
    const Frame f = anySamples(35 * 129, 8);
    const int saved = omp_get_max_threads();
    Frame one = f, sixteen = f;
    omp_set_num_threads(1);
    bmask(mask, one.data());
    omp_set_num_threads(16);
    bmask(mask, sixteen.data());
    omp_set_num_threads(saved);
    EXPECT_EQ(one, sixteen);
    EXPECT_EQ(one, masked(f, mask));
}

}  // namespace
