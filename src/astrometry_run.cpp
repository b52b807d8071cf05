// The sky image is the mean of up to 48 frames spread over the first 20 seconds of a recording
// (over its first half when that is shorter and holds 48 frames): enough to bring out stars a few
// times fainter than one frame shows, short enough that the stars do not trail (the sky turns 5
// minutes of arc in 20 seconds). Its calibration starts as soon as it is gathered, so that even the
// last recording's calibration runs beside frames of its own.
#include "astrometry_run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <string>
#include <system_error>
#include <utility>

#include "astrometry_calibrate.h"
#include "astrometry_horizon.h"
#include "astrometry_solver.h"
#include "main.h"
#include "meteor_log.h"
#include "parallel.h"
#include "progress.h"
#include "run_options.h"
#include "shower_match.h"
#include "thread_budget.h"

namespace {

constexpr int kStackFrames = 48;
constexpr double kStackSeconds = 20.0;
// A camera of at most 10 bits a sample leaves the 6 lowest of the 16 bits its frames are moved
// to empty (but for what the dark frame and the colour balance put there, below its own
// steps): its sky image is summed in 16-bit samples of 64ths, half the bytes of a sum of
// 32-bit ones to read and write for each frame, with room for 64 frames.
constexpr int kNarrowDepth = 10, kNarrowShift = 6;
static_assert(kStackFrames * ((65535 >> kNarrowShift) + 1) <= 65535, "the narrow sum overflows");
// A field of real stars is identified in about a second; a clouded one would keep the solver
// searching all its index files for many seconds of each recording.
constexpr int kSolveSeconds = 5;

// A solved calibration that a later recording of the camera may start from.
struct Reference {
    SkyCalibration cal;
    std::string path;
};
using ReferencePtr = std::shared_ptr<const Reference>;

// What a recording's calibration gives: the calibration, the path of the reference it was fitted
// from (when it was), and what the next recording starts from (this one when solved, else its
// own start).
struct Outcome {
    SkyCalibration cal;
    std::string from;
    ReferencePtr next;
};

struct NightSky {
    bool ready = false;  // the solver and its index files are there
    // Read on a thread of its own from the night's start; empty when it cannot be read.
    std::shared_future<Catalogue> catalogue;
    std::map<std::string, SkyCalibration> calibrations;  // by recording path
    std::string best;                                    // the path of the best one solved
    // Calibrations still running, in the order of their recordings.
    struct Pending {
        std::string path;
        std::shared_future<Outcome> result;
    };
    std::vector<Pending> pending;
    std::shared_future<Outcome> lastLaunched;  // the one the next recording starts from
    // The recording being gathered; `launched` once its calibration has started.
    // The sum: 32-bit floats in `storage`, or 16-bit 64ths of a narrow camera's samples in the
    // first half of it (made a picture of 32-bit samples where it lies, on the calibration's
    // thread).
    cv::Mat storage, sum;
    // The last storage handed to a calibration, taken again for the next recording once that
    // calibration is done: a fresh one each time cost the frame path the system's pages.
    cv::Mat spare;
    std::shared_future<Outcome> spareUser;
    int stride = 1, lastFrame = -1, frames = 0;
    std::int64_t firstTicks = 0, lastTicks = 0;  // of the frames gathered
    bool launched = false;
    // The frame pass adds the next frame to the sum as its rows pass (with OldImage when
    // `hookPair`), counting the rows it added in `hookedRows`.
    bool hookPair = false;
    int hookWidth = 0;
};
NightSky night;
std::atomic<int> hookedRows{0};

const SkyCalibration* calibrationFor(const std::string& path) {
    const auto own = night.calibrations.find(path);
    if (own != night.calibrations.end() && own->second.solved) return &own->second;
    if (night.best.empty()) return nullptr;
    return &night.calibrations[night.best];
}

std::string degrees(double v) {
    char text[32];
    snprintf(text, sizeof text, ",%.4f", v);
    return text;
}

// ,RA,Dec,RA,Dec[,Az,El,Az,El],Shower: each empty without a calibration.
std::string skyColumns(const MeteorTrack& t) {
    const SkyCalibration* cal = calibrationFor(t.path);
    const int empty = runOptions.haveSite ? 9 : 5;
    if (!cal) return std::string(static_cast<size_t>(empty), ',');
    // The camera is fixed to the ground: the calibration's sky turned to the moment of each end.
    const std::int64_t ticks[2] = {t.firstTicks, t.lastTicks};
    const sky::Vec3 ends[2] = {turnedWithSky(lensPixelToSky(cal->model, t.firstAx, t.firstAy),
                                             cal->epochSeconds, unixSecondsOfTicks(ticks[0])),
                               turnedWithSky(lensPixelToSky(cal->model, t.lastAx, t.lastAy),
                                             cal->epochSeconds, unixSecondsOfTicks(ticks[1]))};
    std::string row;
    for (const sky::Vec3& e : ends) {
        double ra, dec;
        sky::raDecOf(e, &ra, &dec);
        row += degrees(ra) + degrees(dec);
    }
    SkyTrack track{
        ends[0], ends[1], trackDuration(t), julianDateOf(unixSecondsOfTicks(t.firstTicks)),
        false,   0};
    if (runOptions.haveSite) {
        double elevation[2];
        for (int i = 0; i < 2; ++i) {
            double az;
            horizonOf(ends[i], unixSecondsOfTicks(ticks[i]), runOptions.siteLatitude,
                      runOptions.siteLongitude, &az, &elevation[i]);
            row += degrees(az) + degrees(elevation[i]);
        }
        track.haveElevation = true;
        track.elevationDeg = (elevation[0] + elevation[1]) / 2;
    }
    return row + "," + showerOf(track);
}

std::string skyTitles() {
    std::string titles = ",\"First RA deg\",\"First Dec deg\",\"Last RA deg\",\"Last Dec deg\"";
    if (runOptions.haveSite)
        titles += ",\"First Az deg\",\"First El deg\",\"Last Az deg\",\"Last El deg\"";
    return titles + ",\"Shower\"";
}

bool better(const SkyCalibration& a, const SkyCalibration& b) {
    if (a.starsMatched != b.starsMatched) return a.starsMatched > b.starsMatched;
    return a.residualPixels < b.residualPixels;
}

// A row of one frame, or of two, added to the sum, compiled also for the wider vectors of newer
// processors (chosen when the program starts): the frame path waits for the sum, which at the
// oldest processors' width took twice as long. The sum holds whole numbers below 2^24, so it is
// exact and the same in any order of adding.
__attribute__((target_clones("avx512f", "avx2", "default"))) void addRow(const unsigned short* in,
                                                                         float* sum, int width) {
    for (int x = 0; x < width; ++x) sum[x] += in[x];
}
__attribute__((target_clones("avx512f", "avx2", "default"))) void addRows(
    const unsigned short* in, const unsigned short* before, float* sum, int width) {
    for (int x = 0; x < width; ++x) sum[x] += static_cast<float>(in[x] + before[x]);
}

// A sample in 64ths, rounded up so that only a masked sample (0) gives 0.
inline unsigned short sixtyFourths(unsigned short v) {
    return static_cast<unsigned short>((v >> kNarrowShift) +
                                       ((v & ((1 << kNarrowShift) - 1)) != 0));
}
__attribute__((target_clones("arch=skylake-avx512", "avx2", "default"))) void addNarrowRow(
    const unsigned short* in, unsigned short* sum, int width) {
    for (int x = 0; x < width; ++x)
        sum[x] = static_cast<unsigned short>(sum[x] + sixtyFourths(in[x]));
}
__attribute__((target_clones("arch=skylake-avx512", "avx2", "default"))) void addNarrowRows(
    const unsigned short* in, const unsigned short* before, unsigned short* sum, int width) {
    for (int x = 0; x < width; ++x)
        sum[x] =
            static_cast<unsigned short>(sum[x] + sixtyFourths(in[x]) + sixtyFourths(before[x]));
}

void addRowsToSum(const unsigned short* frame, const unsigned short* before, int y, int width) {
    if (night.sum.type() == CV_16U) {
        unsigned short* sum = night.sum.ptr<unsigned short>(y);
        before ? addNarrowRows(frame, before, sum, width) : addNarrowRow(frame, sum, width);
    } else {
        float* sum = night.sum.ptr<float>(y);
        before ? addRows(frame, before, sum, width) : addRow(frame, sum, width);
    }
}

// The frame (and the one before it, when given) added to the sum, its rows spread over as many
// workers as the frame pass wakes for it (waking all of them for so little work cost more than
// it saved): on the frame path alone it would cost a recording of 48 frames as much as a few
// frames of the pass. Two frames at once cost little more than one: the sum is read and
// written once for both.
void addToSkyImage(const unsigned short* frame, const unsigned short* before, int width,
                   int height) {
    const int team =
        exec::workersFor(static_cast<long long>(width) * height, exec::kSamplesWorthAWorker);
    exec::forEachChunk(
        height, team,
        [&](exec::Range rows) {
            for (int y = rows.begin; y < rows.end; ++y) {
                const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(y) * width;
                addRowsToSum(frame + at, before ? before + at : nullptr, y, width);
            }
        },
        team);
}

// The frame pass's rows [begin, end) of NewImage (and OldImage) added to the sum.
void addPassedRows(int begin, int end) {
    const int width = night.hookWidth;
    for (int y = begin; y < end; ++y) {
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(y) * width;
        addRowsToSum(NewImage + at, night.hookPair ? OldImage + at : nullptr, y, width);
    }
    hookedRows += end - begin;
}

// The mean of the frames gathered, made where the sum lies (a picture fewer to be had from the
// system for each recording); a colour mosaic's pattern is smoothed out by the star finder.
// A narrow sum of 16-bit samples in the first half of `storage` is widened to 32-bit samples
// block by block from the last one back: block [b, e) is copied aside and then widened into
// bytes [4b, 4e), which hold only samples from 2b on, of blocks already widened while the block
// is no longer than b samples.
cv::Mat skyImageOf(cv::Mat storage, bool narrow, int frames) {
    if (!narrow) {
        storage /= frames;
        return storage;
    }
    unsigned char* const bytes = storage.ptr<unsigned char>();
    const float scale = static_cast<float>(1 << kNarrowShift) / static_cast<float>(frames);
    constexpr size_t kBlock = 2048;
    unsigned short aside[kBlock];
    for (size_t end = storage.total(); end > 0;) {
        const size_t begin = end - std::min({kBlock, end, std::max<size_t>(1, end / 2)});
        memcpy(aside, bytes + 2 * begin, 2 * (end - begin));
        float* const out = reinterpret_cast<float*>(bytes) + begin;
        for (size_t i = 0; i < end - begin; ++i) out[i] = aside[i] * scale;
        end = begin;
    }
    return storage;
}

// A sum of zeros for the recording, in the spare storage when its calibration is done with it.
void startSum(const Recording& rec) {
    const bool spareFree =
        !night.spareUser.valid() ||
        night.spareUser.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    if (!night.spare.empty() && spareFree && night.spare.rows == rec.height &&
        night.spare.cols == rec.width)
        night.storage = night.spare;
    else
        night.storage = cv::Mat(rec.height, rec.width, CV_32F);
    night.spare.release();
    night.spareUser = {};
    if (rec.depth <= kNarrowDepth)
        night.sum = cv::Mat(rec.height, rec.width, CV_16U, night.storage.data);
    else
        night.sum = night.storage;
    night.sum.setTo(0);
}

void printSkyLine(const std::string& path, const SkyCalibration& cal, const std::string& from) {
    progressClear();
    if (cal.solved) {
        const std::string how = from.empty() ? "" : " from the calibration of " + from;
        printf(
            "sky of %s: solved%s, %d stars matched, residual %.2f px, centre RA %.2f Dec %+.2f, "
            "field %.1f x %.1f deg\n",
            path.c_str(), how.c_str(), cal.starsMatched, cal.residualPixels, cal.centreRa,
            cal.centreDec, cal.widthDeg, cal.heightDeg);
        return;
    }
    if (!night.best.empty())
        printf("sky of %s: not solved (%s): borrows the calibration of %s\n", path.c_str(),
               cal.why.c_str(), night.best.c_str());
    else
        printf("sky of %s: not solved (%s): no calibration of this night yet\n", path.c_str(),
               cal.why.c_str());
}

// A row may be written once its recording's calibration is done and the night has one to give.
bool rowReady(const MeteorTrack& t) {
    for (const NightSky::Pending& p : night.pending)
        if (p.path == t.path) return false;
    return calibrationFor(t.path) != nullptr;
}

void noteCalibration(const std::string& path, const Outcome& outcome) {
    const SkyCalibration& cal = outcome.cal;
    night.calibrations[path] = cal;
    if (cal.solved && (night.best.empty() || better(cal, night.calibrations[night.best])))
        night.best = path;
    printSkyLine(path, cal, outcome.from);
}

// The calibrations done, in their order (all of them, waiting, when `wait`), then the rows
// they can place.
void collectCalibrations(bool wait) {
    size_t done = 0;
    for (; done < night.pending.size(); ++done) {
        std::shared_future<Outcome>& f = night.pending[done].result;
        if (!wait && f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) break;
        noteCalibration(night.pending[done].path, f.get());
    }
    night.pending.erase(night.pending.begin(),
                        night.pending.begin() + static_cast<std::ptrdiff_t>(done));
    releaseMeteorRowsWhile(rowReady);
}

Catalogue readCatalogue() {
    Catalogue c;
    std::string error;
    if (!openCatalogue(astrometryIndexDir(), &c, &error)) c.file.clear();
    return c;
}

// A recording's calibration, from the reference that the one before leaves (its own
// calibration, or what it started from), waited for when that one is still running.
struct Job {
    std::string path;
    cv::Mat storage;  // the sum of `frames` frames, narrow or not
    bool narrow;
    int frames;
    double epochSeconds;
    std::shared_future<Catalogue> catalogue;
    std::shared_future<Outcome> before;
};

Outcome calibrateJob(const Job& job) {
    Outcome out;
    const ReferencePtr reference = job.before.valid() ? job.before.get().next : nullptr;
    const Catalogue& c = job.catalogue.get();
    if (c.file.empty()) {
        out.cal.why = "no astrometry.net index file with stars in " + astrometryIndexDir();
    } else {
        SkyReference r;
        if (reference) {
            r.calibration = &reference->cal;
            r.turn = [from = reference->cal.epochSeconds, to = job.epochSeconds](
                         const sky::Vec3& v) { return turnedWithSky(v, from, to); };
        }
        out.cal =
            calibrateSkyImage(skyImageOf(job.storage, job.narrow, job.frames), c, kSolveSeconds, r);
    }
    out.cal.epochSeconds = job.epochSeconds;
    if (out.cal.solved && out.cal.fromReference) out.from = reference->path;
    out.next = out.cal.solved ? std::make_shared<const Reference>(Reference{out.cal, job.path})
                              : reference;
    return out;
}

// The recording's calibration from the frames gathered so far, on a thread of its own.
void launchCalibration(const Recording& rec) {
    night.launched = true;
    if (night.frames == 0) return;
    const double epoch =
        (unixSecondsOfTicks(night.firstTicks) + unixSecondsOfTicks(night.lastTicks)) / 2;
    Job job{rec.path, night.storage,   night.sum.type() == CV_16U, night.frames,
            epoch,    night.catalogue, night.lastLaunched};
    night.spare = night.storage;
    night.sum.release();
    night.storage.release();
    std::shared_future<Outcome> result;
    try {
        if (threads::helpersAllowed())
            result = std::async(std::launch::async, calibrateJob, job).share();
    } catch (const std::system_error&) {
    }
    if (!result.valid()) {  // no thread to be had: calibrated here, then
        std::promise<Outcome> here;
        here.set_value(calibrateJob(job));
        result = here.get_future().share();
    }
    night.pending.push_back({rec.path, result});
    night.lastLaunched = result;
    night.spareUser = result;
}

}  // namespace

