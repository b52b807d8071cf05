// A sky image to a calibration: its stars, the field of its central part identified by the
// solver, the wide-field model fitted over the whole picture.
#pragma once

#include <functional>
#include <opencv2/core.hpp>

#include "astrometry_lens.h"

// An earlier calibration of the same camera to start from: its model, and how its directions
// are carried to the moment of the new picture (the sky's turning for a camera fixed to the
// ground).
struct SkyReference {
    const SkyCalibration* calibration = nullptr;  // none: the solver identifies the field
    std::function<sky::Vec3(const sky::Vec3&)> turn;
};

// Calibrates a one-channel 32-bit float sky image (0 where masked). Example: the mean of a
// few dozen frames of a clear night gives a solved calibration with a hundred or more stars
// matched. With a reference of the same picture size, its model is first fitted again to the
// image's stars (fromReference) and kept when that passes (refitLens); otherwise the solver
// identifies the field (searched only near the reference's scale when there is one). Not solved,
// with the reason, when the stars are too few, the solver fails or the fit does not pass the
// quality check; `solveSeconds` bounds the solver's processor time.
SkyCalibration calibrateSkyImage(const cv::Mat& image, const Catalogue& catalogue, int solveSeconds,
                                 const SkyReference& reference = {});
