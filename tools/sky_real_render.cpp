// The frames of a realistic sky: the light each sample collects in electrons, then the
// camera's noise and quantisation.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "ser_writer.h"
#include "sky_math.h"
#include "sky_real.h"

namespace skygen {
namespace {

// The standard normal quantile of probability p, 0 < p < 1 (Acklam's rational approximation,
// relative error below 1.2e-9).
double normalQuantile(double p) {
    static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,
                               -2.759285104469687e+02, 1.383577518672690e+02,
                               -3.066479806614716e+01, 2.506628277459239e+00};
    static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02,
                               -1.556989798598866e+02, 6.680131188771972e+01,
                               -1.328068155288572e+01};
    static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01,
                               -2.400758277161838e+00, -2.549732539343734e+00,
                               4.374664141464968e+00,  2.938163982698783e+00};
    static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                               3.754408661907416e+00};
    // The fit has three pieces: both tails share one formula in sqrt(-2 log), and the middle uses
    // a ratio of polynomials in (p - 0.5) squared.
    const double low = 0.02425;
    if (p < low || p > 1 - low) {
        const double q = std::sqrt(-2 * std::log(p < low ? p : 1 - p));
        const double x = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
                         ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
        // The upper tail is worked out from 1 - p and negated, so the result is antisymmetric
        // about p = 0.5.
        return p < low ? x : -x;
    }
    const double q = p - 0.5, r = q * q;
    return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
           (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1);
}

// Normal deviates from 16 random bits each: the middle of each of 65536 equal-probability bins,
// and for the two outermost bins a draw from the tail beyond them (Marsaglia's method), so that
// rare large deviations occur as often as they do in a camera.
constexpr int kBins = 65536;

// Taking each bin at its middle keeps p between 0 and 1, so the logarithm stays finite even for
// the first and last entries. frame() replaces those two with tail draws.
std::vector<float> normalTable() {
    std::vector<float> table(kBins);
    for (int i = 0; i < kBins; ++i)
        table[i] = static_cast<float>(normalQuantile((i + 0.5) / kBins));
    return table;
}

// Proposes an exponential step x beyond q and accepts it with probability exp(-x * x / 2), which
// leaves exactly the normal tail past q. It needs q > 0 and takes a varying number of draws from
// the generator.
double tailBeyond(Random& random, double q) {
    for (;;) {
        const double x = -std::log(1 - random.uniform()) / q;
        const double y = -std::log(1 - random.uniform());
        if (2 * y >= x * x) return q + x;
    }
}

// The share of a point's light, centred at `centre`, that falls in sample column (or row) i.
double pixelShare(double i, double centre, double sigma) {
    // Integrates a Gaussian over the sample from i - 0.5 to i + 0.5, so sample centres lie on
    // whole coordinates. With sigma 1 and the point exactly on a centre, that sample gets about
    // 0.383 of the light along this axis.
    const double s = 1 / (std::sqrt(2.0) * sigma);
    return 0.5 * (std::erf((i + 0.5 - centre) * s) - std::erf((i - 0.5 - centre) * s));
}

// Adds light to a buffer it only refers to, so the vector must outlive it and hold width * height
// values in row order. Nothing here clears the buffer; contributions pile up on what it already
// holds.
class Light {
  public:
    Light(std::vector<float>& electrons, int width, int height, double sigma)
        : e_(electrons), width_(width), height_(height), sigma_(sigma) {}

