// A meteor's apparent angular speed is its entry speed times the sine of its distance from the
// radiant over its distance from the observer. The distance is taken at the heights where
// meteors shine (80 to 120 km) for the track's elevation when the site is known, else anywhere
// from overhead to low over the horizon; measured speeds then may differ by a factor of 1.6
// either way (deceleration, timing).
#include "shower_match.h"

#include <cmath>

#include "shower_table.h"

namespace {

constexpr double kEarthRadius = 6371.0;  // km
constexpr double kLowestHeight = 80.0, kHighestHeight = 120.0;
constexpr double kNearestRange = 80.0, kFarthestRange = 700.0;  // km, site unknown
constexpr double kSpeedSlack = 1.6;

// The distance from the observer to a point at `height` seen at `elevation` degrees.
double rangeAt(double height, double elevationDeg) {
    const double e = std::fmax(elevationDeg, 1.0) * sky::kDeg;
    const double r = kEarthRadius, s = r * std::sin(e);
    return std::sqrt(s * s + 2 * r * height + height * height) - s;
}

bool speedFits(const SkyTrack& t, double fromRadiantDeg, double showerSpeed) {
    const double near = t.haveElevation ? rangeAt(kLowestHeight, t.elevationDeg) : kNearestRange;
    const double far = t.haveElevation ? rangeAt(kHighestHeight, t.elevationDeg) : kFarthestRange;
    const double across = showerSpeed * std::sin(fromRadiantDeg * sky::kDeg) / sky::kDeg;
    const double measured = sky::degreesBetween(t.first, t.last) / t.seconds;
    return measured >= across / far / kSpeedSlack && measured <= across / near * kSpeedSlack;
}

}  // namespace

std::string showerOf(const SkyTrack& t) {
    const double moved = sky::degreesBetween(t.first, t.last);
    if (!(moved > 0) || !(t.seconds > 0)) return "sporadic";
    const sky::Vec3 pole = sky::normalised(sky::cross(t.first, t.last));
    // The direction of motion at the first point; a radiant lies behind it.
    const sky::Vec3 ahead = sky::cross(pole, t.first);
    const double longitude = solarLongitude(t.julianDate);
    const Shower* best = nullptr;
    double bestOff = kRadiantTolerance;
    for (const Shower& s : establishedShowers()) {
        if (!showerActive(s, longitude)) continue;
        double ra, dec;
        radiantAt(s, longitude, &ra, &dec);
        const sky::Vec3 radiant = sky::unitOf(ra, dec);
        const double off = std::fabs(
            std::asin(std::fmax(-1.0, std::fmin(1.0, sky::dot(radiant, pole)))) / sky::kDeg);
        if (off > bestOff || sky::dot(radiant, ahead) >= 0) continue;
        const sky::Vec3 middle = sky::normalised(sky::plus(t.first, t.last));
        if (!speedFits(t, sky::degreesBetween(radiant, middle), s.speed)) continue;
        best = &s;
        bestOff = off;
    }
    return best ? best->code : "sporadic";
}
