#include "sky_render.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "ser_writer.h"
#include "sky_math.h"

namespace skygen {
namespace {

// A frame under construction; additions saturate at the 16-bit range.
struct Canvas {
    uint16_t* samples;
    int width, height;
    // A coloured light: each colour's sites of the sensor receive their share of every value.
    struct Tint {
        const Format* format = nullptr;
        const double* shares = nullptr;  // red, green, blue
    } tint;

    void add(int x, int y, int value) {
        if (x < 0 || y < 0 || x >= width || y >= height) return;
        if (tint.format)
            value =
                static_cast<int>(std::lround(value * tint.shares[siteColour(*tint.format, x, y)]));
        uint16_t& s = samples[static_cast<size_t>(y) * width + x];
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
    const Box box = clipBox(canvas, std::min(ax, bx) - half, std::min(ay, by) - half,
                            std::max(ax, bx) + half, std::max(ay, by) + half);
    for (int y = box.y0; y <= box.y1; ++y) {
        for (int x = box.x0; x <= box.x1; ++x) {
            const double px = x - ox, py = y - oy;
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
            if (d2 <= r2) canvas.add(x, y, static_cast<int>(value * (1 - 0.5 * d2 / r2)));
        }
    }
}

// A star: a Moffat-like profile, which needs no exponential.
void drawStar(Canvas& canvas, double cx, double cy, double core, int peak) {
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
    const int64_t scale = std::llround(std::max(0, deviation) * 65536.0 / kByteSumDeviation);
    std::vector<int64_t> table(1021);
    for (int64_t sum = 0; sum <= 1020; ++sum) table[sum] = (sum - 510) * scale / 65536;
    return table;
}

// The byte sums of the low and the high half of a random word.
void byteSums(uint64_t bits, int* low, int* high) {
    const uint64_t pairs = (bits & 0x00FF00FF00FF00FFULL) + (bits >> 8 & 0x00FF00FF00FF00FFULL);
    const uint64_t quads = (pairs & 0x0000FFFF0000FFFFULL) + (pairs >> 16 & 0x0000FFFF0000FFFFULL);
    *low = static_cast<int>(quads & 0xFFFFFFFF);
    *high = static_cast<int>(quads >> 32);
}

// Levels beyond the 16-bit range only saturate; limiting them keeps the arithmetic in range.
int64_t limited(int level) { return std::clamp(level, -(1 << 20), 1 << 20); }

// The sky glows more towards the horizon at the bottom of the frame.
int64_t skyLevelOfRow(const Sky& sky, int y) {
    const int64_t h = sky.height;
    return limited(sky.background) * (85 * h + 30 * int64_t{y}) / (100 * h);
}

// Whether an event of `frames` frames from `first` on shows in frame k.
bool shows(int first, int frames, int k) {
    const int64_t i = int64_t{k} - first;
    return i >= 0 && i < frames;
}

// What every column gains in frame k: clouds lit from one side, brighter towards the right.
std::vector<int64_t> columnLift(const Sky& sky, int k) {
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
    const uint64_t recording = static_cast<uint64_t>(sky.recording) << 1 | (sky.dark ? 1 : 0);
    // Every row has its own generator, so the result does not depend on the threads. Small
    // frames are quicker on one thread than the workers are woken; a few workers already
    // render faster than a disk takes the frames, and fewer suffer less on a busy machine.
    const bool large = int64_t{sky.width} * sky.height >= (1 << 20);
    const int workers = std::min(omp_get_max_threads(), 6);
#pragma omp parallel for schedule(static) if (large) num_threads(workers)
    for (int y = 0; y < sky.height; ++y) {
        Random random =
            streamOf(sky.seed, Stream::noise, recording,
                     uint64_t{static_cast<uint32_t>(k)} << 32 | static_cast<uint32_t>(y));
        const int64_t level = limited(sky.darkLevel) + (sky.dark ? 0 : skyLevelOfRow(sky, y));
        uint16_t* row = samples + static_cast<size_t>(y) * width;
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
    Random random = streamOf(sky.seed, Stream::stars, static_cast<uint64_t>(sky.recording));
    for (int i = 0; i < sky.stars; ++i) {
        const double x = random.uniform(0, sky.width), y = random.uniform(0, sky.height);
        const double u = random.uniform();
        const int peak = 300 + static_cast<int>(25000 * u * u * u * u);  // mostly faint
        drawStar(canvas, x, y, random.uniform(0.9, 1.6), peak);
    }
    for (const PlacedStar& s : sky.placedStars) drawStar(canvas, s.x, s.y, s.core, s.peak);
}

void drawMeteor(const Canvas& canvas, const Format& format, const Meteor& m, int k) {
    if (!shows(m.firstFrame, m.frames, k)) return;
    const double head = (int64_t{k} - m.firstFrame) * m.speed;
    const bool white = m.red == 1 && m.green == 1 && m.blue == 1;
    const double shares[3] = {m.red, m.green, m.blue};
    Canvas band = canvas;
    if (!white && format.colorId != 0) band.tint = {&format, shares};
    drawBand(band, m.x, m.y, directionOfDegrees(m.angleDeg), head - m.length, head, m.width,
             m.brightness);
}

void drawGlint(Canvas& canvas, const Sky& sky, const Blob& blob, size_t index) {
    Random random = streamOf(sky.seed, Stream::glint, static_cast<uint64_t>(sky.recording),
                             static_cast<uint64_t>(index));
    const double phase = random.uniform(0, 360);
    for (int i = 0; i < blob.dots; ++i) {
        const Direction d = directionOfDegrees(phase + 360.0 * i / blob.dots);
        const double px = blob.x + blob.radius * d.x + random.uniform(-1, 1);
        const double py = blob.y + blob.radius * d.y + random.uniform(-1, 1);
        if (!finite({px, py})) return;
        const int x = static_cast<int>(std::clamp(std::floor(px), -2.0, 1.0 * canvas.width));
        const int y = static_cast<int>(std::clamp(std::floor(py), -2.0, 1.0 * canvas.height));
        for (int dy = 0; dy < 2; ++dy)
            for (int dx = 0; dx < 2; ++dx) canvas.add(x + dx, y + dy, blob.brightness);
    }
}

void drawEvents(Canvas& canvas, const Sky& sky, int k) {
    for (const Meteor& m : sky.meteors) drawMeteor(canvas, sky.format, m, k);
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

void setError(std::string* error, const std::string& message) {
    if (error) *error = message;
}

// A time as the format writes it: with both top bits set when it keeps the kind of time there.
int64_t storedTicks(const Format& format, int64_t ticks) {
    if (!format.timeKindBits) return ticks;
    return static_cast<int64_t>(static_cast<uint64_t>(ticks) | 0xC000000000000000ull);
}

SerHeader headerOf(const Sky& sky) {
    const Format& f = sky.format;
    SerHeader header =
        serHeaderOf(sky.width, sky.height, f.depth, f.countInHeader ? sky.frames : 0);
    header.colorId = f.colorId;
    serSetText(header.observer, sky.observer.c_str());
    serSetText(header.instrument, sky.instrument.c_str());
    serSetText(header.telescope, sky.telescope.c_str());
    header.dateTime = storedTicks(f, frameTicks(sky, 0));
    header.dateTimeUtc = storedTicks(f, frameTicks(sky, 0));
    return header;
}

// Frame k as the recording stores it.
bool writeFrame(SerWriter& out, const Sky& sky, std::vector<uint16_t>& frame) {
    const Format& f = sky.format;
    if (f.depth == 16) return out.writeSamples(frame.data(), frame.size());
    if (serBytesPerSample(f.depth) == 2) {
        for (uint16_t& s : frame) s = storedSample(f, s);
        return out.writeSamples(frame.data(), frame.size());
    }
    std::vector<uint8_t> bytes(frame.size());
    for (size_t i = 0; i < frame.size(); ++i)
        bytes[i] = static_cast<uint8_t>(storedSample(f, frame[i]));
    return out.writeBytes(bytes.data(), bytes.size());
}

}  // namespace

// ---------------------------------------------------------------------------------------------

int siteColour(const Format& format, int x, int y) {
    // The blue site of each 2x2 cell; red is diagonal to it, green on the other two sites.
    int blueX = 1, blueY = 1;
    switch (format.colorId) {
        case 0:
            return -1;
        case 9:
            blueX = 0;
            break;
        case 10:
            blueY = 0;
            break;
        case 11:
            blueX = blueY = 0;
            break;
        default:
            break;
    }
    const bool atBlueColumn = (x & 1) == blueX, atBlueRow = (y & 1) == blueY;
    if (atBlueColumn && atBlueRow) return 2;
    if (!atBlueColumn && !atBlueRow) return 0;
    return 1;
}

uint16_t storedSample(const Format& format, uint16_t sample) {
    const int drop = 16 - std::clamp(format.depth, 1, 16);
    if (format.bitsAtTop && serBytesPerSample(format.depth) == 2)
        return static_cast<uint16_t>(sample >> drop << drop);
    return static_cast<uint16_t>(sample >> drop);
}

bool checkSky(const Sky& sky, std::string* error) {
    const auto fail = [error](const std::string& message) {
        setError(error, message);
        return false;
    };
    if (sky.width < 1 || sky.height < 1) return fail("frame size must be at least 1 x 1");
    if (int64_t{sky.width} * sky.height * 2 > std::numeric_limits<int32_t>::max())
        return fail("a frame must hold less than 2^30 samples");
    if (sky.frames < 0) return fail("frame count must not be negative");
    if (sky.format.depth < 1 || sky.format.depth > 16) return fail("depth must be 1 to 16 bits");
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
    fillBackground(sky, k, samples);
    Canvas canvas{samples, sky.width, sky.height, {}};
    drawHotPixels(canvas, sky);
    if (sky.dark) return;  // lens capped
    drawStars(canvas, sky);
    drawEvents(canvas, sky, k);
}

std::vector<uint16_t> renderFrame(const Sky& sky, int k) {
    std::vector<uint16_t> samples(static_cast<size_t>(std::max(0, sky.width)) *
                                  static_cast<size_t>(std::max(0, sky.height)));
    renderFrameInto(sky, k, samples.data());
    return samples;
}

std::vector<uint16_t> darkFrame(const Sky& sky) {
    const size_t count =
        static_cast<size_t>(std::max(0, sky.width)) * static_cast<size_t>(std::max(0, sky.height));
    std::vector<uint16_t> samples(count, sampleOf(sky.darkLevel));
    if (count == 0) return samples;
    Canvas canvas{samples.data(), sky.width, sky.height, {}};
    drawHotPixels(canvas, sky);
    return samples;
}

int64_t frameTicks(const Sky& sky, int k) {
    if (!(sky.fps > 0) || !std::isfinite(sky.fps)) return sky.startTicks;
    const double offset = std::round(k * 1e7 / sky.fps);
    if (!(std::fabs(offset) < 9.0e18)) return sky.startTicks;
    int64_t ticks;
    if (__builtin_add_overflow(sky.startTicks, static_cast<int64_t>(offset), &ticks))
        return offset > 0 ? std::numeric_limits<int64_t>::max()
                          : std::numeric_limits<int64_t>::min();
    return ticks;
}

SerHeader recordingHeader(const Sky& sky) { return headerOf(sky); }

bool writeSer(const std::string& path, const Sky& sky, std::string* error) {
    if (!checkSky(sky, error)) return false;
    SerWriter out;
    bool written = out.create(path, headerOf(sky), error);
    std::vector<uint16_t> frame(static_cast<size_t>(sky.width) * sky.height);
    for (int k = 0; written && k < sky.frames; ++k) {
        renderFrameInto(sky, k, frame.data());
        written = writeFrame(out, sky, frame);
    }
    if (written && sky.trailer) {
        std::vector<int64_t> ticks(static_cast<size_t>(sky.frames));
        for (int k = 0; k < sky.frames; ++k) ticks[k] = storedTicks(sky.format, frameTicks(sky, k));
        out.writeTimestamps(ticks.data(), ticks.size());
    }
    return out.finish(error);
}

}  // namespace skygen
