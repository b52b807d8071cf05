// The one-pass preparation of a frame against the plain sequence of kernel calls: the same
// cleaned frame, the same binarised difference and the same fraction, for every worker count.
#include <gtest/gtest.h>
#include <hwy/targets.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "frame_pass_job.h"
#include "main.h"

namespace {

using Frame = std::vector<unsigned short>;

// Mostly dark samples with bright specks, pairs and short runs, so that the noise removal
// replaces some samples and keeps others, also at the borders of every worker's block.
Frame skyLike(int w, int h, std::mt19937& rng) {
    Frame f(static_cast<size_t>(w) * h);
    std::uniform_int_distribution<int> dark(0, 3000), pick(0, 99), bright(1000, 65535);
    for (auto& s : f) s = static_cast<unsigned short>(dark(rng));
    // With p from 0 to 99, about 6 in 100 samples become specks, and about 1 in 100 also sets its
    // right neighbour to 65535. That neighbour gets its own draw next: p of 6 or more keeps the
    // 65535, p of 1 to 5 replaces it, and another 0 carries the run on one sample further.
    for (size_t i = 0; i < f.size(); ++i) {
        const int p = pick(rng);
        if (p < 6) f[i] = static_cast<unsigned short>(bright(rng));
        if (p == 0 && i + 1 < f.size()) f[i + 1] = 65535;
    }
    return f;
}

// About one sample in ten is 255. Each call draws on from the same generator, so two masks made in
// a row differ.
cv::Mat sparseMask(int w, int h, std::mt19937& rng) {
    cv::Mat mask(h, w, CV_8UC1);
    std::uniform_int_distribution<int> pick(0, 9);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) mask.at<uchar>(y, x) = pick(rng) == 0 ? 255 : 0;
    return mask;
}

struct Result {
    // Copies of the global buffers, taken because the next run writes over them.
    Frame cleaned, difference;
    float fraction;
};

// The rows of a frame handed to the pass as it asks for them, each request checked to lie
// inside the frame.
struct RowsOfFrame {
    const Frame* frame;
    int width, height;
    // Atomic because the pass's workers may call read at the same time.
    std::atomic<int> outside{0};

    static bool read(void* context, int first, int rows, std::uint16_t* into) {
        auto& self = *static_cast<RowsOfFrame*>(context);
        // A bad request is counted and refused before anything is copied. With a height of 3,
        // first 2 and rows 2 reach row 4 and are refused, while first 2 and rows 1 just fit.
        if (first < 0 || rows <= 0 || first + rows > self.height) {
            ++self.outside;
            return false;
        }
        const auto at = self.frame->begin() + static_cast<std::ptrdiff_t>(first) * self.width;
        std::copy(at, at + static_cast<std::ptrdiff_t>(rows) * self.width, into);
        return true;
    }
};

// The parameter is width and height. The frame buffers, the dark frame, the masks and the thread
// count are globals, so whatever a test sets has to be undone in TearDown.
class Main_FramePass : public ::testing::TestWithParam<std::pair<int, int>> {
  protected:
    void TearDown() override {
        releaseFrameBuffers();
        // The dark samples belong to a vector local to the test body, which is gone by now; the
        // global pointer would dangle.
        DarkImage = nullptr;
        mask_r.release();
        mask_d.release();
        omp_set_num_threads(omp_get_num_procs());
    }

    Result run(bool onePass, bool compare, const Frame& now, const Frame& before,
               SerMosaic mosaic = SerMosaic::rggb) {
        // Both inputs are loaded afresh for every run, so that no run starts from the samples an
        // earlier one left behind.
        std::memcpy(NewImage, now.data(), now.size() * 2);
        std::memcpy(OldImage, before.data(), before.size() * 2);
        // Every sample becomes 0xABAB, so that a difference left over from the previous run cannot
        // pass for this run's result.
        std::memset(DffImage, 0xAB, now.size() * 2);
        const int w = frameWidth, h = frameHeight;
        const float f = onePass ? prepareFrame(w, h, compare, mosaic)
                                : prepareFrameByKernels(w, h, compare, mosaic);
        return {Frame(NewImage, NewImage + now.size()), Frame(DffImage, DffImage + now.size()), f};
    }
};