    void point(double x, double y, double electrons) {
        // Written as a negated comparison so that a NaN brightness is turned away too. The
        // position must be finite before it is rounded to an integer below.
        if (!(electrons > 0) || !std::isfinite(x) || !std::isfinite(y)) return;
        const int reach = static_cast<int>(std::ceil(4 * sigma_));
        const int cx = static_cast<int>(std::lround(x)), cy = static_cast<int>(std::lround(y));
        if (cx + reach < 0 || cy + reach < 0 || cx - reach >= width_ || cy - reach >= height_)
            return;
        // The spot is separable, so one row and one column of shares replace an integral for each
        // sample. The limit on n keeps the writes inside the arrays; a sigma of 7.75 gives a reach
        // of 31 and 63 entries.
        double gx[64], gy[64];
        const int n = std::min(2 * reach + 1, 64);
        for (int i = 0; i < n; ++i) {
            gx[i] = pixelShare(cx - reach + i, x, sigma_);
            gy[i] = pixelShare(cy - reach + i, y, sigma_);
        }
        for (int j = 0; j < n; ++j) {
            const int py = cy - reach + j;
            // Clipping row by row and column by column lets a point just outside the frame still
            // spill its light over the edge.
            if (py < 0 || py >= height_) continue;
            for (int i = 0; i < n; ++i) {
                const int px = cx - reach + i;
                if (px < 0 || px >= width_) continue;
                e_[static_cast<size_t>(py) * width_ + px] +=
                    static_cast<float>(electrons * gx[i] * gy[j]);
            }
        }
    }

    // The light of a point that moved from (x0, y0) to (x1, y1) during the frame.
    void trail(double x0, double y0, double x1, double y1, double electrons) {
        const double length = std::hypot(x1 - x0, y1 - y0);
        // Points lie less than 0.4 samples apart, so the trail shows no beads, and dividing the
        // electrons by the steps keeps the total. A length of 1 gives 1 + ceil(2.5) = 4 points; a
        // length of 0 gives one.
        const int steps = 1 + static_cast<int>(std::ceil(length / 0.4));
        for (int s = 0; s < steps; ++s) {
            const double t = (s + 0.5) / steps;
            point(x0 + t * (x1 - x0), y0 + t * (y1 - y0), electrons / steps);
        }
    }

    // Puts light into a single sample without the optical spread, for effects that arise in the
    // sensor itself. Positions outside the frame are dropped.
    void sample(int x, int y, double electrons) {
        if (x >= 0 && y >= 0 && x < width_ && y < height_)
            e_[static_cast<size_t>(y) * width_ + x] += static_cast<float>(electrons);
    }

  private:
    std::vector<float>& e_;
    int width_, height_;
    double sigma_;
};

// Optics pass less light towards the corners.
double vignetting(const RealSky& sky, double x, double y) {
    // u and v run from -1 to 1 across the frame, so the factor is 1 at the centre, 0.8 at the
    // middle of an edge and 0.6 in a corner.
    const double u = (x - sky.width / 2.0) / (sky.width / 2.0);
    const double v = (y - sky.height / 2.0) / (sky.height / 2.0);
    return 1 - 0.2 * (u * u + v * v);
}

// zeroPoint is the electrons per frame at magnitude 0; 2.5 magnitudes fainter gives a tenth of
// them, 5 magnitudes a hundredth.
double electronsOf(const Camera& camera, double magnitude) {
    return camera.zeroPoint * std::pow(10.0, -0.4 * magnitude);
}

// Density is 1 at the cloud's centre and reaches 0 at the rim of its ellipse with zero slope, so
// no edge shows. Halfway out, q is 0.25 and the density 0.5625. Outside the cloud's frames it is
// 0.
double cloudDensity(const DriftingCloud& c, int k, double x, double y) {
    const double i = k - c.firstFrame;
    if (i < 0 || i >= c.frames) return 0;
    const double dx = (x - (c.x + i * c.vx)) / c.radiusX, dy = (y - (c.y + i * c.vy)) / c.radiusY;
    const double q = dx * dx + dy * dy;
    return q < 1 ? (1 - q) * (1 - q) : 0;
}

double twilightOf(const RealSky& sky, int k) {
    // Fewer than two frames would make the divisor below zero or negative. Otherwise the factor
    // changes by a constant ratio per frame: a twilight of 0.25 over three frames gives 1, 0.5 and
    // 0.25.
    if (sky.twilight == 1 || sky.frames < 2) return 1;
    return std::pow(sky.twilight, static_cast<double>(k) / (sky.frames - 1));
}

}  // namespace

