// The adaptive detector's linking of objects into tracks, at the edges of its tolerances: an
// object just inside how far a track may reach is linked, one just beyond it starts a track of
// its own, also where the reach comes from the new object's own streak rather than the track's.
#include <gtest/gtest.h>

#include <vector>

#include "adaptive_private.h"

namespace {

using adaptive::Object;
using adaptive::Tracker;

constexpr int W = 1280;
constexpr int H = 720;

// A horizontal streak of `length` samples (as Object::length measures it) and `area` samples
// centred at (x, y), in frame `sequence`.
Object streakAt(double x, double y, double length, int area, int sequence) {
    Object o;
    o.frame = sequence;
    o.sequence = sequence;
    o.area = area;
    o.box = cv::Rect(static_cast<int>(x - length / 2), static_cast<int>(y),
                     static_cast<int>(length), 1);
    // A uniform segment of length L has a variance of (L * L - 1) / 12 by Object::length.
    const double variance = (length * length - 1) / 12;
    o.m00 = area;
    o.m10 = x * area;
    o.m01 = y * area;
    o.m20 = (variance + x * x) * area;
    o.m11 = x * y * area;
    o.m02 = y * y * area;
    o.flux = 1000.0 * area;
    o.peak = 1000;
    return o;
}

// The objects in each open track, in the tracks' order.
std::vector<std::size_t> trackSizes(const Tracker& tracker) {
    std::vector<std::size_t> sizes;
    for (const adaptive::Track& t : tracker.open()) sizes.push_back(t.objects.size());
    return sizes;
}

struct Step {
    const char* what;
    double length;  // of the second object
    double offset;  // its distance from where the track reaches to
    bool linked;
};

// A track of one short streak meets a longer one in the next frame, along its line: a meteor
// smears its light over its step, so the longer streak's own length sets how far it may lie.
TEST(Adaptive_Linking, AStreaksStepMayBeAsLongAsTheLongerStreakAllows) {
    const Step steps[] = {
        {"the longer streak's reach", 20, 2.5 * 20 + 3 - 0.5, true},
        {"beyond it", 20, 2.5 * 20 + 3 + 0.5, false},
        {"the shorter streak's reach", 6, 2.5 * 6 + 3 - 0.5, true},
        {"beyond that", 6, 2.5 * 6 + 3 + 0.5, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        Tracker tracker(adaptive::trackRulesFor(W, H, 25, 0), W, H);
        tracker.link({streakAt(400, 300, 6, 8, 1)}, 1);
        tracker.link({streakAt(400 + s.offset, 300, s.length, 20, 2)}, 2);
        const std::vector<std::size_t> linked{2}, apart{1, 1};
        EXPECT_EQ(trackSizes(tracker), s.linked ? linked : apart);
    }
}

// A moving track predicts its next object along its line at its speed; an object off that place
// along the line is linked within three samples, a third of its step and half its size (at most
// twice the last object's length).
TEST(Adaptive_Linking, AMovingTracksNextObjectMayMissByItsSize) {
    const double slack = 3 + 0.3 * 10;
    const Step steps[] = {
        {"half its own length", 14, slack + 7 - 0.5, true},
        {"beyond half its own length", 14, slack + 7 + 0.5, false},
        {"twice the last length at most", 40, slack + 10 - 0.5, true},
        {"beyond twice the last length", 40, slack + 10 + 0.5, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        Tracker tracker(adaptive::trackRulesFor(W, H, 25, 0), W, H);
        tracker.link({streakAt(400, 300, 10, 20, 1)}, 1);
        tracker.link({streakAt(410, 300, 10, 20, 2)}, 2);
        ASSERT_EQ(trackSizes(tracker), std::vector<std::size_t>{2});
        tracker.link({streakAt(420 + s.offset, 300, s.length, 30, 3)}, 3);
        const std::vector<std::size_t> linked{3}, apart{2, 1};
        EXPECT_EQ(trackSizes(tracker), s.linked ? linked : apart);
    }
}

}  // namespace
