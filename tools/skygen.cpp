/*
 * Renders synthetic night-sky recordings from a description and writes them as SER files, along
 * with dark frames, masks and a list of what was put in. Each frame is built from scratch:
 * background with noise, hot pixels, then stars and events unless the sky is dark. Random draws
 * come from generators keyed by seed, purpose and indices such as recording, frame and row, so a
 * frame can be rendered alone and still match its place in the recording. The night and demo
 * writers fill in such skies, spacing their events in time, and collect the meteors and
 * distractors in a Scene, which describe turns into text.
 */
#include "skygen.h"

#include <omp.h>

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
#include <opencv2/imgproc.hpp>

#include "fits.h"

namespace skygen {
namespace {

// ---------------------------------------------------------------------------------------------
// Randomness. Everything comes from splitmix64, so the bytes are the same with every compiler
// and standard library.

uint64_t splitmix64(uint64_t& state) {
    // The state merely steps by an odd constant, which takes it through all 2^64 values before it
    // repeats; the lines below scramble a copy. The reference moves the caller's generator on.
    state += 0x9E3779B97F4A7C15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

uint64_t mix(uint64_t a, uint64_t b) {
    // Multiplying only b makes the order of the arguments count, so that mix(1, 2) and mix(2, 1)
    // start from different states. The first output is thrown away and the second returned.
    uint64_t state = a ^ (b * 0xD1B54A32D192ED03ULL);
    splitmix64(state);
    return splitmix64(state);
}

class Random {
  public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t next() { return splitmix64(state_); }
    // A double holds 53 significant bits, so dropping 11 of the 64 makes the conversion exact and
    // puts the largest result at 1 - 2^-53, just below 1.
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }  // [0, 1)
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    int below(int n) {  // 0 to n - 1, for n > 0
        // Scales the upper 32 bits to the range without a division: for n = 10 the half-way value
        // 0x80000000 gives 5, and the largest, 0xFFFFFFFF, gives 9.
        return static_cast<int>(((next() >> 32) * static_cast<uint64_t>(n)) >> 32);
    }
    bool coin() { return (next() >> 63) != 0; }

  private:
    uint64_t state_;
};

// Independent sequences of one seed.
enum class Stream : uint64_t { noise = 1, stars, hotPixels, glint, night };

// Folds the purpose and up to two indices into the seed one after the other. The numbers of the
// Stream values take part, so renumbering them changes what existing seeds produce.
Random streamOf(uint64_t seed, Stream stream, uint64_t a = 0, uint64_t b = 0) {
    return Random(mix(mix(mix(seed, static_cast<uint64_t>(stream)), a), b));
}

// ---------------------------------------------------------------------------------------------
// Geometry from plain arithmetic (no maths-library transcendentals, whose last bits may differ
// between platforms and would move samples across a streak's edge).

constexpr double kPi = 3.14159265358979323846;

struct Direction {
    double x = 1, y = 0;
};

Direction directionOfDegrees(double degrees) {
    // NaN and the infinities have no direction; they get the default one, along the rows to the
    // right.
    if (!std::isfinite(degrees)) return {};
    double d = std::fmod(degrees, 360.0);  // exact
    if (d < 0) d += 360.0;
    // A tiny negative angle plus 360 can round to exactly 360, which would be quadrant 4. Held to
    // 3, it leaves a remainder of 90 degrees and still comes out as direction (1, 0).
    const int quadrant = std::min(3, static_cast<int>(d / 90.0));
    double r = (d - 90.0 * quadrant) * (kPi / 180.0);  // 0 to pi/2
    const bool complement = r > kPi / 4;               // the series are best below pi/4
    // An angle above 45 degrees is replaced by its complement, whose sine and cosine are the
    // wanted ones swapped. For 60 degrees the series work on 30 and give s = 0.5 and c = 0.866;
    // the swap below makes them 0.866 and 0.5.
    if (complement) r = kPi / 2 - r;
    const double r2 = r * r;
    // Nested Taylor series, the sine up to r^11 and the cosine up to r^10. At 45 degrees, the
    // largest angle they see, the first omitted terms are about 7e-12 and 1e-10, far too small to
    // matter over the length of a frame.
    double s = r * (1 - r2 / 6 * (1 - r2 / 20 * (1 - r2 / 42 * (1 - r2 / 72 * (1 - r2 / 110)))));
    double c = 1 - r2 / 2 * (1 - r2 / 12 * (1 - r2 / 30 * (1 - r2 / 56 * (1 - r2 / 90))));
    if (complement) std::swap(s, c);
    // Each quadrant turns (c, s) by another quarter: 120 degrees is quadrant 1 with 30 left over
    // and gives (-0.5, 0.866). With rows counted downwards, 90 degrees points down the frame.
    switch (quadrant) {
        case 0:
            return {c, s};
        case 1:
            return {-s, c};
        case 2:
            return {-c, -s};
        default:
            return {s, -c};
    }
}

bool finite(std::initializer_list<double> values) {
    for (double v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

// A frame under construction; additions saturate at the 16-bit range.
struct Canvas {
    uint16_t* samples;
    int width, height;

    void add(int x, int y, int value) {
        // Positions off the canvas are ignored, so the drawing functions may pass samples that
        // stick out over an edge.
        if (x < 0 || y < 0 || x >= width || y >= height) return;
        uint16_t& s = samples[static_cast<size_t>(y) * width + x];
        // The sum is taken in 64 bits, as a sample plus a large int could overflow before the
        // clamp sees it.
        s = static_cast<uint16_t>(std::clamp<int64_t>(int64_t{s} + value, 0, 65535));
    }
};

struct Box {
    int x0, y0, x1, y1;  // inclusive; empty when x0 > x1 or y0 > y1
};

// The samples whose centres can lie within [lo, hi] in x and y, clipped to the canvas (the
// clamping in floating point keeps far-off values from overflowing the conversion).
Box clipBox(const Canvas& canvas, double xlo, double ylo, double xhi, double yhi) {
    const auto clampTo = [](double v, int lo, int hi) {
        return static_cast<int>(std::clamp(v, 1.0 * lo, 1.0 * hi));
    };
    // The lower bounds may go as far as width and height, the upper ones down to -1, so that a
    // shape wholly outside gives an empty box. On a 640 wide canvas a shape from 700 to 710 gets
    // x0 = 640 and x1 = 639; clamping both to 639 would draw on the last column.
    return {clampTo(std::ceil(xlo), 0, canvas.width), clampTo(std::ceil(ylo), 0, canvas.height),
            clampTo(std::floor(xhi), -1, canvas.width - 1),
            clampTo(std::floor(yhi), -1, canvas.height - 1)};
}

// Adds `value` to every sample whose centre lies on the line through (ox, oy) along `dir`
// between distances `from` and `to`, and within `width` / 2 across it; the ends are cut
// square. Distances are measured from one fixed origin so that a streak redrawn further along
// covers exactly the same samples where the two overlap.
void drawBand(Canvas& canvas, double ox, double oy, Direction dir, double from, double to,
              double width, int value) {
    if (!finite({ox, oy, from, to, width}) || to < from || width <= 0) return;
    const double half = width / 2;
    const double ax = ox + dir.x * from, ay = oy + dir.y * from;
    const double bx = ox + dir.x * to, by = oy + dir.y * to;
    // Half the width on all four sides is enough at any slant, as the band's corners lie that far
    // from the ends of its centre line.
    const Box box = clipBox(canvas, std::min(ax, bx) - half, std::min(ay, by) - half,
                            std::max(ax, bx) + half, std::max(ay, by) + half);
    for (int y = box.y0; y <= box.y1; ++y) {
        for (int x = box.x0; x <= box.x1; ++x) {
            const double px = x - ox, py = y - oy;
            // The dot and the cross product with the direction are distances only if it has length
            // 1, so callers must pass a unit vector.
            const double along = px * dir.x + py * dir.y;
            const double across = py * dir.x - px * dir.y;
            if (along >= from && along <= to && std::fabs(across) <= half) canvas.add(x, y, value);
        }
    }
}

void drawSegment(Canvas& canvas, double x0, double y0, double x1, double y1, double width,
                 int value) {
    if (!finite({x0, y0, x1, y1})) return;
    const double dx = x1 - x0, dy = y1 - y0;
    const double length = std::sqrt(dx * dx + dy * dy);
    // Two equal ends give no direction to divide by the length, so nothing is drawn.
    if (length == 0) return;
    drawBand(canvas, x0, y0, {dx / length, dy / length}, 0, length, width, value);
}

// A filled disc, brightest at its centre and half as bright at its rim.
void drawDisc(Canvas& canvas, double cx, double cy, double radius, int value) {
    if (!finite({cx, cy, radius}) || radius <= 0) return;
    const Box box = clipBox(canvas, cx - radius, cy - radius, cx + radius, cy + radius);
    const double r2 = radius * radius;
    for (int y = box.y0; y <= box.y1; ++y) {
        for (int x = box.x0; x <= box.x1; ++x) {
            const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
            // The factor falls with the squared distance: a disc of radius 24 and value 20000 adds
            // 20000 at the centre, 17500 at distance 12 and 10000 at 24.
            if (d2 <= r2) canvas.add(x, y, static_cast<int>(value * (1 - 0.5 * d2 / r2)));
        }
    }
}

// A star: a Moffat-like profile, which needs no exponential.
void drawStar(Canvas& canvas, double cx, double cy, double core, int peak) {
    // At 4 cores from the centre the profile is down to 1 / 17^2 of the peak, so a star of peak
    // 25000 is cut off where it still adds 86. At one core it has a quarter of its peak.
    const double reach = 4 * core;
    const Box box = clipBox(canvas, cx - reach, cy - reach, cx + reach, cy + reach);
    for (int y = box.y0; y <= box.y1; ++y) {
        for (int x = box.x0; x <= box.x1; ++x) {
            const double q = 1 + ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (core * core);
            canvas.add(x, y, static_cast<int>(peak / (q * q)));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Frame content.

// The sensor noise is a sum of four uniform bytes (nearly normal, bounded at 3.5 sigma) scaled
// in integers: cheap, and the same everywhere.
constexpr double kByteSumDeviation = 147.80054127;  // sqrt(4 * (256^2 - 1) / 12)

// The noise for every possible byte sum, 0 to 1020.
std::vector<int64_t> noiseTable(int deviation) {
    // The factor carries 16 fractional bits, so the table needs integer steps only. A deviation of
    // 100 gives 44341; the middle sum 510 then means no noise, and the ends 0 and 1020 mean -345
    // and 345. The final division rounds towards zero, which keeps both sides alike.
    const int64_t scale = std::llround(std::max(0, deviation) * 65536.0 / kByteSumDeviation);
    std::vector<int64_t> table(1021);
    for (int64_t sum = 0; sum <= 1020; ++sum) table[sum] = (sum - 510) * scale / 65536;
    return table;
}

// The byte sums of the low and the high half of a random word.
void byteSums(uint64_t bits, int* low, int* high) {
    // Adds the eight bytes side by side: first neighbours within 16-bit lanes, at most 510 each,
    // then pairs within 32-bit lanes, at most 1020 each. Neither sum fills its lane, so nothing
    // carries over into the next one.
    const uint64_t pairs = (bits & 0x00FF00FF00FF00FFULL) + (bits >> 8 & 0x00FF00FF00FF00FFULL);
    const uint64_t quads = (pairs & 0x0000FFFF0000FFFFULL) + (pairs >> 16 & 0x0000FFFF0000FFFFULL);
    *low = static_cast<int>(quads & 0xFFFFFFFF);
    *high = static_cast<int>(quads >> 32);
}

// Levels beyond the 16-bit range only saturate; limiting them keeps the arithmetic in range.
int64_t limited(int level) { return std::clamp(level, -(1 << 20), 1 << 20); }

// The sky glows more towards the horizon at the bottom of the frame.
int64_t skyLevelOfRow(const Sky& sky, int y) {
    // The factor runs from 85 % in the top row to nearly 115 % in the bottom one. A background of
    // 1000 on 480 rows gives 850 in row 0, 1000 in row 240 and 1149 in row 479. Multiplying before
    // dividing keeps the small steps from row to row.
    const int64_t h = sky.height;
    return limited(sky.background) * (85 * h + 30 * int64_t{y}) / (100 * h);
}

// Whether an event of `frames` frames from `first` on shows in frame k.
bool shows(int first, int frames, int k) {
    // Subtracting in 64 bits keeps an extreme first frame from overflowing.
    const int64_t i = int64_t{k} - first;
    return i >= 0 && i < frames;
}

// What every column gains in frame k: clouds lit from one side, brighter towards the right.
std::vector<int64_t> columnLift(const Sky& sky, int k) {
    // One value per column serves all rows of the frame. A cloud of brightness 6000 on 640 columns
    // adds 4200 at the left edge and 5100 in column 320; clouds that show at the same time add up.
    std::vector<int64_t> lift(static_cast<size_t>(sky.width), 0);
    if (sky.dark) return lift;
    const int64_t w = sky.width;
    for (const Cloud& cloud : sky.clouds) {
        if (!shows(cloud.firstFrame, cloud.frames, k)) continue;
        for (int x = 0; x < sky.width; ++x)
            lift[x] += limited(cloud.brightness) * (7 * w + 3 * x) / (10 * w);
    }
    return lift;
}

uint16_t sampleOf(int64_t value) {
    return static_cast<uint16_t>(std::clamp<int64_t>(value, 0, 65535));
}

void fillBackground(const Sky& sky, int k, uint16_t* samples) {
    const std::vector<int64_t> lift = columnLift(sky, k);
    const std::vector<int64_t> noise = noiseTable(sky.noise);
    const int width = sky.width;
    // The lowest bit tells dark from light, so a dark recording gets other noise than a light one
    // with the same seed and number.
    const uint64_t recording = static_cast<uint64_t>(sky.recording) << 1 | (sky.dark ? 1 : 0);
    // Every row has its own generator, so the result does not depend on the threads. Small
    // frames are quicker on one thread than the workers are woken; a few workers already
    // render faster than a disk takes the frames, and fewer suffer less on a busy machine.
    const bool large = int64_t{sky.width} * sky.height >= (1 << 20);
    const int workers = std::min(omp_get_max_threads(), 6);
#pragma omp parallel for schedule(static) if (large) num_threads(workers)
    // The tables are only read here and each row is written by one thread, so no locking is
    // needed.
    for (int y = 0; y < sky.height; ++y) {
        Random random =
            streamOf(sky.seed, Stream::noise, recording,
                     uint64_t{static_cast<uint32_t>(k)} << 32 | static_cast<uint32_t>(y));
        // The dark level is the camera's own offset and stays under a capped lens; only the glow
        // of the sky goes away.
        const int64_t level = limited(sky.darkLevel) + (sky.dark ? 0 : skyLevelOfRow(sky, y));
        uint16_t* row = samples + static_cast<size_t>(y) * width;
        // One random word serves two neighbouring samples through its two byte sums. With an odd
        // width the high half of the row's last word goes unused.
        for (int x = 0; x < width; x += 2) {
            int low, high;
            byteSums(random.next(), &low, &high);
            row[x] = sampleOf(level + lift[x] + noise[low]);
            if (x + 1 < width) row[x + 1] = sampleOf(level + lift[x + 1] + noise[high]);
        }
    }
}

struct HotPixel {
    int x, y, amplitude;
};

std::vector<HotPixel> hotPixelsOf(const Sky& sky) {
    // Keyed by the seed alone, not by frame or recording: with the same size and count, the hot
    // pixels sit in the same places in all recordings of a seed and in its dark frames, so a dark
    // frame can account for them.
    Random random = streamOf(sky.seed, Stream::hotPixels);
    std::vector<HotPixel> pixels;
    for (int i = 0; i < sky.hotPixels; ++i) {
        const int x = random.below(sky.width), y = random.below(sky.height);
        pixels.push_back({x, y, 3000 + random.below(30000)});
    }
    return pixels;
}

void drawHotPixels(Canvas& canvas, const Sky& sky) {
    for (const HotPixel& p : hotPixelsOf(sky)) canvas.add(p.x, p.y, p.amplitude);
}

void drawStars(Canvas& canvas, const Sky& sky) {
    // The frame number is left out of the key, so each frame draws the same stars in the same
    // places, while another recording gets other ones.
    Random random = streamOf(sky.seed, Stream::stars, static_cast<uint64_t>(sky.recording));
    for (int i = 0; i < sky.stars; ++i) {
        // Each star takes its draws in this order: x, y, u and then the core. An extra draw in
        // between would move all the stars after it.
        const double x = random.uniform(0, sky.width), y = random.uniform(0, sky.height);
        const double u = random.uniform();
        // The fourth power pushes most draws down: u = 0.5 gives a peak of 1862 and u = 0.9 one of
        // 16702.
        const int peak = 300 + static_cast<int>(25000 * u * u * u * u);  // mostly faint
        drawStar(canvas, x, y, random.uniform(0.9, 1.6), peak);
    }
}

void drawMeteor(Canvas& canvas, const Meteor& m, int k) {
    if (!shows(m.firstFrame, m.frames, k)) return;
    // The head sits at (x, y) in the meteor's first frame and moves along the angle from there,
    // with the tail behind it. At speed 16 and length 20, the third frame covers distances 12 to
    // 32 and shares 12 to 16 with the one before.
    const double head = (int64_t{k} - m.firstFrame) * m.speed;
    drawBand(canvas, m.x, m.y, directionOfDegrees(m.angleDeg), head - m.length, head, m.width,
             m.brightness);
}

void drawGlint(Canvas& canvas, const Sky& sky, const Blob& blob, size_t index) {
    // The blob's place in the list is part of the key, so two glints in one recording differ, and
    // inserting a blob before a glint scatters its specks anew.
    Random random = streamOf(sky.seed, Stream::glint, static_cast<uint64_t>(sky.recording),
                             static_cast<uint64_t>(index));
    const double phase = random.uniform(0, 360);
    for (int i = 0; i < blob.dots; ++i) {
        // The specks are spaced evenly round the ring from a random start, 30 degrees apart for 12
        // dots, and each is then moved by up to one sample both ways.
        const Direction d = directionOfDegrees(phase + 360.0 * i / blob.dots);
        const double px = blob.x + blob.radius * d.x + random.uniform(-1, 1);
        const double py = blob.y + blob.radius * d.y + random.uniform(-1, 1);
        if (!finite({px, py})) return;
        // Clamping comes before the conversion, as a double outside the range of int has no
        // defined result. From -2 or from the canvas width on, the whole 2 x 2 speck falls
        // outside, so far-off specks leave no mark.
        const int x = static_cast<int>(std::clamp(std::floor(px), -2.0, 1.0 * canvas.width));
        const int y = static_cast<int>(std::clamp(std::floor(py), -2.0, 1.0 * canvas.height));
        for (int dy = 0; dy < 2; ++dy)
            for (int dx = 0; dx < 2; ++dx) canvas.add(x + dx, y + dy, blob.brightness);
    }
}

void drawEvents(Canvas& canvas, const Sky& sky, int k) {
    for (const Meteor& m : sky.meteors) drawMeteor(canvas, m, k);
    for (size_t i = 0; i < sky.blobs.size(); ++i) {
        const Blob& b = sky.blobs[i];
        if (b.frame != k) continue;
        if (b.dots > 0)
            drawGlint(canvas, sky, b, i);
        else
            drawDisc(canvas, b.x, b.y, b.radius, b.brightness);
    }
    for (const Streak& s : sky.streaks)
        if (s.frame == k) drawSegment(canvas, s.x0, s.y0, s.x1, s.y1, s.width, s.brightness);
}

// ---------------------------------------------------------------------------------------------
// Files.

void put32(std::vector<uint8_t>& bytes, size_t at, int32_t value) {
    // Shifting an unsigned copy gives negative numbers their two's complement bytes, and the
    // lowest byte goes first on any host.
    const uint32_t v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void put64(uint8_t* bytes, int64_t value) {
    const uint64_t v = static_cast<uint64_t>(value);
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
}

void putText(std::vector<uint8_t>& bytes, size_t at, const std::string& text) {
    // The text fields of the header are 40 bytes long: longer text is cut without a closing zero,
    // and shorter text keeps the zeros the buffer was filled with.
    std::memcpy(bytes.data() + at, text.data(), std::min<size_t>(text.size(), 40));
}

void setError(std::string* error, const std::string& message) {
    if (error) *error = message;
}

std::string systemError(const std::string& what, const std::string& path) {
    // Reads errno, so it has to be called right after the failure, before another library call can
    // change it.
    return what + " " + path + ": " + std::strerror(errno);
}

// Writes 16-bit samples little-endian whatever the host's order.
bool writeSamples(FILE* file, const uint16_t* samples, size_t count) {
    if (count == 0) return true;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // On such a host the samples already lie in memory in the order of the file and go out in one
    // piece.
    return std::fwrite(samples, 2, count, file) == count;
#else
    std::vector<uint8_t> bytes(count * 2);
    for (size_t i = 0; i < count; ++i) {
        bytes[2 * i] = static_cast<uint8_t>(samples[i]);
        bytes[2 * i + 1] = static_cast<uint8_t>(samples[i] >> 8);
    }
    return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
#endif
}

bool writeTimestamps(FILE* file, const std::vector<int64_t>& ticks) {
    if (ticks.empty()) return true;
    std::vector<uint8_t> bytes(ticks.size() * 8);
    for (size_t i = 0; i < ticks.size(); ++i) put64(bytes.data() + 8 * i, ticks[i]);
    return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

// Closes the file and reports the first failure of writing it.
bool finish(FILE* file, bool written, const std::string& path, std::string* error) {
    if (!written) {
        // The message is made before fclose, which may replace the reason for the failed write.
        setError(error, systemError("cannot write", path));
        std::fclose(file);
        return false;
    }
    // The last buffered bytes are written on closing, so a full disk may show up only at this
    // point.
    if (std::fclose(file) != 0) {
        setError(error, systemError("cannot write", path));
        return false;
    }
    return true;
}

SerHeader headerOf(const Sky& sky) {
    SerHeader header;
    header.width = sky.width;
    header.height = sky.height;
    header.frameCount = sky.frames;
    header.observer = sky.observer;
    header.instrument = sky.instrument;
    header.telescope = sky.telescope;
    // Local time and UTC are set alike, so no time zone can be read from the header.
    header.startLocal = frameTicks(sky, 0);
    header.startUtc = frameTicks(sky, 0);
    return header;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool checkSky(const Sky& sky, std::string* error) {
    const auto fail = [error](const std::string& message) {
        setError(error, message);
        return false;
    };
    if (sky.width < 1 || sky.height < 1) return fail("frame size must be at least 1 x 1");
    // Counted in bytes, two per sample, and in 64 bits, so that the check itself cannot overflow.
    if (int64_t{sky.width} * sky.height * 2 > std::numeric_limits<int32_t>::max())
        return fail("a frame must hold less than 2^30 samples");
    if (sky.frames < 0) return fail("frame count must not be negative");
    // Written as a negation so that NaN, for which each comparison is false, is refused as well.
    if (!(sky.fps > 0) || !std::isfinite(sky.fps)) return fail("frame rate must be above 0");
    if (sky.noise < 0 || sky.noise > 65535) return fail("noise must be 0 to 65535");
    if (sky.stars < 0 || sky.hotPixels < 0) return fail("star and hot-pixel counts must be >= 0");
    for (const Meteor& m : sky.meteors)
        if (!finite({m.x, m.y, m.angleDeg, m.length, m.width, m.speed}))
            return fail("a meteor has a value that is not a finite number");
    for (const Blob& b : sky.blobs)
        if (!finite({b.x, b.y, b.radius})) return fail("a blob has a value that is not finite");
    for (const Streak& s : sky.streaks)
        if (!finite({s.x0, s.y0, s.x1, s.y1, s.width}))
            return fail("a streak has a value that is not finite");
    return true;
}

void renderFrameInto(const Sky& sky, int k, uint16_t* samples) {
    if (sky.width < 1 || sky.height < 1) return;
    // This sets each sample anew, so the buffer may hold anything beforehand and writeSer can use
    // one for all frames. It must have room for width x height samples.
    fillBackground(sky, k, samples);
    Canvas canvas{samples, sky.width, sky.height};
    drawHotPixels(canvas, sky);
    if (sky.dark) return;  // lens capped
    drawStars(canvas, sky);
    drawEvents(canvas, sky, k);
}

std::vector<uint16_t> renderFrame(const Sky& sky, int k) {
    // A negative size counts as 0 here, as it would otherwise turn into a huge unsigned number.
    std::vector<uint16_t> samples(static_cast<size_t>(std::max(0, sky.width)) *
                                  static_cast<size_t>(std::max(0, sky.height)));
    renderFrameInto(sky, k, samples.data());
    return samples;
}

std::vector<uint16_t> darkFrame(const Sky& sky) {
    const size_t count =
        static_cast<size_t>(std::max(0, sky.width)) * static_cast<size_t>(std::max(0, sky.height));
    // The dark level without any noise, as an average over a great many dark frames would come
    // out; only the hot pixels stand above it.
    std::vector<uint16_t> samples(count, sampleOf(sky.darkLevel));
    if (count == 0) return samples;
    Canvas canvas{samples.data(), sky.width, sky.height};
    drawHotPixels(canvas, sky);
    return samples;
}

int64_t frameTicks(const Sky& sky, int k) {
    if (!(sky.fps > 0) || !std::isfinite(sky.fps)) return sky.startTicks;
    // Computed from the frame number each time rather than summed up, so rounding errors do not
    // pile up. A tick is 100 nanoseconds: at 30 frames per second frame 1 starts at 333333 and
    // frame 3 at exactly 1000000.
    const double offset = std::round(k * 1e7 / sky.fps);
    // Keeps the conversion to 64 bits below within range; an offset beyond it gives the start time
    // instead.
    if (!(std::fabs(offset) < 9.0e18)) return sky.startTicks;
    int64_t ticks;
    // If adding the start time overflows, the result stays at the end of the range it ran past.
    if (__builtin_add_overflow(sky.startTicks, static_cast<int64_t>(offset), &ticks))
        return offset > 0 ? std::numeric_limits<int64_t>::max()
                          : std::numeric_limits<int64_t>::min();
    return ticks;
}

int64_t ticksOf(int year, int month, int day, int hour, int minute, int second, int microsecond) {
    // Days from 0001-01-01 by Howard Hinnant's days-from-civil on March-based years.
    const int64_t y = int64_t{year} - (month <= 2 ? 1 : 0);
    // Integer division rounds towards zero; taking off 399 first makes it round down for years
    // before 0, so that yoe stays within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // With the year starting in March the leap day comes last, and (153 m + 2) / 5 gives the days
    // before month m. For 12 August m is 5, so 153 days plus 11 make 164.
    const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days. For 12 August 2024, era 5 and doe 8930 give 730485 +
    // 8930 - 306 = 739109 days; for 1 January of year 1 the sum is 0.
    const int64_t days = era * 146097 + doe - 306;  // 0000-03-01 is day -306
    return days * 864000000000 + hour * 36000000000LL + minute * 600000000LL + second * 10000000LL +
           microsecond * 10LL;
}

std::vector<uint8_t> serHeaderBytes(const SerHeader& header) {
    // The layout adds up to 178 bytes: 14 of signature, seven 32-bit numbers up to 42, three texts
    // of 40 up to 162 and two 64-bit times. The zeros also pad the short texts.
    std::vector<uint8_t> bytes(178, 0);
    std::memcpy(bytes.data(), "LUCAM-RECORDER", 14);
    put32(bytes, 14, 0);  // camera identifier
    put32(bytes, 18, header.colorId);
    put32(bytes, 22, header.littleEndian);
    put32(bytes, 26, header.width);
    put32(bytes, 30, header.height);
    put32(bytes, 34, header.depth);
    put32(bytes, 38, header.frameCount);
    putText(bytes, 42, header.observer);
    putText(bytes, 82, header.instrument);
    putText(bytes, 122, header.telescope);
    put64(bytes.data() + 162, header.startLocal);
    put64(bytes.data() + 170, header.startUtc);
    return bytes;
}

bool writeSerRaw(const std::string& path, const SerHeader& header,
                 const std::vector<std::vector<uint16_t>>& frames,
                 const std::vector<int64_t>& timestamps, std::string* error) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        setError(error, systemError("cannot create", path));
        return false;
    }
    const std::vector<uint8_t> head = serHeaderBytes(header);
    // The header goes out as given; frame sizes, frame count and timestamps are not compared with
    // it. Once a write fails, the conditions below skip the rest.
    bool written = std::fwrite(head.data(), 1, head.size(), file) == head.size();
    for (const std::vector<uint16_t>& frame : frames)
        written = written && writeSamples(file, frame.data(), frame.size());
    written = written && writeTimestamps(file, timestamps);
    return finish(file, written, path, error);
}

bool writeSer(const std::string& path, const Sky& sky, std::string* error) {
    // Checked before the file is opened, as opening it for writing would empty one that already
    // exists.
    if (!checkSky(sky, error)) return false;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        setError(error, systemError("cannot create", path));
        return false;
    }
    const std::vector<uint8_t> head = serHeaderBytes(headerOf(sky));
    bool written = std::fwrite(head.data(), 1, head.size(), file) == head.size();
    // One buffer is used for all frames, so memory stays at a single frame however long the
    // recording is.
    std::vector<uint16_t> frame(static_cast<size_t>(sky.width) * sky.height);
    for (int k = 0; written && k < sky.frames; ++k) {
        renderFrameInto(sky, k, frame.data());
        written = writeSamples(file, frame.data(), frame.size());
    }
    if (written && sky.trailer) {
        // The trailer follows the last frame and holds one start time per frame, in frame order.
        std::vector<int64_t> ticks(static_cast<size_t>(sky.frames));
        for (int k = 0; k < sky.frames; ++k) ticks[k] = frameTicks(sky, k);
        written = writeTimestamps(file, ticks);
    }
    return finish(file, written, path, error);
}

bool writeMaskPng(const std::string& path, int width, int height, const std::vector<Rect>& white) {
    if (width < 1 || height < 1) return false;
    cv::Mat mask(height, width, CV_8UC3, cv::Scalar::all(0));
    for (const Rect& r : white) {
        // A rectangle that sticks out is cut to the picture, and one wholly outside becomes empty
        // and is skipped; taking it as a region of the image would make OpenCV throw.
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

constexpr int64_t kTicksPerSecond = 10000000;

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
    char text[512];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

// How many brightened samples the detector takes for a meteor at its default detect threshold:
// more than `fewest` and fewer than `most`.
struct RateWindow {
    double fewest, most;
};

RateWindow rateWindowOf(int width, int height) {
    const double samples = static_cast<double>(width) * height;
    // The limits are 0.002 % and 0.03 % of the frame. At 640 x 480, which is 307200 samples, that
    // means more than 6.1 and fewer than 92.2.
    return {samples * 0.002 / 100, samples * 0.03 / 100};
}

struct Area {
    double x0, y0, x1, y1;

    bool overlaps(const Area& o) const {
        // Areas that merely touch count as overlapping, which errs on the side of keeping events
        // away from a mask.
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
        // The range of the anchor shrinks by the event's reach. With open sky from 8 to 631 and a
        // reach of 24 both ways, anchors go from 32 to 607; an event larger than the sky leaves no
        // range.
        const double xmin = open.x0 - lox, xmax = open.x1 - hix;
        const double ymin = open.y0 - loy, ymax = open.y1 - hiy;
        if (xmin > xmax || ymin > ymax) return false;
        const Area corner = areaOf(detectMask);
        // Draws positions until one is clear of the corner. Only that mask needs testing, since
        // the open area already ends above the one along the bottom.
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
    // At 640 x 480 the road takes rows 432 to 479 and the lamp the 80 x 60 samples from column 560
    // on.
    Layout layout{w, h, {0, h - h / 10, w, h / 10}, {w - w / 8, 0, w / 8, h / 8}, options.masks,
                  {}};
    const double margin = 8;
    // With masks the open sky ends above the road, at row 423 for a height of 480; without them it
    // goes on to row 471.
    layout.open = {margin, margin, w - 1 - margin, (options.masks ? h - h / 10 : h) - 1 - margin};
    return layout;
}

// The frames of one recording. Events keep a quiet frame between each other, so that every
// difference the detector takes shows at most one of them.
class Timeline {
  public:
    explicit Timeline(int frames) : busy_(static_cast<size_t>(std::max(0, frames)), false) {}

    // The first of `length` frames, from frame 2 on and with a quiet frame after; -1 if none.
    int reserve(Random& random, int length) {
        // Collecting all possible starts first gives each the same chance and shows at once
        // whether there is any. If there is none, no random number is used up.
        std::vector<int> starts;
        const int frames = static_cast<int>(busy_.size());
        // The frame on either side has to be quiet too. With 10 frames and frames 2 to 4 taken, an
        // event of 3 frames can only start at 6: frame 5 stays quiet before it and frame 9 after
        // it.
        for (int first = 2; first + length < frames; ++first)
            if (quiet(first - 1, first + length)) starts.push_back(first);
        if (starts.empty()) return -1;
        const int first = starts[random.below(static_cast<int>(starts.size()))];
        for (int k = first; k < first + length; ++k) busy_[k] = true;
        return first;
    }

  private:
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
    // Times the width of 2.5 this makes the whole streak 40 to 60 % of the window's upper limit.
    // At 640 x 480 the lengths run from 14.7 to 22.1.
    m->length = window.most * random.uniform(0.16, 0.24);
    // Slower than its own length per frame, so streaks in successive frames overlap. The new part
    // covers 24 to 54 % of the upper limit, about 22 to 50 samples at 640 x 480.
    m->speed = m->length * random.uniform(0.6, 0.9);
    m->brightness = 8000 + random.below(8000);
    // Even the smallest factor, 0.16, reaches 6 once the upper limit is 37.5, which takes 125000
    // samples. That is the figure in the message of addMeteors.
    if (m->length < 6) return false;
    const bool horizontal = random.coin();
    const double across = horizontal ? layout.height : layout.width;
    // Points spread evenly along a line deviate by length / sqrt(12), so this tilt holds the
    // deviation across the axis at 0.5 % of the frame. At 640 x 480 the cap of 8 degrees decides;
    // at 1920 x 1080 a level streak of length 149 gets about 7.2.
    const double tilt = std::min(8.0, 0.005 * across * std::sqrt(12.0) / m->length * 180 / kPi);
    m->angleDeg = std::fmod(
        360 + (horizontal ? 0 : 90) + (random.coin() ? 180 : 0) + random.uniform(-tilt, tilt), 360);
    const Direction d = directionOfDegrees(m->angleDeg);
    // Seen from the anchor, the tail of the first frame reaches back by one length and the head of
    // the last frame lies frames - 1 steps ahead. Placing this whole stretch keeps the meteor in
    // the open sky in all its frames.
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
    // With at most 0.6 of the width and a start at 0.3 or less, the light ends by 0.9 of the
    // rectangle and stays within it.
    length = std::min(length, 0.6 * r.width);
    s.x0 = r.x + random.uniform(0.1, 0.3) * r.width;
    s.y0 = s.y1 = r.y + random.uniform(0.3, 0.7) * r.height;
    s.x1 = s.x0 + length;
    return s;
}

// Recordings count from 0 inside and from 1 in the file names. Three digits are enough for the 999
// that checkNight allows and make the names sort in order of time.
std::string recordingName(int r) { return format("night-%03d.ser", r + 1); }

bool checkNight(const NightOptions& o, std::string* error) {
    const auto fail = [error](const std::string& message) {
        setError(error, message);
        return false;
    };
    if (o.width < 1 || o.width > 32767 || o.height < 1 || o.height > 32767)
        return fail("width and height must be 1 to 32767");
    if (o.frames < 1) return fail("a recording needs at least 1 frame");
    if (o.recordings < 1 || o.recordings > 999) return fail("recordings must be 1 to 999");
    // -1 is let through, as it asks addNightEvents for its default number.
    if (o.meteors < -1) return fail("meteors must not be negative");
    if (int64_t{o.width} * o.height * 2 > std::numeric_limits<int32_t>::max())
        return fail("a frame must hold less than 2^30 samples");
    return true;
}

// Places the events of one recording of a night: meteors first, as they must fit, then the
// distractors as far as the recording has room for them.
class NightEvents {
  public:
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

    bool addMeteors(int count, std::string* error) {
        for (int i = 0; i < count; ++i) {
            Meteor m;
            // 3 to 5 frames.
            const int frames = 3 + random_.below(3);
            m.firstFrame = timeline_.reserve(random_, frames);
            // Failing here is an error, unlike with the distractors, since the number of meteors
            // was asked for. Those placed before stay in the sky.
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

    void addCloud() {
        const int f = timeline_.reserve(random_, 2);
        // No room for the cloud is no error: it is left out together with its note, so the notes
        // list just what was placed.
        if (f < 0) return;
        sky_->clouds.push_back({f, 2, 5000 + random_.below(3000)});
        note(f, format("a lit cloud brightens the whole frame (frames %d-%d): far too many samples",
                       f, f + 1));
    }

    void addBlob() {
        Blob b;
        // At 640 x 480 the minimum of 24 applies, and the disc covers about 1800 samples against
        // an upper limit of 92.
        b.radius = std::max(24.0, 0.03 * std::min(options_.width, options_.height));
        b.brightness = 15000 + random_.below(10000);
        b.frame = timeline_.reserve(random_, 1);
        // If no position is found, the reserved frame stays taken, which costs later events some
        // room but leaves the sky itself unchanged.
        if (b.frame < 0 || !placeAround(b.radius, &b.x, &b.y)) return;
        sky_->blobs.push_back(b);
        note(b.frame, format("a bright blob at (%.0f, %.0f), radius %.0f: too many samples", b.x,
                             b.y, b.radius));
    }

    // Few samples, so the rate lets it through, but spread three times the 1 % both ways.
    void addGlint() {
        Blob b;
        // Points on a ring deviate by radius / sqrt(2) along each axis, so the root cancels and
        // the spread is 3 % of the longer side.
        b.radius = 0.03 * std::sqrt(2.0) * std::max(options_.width, options_.height);
        // Each speck brightens 4 samples, so this aims at half the upper limit: 11 specks and 44
        // samples at 640 x 480.
        b.dots = std::max(4, static_cast<int>(0.5 * window_.most / 4));
        b.brightness = 12000;
        b.frame = timeline_.reserve(random_, 1);
        // The extra 3 covers the shift of up to one sample and the size of a speck.
        if (b.frame < 0 || !placeAround(b.radius + 3, &b.x, &b.y)) return;
        sky_->blobs.push_back(b);
        note(b.frame, format("a glint of %d specks on a ring at (%.0f, %.0f), radius %.0f: spread "
                             "wide both ways",
                             b.dots, b.x, b.y, b.radius));
    }

    // Along the frame's diagonal, so that both spreads exceed 1 % by the same margin.
    void addDiagonalStreak() {
        // Works out as 5 % of the width by 5 % of the height, a deviation of 0.05 / sqrt(12) or
        // 1.4 % on both axes. At 640 x 480 the streak is 40 long and 2 wide, about 80 samples, so
        // the rate alone would let it pass.
        const double length = 0.05 * diagonal_;
        const double dx = (random_.coin() ? 1 : -1) * length * options_.width / diagonal_;
        const double dy = (random_.coin() ? 1 : -1) * length * options_.height / diagonal_;
        if (addStreak(dx, dy, 2))
            note(sky_->streaks.back().frame, "a short diagonal streak " +
                                                 ends(sky_->streaks.back()) +
                                                 ": spread over 1 % both ways");
    }

    void addSatellite() {
        const double length = 0.4 * diagonal_;
        // Rises to the right across 40 % of the width and the height. At 640 x 480 it is 320 long,
        // some 800 samples.
        if (addStreak(length * options_.width / diagonal_, -length * options_.height / diagonal_,
                      2.5))
            note(sky_->streaks.back().frame, "a satellite's long trail " +
                                                 ends(sky_->streaks.back()) +
                                                 ": too many samples, spread both ways");
    }

    // Streaks that would pass for meteors if the masks did not hide them.
    void addMaskedLights() {
        // Without the masks these lights would count as meteors that the scene does not list.
        if (!options_.masks) return;
        if (int f = timeline_.reserve(random_, 1); f >= 0) {
            // A length of 0.2 times the upper limit at a width of 2.5 covers half that limit,
            // right where a meteor's count would lie.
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
        Streak s;
        s.width = width;
        // The frame is reserved before the place is sought, and without a frame the condition
        // below skips the search.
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

    // Held by reference, so the options have to outlive this object.
    const NightOptions& options_;
    const Layout layout_;
    const RateWindow window_;
    const double diagonal_;
    // All the add methods draw from this one generator, so their order, and each draw within them,
    // decides what the later ones get.
    Random random_;
    Timeline timeline_;
    const std::string name_;
    Sky* sky_;
    std::vector<std::string>* notes_;
};

bool addNightEvents(const NightOptions& options, int r, const std::string& name, Sky* sky,
                    std::vector<std::string>* notes, std::string* error) {
    // A negative count stands for an average of two per recording.
    const int total = options.meteors < 0 ? 2 * options.recordings : options.meteors;
    // The remainder goes to the first recordings, one each: 7 meteors over 3 recordings become 3,
    // 2 and 2.
    const int count = total / options.recordings + (r < total % options.recordings ? 1 : 0);
    NightEvents events(options, r, name, sky, notes);
    if (!events.addMeteors(count, error)) return false;
    // Each of these takes its frames from the same timeline, so in a short recording the later
    // calls find less room.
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

void sortForDetector(Scene* scene) {
    // Meteors are placed at random times, so within a recording they are not yet in order. The
    // numbers that describe prints follow this one.
    std::stable_sort(scene->meteors.begin(), scene->meteors.end(),
                     [](const PlacedMeteor& a, const PlacedMeteor& b) {
                         if (a.recording != b.recording) return a.recording < b.recording;
                         return a.meteor.firstFrame < b.meteor.firstFrame;
                     });
}

bool makeDirectory(const std::string& dir, std::string* error) {
    std::error_code failure;
    // Given an error code, the call does not throw; a directory that already exists is no failure.
    std::filesystem::create_directories(dir, failure);
    if (failure) {
        setError(error, "cannot create " + dir + ": " + failure.message());
        return false;
    }
    return true;
}

bool writeMask(const std::string& dir, const std::string& name, int width, int height,
               const Rect& white, Scene* scene, std::string* error) {
    if (!writeMaskPng(dir + "/" + name, width, height, {white})) {
        setError(error, "cannot write " + dir + "/" + name);
        return false;
    }
    scene->files.push_back(name);
    return true;
}

// The dark frame as the project's FITS writer stores it; that writer ends the process itself
// when it cannot write.
void writeDarkFits(const std::string& path, const Sky& sky) {
    std::vector<uint16_t> dark = darkFrame(sky);
    // Two bytes per sample; checkNight has made sure that this fits an int.
    const int bytes = static_cast<int>(dark.size() * 2);
    char sensor[] = "synthetic sky, sensor imx290";
    InitFits(bytes, sky.width, sky.height, sensor);
    // A writable copy of the path with its closing zero, since c_str() gives only a const pointer.
    std::vector<char> file(path.begin(), path.end());
    file.push_back('\0');
    WriteFTS(reinterpret_cast<unsigned char*>(dark.data()), bytes, 16, file.data());
}

Sky demoSky() {
    Sky sky;
    sky.width = 640;
    sky.height = 480;
    sky.frames = 32;
    // All demo skies share this seed, size and hot-pixel count, so the dark recording shows the
    // same hot pixels as the light ones.
    sky.seed = 2024;
    sky.stars = 60;
    sky.hotPixels = 25;
    sky.startTicks = ticksOf(2024, 8, 12, 21, 30, 0, 0);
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
    // A glint gets the brightness addGlint uses; a disc keeps the default of Blob.
    if (dots > 0) b.brightness = 12000;
    return b;
}

}  // namespace

bool nightRecording(const NightOptions& options, int r, Sky* sky, std::vector<std::string>* notes,
                    std::string* error, const std::string& name) {
    // Bad options leave the sky as it was; past this point its old content is gone, even if
    // placing the meteors fails.
    if (!checkNight(options, error)) return false;
    *sky = Sky();
    sky->width = options.width;
    sky->height = options.height;
    sky->frames = options.frames;
    sky->seed = options.seed;
    sky->recording = r;
    // One star per 6000 samples: 51 at 640 x 480, where the hot pixels would come to 15 and are
    // raised to 20.
    sky->stars = static_cast<int>(int64_t{options.width} * options.height / 6000);
    sky->hotPixels =
        std::max(20, static_cast<int>(int64_t{options.width} * options.height / 20000));
    // Recordings follow each other with a minute between them.
    const int64_t span =
        std::llround(options.frames / sky->fps * kTicksPerSecond) + 60 * kTicksPerSecond;
    // Follows from the number of the recording alone, so one recording can be made without those
    // before it.
    sky->startTicks = ticksOf(2024, 8, 12, 22, 0, 0, 0) + r * span;
    sky->observer = "skygen night";
    sky->instrument = "synthetic imx290 colour camera";
    sky->telescope = "all-sky lens";
    // Takes the notes when the caller wants none, so that the placing code needs no null check.
    std::vector<std::string> ignored;
    return addNightEvents(options, r, name.empty() ? recordingName(r) : name, sky,
                          notes ? notes : &ignored, error);
}

bool writeNight(const std::string& dir, const NightOptions& options, Scene* scene,
                std::string* error) {
    if (!checkNight(options, error) || !makeDirectory(dir, error)) return false;
    *scene = Scene();
    Sky sky;
    for (int r = 0; r < options.recordings; ++r) {
        if (!nightRecording(options, r, &sky, &scene->distractors, error)) return false;
        const std::string name = recordingName(r);
        if (!writeSer(dir + "/" + name, sky, error)) return false;
        // Listed only after it is written, so the scene names no recording that failed.
        scene->files.push_back(name);
        for (const PlacedMeteor& m : placed(name, sky.meteors)) scene->meteors.push_back(m);
    }
    if (options.darkFits) {
        // The sky is that of the last recording, but any would do: the dark frame depends on size,
        // dark level, seed and hot-pixel count, which all recordings of a night share.
        writeDarkFits(dir + "/dark.fts", sky);
        scene->files.push_back("dark.fts");
    }
    if (options.masks) {
        // Computed again from the same options, this gives the rectangles that the events were
        // placed by.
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
    const Rect lamp{0, 400, 128, 80};  // the lower left corner, where a lamp flickers

    Sky a = demoSky();
    // Times are set by hand but keep the rule of Timeline, with at least one quiet frame between
    // events: in this sky 3-6, 9, 12-14, 16, 20, 23-24 and 27-30 of 32 frames.
    a.meteors = {meteorAt(3, 4, 90, 110, 4, 20, 16), meteorAt(12, 3, 400, 60, 93, 18, 14),
                 meteorAt(27, 4, 520, 380, 183, 20, 15)};
    a.blobs = {blobAt(9, 430, 300, 24, 0)};
    a.streaks = {streakOf(16, 200, 250, 229, 272, 2), streakOf(20, 30, 445, 52, 445, 2.5)};
    a.clouds = {{23, 2, 6000}};
    // Written by hand, so these notes have to follow any change to the events above.
    scene->distractors = {
        "a.ser frame 9: a bright blob at (430, 300), radius 24: too many samples",
        "a.ser frame 16: a short diagonal streak from (200, 250) to (229, 272): spread over 1 % "
        "both ways",
        "a.ser frame 20: a lamp flickers in the lower left corner: hidden by mask_det.png",
        "a.ser frame 23: a lit cloud brightens the whole frame (frames 23-24): far too many "
        "samples",
    };

    Sky b = demoSky();
    // Another number under the same seed gives this recording its own stars and noise, while the
    // hot pixels stay.
    b.recording = 1;
    // The time of the frame after the last is the end of the recording, so the gap between the two
    // is a full 300 seconds.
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

    Sky dark = demoSky();
    // Set before rendering, this leaves only dark level, noise and hot pixels in the frames.
    dark.dark = true;
    dark.frames = 16;
    dark.startTicks = frameTicks(b, b.frames) + 120 * kTicksPerSecond;

    // The first pair spells out its type, from which the type of the whole list is deduced. The
    // skies are passed as pointers, so none is copied.
    for (const auto& [name, sky] : {std::pair<std::string, const Sky*>{"a.ser", &a},
                                    {"b.ser", &b},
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

std::string describe(const Scene& scene) {
    std::string text = "wrote";
    for (size_t i = 0; i < scene.files.size(); ++i) text += (i ? ", " : " ") + scene.files[i];
    text += "\n";
    text += format("%zu meteors for the detector to find (in the order it reads them):\n",
                   scene.meteors.size());
    for (size_t i = 0; i < scene.meteors.size(); ++i) {
        const Meteor& m = scene.meteors[i].meteor;
        // The last frame is included, so a meteor of 4 frames from frame 3 on reads as 3-6.
        // Headings are angles on the picture, with 90 degrees pointing down.
        text += format(
            "  Meteor No. %zu, frame No. %d: %s frames %d-%d, head from (%.0f, %.0f) "
            "heading %.1f degrees, %.0f samples long, %.0f per frame\n",
            i + 1, m.firstFrame, scene.meteors[i].recording.c_str(), m.firstFrame,
            m.firstFrame + m.frames - 1, m.x, m.y, m.angleDeg, m.length, m.speed);
    }
    text += format("%zu distractors it must not report:\n", scene.distractors.size());
    for (const std::string& d : scene.distractors) text += "  " + d + "\n";
    return text;
}

}  // namespace skygen
