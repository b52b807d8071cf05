// Star fields of the real sky for trying the sky calibration: a camera of known pointing, field
// and lens distortion that sees the catalogue's stars, with meteors along given sky tracks.
#pragma once

#include <string>
#include <vector>

#include "astrometry_catalogue.h"
#include "sky_render.h"

namespace skygen {

// The truth of a generated field. The lens is equidistant (distance from the centre grows with
// the angle from the axis) with a radial distortion: a point r samples from the centre
// undistorted lands at r (1 + distortion (r / half diagonal)^2).
struct StarCamera {
    int width = 800, height = 600;
    double ra = 0, dec = 0;  // the optical axis, at the picture's centre, J2000 degrees
    double fieldDeg = 12;    // across the width, undistorted
    double rollDeg = 0;      // 0: north up, east to the left
    double distortion = 0;   // negative: barrel
};

// Where a direction lands on the picture; false behind the camera.
bool cameraPixelOf(const StarCamera& camera, const sky::Vec3& direction, double* x, double* y);
// The direction seen at pixel (x, y).
sky::Vec3 cameraDirectionOf(const StarCamera& camera, double x, double y);

// A meteor seen by the camera: from `from` to `to` (J2000 directions) in `frames` frames
// starting at `firstFrame`.
struct SkyMeteor {
    sky::Vec3 from, to;
    int firstFrame = 3, frames = 4;
};

// The sky of the camera: the catalogue's stars in view down to `faintest` magnitude, each as
// bright as its magnitude says, and the meteors as streaks along their tracks. False, with the
// reason, when a meteor does not lie in view.
bool addStarField(const StarCamera& camera, const Catalogue& catalogue, double faintest,
                  const std::vector<SkyMeteor>& meteors, Sky* sky, std::string* error);

}  // namespace skygen