double meteorMagnitude(const RealMeteor& m, int i) {
    const double t = (i + 0.5) / std::max(1, m.frames);
    // Keeping the peak off both ends avoids a division by zero in the phase. The floor of 0.05 on
    // the share then limits the fading to about 3.25 magnitudes below the peak.
    const double p = std::clamp(m.peakAt, 0.05, 0.95);
    const double phase = t <= p ? t / p : (1 - t) / (1 - p);  // 0 at the ends, 1 at the peak
    const double share = std::max(0.05, std::pow(std::sin(kPi / 2 * phase), 1.5));
    return m.peakMagnitude - 2.5 * std::log10(share);
}

RealRenderer::RealRenderer(const RealSky& sky)
    : sky_(sky),
      background_(static_cast<size_t>(sky.width) * sky.height),
      light_(background_.size()),
      normal_(normalTable()) {
    // Brighter towards the horizon at the bottom and towards a town beyond the lower right,
    // ten times the zenith's light there: the noise about three times the zenith's.
    const double w = sky.width, h = sky.height;
    for (int y = 0; y < sky.height; ++y) {
        for (int x = 0; x < sky.width; ++x) {
            const double horizon = 0.8 * std::pow(y / h, 3);
            const double tx = (x - 0.85 * w) / (0.2 * w), ty = (y - h) / (0.2 * w);
            // At x = 0.85 w and y = h the bracket below comes to 1 + 0.8 + 9 = 10.8, and
            // vignetting there multiplies it by about 0.70.
            const double town = 9 * std::exp(-0.5 * (tx * tx + ty * ty));
            background_[static_cast<size_t>(y) * sky.width + x] = static_cast<float>(
                sky.camera.skyElectrons * vignetting(sky, x, y) * (1 + horizon + town));
        }
    }
}

