// Stars: the image smoothed a little (it blurs a colour mosaic's pattern into its spots), the
// background taken as the median of coarse blocks, the noise as the median absolute deviation,
// then every connected spot five deviations above the background, weighted by its excess.
#include "astrometry_stars.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <opencv2/imgproc.hpp>

namespace {

constexpr double kSigmas = 5.0;
constexpr int kBackgroundBlock = 32;
constexpr int kLargestSpot = 600;  // samples; larger lit areas are no stars

struct Spot {
    ImageStar sum;
    int area = 0;
};

// A run of lit samples of one row, with its light's moments; `root` leads its spot.
struct Run {
    int y, begin, end;  // columns [begin, end)
    Spot moments;
    int root;
};

// The images of a search, kept from one sky image to the next: a recording's sky image has the
// size of the one before, and fresh images of that size would cost the system more in pages
// handed over and taken back than the search itself.
struct Workspace {
    std::mutex busy;
    cv::Mat smooth, zeros, lastZeros, usable, small, median;
    std::vector<Run> runs;
    std::vector<float> line, lines;
};
Workspace workspace;

// The mean of each coarse cell's part of the picture, a sample on a cell's edge counted by the
// share of it that the cell covers, as the image library's resize by areas gives it: the rows
// of a coarse row summed into one line, which is then summed by columns, each sample read once
// and in vectors (the library's resize took half of the search where a cell is not a whole
// number of rows).
void areaMeans(const cv::Mat& image, cv::Size coarse, cv::Mat& small, std::vector<float>& line) {
    const double sy = static_cast<double>(image.rows) / coarse.height;
    const double sx = static_cast<double>(image.cols) / coarse.width;
    small.create(coarse, CV_32F);
    line.resize(static_cast<size_t>(image.cols));
    for (int cy = 0; cy < coarse.height; ++cy) {
        const double top = cy * sy, bottom = (cy + 1) * sy;
        std::fill(line.begin(), line.end(), 0.0f);
        const int last = std::min(image.rows, static_cast<int>(std::ceil(bottom)));
        for (int y = static_cast<int>(top); y < last; ++y) {
            const auto weight =
                static_cast<float>(std::min(y + 1.0, bottom) - std::max(1.0 * y, top));
            const float* row = image.ptr<float>(y);
            float* sums = line.data();
            for (int x = 0; x < image.cols; ++x) sums[x] += weight * row[x];
        }
        float* out = small.ptr<float>(cy);
        for (int cx = 0; cx < coarse.width; ++cx) {
            const double left = cx * sx, right = (cx + 1) * sx;
            const int end = std::min(image.cols, static_cast<int>(std::ceil(right)));
            double sum = 0;
            for (int x = static_cast<int>(left); x < end; ++x)
                sum += (std::min(x + 1.0, right) - std::max(1.0 * x, left)) *
                       line[static_cast<size_t>(x)];
            out[cx] = static_cast<float>(sum / (sx * sy));
        }
    }
}

// The coarse background widened to the picture by straight steps between its samples and
// subtracted from the picture where it lies, row by row: sample for sample what the image
// library's resize by lines and a subtraction give (its columns placed and weighted the same
// way, a row beyond the first or last taken as that one), without a picture of background
// written and read again.
void subtractWidened(const cv::Mat& coarse, cv::Mat& image, std::vector<float>& lines) {
    const int cw = coarse.cols, ch = coarse.rows, width = image.cols;
    const double sx = static_cast<double>(cw) / width, sy = static_cast<double>(ch) / image.rows;
    lines.resize(static_cast<size_t>(ch + 2) * static_cast<size_t>(width));
    float* const left = lines.data() + static_cast<size_t>(ch) * width;
    float* const right = left + width;
    std::vector<int> from(static_cast<size_t>(width));
    for (int x = 0; x < width; ++x) {
        float f = static_cast<float>((x + 0.5) * sx - 0.5);
        int c = static_cast<int>(std::floor(f));
        f -= static_cast<float>(c);
        if (c < 0) f = 0, c = 0;
        if (c >= cw - 1) f = 0, c = cw - 1;
        from[static_cast<size_t>(x)] = c;
        left[x] = 1.0f - f;
        right[x] = f;
    }
    for (int cy = 0; cy < ch; ++cy) {
        const float* r = coarse.ptr<float>(cy);
        float* line = lines.data() + static_cast<size_t>(cy) * width;
        for (int x = 0; x < width; ++x) {
            const int c = from[static_cast<size_t>(x)];
            line[x] = c + 1 < cw ? r[c] * left[x] + r[c + 1] * right[x] : r[c] * left[x];
        }
    }
    for (int y = 0; y < image.rows; ++y) {
        float f = static_cast<float>((y + 0.5) * sy - 0.5);
        const int c = static_cast<int>(std::floor(f));
        f -= static_cast<float>(c);
        const float* above = lines.data() + static_cast<size_t>(std::clamp(c, 0, ch - 1)) * width;
        const float* below =
            lines.data() + static_cast<size_t>(std::clamp(c + 1, 0, ch - 1)) * width;
        const float a = 1.0f - f, b = f;
        float* row = image.ptr<float>(y);
        for (int x = 0; x < width; ++x) row[x] -= above[x] * a + below[x] * b;
    }
}

// The smooth background (the median of the coarse cells' means) subtracted from `smooth`,
// which then holds the residual.
void subtractBackground(cv::Mat& smooth, Workspace& w) {
    const cv::Size coarse(std::max(1, smooth.cols / kBackgroundBlock),
                          std::max(1, smooth.rows / kBackgroundBlock));
    areaMeans(smooth, coarse, w.small, w.line);
    cv::medianBlur(w.small, w.median, 5);
    subtractWidened(w.median, smooth, w.lines);
}

// The k-th smallest of values that are none of them negative, as std::nth_element places it:
// their bits order as they do, so a count by the highest 12 bits (sign, exponent and an eighth
// of an octave) finds the part that holds it, and only that part is ordered. The whole sample
// ordered took a quarter of the search.
float kthSmallest(std::vector<float>& values, size_t k) {
    constexpr int kShift = 20;
    const auto part = [](float v) {
        std::uint32_t bits;
        memcpy(&bits, &v, sizeof bits);
        return bits >> kShift;
    };
    std::vector<std::uint32_t> counts(size_t{1} << (32 - kShift), 0);
    for (const float v : values) ++counts[part(v)];
    std::uint32_t p = 0;
    size_t before = 0;
    while (before + counts[p] <= k) before += counts[p++];
    const auto end =
        std::partition(values.begin(), values.end(), [&](float v) { return part(v) == p; });
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k - before), end);
    return values[k - before];
}

