// The objects of a frame for the adaptive detector: the connected groups of its changed
// samples, with their moments, size and brightness, and the pieces of one streak put together.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "adaptive_private.h"

namespace adaptive {
namespace {

// Objects this close (samples between their boxes) are pieces of one: a faint streak dips
// under the threshold along its length.
constexpr int kMergeGap = 2;

struct Covariance {
    double xx, xy, yy;
};

Covariance covarianceOf(const Object& o) {
    const double x = o.cx(), y = o.cy();
    return {o.m20 / o.m00 - x * x, o.m11 / o.m00 - x * y, o.m02 / o.m00 - y * y};
}

// The larger and the smaller eigenvalue of the covariance.
std::pair<double, double> axesOf(const Object& o) {
    const Covariance c = covarianceOf(o);
    const double mean = (c.xx + c.yy) / 2;
    const double half = std::sqrt(std::max(0.0, (c.xx - c.yy) * (c.xx - c.yy) / 4 + c.xy * c.xy));
    return {mean + half, std::max(0.0, mean - half)};
}

// The moments of one labelled group in frame coordinates, with its brightness.
Object objectOf(const cv::Mat& labels, const cv::Mat& stats, int label,
                const unsigned short* difference, int W) {
    Object o;
    o.area = stats.at<int>(label, cv::CC_STAT_AREA);
    o.box =
        cv::Rect(stats.at<int>(label, cv::CC_STAT_LEFT), stats.at<int>(label, cv::CC_STAT_TOP),
                 stats.at<int>(label, cv::CC_STAT_WIDTH), stats.at<int>(label, cv::CC_STAT_HEIGHT));
    const double ox = o.box.x, oy = o.box.y;
    cv::Mat mine = labels(o.box) == label;
    const cv::Moments m = cv::moments(mine, true);
    o.m00 = m.m00;
    o.m10 = m.m10 + ox * m.m00;
    o.m01 = m.m01 + oy * m.m00;
    o.m20 = m.m20 + 2 * ox * m.m10 + ox * ox * m.m00;
    o.m11 = m.m11 + ox * m.m01 + oy * m.m10 + ox * oy * m.m00;
    o.m02 = m.m02 + 2 * oy * m.m01 + oy * oy * m.m00;
    for (int y = 0; y < o.box.height; ++y) {
        const unsigned char* in = mine.ptr<unsigned char>(y);
        const unsigned short* d =
            difference + static_cast<std::size_t>(o.box.y + y) * static_cast<std::size_t>(W) +
            o.box.x;
        for (int x = 0; x < o.box.width; ++x) {
            if (!in[x]) continue;
            o.flux += d[x];
            o.peak = std::max(o.peak, static_cast<int>(d[x]));
        }
    }
    return o;
}

// A single sample needs no labels looked at.
Object sampleObject(const cv::Mat& stats, int label, const unsigned short* difference, int W) {
    Object o;
    const int x = stats.at<int>(label, cv::CC_STAT_LEFT), y = stats.at<int>(label, cv::CC_STAT_TOP);
    o.area = 1;
    o.box = cv::Rect(x, y, 1, 1);
    o.m00 = 1;
    o.m10 = x;
    o.m01 = y;
    o.m20 = static_cast<double>(x) * x;
    o.m11 = static_cast<double>(x) * y;
    o.m02 = static_cast<double>(y) * y;
    o.peak = difference[static_cast<std::size_t>(y) * static_cast<std::size_t>(W) + x];
    o.flux = o.peak;
    return o;
}

bool close(const cv::Rect& a, const cv::Rect& b) {
    return a.x - kMergeGap <= b.x + b.width && b.x - kMergeGap <= a.x + a.width &&
           a.y - kMergeGap <= b.y + b.height && b.y - kMergeGap <= a.y + a.height;
}

int rootOf(std::vector<int>& parent, int i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
}

// Groups of objects whose boxes come within kMergeGap of each other, joined into one.
std::vector<Object> mergeClose(std::vector<Object> objects) {
    std::sort(objects.begin(), objects.end(),
              [](const Object& a, const Object& b) { return a.box.x < b.box.x; });
    std::vector<int> parent(objects.size());
    std::iota(parent.begin(), parent.end(), 0);
    int widest = 0;
    for (const Object& o : objects) widest = std::max(widest, o.box.width);
    for (std::size_t i = 0; i < objects.size(); ++i) {
        for (std::size_t j = i + 1; j < objects.size(); ++j) {
            if (objects[j].box.x - kMergeGap > objects[i].box.x + widest) break;
            if (close(objects[i].box, objects[j].box))
                parent[rootOf(parent, static_cast<int>(j))] = rootOf(parent, static_cast<int>(i));
        }
    }
    std::vector<Object> merged;
    std::vector<int> slot(objects.size(), -1);
    for (std::size_t i = 0; i < objects.size(); ++i) {
        const int root = rootOf(parent, static_cast<int>(i));
        if (slot[root] < 0) {
            slot[root] = static_cast<int>(merged.size());
            merged.push_back(objects[i]);
        } else {
            merged[slot[root]].merge(objects[i]);
        }
    }
    return merged;
}

// Moves an object found in a band of rows down to the band's place in the frame.
void moveDown(Object& o, int top) {
    const double t = top;
    o.box.y += top;
    o.m02 += 2 * t * o.m01 + t * t * o.m00;
    o.m11 += t * o.m10;
    o.m01 += t * o.m00;
}

// The objects of one band of rows, added to `objects`; false when there are more than
// `limit` in all.
bool labelBand(const cv::Mat& band, const unsigned short* difference, int top, int frame,
               int sequence, int limit, std::vector<Object>& objects) {
    // The label picture is kept from band to band and frame to frame: a fresh one would cost
    // its page faults every time.
    thread_local cv::Mat labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(band, labels, stats, centroids, 8, CV_32S);
    if (static_cast<int>(objects.size()) + count - 1 > limit) return false;
    for (int label = 1; label < count; ++label) {
        Object o = stats.at<int>(label, cv::CC_STAT_AREA) == 1
                       ? sampleObject(stats, label, difference, band.cols)
                       : objectOf(labels, stats, label, difference, band.cols);
        moveDown(o, top);
        o.frame = frame;
        o.sequence = sequence;
        objects.push_back(o);
    }
    return true;
}

}  // namespace

double Object::sx() const { return std::sqrt(std::max(0.0, covarianceOf(*this).xx)); }
double Object::sy() const { return std::sqrt(std::max(0.0, covarianceOf(*this).yy)); }

// A uniform segment of length L has a variance of L * L / 12 along it; a lone sample is 1 long.
double Object::length() const { return std::sqrt(12 * axesOf(*this).first + 1); }
double Object::width() const { return std::sqrt(12 * axesOf(*this).second + 1); }

double Object::angle() const {
    const Covariance c = covarianceOf(*this);
    return 0.5 * std::atan2(2 * c.xy, c.xx - c.yy);
}

void Object::merge(const Object& other) {
    area += other.area;
    box |= other.box;
    m00 += other.m00;
    m10 += other.m10;
    m01 += other.m01;
    m20 += other.m20;
    m11 += other.m11;
    m02 += other.m02;
    flux += other.flux;
    peak = std::max(peak, other.peak);
}

std::vector<Object> findObjects(const cv::Mat& changed, const std::vector<int>& rowsChanged,
                                const unsigned short* difference, int frame, int sequence,
                                int limit, bool* tooMany) {
    *tooMany = false;
    std::vector<Object> objects;
    const int W = changed.cols;
    // No object crosses a row without changes: the bands of rows between such rows are
    // labelled each on their own, and the quiet rows (most of a frame) not at all.
    for (int top = 0; top < changed.rows;) {
        if (rowsChanged[top] == 0) {
            ++top;
            continue;
        }
        int bottom = top;
        while (bottom < changed.rows && rowsChanged[bottom] != 0) ++bottom;
        if (!labelBand(changed.rowRange(top, bottom),
                       difference + static_cast<std::size_t>(top) * W, top, frame, sequence, limit,
                       objects)) {
            *tooMany = true;
            return {};
        }
        top = bottom;
    }
    return mergeClose(std::move(objects));
}

}  // namespace adaptive
