// The adaptive detector's noise model: the reference of a recording (a running mean of its last
// frames, moved by the frame pass), the noise of the difference per brightness level and the
// thresholds from it, and the rules each frame pass follows.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "adaptive_private.h"

namespace adaptive {
namespace {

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
// A level holding this part of the samples seen or more is one of the sky's.
constexpr std::int64_t kBulkShare = 100;
// Every second sample of every eighth row feeds the noise: tens of thousands of samples a
// frame, a sixteenth of the work. (Fewer would leave the levels of the bright stars without
// their own figures, which need a few tens of samples a frame.)
constexpr int kTallyRowStep = 8;

}  // namespace

unsigned levelStart(int level) {
    if (level == 0) return 0;
    const int top = level / 4 + 3;
    return (1u << top) | (static_cast<unsigned>(level % 4) << (top - 2));
}

const std::uint8_t* levelTable() {
    static const std::vector<std::uint8_t> table = [] {
        std::vector<std::uint8_t> levels(65536);
        for (unsigned v = 0; v < levels.size(); ++v)
            levels[v] = static_cast<std::uint8_t>(levelOf(v));
        return levels;
    }();
    return table.data();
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
        const auto fresh =
            static_cast<float>(kSigmaPerMeanAbs * static_cast<double>(tally.absSum[l]) /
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

namespace {

// The steps of the least threshold at the levels holding a good share of the samples (the sky's
// levels; the few darker or brighter ones are left to the steps below them), the most populous
// ones when there are more than fit.
void setSteps(const NoiseModel& model, PassRules& rules) {
    std::int64_t total = 0;
    for (std::int64_t n : model.seen) total += n;
    std::vector<int> bulk;
    for (int l = 1; l < kLevels; ++l)
        if (total > 0 && model.seen[l] * kBulkShare >= total) bulk.push_back(l);
    std::stable_sort(bulk.begin(), bulk.end(),
                     [&](int a, int b) { return model.seen[a] > model.seen[b]; });
    bulk.resize(std::min<std::size_t>(bulk.size(), PassRules::kMostSteps));
    std::sort(bulk.begin(), bulk.end());
    std::int32_t below = model.leastThreshold;
    rules.stepCount = 0;
    for (int l : bulk) {
        const std::int32_t least =
            std::min(65535, *std::min_element(model.threshold.begin() + l, model.threshold.end()));
        if (least <= below) continue;
        rules.steps[rules.stepCount++] = {static_cast<std::uint16_t>(levelStart(l)),
                                          static_cast<std::uint16_t>(least)};
        below = least;
    }
}

}  // namespace

PassRules passRulesOf(const NoiseModel& model, ReferenceStep step, std::size_t kept) {
    PassRules rules;
    rules.step = step;
    rules.leastThreshold = model.leastThreshold;
    setSteps(model, rules);
    rules.threshold = model.threshold.data();
    rules.levels = levelTable();
    for (int l = 0; l < kLevels; ++l) {
        rules.levelFirst[l] = static_cast<std::uint16_t>(levelStart(l));
        rules.levelLast[l] =
            static_cast<std::uint16_t>(l + 1 < kLevels ? levelStart(l + 1) - 1 : 65535);
    }
    for (int l = 0; l < kLevels; ++l)
        rules.wholeClip[l] = static_cast<std::int32_t>(std::min(2e9f, std::floor(model.clip[l])));
    rules.tallyRowStep = kTallyRowStep;
    rules.kept = kept;
    return rules;
}

void startState(FrameState& state, int W, int H) {
    state.W = W;
    state.H = H;
    const std::size_t n = static_cast<std::size_t>(W) * static_cast<std::size_t>(H);
    state.reference.assign(n, 0);
    state.marks.assign(n, 0);
    state.framesInReference = 0;
}

NoiseTally measureNoise(FrameState& state, const NoiseModel& model) {
    PassRules rules = passRulesOf(model, ReferenceStep::none, 0);
    rules.tallyRowStep = 1;
    return compareFrame(nullptr, state.W, state.H, SerMosaic::mono, state, rules).tally;
}

unsigned skyLevel(const FrameState& state) {
    const std::size_t n = state.reference.size();
    if (n == 0) return 0;
    // About 20000 samples spread over the frame; a step that is no multiple of the width, so
    // that the columns vary.
    const std::size_t step = std::max<std::size_t>(1, n / 20000) | 1u;
    std::vector<std::uint16_t> picked;
    picked.reserve(n / step + 1);
    for (std::size_t i = 0; i < n; i += step) picked.push_back(state.reference[i]);
    auto middle = picked.begin() + static_cast<std::ptrdiff_t>(picked.size() / 2);
    std::nth_element(picked.begin(), middle, picked.end());
    return *middle;
}

}  // namespace adaptive
