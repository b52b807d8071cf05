// The objects of a frame for the adaptive detector: the connected groups of its changed
// samples, with their moments, size and brightness, and the pieces of one streak put together.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <opencv2/core/utility.hpp>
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

// The moments of one labelled group in frame coordinates, with its brightness; the labels are
// those of the part of the frame from `origin` on. `alone`, when not empty, is the part's
// picture of marks holding this group alone: its samples without comparing labels.
Object objectOf(const cv::Mat& labels, const cv::Mat& stats, int label, cv::Point origin,
                const unsigned short* difference, int W, const cv::Mat& alone) {
    Object o;
    o.area = stats.at<int>(label, cv::CC_STAT_AREA);
    const cv::Rect own(
        stats.at<int>(label, cv::CC_STAT_LEFT), stats.at<int>(label, cv::CC_STAT_TOP),
        stats.at<int>(label, cv::CC_STAT_WIDTH), stats.at<int>(label, cv::CC_STAT_HEIGHT));
    o.box = own + origin;
    const double ox = o.box.x, oy = o.box.y;
    // A part of one group is that group's box: its marks are the group's samples.
    const bool whole = !alone.empty() && own == cv::Rect(0, 0, alone.cols, alone.rows);
    const cv::Mat mine = whole ? alone : cv::Mat(labels(own) == label);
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

// A lone sample is an object without any labelling.
Object sampleObject(const ChangedSample& c) {
    Object o;
    o.area = 1;
    o.box = cv::Rect(c.x, c.y, 1, 1);
    o.m00 = 1;
    o.m10 = c.x;
    o.m01 = c.y;
    o.m20 = static_cast<double>(c.x) * c.x;
    o.m11 = static_cast<double>(c.x) * c.y;
    o.m02 = static_cast<double>(c.y) * c.y;
    o.peak = c.difference;
    o.flux = o.peak;
    return o;
}

unsigned char& markOf(FrameState& state, int x, int y) {
    return state.marks[static_cast<std::size_t>(y) * static_cast<std::size_t>(state.W) +
                       static_cast<std::size_t>(x)];
}

// Whether none of the eight neighbours of a marked sample is marked.
bool lone(FrameState& state, const ChangedSample& c) {
    const int x0 = std::max(0, c.x - 1), x1 = std::min(state.W - 1, c.x + 1);
    const int y0 = std::max(0, c.y - 1), y1 = std::min(state.H - 1, c.y + 1);
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x)
            if ((x != c.x || y != c.y) && markOf(state, x, y) != 0) return false;
    return true;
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
    // Stable, so that objects of one column keep their row order: the same merge every run.
    std::stable_sort(objects.begin(), objects.end(),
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

// The objects of the marked samples in one part of the frame, added to `objects`; false when
// there are more than `limit` in all.
bool labelPart(FrameState& state, const cv::Rect& part, const unsigned short* difference, int frame,
               int sequence, int limit, std::vector<Object>& objects) {
    // The label picture is kept from part to part and frame to frame: a fresh one would cost
    // its page faults every time.
    thread_local cv::Mat labels, stats, centroids;
    const cv::Mat marks(state.H, state.W, CV_8U, state.marks.data());
    const int count =
        cv::connectedComponentsWithStats(marks(part), labels, stats, centroids, 8, CV_32S);
    if (static_cast<int>(objects.size()) + count - 1 > limit) return false;
    const cv::Mat alone = count == 2 ? marks(part) : cv::Mat();
    for (int label = 1; label < count; ++label) {
        Object o = objectOf(labels, stats, label, part.tl(), difference, state.W, alone);
        o.frame = frame;
        o.sequence = sequence;
        objects.push_back(o);
    }
    return true;
}

// The parts of the frame that hold the samples with marked neighbours (`grouped`, in row
// order): each a box around rows that follow each other, so that no object crosses from one
// part into another. Sample i of a part's first row begins it.
template <class Fn>
void forEachPart(const std::vector<ChangedSample>& changed, const std::vector<std::size_t>& grouped,
                 const Fn& fn) {
    for (std::size_t i = 0; i < grouped.size();) {
        const ChangedSample& first = changed[grouped[i]];
        int left = first.x, right = first.x, bottom = first.y;
        std::size_t j = i;
        for (; j < grouped.size() && changed[grouped[j]].y <= bottom + 1; ++j) {
            const ChangedSample& c = changed[grouped[j]];
            left = std::min(left, c.x);
            right = std::max(right, c.x);
            bottom = std::max(bottom, c.y);
        }
        fn(cv::Rect(left, first.y, right - left + 1, bottom - first.y + 1));
        i = j;
    }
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

std::vector<Object> findObjects(FrameState& state, const std::vector<ChangedSample>& changed,
                                unsigned short* difference, int frame, int sequence, int limit,
                                bool* tooMany) {
    *tooMany = false;
    const auto W = static_cast<std::size_t>(state.W);
    for (const ChangedSample& c : changed) {
        markOf(state, c.x, c.y) = 255;
        difference[static_cast<std::size_t>(c.y) * W + static_cast<std::size_t>(c.x)] =
            c.difference;
    }
    // Most changed samples of a frame are lone (noise, hits): objects of their own at once,
    // their marks hidden from the labelling of the others meanwhile.
    std::vector<Object> objects;
    std::vector<std::size_t> loneOnes, grouped;
    for (std::size_t i = 0; i < changed.size(); ++i)
        (lone(state, changed[i]) ? loneOnes : grouped).push_back(i);
    for (std::size_t i : loneOnes) {
        Object o = sampleObject(changed[i]);
        o.frame = frame;
        o.sequence = sequence;
        objects.push_back(o);
        markOf(state, changed[i].x, changed[i].y) = 0;
    }
    *tooMany = static_cast<int>(objects.size()) > limit;
    // OpenCV shares the labelling of a picture of more than a few rows out among its threads, a
    // region of their scheduler for each part: on two processors 26 us a part, many times the
    // labelling itself. Within a region of its own of one stripe (which runs on the calling
    // thread), OpenCV runs its functions on the calling thread.
    cv::parallel_for_(cv::Range(0, 1), [&](const cv::Range&) {
        forEachPart(changed, grouped, [&](const cv::Rect& part) {
            if (!*tooMany)
                *tooMany = !labelPart(state, part, difference, frame, sequence, limit, objects);
        });
    });
    for (std::size_t i : loneOnes) markOf(state, changed[i].x, changed[i].y) = 255;
    if (*tooMany) return {};
    return mergeClose(std::move(objects));
}

void clearMarks(FrameState& state, const std::vector<ChangedSample>& changed) {
    for (const ChangedSample& c : changed) markOf(state, c.x, c.y) = 0;
}

}  // namespace adaptive
