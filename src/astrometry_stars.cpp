// Stars: the image smoothed a little (it blurs a colour mosaic's pattern into its spots), the
// background taken as the median of coarse blocks, the noise as the median absolute deviation,
// then every connected spot five deviations above the background, weighted by its excess.
#include "astrometry_stars.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <opencv2/imgproc.hpp>

namespace {

constexpr double kSigmas = 5.0;
constexpr int kBackgroundBlock = 32;
constexpr int kLargestSpot = 600;  // samples; larger lit areas are no stars

// The images of a search, kept from one sky image to the next: a recording's sky image has the
// size of the one before, and fresh images of that size would cost the system more in pages
// handed over and taken back than the search itself.
struct Workspace {
    std::mutex busy;
    cv::Mat smooth, masked, usable, small, median, residual, lit, labels;
};
Workspace workspace;

// The smooth background, subtracted: into `residual`.
void subtractBackground(const cv::Mat& smooth, Workspace& w) {
    const cv::Size coarse(std::max(1, smooth.cols / kBackgroundBlock),
                          std::max(1, smooth.rows / kBackgroundBlock));
    cv::resize(smooth, w.small, coarse, 0, 0, cv::INTER_AREA);
    cv::medianBlur(w.small, w.median, 5);
    cv::resize(w.median, w.residual, smooth.size(), 0, 0, cv::INTER_LINEAR);
    cv::subtract(smooth, w.residual, w.residual);
}

bool anyMasked(const cv::Mat& image) {
    for (int y = 0; y < image.rows; ++y) {
        const float* row = image.ptr<float>(y);
        for (int x = 0; x < image.cols; ++x)
            if (row[x] == 0.0f) return true;
    }
    return false;
}

// The deviation of the noise from the median absolute deviation of a sample of the residual
// (only where `usable`, when given).
double noiseOf(const cv::Mat& residual, const cv::Mat* usable) {
    std::vector<float> values;
    const int step = std::max(1, static_cast<int>(std::sqrt(residual.total() / 40000.0)));
    for (int y = 0; y < residual.rows; y += step)
        for (int x = 0; x < residual.cols; x += step)
            if (!usable || usable->at<unsigned char>(y, x))
                values.push_back(std::fabs(residual.at<float>(y, x)));
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return 1.4826 * values[values.size() / 2];
}

struct Spot {
    ImageStar sum;
    int area = 0;
};

// Each labelled spot's samples counted and its light's moments summed, row by row.
std::vector<Spot> spotsOf(const cv::Mat& labels, const cv::Mat& residual, int count) {
    std::vector<Spot> spots(static_cast<size_t>(count));
    for (int y = 0; y < labels.rows; ++y) {
        const int* row = labels.ptr<int>(y);
        const float* r = residual.ptr<float>(y);
        for (int x = 0; x < labels.cols; ++x) {
            if (row[x] == 0) continue;
            Spot& s = spots[static_cast<size_t>(row[x])];
            ++s.area;
            s.sum.x += r[x] * x;
            s.sum.y += r[x] * y;
            s.sum.flux += r[x];
        }
    }
    return spots;
}

}  // namespace

std::vector<ImageStar> extractStars(const cv::Mat& image, size_t count) {
    std::vector<ImageStar> stars;
    if (image.empty() || image.type() != CV_32FC1) return stars;
    const std::lock_guard<std::mutex> hold(workspace.busy);
    Workspace& w = workspace;
    cv::GaussianBlur(image, w.smooth, cv::Size(5, 5), 1.0);
    const bool masked = anyMasked(image);
    if (masked) {
        cv::compare(image, 0.0, w.masked, cv::CMP_EQ);
        cv::dilate(w.masked, w.masked, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(13, 13)));
        cv::compare(w.masked, 0.0, w.usable, cv::CMP_EQ);
    }
    subtractBackground(w.smooth, w);
    const double noise = noiseOf(w.residual, masked ? &w.usable : nullptr);
    if (!(noise > 0)) return stars;
    cv::compare(w.residual, kSigmas * noise, w.lit, cv::CMP_GT);
    if (masked) cv::bitwise_and(w.lit, w.usable, w.lit);
    const int n = cv::connectedComponents(w.lit, w.labels, 8, CV_32S);
    const std::vector<Spot> spots = spotsOf(w.labels, w.residual, n);
    for (int i = 1; i < n; ++i) {
        const Spot& s = spots[static_cast<size_t>(i)];
        if (s.area < 2 || s.area > kLargestSpot || !(s.sum.flux > 0)) continue;
        stars.push_back({s.sum.x / s.sum.flux, s.sum.y / s.sum.flux, s.sum.flux});
    }
    std::sort(stars.begin(), stars.end(),
              [](const ImageStar& a, const ImageStar& b) { return a.flux > b.flux; });
    if (stars.size() > count) stars.resize(count);
    return stars;
}
