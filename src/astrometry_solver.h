// The identification of a field: astrometry.net's engine (astrometry-engine), run as a program on
// a list of star positions, tells where on the sky a picture points (a gnomonic projection).
#pragma once

#include <string>
#include <vector>

#include "astrometry_sphere.h"
#include "astrometry_stars.h"

// The solver's answer for a picture of width x height: the world coordinates of its pixels
// (crpix in the picture's own pixels, 0-based; cd in degrees per pixel).
struct TanSolution {
    double raDeg = 0, decDeg = 0;
    double crpixX = 0, crpixY = 0;
    double cd[4] = {0, 0, 0, 0};  // CD1_1, CD1_2, CD2_1, CD2_2
};

// The direction of pixel (x, y) of the solved picture.
sky::Vec3 tanPixelToSky(const TanSolution& tan, double x, double y);
// Degrees per pixel, the mean of both axes.
double tanScale(const TanSolution& tan);

// What is missing for solving, as the line to print ("" when astrometry-engine and index files are
// there; the files are only looked for, not read). Example: on a machine without astrometry.net,
// "sky positions need astrometry.net: install the Debian packages astrometry.net
// astrometry-data-tycho2-10-19".
std::string solverMissing();

// What the solver is asked: a picture of width x height whose width spans lowDeg to highDeg
// degrees, its figures built from its brightest `depth` stars (0: from all of them, deeper and
// deeper). A narrow range of scales and a small depth make a field that cannot be identified
// cost a fraction of a second instead of seconds.
struct SolveJob {
    int width = 0, height = 0;
    double lowDeg = 0, highDeg = 0;
    int depth = 0;
};

// Solves the stars of a picture (brightest first), the solver ended after `seconds` of
// processor time. Example: the 100 brightest stars of the central half of a clear night's sky
// image, from 0.5 to 100 degrees wide, are identified in some 30 milliseconds. False, with the
// reason in *why, when the field is not identified or the solver cannot run. The solver's
// files live in a temporary folder that is removed again.
bool solveStars(const std::vector<ImageStar>& stars, const SolveJob& job, int seconds,
                TanSolution* tan, std::string* why);
