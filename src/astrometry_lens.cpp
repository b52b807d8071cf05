// The fit: rounds over a disc of the picture that grows by a tenth of the half diagonal at a
// time, each matching stars to the nearest catalogue star within a tolerance (2.5 to 4 pixels:
// catalogue stars lie tens of pixels apart) and fitting a model of growing shape by least
// squares.
#include "astrometry_lens.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <opencv2/core.hpp>
#include <utility>

namespace {

struct Pair {
    double x, y;     // picture
    double xi, eta;  // catalogue, on the plane of the model's centre
};

// The shape of a model: its general order and its radial terms.
struct Shape {
    int order, radial;
};

// The radial terms start above the general ones: u r^2 is of degree 3.
int firstRadial(int order) { return std::max(1, order / 2); }

int termCount(Shape s) {
    return (s.order + 1) * (s.order + 2) / 2 + 2 * std::max(0, s.radial - firstRadial(s.order) + 1);
}

// The powers by products (of an order of 5 at most): std::pow took a tenth of a calibration's
// time.
void termsOf(const LensModel& m, double x, double y, double* t) {
    const double u = (x - m.cx) / m.norm, v = (y - m.cy) / m.norm;
    double pu[8], pv[8];
    pu[0] = pv[0] = 1;
    for (int i = 1; i <= m.order; ++i) pu[i] = pu[i - 1] * u, pv[i] = pv[i - 1] * v;
    int k = 0;
    for (int d = 0; d <= m.order; ++d)
        for (int j = 0; j <= d; ++j) t[k++] = pu[d - j] * pv[j];
    const double r2 = u * u + v * v;
    double g = 1;
    for (int i = 1; i < firstRadial(m.order); ++i) g *= r2;
    for (int i = firstRadial(m.order); i <= m.radial; ++i) {
        g *= r2;
        t[k++] = u * g;
        t[k++] = v * g;
    }
}

void planeOf(const LensModel& m, double x, double y, double* xi, double* eta) {
    double t[40];
    termsOf(m, x, y, t);
    *xi = *eta = 0;
    for (size_t k = 0; k < m.xi.size(); ++k) {
        *xi += m.xi[k] * t[k];
        *eta += m.eta[k] * t[k];
    }
}

// Whether term k of the shape repeats the general terms: a radial pair u r^2i, v r^2i of no
// higher degree than the order is a sum of them (u r^2 = u^3 + u v^2). Left in, it made the
// normal equations singular and sent the fit to the decomposition (half of a calibration's fit),
// for the same function.
bool repeatsGeneral(Shape s, int k) {
    const int general = (s.order + 1) * (s.order + 2) / 2;
    return k >= general && 2 * (firstRadial(s.order) + (k - general) / 2) + 1 <= s.order;
}

// Least squares of both plane coordinates on the terms; false when the pairs cannot fix them.
// By the normal equations (a few dozen terms and a few hundred pairs: a twentieth of the time
// of a decomposition of the pairs' terms, which the held-out choice of the shape needs dozens
// of), in the decomposition of the pairs' terms when those are too close to singular. A term
// that repeats the general ones is given 0.
bool fitShape(const std::vector<Pair>& pairs, Shape shape, LensModel* m) {
    const int n = termCount(shape);
    if (static_cast<int>(pairs.size()) < 2 * n) return false;
    m->order = shape.order;
    m->radial = shape.radial;
    std::vector<int> fitted;
    for (int k = 0; k < n; ++k)
        if (!repeatsGeneral(shape, k)) fitted.push_back(k);
    const int f = static_cast<int>(fitted.size());
    cv::Mat a(static_cast<int>(pairs.size()), f, CV_64F), b(a.rows, 2, CV_64F);
    cv::Mat normal = cv::Mat::zeros(f, f, CV_64F), right = cv::Mat::zeros(f, 2, CV_64F);
    double all[40];
    for (int i = 0; i < a.rows; ++i) {
        const Pair& p = pairs[static_cast<size_t>(i)];
        double* t = a.ptr<double>(i);
        termsOf(*m, p.x, p.y, all);
        for (int j = 0; j < f; ++j) t[j] = all[fitted[static_cast<size_t>(j)]];
        b.at<double>(i, 0) = p.xi;
        b.at<double>(i, 1) = p.eta;
        for (int r = 0; r < f; ++r) {
            double* row = normal.ptr<double>(r);
            for (int c = 0; c <= r; ++c) row[c] += t[r] * t[c];
            right.at<double>(r, 0) += t[r] * p.xi;
            right.at<double>(r, 1) += t[r] * p.eta;
        }
    }
    for (int r = 0; r < f; ++r)
        for (int c = r + 1; c < f; ++c) normal.at<double>(r, c) = normal.at<double>(c, r);
    cv::Mat c;
    if (!cv::solve(normal, right, c, cv::DECOMP_CHOLESKY) && !cv::solve(a, b, c, cv::DECOMP_SVD))
        return false;
    m->xi.assign(static_cast<size_t>(n), 0.0);
    m->eta.assign(static_cast<size_t>(n), 0.0);
    for (int j = 0; j < f; ++j) {
        const auto k = static_cast<size_t>(fitted[static_cast<size_t>(j)]);
        m->xi[k] = c.at<double>(j, 0);
        m->eta[k] = c.at<double>(j, 1);
    }
    return true;
}

double squaredMiss(const LensModel& m, const Pair& p) {
    double xi, eta;
    planeOf(m, p.x, p.y, &xi, &eta);
    return (xi - p.xi) * (xi - p.xi) + (eta - p.eta) * (eta - p.eta);
}

// The root mean square miss of stars held out of the fit, four folds in turn: what an order
// gives where it was not fitted, so that an order that bends between the stars loses.
double heldOutMiss(const std::vector<Pair>& pairs, Shape shape, const LensModel& base) {
    double sum = 0;
    int count = 0;
    for (int fold = 0; fold < 4; ++fold) {
        std::vector<Pair> fit, held;
        for (size_t i = 0; i < pairs.size(); ++i)
            (i % 4 == static_cast<size_t>(fold) ? held : fit).push_back(pairs[i]);
        LensModel m = base;
        if (!fitShape(fit, shape, &m)) return std::numeric_limits<double>::infinity();
        for (const Pair& p : held) sum += squaredMiss(m, p), ++count;
    }
    return count ? std::sqrt(sum / count) : std::numeric_limits<double>::infinity();
}

struct Planar {
    double xi, eta;
};

// The catalogue's stars on the plane, sorted into square cells at least as wide as the widest
// tolerance of a match: a star's nearest catalogue star is looked for in the nine cells around
// it instead of among all of them (which took half of a calibration's fit).
class PlanarCatalogue {
  public:
    PlanarCatalogue(std::vector<Planar> stars, double widestTolerance) : stars_(std::move(stars)) {
        if (stars_.empty()) return;
        double x1 = stars_[0].xi, y1 = stars_[0].eta;
        x0_ = x1, y0_ = y1;
        for (const Planar& p : stars_) {
            x0_ = std::min(x0_, p.xi), x1 = std::max(x1, p.xi);
            y0_ = std::min(y0_, p.eta), y1 = std::max(y1, p.eta);
        }
        // At most kMostCells cells a side: a wide field's tolerance is a small part of it.
        cell_ = std::max({widestTolerance, (x1 - x0_) / kMostCells, (y1 - y0_) / kMostCells});
        cols_ = cellOf(x1, x0_) + 1;
        rows_ = cellOf(y1, y0_) + 1;
        first_.assign(static_cast<size_t>(cols_) * rows_ + 1, 0);
        for (const Planar& p : stars_) ++first_[slotOf(p) + 1];
        for (size_t c = 1; c < first_.size(); ++c) first_[c] += first_[c - 1];
        order_.resize(stars_.size());
        std::vector<int> next(first_.begin(), first_.end() - 1);
        for (size_t i = 0; i < stars_.size(); ++i)
            order_[static_cast<size_t>(next[slotOf(stars_[i])]++)] = static_cast<int>(i);
    }
    const std::vector<Planar>& stars() const { return stars_; }
    // The index of the nearest star within `tolerance` of (xi, eta), the first of equally near
    // ones; -1 when none is.
    int nearest(double xi, double eta, double tolerance, double* squared) const {
        int best = -1;
        double bestD = tolerance * tolerance;
        if (stars_.empty() || !(std::isfinite(xi) && std::isfinite(eta))) return best;
        const int cx = cellOf(xi, x0_), cy = cellOf(eta, y0_);
        const int reach = static_cast<int>(std::ceil(tolerance / cell_));
        for (int y = std::max(0, cy - reach); y <= std::min(rows_ - 1, cy + reach); ++y)
            for (int x = std::max(0, cx - reach); x <= std::min(cols_ - 1, cx + reach); ++x) {
                const size_t slot = static_cast<size_t>(y) * cols_ + x;
                for (int k = first_[slot]; k < first_[slot + 1]; ++k) {
                    const int c = order_[static_cast<size_t>(k)];
                    const Planar& p = stars_[static_cast<size_t>(c)];
                    const double d = (p.xi - xi) * (p.xi - xi) + (p.eta - eta) * (p.eta - eta);
                    if (d < bestD || (d == bestD && c < best)) bestD = d, best = c;
                }
            }
        *squared = bestD;
        return best;
    }

