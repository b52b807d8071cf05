// The stars of a sky image: compact spots above the smooth background, measured where their
// light is centred.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

struct ImageStar {
    double x = 0, y = 0;  // column and row of the light's centre, sample 0 centred at 0
    double flux = 0;      // above the background, in the image's units
};

// Up to `count` stars of a one-channel 32-bit float image, brightest first. Samples that are
// exactly 0 count as masked: no star is taken within a few samples of them. Example: a stack of
// 48 frames of a 1280 x 720 camera under a clear sky gives a few hundred stars. Empty when the
// image holds none.
std::vector<ImageStar> extractStars(const cv::Mat& image, size_t count);
