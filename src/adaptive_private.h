// The adaptive detector's parts inside the module main: the noise model of a recording and the
// pass that binarises a frame against it (adaptive_pass.cpp), the objects of the binarised
// difference (adaptive_objects.cpp), their tracks and the judgement of a track
// (adaptive_tracks.cpp), and the frames held until a track is judged (adaptive_detection.cpp).
// Not for use outside the module.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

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

// What one pass gathers for the noise: per level, the samples seen and the sum of their
// absolute differences, each clipped to a few times the level's noise so that stars, meteors
// and hits hardly move it.
struct NoiseTally {
    std::array<double, kLevels> absSum{};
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

// The reference of a recording (a running mean of its last frames, in sixteenths of a sample)
// and the binarised difference of the newest frame against it.
struct FrameState {
    int W = 0, H = 0;
    std::vector<std::uint32_t> reference;  // 16 x the mean
    std::vector<unsigned char> changed;    // 255 where the difference exceeds its threshold
    std::vector<int> rowsChanged;          // how many of each row
    int framesInReference = 0;
};

// Makes the first frame the reference.
void startReference(FrameState& state, const unsigned short* frame);
// The noise of `frame` against the reference, without changing anything: for the first
// comparison of a recording, before thresholds exist. `model` clips nothing when unmeasured.
NoiseTally measureNoise(const FrameState& state, const unsigned short* frame,
                        const NoiseModel& model, const cv::Mat& detectMask);
// The pass of one frame: the positive difference to the reference into `difference` (16-bit),
// the changed samples into state.changed, the reference moved towards the frame, and the
// tally of the noise (every fourth row). Samples where the detect mask (grey, frame-sized;
// empty for none) is not 0 never change. One pass over the rows.
NoiseTally binariseFrame(FrameState& state, const unsigned short* frame, const NoiseModel& model,
                         unsigned short* difference, const cv::Mat& detectMask);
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

// The objects of the changed samples (`rowsChanged` counting them per row), those close to each
// other merged (a streak broken by the threshold stays one object). Empty, with `tooMany` set, when
// there are more than `limit`.
std::vector<Object> findObjects(const cv::Mat& changed, const std::vector<int>& rowsChanged,
                                const unsigned short* difference, int frame, int sequence,
                                int limit, bool* tooMany);

// ---- tracks (adaptive_tracks.cpp) ----

// What a track was judged to be.
enum class Verdict { meteor, aircraft, satellite, single, star, irregular, undecided };

struct Track {
    std::vector<Object> objects;
    int id = 0;
    bool moving = false;  // so far a meteor's track: fast enough, no frame gap too long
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
    const std::vector<Track>& open() const { return tracks_; }
    // `cutByEnd`: the track was still seen in the last frames of its recording.
    Verdict judge(const Track& track, bool cutByEnd) const;
    // Single-sample objects that joined no track so far.
    int singles() const { return singles_; }

  private:
    // Objects of the last seconds per cell of the frame: a place where things keep changing
    // (a flickering light, a twinkling star) makes no meteor.
    double busyAt(const Object& o) const;
    bool inBusyPlace(const Track& t) const;
    void noteBusy(const std::vector<Object>& objects);

    TrackRules rules_;
    int cellsX_ = 1, cellsY_ = 1;
    std::vector<float> busy_;
    std::vector<Track> tracks_;
    int nextId_ = 1;
    int singles_ = 0;
};

const char* verdictName(Verdict v);

}  // namespace adaptive
