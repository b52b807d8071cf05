// The adaptive detector's frame pass and objects against plain references written sample by
// sample: the cleaned frame of the kernel sequence, the reference moved by the rounding rule,
// the changed samples by their own level's threshold outside the detect mask, the noise tally;
// the objects of OpenCV's connected components over the whole frame, close ones merged. On
// awkward sizes, on every processor target, for 1 worker and many.
#include <gtest/gtest.h>
#include <hwy/targets.h>
#include <omp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <opencv2/imgproc.hpp>
#include <random>
#include <tuple>
#include <vector>

#include "adaptive_private.h"
#include "main.h"

namespace {

using Frame = std::vector<unsigned short>;
using adaptive::ChangedSample;
using adaptive::NoiseTally;
using adaptive::PassResult;
using adaptive::PassRules;
using adaptive::ReferenceStep;

// A reference over the whole range of levels (dark corners to a bright glow) and a frame of it
// with noise, darker samples, hits and short bright runs.
struct Sky {
    Frame reference, frame, dark;
};

Sky skyOf(int w, int h, std::mt19937& rng) {
    Sky s;
    const std::size_t n = static_cast<std::size_t>(w) * h;
    s.reference.resize(n);
    s.frame.resize(n);
    s.dark.resize(n);
    std::uniform_int_distribution<int> level(0, 15), pick(0, 99), noise(-300, 300), hit(200, 9000);
    for (std::size_t i = 0; i < n; ++i) {
        // Every other row a smooth sky (neighbours mostly of one level, crossing into the next
        // now and then), every fourth a steep glow (a vector's samples in three levels), the
        // others scattered over all levels.
        const int x = static_cast<int>(i % w), y = static_cast<int>(i / w);
        const int smooth = y % 4 == 1 ? 500 + 11 * y + 9 * (x % 211) : 900 + 37 * y + 5 * x;
        const int r = y % 4 != 3
                          ? smooth
                          : std::min(65535, (1 << level(rng)) + static_cast<int>(rng() % 4000));
        s.reference[i] = static_cast<unsigned short>(r);
        int v = r + noise(rng);
        const int p = pick(rng);
        if (p < 4) v += hit(rng);
        if (p == 4) v = 65535;
        if (p == 5) v = 0;
        s.frame[i] = static_cast<unsigned short>(std::clamp(v, 0, 65535));
        s.dark[i] = static_cast<unsigned short>(rng() % 400);
    }
    return s;
}

// Runs of masked samples of every length from 1 on, also across the ends of the rows.
cv::Mat maskOfRuns(int w, int h, std::mt19937& rng) {
    cv::Mat mask = cv::Mat::zeros(h, w, CV_8UC1);
    std::uniform_int_distribution<int> gap(0, 40), run(1, 9);
    for (int i = gap(rng); i < w * h; i += gap(rng) + 1)
        for (int end = std::min(w * h, i + run(rng)); i < end; ++i) mask.data[i] = 255;
    return mask;
}

// Thresholds that differ from level to level up and down, so that a level mixed up shows.
adaptive::NoiseModel modelOf(std::mt19937& rng) {
    adaptive::NoiseModel m;
    for (int l = 0; l < adaptive::kLevels; ++l) {
        m.sigma[l] = static_cast<float>(20 + rng() % 300);
        m.clip[l] = static_cast<float>(100 + rng() % 2000) + 0.5f;
        m.seen[l] = rng() % 1000;
    }
    m.setThresholds(5.0, 64);
    m.measured = true;
    return m;
}

struct Expected {
    Frame reference;
    PassResult result;
};

// The pass written sample by sample on the cleaned frame `v`.
Expected plainPass(const Frame& v, const Frame& reference, int w, int h, const cv::Mat& hidden,
                   const float* clip, const PassRules& rules) {
    Expected e{reference, {}};
    if (rules.step == ReferenceStep::start) {
        e.reference = v;
        return e;
    }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * w + x;
            const int r = reference[i], f = v[i];
            const bool masked = !hidden.empty() && hidden.at<uchar>(y, x) != 0;
            const int level = adaptive::levelOf(static_cast<unsigned>(r));
            if (y % rules.tallyRowStep == 0 && x % 2 == 0 && !masked &&
                static_cast<float>(std::abs(f - r)) <= clip[level]) {
                e.result.tally.absSum[level] += std::abs(f - r);
                ++e.result.tally.count[level];
            }
            if (rules.step == ReferenceStep::none) continue;
            const int diff = std::max(0, f - r);
            if (!masked && diff > rules.threshold[level]) {
                ++e.result.tally.changed;
                e.result.changed.push_back({x, y, static_cast<unsigned short>(diff)});
            }
            // A quarter of the difference, rounded to the nearer whole sample, 2 modulo 4
            // down or up as the frame asks; half of it rounded up.
            const int delta = f - r;
            const int quarter = delta >= 0 ? delta / 4 : -((-delta + 3) / 4);
            const int rest = delta - 4 * quarter;
            int moved = r + quarter + (rest == 3 || (rest == 2 && rules.tiesUp) ? 1 : 0);
            if (rules.step == ReferenceStep::halfway) moved = (r + f + 1) / 2;
            e.reference[i] = static_cast<unsigned short>(moved);
        }
    return e;
}