  private:
    static constexpr double kMostCells = 256;
    int cellOf(double v, double low) const {
        return static_cast<int>(std::clamp(std::floor((v - low) / cell_), -1e6, 1e6));
    }
    size_t slotOf(const Planar& p) const {
        return static_cast<size_t>(cellOf(p.eta, y0_)) * cols_ + cellOf(p.xi, x0_);
    }
    std::vector<Planar> stars_;
    double x0_ = 0, y0_ = 0, cell_ = 1;
    int cols_ = 0, rows_ = 0;
    std::vector<int> first_, order_;
};

// Each star within `radius` pixels of the centre, at its predicted place, paired with the
// nearest catalogue star within `tolerance` degrees; a catalogue star claimed twice keeps the
// nearer claim.
template <typename Predict>
std::vector<Pair> matchStars(const std::vector<ImageStar>& stars, const LensModel& m, double radius,
                             const PlanarCatalogue& catalogue, double tolerance, Predict predict) {
    const std::vector<Planar>& cat = catalogue.stars();
    std::vector<int> claimedBy(cat.size(), -1);
    std::vector<double> claimDistance(cat.size(), 0);
    std::vector<Pair> candidates;
    for (const ImageStar& s : stars) {
        if (std::hypot(s.x - m.cx, s.y - m.cy) > radius) continue;
        double xi, eta, bestD;
        predict(s.x, s.y, &xi, &eta);
        const int best = catalogue.nearest(xi, eta, tolerance, &bestD);
        if (best < 0) continue;
        const auto b = static_cast<size_t>(best);
        if (claimedBy[b] >= 0 && claimDistance[b] <= bestD) continue;
        if (claimedBy[b] >= 0) candidates[static_cast<size_t>(claimedBy[b])].x = NAN;
        claimedBy[b] = static_cast<int>(candidates.size());
        claimDistance[b] = bestD;
        candidates.push_back({s.x, s.y, cat[b].xi, cat[b].eta});
    }
    std::vector<Pair> pairs;
    for (const Pair& p : candidates)
        if (!std::isnan(p.x)) pairs.push_back(p);
    return pairs;
}

// How many of the stars the model matches by chance: the mean of the stars matched with every
// predicted place moved by ten tolerances in each of four directions, where no star's own
// catalogue star lies.
double chanceMatches(const std::vector<ImageStar>& stars, const LensModel& m,
                     const PlanarCatalogue& cat, double tolerance) {
    const double away = 10 * tolerance;
    const double moves[4][2] = {{away, 0}, {-away, 0}, {0, away}, {0, -away}};
    size_t matched = 0;
    for (const auto& move : moves)
        matched += matchStars(stars, m, m.norm, cat, tolerance,
                              [&](double x, double y, double* xi, double* eta) {
                                  planeOf(m, x, y, xi, eta);
                                  *xi += move[0];
                                  *eta += move[1];
                              })
                       .size();
    return matched / 4.0;
}

double rmsMiss(const LensModel& m, const std::vector<Pair>& pairs) {
    double sum = 0;
    for (const Pair& p : pairs) sum += squaredMiss(m, p);
    return pairs.empty() ? 0 : std::sqrt(sum / static_cast<double>(pairs.size()));
}

// The catalogue over the whole picture, measured along its diagonal as if equidistant, with
// room for a lens that squeezes its edges; three of them for each star of the picture. Matched
// within at most 4 pixels.
PlanarCatalogue catalogueAround(const Catalogue& catalogue, const LensModel& m, double scale,
                                size_t imageStars) {
    const sky::ArcFrame frame = sky::arcFrame(m.centre);
    const double reach = std::min(100.0, 1.4 * m.norm * scale + 2.0);
    std::vector<Planar> cat;
    for (const CatalogueStar& c :
         brightestNear(catalogue, m.centre, reach, std::max<size_t>(60, 3 * imageStars))) {
        Planar p;
        sky::toArc(frame, c.direction, &p.xi, &p.eta);
        cat.push_back(p);
    }
    return PlanarCatalogue(std::move(cat), 4 * scale);
}

// The calibration of a fitted model and the stars it matched, solved when it passes the check.
SkyCalibration finished(const LensModel& m, const std::vector<Pair>& pairs, int width, int height,
                        double scale, int leastMatched) {
    SkyCalibration cal;
    cal.model = m;
    cal.starsMatched = static_cast<int>(pairs.size());
    cal.residualPixels = rmsMiss(m, pairs) / scale;
    sky::raDecOf(lensPixelToSky(m, m.cx, m.cy), &cal.centreRa, &cal.centreDec);
    cal.widthDeg =
        sky::degreesBetween(lensPixelToSky(m, 0, m.cy), lensPixelToSky(m, width - 1, m.cy));
    cal.heightDeg =
        sky::degreesBetween(lensPixelToSky(m, m.cx, 0), lensPixelToSky(m, m.cx, height - 1));
    char why[128];
    if (cal.starsMatched < leastMatched) {
        snprintf(why, sizeof why, "%d stars matched, fewer than %d", cal.starsMatched,
                 leastMatched);
        cal.why = why;
    } else if (cal.residualPixels > kLargestResidualPixels) {
        snprintf(why, sizeof why, "residual %.2f pixels, more than %.1f", cal.residualPixels,
                 kLargestResidualPixels);
        cal.why = why;
    } else {
        cal.solved = true;
    }
    return cal;
}

}  // namespace

