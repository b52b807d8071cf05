// Realistic night skies for measuring detectors: a camera that counts electrons (shot noise of
// the sky with a gain, read noise, 8- or 16-bit quantisation), a sky glowing towards the
// horizon and a town, vignetting, twinkling stars, hot samples and single-frame hits, aircraft
// with blinking lights, satellites, drifting clouds, a brightening twilight, and meteors of
// magnitude -2 to +4 with rising and falling light curves. Every random choice comes from the
// seed, so the same plan always gives the same bytes; the 8- and 16-bit recordings of one plan
// hold the same light and noise, only quantised differently.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sky_truth.h"

namespace skygen {

struct Camera {
    int depth = 8;             // bits a sample: 8 (one byte) or 16 (two)
    double gain = 1.5;         // electrons per level of an 8-bit sample; a 16-bit level is 1/256
    double readNoise = 2.5;    // electrons, every sample of every frame
    double offset = 16;        // levels of an 8-bit sample added to every sample (the bias)
    double zeroPoint = 2e4;    // electrons a frame from a point of magnitude 0
    double psf = 1.1;          // standard deviation of a point's image, in pixels
    double skyElectrons = 12;  // sky background a sample and frame at the picture's centre
};

// A star; `twinkle` is the relative deviation of its light from frame to frame.
struct RealStar {
    double x, y, magnitude, twinkle;
};

// A sample of the sensor that collects charge of its own: steadily, or in bursts (flicker:
// on in a frame with that probability).
struct HotSample {
    int x, y;
    double electrons;
    double flicker = 0;  // 0: steady
};

// A charged particle or a stray photon burst: a few samples lit in one frame.
struct Hit {
    int frame, x, y;
    double electrons;
    int samples;  // 1 to 3, along the row
};

// Head of the meteor at the end of frame firstFrame + i: (x, y) + i * speed along the heading
// (degrees: 0 towards +x, 90 up the picture). In each frame it draws the path it covered then.
struct RealMeteor {
    int firstFrame = 1, frames = 3;
    double x = 0, y = 0, headingDeg = 0, speed = 10;
    double peakMagnitude = 2;
    double peakAt = 0.5;  // where in its life (0 to 1) it is brightest
};

// The meteor's magnitude in its i-th frame: brightening to the peak, fading after it; 3.25
// magnitudes fainter than the peak at the ends.
double meteorMagnitude(const RealMeteor& meteor, int i);

// A light that crosses the frame slowly: an aircraft (a steady light, a strobe flashing every
// `blinkPeriod` frames and a beacon on alternate seconds) or a satellite (steady, no blink).
struct Mover {
    std::string kind;  // "aircraft" or "satellite"
    int firstFrame = 0, frames = 100;
    double x = 0, y = 0, vx = 1, vy = 0;  // position in the first frame, pixels per frame
    double magnitude = 3;
    int blinkPeriod = 0, blinkPhase = 0;
};

// A cloud lit from below by a town: an elliptic patch of soft edges that drifts with the wind,
// brightening the sky and dimming the stars behind it.
struct DriftingCloud {
    int firstFrame = 0, frames = 100;
    double x = 0, y = 0, vx = 1, vy = 0;  // centre in the first frame, pixels per frame
    double radiusX = 200, radiusY = 80;
    double glow = 40;  // electrons a sample and frame at its densest
};

struct RealSky {
    int width = 1280, height = 720, frames = 256;
    uint64_t seed = 1;
    int recording = 0;
    int64_t startTicks = 0;
    double fps = 25;
    Camera camera;
    double twilight = 1;  // the sky's brightness in the last frame over the first (1: none)
    std::vector<RealStar> stars;
    std::vector<HotSample> hotSamples;
    std::vector<Hit> hits;
    std::vector<RealMeteor> meteors;
    std::vector<Mover> movers;
    std::vector<DriftingCloud> clouds;
};

// Renders the frames of one sky; holds what stays the same from frame to frame.
class RealRenderer {
  public:
    explicit RealRenderer(const RealSky& sky);
    // The electrons of frame k (0-based), width * height of them, before noise.
    const std::vector<float>& light(int k);
    // Frame k as the camera stores it: light, shot and read noise, bias, quantised to the
    // camera's depth (one value a sample, 0 to 2^depth - 1).
    void frame(int k, std::vector<uint16_t>* samples);

  private:
    const RealSky& sky_;
    std::vector<float> background_;  // the sky's electrons before twilight and clouds
    std::vector<float> light_;
    std::vector<float> normal_;  // quantiles of the standard normal distribution
};

// Writes the sky as a monochrome SER recording of the camera's depth with its time stamps;
// false with "cannot create/write <path>: <reason>" in `error`.
bool writeRealSer(const std::string& path, const RealSky& sky, std::string* error = nullptr);

// What a realistic night holds.
struct RealNightOptions {
    int width = 1280, height = 720;
    int frames = 256;  // per recording
    int recordings = 4;
    int meteors = -1;  // in all, spread over the recordings; -1: three a recording
    uint64_t seed = 1;
    Camera camera;
};

// Recording r of the night as planned from the seed: recordings of even index have an
// aircraft, every one a satellite, every third from the second a drifting cloud, the last of
// a night of several a brightening twilight.
RealSky planRealRecording(const RealNightOptions& options, int r);

// The rows of truth.csv for one recording named `name` (its recording row, meteors and
// distractors).
std::vector<TruthRow> truthOf(const RealSky& sky, const std::string& name);

// Writes real-001.ser on and truth.csv into `dir` (made as needed); false with the first
// failure in `error`, the files before it left in place.
bool writeRealNight(const std::string& dir, const RealNightOptions& options,
                    std::string* error = nullptr);

// `skygen real <dir> [options]`: the command line of writeRealNight; the exit status.
int realMain(const std::vector<std::string>& args);

}  // namespace skygen