void skyNightStart() {
    collectCalibrations(true);
    const std::shared_future<Catalogue> catalogue = night.catalogue;  // read once a run
    night = NightSky{};
    night.catalogue = catalogue;
    if (!runOptions.astrometry) return;
    setMeteorColumns({skyTitles(), skyColumns});
    const std::string missing = solverMissing();
    if (!missing.empty()) {
        printf("%s\n", missing.c_str());
        return;
    }
    night.ready = true;
    if (!night.catalogue.valid())
        night.catalogue =
            std::async(threads::helpersAllowed() ? std::launch::async | std::launch::deferred
                                                 : std::launch::deferred,
                       readCatalogue)
                .share();
    holdMeteorRows(true);
}

void skyRecordingStart(const Recording& rec) {
    passRowsHook = nullptr;
    hookedRows = 0;
    night.frames = 0;
    night.launched = false;
    night.sum.release();
    night.storage.release();
    if (!night.ready) return;
    if (rec.growing) {  // its frames are still to come, all dated by its start: the first ones
        night.lastFrame = kStackFrames - 1;
        night.stride = 1;
        return;
    }
    int last = rec.frameCount - 1;
    const long start = rec.timestamps[0];
    while (last > 0 && (rec.timestamps[last] - start) / 1e7 > kStackSeconds) --last;
    const int half = (rec.frameCount - 1) / 2;
    if (half + 1 >= kStackFrames) last = std::min(last, half);
    night.lastFrame = last;
    night.stride = std::max(1, (last + 1) / kStackFrames);
}

