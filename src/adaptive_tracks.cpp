// The tracks of the adaptive detector: objects of successive frames linked into tracks (a
// moving object along its line at its speed, a slow or stationary one near where it was), and
// the judgement of a track that can grow no more.
#include <algorithm>
#include <cmath>
#include <vector>

#include "adaptive_private.h"

namespace adaptive {
namespace {

constexpr double kPi = 3.14159265358979323846;

// A stationary object wanders by its centroid's jitter only.
constexpr double kStationary = 3.0;
// Samples of a moving object's predicted position it may miss by, before its speed counts.
constexpr double kLinkSlack = 3.0;
// A moving track whose objects lie further off their line than this share of its length (or
// 2 samples), or step back by more than 2 samples, is no straight track.
constexpr double kStraightShare = 0.06;
constexpr double kStraightLeast = 2.0;
// A meteor's track shows in at least this share of its frames, with this many changed samples
// in all; a track of two objects only in successive frames, each of this many samples.
constexpr double kLeastMeteorFill = 0.5;
constexpr int kLeastTrackArea = 12;
constexpr int kLeastPairArea = 4;
// An elongated object's long axis must point along its motion within this many degrees.
constexpr double kAlignDeg = 25.0;
// A moving object grows or fades from frame to frame, but not by more than this factor (and
// an allowance for the specks of its first and last frames): a flash or a trail beside a
// meteor's path is no part of it.
constexpr double kAreaGrowth = 10.0;
constexpr double kAreaAllowance = 30.0;
// The cells of the busy places, samples a side, and how many other objects a meteor's places
// may have seen on average.
constexpr int kCell = 16;
constexpr double kBusyPlace = 4.0;
// A meteor's light rises and falls over several frames, by less than this factor from one
// frame to the next: a streak this many times brighter than the sky's threshold, seen in one
// frame alone, would have shown in the frames beside it too. It is a glint (a flash of
// sunlight off a satellite or an aircraft, a lamp), not a meteor.
constexpr double kFrameToFrameLight = 10.0;
// A slow track of fewer objects is a few hits of noise that happened to lie close.
constexpr std::size_t kLeastSlowObjects = 4;
// A moving object keeps to its line within a few samples, its direction known to some degrees:
// across its motion it may miss its predicted place by this much and this share of its step.
constexpr double kAcrossShare = 0.1;
// The centre of a faint object wanders by about this many samples from frame to frame: the
// speed of a track of n objects is known to kCentreJitter * sqrt(12 / (n (n^2 - 1))) samples a
// frame, and where it would have been some frames away to twice that a frame.
constexpr double kCentreJitter = 1.0;
// The share of a track's light that must lie on a meteor's passage for it to be a piece of it.
constexpr double kJoinedShare = 0.8;
// Frames in which a slow track's mover must be seen along its line before or after it.
constexpr int kLeastSightings = 3;
// Below this share of its frames a slow track blinks (an aircraft's lights).
constexpr double kBlinkingFill = 0.6;

struct Point {
    double x, y;
};

Point centre(const Object& o) { return {o.cx(), o.cy()}; }
double distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }

bool elongated(const Object& o) { return o.length() >= 5 && o.length() >= 2 * o.width(); }

// Whether an elongated object's axis lies along the direction (dx, dy); objects that are no
// streaks agree with any direction.
bool alongAxis(const Object& o, double dx, double dy) {
    if (!elongated(o)) return true;
    double diff = std::fabs(std::atan2(dy, dx) - o.angle());
    diff = std::fmod(diff, kPi);
    diff = std::min(diff, kPi - diff);
    return diff * 180 / kPi <= kAlignDeg;
}

bool similarInSize(const Object& a, const Object& b) {
    const double small = std::min(a.area, b.area), large = std::max(a.area, b.area);
    return large <= kAreaGrowth * small + kAreaAllowance;
}

// A meteor moves at most a few times its own streak's length from one frame to the next: its
// light is smeared along its path for most of the frame's time. Specks far apart in
// successive frames are noise.
constexpr double kSmear = 2.5;
bool smearFits(const Object& a, const Object& b, double perFrame) {
    return perFrame <= kSmear * std::max(a.length(), b.length()) + kLinkSlack;
}

// A track moved no further than its objects are long (or than a centroid's jitter): a star
// twinkling, a hot sample, not something crossing the sky.
bool stayed(const Track& t, double moved) {
    double meanLength = 0;
    for (const Object& o : t.objects) meanLength += o.length();
    meanLength /= static_cast<double>(t.objects.size());
    return moved <= std::max(kStationary, meanLength);
}

bool isStreak(const Object& o, const TrackRules& rules) {
    return o.length() >= rules.longStreak && o.length() <= rules.fastest &&
           o.length() >= 4 * o.width();
}

// Whether a streak is faint enough to be a meteor seen in this frame only, the frames beside it
// below the threshold.
bool faintEnoughAlone(const Object& o) {
    return o.skyThreshold <= 0 || o.flux <= kFrameToFrameLight * o.skyThreshold * o.area;
}

// The velocity of a track, samples a frame, from its first to its last object.
Point velocityOf(const Track& t) {
    const Object& a = t.objects.front();
    const Object& b = t.objects.back();
    const double steps = std::max(1, b.sequence - a.sequence);
    return {(b.cx() - a.cx()) / steps, (b.cy() - a.cy()) / steps};
}

struct Candidate {
    double cost;
    int track, object;
    bool followsLine;
};

// The root mean square distance of the track's centres from their best line, and whether
// every step moves forward along it.
struct LineFit {
    double rms = 0;
    bool forward = true;
};

LineFit fitLine(const Track& t) {
    const std::size_t n = t.objects.size();
    double mx = 0, my = 0;
    for (const Object& o : t.objects) {
        mx += o.cx();
        my += o.cy();
    }
    mx /= static_cast<double>(n);
    my /= static_cast<double>(n);
    double xx = 0, xy = 0, yy = 0;
    for (const Object& o : t.objects) {
        xx += (o.cx() - mx) * (o.cx() - mx);
        xy += (o.cx() - mx) * (o.cy() - my);
        yy += (o.cy() - my) * (o.cy() - my);
    }
    const double theta = 0.5 * std::atan2(2 * xy, xx - yy);
    const double ux = std::cos(theta), uy = std::sin(theta);
    LineFit fit;
    double sum = 0;
    for (const Object& o : t.objects) {
        const double across = -(o.cx() - mx) * uy + (o.cy() - my) * ux;
        sum += across * across;
    }
    fit.rms = std::sqrt(sum / static_cast<double>(n));
    const Point v = velocityOf(t);
    const double sign = v.x * ux + v.y * uy >= 0 ? 1 : -1;
    for (std::size_t i = 1; i < n; ++i) {
        const double step = ((t.objects[i].cx() - t.objects[i - 1].cx()) * ux +
                             (t.objects[i].cy() - t.objects[i - 1].cy()) * uy) *
                            sign;
        if (step < -kStraightLeast) fit.forward = false;
    }
    return fit;
}

// The median of `values` (not empty), reordering them.
double median(std::vector<double>& values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// A track's motion as position = (x, y) + (vx, vy) * sequence: the median of the velocities
// between every two of its objects, so that a flash or a merged speck at one end does not tip
// the line (its objects' centres move with what lights them).
struct Motion {
    double x = 0, y = 0, vx = 0, vy = 0;
};
Motion motionOf(const Track& t) {
    std::vector<double> vx, vy, x, y;
    for (std::size_t i = 0; i < t.objects.size(); ++i)
        for (std::size_t j = i + 1; j < t.objects.size(); ++j) {
            const Object& a = t.objects[i];
            const Object& b = t.objects[j];
            const double steps = b.sequence - a.sequence;
            vx.push_back((b.cx() - a.cx()) / steps);
            vy.push_back((b.cy() - a.cy()) / steps);
        }
    Motion m;
    if (!vx.empty()) {
        m.vx = median(vx);
        m.vy = median(vy);
    }
    for (const Object& o : t.objects) {
        x.push_back(o.cx() - m.vx * o.sequence);
        y.push_back(o.cy() - m.vy * o.sequence);
    }
    m.x = median(x);
    m.y = median(y);
    return m;
}

bool sameCell(const Object& a, const Object& b) {
    return static_cast<int>(a.cx()) / kCell == static_cast<int>(b.cx()) / kCell &&
           static_cast<int>(a.cy()) / kCell == static_cast<int>(b.cy()) / kCell;
}

double speedOf(const Track& t) {
    const Point v = velocityOf(t);
    return std::hypot(v.x, v.y);
}

// Frames from a track's first object to its last, its lone samples at the ends too.
int framesSeen(const Track& whole) { return whole.lastFrame() - whole.objects.front().frame + 1; }

// Samples a frame from the first to the last object of the track without its lone ends.
double speedAlong(const Track& whole) {
    const Track t = withoutLoneEnds(whole);
    const Object& first = t.objects.front();
    const Object& last = t.objects.back();
    return distance(centre(first), centre(last)) / std::max(1, last.sequence - first.sequence);
}

// A moving track slower than a meteor may be a piece of a satellite or an aircraft that fades
// in and out: it is judged only once its mover would have been seen again.
bool waitsForMover(const Track& t, const TrackRules& rules) {
    return t.moving && t.objects.size() >= 2 && speedOf(t) < rules.slowMeteor;
}

int allowedGap(const Track& t, const TrackRules& rules) {
    if (waitsForMover(t, rules)) return rules.slowGap;
    if (t.moving) return rules.meteorGap;
    return rules.slowGap;
}

// How far `o` lies across the line through `predicted` along (vx, vy).
double acrossMotion(const Object& o, Point predicted, Point v) {
    const double speed = std::hypot(v.x, v.y);
    if (speed < 1e-9) return 0;
    return std::fabs((o.cx() - predicted.x) * v.y - (o.cy() - predicted.y) * v.x) / speed;
}

// How far from a place an object may lie and still be linked with a track, at the most: the
// widest of the tolerances of Tracker::link, so that the objects further off are passed over
// without working out each tolerance (most objects of a frame are far from most tracks).
struct Reach {
    Point from;        // where the track predicts its next object, or where its one object is
    double fixed = 0;  // samples off, whatever the object
    // For a track of one object in one of the next frames, a meteor's step: samples a frame
    // times this many frames, for an object of `length` samples at least this long.
    double frames = 0, lastLength = 0;
    // Whether an object at `at` that is `length` long lies beyond reach on either axis (the
    // distance of two places is never below the larger of their offsets on the axes).
    bool beyond(Point at, double length) const {
        const double off = std::max(std::fabs(at.x - from.x), std::fabs(at.y - from.y));
        const double step = frames * (kSmear * std::max(length, lastLength) + kLinkSlack);
        // A margin for the roundings of the tolerances themselves.
        return off > 1.000001 * std::max(fixed, step) + 1e-6;
    }
};

Reach reachOf(const Track& t, int dt, const TrackRules& rules) {
    const Object& last = t.objects.back();
    Reach r;
    if (t.objects.size() >= 2) {
        const Point v = velocityOf(t);
        r.from = {last.cx() + v.x * dt, last.cy() + v.y * dt};
        // The moving tolerance takes half the object's size, at most twice the last one's.
        r.fixed = t.moving ? kLinkSlack + 0.3 * std::hypot(v.x, v.y) * dt + last.length()
                           : kStationary + rules.slowest * dt;
        return r;
    }
    r.from = centre(last);
    r.fixed = kStationary + rules.slowest * dt;
    if (dt <= rules.meteorGap + 1) {
        r.frames = dt;
        r.lastLength = last.length();
    }
    return r;
}

}  // namespace

bool Tracker::inBusyPlace(const Track& t) const {
    // Other objects in the same places than the track's own, for the middle one of its
    // objects: something there keeps changing, a meteor passes once.
    std::vector<double> others;
    for (const Object& a : t.objects) {
        double own = 0;
        for (const Object& b : t.objects)
            if (sameCell(a, b)) own += 1;
        others.push_back(busyAt(a) - own);
    }
    std::nth_element(others.begin(), others.begin() + others.size() / 2, others.end());
    return others[others.size() / 2] > kBusyPlace;
}

TrackRules trackRulesFor(int W, int H, double fps, double leastSharePercent) {
    TrackRules r;
    const double perSecond = fps > 0 ? fps : 25.0;
    const double diagonal = std::hypot(W, H);
    // Meteors cross a good part of the sky within a second, satellites and aircraft a degree
    // or two of it: at 25 frames a second on a wide field one sample a frame parts them.
    r.fastest = 0.1 * diagonal + 20;
    r.slowest = 25.0 / perSecond;
    r.slowGap = static_cast<int>(std::lround(1.6 * perSecond));
    r.longestMeteor = static_cast<int>(std::lround(3.0 * perSecond));
    r.slowMeteor = 3 * r.slowest;
    r.longestSlowMeteor = static_cast<int>(std::lround(1.0 * perSecond));
    r.busyMemory = static_cast<int>(std::lround(10.0 * perSecond));
    r.leastMeteorArea = static_cast<int>(std::ceil(leastSharePercent / 100.0 * W * H));
    return r;
}

const char* verdictName(Verdict v) {
    switch (v) {
        case Verdict::meteor:
            return "meteor";
        case Verdict::aircraft:
            return "aircraft";
        case Verdict::satellite:
            return "satellite";
        case Verdict::single:
            return "single";
        case Verdict::star:
            return "star";
        case Verdict::irregular:
            return "irregular";
        default:
            return "undecided";
    }
}

Tracker::Tracker(const TrackRules& rules, int W, int H)
    : rules_(rules),
      cellsX_(std::max(1, (W + kCell - 1) / kCell)),
      cellsY_(std::max(1, (H + kCell - 1) / kCell)),
      busy_(static_cast<std::size_t>(cellsX_) * static_cast<std::size_t>(cellsY_), 0.0f) {}

double Tracker::busyAt(const Object& o) const {
    const int x = std::clamp(static_cast<int>(o.cx()) / kCell, 0, cellsX_ - 1);
    const int y = std::clamp(static_cast<int>(o.cy()) / kCell, 0, cellsY_ - 1);
    return busy_[static_cast<std::size_t>(y) * static_cast<std::size_t>(cellsX_) + x];
}

void Tracker::noteBusy(const std::vector<Object>& objects, const std::vector<bool>& crossing) {
    const float keep = 1.0f - 1.0f / static_cast<float>(rules_.busyMemory);
    for (float& b : busy_) b *= keep;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        const Object& o = objects[i];
        if (o.area < 2 || crossing[i]) continue;
        const int x = std::clamp(static_cast<int>(o.cx()) / kCell, 0, cellsX_ - 1);
        const int y = std::clamp(static_cast<int>(o.cy()) / kCell, 0, cellsY_ - 1);
        busy_[static_cast<std::size_t>(y) * static_cast<std::size_t>(cellsX_) + x] += 1.0f;
    }
}