// Rebuilds light_ from the fixed background on each call, so frames can be asked for in any order.
// The returned reference shows the renderer's own buffer, which the next call overwrites; two
// calls on one renderer must not overlap.
const std::vector<float>& RealRenderer::light(int k) {
    const RealSky& sky = sky_;
    const float twilight = static_cast<float>(twilightOf(sky, k));
    for (size_t i = 0; i < light_.size(); ++i) light_[i] = background_[i] * twilight;
    // The clouds' glow, and how much of a star's light they let through.
    const auto clear = [&sky, k](double x, double y) {
        // Densities of overlapping clouds add up. One cloud's centre lets 15% through; two centres
        // on top of each other would give 1 - 1.7, hence the floor at 0.
        double density = 0;
        for (const DriftingCloud& c : sky.clouds) density += cloudDensity(c, k, x, y);
        return std::max(0.0, 1 - 0.85 * density);
    };
    for (const DriftingCloud& c : sky.clouds) {
        if (k < c.firstFrame || k >= c.firstFrame + c.frames) continue;
        const double cx = c.x + (k - c.firstFrame) * c.vx, cy = c.y + (k - c.firstFrame) * c.vy;
        // The box only saves time: cloudDensity is 0 outside the ellipse, so the extra sample from
        // the + 1, which makes up for truncation, adds nothing.
        const int x0 = std::max(0, static_cast<int>(cx - c.radiusX));
        const int x1 = std::min(sky.width - 1, static_cast<int>(cx + c.radiusX) + 1);
        const int y0 = std::max(0, static_cast<int>(cy - c.radiusY));
        const int y1 = std::min(sky.height - 1, static_cast<int>(cy + c.radiusY) + 1);
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x)
                light_[static_cast<size_t>(y) * sky.width + x] +=
                    static_cast<float>(c.glow * twilight * cloudDensity(c, k, x, y));
    }

    Light light(light_, sky.width, sky.height, sky.camera.psf);
    for (size_t s = 0; s < sky.stars.size(); ++s) {
        const RealStar& star = sky.stars[s];
        // Star index and frame number together select the stream, so a star's twinkle does not
        // depend on which frames were rendered before.
        Random random =
            streamOf(sky.seed, Stream::realTwinkle, static_cast<uint64_t>(sky.recording),
                     uint64_t{s} << 32 | static_cast<uint32_t>(k));
        // Scintillation: the light of a frame varies about its mean (a sum of three uniforms).
        const double wobble = (random.uniform() + random.uniform() + random.uniform() - 1.5) * 2;
        // With uniforms from 0 to 1, wobble has a standard deviation of 1 and stays within 3 of
        // zero, so twinkle is the relative deviation. Beyond a twinkle of 1/3 the sum could go
        // negative, hence the floor.
        const double factor = std::max(0.0, 1 + star.twinkle * wobble);
        light.point(star.x, star.y,
                    electronsOf(sky.camera, star.magnitude) * factor *
                        vignetting(sky, star.x, star.y) * clear(star.x, star.y));
    }
    for (size_t h = 0; h < sky.hotSamples.size(); ++h) {
        const HotSample& hot = sky.hotSamples[h];
        // A flicker of 0 means lit in all frames; 0.25 lights the sample in about a quarter of
        // them.
        if (hot.flicker > 0) {
            Random random = streamOf(sky.seed, Stream::realTwinkle, 1u << 20 | h,
                                     static_cast<uint64_t>(sky.recording) << 32 | k);
            if (random.uniform() >= hot.flicker) continue;
        }
        light.sample(hot.x, hot.y, hot.electrons);
    }
    // A hit fades along its row: 900 electrons over three samples leave 900, 450 and 300.
    for (const Hit& hit : sky.hits)
        if (hit.frame == k)
            for (int i = 0; i < hit.samples; ++i)
                light.sample(hit.x + i, hit.y, hit.electrons / (i + 1));
    for (const Mover& m : sky.movers) {
        const int i = k - m.firstFrame;
        if (i < 0 || i >= m.frames) continue;
        const double x1 = m.x + i * m.vx, y1 = m.y + i * m.vy;
        // The trail starts where the previous frame's ended, so successive frames join without a
        // gap.
        const double x0 = x1 - m.vx, y0 = y1 - m.vy;
        const double through = clear(x1, y1);
        light.trail(x0, y0, x1, y1, electronsOf(sky.camera, m.magnitude) * through);
        if (m.blinkPeriod > 0) {
            // The second modulo keeps beat from going negative before the first flash: i = 2,
            // phase 5 and period 30 give -3, then 27.
            const int beat = ((i - m.blinkPhase) % m.blinkPeriod + m.blinkPeriod) % m.blinkPeriod;
            const double strobe = beat == 0 ? 1 : beat == 1 ? 0.3 : 0;
            if (strobe > 0)
                light.trail(x0, y0, x1, y1, strobe * electronsOf(sky.camera, -1.5) * through);
            // The beacon a few pixels behind, lit for a third of each second.
            if ((i / m.blinkPeriod) % 2 == 0 && beat < m.blinkPeriod / 3)
                light.trail(x0 - 3, y0 + 1, x1 - 3, y1 + 1, electronsOf(sky.camera, 1.5) * through);
        }
    }
    for (const RealMeteor& m : sky.meteors) {
        const int i = k - m.firstFrame;
        if (i < 0 || i >= m.frames) continue;
        const Direction d = directionOfDegrees(-m.headingDeg);  // up the picture is -y
        const double x1 = m.x + i * m.speed * d.x, y1 = m.y + i * m.speed * d.y;
        light.trail(x1 - m.speed * d.x, y1 - m.speed * d.y, x1, y1,
                    electronsOf(sky.camera, meteorMagnitude(m, i)) * clear(x1, y1));
    }
    return light_;
}