TEST_P(Main_FramePass, EqualsTheKernelSequence) {
    const auto [w, h] = GetParam();
    frameWidth = w;
    frameHeight = h;
    ASSERT_TRUE(allocateFrameBuffers());
    // The seed depends only on the size: each size gets its own frames, and a failure repeats with
    // the same ones.
    std::mt19937 rng(w * 7919 + h);
    const Frame before = skyLike(w, h, rng), now = skyLike(w, h, rng);
    Frame dark(static_cast<size_t>(w) * h);
    for (auto& s : dark) s = static_cast<unsigned short>(rng() % 600);

    // Bit 0 switches the dark frame on and bit 1 the masks: 0 is neither, 1 the dark frame, 2 the
    // masks, 3 both.
    for (int setting = 0; setting < 4; ++setting) {
        const bool withDark = setting & 1, withMasks = setting & 2;
        DarkImage = withDark ? dark.data() : nullptr;
        mask_r = withMasks ? sparseMask(w, h, rng) : cv::Mat();
        mask_d = withMasks ? sparseMask(w, h, rng) : cv::Mat();
        for (SerMosaic mosaic :
             {SerMosaic::rggb, SerMosaic::mono, SerMosaic::grbg, SerMosaic::gbrg, SerMosaic::bggr})
            for (bool compare : {false, true}) {
                SCOPED_TRACE(testing::Message()
                             << "mosaic " << static_cast<int>(mosaic) << ", setting " << setting);
                omp_set_num_threads(1);
                const Result plain = run(false, compare, now, before, mosaic);
                // An absolute check beside the comparison: with no dark frame, no masks and no
                // mosaic the kernels must hand the samples back unchanged.
                if (mosaic == SerMosaic::mono && setting == 0) {
                    EXPECT_EQ(plain.cleaned, now) << "a monochrome frame is not balanced";
                }
                // 16 workers are more than the rows of the smallest frames, so some workers may
                // have nothing to do.
                for (int workers : {1, 3, 16}) {
                    omp_set_num_threads(workers);
                    const Result fused = run(true, compare, now, before, mosaic);
                    EXPECT_EQ(fused.cleaned, plain.cleaned) << workers << " workers";
                    if (!compare) continue;
                    EXPECT_EQ(fused.difference, plain.difference) << workers << " workers";
                    // Compared exactly, without a tolerance: the worker count may not change even
                    // the last bit.
                    EXPECT_EQ(fused.fraction, plain.fraction);
                }
            }
    }
}