void Tracker::noteSightings(std::vector<Object>::const_iterator first,
                            std::vector<Object>::const_iterator last, int sequence) {
    const int kept = 2 * rules_.slowGap + rules_.longestSlowMeteor + rules_.meteorGap + 2;
    while (!sightings_.empty() && sightings_.front().sequence < sequence - kept)
        sightings_.pop_front();
    for (auto o = first; o != last; ++o)
        sightings_.push_back({sequence, static_cast<float>(o->cx()), static_cast<float>(o->cy())});
}

bool Tracker::seenAlong(const Track& whole, const Track& t) const {
    // Objects where the track would have been, at its speed on its line, in the frames before
    // it began and after it ended: a few of them in different frames, not all in one place (a
    // flickering sample), show a mover that this track is a piece of; one or two may be noise.
    const Motion m = motionOf(t);
    const double n = static_cast<double>(t.objects.size());
    const double drift = 2 * kCentreJitter * std::sqrt(12 / (n * (n * n - 1)));
    const int before = whole.objects.front().sequence, after = whole.lastSequence();
    std::vector<Point> seen;
    int frames = 0, lastFrame = -1;
    bool apart = false;
    for (const Sighting& s : sightings_) {
        const bool earlier = s.sequence < before;
        if (!earlier && s.sequence <= after) continue;
        const int dt = earlier ? before - s.sequence : s.sequence - after;
        if (dt > rules_.slowGap) continue;
        const Point predicted{m.x + m.vx * s.sequence, m.y + m.vy * s.sequence};
        const Point at{s.x, s.y};
        if (distance(at, predicted) > kStationary + drift * dt) continue;
        for (const Point& p : seen) apart = apart || distance(p, at) > 2 * kStationary;
        seen.push_back(at);
        if (s.sequence != lastFrame) ++frames;
        lastFrame = s.sequence;
        if (apart && frames >= kLeastSightings) return true;
    }
    return false;
}

