// The adaptive detector's parts inside the module main: the noise model of a recording and the
// pass that binarises a frame against it (adaptive_pass.cpp), the objects of the binarised
// difference (adaptive_objects.cpp), their tracks and the judgement of a track
// (adaptive_tracks.cpp), and the frames held until a track is judged (adaptive_detection.cpp).
// Not for use outside the module.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "ser_format.h"

namespace adaptive {

// ---- the noise model (adaptive_pass.cpp) ----

// Brightness levels of the reference: four a doubling, from 8 to 65535 (below 8: level 0).
constexpr int kLevels = 52;

// The level of a reference value on the 16-bit scale: 8 to 15 give 0 to 3, 16 to 31 give 4 to
// 7, 32768 to 65535 give 48 to 51.
inline int levelOf(unsigned value) {
    if (value < 8) return 0;
    const int top = 31 - __builtin_clz(value);
    return 4 * (top - 3) + static_cast<int>((value >> (top - 2)) & 3u);
}

// The lowest reference value of a level: levelStart(levelOf(v)) <= v.
unsigned levelStart(int level);

// levelOf of every 16-bit value, made once: levelTable()[v] == levelOf(v).
const std::uint8_t* levelTable();

// What one pass gathers for the noise: per level, the samples seen and the sum of their
// absolute differences, each clipped to a few times the level's noise so that stars, meteors
// and hits hardly move it.
struct NoiseTally {
    std::array<std::int64_t, kLevels> absSum{};  // whole samples: the same sum in any order
    std::array<std::int64_t, kLevels> count{};
    std::int64_t changed = 0;  // samples above their threshold
    void add(const NoiseTally& other);
};

// The difference's noise per brightness level, in 16-bit units, and the thresholds from it.
struct NoiseModel {
    std::array<float, kLevels> sigma{};
    std::array<float, kLevels> own{};  // each level's own figure, before the rules
    std::array<float, kLevels> clip =
        unclipped();  // where a difference stops counting for the noise
    std::array<std::int32_t, kLevels> threshold{};  // a difference above it is a changed sample
    std::int32_t leastThreshold = 0;                // the lowest of them
    std::array<std::int64_t, kLevels> seen{};       // samples behind each level's figure
    bool measured = false;

    static std::array<float, kLevels> unclipped() {
        std::array<float, kLevels> none{};
        none.fill(1e9f);
        return none;
    }