sky::Vec3 lensPixelToSky(const LensModel& m, double x, double y) {
    double xi, eta;
    planeOf(m, x, y, &xi, &eta);
    return sky::fromArc(sky::arcFrame(m.centre), xi, eta);
}

SkyCalibration calibrateLens(const std::vector<ImageStar>& stars, int width, int height,
                             const TanSolution& tan, double cropX, double cropY,
                             const Catalogue& catalogue) {
    SkyCalibration cal;
    LensModel m;
    m.cx = (width - 1) / 2.0;
    m.cy = (height - 1) / 2.0;
    m.norm = std::hypot(m.cx, m.cy);
    m.centre = tanPixelToSky(tan, m.cx - cropX, m.cy - cropY);
    const sky::ArcFrame frame = sky::arcFrame(m.centre);
    const double scale = tanScale(tan);  // degrees per pixel near the centre
    const PlanarCatalogue cat = catalogueAround(catalogue, m, scale, stars.size());
    const auto byTan = [&](double x, double y, double* xi, double* eta) {
        sky::toArc(frame, tanPixelToSky(tan, x - cropX, y - cropY), xi, eta);
    };
    const auto byModel = [&](double x, double y, double* xi, double* eta) {
        planeOf(m, x, y, xi, eta);
    };
    // From the solved centre outwards: each disc is matched with what the smaller one fitted.
    const double discs[] = {0.35, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.0};
    const Shape shapes[] = {{1, 0}, {1, 1}, {2, 1}, {3, 2}, {3, 2}, {3, 3}, {3, 3}, {3, 3}};
    std::vector<Pair> pairs;
    double tolerance = 4 * scale;
    bool fitted = false;
    for (int round = 0; round < 8; ++round) {
        const double radius = discs[round] * m.norm;
        pairs = fitted ? matchStars(stars, m, radius, cat, tolerance, byModel)
                       : matchStars(stars, m, radius, cat, tolerance, byTan);
        Shape shape = shapes[round];
        while (shape.order + shape.radial > 1 &&
               static_cast<int>(pairs.size()) < 3 * termCount(shape))
            shape.radial > 0 ? --shape.radial : --shape.order;
        LensModel next = m;
        if (!fitShape(pairs, shape, &next)) continue;
        m = next;
        fitted = true;
        tolerance = std::clamp(3 * rmsMiss(m, pairs), 2.5 * scale, 4 * scale);
    }
    if (!fitted) {
        cal.why = "too few catalogue stars matched (" + std::to_string(pairs.size()) + ")";
        return cal;
    }
    // The shape chosen by the stars held out of the fit: a larger one must do clearly better.
    Shape best{m.order, m.radial};
    double bestMiss = std::numeric_limits<double>::infinity();
    for (int order = 1; order <= 5; ++order)
        for (int radial = 0; radial <= 3; ++radial) {
            const Shape shape{order, radial};
            if (radial > 0 && radial < firstRadial(order)) continue;
            if (static_cast<int>(pairs.size()) < 3 * termCount(shape)) continue;
            const double miss = heldOutMiss(pairs, shape, m);
            if (miss < bestMiss * 0.97) bestMiss = miss, best = shape;
        }
    fitShape(pairs, best, &m);
    // A last matching with the chosen model and a last fit on what it matched.
    pairs = matchStars(stars, m, m.norm, cat, tolerance, byModel);
    LensModel last = m;
    if (fitShape(pairs, best, &last)) m = last;
    return finished(m, pairs, width, height, scale, kLeastStarsMatched);
}