void Tracker::noteMeteor(const Track& t) {
    const int oldest = t.objects.front().sequence - rules_.longestMeteor - rules_.slowGap;
    meteors_.erase(std::remove_if(meteors_.begin(), meteors_.end(),
                                  [&](const Passage& p) { return p.last < oldest; }),
                   meteors_.end());
    const Motion m = motionOf(t);
    meteors_.push_back({t.objects.front().sequence, t.lastSequence(), m.x, m.y, m.vx, m.vy});
}

bool Tracker::partOfMeteor(const Track& t) const {
    // A meteor is in one place a frame: a streak of its frames on its path is a piece of it
    // (a head that the threshold cut off its streak), not a meteor of its own.
    for (const Passage& p : meteors_) {
        bool along = true;
        for (const Object& o : t.objects) {
            const Point predicted{p.x + p.vx * o.sequence, p.y + p.vy * o.sequence};
            along = along && o.sequence >= p.first - 1 && o.sequence <= p.last + 1 &&
                    distance(centre(o), predicted) <= kLinkSlack + 0.5 * o.length();
        }
        if (along) return true;
    }
    return false;
}

void Tracker::link(std::vector<Object> objects, int sequence) {
    noteSightings(objects.begin(), objects.end(), sequence);
    std::vector<Candidate> candidates;
    std::vector<Point> centres;
    std::vector<double> lengths;
    for (const Object& o : objects) {
        centres.push_back(centre(o));
        lengths.push_back(o.length());
    }
    for (std::size_t ti = 0; ti < tracks_.size(); ++ti) {
        const Track& t = tracks_[ti];
        const int dt = sequence - t.lastSequence();
        const Object& last = t.objects.back();
        const Reach reach = reachOf(t, dt, rules_);
        for (std::size_t oi = 0; oi < objects.size(); ++oi) {
            if (reach.beyond(centres[oi], lengths[oi])) continue;
            const Object& o = objects[oi];
            const int track = static_cast<int>(ti), object = static_cast<int>(oi);
            if (t.objects.size() >= 2) {
                // A track follows its own line at its own speed: a moving one may miss a few
                // frames, a slow one (an aircraft's lights, a star) many more.
                if (dt > (t.moving ? rules_.meteorGap + 1 : rules_.slowGap)) continue;
                const Point v = velocityOf(t);
                const Point predicted{last.cx() + v.x * dt, last.cy() + v.y * dt};
                if (t.moving && !similarInSize(o, last)) continue;
                const double size =
                    std::min(std::max(o.length(), last.length()), 2 * last.length());
                const double tolerance =
                    t.moving ? kLinkSlack + 0.3 * std::hypot(v.x, v.y) * dt + 0.5 * size
                             : kStationary + (o.area >= 2 ? rules_.slowest * dt : 0.0);
                const double miss = distance(centre(o), predicted);
                const double speed = std::hypot(v.x, v.y);
                if (t.moving &&
                    acrossMotion(o, predicted, v) > kLinkSlack + kAcrossShare * speed * dt)
                    continue;
                if (miss <= tolerance)
                    candidates.push_back({miss / tolerance, track, object, true});
                continue;
            }
            const double moved = distance(centre(o), centre(last));
            // A lone sample joins a slow object only where it stood: noise is everywhere. A
            // bright meteor's first streak is not the speck that stood near it a second ago,
            // and a speck seen again some way off after frames without it is no evidence of a
            // slow light.
            const double slowReach = kStationary + (o.area >= 2 ? rules_.slowest * dt : 0.0);
            const bool specks = std::min(o.area, last.area) <= 2 && dt > rules_.meteorGap + 1 &&
                                moved > kStationary;
            if (moved <= slowReach && dt <= rules_.slowGap && similarInSize(o, last) && !specks) {
                candidates.push_back({1 + moved / slowReach, track, object, false});
            } else if (dt <= rules_.meteorGap + 1 && moved <= rules_.fastest * dt && o.area >= 2 &&
                       similarInSize(o, last) && smearFits(o, last, moved / dt)) {
                const double dx = o.cx() - last.cx(), dy = o.cy() - last.cy();
                if (alongAxis(last, dx, dy) && alongAxis(o, dx, dy))
                    candidates.push_back({2 + moved / (rules_.fastest * dt), track, object, true});
            }
        }
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.cost < b.cost; });
    std::vector<bool> trackTaken(tracks_.size(), false), objectTaken(objects.size(), false);
    // Objects of a track that crosses the sky (a satellite, an aircraft) keep no place busy:
    // a meteor may cross their path.
    std::vector<bool> crossing(objects.size(), false);
    for (const Candidate& c : candidates) {
        if (trackTaken[c.track] || objectTaken[c.object]) continue;
        trackTaken[c.track] = objectTaken[c.object] = true;
        Track& t = tracks_[c.track];
        t.objects.push_back(objects[c.object]);
        const Point v = velocityOf(t);
        const int step = t.objects.back().sequence - t.objects[t.objects.size() - 2].sequence;
        // A track that was slow or missed too many frames once stays no meteor's.
        t.moving = (t.objects.size() == 2 || t.moving) && step <= rules_.meteorGap + 1 &&
                   std::hypot(v.x, v.y) >= rules_.slowest;
        // A track still slower than a fast meteor once it has been seen for a second is a
        // satellite's or an aircraft's, whatever it does afterwards: a meteor that slow is seen
        // briefly. Decided then, so that its frames are not held on for its pictures.
        const int seenBefore = t.objects[t.objects.size() - 2].frame - t.objects.front().frame + 1;
        if (t.moving && seenBefore <= rules_.longestSlowMeteor &&
            framesSeen(t) > rules_.longestSlowMeteor)
            t.slowForLong = speedAlong(t) < rules_.slowMeteor;
        crossing[c.object] =
            !stayed(t, distance(centre(t.objects.front()), centre(t.objects.back())));
    }
    noteBusy(objects, crossing);
    for (std::size_t oi = 0; oi < objects.size(); ++oi) {
        if (objectTaken[oi]) continue;
        if (objects[oi].area < 2) {
            ++singles_;
            continue;
        }
        Track t;
        t.id = nextId_++;
        t.objects.push_back(objects[oi]);
        tracks_.push_back(std::move(t));
    }
}

