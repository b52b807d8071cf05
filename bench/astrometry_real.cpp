// The sky calibration on a real night of capture blocks: each block's mean image calibrated,
// then every listed meteor's first and last point placed on the sky and compared with the
// list's own sky positions.
//
//   astrometry_real <folder with FF_*.fits(.xz), the FTPdetectinfo list and mask.bmp>
//
// Prints one line per block (solved, stars, residual, solve time) and the errors of the ends,
// across the list's track and along it, in arcminutes, with their median and 90th percentile:
// first with each block calibrated alone, then with the night calibrated in order as a run does
// (each block fitted again from the calibration before it where that fits its stars).
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "astrometry_calibrate.h"
#include "astrometry_fitsfile.h"
#include "astrometry_horizon.h"

namespace {

struct ListPoint {
    double frame, x, y, ra, dec;
};

// A block holds 256 frames at 25 a second; its mean image is the sky of its middle, and the
// sky turns under the fixed camera by the time from there to a point's frame, as the run turns
// a calibration to each meteor end's moment.
constexpr double kFramesPerSecond = 25.0, kBlockMiddleSeconds = 255 / 2.0 / 25.0;

// Seconds since 1970 of a block's start, from its name (FF_<station>_YYYYMMDD_HHMMSS_...).
double blockStart(const std::string& block) {
    const size_t at = block.find('_', 3);
    struct tm t = {};
    if (at == std::string::npos ||
        sscanf(block.c_str() + at + 1, "%4d%2d%2d_%2d%2d%2d", &t.tm_year, &t.tm_mon, &t.tm_mday,
               &t.tm_hour, &t.tm_min, &t.tm_sec) != 6)
        return 0;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return static_cast<double>(timegm(&t));
}
struct ListMeteor {
    std::string block;
    std::vector<ListPoint> points;
};

std::vector<ListMeteor> readList(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::vector<ListMeteor> meteors;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("FF_", 0) != 0) continue;
        ListMeteor m;
        m.block = lines[i].substr(0, lines[i].find(".fits"));
        std::istringstream head(lines[i + 2]);
        std::string camera;  // the station's name, such as UK0006
        int number = 0, segments = 0;
        head >> camera >> number >> segments;
        for (int s = 0; s < segments; ++s) {
            std::istringstream seg(lines[i + 3 + static_cast<size_t>(s)]);
            ListPoint p;
            seg >> p.frame >> p.x >> p.y >> p.ra >> p.dec;
            m.points.push_back(p);
        }
        meteors.push_back(m);
        i += 2 + static_cast<size_t>(segments);
    }
    return meteors;
}

cv::Mat averageImage(const std::string& fits, const cv::Mat& mask) {
    std::string error;
    const std::vector<FitsUnit> units = readFitsUnits(fits, &error);
    const FitsUnit* ave = findFitsUnit(units, "AVEPIXEL");
    if (!ave) return {};
    const int w = static_cast<int>(fitsCardNumber(*ave, "NAXIS1", 0));
    const int h = static_cast<int>(fitsCardNumber(*ave, "NAXIS2", 0));
    std::vector<unsigned char> bytes;
    if (!readFitsBytes(fits, ave->dataOffset, static_cast<std::int64_t>(w) * h, &bytes)) return {};
    cv::Mat image(h, w, CV_32F);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool masked = !mask.empty() && mask.at<unsigned char>(y, x) < 128;
            image.at<float>(y, x) = masked ? 0.0f : bytes[static_cast<size_t>(y) * w + x] + 1.0f;
        }
    return image;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

