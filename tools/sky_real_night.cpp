// Realistic nights planned from a seed, their truth, and the command `skygen real`.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "ser_writer.h"
#include "sky_math.h"
#include "sky_real.h"

namespace skygen {
namespace {

const auto format = formatText;

constexpr double kMargin = 12;  // events stay this far inside the frame

// Meteors of one recording keep three quiet frames between each other, so that each reported
// meteor belongs to one of them.
class Timeline {
  public:
    // A negative frame count gives an empty timeline, on which reserve finds no place.
    explicit Timeline(int frames) : busy_(static_cast<size_t>(std::max(0, frames)), false) {}
    // Draws a first frame at random until the event and its quiet gap fit, marks the event's
    // frames as busy and returns that first frame, or -1 when the recording is too short or 200
    // draws found no room. How many numbers it takes from `random` depends on what is already
    // reserved, so an earlier event influences every later draw.
    int reserve(Random& random, int length) {
        const int frames = static_cast<int>(busy_.size());
        for (int attempt = 0; attempt < 200; ++attempt) {
            // With 256 frames and a length of 10, last is 245, first is drawn from 1 to 245, and
            // the event ends at frame 254 at the latest, leaving frame 255 after it. Random::below
            // needs a positive argument, hence the check that follows.
            const int last = frames - 1 - length;  // a frame after it, and never frame 0
            if (last < 1) return -1;
            const int first = 1 + random.below(last);
            bool quiet = true;
            // The window reaches three frames beyond the event on both sides. With frames 10 to 14
            // taken, an event of any length may start at 18, which looks back to 15, but not at
            // 17, which looks back to 14.
            for (int k = std::max(0, first - 3); k < std::min(frames, first + length + 3); ++k)
                quiet = quiet && !busy_[k];
            if (!quiet) continue;
            for (int k = first; k < first + length; ++k) busy_[k] = true;
            return first;
        }
        return -1;
    }