namespace {

// Frames before and after a meteor's track in which it takes in the objects of another track
// on its passage: twice the frames it may miss.
int passageMargin(const TrackRules& rules) { return 2 * (rules.meteorGap + 1); }

// The objects of `other` that lie on the passage of the moving track `t`: in its frames or
// within twice the frames it may miss beyond them (a meteor behind a cloud), where its motion
// puts it in that frame, within half a step and half their own streak along the line and a
// few samples across it (the motion of a track of several objects is known that well).
Track onPassage(const Track& t, const Track& other, const TrackRules& rules) {
    const Motion m = motionOf(t);
    const Point v{m.vx, m.vy};
    const double speed = std::hypot(m.vx, m.vy);
    const int beyond = passageMargin(rules);
    Track on;
    for (const Object& o : other.objects) {
        if (o.sequence < t.objects.front().sequence - beyond ||
            o.sequence > t.lastSequence() + beyond)
            continue;
        const Point predicted{m.x + m.vx * o.sequence, m.y + m.vy * o.sequence};
        const double across = acrossMotion(o, predicted, v);
        const double along = std::sqrt(std::max(
            0.0,
            distance(centre(o), predicted) * distance(centre(o), predicted) - across * across));
        if (across <= kLinkSlack + 0.5 * o.width() &&
            along <= kLinkSlack + 0.5 * (speed + o.length()))
            on.objects.push_back(o);
    }
    return on;
}

int areaOf(const Track& t) {
    int area = 0;
    for (const Object& o : t.objects) area += o.area;
    return area;
}

// The objects of `other` into `t` in the order of their frames; of two in one frame, the larger.
void mergeInto(Track& t, const Track& other) {
    for (const Object& o : other.objects) {
        const auto at = std::find_if(t.objects.begin(), t.objects.end(),
                                     [&](const Object& a) { return a.sequence >= o.sequence; });
        if (at != t.objects.end() && at->sequence == o.sequence) {
            if (o.area > at->area) *at = o;
        } else {
            t.objects.insert(at, o);
        }
    }
}

// Whether what changes in each place is known yet: in a recording's first frames a place has
// no past, so its tracks wait to be judged until the frames after them have shown it.
bool settled(int sequence, const TrackRules& rules) { return sequence > rules.slowGap; }

}  // namespace