bool sameSample(const ChangedSample& a, const ChangedSample& b) {
    return a.x == b.x && a.y == b.y && a.difference == b.difference;
}

class Adaptive_Pass : public ::testing::TestWithParam<std::pair<int, int>> {
  protected:
    void TearDown() override {
        releaseFrameBuffers();
        DarkImage = nullptr;
        mask_r.release();
        mask_d.release();
        prepareFrameMasks();
        hwy::SetSupportedTargetsForTest(0);
        omp_set_num_threads(omp_get_num_procs());
    }

    // The frame buffers for the parameter's size, and a sky of it.
    Sky start(std::mt19937& rng) {
        std::tie(frameWidth, frameHeight) = GetParam();
        EXPECT_TRUE(allocateFrameBuffers());
        return skyOf(frameWidth, frameHeight, rng);
    }
};

// From the frame as read (at an odd address, so that no row starts on a vector boundary): the
// cleaned frame is the kernel sequence's, and the reference, the changed samples and the tally
// are the plain pass's, for every step of the reference, on every target and worker count. One
// state serves every pass of a setting, so that nothing one pass found reaches the next.
TEST_P(Adaptive_Pass, EqualsThePlainPassOnEveryTarget) {
    const auto [w, h] = GetParam();
    std::mt19937 rng(w * 7919 + h);
    const Sky sky = start(rng);
    Frame read(sky.frame.size() + 1);
    unsigned short* const samples = read.data() + 1;
    std::copy(sky.frame.begin(), sky.frame.end(), samples);
    const adaptive::NoiseModel model = modelOf(rng);
    const std::vector<int64_t> targets = hwy::SupportedAndGeneratedTargets();
    ASSERT_FALSE(targets.empty());

    // Nothing to clean; a dark frame, a mosaic and both masks; a dark frame, another mosaic
    // and the detect mask only (rows without a record mask are compared while cleaned).
    for (int setting = 0; setting < 3; ++setting) {
        DarkImage = setting ? const_cast<unsigned short*>(sky.dark.data()) : nullptr;
        mask_r = setting == 1 ? maskOfRuns(w, h, rng) : cv::Mat();
        mask_d = setting ? maskOfRuns(w, h, rng) : cv::Mat();
        prepareFrameMasks();
        const SerMosaic mosaic =
            std::array<SerMosaic, 3>{SerMosaic::mono, SerMosaic::gbrg, SerMosaic::rggb}[setting];
        std::copy(sky.frame.begin(), sky.frame.end(), NewImage);
        prepareFrameByKernels(w, h, false, mosaic);
        const Frame cleaned(NewImage, NewImage + sky.frame.size());
        adaptive::FrameState state;
        adaptive::startState(state, w, h);
        for (ReferenceStep step : {ReferenceStep::start, ReferenceStep::none,
                                   ReferenceStep::halfway, ReferenceStep::quarter})
            for (bool tiesUp : {false, true}) {
                PassRules rules = adaptive::passRulesOf(model, step, sky.frame.size());
                rules.tiesUp = tiesUp;
                rules.tallyRowStep = tiesUp ? 1 : 3;
                const Expected plain =
                    plainPass(cleaned, sky.reference, w, h, mask_d, model.clip.data(), rules);
                for (int64_t target : targets) {
                    hwy::SetSupportedTargetsForTest(target);
                    const std::vector<int> workerCounts = target == targets.front()
                                                              ? std::vector<int>{1, 3, 16}
                                                              : std::vector<int>{3};
                    for (int workers : workerCounts) {
                        SCOPED_TRACE(testing::Message()
                                     << hwy::TargetName(target) << ", setting " << setting
                                     << ", step " << static_cast<int>(step) << ", ties up "
                                     << tiesUp << ", " << workers << " workers");
                        omp_set_num_threads(workers);
                        state.reference = sky.reference;
                        const PassResult& got =
                            adaptive::compareFrame(samples, w, h, mosaic, state, rules);
                        EXPECT_EQ(Frame(NewImage, NewImage + cleaned.size()), cleaned);
                        EXPECT_EQ(state.reference, plain.reference);
                        EXPECT_EQ(got.tally.changed, plain.result.tally.changed);
                        EXPECT_EQ(got.tally.absSum, plain.result.tally.absSum);
                        EXPECT_EQ(got.tally.count, plain.result.tally.count);
                        ASSERT_EQ(got.changed.size(), plain.result.changed.size());
                        EXPECT_TRUE(std::equal(got.changed.begin(), got.changed.end(),
                                               plain.result.changed.begin(), sameSample));
                    }
                }
                hwy::SetSupportedTargetsForTest(0);
            }
    }
}

