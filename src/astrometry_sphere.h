// Directions on the celestial sphere and the zenithal equidistant plane around a centre, in
// which the sky calibration fits a lens: angles from the centre are kept as distances.
#pragma once

#include <cmath>

namespace sky {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;

struct Vec3 {
    double x = 0, y = 0, z = 1;
};

inline double dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3 cross(const Vec3& a, const Vec3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline Vec3 scaled(const Vec3& a, double s) { return {a.x * s, a.y * s, a.z * s}; }
inline Vec3 plus(const Vec3& a, const Vec3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 normalised(const Vec3& a) { return scaled(a, 1.0 / std::sqrt(dot(a, a))); }

// Example: unitOf(90, 0) is (0, 1, 0).
inline Vec3 unitOf(double raDeg, double decDeg) {
    const double r = raDeg * kDeg, d = decDeg * kDeg;
    return {std::cos(d) * std::cos(r), std::cos(d) * std::sin(r), std::sin(d)};
}
// Right ascension from 0 to below 360, declination from -90 to 90, degrees.
inline void raDecOf(const Vec3& v, double* raDeg, double* decDeg) {
    double ra = std::atan2(v.y, v.x) / kDeg;
    if (ra < 0) ra += 360.0;
    if (ra >= 360.0) ra -= 360.0;
    *raDeg = ra;
    *decDeg = std::atan2(v.z, std::hypot(v.x, v.y)) / kDeg;
}
// Degrees between two unit vectors, accurate at small and large angles alike.
inline double degreesBetween(const Vec3& a, const Vec3& b) {
    const Vec3 c = cross(a, b);
    return std::atan2(std::sqrt(dot(c, c)), dot(a, b)) / kDeg;
}

// The zenithal equidistant plane around `centre`: xi grows towards the east, eta towards the
// north, both in degrees, and a direction's distance from the origin is its angle from the
// centre. At a pole, "north" is taken along the x axis of the sphere.
struct ArcFrame {
    Vec3 centre, east, north;
};
inline ArcFrame arcFrame(const Vec3& centre) {
    const Vec3 pole{0, 0, 1};
    Vec3 east = cross(pole, centre);
    if (dot(east, east) < 1e-20) east = {0, 1, 0};
    east = normalised(east);
    return {centre, east, cross(centre, east)};
}
inline void toArc(const ArcFrame& f, const Vec3& v, double* xi, double* eta) {
    const double e = dot(v, f.east), n = dot(v, f.north);
    const double side = std::hypot(e, n);
    const double angle = std::atan2(side, dot(v, f.centre)) / kDeg;
    *xi = side > 0 ? angle * e / side : 0;
    *eta = side > 0 ? angle * n / side : 0;
}
inline Vec3 fromArc(const ArcFrame& f, double xi, double eta) {
    const double angle = std::hypot(xi, eta) * kDeg;
    if (angle == 0) return f.centre;
    const double s = std::sin(angle) / (angle / kDeg);
    return plus(scaled(f.centre, std::cos(angle)),
                plus(scaled(f.east, s * xi), scaled(f.north, s * eta)));
}

}  // namespace sky