// The deviation of the noise from the median absolute deviation of a sample of the residual
// (only where `usable`, when given).
double noiseOf(const cv::Mat& residual, const cv::Mat* usable) {
    std::vector<float> values;
    const int step = std::max(1, static_cast<int>(std::sqrt(residual.total() / 40000.0)));
    values.reserve(static_cast<size_t>((residual.rows / step + 1) * (residual.cols / step + 1)));
    for (int y = 0; y < residual.rows; y += step)
        for (int x = 0; x < residual.cols; x += step)
            if (!usable || usable->at<unsigned char>(y, x))
                values.push_back(std::fabs(residual.at<float>(y, x)));
    if (values.empty()) return 0;
    return 1.4826 * kthSmallest(values, values.size() / 2);
}

// Where samples of the image are 0 (masked), and their neighbours: false when none is. A
// night's recordings share their mask, so the neighbours of the same masked samples as the
// picture before's are not worked out again.
bool maskedOf(const cv::Mat& image, Workspace& w) {
    cv::compare(image, 0.0, w.zeros, cv::CMP_EQ);
    if (cv::countNonZero(w.zeros) == 0) return false;
    const bool same = w.lastZeros.size == w.zeros.size && !w.usable.empty() &&
                      memcmp(w.zeros.data, w.lastZeros.data, w.zeros.total()) == 0;
    if (!same) {
        cv::dilate(w.zeros, w.usable, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(13, 13)));
        cv::compare(w.usable, 0.0, w.usable, cv::CMP_EQ);
        std::swap(w.zeros, w.lastZeros);
    }
    return true;
}

int rootOf(std::vector<Run>& runs, int i) {
    while (runs[static_cast<size_t>(i)].root != i) {
        Run& r = runs[static_cast<size_t>(i)];
        r.root = runs[static_cast<size_t>(r.root)].root;
        i = r.root;
    }
    return i;
}