// A pass that may list no changed sample still counts them all.
TEST_P(Adaptive_Pass, CountsTheChangedSamplesItListsNoMoreOf) {
    const auto [w, h] = GetParam();
    std::mt19937 rng(w * 31 + h);
    const Sky sky = start(rng);
    const adaptive::NoiseModel model = modelOf(rng);
    const PassRules rules = adaptive::passRulesOf(model, ReferenceStep::quarter, 0);
    const Expected plain =
        plainPass(sky.frame, sky.reference, w, h, cv::Mat(), model.clip.data(), rules);
    adaptive::FrameState state;
    adaptive::startState(state, w, h);
    state.reference = sky.reference;
    std::copy(sky.frame.begin(), sky.frame.end(), NewImage);
    const PassResult got = adaptive::compareFrame(nullptr, w, h, SerMosaic::mono, state, rules);
    EXPECT_TRUE(got.changed.empty());
    EXPECT_EQ(got.tally.changed, plain.result.tally.changed);
    EXPECT_EQ(state.reference, plain.reference);
}

INSTANTIATE_TEST_SUITE_P(AwkwardSizes, Adaptive_Pass,
                         ::testing::Values(std::make_pair(1, 1), std::make_pair(2, 2),
                                           std::make_pair(7, 3), std::make_pair(17, 5),
                                           std::make_pair(3, 40), std::make_pair(64, 16),
                                           std::make_pair(1923, 97)));

// ---- objects ----

using adaptive::Object;

bool close(const cv::Rect& a, const cv::Rect& b) {
    constexpr int kGap = 2;
    return a.x - kGap <= b.x + b.width && b.x - kGap <= a.x + a.width &&
           a.y - kGap <= b.y + b.height && b.y - kGap <= a.y + a.height;
}

// The objects the plain way: OpenCV's components over the whole frame, their moments summed
// sample by sample, and every two whose boxes come close joined, however far the chain goes.
std::vector<Object> plainObjects(const cv::Mat& marks, const Frame& difference) {
    cv::Mat labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(marks, labels, stats, centroids, 8, CV_32S);
    std::vector<Object> objects(static_cast<std::size_t>(std::max(0, count - 1)));
    for (int y = 0; y < marks.rows; ++y)
        for (int x = 0; x < marks.cols; ++x) {
            const int label = labels.at<int>(y, x);
            if (label == 0) continue;
            Object& o = objects[static_cast<std::size_t>(label - 1)];
            const int d = difference[static_cast<std::size_t>(y) * marks.cols + x];
            o.box = o.area == 0 ? cv::Rect(x, y, 1, 1) : (o.box | cv::Rect(x, y, 1, 1));
            ++o.area;
            o.m00 += 1;
            o.m10 += x;
            o.m01 += y;
            o.m20 += static_cast<double>(x) * x;
            o.m11 += static_cast<double>(x) * y;
            o.m02 += static_cast<double>(y) * y;
            o.flux += d;
            o.peak = std::max(o.peak, d);
        }
    std::vector<int> group(objects.size());
    std::iota(group.begin(), group.end(), 0);
    for (bool joined = true; joined;) {
        joined = false;
        for (std::size_t i = 0; i < objects.size(); ++i)
            for (std::size_t j = 0; j < objects.size(); ++j)
                if (group[i] != group[j] && close(objects[i].box, objects[j].box)) {
                    const int from = std::max(group[i], group[j]),
                              to = std::min(group[i], group[j]);
                    std::replace(group.begin(), group.end(), from, to);
                    joined = true;
                }
    }
    std::vector<Object> merged;
    for (std::size_t g = 0; g < objects.size(); ++g) {
        Object all;
        bool any = false;
        for (std::size_t i = 0; i < objects.size(); ++i) {
            if (group[i] != static_cast<int>(g)) continue;
            if (any)
                all.merge(objects[i]);
            else
                all = objects[i];
            any = true;
        }
        if (any) merged.push_back(all);
    }
    return merged;
}