void RealRenderer::frame(int k, std::vector<uint16_t>* samples) {
    // light() must finish before the parallel loop starts; the workers then only read its buffer.
    const std::vector<float>& e = light(k);
    const RealSky& sky = sky_;
    samples->resize(e.size());
    const double levels = sky.camera.depth > 8 ? 256.0 : 1.0;  // a 16-bit level is 1/256
    const double top = sky.camera.depth > 8 ? 65535 : 255;
    // gain and offset are in 8-bit terms: gain 2 and offset 10 at 16 bits give 128 levels per
    // electron and a bias of 2560.
    const double perElectron = levels / sky.camera.gain, bias = levels * sky.camera.offset;
    const double read2 = sky.camera.readNoise * sky.camera.readNoise;
    // The outer limit of the two extreme bins, about 4.17 standard deviations.
    const double tail = -normalQuantile(1.0 / kBins);
    const int workers = std::min(omp_get_max_threads(), 6);
#pragma omp parallel for schedule(static) num_threads(workers)
    for (int y = 0; y < sky.height; ++y) {
        // Each row has its own stream, so the noise is the same whatever the number of threads.
        Random random =
            streamOf(sky.seed, Stream::realNoise, static_cast<uint64_t>(sky.recording),
                     uint64_t{static_cast<uint32_t>(k)} << 32 | static_cast<uint32_t>(y));
        uint64_t bits = 0;
        int left = 0;
        for (int x = 0; x < sky.width; ++x) {
            // One 64-bit word serves four samples, 16 bits each.
            if (left == 0) {
                bits = random.next();
                left = 4;
            }
            const int bin = static_cast<int>(bits & 0xFFFF);
            bits >>= 16;
            --left;
            double z = normal_[bin];
            if (bin == 0) z = -tailBeyond(random, tail);
            if (bin == kBins - 1) z = tailBeyond(random, tail);
            const size_t i = static_cast<size_t>(y) * sky.width + x;
            const double signal = std::max(0.0f, e[i]);
            // Photon noise has a variance equal to the signal and adds to the read noise in
            // squares: 91 electrons with a read noise of 3 give a deviation of 10.
            const double level = bias + (signal + z * std::sqrt(signal + read2)) * perElectron;
            (*samples)[i] = static_cast<uint16_t>(std::clamp(std::round(level), 0.0, top));
        }
    }
}

bool writeRealSer(const std::string& path, const RealSky& sky, std::string* error) {
    const int depth = sky.camera.depth > 8 ? 16 : 8;
    SerHeader header = serHeaderOf(sky.width, sky.height, depth, sky.frames);
    header.colorId = 0;
    header.dateTime = header.dateTimeUtc = sky.startTicks;
    serSetText(header.observer, "skygen real");
    serSetText(header.instrument, "synthetic monochrome video camera");
    serSetText(header.telescope, "wide-field lens");
    SerWriter out;
    bool ok = out.create(path, header, error);
    RealRenderer renderer(sky);
    std::vector<uint16_t> samples;
    std::vector<uint8_t> bytes;
    std::vector<int64_t> ticks;
    for (int k = 0; ok && k < sky.frames; ++k) {
        renderer.frame(k, &samples);
        if (depth == 8) {
            // Narrowing loses nothing, as frame() limits samples to 255 at this depth.
            bytes.assign(samples.begin(), samples.end());
            ok = out.writeBytes(bytes.data(), bytes.size());
        } else {
            ok = out.writeSamples(samples.data(), samples.size());
        }
        // Ticks are 100 ns, so 25 frames per second are 400000 apart. Working from k rather than
        // adding up steps keeps rounding errors from growing.
        ticks.push_back(sky.startTicks + std::llround(k * 1e7 / sky.fps));
    }
    ok = ok && out.writeTimestamps(ticks.data(), ticks.size());
    // finish() stands first so that it runs even after a failed write.
    return out.finish(error) && ok;
}

}  // namespace skygen