  private:
    // One flag a frame, true where an event itself runs. The quiet frames around it are not
    // marked; reserve looks for them around each candidate.
    std::vector<bool> busy_;
};

// A place for something that moves (dx, dy) from it, inside the margins; false if none fits.
bool placeTrack(Random& random, const RealSky& sky, double dx, double dy, double* x, double* y) {
    // The range of starting points shrinks on the side the track heads for. In a frame 1280 wide,
    // dx = -100 allows a start from 112 to 1268, so the leftmost track ends exactly at the margin,
    // 12.
    const double x0 = kMargin - std::min(0.0, dx), x1 = sky.width - kMargin - std::max(0.0, dx);
    const double y0 = kMargin - std::min(0.0, dy), y1 = sky.height - kMargin - std::max(0.0, dy);
    // Tested before anything is drawn, so a track that does not fit takes no random numbers and
    // leaves *x and *y as they were.
    if (x0 > x1 || y0 > y1) return false;
    *x = random.uniform(x0, x1);
    *y = random.uniform(y0, y1);
    return true;
}

// Meteors: peak magnitude -2 to +4 (the faint ones more common), 3 to 40 frames (the bright
// ones longer), 3 to 25 pixels a frame (11 to 72 km/s seen at distances and angles of a wide
// field of about 0.07 degrees a pixel).
void addMeteors(Random& random, int count, Timeline& timeline, RealSky* sky) {
    const double longest = 0.55 * std::min(sky->width, sky->height);
    for (int n = 0; n < count; ++n) {
        RealMeteor m;
        // The exponent below 1 pushes the draws towards the faint end: a uniform 0.5 becomes 0.62
        // and gives magnitude 1.7, where an even spread would give 1.
        m.peakMagnitude = -2 + 6 * std::pow(random.uniform(), 0.7);
        const double brightness = (4 - m.peakMagnitude) / 6;  // 0 faint to 1 bright
        // The exponent runs from 2.5 for the faintest to 1 for the brightest. A uniform 0.5 gives
        // 9 frames at magnitude 4 and 21 at magnitude -2.
        m.frames = 3 + static_cast<int>(37 * std::pow(random.uniform(), 2.5 - 1.5 * brightness));
        // At no more than half of `longest` a step, even the minimum of 3 frames, which is two
        // steps, stays within `longest`.
        m.speed = std::min(3 + 22 * random.uniform(), longest / 2);
        // Shortens the life until the path fits: in a 1280 x 720 frame `longest` is 396 pixels, so
        // at 20 pixels a frame at most 20 frames remain, a path of 380.
        m.frames = std::max(3, std::min(m.frames, 1 + static_cast<int>(longest / m.speed)));
        m.headingDeg = random.uniform(0, 360);
        m.peakAt = random.uniform(0.35, 0.75);
        // The frames are reserved before a place is sought. A meteor that then finds no place is
        // dropped while its frames stay busy, so the sky can hold fewer than `count` meteors.
        m.firstFrame = timeline.reserve(random, m.frames);
        // Headings count upwards while y grows down the picture, hence the minus: heading 90
        // becomes the direction (0, -1).
        const Direction d = directionOfDegrees(-m.headingDeg);
        const double path = (m.frames - 1) * m.speed;
        // The first frame draws from one step behind its head.
        if (m.firstFrame < 0 ||
            !placeTrack(random, *sky, (path + m.speed) * d.x, (path + m.speed) * d.y, &m.x, &m.y))
            continue;
        // placeTrack chose where the first frame's streak begins; m.x and m.y must be the head at
        // the end of that frame, one step further on.
        m.x += m.speed * d.x;
        m.y += m.speed * d.y;
        sky->meteors.push_back(m);
    }
    // Places were reserved in random order. No two meteors share a first frame, so the unstable
    // sort still has just one possible result.
    std::sort(sky->meteors.begin(), sky->meteors.end(),
              [](const RealMeteor& a, const RealMeteor& b) { return a.firstFrame < b.firstFrame; });
}

// A slow light over the whole recording, staying in the frame.
bool addMover(Random& random, const std::string& kind, double slowest, double fastest, RealSky* sky,
              Mover* m) {
    // Fills in the path only; magnitude and blinking are the caller's to set. On false the
    // position is not set and the mover must not be used.
    m->kind = kind;
    m->firstFrame = 0;
    m->frames = sky->frames;
    // The speed at which the whole recording covers about 0.7 of the shorter side: 1.97 pixels a
    // frame for 720 lines and 256 frames. It caps the drawn speed, so long recordings get slower
    // lights.
    const double room = 0.7 * std::min(sky->width, sky->height) / std::max(1, sky->frames);
    const double speed = std::min(random.uniform(slowest, fastest), room);
    const Direction d = directionOfDegrees(random.uniform(0, 360));
    m->vx = speed * d.x;
    m->vy = speed * d.y;
    const double path = (sky->frames - 1) * speed;
    return placeTrack(random, *sky, path * d.x, path * d.y, &m->x, &m->y);
}

}  // namespace

// All choices for recording r come from one random sequence, in the order of the code. Adding,
// removing or moving a draw changes everything planned after it, and so the night that a given
// seed stands for. The camera is only copied and steers no draw, so plans that differ only in
// depth hold the same events. `recordings` must not be zero, as the meteors are divided by it.
RealSky planRealRecording(const RealNightOptions& o, int r) {
    RealSky sky;
    sky.width = o.width;
    sky.height = o.height;
    sky.frames = o.frames;
    sky.seed = o.seed;
    sky.recording = r;
    sky.camera = o.camera;
    // Recordings follow each other with a minute between them.
    sky.startTicks = serTicksOf(2024, 8, 12, 22, 0, 0, 0) +
                     r * (std::llround(o.frames / sky.fps * 1e7) + 600000000LL);
    Random random = streamOf(o.seed, Stream::realPlan, static_cast<uint64_t>(r));

    // Stars: more of each fainter magnitude, down to 6.5; twinkling more towards the horizon.
    const int stars = static_cast<int>(int64_t{o.width} * o.height / 1500);
    for (int i = 0; i < stars; ++i) {
        RealStar s;
        s.x = random.uniform(0, o.width);
        s.y = random.uniform(0, o.height);
        // 1 - uniform() lies above 0 and reaches at most 1, so the logarithm is finite. Stars get
        // ten times rarer for every two magnitudes: a draw of 0.9 gives 4.5, so about one star in
        // ten is brighter than that.
        s.magnitude = 6.5 + 2 * std::log10(1 - random.uniform());
        // y grows downwards, so the horizon is at the bottom: the deviation is 0.05 at the top
        // edge and 0.2 to 0.5 at the bottom.
        s.twinkle = 0.05 + 0.3 * (s.y / o.height) * (s.y / o.height) * random.uniform(0.5, 1.5);
        sky.stars.push_back(s);
    }
    const int hot = std::max(4, static_cast<int>(int64_t{o.width} * o.height / 20000));
    for (int i = 0; i < hot; ++i) {
        HotSample h;
        h.x = random.below(o.width);
        h.y = random.below(o.height);
        // Spread evenly in the logarithm, from 60 to 3000 electrons, with half of the samples
        // below about 424.
        h.electrons = 60 * std::pow(50.0, random.uniform());
        h.flicker = random.below(4) == 0 ? random.uniform(0.1, 0.4) : 0;
        sky.hotSamples.push_back(h);
    }
    const int hits = static_cast<int>(0.15 * o.frames);
    // The draw below needs at least two frames, because hits, like meteors, stay out of frame 0.
    for (int i = 0; i < hits && o.frames > 1; ++i) {
        Hit h;
        h.frame = 1 + random.below(o.frames - 1);
        h.x = random.below(o.width);
        h.y = random.below(o.height);
        h.electrons = 150 * std::pow(25.0, random.uniform());
        h.samples = 1 + random.below(3);
        sky.hits.push_back(h);
    }
    Timeline timeline(o.frames);
    const int total = o.meteors < 0 ? 3 * o.recordings : o.meteors;
    // The remainder goes to the first recordings, one each: 10 meteors over 4 recordings make 3,
    // 3, 2 and 2.
    addMeteors(random, total / o.recordings + (r < total % o.recordings ? 1 : 0), timeline, &sky);
    if (r % 2 == 0) {
        Mover plane;
        plane.magnitude = random.uniform(2.5, 4);
        plane.blinkPeriod = 25 + random.below(8);
        plane.blinkPhase = random.below(plane.blinkPeriod);
        if (addMover(random, "aircraft", 0.8, 3, &sky, &plane)) sky.movers.push_back(plane);
    }
    Mover satellite;
    satellite.magnitude = random.uniform(2.5, 5);
    if (addMover(random, "satellite", 0.3, 1.5, &sky, &satellite)) sky.movers.push_back(satellite);
    if (r % 3 == 1) {
        DriftingCloud c;
        c.frames = o.frames;
        c.radiusX = 0.3 * o.width;
        c.radiusY = 0.12 * o.height;
        c.glow = random.uniform(30, 80);
        c.vx = random.uniform(0.5, 2) * (random.coin() ? 1 : -1);
        c.vy = random.uniform(-0.3, 0.3);
        // The cloud starts on the side it drifts away from, so that it crosses the picture. Unlike
        // the movers it is not held inside the margins.
        c.x = c.vx > 0 ? 0.2 * o.width : 0.8 * o.width;
        c.y = random.uniform(0.25, 0.75) * o.height;
        sky.clouds.push_back(c);
    }
    if (o.recordings > 1 && r == o.recordings - 1) sky.twilight = 3;
    return sky;
}

std::vector<TruthRow> truthOf(const RealSky& sky, const std::string& name) {
    // Seconds a frame; the durations in the rows are frame counts times this, 10.24 s for 256
    // frames at 25 a second.
    const double frame = 1 / sky.fps;
    const int last = sky.frames - 1;
    std::vector<TruthRow> rows;
    rows.push_back({"recording", name, 0, last, NAN, NAN, NAN, NAN, NAN, sky.frames * frame, ""});
    for (const RealMeteor& m : sky.meteors) {
        const Direction d = directionOfDegrees(-m.headingDeg);
        // Between the head positions of the first and last frame lie frames - 1 steps, while the
        // duration counts all the frames. The stretch drawn in the first frame, before the head
        // reaches (x, y), is not part of the row's track.
        const double path = (m.frames - 1) * m.speed;
        rows.push_back(
            {"meteor", name, m.firstFrame, m.firstFrame + m.frames - 1, m.x, m.y, m.x + path * d.x,
             m.y + path * d.y, m.peakMagnitude, m.frames * frame,
             format("heading %.1f degrees, %.1f pixels a frame", m.headingDeg, m.speed)});
    }
    for (const Mover& m : sky.movers) {
        const int n = m.frames - 1;
        rows.push_back({m.kind, name, m.firstFrame, m.firstFrame + n, m.x, m.y, m.x + n * m.vx,
                        m.y + n * m.vy, NAN, m.frames * frame,
                        m.blinkPeriod > 0 ? format("magnitude %.1f, strobe every %d frames",
                                                   m.magnitude, m.blinkPeriod)
                                          : format("magnitude %.1f, steady", m.magnitude)});
    }
    for (const DriftingCloud& c : sky.clouds) {
        const int n = c.frames - 1;
        rows.push_back({"cloud", name, c.firstFrame, c.firstFrame + n, c.x, c.y, c.x + n * c.vx,
                        c.y + n * c.vy, NAN, c.frames * frame,
                        format("lit from below, %.0f electrons at its densest", c.glow)});
    }
    if (sky.twilight != 1)
        rows.push_back({"twilight", name, 0, last, NAN, NAN, NAN, NAN, NAN, sky.frames * frame,
                        format("the sky %.1f times as bright at the end", sky.twilight)});
    // Only the brighter stars get a row, so a star missing from the truth may still be in the
    // picture.
    for (const RealStar& s : sky.stars)
        if (s.magnitude < 4.5)
            rows.push_back(
                {"star", name, 0, last, s.x, s.y, s.x, s.y, NAN, sky.frames * frame,
                 format("magnitude %.1f, twinkles %.0f %%", s.magnitude, 100 * s.twinkle)});
    // The factor 1.0 turns the int coordinates into doubles, since list initialisation refuses
    // that narrowing conversion.
    for (const HotSample& h : sky.hotSamples)
        rows.push_back({"hot sample", name, 0, last, 1.0 * h.x, 1.0 * h.y, 1.0 * h.x, 1.0 * h.y,
                        NAN, sky.frames * frame,
                        h.flicker > 0 ? format("lit in %.0f %% of the frames", 100 * h.flicker)
                                      : std::string("steady")});
    for (const Hit& h : sky.hits)
        rows.push_back({"hit", name, h.frame, h.frame, 1.0 * h.x, 1.0 * h.y,
                        1.0 * (h.x + h.samples - 1), 1.0 * h.y, NAN, frame,
                        format("%d samples", h.samples)});
    return rows;
}

// Plans, writes and records one recording at a time, gathering the truth in memory. truth.csv is
// written last, so a recording that fails leaves the night without one from this run.
bool writeRealNight(const std::string& dir, const RealNightOptions& options, std::string* error) {
    // With an error_code create_directories reports failure here instead of throwing; a directory
    // that already exists is no failure.
    std::error_code failure;
    std::filesystem::create_directories(dir, failure);
    if (failure) {
        if (error) *error = "cannot create " + dir + ": " + failure.message();
        return false;
    }
    std::vector<TruthRow> truth;
    for (int r = 0; r < options.recordings; ++r) {
        const RealSky sky = planRealRecording(options, r);
        const std::string name = format("real-%03d.ser", r + 1);
        if (!writeRealSer(dir + "/" + name, sky, error)) return false;
        const std::vector<TruthRow> rows = truthOf(sky, name);
        truth.insert(truth.end(), rows.begin(), rows.end());
    }
    // The meteors first, in the order of the recordings and frames.
    std::stable_sort(truth.begin(), truth.end(), [](const TruthRow& a, const TruthRow& b) {
        // The recordings' own rows come before the meteors, and everything else follows. The sort
        // is stable, so rows of equal rank keep the order in which they were appended.
        const auto rank = [](const TruthRow& t) {
            return t.kind == "recording" ? 0 : t.kind == "meteor" ? 1 : 2;
        };
        return rank(a) < rank(b);
    });
    return writeTruth(dir + "/truth.csv", truth, error);
}

namespace {

const char* const kRealUsage =
    "usage: skygen real <dir> [--width W] [--height H] [--frames N] [--recordings R] [--seed S]\n"
    "                         [--meteors M] [--depth 8|16] [--gain G] [--read-noise E]\n";

// Returns the exit status, so that a caller can report and leave in one statement. `usage` is
// false for failures that the command line did not cause.
int realFail(const std::string& message, bool usage = true) {
    std::fprintf(stderr, "skygen: %s\n%s", message.c_str(), usage ? kRealUsage : "");
    return 1;
}

// Accepts the text only if strtol consumes all of it, so "12x" fails. Empty text needs its own
// test, as it would pass for 0, and errno must be cleared first because strtol sets it on overflow
// but never resets it. *value changes only on success; lo and hi must fit an int.
bool wholeNumber(const std::string& text, long lo, long hi, int* value) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < lo || v > hi) return false;
    *value = static_cast<int>(v);
    return true;
}