    // From a tally: the first one sets the figures, later ones move them a share of the way,
    // so the model follows the sky as it changes without jumping with one frame.
    void take(const NoiseTally& tally, float weight);
    // Every level's threshold: `sigmas` times its noise, never below `floor`.
    void setThresholds(double sigmas, int floor);
    // The noise at a reference value, and the threshold there.
    float sigmaAt(unsigned reference) const { return sigma[levelOf(reference)]; }
    std::int32_t thresholdAt(unsigned reference) const { return threshold[levelOf(reference)]; }
};

// A sample above its level's threshold: where it is and by how much it brightened.
struct ChangedSample {
    int x, y;
    unsigned short difference;
};

// What the pass over one frame found: the noise tally and the changed samples in row order
// (at most `kept` of them per chunk of rows; `tally.changed` counts all).
struct PassResult {
    NoiseTally tally;
    std::vector<ChangedSample> changed;
};

// The reference of a recording (a running mean of its last frames, on the 16-bit scale) and a
// frame-sized picture of marks, 0 but while a frame's objects are found.
struct FrameState {
    int W = 0, H = 0;
    std::vector<std::uint16_t> reference;
    std::vector<unsigned char> marks;
    int framesInReference = 0;
    // The pass's results, each chunk's and the frame's, kept from frame to frame: none is made,
    // grown or freed again once they have grown.
    std::vector<PassResult> chunkResults;
    PassResult frameResult;
};

// How the pass moves the reference towards a frame.
enum class ReferenceStep {
    start,    // the first frame becomes the reference
    none,     // the noise is tallied, nothing compared, the reference kept
    halfway,  // the second frame weighs as much as the first
    quarter,  // later frames by a quarter: the mean of about the last four
};

// The thresholds of one pass, from the model: a sample whose difference to the reference
// exceeds its level's threshold is changed; the noise tally takes every second sample of every
// `tallyRowStep`-th row, each difference up to its level's clip (none when not `tallies`).
// `kept`: changed samples listed per chunk at most (more make the frame a global change anyway).
struct PassRules {
    ReferenceStep step = ReferenceStep::quarter;
    bool tiesUp = false;  // a quarter step of 2 modulo 4 rounds up (on every second frame)
    std::int32_t leastThreshold = 0;
    // The least threshold from a reference value on: no threshold of a reference at or above
    // steps[k].from is below steps[k].least (the steps rising in both). The sky's samples are
    // then compared with the least threshold of their own stretch of levels, not the darkest.
    struct Step {
        std::uint16_t from;
        std::uint16_t least;
    };
    static constexpr int kMostSteps = 8;
    std::array<Step, kMostSteps> steps{};
    int stepCount = 0;
    const std::int32_t* threshold = nullptr;  // kLevels of them
    const std::uint8_t* levels = nullptr;     // levelTable()
    // The first and the last reference value of each level.
    std::array<std::uint16_t, kLevels> levelFirst{}, levelLast{};
    // A whole difference above wholeClip[level] (the model's clip, rounded down) is no noise.
    std::array<std::int32_t, kLevels> wholeClip{};
    int tallyRowStep = 8;
    bool tallies = true;
    std::size_t kept = 0;
};

// The rules of a pass from the model (its thresholds taken by pointer: the model must outlive
// the pass).
PassRules passRulesOf(const NoiseModel& model, ReferenceStep step, std::size_t kept);

// The frame pass of the adaptive detector (frame_pass.cpp): the frame as read cleaned into
// NewImage as the classic pass cleans it (samples null: NewImage holds the cleaned frame
// already) and, row by row while the row is in cache, compared with state.reference as `rules`
// say. The result is the same for every worker count. A frame of no samples does nothing and
// finds nothing. The result is state's, good until the next pass of that state.
//   const PassResult& r = compareFrame(rec.samples, W, H, rec.mosaic, state, rules);
const PassResult& compareFrame(const unsigned short* samples, int W, int H, SerMosaic mosaic,
                               FrameState& state, const PassRules& rules);

// Starts a recording's state for frames of W x H: no reference yet, the marks all 0.
void startState(FrameState& state, int W, int H);
// The noise of the cleaned frame in NewImage against the reference (every row), without
// changing anything: for the first comparison of a recording, before thresholds exist. `model`
// clips nothing when unmeasured. Samples of the detect mask's runs are left out.
NoiseTally measureNoise(FrameState& state, const NoiseModel& model);
// The median of the reference (a sample of it), on the 16-bit scale: the sky's level.
unsigned skyLevel(const FrameState& state);

// ---- objects (adaptive_objects.cpp) ----

// A connected group of changed samples in one frame, with its raw moments.
struct Object {
    int frame = 0;     // index in the recording
    int sequence = 0;  // index among the frames not skipped
    int area = 0;
    cv::Rect box;
    double m00 = 0, m10 = 0, m01 = 0, m20 = 0, m11 = 0, m02 = 0;  // frame coordinates
    double flux = 0;                                              // the summed difference
    int peak = 0;                                                 // the largest difference
    int skyThreshold = 0;  // the threshold of the sky around it (0: not known)
    // Its changed samples' differences over its box (0 elsewhere), kept for the pictures of a
    // track that may be a meteor; empty otherwise.
    std::shared_ptr<const std::vector<unsigned short>> patch;