void Tracker::joinPieces(std::vector<bool>& closing, int sequence, bool all) {
    // A streak that the threshold broke in two in one frame starts a second track beside a
    // meteor's: a closing moving track and another with most of its light on the passage of
    // the longer one are one meteor (a speck that joined one of them by chance left out).
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
        if (!closing[i] || !tracks_[i].moving || tracks_[i].objects.size() < 2) continue;
        for (std::size_t j = 0; j < tracks_.size(); ++j) {
            if (j == i || tracks_[j].objects.empty()) continue;
            const bool longer = tracks_[j].objects.size() > tracks_[i].objects.size();
            const Track& reference = longer ? tracks_[j] : tracks_[i];
            const Track& piece = longer ? tracks_[i] : tracks_[j];
            if (!reference.moving) continue;
            const Track on = onPassage(reference, piece, rules_);
            if (on.objects.empty() || areaOf(on) < kJoinedShare * areaOf(piece)) continue;
            Track joined = reference;
            mergeInto(joined, on);
            joined.moving = true;
            tracks_[i] = std::move(joined);
            tracks_[j].objects.clear();
            closing[i] =
                all || (settled(sequence, rules_) &&
                        sequence - tracks_[i].lastSequence() > allowedGap(tracks_[i], rules_) + 1);
            if (!closing[i]) break;
        }
    }
}

