/*
 * Plans synthetic recordings, drawn from a seed or laid out by hand for the demo, and writes them
 * with their masks and dark frame into a work directory. For a night, the options are checked
 * first; then each recording gets a Sky whose events take frames from a Timeline and positions
 * from a Layout before writeSer stores it. Event sizes follow from the frame size, so that meteors
 * stay inside the detector's limits while a distractor breaks a limit or lies under a mask. The
 * Scene gathers file names, meteors and notes on the way and is sorted last into the detector's
 * reading order.
 */
#include "sky_scene.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "fits.h"
#include "ser_writer.h"
#include "sky_math.h"
#include "sky_truth.h"

namespace skygen {

// Returns false for a side below 1 and for a failed write, whether imwrite reports it by its
// result or by an exception. Overlapping rectangles simply paint the same samples twice.
bool writeMaskPng(const std::string& path, int width, int height, const std::vector<Rect>& white) {
    if (width < 1 || height < 1) return false;
    cv::Mat mask(height, width, CV_8UC3, cv::Scalar::all(0));
    for (const Rect& r : white) {
        // Clipping comes first because a submatrix that reaches outside the picture makes OpenCV
        // throw, and this happens outside the try block. In a picture 640 wide, a rectangle at x =
        // 600 with width 100 keeps its first 40 columns.
        const cv::Rect inside =
            cv::Rect(r.x, r.y, r.width, r.height) & cv::Rect(0, 0, width, height);
        if (!inside.empty()) mask(inside).setTo(cv::Scalar::all(255));
    }
    try {
        return cv::imwrite(path, mask);
    } catch (const cv::Exception&) {  // the library reports some failures by throwing
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Work directories.

namespace {

// The arguments follow printf rules, so strings must be passed as c_str().
const auto format = formatText;

constexpr int64_t kTicksPerSecond = 10000000;

// Callers may pass a null `error` when they need only the true or false result, so messages go
// through here instead of being assigned directly.
void setError(std::string* error, const std::string& message) {
    if (error) *error = message;
}

// How many brightened samples the detector takes for a meteor at its default detect threshold:
// more than `fewest` and fewer than `most`.
struct RateWindow {
    double fewest, most;
};

// Both limits grow with the frame. At 1920x1080, which is 2073600 samples, they are about 41 and
// 622; at the demo's 640x480 they are about 6 and 92.
RateWindow rateWindowOf(int width, int height) {
    const double samples = static_cast<double>(width) * height;
    return {samples * 0.002 / 100, samples * 0.03 / 100};
}

struct Area {
    double x0, y0, x1, y1;

    // Edges count as part of both areas, so two areas that merely touch overlap. This errs on the
    // side of keeping events away from a mask.
    bool overlaps(const Area& o) const {
        return x0 <= o.x1 && o.x0 <= x1 && y0 <= o.y1 && o.y0 <= y1;
    }
};

Area areaOf(const Rect& r) {
    return {1.0 * r.x, 1.0 * r.y, 1.0 * r.x + r.width, 1.0 * r.y + r.height};
}

// Where a night's events may go: the open sky, away from the edges and from what the masks hide.
struct Layout {
    int width, height;
    Rect recordMask;  // along the bottom: the horizon with a road
    Rect detectMask;  // the top right corner: a lamp
    bool masks;
    Area open;

    // An anchor for an event whose samples reach from anchor + lo to anchor + hi, inside the
    // open sky and clear of the masks; false when none is found.
    bool place(Random& random, double lox, double loy, double hix, double hiy, double* x,
               double* y) const {
        // The anchor's range is the open sky shrunk by the event's own reach on each side. An
        // event that starts 100 samples left of its anchor (lox = -100) gets xmin = open.x0 + 100.
        const double xmin = open.x0 - lox, xmax = open.x1 - hix;
        const double ymin = open.y0 - loy, ymax = open.y1 - hiy;
        // An event larger than the open sky leaves an empty range, and no draw is made for it.
        if (xmin > xmax || ymin > ymax) return false;
        const Area corner = areaOf(detectMask);
        // Positions are drawn and rejected until one clears the corner mask. The limit on attempts
        // keeps the loop finite when the corner blocks nearly every position, so false can also
        // mean that the draws were unlucky.
        for (int attempt = 0; attempt < 200; ++attempt) {
            *x = random.uniform(xmin, xmax);
            *y = random.uniform(ymin, ymax);
            if (!masks || !Area{*x + lox, *y + loy, *x + hix, *y + hiy}.overlaps(corner))
                return true;
        }
        return false;
    }
};

Layout layoutOf(const NightOptions& options) {
    const int w = options.width, h = options.height;
    Layout layout{w, h, {0, h - h / 10, w, h / 10}, {w - w / 8, 0, w / 8, h / 8}, options.masks,
                  {}};
    const double margin = 8;
    // With masks, the open sky ends above the bottom strip, which is why place() tests only the
    // corner. For a height of 1080 the strip begins at row 972 and the open sky ends at 963.
    layout.open = {margin, margin, w - 1 - margin, (options.masks ? h - h / 10 : h) - 1 - margin};
    return layout;
}

// The frames of one recording. Events keep a quiet frame between each other, so that every
// difference the detector takes shows at most one of them.
class Timeline {
  public:
    // A negative count is raised to 0 because its conversion to size_t would ask for a huge
    // vector.
    explicit Timeline(int frames) : busy_(static_cast<size_t>(std::max(0, frames)), false) {}

    // The first of `length` frames, from frame 2 on and with a quiet frame after; -1 if none.
    int reserve(Random& random, int length) {
        // Collects every start that still fits and then draws one of them, so a free place is
        // found whenever there is one. Frames 0 and 1 are left without events, and an event of n
        // frames needs a recording of at least n + 3.
        std::vector<int> starts;
        const int frames = static_cast<int>(busy_.size());
        // With frames 2 to 4 taken, the next event can start at 6 at the earliest: its check
        // includes the frame before it, and frame 5 is the first quiet one.
        for (int first = 2; first + length < frames; ++first)
            if (quiet(first - 1, first + length)) starts.push_back(first);
        if (starts.empty()) return -1;
        const int first = starts[random.below(static_cast<int>(starts.size()))];
        for (int k = first; k < first + length; ++k) busy_[k] = true;
        return first;
    }

  private:
    // Both ends are included and must be valid frame indices; the loop in reserve() guarantees
    // that, since it starts at 2 and keeps first + length below the frame count.
    bool quiet(int from, int to) const {
        for (int k = from; k <= to; ++k)
            if (busy_[k]) return false;
        return true;
    }
    std::vector<bool> busy_;
};

// A meteor the detector sees in every one of its frames: a short, thin streak whose new part
// each frame holds well inside the rate window, close enough to an axis that its spread across
// that axis stays far below 1 % of the frame.
bool placeMeteor(Random& random, const Layout& layout, int frames, Meteor* m) {
    const RateWindow window = rateWindowOf(layout.width, layout.height);
    m->frames = frames;
    m->width = 2.5;
    // Length times width gives the samples covered: 0.16 to 0.24 of the upper limit times 2.5 is
    // 40 to 60 % of it. The part that is new in a later frame is the speed times the width, 24 to
    // 54 %. At 1920x1080 the length is about 100 to 149 samples.
    m->length = window.most * random.uniform(0.16, 0.24);
    m->speed = m->length * random.uniform(0.6, 0.9);
    m->brightness = 8000 + random.below(8000);
    // Frames of 125000 samples have an upper limit of 37.5, and the shortest draw, 0.16 of that,
    // is exactly 6. From this size on no draw is refused here, which is where the number in
    // addMeteors' message comes from.
    if (m->length < 6) return false;
    const bool horizontal = random.coin();
    const double across = horizontal ? layout.height : layout.width;
    // Points spread evenly along a line of length L have a standard deviation of L / sqrt(12). The
    // tilt is chosen so that the share of it across the axis is about 0.5 % of that side, half the
    // 1 % limit, and is capped at 8 degrees. For a side of 1080 and a length of 149 it is about
    // 7.2 degrees.
    const double tilt = std::min(8.0, 0.005 * across * std::sqrt(12.0) / m->length * 180 / kPi);
    // Adding 360 keeps the argument of fmod positive, so that a tilt of -5 around the +x axis
    // becomes 355 and not a negative angle.
    m->angleDeg = std::fmod(
        360 + (horizontal ? 0 : 90) + (random.coin() ? 180 : 0) + random.uniform(-tilt, tilt), 360);
    const Direction d = directionOfDegrees(m->angleDeg);
    // Relative to the first head position, the streak reaches from the tail of the first frame to
    // the head of the last. The whole path is placed at once, so that no later frame runs into an
    // edge or the corner mask.
    const double back = -m->length, ahead = (frames - 1) * m->speed;
    const double reach = m->width;
    return layout.place(random, std::min(back * d.x, ahead * d.x) - reach,
                        std::min(back * d.y, ahead * d.y) - reach,
                        std::max(back * d.x, ahead * d.x) + reach,
                        std::max(back * d.y, ahead * d.y) + reach, &m->x, &m->y);
}

// A short streak along a row inside a rectangle: what a lamp or a car's lights do.
Streak lightIn(Random& random, const Rect& r, double length, int frame) {
    Streak s;
    s.frame = frame;
    s.width = 2.5;
    s.brightness = 10000;
    // The start lies at most 0.3 of the width into the rectangle and the length is at most 0.6 of
    // it, so the streak ends by 0.9 of the width and stays under the mask.
    length = std::min(length, 0.6 * r.width);
    s.x0 = r.x + random.uniform(0.1, 0.3) * r.width;
    s.y0 = s.y1 = r.y + random.uniform(0.3, 0.7) * r.height;
    s.x1 = s.x0 + length;
    return s;
}

// Zero padding makes the alphabetical order of the names equal to the recording order, which
// sortForDetector relies on. The limit of 999 recordings in checkNight keeps it so: night-1000
// would sort before night-999.
std::string recordingName(int r) { return format("night-%03d.ser", r + 1); }

// Later code depends on these ranges: addNightEvents divides by the number of recordings, and
// writeDarkFits keeps the byte count of a frame in an int. With both sides at 32767 that is
// 2147352578 bytes, just below the int limit of 2147483647.
bool checkNight(const NightOptions& o, std::string* error) {
    const auto fail = [error](const std::string& message) {
        setError(error, message);
        return false;
    };
    if (o.width < 1 || o.width > 32767 || o.height < 1 || o.height > 32767)
        return fail("width and height must be 1 to 32767");
    if (o.frames < 1) return fail("a recording needs at least 1 frame");
    if (o.recordings < 1 || o.recordings > 999) return fail("recordings must be 1 to 999");
    if (o.meteors < -1) return fail("meteors must not be negative");
    if (int64_t{o.width} * o.height * 2 > std::numeric_limits<int32_t>::max())
        return fail("a frame must hold less than 2^30 samples");
    return true;
}

// Places the events of one recording of a night: meteors first, as they must fit, then the
// distractors as far as the recording has room for them.
class NightEvents {
  public:
    // Keeps a reference to the options and the raw pointers to the sky and the notes, so all of
    // them must outlive this object. The random stream depends on both the seed and r, which lets
    // any recording be planned without the ones before it.
    NightEvents(const NightOptions& options, int r, const std::string& name, Sky* sky,
                std::vector<std::string>* notes)
        : options_(options),
          layout_(layoutOf(options)),
          window_(rateWindowOf(options.width, options.height)),
          diagonal_(std::sqrt(1.0 * options.width * options.width +
                              1.0 * options.height * options.height)),
          random_(streamOf(options.seed, Stream::night, static_cast<uint64_t>(r))),
          timeline_(options.frames),
          name_(name),
          sky_(sky),
          notes_(notes) {}

    // A meteor without room is a failure, not something to skip, because the caller asked for this
    // number. The meteors added before it stay in the sky. A meteor of 5 frames needs a recording
    // of at least 8.
    bool addMeteors(int count, std::string* error) {
        for (int i = 0; i < count; ++i) {
            Meteor m;
            const int frames = 3 + random_.below(3);
            m.firstFrame = timeline_.reserve(random_, frames);
            if (m.firstFrame < 0) {
                setError(error, format("%s: %d frames leave no room for %d meteors", name_.c_str(),
                                       options_.frames, count));
                return false;
            }
            if (!placeMeteor(random_, layout_, frames, &m)) {
                setError(error, format("frames of %dx%d are too small for a meteor the detector "
                                       "can see (they need at least 125000 samples)",
                                       options_.width, options_.height));
                return false;
            }
            sky_->meteors.push_back(m);
        }
        return true;
    }

    // Like the other distractors, the cloud is left out without an error when no frames are free,
    // and then it gets no note either.
    void addCloud() {
        const int f = timeline_.reserve(random_, 2);
        if (f < 0) return;
        sky_->clouds.push_back({f, 2, 5000 + random_.below(3000)});
        note(f, format("a lit cloud brightens the whole frame (frames %d-%d): far too many samples",
                       f, f + 1));
    }

    void addBlob() {
        Blob b;
        // The disc must cover more samples than the upper limit. At 1920x1080 the radius is 32.4,
        // about 3300 samples against 622; at 640x480 the minimum of 24 applies, about 1800 against
        // 92.
        b.radius = std::max(24.0, 0.03 * std::min(options_.width, options_.height));
        b.brightness = 15000 + random_.below(10000);
        b.frame = timeline_.reserve(random_, 1);
        if (b.frame < 0 || !placeAround(b.radius, &b.x, &b.y)) return;
        sky_->blobs.push_back(b);
        note(b.frame, format("a bright blob at (%.0f, %.0f), radius %.0f: too many samples", b.x,
                             b.y, b.radius));
    }

    // Few samples, so the rate lets it through, but spread three times the 1 % both ways.
    void addGlint() {
        Blob b;
        // Points on a ring of radius R have a standard deviation of R / sqrt(2) along each axis,
        // so the factor sqrt(2) leaves 3 % of the longer side. At a width of 1920 the radius is
        // about 81 and the spread 57.6.
        b.radius = 0.03 * std::sqrt(2.0) * std::max(options_.width, options_.height);
        // Each speck covers 2x2 samples, hence the division by 4: together they fill about half of
        // the upper limit. At 1920x1080 this gives 77 specks, or 308 samples.
        b.dots = std::max(4, static_cast<int>(0.5 * window_.most / 4));
        b.brightness = 12000;
        b.frame = timeline_.reserve(random_, 1);
        if (b.frame < 0 || !placeAround(b.radius + 3, &b.x, &b.y)) return;
        sky_->blobs.push_back(b);
        note(b.frame, format("a glint of %d specks on a ring at (%.0f, %.0f), radius %.0f: spread "
                             "wide both ways",
                             b.dots, b.x, b.y, b.radius));
    }

    // Along the frame's diagonal, so that both spreads exceed 1 % by the same margin.
    void addDiagonalStreak() {
        // The offsets come to 5 % of the width and 5 % of the height, so the spread is 5 /
        // sqrt(12), about 1.44 %, on both axes. At 1920x1080 the streak is about 110 long and 2
        // wide, some 220 samples: the count alone would pass, and only the spread rules it out.
        const double length = 0.05 * diagonal_;
        const double dx = (random_.coin() ? 1 : -1) * length * options_.width / diagonal_;
        const double dy = (random_.coin() ? 1 : -1) * length * options_.height / diagonal_;
        if (addStreak(dx, dy, 2))
            note(sky_->streaks.back().frame, "a short diagonal streak " +
                                                 ends(sky_->streaks.back()) +
                                                 ": spread over 1 % both ways");
    }

    void addSatellite() {
        // Runs to the right and upwards over 40 % of each side. At 1920x1080 that is about 881
        // samples long and 2.5 wide, roughly 2200 samples against a limit of 622.
        const double length = 0.4 * diagonal_;
        if (addStreak(length * options_.width / diagonal_, -length * options_.height / diagonal_,
                      2.5))
            note(sky_->streaks.back().frame, "a satellite's long trail " +
                                                 ends(sky_->streaks.back()) +
                                                 ": too many samples, spread both ways");
    }

    // Streaks that would pass for meteors if the masks did not hide them.
    void addMaskedLights() {
        // Without masks these lights would look like meteors that the scene does not list, so they
        // are left out.
        if (!options_.masks) return;
        if (int f = timeline_.reserve(random_, 1); f >= 0) {
            // A fifth of the upper limit times the width of 2.5 covers half of the limit, the same
            // range as a real meteor, so that only the mask can keep the light from being
            // reported.
            sky_->streaks.push_back(lightIn(random_, layout_.detectMask, 0.2 * window_.most, f));
            note(f, "a lamp flickers in the top right corner: hidden by mask_det.png");
        }
        if (int f = timeline_.reserve(random_, 1); f >= 0) {
            sky_->streaks.push_back(lightIn(random_, layout_.recordMask, 0.2 * window_.most, f));
            note(f, "a car's lights on the road along the bottom: hidden by mask_rec.png");
        }
    }

  private:
    void note(int frame, const std::string& what) {
        notes_->push_back(format("%s frame %d: %s", name_.c_str(), frame, what.c_str()));
    }

    bool placeAround(double reach, double* x, double* y) {
        return layout_.place(random_, -reach, -reach, reach, reach, x, y);
    }

    // A streak from a placed start along (dx, dy) in a frame of its own.
    bool addStreak(double dx, double dy, double width) {
        // The start becomes the anchor, and since dx and dy may be negative the extent is taken
        // from the smaller to the larger of 0 and the offset. `reach` adds room for the streak's
        // width. On true the new streak is the last one in the sky, where the callers read it for
        // their notes.
        Streak s;
        s.width = width;
        s.frame = timeline_.reserve(random_, 1);
        const double reach = width + 1;
        if (s.frame < 0 ||
            !layout_.place(random_, std::min(0.0, dx) - reach, std::min(0.0, dy) - reach,
                           std::max(0.0, dx) + reach, std::max(0.0, dy) + reach, &s.x0, &s.y0))
            return false;
        s.x1 = s.x0 + dx;
        s.y1 = s.y0 + dy;
        sky_->streaks.push_back(s);
        return true;
    }

    static std::string ends(const Streak& s) {
        return format("from (%.0f, %.0f) to (%.0f, %.0f)", s.x0, s.y0, s.x1, s.y1);
    }

    const NightOptions& options_;
    const Layout layout_;
    const RateWindow window_;
    const double diagonal_;
    Random random_;
    Timeline timeline_;
    const std::string name_;
    Sky* sky_;
    std::vector<std::string>* notes_;
};

bool addNightEvents(const NightOptions& options, int r, const std::string& name, Sky* sky,
                    std::vector<std::string>* notes, std::string* error) {
    // The remainder goes to the first recordings, one each: 10 meteors over 4 recordings give 3,
    // 3, 2 and 2.
    const int total = options.meteors < 0 ? 2 * options.recordings : options.meteors;
    const int count = total / options.recordings + (r < total % options.recordings ? 1 : 0);
    NightEvents events(options, r, name, sky, notes);
    // Every event draws from the same random stream and the same timeline, so changing the order
    // of these calls, or adding a draw to one of them, changes all later events for a given seed.
    // The meteors come first to have the free frames to themselves.
    if (!events.addMeteors(count, error)) return false;
    events.addCloud();
    events.addBlob();
    events.addGlint();
    events.addDiagonalStreak();
    events.addSatellite();
    events.addMaskedLights();
    return true;
}

std::vector<PlacedMeteor> placed(const std::string& recording, const std::vector<Meteor>& meteors) {
    std::vector<PlacedMeteor> out;
    for (const Meteor& m : meteors) out.push_back({recording, m});
    return out;
}

// Orders by file name, then by first frame; the stable sort leaves meteors with equal keys in the
// order they were added.
void sortForDetector(Scene* scene) {
    std::stable_sort(scene->meteors.begin(), scene->meteors.end(),
                     [](const PlacedMeteor& a, const PlacedMeteor& b) {
                         if (a.recording != b.recording) return a.recording < b.recording;
                         return a.meteor.firstFrame < b.meteor.firstFrame;
                     });
}

// Missing parent folders are created too, and a folder that already exists is not an error.
bool makeDirectory(const std::string& dir, std::string* error) {
    std::error_code failure;
    std::filesystem::create_directories(dir, failure);
    if (failure) {
        setError(error, "cannot create " + dir + ": " + failure.message());
        return false;
    }
    return true;
}

bool writeMask(const std::string& dir, const std::string& name, int width, int height,
               const Rect& white, Scene* scene, std::string* error) {
    // The name joins the scene's file list only after the write has succeeded, so the list holds
    // nothing that failed.
    if (!writeMaskPng(dir + "/" + name, width, height, {white})) {
        setError(error, "cannot write " + dir + "/" + name);
        return false;
    }
    scene->files.push_back(name);
    return true;
}

// The dark frame as the project's FITS writer stores it. The file is created here first, so
// that a path that cannot be written is said in one line like every other failure.
bool writeDarkFits(const std::string& path, const Sky& sky, std::string* error) {
    FILE* probe = std::fopen(path.c_str(), "wb");
    if (!probe) {
        setError(error, "cannot create " + path + ": " + std::strerror(errno));
        return false;
    }
    // Opening for writing has already emptied any older file at this path; it is closed here
    // before the writer gets the same path.
    std::fclose(probe);
    std::vector<uint16_t> dark = darkFrame(sky);
    const int bytes = static_cast<int>(dark.size() * 2);
    char sensor[] = "synthetic sky, sensor imx290";
    InitFits(bytes, sky.width, sky.height, sensor);
    if (!writeFtsFile(reinterpret_cast<unsigned char*>(dark.data()), bytes, 16, path.c_str())) {
        setError(error, "cannot write " + path);
        return false;
    }
    return true;
}

// The shared seed gives all demo recordings the same hot pixels, so the lens-capped recording
// matches the others. Callers change only what differs, such as the start time and the recording
// number.
Sky demoSky() {
    Sky sky;
    sky.width = 640;
    sky.height = 480;
    sky.frames = 32;
    sky.seed = 2024;
    sky.stars = 60;
    sky.hotPixels = 25;
    sky.startTicks = serTicksOf(2024, 8, 12, 21, 30, 0, 0);
    sky.observer = "skygen demo";
    sky.instrument = "synthetic imx290 colour camera";
    sky.telescope = "all-sky lens";
    return sky;
}

Meteor meteorAt(int first, int frames, double x, double y, double angle, double length,
                double speed) {
    Meteor m;
    m.firstFrame = first;
    m.frames = frames;
    m.x = x;
    m.y = y;
    m.angleDeg = angle;
    m.length = length;
    m.speed = speed;
    return m;
}

Streak streakOf(int frame, double x0, double y0, double x1, double y1, double width) {
    Streak s;
    s.frame = frame;
    s.x0 = x0;
    s.y0 = y0;
    s.x1 = x1;
    s.y1 = y1;
    s.width = width;
    return s;
}

Blob blobAt(int frame, double x, double y, double radius, int dots) {
    Blob b;
    b.frame = frame;
    b.x = x;
    b.y = y;
    b.radius = radius;
    b.dots = dots;
    // Specks get the brightness that addGlint uses; a filled disc keeps the default from Blob.
    if (dots > 0) b.brightness = 12000;
    return b;
}

}  // namespace

// Refused options leave *sky untouched; otherwise it is reset first, so one Sky can serve for many
// recordings. Notes are appended, not replaced, which lets writeNight collect those of all
// recordings in one list. A null `notes` is allowed.
bool nightRecording(const NightOptions& options, int r, Sky* sky, std::vector<std::string>* notes,
                    std::string* error, const std::string& name) {
    if (!checkNight(options, error)) return false;
    *sky = Sky();
    sky->width = options.width;
    sky->height = options.height;
    sky->frames = options.frames;
    sky->seed = options.seed;
    sky->recording = r;
    sky->stars = static_cast<int>(int64_t{options.width} * options.height / 6000);
    sky->hotPixels =
        std::max(20, static_cast<int>(int64_t{options.width} * options.height / 20000));
    // Recordings follow each other with a minute between them.
    const int64_t span =
        std::llround(options.frames / sky->fps * kTicksPerSecond) + 60 * kTicksPerSecond;
    // At 25 frames per second, 100 frames last 4 seconds, so with the pause recording r starts 64
    // * r seconds after 22:00.
    sky->startTicks = serTicksOf(2024, 8, 12, 22, 0, 0, 0) + r * span;
    sky->observer = "skygen night";
    sky->instrument = "synthetic imx290 colour camera";
    sky->telescope = "all-sky lens";
    // Gives NightEvents a list to write to when the caller wants no notes, as it appends without a
    // null test.
    std::vector<std::string> ignored;
    return addNightEvents(options, r, name.empty() ? recordingName(r) : name, sky,
                          notes ? notes : &ignored, error);
}

bool writeNight(const std::string& dir, const NightOptions& options, Scene* scene,
                std::string* error) {
    // The options are checked before the folder is made, so a refused night leaves nothing on
    // disk. A later failure keeps the files already written, and the scene lists them.
    if (!checkNight(options, error) || !makeDirectory(dir, error)) return false;
    *scene = Scene();
    Sky sky;
    for (int r = 0; r < options.recordings; ++r) {
        if (!nightRecording(options, r, &sky, &scene->distractors, error)) return false;
        const std::string name = recordingName(r);
        if (!writeSer(dir + "/" + name, sky, error)) return false;
        scene->files.push_back(name);
        for (const PlacedMeteor& m : placed(name, sky.meteors)) scene->meteors.push_back(m);
    }
    if (options.darkFits) {
        // Here `sky` is still the last recording planned. Any of them would do, since they share
        // the seed and the dark level; at least one exists because checkNight requires it.
        if (!writeDarkFits(dir + "/dark.fts", sky, error)) return false;
        scene->files.push_back("dark.fts");
    }
    if (options.masks) {
        // Computed again from the same options, so the masks cover exactly the rectangles that the
        // events were placed around.
        const Layout layout = layoutOf(options);
        if (!writeMask(dir, "mask_rec.png", options.width, options.height, layout.recordMask, scene,
                       error) ||
            !writeMask(dir, "mask_det.png", options.width, options.height, layout.detectMask, scene,
                       error))
            return false;
    }
    sortForDetector(scene);
    return true;
}

bool writeDemo(const std::string& dir, Scene* scene, std::string* error) {
    if (!makeDirectory(dir, error) || !makeDirectory(dir + "/dark-frames", error)) return false;
    *scene = Scene();
    // The streaks from (30, 445) to (52, 445) in a.ser and b.ser lie inside this rectangle. They
    // cover about 55 samples, within the limits of 6 and 92, so the mask is what hides them.
    const Rect lamp{0, 400, 128, 80};  // the lower left corner, where a lamp flickers

    Sky a = demoSky();
    // The frames here are chosen by hand to keep the rule that Timeline enforces for a night: at
    // least one quiet frame between events. In a.ser they take 3-6, 9, 12-14, 16, 20, 23-24 and
    // 27-30 of 32.
    a.meteors = {meteorAt(3, 4, 90, 110, 4, 20, 16), meteorAt(12, 3, 400, 60, 93, 18, 14),
                 meteorAt(27, 4, 520, 380, 183, 20, 15)};
    a.blobs = {blobAt(9, 430, 300, 24, 0)};
    a.streaks = {streakOf(16, 200, 250, 229, 272, 2), streakOf(20, 30, 445, 52, 445, 2.5)};
    a.clouds = {{23, 2, 6000}};
    // These lines are written by hand and not derived from the events above, so a change to a
    // frame, place or radius must be made in both.
    scene->distractors = {
        "a.ser frame 9: a bright blob at (430, 300), radius 24: too many samples",
        "a.ser frame 16: a short diagonal streak from (200, 250) to (229, 272): spread over 1 % "
        "both ways",
        "a.ser frame 20: a lamp flickers in the lower left corner: hidden by mask_det.png",
        "a.ser frame 23: a lit cloud brightens the whole frame (frames 23-24): far too many "
        "samples",
    };

    Sky b = demoSky();
    b.recording = 1;
    // The time of frame a.frames, one past the last, is where the first recording ends; the pause
    // of 300 seconds counts from there.
    b.startTicks = frameTicks(a, a.frames) + 300 * kTicksPerSecond;
    b.meteors = {meteorAt(8, 4, 150, 330, 272, 20, 15), meteorAt(19, 3, 300, 200, 8, 18, 14)};
    b.blobs = {blobAt(4, 320, 240, 20, 12)};
    b.streaks = {streakOf(14, 60, 300, 420, 60, 2.5), streakOf(25, 30, 445, 52, 445, 2.5)};
    scene->distractors.insert(
        scene->distractors.end(),
        {"b.ser frame 4: a glint of 12 specks on a ring at (320, 240), radius 20: spread wide "
         "both ways",
         "b.ser frame 14: a satellite's long trail from (60, 300) to (420, 60): too many samples, "
         "spread both ways",
         "b.ser frame 25: a lamp flickers in the lower left corner: hidden by mask_det.png"});

    // The same sensor read out in monochrome at 8 bits, as high-rate meteor captures are made.
    Sky c = demoSky();
    c.recording = 2;
    c.frames = 16;
    c.format.colorId = 0;
    c.format.depth = 8;
    c.startTicks = frameTicks(b, b.frames) + 60 * kTicksPerSecond;
    // This meteor runs at a slant, but at a length of 20 its spread is about 0.7 % of each side,
    // still below 1 %.
    c.meteors = {meteorAt(6, 3, 200, 150, 35, 20, 16)};

    Sky dark = demoSky();
    dark.dark = true;
    dark.frames = 16;
    dark.startTicks = frameTicks(c, c.frames) + 120 * kTicksPerSecond;

    // The order of this list is the order in which the files are written and reported. The first
    // failure ends the loop.
    for (const auto& [name, sky] : {std::pair<std::string, const Sky*>{"a.ser", &a},
                                    {"b.ser", &b},
                                    {"c.ser", &c},
                                    {"dark-frames/dark.ser", &dark}}) {
        if (!writeSer(dir + "/" + name, *sky, error)) return false;
        scene->files.push_back(name);
        if (!sky->dark)
            for (const PlacedMeteor& m : placed(name, sky->meteors)) scene->meteors.push_back(m);
    }
    if (!writeMask(dir, "mask_det.png", a.width, a.height, lamp, scene, error)) return false;
    sortForDetector(scene);
    return true;
}

// Sorts a copy, so the caller's scene may be in any order and stays unchanged. Meteors are
// numbered from 1 but frames from 0. Angles are mirrored because rows count downwards: a stored
// direction of 93, down the picture, is printed as 267, and 272 as 88.
std::string describe(const Scene& scene) {
    std::string text = "wrote";
    for (size_t i = 0; i < scene.files.size(); ++i) text += (i ? ", " : " ") + scene.files[i];
    text += "\n";
    text += format("%zu meteors for the detector to find (in the order it reads them):\n",
                   scene.meteors.size());
    Scene ordered = scene;
    sortForDetector(&ordered);
    for (size_t i = 0; i < ordered.meteors.size(); ++i) {
        const Meteor& m = ordered.meteors[i].meteor;
        // Headings as the meteor table gives them: 0 towards +x, 90 up the picture.
        double heading = std::fmod(360 - std::fmod(m.angleDeg, 360), 360);
        if (heading < 0) heading += 360;
        text += format(
            "  Meteor No. %zu, frame No. %d: %s frames %d-%d, head from (%.0f, %.0f) "
            "heading %.1f degrees, %.0f samples long, %.0f per frame\n",
            i + 1, m.firstFrame, ordered.meteors[i].recording.c_str(), m.firstFrame,
            m.firstFrame + m.frames - 1, m.x, m.y, heading, m.length, m.speed);
    }
    text += format("%zu distractors it must not report:\n", scene.distractors.size());
    for (const std::string& d : scene.distractors) text += "  " + d + "\n";
    return text;
}

}  // namespace skygen