    double cx() const { return m10 / m00; }
    double cy() const { return m01 / m00; }
    // The spread of its samples along x and y (population standard deviations).
    double sx() const;
    double sy() const;
    // The full length and width of the ellipse of its second moments, and the angle of its
    // long axis in radians (0 along x).
    double length() const;
    double width() const;
    double angle() const;
    void merge(const Object& other);
};

// The objects of a frame's changed samples (in row order), those close to each other merged
// (a streak broken by the threshold stays one object). The samples are marked in
// state.marks and their differences written into `difference` (frame-sized, untouched
// elsewhere); clearMarks() takes the marks away again. Lone samples become objects of their own
// without labelling; the rows around the others are labelled with OpenCV's connected components.
// Empty, with `tooMany` set, when there are more than `limit` objects.
std::vector<Object> findObjects(FrameState& state, const std::vector<ChangedSample>& changed,
                                unsigned short* difference, int frame, int sequence, int limit,
                                bool* tooMany);
// The marks of `changed` set back to 0.
void clearMarks(FrameState& state, const std::vector<ChangedSample>& changed);

// ---- tracks (adaptive_tracks.cpp) ----

// What a track was judged to be.
enum class Verdict { meteor, aircraft, satellite, single, star, irregular, undecided };

struct Track {
    std::vector<Object> objects;
    int id = 0;
    bool moving = false;  // so far a meteor's track: fast enough, no frame gap too long
    // Seen for longer than a slow meteor lasts while slower than a fast one: a satellite's or an
    // aircraft's, whatever it does later.
    bool slowForLong = false;
    int lastSequence() const { return objects.back().sequence; }
    int lastFrame() const { return objects.back().frame; }
};

// The rules of linking and judging, from the frame size and the frame rate.
struct TrackRules {
    double fastest = 0;          // samples a frame a meteor may move at most
    double slowest = 0;          // below this a track is slow (aircraft, satellite, star)
    int meteorGap = 2;           // frames a meteor may be missing from
    int slowGap = 40;            // frames a slow or stationary object may be missing from
    int longestMeteor = 75;      // frames
    double slowMeteor = 3;       // samples a frame: below this a meteor is slow...
    int longestSlowMeteor = 25;  // ...and seen for at most this many frames
    int longStreak = 12;         // samples: one object this long and thin is a meteor by itself
    int leastMeteorArea = 0;     // samples of a meteor's largest object at least
    int busyMemory = 250;        // frames over which the changes of a place are remembered
};
TrackRules trackRulesFor(int W, int H, double fps, double leastSharePercent);

// The tracks of a recording: new objects linked, tracks that can no longer grow judged.
class Tracker {
  public:
    Tracker(const TrackRules& rules, int W, int H);
    // Links the objects of the frame with sequence number `sequence`.
    void link(std::vector<Object> objects, int sequence);
    // The tracks that can grow no more after `sequence` (all of them when `all`), removed.
    std::vector<Track> closed(int sequence, bool all);
    // Whether a track may still become a meteor: its frames must then be kept.
    bool mayBeMeteor(const Track& track, int sequence) const;
    // The frames whose pictures a meteor may still need after frame `sequence`: those of the
    // tracks that may still become meteors, and those of the objects that a meteor's track may
    // yet take in from another track.
    std::vector<int> framesToHold(int sequence) const;
    const std::vector<Track>& open() const { return tracks_; }
    // What a track that can grow no more is, from what was seen until now (a track still seen
    // when its recording ends is judged by what it showed until then).
    Verdict judge(const Track& track) const;
    // Single-sample objects that joined no track so far.
    int singles() const { return singles_; }
    // A track judged a meteor: later tracks on its path in its frames are pieces of it.
    void noteMeteor(const Track& track);
    // Where the objects of frame `sequence` were, for judging slow tracks (`link` notes its own
    // objects; this is for those that go no further).
    void noteSightings(std::vector<Object>::const_iterator first,
                       std::vector<Object>::const_iterator last, int sequence);

  private:
    // Where the objects of the last seconds were.
    struct Sighting {
        int sequence;
        float x, y;
    };
    // Whether objects before or after `t` (trimmed from `whole`) lie along its line at its speed.
    bool seenAlong(const Track& whole, const Track& t) const;
    // The meteors of the last seconds: their frames (sequence numbers) and their motion, the
    // place at sequence k being (x + vx k, y + vy k).
    struct Passage {
        int first, last;
        double x, y, vx, vy;
    };
    bool partOfMeteor(const Track& t) const;
    // Whether a track of several objects moves as a meteor's would, so far (fast enough, no gap
    // too long, not too long seen), whether or not it has been slow for too long to be one.
    bool movesLikeAMeteor(const Track& t, int sequence) const;
    // Tracks on the passage of a closing meteor's track joined to it (`closing` per track,
    // updated; a track joined to another is left without objects).
    void joinPieces(std::vector<bool>& closing, int sequence, bool all);
    // Objects of the last seconds per cell of the frame: a place where things keep changing
    // (a flickering light, a twinkling star) makes no meteor.
    double busyAt(const Object& o) const;
    bool inBusyPlace(const Track& t) const;
    // The objects of a frame into the busy places, but for those of tracks crossing the sky.
    void noteBusy(const std::vector<Object>& objects, const std::vector<bool>& crossing);

    TrackRules rules_;
    int cellsX_ = 1, cellsY_ = 1;
    std::vector<float> busy_;
    std::vector<Track> tracks_;
    std::deque<Sighting> sightings_;
    std::vector<Passage> meteors_;
    int nextId_ = 1;
    int singles_ = 0;
};

const char* verdictName(Verdict v);

// The track without the lone samples at its ends, the weakest evidence (noise beside a fading
// head): what is judged and reported of it. A track of one object stays as it is.
Track withoutLoneEnds(const Track& whole);

}  // namespace adaptive
