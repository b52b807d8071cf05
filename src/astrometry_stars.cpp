// Stars: the image smoothed a little (it blurs a colour mosaic's pattern into its spots), the
// background taken as the median of coarse blocks, the noise as the median absolute deviation,
// then every connected spot five deviations above the background, weighted by its excess.
#include "astrometry_stars.h"

#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

namespace {

constexpr double kSigmas = 5.0;
constexpr int kBackgroundBlock = 32;
constexpr int kLargestSpot = 600;  // samples; larger lit areas are no stars

cv::Mat backgroundOf(const cv::Mat& image) {
    const cv::Size coarse(std::max(1, image.cols / kBackgroundBlock),
                          std::max(1, image.rows / kBackgroundBlock));
    cv::Mat small, median, full;
    cv::resize(image, small, coarse, 0, 0, cv::INTER_AREA);
    cv::medianBlur(small, median, 5);
    cv::resize(median, full, image.size(), 0, 0, cv::INTER_LINEAR);
    return full;
}

// The deviation of the noise from the median absolute deviation of a sample of the residual.
double noiseOf(const cv::Mat& residual, const cv::Mat& usable) {
    std::vector<float> values;
    const int step = std::max(1, static_cast<int>(std::sqrt(residual.total() / 40000.0)));
    for (int y = 0; y < residual.rows; y += step)
        for (int x = 0; x < residual.cols; x += step)
            if (usable.at<unsigned char>(y, x))
                values.push_back(std::fabs(residual.at<float>(y, x)));
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return 1.4826 * values[values.size() / 2];
}

}  // namespace

std::vector<ImageStar> extractStars(const cv::Mat& image, size_t count) {
    std::vector<ImageStar> stars;
    if (image.empty() || image.type() != CV_32FC1) return stars;
    cv::Mat smooth;
    cv::GaussianBlur(image, smooth, cv::Size(5, 5), 1.0);
    cv::Mat masked = image == 0.0f;
    cv::dilate(masked, masked, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(13, 13)));
    const cv::Mat usable = masked == 0;
    const cv::Mat residual = smooth - backgroundOf(smooth);
    const double noise = noiseOf(residual, usable);
    if (!(noise > 0)) return stars;
    cv::Mat lit = (residual > kSigmas * noise) & usable;
    cv::Mat labels, stats, centres;
    const int n = cv::connectedComponentsWithStats(lit, labels, stats, centres, 8, CV_32S);
    std::vector<ImageStar> sums(static_cast<size_t>(n));
    for (int y = 0; y < labels.rows; ++y) {
        const int* row = labels.ptr<int>(y);
        const float* r = residual.ptr<float>(y);
        for (int x = 0; x < labels.cols; ++x) {
            if (row[x] == 0) continue;
            ImageStar& s = sums[static_cast<size_t>(row[x])];
            s.x += r[x] * x;
            s.y += r[x] * y;
            s.flux += r[x];
        }
    }
    for (int i = 1; i < n; ++i) {
        const int area = stats.at<int>(i, cv::CC_STAT_AREA);
        const ImageStar& s = sums[static_cast<size_t>(i)];
        if (area < 2 || area > kLargestSpot || !(s.flux > 0)) continue;
        stars.push_back({s.x / s.flux, s.y / s.flux, s.flux});
    }
    std::sort(stars.begin(), stars.end(),
              [](const ImageStar& a, const ImageStar& b) { return a.flux > b.flux; });
    if (stars.size() > count) stars.resize(count);
    return stars;
}
