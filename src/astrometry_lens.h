// The wide-field calibration of a camera: pixel positions to directions on the sky through a
// zenithal equidistant projection around the picture's centre and a polynomial in the pixel
// coordinates, fitted against catalogue stars from the solver's first answer outwards.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "astrometry_catalogue.h"
#include "astrometry_solver.h"
#include "astrometry_stars.h"

struct LensModel {
    sky::Vec3 centre;       // where the projection touches the sky (J2000)
    double cx = 0, cy = 0;  // the picture's centre, pixels
    double norm = 1;        // pixels to the polynomial's unit: half the diagonal
    // The terms: u^i v^j with i + j <= order, then u r^2k and v r^2k for k = 1 to radial
    // (those of a higher degree than the order; a pair of no higher degree repeats general
    // terms and is given 0): the radial distortion of a lens reaches the edges without the
    // bends that a general polynomial of a high order makes there.
    int order = 0;  // 0: no model
    int radial = 0;
    std::vector<double> xi, eta;  // their coefficients
};

// The direction of pixel (x, y). Example: the centre pixel of a model fitted to a field about
// Polaris gives a direction about 90 degrees north.
sky::Vec3 lensPixelToSky(const LensModel& model, double x, double y);

struct SkyCalibration {
    bool solved = false;
    std::string why;  // why not, when not solved
    LensModel model;
    int starsMatched = 0;
    double residualPixels = 0;           // root mean square of the matched stars
    double centreRa = 0, centreDec = 0;  // degrees, of the picture's centre
    double widthDeg = 0, heightDeg = 0;  // across the middle of the picture
    bool fromReference = false;          // fitted again from another calibration of the camera
    double epochSeconds = 0;  // the moment the model holds for (since 1970 UTC), set by the run
};

// The quality a calibration must have to be used: at least this many stars matched, residual
// at most this many pixels.
constexpr int kLeastStarsMatched = 12;
constexpr double kLargestResidualPixels = 1.5;

// Fits the model of a picture of width x height whose central part (cropX, cropY onwards) the
// solver identified as `tan`, matching the picture's stars with the catalogue's from the centre
// outwards; the order and the radial terms are those whose held-out stars fit best. Not solved,
// with the reason, when too few stars match or the residual is too large.
SkyCalibration calibrateLens(const std::vector<ImageStar>& stars, int width, int height,
                             const TanSolution& tan, double cropX, double cropY,
                             const Catalogue& catalogue);

// Fits the model of a picture of width x height again from a calibration of the same camera
// (`reference`), where `predicted` says at which J2000 direction the reference places a pixel
// now (the sky turned since): its stars matched over the whole picture, the reference's shape
// fitted to them. Solved when the residual passes and the stars matched are at least 12 and
// far more than chance gives: four times as many as the same stars match with every predicted
// place moved by ten tolerances (a moved camera matches only stars that happen to fall near a
// catalogue star; a sky with fewer stars, clouded in part or brighter, is still the camera's).
// Example: a recording a minute after a calibrated one of the same fixed camera, from the
// calibration turned by a minute of sidereal time, matches about as many stars as it did.
SkyCalibration refitLens(const std::vector<ImageStar>& stars, int width, int height,
                         const LensModel& reference,
                         const std::function<sky::Vec3(double, double)>& predicted,
                         const Catalogue& catalogue);
