// The adaptive detector's run of a recording: each frame binarised against the recording's own
// noise, its objects linked into tracks, the frames of a track that may be a meteor held until
// it is judged, and a judged meteor's rows, pictures and summary written as the classic
// detector writes a meteor's.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "adaptive_private.h"
#include "image.h"
#include "main.h"
#include "meteor_log.h"
#include "progress.h"
#include "run_options.h"
#include "run_private.h"

namespace adaptive {
namespace {

// Chosen on synthetic skies of known noise: at this many standard deviations noise alone
// makes hardly an object of two samples in a frame, while meteors of the third magnitude
// still show in most of their frames.
constexpr double kDefaultSigmas = 5.0;
// A frame in which more than this share of the samples changes at once is a global change
// (a cloud edge, a flash, a gain step): skipped, no track ended by it.
constexpr double kGlobalShare = 0.01;
// Global changes in more successive frames than this (a second at 25 frames a second) are the
// sky's noise having changed.
constexpr int kLastingChange = 25;
// More objects than this in one frame are noise everywhere: also a global change.
constexpr int kObjectLimit = 5000;
// The noise is tallied on every second frame: the sky changes over seconds (twilight, a cloud),
// and the tally of a frame holds tens of thousands of samples, while it took a third of the
// frame pass's time on an 8-bit sky.
constexpr int kTallyEvery = 2;
// The share of the way the noise figures move towards each tallied frame's: a tenth a frame.
constexpr float kNoiseWeight = 0.19f;
// The frames held for the pictures of possible meteors take at most this much memory.
constexpr std::size_t kHeldBytes = std::size_t{256} << 20;
constexpr double kFallbackFps = 25.0;
constexpr std::int64_t kTicksPerSecond = 10000000;

struct Rejections {
    int aircraft = 0, satellites = 0, single = 0, stars = 0, global = 0, irregular = 0;
};

// A buffer of the run's frame size from malloc, as the run's own frame buffers are: a frame to
// be held changes places with the one the next frame no longer needs, instead of being copied.
struct FreeBuffer {
    void operator()(unsigned short* p) const { free(p); }
};
using FrameBuffer = std::unique_ptr<unsigned short, FreeBuffer>;

struct RecordingState {
    FrameState frames;
    NoiseModel model;
    TrackRules rules;
    std::unique_ptr<Tracker> tracker;
    Rejections rejected;
    int sequence = 0;
    int globalRun = 0;  // global changes in the frames just before
    double sigmas = kDefaultSigmas;
    int floor = 0;
    int unit = 1;  // 16-bit units of one step of the recording's own samples
    std::map<int, FrameBuffer> held;
    std::size_t heldLimit = 8;
    std::vector<FrameBuffer> spare;  // buffers of frames given back
    // The frame last wanted, still in the run's frame buffer at `pendingAt`: it becomes held
    // when the next frame begins (or the recording ends).
    int pending = -1;
    const unsigned short* pendingAt = nullptr;
    std::vector<unsigned short> scratch;  // the difference of a meteor's frame as drawn
};

RecordingState* current = nullptr;

// Frame buffers a recording no longer needs, kept for the next recording of frames as large: a
// fresh buffer costs a page fault for every page on its first frame: with each recording making
// its own, they were most of the page faults of a night of small recordings.
std::vector<FrameBuffer> keptBuffers;
std::size_t keptSamples = 0;
// The reference, the marks and the pass's results of the recording before, whose memory the
// next recording takes over instead of faulting fresh pages in on its first frames.
FrameState keptFrames;

std::size_t frameSamples() {
    return static_cast<std::size_t>(frameWidth) * static_cast<std::size_t>(frameHeight);
}

// Ends the current recording's state, its held and spare buffers kept for the next recording.
void endRecordingState() {
    if (!current) return;
    keptBuffers = std::move(current->spare);
    for (auto& held : current->held) keptBuffers.push_back(std::move(held.second));
    keptSamples = frameSamples();
    keptFrames = std::move(current->frames);
    delete current;
    current = nullptr;
}

double framesPerSecond(const Recording& rec) {
    if (rec.frameCount < 2 || !rec.timestamps) return kFallbackFps;
    const double span = static_cast<double>(rec.timestamps[rec.frameCount - 1] - rec.timestamps[0]);
    if (span <= 0) return kFallbackFps;
    return (rec.frameCount - 1) * static_cast<double>(kTicksPerSecond) / span;
}

void startRecording(Recording& rec) {
    endRecordingState();
    current = new RecordingState;
    RecordingState& s = *current;
    if (keptSamples == frameSamples()) s.spare = std::move(keptBuffers);
    keptBuffers.clear();
    s.frames = std::move(keptFrames);
    s.sigmas = runOptions.sigma > 0 ? runOptions.sigma : kDefaultSigmas;
    s.unit = rec.depth < 16 ? 1 << (16 - rec.depth) : 1;
    // Two steps of the samples, and never below 64 of 65535: a noiseless recording is still
    // judged by what changes visibly.
    s.floor = std::max(2 * s.unit, 64);
    const double least = runOptions.threshold >= 0 ? runOptions.threshold : 0.0;
    s.rules = trackRulesFor(rec.width, rec.height, framesPerSecond(rec), least);
    s.tracker = std::make_unique<Tracker>(s.rules, rec.width, rec.height);
    const std::size_t frameBytes = static_cast<std::size_t>(rec.width) * rec.height * 2;
    // A slow track's frames are held until its mover would have been seen again.
    s.heldLimit = std::clamp<std::size_t>(
        kHeldBytes / std::max<std::size_t>(1, frameBytes), 8,
        static_cast<std::size_t>(s.rules.longestMeteor + s.rules.slowGap + 8));
    startState(s.frames, rec.width, rec.height);
}

// The changed samples' differences over an object's box, for its pictures.
void cutPatch(Object& o, const unsigned short* difference, const unsigned char* changed, int W) {
    auto patch = std::make_shared<std::vector<unsigned short>>(
        static_cast<std::size_t>(o.box.width) * o.box.height, 0);
    for (int y = 0; y < o.box.height; ++y) {
        const std::size_t row = static_cast<std::size_t>(o.box.y + y) * W + o.box.x;
        for (int x = 0; x < o.box.width; ++x)
            if (changed[row + x])
                (*patch)[static_cast<std::size_t>(y) * o.box.width + x] = difference[row + x];
    }
    o.patch = std::move(patch);
}

// Adds an object's patch into a frame-sized buffer by the larger value.
void stackPatch(const Object& o, unsigned short* image, int W) {
    if (!o.patch) return;
    for (int y = 0; y < o.box.height; ++y) {
        unsigned short* row = image + static_cast<std::size_t>(o.box.y + y) * W + o.box.x;
        const unsigned short* in = o.patch->data() + static_cast<std::size_t>(y) * o.box.width;
        for (int x = 0; x < o.box.width; ++x) row[x] = std::max(row[x], in[x]);
    }
}

unsigned brightestInBox(const unsigned short* frame, const cv::Rect& box, int W) {
    unsigned brightest = 0;
    for (int y = box.y; y < box.y + box.height; ++y)
        for (int x = box.x; x < box.x + box.width; ++x)
            brightest = std::max<unsigned>(brightest, frame[static_cast<std::size_t>(y) * W + x]);
    return brightest;
}

Measurements measurementsOf(const Object& o, int W, int H) {
    Measurements m;
    m.rate = static_cast<float>(100.0 * o.area / (static_cast<double>(W) * H));
    m.ax = o.cx();
    m.ay = o.cy();
    m.sx = o.sx();
    m.sy = o.sy();
    m.x0 = o.box.x;
    m.y0 = o.box.y;
    m.x1 = o.box.x + o.box.width - 1;
    m.y1 = o.box.y + o.box.height - 1;
    return m;
}

// A judged meteor: its number and console line, then per frame its table entry, picture, log
// row and videos, and its objects into the summary picture.
void reportMeteor(Recording& rec, const Track& track) {
    RecordingState& s = *current;
    const int W = rec.width, H = rec.height;
    ++mc;
    progressClear();
    printf("Meteor No. %d, frame No. %d\n", mc, track.objects.front().frame);
    unsigned brightest = 0;
    int peak = 0;
    for (const Object& o : track.objects) {
        const auto frame = s.held.find(o.frame);
        if (frame != s.held.end())
            brightest = std::max(brightest, brightestInBox(frame->second.get(), o.box, W));
        peak = std::max(peak, o.peak);
    }
    std::vector<unsigned char> colourTable, differenceTable;
    skyStretchTable(skyLevel(s.frames), brightest, colourTable);
    skyStretchTable(0, static_cast<unsigned>(peak), differenceTable);
    s.scratch.resize(static_cast<std::size_t>(W) * H);
    for (const Object& o : track.objects) {
        const auto frame = s.held.find(o.frame);
        if (frame == s.held.end()) continue;  // given up for memory: no picture, so no row
        ++fc;
        const Measurements m = measurementsOf(o, W, H);
        const CalendarTime t = calendarTimeOf(rec.timestamps[o.frame]);
        noteMeteorFrame(mc, rec.path,
                        MeteorFrame{o.frame, rec.timestamps[o.frame], m.ax, m.ay, m.rate});
        std::fill(s.scratch.begin(), s.scratch.end(), 0);
        stackPatch(o, s.scratch.data(), W);
        std::shared_ptr<cv::Mat> composite = composeDetectionOf(
            rec, o.frame, m, t, frame->second.get(), s.scratch.data(),
            SampleDisplay{0, colourTable.data()}, SampleDisplay{0, differenceTable.data()});
        logDetection(rec, o.frame, m.rate, t);
        writeDetectionVideos(std::move(composite));
        stackPatch(o, StkImage, W);
    }
    endMeteor();
}

void judgeClosed(Recording& rec, bool all) {
    RecordingState& s = *current;
    for (const Track& t : s.tracker->closed(s.sequence, all)) {
        switch (s.tracker->judge(t)) {
            case Verdict::meteor:
                s.tracker->noteMeteor(withoutLoneEnds(t));
                reportMeteor(rec, withoutLoneEnds(t));
                break;
            case Verdict::aircraft:
                ++s.rejected.aircraft;
                break;
            case Verdict::satellite:
                ++s.rejected.satellites;
                break;
            case Verdict::star:
                ++s.rejected.stars;
                break;
            case Verdict::single:
                ++s.rejected.single;
                break;
            default:
                ++s.rejected.irregular;
                break;
        }
    }
}

// A held frame's buffer is kept for the next one to be held: a fresh buffer would cost its
// page faults on every frame.
void giveBack(RecordingState& s, FrameBuffer frame) {
    if (s.spare.size() < s.heldLimit) s.spare.push_back(std::move(frame));
}

FrameBuffer spareBuffer(RecordingState& s) {
    if (s.spare.empty())
        return FrameBuffer(
            static_cast<unsigned short*>(malloc(frameSamples() * sizeof(unsigned short))));
    FrameBuffer frame = std::move(s.spare.back());
    s.spare.pop_back();
    return frame;
}

// The pending frame held. The run's buffers rotate before each frame: the pending frame's buffer
// then is OldImage, which the adaptive detector never reads, and a spare buffer takes its place
// there. Still in NewImage (the recording ended), it is copied. Without memory for a buffer it
// is given up: its picture is missing.
void takePending(RecordingState& s) {
    if (s.pending < 0) return;
    const int k = s.pending;
    s.pending = -1;
    FrameBuffer frame = spareBuffer(s);
    if (!frame) return;
    if (OldImage == s.pendingAt) {
        unsigned short* const mine = frame.release();
        frame.reset(OldImage);
        OldImage = mine;
    } else if (NewImage == s.pendingAt) {
        std::copy(NewImage, NewImage + static_cast<std::size_t>(s.frames.W) * s.frames.H,
                  frame.get());
    } else {
        return;
    }
    if (s.held.size() >= s.heldLimit) {
        giveBack(s, std::move(s.held.begin()->second));
        s.held.erase(s.held.begin());
    }
    s.held[k] = std::move(frame);
}

// Frame k is held while a track that may still be a meteor has an object in it, or one that a
// meteor's track may yet take in; the others are given back.
void holdFrames(int k) {
    RecordingState& s = *current;
    const std::vector<int> wanted = s.tracker->framesToHold(s.sequence);
    for (auto it = s.held.begin(); it != s.held.end();) {
        if (std::find(wanted.begin(), wanted.end(), it->first) == wanted.end()) {
            giveBack(s, std::move(it->second));
            it = s.held.erase(it);
        } else {
            ++it;
        }
    }
    if (std::find(wanted.begin(), wanted.end(), k) == wanted.end()) return;
    s.pending = k;
    s.pendingAt = NewImage;
}

// The threshold of the sky around a box: the lowest at the corners just outside it, where the
// reference holds the sky and nothing of what changed inside.
int skyThresholdAround(const RecordingState& s, const cv::Rect& box) {
    const int W = s.frames.W, H = s.frames.H;
    int least = 0;
    bool any = false;
    for (const int y : {box.y - 1, box.y + box.height})
        for (const int x : {box.x - 1, box.x + box.width}) {
            const std::size_t at = static_cast<std::size_t>(std::clamp(y, 0, H - 1)) * W +
                                   static_cast<std::size_t>(std::clamp(x, 0, W - 1));
            const int t = s.model.thresholdAt(s.frames.reference[at]);
            least = any ? std::min(least, t) : t;
            any = true;
        }
    return least;
}

// The changed samples a pass lists per chunk of rows at most: more make the frame a global
// change anyway.
std::size_t keptChanges(int W, int H) { return static_cast<std::size_t>(kGlobalShare * W * H) + 1; }

// The pass of frame k: its cleaning, comparison and noise in one. The first comparison of a
// recording measures the noise twice (the second time with the outliers of the first clipped)
// on the cleaned frame before any threshold is taken from it, and compares afterwards.
const PassResult& passOf(Recording& rec) {
    RecordingState& s = *current;
    const int W = rec.width, H = rec.height;
    const ReferenceStep step =
        s.frames.framesInReference < 2 ? ReferenceStep::halfway : ReferenceStep::quarter;
    const unsigned short* samples = rec.samples;
    if (!s.model.measured) {
        passFrame(rec.samples, W, H, false, rec.mosaic, false);
        for (int round = 0; round < 2; ++round) s.model.take(measureNoise(s.frames, s.model), 1.0f);
        s.model.setThresholds(s.sigmas, s.floor);
        samples = nullptr;
    }
    PassRules rules = passRulesOf(s.model, step, keptChanges(W, H));
    rules.tiesUp = s.frames.framesInReference % 2 == 0;
    // From the recording's first comparison on.
    rules.tallies = s.frames.framesInReference % kTallyEvery == 1;
    const PassResult& pass = compareFrame(samples, W, H, rec.mosaic, s.frames, rules);
    ++s.frames.framesInReference;
    return pass;
}

// A frame in which a large share changed at once is skipped. When such frames go on for longer
// than a cloud edge or a flash lasts, the sky's noise itself has changed (the camera's gain
// stepped up): the noise then follows it through the frames skipped, or every frame after would
// be skipped too.
void skipGlobalChange(RecordingState& s, const PassResult& pass) {
    ++s.rejected.global;
    if (++s.globalRun <= kLastingChange) return;
    s.model.take(pass.tally, kNoiseWeight);
    s.model.setThresholds(s.sigmas, s.floor);
}

void examine(Recording& rec, int k) {
    RecordingState& s = *current;
    const int W = rec.width, H = rec.height;
    const PassResult& pass = passOf(rec);
    if (!frameStillWhole(rec)) return;
    const double share = static_cast<double>(pass.tally.changed) / (static_cast<double>(W) * H);
    if (share > kGlobalShare) {
        skipGlobalChange(s, pass);
        return;
    }
    std::vector<Object> objects;
    if (!pass.changed.empty()) {
        bool tooMany = false;
        objects = findObjects(s.frames, pass.changed, DffImage, k, s.sequence + 1, kObjectLimit,
                              &tooMany);
        if (tooMany) {
            clearMarks(s.frames, pass.changed);
            skipGlobalChange(s, pass);
            return;
        }
    }
    s.globalRun = 0;
    ++s.sequence;
    // By the thresholds this frame was compared with; lone samples go no further.
    for (Object& o : objects)
        if (o.area >= 2) o.skyThreshold = skyThresholdAround(s, o.box);
    // The empty tally of a frame not tallied leaves the model as it was.
    s.model.take(pass.tally, kNoiseWeight);
    s.model.setThresholds(s.sigmas, s.floor);
    for (Object& o : objects)
        if (o.area >= 2) cutPatch(o, DffImage, s.frames.marks.data(), W);
    clearMarks(s.frames, pass.changed);
    // A lone changed sample (noise, a hit, a hot sample) that joined no object nearby is
    // counted and goes no further: most changed samples of a frame are such, and linking each
    // with every track would cost more than the frame's pass. Where it was is kept: a faint
    // satellite shows as such samples along its line.
    const auto lone = std::stable_partition(objects.begin(), objects.end(),
                                            [](const Object& o) { return o.area >= 2; });
    s.rejected.single += static_cast<int>(objects.end() - lone);
    s.tracker->noteSightings(lone, objects.end(), s.sequence);
    objects.erase(lone, objects.end());
    s.tracker->link(std::move(objects), s.sequence);
    // The tracks closed now are judged while their frames are still held.
    judgeClosed(rec, false);
    holdFrames(k);
}

// The recording's line: the noise at the sky's level and its range over the levels that hold
// a good share of the samples, the threshold there, and the rejections by their reason.
void printRecordingLine() {
    RecordingState& s = *current;
    const unsigned sky = skyLevel(s.frames);
    std::int64_t total = 0;
    for (std::int64_t n : s.model.seen) total += n;
    float lowest = 0, highest = 0;
    bool any = false;
    for (int l = 0; l < kLevels; ++l) {
        if (s.model.seen[l] * 1000 < total) continue;
        lowest = any ? std::min(lowest, s.model.sigma[l]) : s.model.sigma[l];
        highest = std::max(highest, s.model.sigma[l]);
        any = true;
    }
    const double unit = s.unit;
    const Rejections& r = s.rejected;
    const int single = r.single + s.tracker->singles();
    progressClear();
    printf(
        "noise %.1f (%.1f to %.1f), threshold %.1f (%.1f sigma); rejected: %d aircraft, %d "
        "satellites, %d single-sample or hot, %d stars, %d global changes, %d irregular\n",
        s.model.sigmaAt(sky) / unit, lowest / unit, highest / unit, s.model.thresholdAt(sky) / unit,
        s.sigmas, r.aircraft, r.satellites, single, r.stars, r.global, r.irregular);
}

}  // namespace
}  // namespace adaptive

void adaptiveDetectFrame(Recording& rec, int k) {
    // Each frame is cleaned as the classic detector cleans it (dark frame, colour balance,
    // record mask) in the same pass that compares it; the first one becomes the reference.
    if (k == 0) {
        adaptive::startRecording(rec);
        adaptive::RecordingState& s = *adaptive::current;
        adaptive::compareFrame(rec.samples, rec.width, rec.height, rec.mosaic, s.frames,
                               adaptive::passRulesOf(s.model, adaptive::ReferenceStep::start, 0));
        if (!frameStillWhole(rec)) return;
        s.frames.framesInReference = 1;
        return;
    }
    adaptive::takePending(*adaptive::current);
    adaptive::examine(rec, k);
}

void adaptiveFinishRecording(Recording& rec) {
    if (!adaptive::current) return;
    if (adaptive::current->sequence > 0) {
        adaptive::takePending(*adaptive::current);
        adaptive::judgeClosed(rec, true);
        adaptive::printRecordingLine();
    }
    adaptive::endRecordingState();
}
