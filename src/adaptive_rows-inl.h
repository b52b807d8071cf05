// The adaptive detector's work on one cleaned row, in the run-time-chosen vectors of the frame
// pass: the difference to the reference, the samples above their level's threshold listed, the
// reference moved towards the row, and the noise tallied. Included once per target from
// frame_pass.cpp (compiled with hwy/foreach_target.h), inside HWY_NAMESPACE.
//
//   adaptive::HWY_NAMESPACE::passRow(cleaned, reference, width, y, hidden, rules, result);
#if defined(METEOR_ADAPTIVE_ROWS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef METEOR_ADAPTIVE_ROWS_INL_H_
#undef METEOR_ADAPTIVE_ROWS_INL_H_
#else
#define METEOR_ADAPTIVE_ROWS_INL_H_
#endif

#include <hwy/highway.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "adaptive_private.h"
#include "frame_pass_job.h"
#include "wide_lanes-inl.h"

HWY_BEFORE_NAMESPACE();
namespace adaptive {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;
using framepass::MaskRun;
using framepass::Sample;
using wide::HWY_NAMESPACE::columnParity;
using wide::HWY_NAMESPACE::forSteps;

// The detect mask's runs of one row: its samples never change and feed no noise.
struct HiddenRuns {
    const MaskRun* begin = nullptr;
    const MaskRun* end = nullptr;
    bool holds(std::size_t x) const {
        for (const MaskRun* r = begin; r != end; ++r)
            if (x >= static_cast<std::size_t>(r->begin) && x < static_cast<std::size_t>(r->end))
                return true;
        return false;
    }
};

// Every second sample (the even columns) between the hidden runs: the absolute difference to
// the reference by the reference's level, each up to the level's clip. A whole vector whose
// tallied samples lie in three neighbouring levels (the sky's samples mostly do, also where its
// brightness lies at the border of two, and the widened samples of an 8-bit camera, whose
// reference moves in steps of a quarter of 256) is added up in lanes, in the same three levels
// as the vector before while it fits them; the others sample by sample.
inline void tallyRow(const Sample* v, const Sample* r, std::size_t n, const HiddenRuns& hidden,
                     const PassRules& rules, NoiseTally& t) {
    constexpr int kWindow = 3;
    const wide::HWY_NAMESPACE::Whole whole;
    const hn::Repartition<std::uint32_t, decltype(whole)> wide32;
    // The even lanes' differences of each level of the window, each in a lane of 32 bits.
    std::array<decltype(hn::Zero(wide32)), kWindow> sums;
    std::array<std::int64_t, kWindow> counts{};
    for (auto& sum : sums) sum = hn::Zero(wide32);
    int low = 0;  // the window's lowest level
    auto flush = [&] {
        for (int k = 0; k < kWindow && low + k < kLevels; ++k) {
            t.absSum[low + k] +=
                static_cast<std::int64_t>(hn::GetLane(hn::SumOfLanes(wide32, sums[k])));
            t.count[low + k] += counts[k];
            sums[k] = hn::Zero(wide32);
            counts[k] = 0;
        }
    };
    auto tallySample = [&](std::size_t x) {
        const int l = rules.levels[r[x]];
        const int d = std::abs(static_cast<int>(v[x]) - static_cast<int>(r[x]));
        if (d > rules.wholeClip[l]) return;
        t.absSum[l] += d;
        ++t.count[l];
    };
    auto top = [](int l) { return std::min(l, kLevels - 1); };
    auto clipOf = [&](int l) {
        return static_cast<Sample>(std::min(rules.wholeClip[top(l)], 65535));
    };
    std::size_t x = 0;
    auto tallyUpTo = [&](std::size_t end) {
        const std::size_t first = x + (x & 1);
        x = end;
        if (first >= end) return;
        forSteps(end - first, [&](auto d, std::size_t i) {
            const std::size_t at = first + i;
            if constexpr (hn::MaxLanes(decltype(d)()) == 1) {
                if ((at & 1) == 0) tallySample(at);
            } else {
                const auto ref = hn::LoadU(d, r + at);
                const auto even = hn::Eq(columnParity(d, at), hn::Zero(d));
                auto fits = [&](int l) {
                    const auto outside =
                        hn::Or(hn::Lt(ref, hn::Set(d, rules.levelFirst[l])),
                               hn::Gt(ref, hn::Set(d, rules.levelLast[top(l + kWindow - 1)])));
                    return hn::AllFalse(d, hn::And(outside, even));
                };
                if (!fits(low)) {
                    // Whole vectors start at even columns: lane 0 is tallied. Its level or the
                    // one below is the window's lowest.
                    int l = rules.levels[r[at]];
                    if (l > 0 &&
                        !hn::AllFalse(d,
                                      hn::And(hn::Lt(ref, hn::Set(d, rules.levelFirst[l])), even)))
                        --l;
                    if (!fits(l)) {
                        for (std::size_t j = 0; j < hn::Lanes(d); j += 2) tallySample(at + j);
                        return;
                    }
                    flush();
                    low = l;
                }
                const auto fresh = hn::LoadU(d, v + at);
                const auto diff =
                    hn::Or(hn::SaturatedSub(fresh, ref), hn::SaturatedSub(ref, fresh));
                const auto middle = hn::Gt(ref, hn::Set(d, rules.levelLast[top(low)]));
                const auto high = hn::Gt(ref, hn::Set(d, rules.levelLast[top(low + 1)]));
                const auto clip = hn::IfThenElse(
                    high, hn::Set(d, clipOf(low + 2)),
                    hn::IfThenElse(middle, hn::Set(d, clipOf(low + 1)), hn::Set(d, clipOf(low))));
                const auto noise = hn::AndNot(hn::Gt(diff, clip), even);
                const decltype(noise) of[kWindow] = {hn::AndNot(middle, noise),
                                                     hn::And(hn::AndNot(high, middle), noise),
                                                     hn::And(high, noise)};
                for (int k = 0; k < kWindow; ++k) {
                    counts[k] += static_cast<std::int64_t>(hn::CountTrue(d, of[k]));
                    // The odd lanes are 0: each lane of 32 bits holds its even sample's
                    // difference.
                    sums[k] =
                        hn::Add(sums[k], hn::BitCast(wide32, hn::IfThenElseZero(of[k], diff)));
                }
            }
        });
    };
    for (const MaskRun* run = hidden.begin; run != hidden.end; ++run) {
        tallyUpTo(static_cast<std::size_t>(run->begin));
        x = static_cast<std::size_t>(run->end);
    }
    tallyUpTo(n);
    flush();
}

// The reference moved towards the row: half the way for the second frame, a quarter later.
// A quarter of a whole difference is rounded to a whole sample, a difference of 2 modulo 4
// alternately down and up from frame to frame: rounded one way always, the reference would
// settle half a sample off the sky's mean, and at five standard deviations of a quiet sky that
// moves a tenth more noise over the threshold.
template <ReferenceStep kStep, bool kTiesUp, class V>
HWY_INLINE V movedReference(V r, V v) {
    if constexpr (kStep == ReferenceStep::halfway) return hn::AverageRound(r, v);
    // floor((a + b) / 2) without overflow: (a & b) + ((a ^ b) >> 1).
    auto floorMean = [](V a, V b) {
        return hn::Add(hn::And(a, b), hn::ShiftRight<1>(hn::Xor(a, b)));
    };
    if constexpr (kTiesUp) return hn::AverageRound(r, floorMean(r, v));
    return floorMean(r, hn::AverageRound(r, v));
}

// The lanes of one step above the least threshold of their range (`above`) tested against their own
// level's threshold: the rare samples there are listed one by one.
template <class D, class M>
HWY_INLINE void listChanged(D d, M above, hn::Vec<D> diff, hn::Vec<D> r, std::size_t x, int y,
                            const HiddenRuns& hidden, const PassRules& rules, PassResult& out) {
    constexpr std::size_t kMaxLanes = HWY_MAX_BYTES / sizeof(Sample);
    HWY_ALIGN Sample diffs[kMaxLanes];
    HWY_ALIGN Sample refs[kMaxLanes];
    std::uint8_t bits[(kMaxLanes + 7) / 8 + 8] = {};
    hn::StoreU(diff, d, diffs);
    hn::StoreU(r, d, refs);
    const std::size_t bytes = hn::StoreMaskBits(d, above, bits);
    for (std::size_t b = 0; b < bytes; ++b)
        for (unsigned set = bits[b]; set != 0; set &= set - 1) {
            const std::size_t j = 8 * b + static_cast<std::size_t>(__builtin_ctz(set));
            if (diffs[j] <= rules.threshold[rules.levels[refs[j]]] || hidden.holds(x + j)) continue;
            ++out.tally.changed;
            if (out.changed.size() < rules.kept)
                out.changed.push_back({static_cast<int>(x + j), y, diffs[j]});
        }
}

// The vector steps of a row that compares: the difference to the reference, the lanes above
// the least threshold of their reference's range looked at, the reference moved. Each step's
// cleaned samples come from freshAt(d, x).
template <ReferenceStep kStep, bool kTiesUp, class Fresh>
void compareRow(const Fresh& freshAt, Sample* r, std::size_t n, int y, const HiddenRuns& hidden,
                const PassRules& rules, PassResult& out) {
    // Thresholds above the top of the samples are never reached.
    auto sample = [](std::int32_t t) { return static_cast<Sample>(std::clamp(t, 0, 65535)); };
    const Sample least = sample(rules.leastThreshold);
    // A copy of the steps, so that the loop keeps them in registers.
    const int stepCount = rules.stepCount;
    const std::array<PassRules::Step, PassRules::kMostSteps> steps = rules.steps;
    forSteps(n, [&](auto d, std::size_t x) {
        const auto fresh = freshAt(d, x);
        const auto old = hn::LoadU(d, r + x);
        // Only brightening counts: a darker sample differs by 0.
        const auto diff = hn::SaturatedSub(fresh, old);
        auto bound = hn::Set(d, least);
        for (int k = 0; k < stepCount; ++k)
            bound = hn::IfThenElse(hn::Lt(old, hn::Set(d, steps[k].from)), bound,
                                   hn::Set(d, steps[k].least));
        const auto above = hn::Gt(diff, bound);
        if (!hn::AllFalse(d, above)) listChanged(d, above, diff, old, x, y, hidden, rules, out);
        hn::StoreU(movedReference<kStep, kTiesUp>(old, fresh), d, r + x);
    });
}

// Whether row y is only compared, as a frame after the first two is on most rows: no noise
// tallied from it, so that it can be compared while it is cleaned, each sample loaded once.
inline bool onlyCompares(const PassRules& rules, int y) {
    return (rules.step == ReferenceStep::halfway || rules.step == ReferenceStep::quarter) &&
           (!rules.tallies || y % rules.tallyRowStep != 0);
}

// Row y compared with its row of the reference `r` as `rules` say, the cleaned samples of
// each step from freshAt(d, x) (which may clean them on the way): for a row that onlyCompares.
//   compareRowFrom([&](auto d, size_t x) { return hn::LoadU(d, v + x); }, r, n, y, ...);
template <class Fresh>
void compareRowFrom(const Fresh& freshAt, Sample* r, std::size_t n, int y, const HiddenRuns& hidden,
                    const PassRules& rules, PassResult& out) {
    if (rules.step == ReferenceStep::halfway)
        compareRow<ReferenceStep::halfway, false>(freshAt, r, n, y, hidden, rules, out);
    if (rules.step == ReferenceStep::quarter && rules.tiesUp)
        compareRow<ReferenceStep::quarter, true>(freshAt, r, n, y, hidden, rules, out);
    if (rules.step == ReferenceStep::quarter && !rules.tiesUp)
        compareRow<ReferenceStep::quarter, false>(freshAt, r, n, y, hidden, rules, out);
}

// Row y of the cleaned frame `v` against its row of the reference `r`, as `rules` say.
inline void passRow(const Sample* v, Sample* r, std::size_t n, int y, const HiddenRuns& hidden,
                    const PassRules& rules, PassResult& out) {
    if (rules.step == ReferenceStep::start) {
        std::copy(v, v + n, r);
        return;
    }
    if (rules.tallies && y % rules.tallyRowStep == 0) tallyRow(v, r, n, hidden, rules, out.tally);
    compareRowFrom([v](auto d, std::size_t x) { return hn::LoadU(d, v + x); }, r, n, y, hidden,
                   rules, out);
}

}  // namespace HWY_NAMESPACE
}  // namespace adaptive
HWY_AFTER_NAMESPACE();

#endif  // METEOR_ADAPTIVE_ROWS_INL_H_