bool positiveReal(const std::string& text, double hi, double* value) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod also reads "nan", which would slip through both comparisons, and returns infinity on
    // overflow; isfinite stops both.
    if (text.empty() || *end != '\0' || !std::isfinite(v) || v <= 0 || v > hi) return false;
    *value = v;
    return true;
}

}  // namespace

int realMain(const std::vector<std::string>& args) {
    if (args.empty() || args[0].rfind("--", 0) == 0) return realFail("real needs a work directory");
    RealNightOptions o;
    for (size_t i = 1; i < args.size(); i += 2) {
        const std::string& name = args[i];
        // Options come in pairs of name and value; this check keeps the access to args[i + 1]
        // within the vector.
        if (i + 1 == args.size()) return realFail(name + " needs a value");
        const std::string& v = args[i + 1];
        bool ok = false;
        if (name == "--width" || name == "--height")
            ok = wholeNumber(v, 64, 32767, name == "--width" ? &o.width : &o.height);
        else if (name == "--frames")
            ok = wholeNumber(v, 2, 1000000, &o.frames);
        else if (name == "--recordings")
            ok = wholeNumber(v, 1, 999, &o.recordings);
        else if (name == "--meteors")
            ok = wholeNumber(v, 0, 100000, &o.meteors);
        else if (name == "--depth")
            ok = wholeNumber(v, 8, 16, &o.camera.depth) &&
                 (o.camera.depth == 8 || o.camera.depth == 16);
        else if (name == "--gain")
            ok = positiveReal(v, 1000, &o.camera.gain);
        else if (name == "--read-noise")
            ok = positiveReal(v, 1000, &o.camera.readNoise);
        else if (name == "--seed") {
            char* end = nullptr;
            errno = 0;
            o.seed = std::strtoull(v.c_str(), &end, 10);
            // strtoull accepts a minus sign and wraps the value round, so "-1" would become the
            // largest seed; requiring a leading digit rules that out, along with leading spaces.
            ok = !v.empty() && v[0] >= '0' && v[0] <= '9' && *end == '\0' && errno == 0;
        } else
            return realFail("unknown option '" + name + "'");
        if (!ok) return realFail(name + ": '" + v + "' is out of range");
    }
    // Each side may be up to 32767 on its own, so the product needs its own limit: 8192 x 8192 is
    // just allowed.
    if (int64_t{o.width} * o.height > (1 << 26)) return realFail("frames of at most 2^26 samples");
    std::string error;
    if (!writeRealNight(args[0], o, &error)) return realFail(error, false);
    std::printf("wrote %d recordings real-001.ser on and truth.csv in %s\n", o.recordings,
                args[0].c_str());
    return 0;
}

}  // namespace skygen