std::vector<Track> Tracker::closed(int sequence, bool all) {
    std::vector<bool> closing(tracks_.size());
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
        const Track& t = tracks_[i];
        const bool tooLong = t.moving && t.lastFrame() - t.objects.front().frame + 1 >
                                             rules_.longestMeteor + rules_.meteorGap;
        closing[i] = all || (settled(sequence, rules_) &&
                             (tooLong || sequence - t.lastSequence() > allowedGap(t, rules_) + 1));
    }
    joinPieces(closing, sequence, all);
    std::vector<Track> done, kept;
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
        if (tracks_[i].objects.empty()) continue;  // joined to another
        (closing[i] ? done : kept).push_back(std::move(tracks_[i]));
    }
    tracks_ = std::move(kept);
    return done;
}

bool Tracker::mayBeMeteor(const Track& t, int sequence) const {
    // A lone streak waits as long as a slow object may, to see whether its place stays quiet.
    if (t.objects.size() == 1)
        return isStreak(t.objects.front(), rules_) ||
               sequence - t.lastSequence() <= rules_.meteorGap + 1;
    return !t.slowForLong && movesLikeAMeteor(t, sequence);
}

bool Tracker::movesLikeAMeteor(const Track& t, int sequence) const {
    if (!t.moving) return false;
    if (settled(sequence, rules_) && sequence - t.lastSequence() > allowedGap(t, rules_) + 1)
        return false;
    return framesSeen(t) <= rules_.longestMeteor;
}

