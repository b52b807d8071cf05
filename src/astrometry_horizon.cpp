// Precession by the IAU 1976 angles and the mean sidereal time of the IAU 1982 expression: both
// better than a minute of arc over this century, below what a meteor camera resolves.
#include "astrometry_horizon.h"

#include <cmath>

namespace {

// Turns a time stamp into Unix seconds and those into a Julian date, from which both the
// precession angles and the sidereal angle are computed. horizonOf goes from the sky to the ground
// with them; turnedWithSky goes to the equator of the date, turns there and comes back. Directions
// are unit vectors, and angles are degrees at the interface but radians inside the rotations.
constexpr double kJ2000 = 2451545.0;
constexpr double kArcsecond = sky::kDeg / 3600.0;
constexpr double kSiderealDegreesPerDay = 360.98564736629;

sky::Vec3 rotateZ(const sky::Vec3& v, double a) {
    return {std::cos(a) * v.x - std::sin(a) * v.y, std::sin(a) * v.x + std::cos(a) * v.y, v.z};
}
sky::Vec3 rotateY(const sky::Vec3& v, double a) {
    return {std::cos(a) * v.x - std::sin(a) * v.z, v.y, std::sin(a) * v.x + std::cos(a) * v.z};
}

struct Precession {
    double zeta, z, theta;  // radians
};
// The polynomials take Julian centuries from J2000, negative before it, and give arcseconds.
Precession precessionAt(double julianDate) {
    const double t = (julianDate - kJ2000) / 36525.0;
    return {(2306.2181 * t + 0.30188 * t * t) * kArcsecond,
            (2306.2181 * t + 1.09468 * t * t) * kArcsecond,
            (2004.3109 * t - 0.42665 * t * t) * kArcsecond};
}

sky::Vec3 precessFromJ2000(const sky::Vec3& v, double julianDate) {
    const Precession p = precessionAt(julianDate);
    return rotateZ(rotateY(rotateZ(v, p.zeta), p.theta), p.z);
}
// Undoes precessFromJ2000: the same rotations in reverse order with their signs changed. A change
// to one needs the same change in the other.
sky::Vec3 precessToJ2000(const sky::Vec3& v, double julianDate) {
    const Precession p = precessionAt(julianDate);
    return rotateZ(rotateY(rotateZ(v, -p.z), -p.theta), -p.zeta);
}

// fmod keeps the sign, so dates before J2000 can give a negative angle; horizonOf only takes sines
// and cosines of it.
double siderealDegrees(double julianDate) {
    const double d = julianDate - kJ2000, t = d / 36525.0;
    return std::fmod(280.46061837 + kSiderealDegreesPerDay * d + 0.000387933 * t * t, 360.0);
}

}  // namespace

double unixSecondsOfTicks(std::int64_t ticks) {
    return static_cast<double>(ticks) / 1e7 - 62135596800.0;
}

// Julian days begin at noon, hence the half: 946728000 seconds are 10957.5 days and give
// 2451545.0.
double julianDateOf(double unixSeconds) { return unixSeconds / 86400.0 + 2440587.5; }

void horizonOf(const sky::Vec3& j2000, double unixSeconds, double latitudeDeg, double longitudeDeg,
               double* azimuthDeg, double* elevationDeg) {
    const double jd = julianDateOf(unixSeconds);
    double ra, dec;
    sky::raDecOf(precessFromJ2000(j2000, jd), &ra, &dec);
    // The hour angle, with longitude counted positive to the east. It is positive west of the
    // meridian, where the minus sign in the atan2 below makes the azimuth negative.
    const double h = (siderealDegrees(jd) + longitudeDeg - ra) * sky::kDeg;
    const double d = dec * sky::kDeg, phi = latitudeDeg * sky::kDeg;
    const double up = std::sin(phi) * std::sin(d) + std::cos(phi) * std::cos(d) * std::cos(h);
    double az =
        std::atan2(-std::cos(d) * std::sin(h),
                   std::sin(d) * std::cos(phi) - std::cos(d) * std::sin(phi) * std::cos(h)) /
        sky::kDeg;
    // atan2 gives -180 to 180, so due west comes as -90 and becomes 270.
    if (az < 0) az += 360.0;
    *azimuthDeg = az;
    *elevationDeg = std::asin(std::fmax(-1.0, std::fmin(1.0, up))) / sky::kDeg;
}

sky::Vec3 turnedWithSky(const sky::Vec3& j2000, double fromSeconds, double toSeconds) {
    if (toSeconds == fromSeconds) return j2000;
    const double jd = julianDateOf(fromSeconds);
    const double turn = kSiderealDegreesPerDay * (toSeconds - fromSeconds) / 86400.0 * sky::kDeg;
    // One date serves both ways, so equal precession angles cancel and only the turn about that
    // date's pole remains.
    return precessToJ2000(rotateZ(precessFromJ2000(j2000, jd), turn), jd);
}