// The frames are gathered in pairs of neighbours, a pair every two strides (frames 0 and 1, then
// 2 and 3 at a stride of 1; 0 and 1, then 4 and 5 at a stride of 2), each pair added when its
// second frame is examined and the first is still OldImage; a last frame without its neighbour
// is added alone. A frame to be added is added by the frame pass as its rows pass, asked for
// after the frame before (not while a recording is being written: there a meteor's frames are
// passed again between two frames); otherwise once it has been examined.
void skyRecordingFrame(const Recording& rec, int k) {
    passRowsHook = nullptr;
    if (!night.ready || night.launched || k > night.lastFrame) return;
    const int pairs = 2 * night.stride;
    const auto added = [&](int frame, bool* pair) {
        *pair = frame % pairs == 1;
        return frame <= night.lastFrame &&
               (*pair || (frame % pairs == 0 && frame == night.lastFrame));
    };
    bool pair;
    if (added(k, &pair)) {
        if (night.sum.empty()) startSum(rec);
        if (hookedRows == 0)
            addToSkyImage(NewImage, pair ? OldImage : nullptr, rec.width, rec.height);
        hookedRows = 0;
        if (night.frames == 0) night.firstTicks = rec.timestamps[pair ? k - 1 : k];
        night.lastTicks = rec.timestamps[k];
        night.frames += pair ? 2 : 1;
        if (night.frames >= kStackFrames || k + pairs - 1 > night.lastFrame) {
            launchCalibration(rec);
            return;
        }
    }
    if (!rec.growing && added(k + 1, &pair)) {
        if (night.sum.empty()) startSum(rec);
        night.hookPair = pair;
        night.hookWidth = rec.width;
        passRowsHook = addPassedRows;
    }
}

void skyRecordingEnd(const Recording& rec) {
    passRowsHook = nullptr;
    if (!night.ready) return;
    if (!night.launched) launchCalibration(rec);  // cut short before its sky image was whole
    collectCalibrations(false);
}

MeteorSky meteorSky(const MeteorTrack& track) {
    MeteorSky m;
    if (!runOptions.astrometry || !calibrationFor(track.path)) return m;
    // The row's own sky columns, so that the report shows what the table holds.
    std::vector<std::string> f(1);
    for (const char c : skyColumns(track)) {
        if (c == ',')
            f.emplace_back();
        else
            f.back().push_back(c);
    }
    if (f.size() < 6) return m;
    m.first = "RA " + f[1] + " Dec " + (f[2][0] == '-' ? "" : "+") + f[2];
    m.last = "RA " + f[3] + " Dec " + (f[4][0] == '-' ? "" : "+") + f[4];
    m.shower = f.back();
    return m;
}

void skyNightEnd() { collectCalibrations(true); }
