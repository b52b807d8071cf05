// The adaptive detector's pixel work: the reference of a recording (a running mean of its last
// frames), the noise of the difference per brightness level, and the binarised difference of
// each frame against its own noise, in one pass over the rows of a frame.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "adaptive_private.h"
#include "parallel.h"

namespace adaptive {
namespace {

// The reference holds sixteenths of a sample, so that the running mean keeps its fraction.
constexpr int kReferenceBits = 4;
// The running mean forgets a frame by a quarter each frame: the mean of about the last four.
constexpr int kReferenceShift = 2;
// For a normal distribution the standard deviation is 1.2533 times the mean absolute value.
constexpr double kSigmaPerMeanAbs = 1.2533141;
// A difference beyond this many times the level's noise is no noise (a star, a meteor, the sky
// after a cloud) and left out of the noise; a normal distribution loses 0.1 % of its mean so.
constexpr float kClipSigmas = 4.0f;
// A level's figure needs this many samples; with fewer it is taken from its neighbours.
constexpr std::int64_t kLeastSamples = 32;
// A level holding less than this part of the samples seen is too sparse for a figure of its
// own.
constexpr std::int64_t kSparseShare = 2000;
// Every second sample of every eighth row feeds the noise: tens of thousands of samples a
// frame, a sixteenth of the work.
constexpr int kTallyRowStep = 8;
constexpr int kTallyColumnStep = 2;

inline unsigned referenceSample(std::uint32_t r) {
    return (r + (1u << (kReferenceBits - 1))) >> kReferenceBits;
}

void tallyRow(NoiseTally& t, const NoiseModel& model, const unsigned short* f,
              const std::uint32_t* r, int W, const unsigned char* hidden, std::size_t hiddenStep) {
    for (int x = 0; x < W; x += kTallyColumnStep) {
        if (hidden && hidden[x * hiddenStep] != 0) continue;
        const unsigned ref = referenceSample(r[x]);
        const int level = levelOf(ref);
        const float d = std::fabs(static_cast<float>(f[x]) - static_cast<float>(ref));
        if (d > model.clip[level]) continue;
        t.absSum[level] += d;
        ++t.count[level];
    }
}

// The detect mask hides its samples from the changes and the noise, as from the classic
// difference.
bool holdsMask(const cv::Mat& mask, const FrameState& state) {
    return mask.data != nullptr && mask.cols == state.W && mask.rows == state.H;
}

// One row against the least threshold: the difference, the changed mark, and the reference
// moved a share of the way to the frame; the count of samples marked. No pointer aliases another,
// so the loop runs on vectors.
int compareRow(const unsigned short* __restrict f, std::uint32_t* __restrict r,
               unsigned short* __restrict d, unsigned char* __restrict c, int W, int least,
               int shift) {
    int marked = 0;
    for (int x = 0; x < W; ++x) {
        const auto ref = static_cast<std::int32_t>(referenceSample(r[x]));
        const std::int32_t diff = static_cast<std::int32_t>(f[x]) - ref;
        c[x] = diff > least ? 255 : 0;
        marked += diff > least ? 1 : 0;
        d[x] = static_cast<unsigned short>(diff > 0 ? diff : 0);
        const std::int32_t old = static_cast<std::int32_t>(r[x]);
        const std::int32_t target = static_cast<std::int32_t>(f[x]) << kReferenceBits;
        r[x] = static_cast<std::uint32_t>(old + ((target - old) >> shift));
    }
    return marked;
}

void combineTallies(NoiseTally& total, const NoiseTally& part) { total.add(part); }

}  // namespace

unsigned levelStart(int level) {
    if (level == 0) return 0;
    const int top = level / 4 + 3;
    return (1u << top) | (static_cast<unsigned>(level % 4) << (top - 2));
}

void NoiseTally::add(const NoiseTally& other) {
    for (int l = 0; l < kLevels; ++l) {
        absSum[l] += other.absSum[l];
        count[l] += other.count[l];
    }
    changed += other.changed;
}

void NoiseModel::take(const NoiseTally& tally, float weight) {
    for (int l = 0; l < kLevels; ++l) {
        if (tally.count[l] < kLeastSamples) continue;
        const auto fresh = static_cast<float>(kSigmaPerMeanAbs * tally.absSum[l] /
                                              static_cast<double>(tally.count[l]));
        own[l] = seen[l] == 0 ? fresh : own[l] + weight * (fresh - own[l]);
        seen[l] += tally.count[l];
    }
    std::int64_t total = 0;
    for (std::int64_t n : seen) total += n;
    measured = total > 0;
    if (!measured) return;
    // A level with too few samples behind it (a few bright stars, hot samples) takes the
    // figure of the nearest well-seen darker level, grown as shot noise grows with brightness;
    // below the darkest well-seen level, that level's figure.
    const std::int64_t enough = std::max<std::int64_t>(kLeastSamples, total / kSparseShare);
    int lastGood = -1;
    for (int l = 0; l < kLevels; ++l) {
        if (seen[l] >= enough) {
            sigma[l] = own[l];
            if (lastGood < 0)
                for (int d = 0; d < l; ++d) sigma[d] = own[l];
            lastGood = l;
        } else if (lastGood >= 0) {
            const float base = static_cast<float>(std::max(1u, levelStart(lastGood)));
            sigma[l] = own[lastGood] * std::sqrt(static_cast<float>(levelStart(l)) / base);
        }
    }
    if (lastGood < 0) sigma = own;
    for (int l = 0; l < kLevels; ++l) clip[l] = kClipSigmas * sigma[l] + 1.0f;
}

void NoiseModel::setThresholds(double sigmas, int floor) {
    for (int l = 0; l < kLevels; ++l)
        threshold[l] = std::max(floor, static_cast<std::int32_t>(std::lround(sigmas * sigma[l])));
    leastThreshold = *std::min_element(threshold.begin(), threshold.end());
}

void startReference(FrameState& state, const unsigned short* frame) {
    const std::size_t n = static_cast<std::size_t>(state.W) * static_cast<std::size_t>(state.H);
    state.reference.resize(n);
    state.changed.assign(n, 0);
    const int W = state.W;
    exec::forEachRow(state.H, [&](int y) {
        const std::size_t at = static_cast<std::size_t>(y) * static_cast<std::size_t>(W);
        for (int x = 0; x < W; ++x)
            state.reference[at + x] = static_cast<std::uint32_t>(frame[at + x]) << kReferenceBits;
    });
    state.framesInReference = 1;
}

NoiseTally measureNoise(const FrameState& state, const unsigned short* frame,
                        const NoiseModel& model, const cv::Mat& detectMask) {
    const int W = state.W;
    const bool masked = holdsMask(detectMask, state);
    return exec::reduceRows(
        state.H, NoiseTally{},
        [&](NoiseTally& t, int y) {
            const std::size_t at = static_cast<std::size_t>(y) * static_cast<std::size_t>(W);
            tallyRow(t, model, frame + at, state.reference.data() + at, W,
                     masked ? detectMask.ptr<unsigned char>(y) : nullptr,
                     masked ? detectMask.elemSize() : 0);
        },
        combineTallies);
}

NoiseTally binariseFrame(FrameState& state, const unsigned short* frame, const NoiseModel& model,
                         unsigned short* difference, const cv::Mat& detectMask) {
    const int W = state.W;
    // The second frame is weighed as much as the first, later ones by a quarter.
    const int shift = state.framesInReference < 2 ? 1 : kReferenceShift;
    std::uint32_t* reference = state.reference.data();
    unsigned char* changed = state.changed.data();
    state.rowsChanged.resize(static_cast<std::size_t>(state.H));
    int* rowsChanged = state.rowsChanged.data();
    const bool masked = holdsMask(detectMask, state);
    const NoiseTally tally = exec::reduceRows(
        state.H, NoiseTally{},
        [&](NoiseTally& t, int y) {
            const std::size_t at = static_cast<std::size_t>(y) * static_cast<std::size_t>(W);
            const unsigned short* f = frame + at;
            std::uint32_t* r = reference + at;
            unsigned short* d = difference + at;
            unsigned char* c = changed + at;
            const unsigned char* hidden = masked ? detectMask.ptr<unsigned char>(y) : nullptr;
            const std::size_t hiddenStep = masked ? detectMask.elemSize() : 0;
            if (y % kTallyRowStep == 0) tallyRow(t, model, f, r, W, hidden, hiddenStep);
            // The loop over every sample compares with the lowest threshold of all levels, so
            // that it has no table look-up; the few samples above it are tested against their
            // own level's threshold afterwards.
            const int marked = compareRow(f, r, d, c, W, model.leastThreshold, shift);
            int above = 0;
            for (int x = 0; x < W && marked > 0; ++x) {
                if (!c[x]) continue;
                // Above the least threshold the difference is whole in d, and f - d is the
                // reference the frame was compared with.
                const int ref = static_cast<int>(f[x]) - static_cast<int>(d[x]);
                const bool isChanged =
                    static_cast<int>(d[x]) > model.threshold[levelOf(static_cast<unsigned>(ref))] &&
                    !(hidden && hidden[x * hiddenStep] != 0);
                c[x] = isChanged ? 255 : 0;
                above += isChanged ? 1 : 0;
            }
            rowsChanged[y] = above;
            t.changed += above;
        },
        combineTallies);
    ++state.framesInReference;
    return tally;
}

unsigned skyLevel(const FrameState& state) {
    const std::size_t n = state.reference.size();
    if (n == 0) return 0;
    // About 20000 samples spread over the frame; a step that is no multiple of the width, so
    // that the columns vary.
    const std::size_t step = std::max<std::size_t>(1, n / 20000) | 1u;
    std::vector<std::uint32_t> picked;
    picked.reserve(n / step + 1);
    for (std::size_t i = 0; i < n; i += step) picked.push_back(state.reference[i]);
    auto middle = picked.begin() + static_cast<std::ptrdiff_t>(picked.size() / 2);
    std::nth_element(picked.begin(), middle, picked.end());
    return referenceSample(*middle);
}

}  // namespace adaptive
