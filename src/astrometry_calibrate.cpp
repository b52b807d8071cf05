// The solver sees only the central half of the picture in each direction, where a wide lens
// distorts least, so that its gnomonic model holds there; the fit then reaches the edges.
#include "astrometry_calibrate.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr size_t kImageStars = 500;
constexpr size_t kSolverStars = 120;
constexpr int kLeastSolverStars = 8;
// The widths the solver tries for the central part, degrees: a long lens to a fish-eye.
constexpr double kNarrowestCrop = 0.5, kWidestCrop = 100.0;
// A camera calibrated before keeps its lens: the central part's width lies within this factor
// of the width that calibration gives it (the gnomonic answer of a wide lens's centre differs
// from the model's scale at its centre by a few per cent), and figures of its brightest stars
// identify it. A field that cannot be identified (clouds) then costs the solver a tenth of the
// time that a search over every scale and star would.
constexpr double kKnownScaleMargin = 1.25;
constexpr int kKnownScaleDepth = 10;

}  // namespace

namespace {

bool sameCamera(const LensModel& m, const cv::Mat& image) {
    return m.order > 0 && m.cx == (image.cols - 1) / 2.0 && m.cy == (image.rows - 1) / 2.0;
}

}  // namespace

SkyCalibration calibrateSkyImage(const cv::Mat& image, const Catalogue& catalogue, int solveSeconds,
                                 const SkyReference& reference) {
    SkyCalibration cal;
    const std::vector<ImageStar> stars = extractStars(image, kImageStars);
    if (reference.calibration && sameCamera(reference.calibration->model, image)) {
        const LensModel& model = reference.calibration->model;
        const auto predicted = [&](double x, double y) {
            return reference.turn(lensPixelToSky(model, x, y));
        };
        SkyCalibration refitted =
            refitLens(stars, image.cols, image.rows, model, predicted, catalogue);
        refitted.fromReference = true;
        if (refitted.solved) return refitted;
    }
    const int cropW = image.cols / 2, cropH = image.rows / 2;
    const double cropX = image.cols / 4, cropY = image.rows / 4;
    std::vector<ImageStar> central;
    for (const ImageStar& s : stars)
        if (s.x >= cropX && s.x < cropX + cropW && s.y >= cropY && s.y < cropY + cropH &&
            central.size() < kSolverStars)
            central.push_back({s.x - cropX, s.y - cropY, s.flux});
    if (static_cast<int>(central.size()) < kLeastSolverStars) {
        cal.why = "too few stars (" + std::to_string(stars.size()) + ")";
        return cal;
    }
    SolveJob job{cropW, cropH, kNarrowestCrop, kWidestCrop, 0};
    if (reference.calibration && sameCamera(reference.calibration->model, image)) {
        const LensModel& m = reference.calibration->model;
        const double width = cropW * sky::degreesBetween(lensPixelToSky(m, m.cx, m.cy),
                                                         lensPixelToSky(m, m.cx + 1, m.cy));
        job = {cropW, cropH, width / kKnownScaleMargin, width * kKnownScaleMargin,
               kKnownScaleDepth};
    }
    TanSolution tan;
    if (!solveStars(central, job, solveSeconds, &tan, &cal.why)) return cal;
    return calibrateLens(stars, image.cols, image.rows, tan, cropX, cropY, catalogue);
}