SkyCalibration refitLens(const std::vector<ImageStar>& stars, int width, int height,
                         const LensModel& reference,
                         const std::function<sky::Vec3(double, double)>& predicted,
                         const Catalogue& catalogue) {
    LensModel m = reference;
    m.centre = predicted(m.cx, m.cy);
    const sky::ArcFrame frame = sky::arcFrame(m.centre);
    const double scale = sky::degreesBetween(predicted(m.cx, m.cy), predicted(m.cx + 1, m.cy));
    const PlanarCatalogue cat = catalogueAround(catalogue, m, scale, stars.size());
    const auto byReference = [&](double x, double y, double* xi, double* eta) {
        sky::toArc(frame, predicted(x, y), xi, eta);
    };
    const auto byModel = [&](double x, double y, double* xi, double* eta) {
        planeOf(m, x, y, xi, eta);
    };
    // Matched over the whole picture at once, fitted in the reference's shape, then matched
    // and fitted again within what the first fit leaves.
    std::vector<Pair> pairs = matchStars(stars, m, m.norm, cat, 4 * scale, byReference);
    const Shape shape{reference.order, reference.radial};
    for (int round = 0; round < 2; ++round) {
        LensModel next = m;
        if (!fitShape(pairs, shape, &next)) {
            SkyCalibration cal;
            cal.why = "too few catalogue stars matched (" + std::to_string(pairs.size()) + ")";
            return cal;
        }
        m = next;
        const double tolerance = std::clamp(3 * rmsMiss(m, pairs), 2.5 * scale, 4 * scale);
        pairs = matchStars(stars, m, m.norm, cat, tolerance, byModel);
    }
    LensModel last = m;
    if (fitShape(pairs, shape, &last)) m = last;
    const double tolerance = std::clamp(3 * rmsMiss(m, pairs), 2.5 * scale, 4 * scale);
    const double chance = chanceMatches(stars, m, cat, tolerance);
    const int least = std::max(kLeastStarsMatched, static_cast<int>(std::ceil(4 * chance)));
    return finished(m, pairs, width, height, scale, least);
}