// Every listed meteor's ends, placed with its block's calibration, against the list's own sky
// positions: across the list's track and along it, arcminutes, with their median and 90th
// percentile.
void printEndErrors(const std::vector<ListMeteor>& meteors,
                    const std::map<std::string, SkyCalibration>& calibrations) {
    std::vector<double> across, along;
    printf("\n%-42s %4s %10s %10s %10s %10s\n", "meteor block", "end", "across '", "along '", "x",
           "y");
    for (const ListMeteor& m : meteors) {
        const auto it = calibrations.find(m.block);
        if (it == calibrations.end() || !it->second.solved || m.points.size() < 2) continue;
        const sky::Vec3 a = sky::unitOf(m.points.front().ra, m.points.front().dec);
        const sky::Vec3 z = sky::unitOf(m.points.back().ra, m.points.back().dec);
        const sky::Vec3 pole = sky::normalised(sky::cross(a, z));
        for (const ListPoint* p : {&m.points.front(), &m.points.back()}) {
            const double start = blockStart(m.block);
            const sky::Vec3 ours =
                turnedWithSky(lensPixelToSky(it->second.model, p->x, p->y),
                              start + kBlockMiddleSeconds, start + p->frame / kFramesPerSecond);
            const sky::Vec3 theirs = sky::unitOf(p->ra, p->dec);
            const double off =
                std::asin(std::clamp(sky::dot(ours, pole), -1.0, 1.0)) / sky::kDeg * 60;
            const double total = sky::degreesBetween(ours, theirs) * 60;
            const double on = std::sqrt(std::max(0.0, total * total - off * off));
            across.push_back(std::fabs(off));
            along.push_back(on);
            printf("%-42s %4s %10.2f %10.2f %10.1f %10.1f\n", m.block.c_str(),
                   p == &m.points.front() ? "1st" : "last", std::fabs(off), on, p->x, p->y);
        }
    }
    printf("\nends %zu: across the track median %.2f' p90 %.2f'; along it median %.2f' p90 %.2f'\n",
           across.size(), percentile(across, 0.5), percentile(across, 0.9), percentile(along, 0.5),
           percentile(along, 0.9));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: astrometry_real <folder>\n");
        return 1;
    }
    const std::string dir = argv[1];
    std::vector<std::string> blocks;
    std::string listPath;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.rfind("FF_", 0) == 0) blocks.push_back(n);
            if (n.rfind("FTPdetectinfo", 0) == 0) listPath = dir + "/" + n;
        }
        closedir(d);
    }
    std::sort(blocks.begin(), blocks.end());
    const cv::Mat mask = cv::imread(dir + "/mask.bmp", cv::IMREAD_GRAYSCALE);
    Catalogue catalogue;
    std::string error;
    if (!loadCatalogue(astrometryIndexDir(), &catalogue, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const char* tmp = getenv("TMPDIR");
    const std::string scratch = std::string(tmp && *tmp ? tmp : "/tmp") + "/astrometry_real.fits";
    // Each block alone, then the night in order as a run calibrates it: each block from the
    // calibration the one before leaves, turned with the sky to its moment, the solver only
    // where that does not fit.
    std::vector<cv::Mat> images;
    for (const std::string& b : blocks) {
        const std::string path = dir + "/" + b;
        const std::string plain =
            b.size() > 3 && b.compare(b.size() - 3, 3, ".xz") == 0 ? scratch : path;
        if (plain == scratch &&
            std::system(("xz -dc '" + path + "' > '" + scratch + "'").c_str()) != 0)
            images.emplace_back();
        else
            images.push_back(averageImage(plain, mask));
    }
    remove(scratch.c_str());
    const std::vector<ListMeteor> meteors = readList(listPath);
    for (const bool inOrder : {false, true}) {
        printf(inOrder ? "\n### In order, each from the one before\n" : "### Each block alone\n");
        printf("%-42s %-8s %6s %8s %8s %s\n", "block", "solved", "stars", "resid px", "solve s",
               "centre / field deg");
        std::map<std::string, SkyCalibration> calibrations;
        SkyCalibration reference;
        for (size_t i = 0; i < blocks.size(); ++i) {
            if (images[i].empty()) continue;
            const std::string name = blocks[i].substr(0, blocks[i].find(".fits"));
            const double epoch = blockStart(name) + kBlockMiddleSeconds;
            SkyReference r;
            if (inOrder && reference.solved) {
                r.calibration = &reference;
                r.turn = [from = reference.epochSeconds, epoch](const sky::Vec3& v) {
                    return turnedWithSky(v, from, epoch);
                };
            }
            const auto t0 = std::chrono::steady_clock::now();
            SkyCalibration cal = calibrateSkyImage(images[i], catalogue, 30, r);
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            cal.epochSeconds = epoch;
            printf("%-42s %-8s %6d %8.2f %8.3f %.2f %+.2f / %.1f x %.1f %s\n", name.c_str(),
                   !cal.solved         ? "no"
                   : cal.fromReference ? "refit"
                                       : "yes",
                   cal.starsMatched, cal.residualPixels, seconds, cal.centreRa, cal.centreDec,
                   cal.widthDeg, cal.heightDeg, cal.why.c_str());
            calibrations[name] = cal;
            if (cal.solved) reference = cal;
        }
        printEndErrors(meteors, calibrations);
    }
    return 0;
}
