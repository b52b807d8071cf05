// A star of magnitude 5 peaks 8000 above the sky, fainter ones by the magnitude scale: at the
// noise of a default sky, stars of magnitude 9.5 stand three deviations above it in one frame.
#include "sky_stars.h"

#include <algorithm>
#include <cmath>

namespace skygen {

namespace {

constexpr double kPeakAtFive = 8000;

// The undistorted radius of a distorted one: Newton's method on r (1 + k (r / n)^2) = d.
double undistorted(double distorted, double k, double norm) {
    // Newton's method starts at the distorted radius, close to the answer for a weak lens. With d
    // = n and k = -0.1 the first step goes from r = n to 1.143 n and the second to 1.153 n, where
    // r (1 + k (r / n)^2) is back at d.
    double r = distorted;
    for (int i = 0; i < 30; ++i) {
        const double q = r / norm;
        const double f = r * (1 + k * q * q) - distorted;
        const double df = 1 + 3 * k * q * q;
        r -= f / df;
    }
    return r;
}

// Only the width enters, as pixels are square: 800 pixels over 12 degrees give 66.7 per degree
// both ways.
double pixelsPerDegree(const StarCamera& c) { return c.width / c.fieldDeg; }

}  // namespace

bool cameraPixelOf(const StarCamera& c, const sky::Vec3& direction, double* x, double* y) {
    const sky::ArcFrame frame = sky::arcFrame(sky::unitOf(c.ra, c.dec));
    // Directions 90 degrees or more from the axis end here, with x and y left unset.
    if (sky::dot(direction, frame.centre) <= 0) return false;
    double xi, eta;
    sky::toArc(frame, direction, &xi, &eta);
    const double roll = c.rollDeg * sky::kDeg;
    // p points left and q up, against the pixel axes, which is why both are subtracted from the
    // centre below.
    const double p = (xi * std::cos(roll) - eta * std::sin(roll)) * pixelsPerDegree(c);
    const double q = (xi * std::sin(roll) + eta * std::cos(roll)) * pixelsPerDegree(c);
    const double norm = std::hypot(c.width, c.height) / 2;
    const double r = std::hypot(p, q) / norm;
    const double grow = 1 + c.distortion * r * r;
    *x = (c.width - 1) / 2.0 - p * grow;
    *y = (c.height - 1) / 2.0 - q * grow;
    return true;
}

sky::Vec3 cameraDirectionOf(const StarCamera& c, double x, double y) {
    const double norm = std::hypot(c.width, c.height) / 2;
    double p = (c.width - 1) / 2.0 - x, q = (c.height - 1) / 2.0 - y;
    const double d = std::hypot(p, q);
    // At the exact centre d is 0 and the ratio would divide by zero; distortion leaves that point
    // in place anyway.
    if (d > 0) {
        const double shrink = undistorted(d, c.distortion, norm) / d;
        p *= shrink;
        q *= shrink;
    }
    const double roll = c.rollDeg * sky::kDeg;
    const double xi = (p * std::cos(roll) + q * std::sin(roll)) / pixelsPerDegree(c);
    const double eta = (-p * std::sin(roll) + q * std::cos(roll)) / pixelsPerDegree(c);
    return sky::fromArc(sky::arcFrame(sky::unitOf(c.ra, c.dec)), xi, eta);
}

bool addStarField(const StarCamera& camera, const Catalogue& catalogue, double faintest,
                  const std::vector<SkyMeteor>& meteors, Sky* sky, std::string* error) {
    sky->width = camera.width;
    sky->height = camera.height;
    // This is 1.5 times the half diagonal, because barrel distortion pulls in stars from beyond
    // the undistorted corner: 11.25 degrees for the default camera, whose corner lies at 7.5.
    const double reach = 0.75 * std::hypot(camera.width, camera.height) / pixelsPerDegree(camera);
    for (const CatalogueStar& s : brightestNear(catalogue, sky::unitOf(camera.ra, camera.dec),
                                                std::min(reach, 89.0), catalogue.stars.size())) {
        // Stopping here relies on the stars coming brightest first.
        if (s.magnitude > faintest) break;
        double x, y;
        if (!cameraPixelOf(camera, s.direction, &x, &y) || x < -5 || y < -5 ||
            x > camera.width + 5 || y > camera.height + 5)
            continue;
        // 2.5 magnitudes are a factor of 10: magnitude 7.5 gives 800, and 2.5 would give 80000,
        // which the next line cuts to 50000.
        const double peak = kPeakAtFive * std::pow(10.0, -0.4 * (s.magnitude - 5.0));
        sky->placedStars.push_back({x, y, 1.2, static_cast<int>(std::min(peak, 50000.0))});
    }
    for (const SkyMeteor& m : meteors) {
        double x0, y0, x1, y1;
        if (!cameraPixelOf(camera, m.from, &x0, &y0) || !cameraPixelOf(camera, m.to, &x1, &y1) ||
            std::min(x0, x1) < 0 || std::min(y0, y1) < 0 || std::max(x0, x1) >= camera.width ||
            std::max(y0, y1) >= camera.height) {
            *error = "a meteor's track lies outside the picture";
            return false;
        }
        Meteor streak;
        streak.firstFrame = m.firstFrame;
        streak.frames = m.frames;
        streak.x = x0;
        streak.y = y0;
        streak.angleDeg = std::atan2(y1 - y0, x1 - x0) / sky::kDeg;
        // The head makes frames - 1 steps from first to last frame, so 90 pixels in 4 frames are
        // 30 per frame; the maximum keeps a single frame from dividing by zero.
        streak.speed = std::hypot(x1 - x0, y1 - y0) / std::max(1, m.frames - 1);
        streak.length = std::max(8.0, streak.speed * 1.3);
        sky->meteors.push_back(streak);
    }
    return true;
}

}  // namespace skygen