// The frame path's pass from the frame as read (at an odd address, so that no row starts on
// a vector boundary), on every processor target this machine runs: the same cleaned frame and
// fraction as the kernel sequence, and the same binarised difference made again afterwards;
// and the same again when the pass's chunks read the frame's rows themselves.
TEST_P(Main_FramePass, FromTheReadFrameEqualsTheKernelSequenceOnEveryTarget) {
    const auto [w, h] = GetParam();
    frameWidth = w;
    frameHeight = h;
    ASSERT_TRUE(allocateFrameBuffers());
    std::mt19937 rng(w * 104729 + h);
    const Frame before = skyLike(w, h, rng), now = skyLike(w, h, rng);
    Frame dark(static_cast<size_t>(w) * h);
    for (auto& s : dark) s = static_cast<unsigned short>(rng() % 600);
    Frame read(now.size() + 1);
    // Starting at the second sample puts the frame two bytes past the start of the vector's
    // storage; the extra element above makes room for it.
    unsigned short* const samples = read.data() + 1;
    std::copy(now.begin(), now.end(), samples);

    const std::vector<int64_t> targets = hwy::SupportedAndGeneratedTargets();
    ASSERT_FALSE(targets.empty());
    for (int setting = 0; setting < 4; ++setting) {
        DarkImage = setting & 1 ? dark.data() : nullptr;
        mask_r = setting & 2 ? sparseMask(w, h, rng) : cv::Mat();
        mask_d = setting & 2 ? sparseMask(w, h, rng) : cv::Mat();
        // Called after both masks are replaced and before any pass of this setting, so that what
        // it prepares belongs to the present masks.
        prepareFrameMasks();
        for (SerMosaic mosaic : {SerMosaic::rggb, SerMosaic::mono, SerMosaic::gbrg})
            for (bool compare : {false, true}) {
                omp_set_num_threads(1);
                const Result plain = run(false, compare, now, before, mosaic);
                for (int64_t target : targets) {
                    hwy::SetSupportedTargetsForTest(target);
                    // Proves that the dispatch followed the request; otherwise the loop could test
                    // one target several times under different names.
                    ASSERT_STREQ(frameLanesTarget(), hwy::TargetName(target));
                    // The best target with 1 and many workers; the others with a few.
                    const std::vector<int> workerCounts = target == targets.front()
                                                              ? std::vector<int>{1, 3, 16}
                                                              : std::vector<int>{3};
                    for (int workers : workerCounts) {
                        SCOPED_TRACE(testing::Message()
                                     << hwy::TargetName(target) << ", mosaic "
                                     << static_cast<int>(mosaic) << ", setting " << setting << ", "
                                     << workers << " workers");
                        omp_set_num_threads(workers);
                        // Only the previous frame is loaded here: the pass takes the new one from
                        // samples and has to fill NewImage itself.
                        std::memcpy(OldImage, before.data(), before.size() * 2);
                        const float f = passFrame(samples, w, h, compare, mosaic, false);
                        EXPECT_EQ(Frame(NewImage, NewImage + now.size()), plain.cleaned);
                        EXPECT_EQ(std::equal(samples, samples + now.size(), now.begin()), true)
                            << "the frame as read stays as it was";
                        if (compare) {
                            EXPECT_EQ(f, plain.fraction);
                            std::memset(DffImage, 0xAB, now.size() * 2);
                            // It is given only the size and so works on the buffers passFrame
                            // left; it has to run before OldImage is loaded again for the next
                            // pass.
                            EXPECT_EQ(makeDifference(w, h), plain.fraction);
                            EXPECT_EQ(Frame(DffImage, DffImage + now.size()), plain.difference);
                        }

                        // The same frame read by the pass's chunks themselves.
                        RowsOfFrame source{&now, w, h};
                        const FrameRows rows{RowsOfFrame::read, &source};
                        std::memcpy(OldImage, before.data(), before.size() * 2);
                        const float g = passFrameRows(rows, w, h, compare, mosaic);
                        EXPECT_EQ(source.outside.load(), 0) << "rows asked for outside the frame";
                        EXPECT_EQ(Frame(NewImage, NewImage + now.size()), plain.cleaned);
                        if (compare) {
                            EXPECT_EQ(g, plain.fraction);
                        }
                    }
                }
                // Zero lifts the restriction to one target, so the next kernel sequence runs with
                // the normal choice again.
                hwy::SetSupportedTargetsForTest(0);
            }
    }
}

// Widths such as 17 = 16 + 1 and 1923 = 30 * 64 + 3 leave samples over after whole vectors, 64
// leaves none, and 1 to 3 are narrower than a vector of eight samples.
INSTANTIATE_TEST_SUITE_P(AwkwardSizes, Main_FramePass,
                         ::testing::Values(std::make_pair(1, 1), std::make_pair(2, 2),
                                           std::make_pair(7, 3), std::make_pair(17, 5),
                                           std::make_pair(3, 40), std::make_pair(64, 16),
                                           std::make_pair(1923, 1081)));

}  // namespace
