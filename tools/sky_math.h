// The randomness and the plain-arithmetic geometry that the sky renderer and the scene planner
// share, so that a planned event and its drawing agree to the last bit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>

namespace skygen {

// ---------------------------------------------------------------------------------------------
// Randomness. Everything comes from splitmix64, so the bytes are the same with every compiler
// and standard library.

inline uint64_t splitmix64(uint64_t& state) {
    state += 0x9E3779B97F4A7C15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

inline uint64_t mix(uint64_t a, uint64_t b) {
    uint64_t state = a ^ (b * 0xD1B54A32D192ED03ULL);
    splitmix64(state);
    return splitmix64(state);
}

class Random {
  public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t next() { return splitmix64(state_); }
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }  // [0, 1)
    double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    int below(int n) {  // 0 to n - 1, for n > 0
        return static_cast<int>(((next() >> 32) * static_cast<uint64_t>(n)) >> 32);
    }
    bool coin() { return (next() >> 63) != 0; }

  private:
    uint64_t state_;
};

// Independent sequences of one seed.
enum class Stream : uint64_t {
    noise = 1,
    stars,
    hotPixels,
    glint,
    night,
    realPlan,
    realNoise,
    realTwinkle
};

inline Random streamOf(uint64_t seed, Stream stream, uint64_t a = 0, uint64_t b = 0) {
    return Random(mix(mix(mix(seed, static_cast<uint64_t>(stream)), a), b));
}

// ---------------------------------------------------------------------------------------------
// Geometry from plain arithmetic (no maths-library transcendentals, whose last bits may differ
// between platforms and would move samples across a streak's edge).

constexpr double kPi = 3.14159265358979323846;

struct Direction {
    double x = 1, y = 0;
};

inline Direction directionOfDegrees(double degrees) {
    if (!std::isfinite(degrees)) return {};
    double d = std::fmod(degrees, 360.0);  // exact
    if (d < 0) d += 360.0;
    const int quadrant = std::min(3, static_cast<int>(d / 90.0));
    double r = (d - 90.0 * quadrant) * (kPi / 180.0);  // 0 to pi/2
    const bool complement = r > kPi / 4;               // the series are best below pi/4
    if (complement) r = kPi / 2 - r;
    const double r2 = r * r;
    double s = r * (1 - r2 / 6 * (1 - r2 / 20 * (1 - r2 / 42 * (1 - r2 / 72 * (1 - r2 / 110)))));
    double c = 1 - r2 / 2 * (1 - r2 / 12 * (1 - r2 / 30 * (1 - r2 / 56 * (1 - r2 / 90))));
    if (complement) std::swap(s, c);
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

inline bool finite(std::initializer_list<double> values) {
    for (double v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

}  // namespace skygen
