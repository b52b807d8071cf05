// The sky calibration on generated star fields whose camera is known: for a moderate field, a
// wide one and an all-sky lens, the calibration's error against the camera's truth at the
// centre, half-way out and at the edges of the picture, and the time the calibration took.
//
//   astrometry_fields [frames]
//
// Each field is the mean of `frames` rendered frames (default 16) of the Tycho-2 stars down to
// magnitude 9.5, calibrated as a run calibrates a recording's sky image.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "astrometry_calibrate.h"
#include "sky_stars.h"

namespace {

struct Field {
    const char* name;
    skygen::StarCamera camera;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

cv::Mat meanImage(const skygen::Sky& sky, int frames) {
    cv::Mat sum = cv::Mat::zeros(sky.height, sky.width, CV_32F);
    for (int k = 0; k < frames; ++k) {
        std::vector<uint16_t> samples = skygen::renderFrame(sky, k);
        cv::accumulate(cv::Mat(sky.height, sky.width, CV_16U, samples.data()), sum);
    }
    return sum / frames;
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(1, atoi(argv[1])) : 16;
    Catalogue catalogue;
    std::string error;
    if (!loadCatalogue(astrometryIndexDir(), &catalogue, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::vector<Field> fields;
    // StarCamera: width, height, RA, Dec, field across, roll, distortion.
    fields.push_back({"moderate 12 deg, 4 % barrel", {800, 600, 40, 45, 12, 15, -0.04}});
    fields.push_back({"wide 40 deg, 8 % barrel", {1280, 720, 280, 30, 40, -20, -0.08}});
    fields.push_back({"all-sky 88 deg, 6 % barrel", {1280, 720, 150, 20, 88, 5, -0.06}});
    // Near a fold: at the corners the sky moves three times as fast per pixel as at the centre.
    fields.push_back({"all-sky 88 deg, 15 % barrel", {1280, 720, 150, 20, 88, 5, -0.15}});
    fields.push_back({"wide 40 deg near the pole", {1280, 720, 0, 80, 40, 40, -0.08}});
    printf("%-30s %6s %6s %7s | %-23s | %-23s | %-23s\n", "field", "stars", "resid", "time s",
           "centre med/p90/max '", "middle med/p90/max '", "edge med/p90/max '");
    for (const Field& f : fields) {
        skygen::Sky sky;
        sky.stars = 0;
        sky.format.colorId = 0;
        if (!skygen::addStarField(f.camera, catalogue, 9.5, {}, &sky, &error)) return 1;
        const cv::Mat image = meanImage(sky, frames);
        const auto t0 = std::chrono::steady_clock::now();
        const SkyCalibration cal = calibrateSkyImage(image, catalogue, 30);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::vector<double> zones[3];
        const double cx = (f.camera.width - 1) / 2.0, cy = (f.camera.height - 1) / 2.0;
        const double norm = std::hypot(cx, cy);
        for (int y = 0; y < f.camera.height; y += 8)
            for (int x = 0; x < f.camera.width; x += 8) {
                const double r = std::hypot(x - cx, y - cy) / norm;
                const int zone = r < 0.2 ? 0 : (r > 0.4 && r < 0.6) ? 1 : r > 0.85 ? 2 : -1;
                if (zone < 0 || !cal.solved) continue;
                zones[zone].push_back(
                    sky::degreesBetween(lensPixelToSky(cal.model, x, y),
                                        skygen::cameraDirectionOf(f.camera, x, y)) *
                    60);
            }
        printf("%-30s %6d %6.2f %7.2f", f.name, cal.starsMatched, cal.residualPixels, seconds);
        for (const std::vector<double>& z : zones)
            printf(" | %6.2f %7.2f %7.2f", percentile(z, 0.5), percentile(z, 0.9),
                   z.empty() ? NAN : *std::max_element(z.begin(), z.end()));
        printf("%s%s\n", cal.solved ? "" : "  not solved: ", cal.why.c_str());
    }
    return 0;
}