std::vector<int> Tracker::framesToHold(int sequence) const {
    // A meteor's track may yet take in the objects of another track on its passage from a few
    // frames before its first on: of a slow track, those still within reach of a meteor's
    // track open now or starting next.
    int reach = sequence + 1;
    for (const Track& t : tracks_)
        if (mayBeMeteor(t, sequence)) reach = std::min(reach, t.objects.front().sequence);
    reach -= passageMargin(rules_);
    std::vector<int> frames;
    for (const Track& t : tracks_) {
        const bool whole = mayBeMeteor(t, sequence);
        if (!whole && !(t.slowForLong && movesLikeAMeteor(t, sequence))) continue;
        for (const Object& o : t.objects)
            if (whole || o.sequence >= reach) frames.push_back(o.frame);
    }
    return frames;
}

Track withoutLoneEnds(const Track& whole) {
    Track t = whole;
    while (t.objects.size() > 1 && t.objects.back().area == 1) t.objects.pop_back();
    while (t.objects.size() > 1 && t.objects.front().area == 1) t.objects.erase(t.objects.begin());
    return t;
}

Verdict Tracker::judge(const Track& whole) const {
    const Track t = withoutLoneEnds(whole);
    int largest = 0;
    double meanArea = 0;
    for (const Object& o : t.objects) {
        largest = std::max(largest, o.area);
        meanArea += o.area;
    }
    meanArea /= static_cast<double>(t.objects.size());
    const Object& first = t.objects.front();
    const Object& last = t.objects.back();
    Verdict v = Verdict::undecided;
    if (t.objects.size() == 1) {
        if (first.area <= 2) return Verdict::single;
        if (isStreak(first, rules_)) {
            if (!faintEnoughAlone(first)) return Verdict::irregular;
            v = Verdict::meteor;
        } else if (elongated(first) && first.length() > rules_.fastest) {
            return Verdict::irregular;
        } else {
            return Verdict::single;
        }
    } else {
        const int steps = std::max(1, last.sequence - first.sequence);
        const double moved = distance(centre(first), centre(last));
        const double speed = moved / steps;
        const double fill = static_cast<double>(t.objects.size()) / (steps + 1);
        const int frames = last.frame - first.frame + 1;
        if (stayed(t, moved)) return meanArea <= 2 ? Verdict::single : Verdict::star;
        if (!t.moving && t.objects.size() < kLeastSlowObjects) return Verdict::single;
        if (speed < rules_.slowest || !t.moving) {
            return fill < kBlinkingFill ? Verdict::aircraft : Verdict::satellite;
        }
        // Slow and long-lived is how satellites and aircraft cross the sky: a meteor that
        // moves slowly is one seen nearly head-on, no longer lit than the others, and seen
        // once: a slow track with its mover seen along its line before or after it is a
        // piece of a satellite or an aircraft that faded in and out. How long it was seen
        // counts its lone samples too.
        const int seen = framesSeen(whole);
        const bool slow = speed < rules_.slowMeteor;
        if (frames > rules_.longestMeteor || (slow && seen > rules_.longestSlowMeteor) ||
            whole.slowForLong || (slow && seenAlong(whole, t)))
            return fill < kBlinkingFill ? Verdict::aircraft : Verdict::satellite;
        const LineFit fit = fitLine(t);
        if (!fit.forward || fit.rms > std::max(kStraightLeast, kStraightShare * moved))
            return Verdict::irregular;
        const double dx = last.cx() - first.cx(), dy = last.cy() - first.cy();
        const auto biggest =
            std::max_element(t.objects.begin(), t.objects.end(),
                             [](const Object& a, const Object& b) { return a.area < b.area; });
        if (!alongAxis(*biggest, dx, dy)) return Verdict::irregular;
        // Noise makes short tracks of specks now and then: a meteor's track shows most of its
        // frames and enough light, and two objects only when they follow each other closely;
        // but one long thin streak is a meteor by itself, whatever speck joined it.
        int total = 0;
        for (const Object& o : t.objects) total += o.area;
        const bool specks = fill < kLeastMeteorFill || total < kLeastTrackArea ||
                            (t.objects.size() == 2 &&
                             (steps > 1 || std::min(first.area, last.area) < kLeastPairArea));
        if (specks && !isStreak(*biggest, rules_)) return Verdict::single;
        v = Verdict::meteor;
    }
    if (partOfMeteor(t)) return Verdict::single;
    if (inBusyPlace(t)) return Verdict::star;
    if (largest < rules_.leastMeteorArea) return Verdict::irregular;
    return v;
}

}  // namespace adaptive
