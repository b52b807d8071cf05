// A sky image to a calibration: its stars, the field of its central part identified by the
// solver, the wide-field model fitted over the whole picture.
#pragma once

#include <opencv2/core.hpp>

#include "astrometry_lens.h"

// Calibrates a one-channel 32-bit float sky image (0 where masked). Example: the mean of a
// few dozen frames of a clear night gives a solved calibration with a hundred or more stars
// matched. Not solved, with the reason, when the stars are too few, the solver fails or the
// fit does not pass the quality check; `solveSeconds` bounds the solver's processor time.
SkyCalibration calibrateSkyImage(const cv::Mat& image, const Catalogue& catalogue,
                                 int solveSeconds);