// Whether any of the n samples from `r` lies above `threshold`, in vectors.
bool anyAbove(const float* r, int n, float threshold) {
    int any = 0;  // a bool would keep the compiler from vectors
    for (int x = 0; x < n; ++x) any |= r[x] > threshold;
    return any != 0;
}

// The runs of row y above `threshold` (and usable, when given); stretches of 64 samples with
// none above it are passed over at once.
void runsOfRow(const cv::Mat& residual, const cv::Mat* usable, int y, float threshold,
               std::vector<Run>& runs) {
    constexpr int kStretch = 64;
    const float* r = residual.ptr<float>(y);
    const unsigned char* u = usable ? usable->ptr<unsigned char>(y) : nullptr;
    const auto lit = [&](int x) { return r[x] > threshold && (!u || u[x]); };
    for (int x = 0; x < residual.cols;) {
        const int stretchEnd = std::min(residual.cols, x + kStretch);
        if (!anyAbove(r + x, stretchEnd - x, threshold)) {
            x = stretchEnd;
            continue;
        }
        for (; x < stretchEnd; ++x) {
            if (!lit(x)) continue;
            Run run{y, x, x, {}, static_cast<int>(runs.size())};
            for (; x < residual.cols && lit(x); ++x) {
                ++run.moments.area;
                run.moments.sum.x += r[x] * x;
                run.moments.sum.y += r[x] * y;
                run.moments.sum.flux += r[x];
            }
            run.end = x;
            runs.push_back(run);
        }
    }
}

// The spots of the samples above `threshold`, 8-connected, in the order of their first sample
// (row by row), each with its samples counted and its light's moments summed: runs of each row
// joined to the runs of the row above that they touch, so that only the lit samples are
// visited twice, not every sample of the picture.
std::vector<Spot> spotsAbove(const cv::Mat& residual, const cv::Mat* usable, float threshold,
                             std::vector<Run>& runs) {
    runs.clear();
    size_t above = 0, aboveEnd = 0;  // the runs of the row above
    for (int y = 0; y < residual.rows; ++y) {
        const size_t first = runs.size();
        runsOfRow(residual, usable, y, threshold, runs);
        size_t j = above;
        for (size_t i = first; i < runs.size(); ++i) {
            // Runs touch when they overlap or meet at a corner.
            while (j < aboveEnd && runs[j].end < runs[i].begin) ++j;
            for (size_t k = j; k < aboveEnd && runs[k].begin <= runs[i].end; ++k) {
                const int a = rootOf(runs, static_cast<int>(i)),
                          b = rootOf(runs, static_cast<int>(k));
                if (a != b) runs[static_cast<size_t>(std::max(a, b))].root = std::min(a, b);
            }
        }
        above = first;
        aboveEnd = runs.size();
    }
    std::vector<int> spotOf(runs.size(), -1);
    std::vector<Spot> spots;
    for (size_t i = 0; i < runs.size(); ++i) {
        const auto root = static_cast<size_t>(rootOf(runs, static_cast<int>(i)));
        if (spotOf[root] < 0) {
            spotOf[root] = static_cast<int>(spots.size());
            spots.emplace_back();
        }
        Spot& s = spots[static_cast<size_t>(spotOf[root])];
        const Spot& m = runs[i].moments;
        s.area += m.area;
        s.sum.x += m.sum.x;
        s.sum.y += m.sum.y;
        s.sum.flux += m.sum.flux;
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
    const bool masked = maskedOf(image, w);
    subtractBackground(w.smooth, w);
    const cv::Mat& residual = w.smooth;
    const double noise = noiseOf(residual, masked ? &w.usable : nullptr);
    if (!(noise > 0)) return stars;
    const std::vector<Spot> spots = spotsAbove(residual, masked ? &w.usable : nullptr,
                                               static_cast<float>(kSigmas * noise), w.runs);
    for (const Spot& s : spots) {
        if (s.area < 2 || s.area > kLargestSpot || !(s.sum.flux > 0)) continue;
        stars.push_back({s.sum.x / s.sum.flux, s.sum.y / s.sum.flux, s.sum.flux});
    }
    std::sort(stars.begin(), stars.end(),
              [](const ImageStar& a, const ImageStar& b) { return a.flux > b.flux; });
    if (stars.size() > count) stars.resize(count);
    return stars;
}