using Key = std::tuple<int, int, int, int, int, double, double, double, double, double, double,
                       double, int>;
Key keyOf(const Object& o) {
    return {o.box.x, o.box.y, o.box.width, o.box.height, o.area, o.m10, o.m01,
            o.m20,   o.m11,   o.m02,       o.m00,        o.flux, o.peak};
}

std::vector<Key> sortedKeys(const std::vector<Object>& objects) {
    std::vector<Key> keys;
    for (const Object& o : objects) keys.push_back(keyOf(o));
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Lone samples (also at the borders and beside a streak's end), pairs, blobs, a broken streak
// and an L-shape whose box holds a lone sample: the same objects as the whole frame's
// labelling, and the marks all 0 again afterwards.
TEST(Adaptive_Objects, EqualTheWholeFramesComponentsMerged) {
    for (auto [w, h] : {std::make_pair(1, 1), std::make_pair(5, 1), std::make_pair(1, 7),
                        std::make_pair(37, 29), std::make_pair(301, 113)}) {
        SCOPED_TRACE(testing::Message() << w << " x " << h);
        std::mt19937 rng(w * 13 + h);
        cv::Mat marks = cv::Mat::zeros(h, w, CV_8U);
        std::uniform_int_distribution<int> pick(0, 99), value(1, 65535);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (pick(rng) < 3) marks.at<uchar>(y, x) = 255;
        if (w > 30 && h > 20) {
            cv::line(marks, {3, 4}, {24, 15}, 255);
            cv::line(marks, {27, 17}, {29, 18}, 255);
            cv::rectangle(marks, {w - 6, h - 5}, {w - 1, h - 1}, 255, cv::FILLED);
            cv::line(marks, {10, 20}, {10, 27}, 255);
            cv::line(marks, {10, 27}, {17, 27}, 255);
            marks.at<uchar>(22, 14) = 255;
        }
        marks.at<uchar>(0, 0) = 255;
        marks.at<uchar>(h - 1, w - 1) = 255;
        Frame difference(static_cast<std::size_t>(w) * h, 0);
        std::vector<ChangedSample> changed;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                if (!marks.at<uchar>(y, x)) continue;
                const auto d = static_cast<unsigned short>(value(rng));
                difference[static_cast<std::size_t>(y) * w + x] = d;
                changed.push_back({x, y, d});
            }
        adaptive::FrameState state;
        adaptive::startState(state, w, h);
        Frame written(difference.size(), 0);
        bool tooMany = true;
        const std::vector<Object> objects =
            adaptive::findObjects(state, changed, written.data(), 3, 2, 100000, &tooMany);
        EXPECT_FALSE(tooMany);
        EXPECT_EQ(written, difference);
        EXPECT_EQ(sortedKeys(objects), sortedKeys(plainObjects(marks, difference)));
        EXPECT_TRUE(std::all_of(objects.begin(), objects.end(),
                                [](const Object& o) { return o.frame == 3 && o.sequence == 2; }));
        EXPECT_EQ(cv::countNonZero(cv::Mat(h, w, CV_8U, state.marks.data()) != marks), 0)
            << "the marks stay until cleared";
        adaptive::clearMarks(state, changed);
        EXPECT_TRUE(std::all_of(state.marks.begin(), state.marks.end(),
                                [](unsigned char m) { return m == 0; }));
        bool over = false;
        EXPECT_TRUE(adaptive::findObjects(state, changed, written.data(), 3, 2, 0, &over).empty());
        EXPECT_TRUE(over) << "more objects than the limit";
        adaptive::clearMarks(state, changed);
    }
}

}  // namespace
