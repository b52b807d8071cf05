// quality_match: what a detector found in a night, against the night's truth.
//
//   quality_match [--case <night> <detector> <truth.csv> <meteors.csv | ->]...
//
// For each case (a night run by a detector; "-" for a detector that could not run): the meteors
// of the truth, found and missed (with why), the reported meteors that are none (with what the
// truth has there), meteors split into several, the hours recorded; then each detector's sums
// over the nights against the targets.
//
// A truth meteor is found by a reported one (a row of meteors.csv) of the same recording whose
// frames overlap its frames and whose first and last positions lie along its track: within
// kAcross pixels of the line it follows, and no further beyond its ends than a few frames of its
// motion (a faint head or tail followed further than the truth has it is no fault). Two
// reported meteors that find one truth meteor split it.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "sky_truth.h"

namespace {

using skygen::TruthRow;
const auto line = skygen::formatText;

constexpr double kAcross = 12;    // pixels off the track
constexpr int kBeyondFrames = 5;  // frames of motion beyond the ends
constexpr double kBeyondPixels = 15;
constexpr double kNear = 15;  // pixels from a distractor that make it the culprit

struct Reported {
    std::string number, recording;  // recording: the file name without its directory
    int first = 0, last = 0;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The rows of meteors.csv: number, path, first and last frame, ..., first and last position.
bool readReported(const std::string& path, std::vector<Reported>* out, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = path + ": cannot be read";
        return false;
    }
    std::string line;
    std::getline(in, line);  // the titles
    for (int n = 2; std::getline(in, line); ++n) {
        if (line.empty()) continue;
        const std::vector<std::string> f = skygen::splitCsvLine(line);
        if (f.size() < 14) {
            *error = path + ": line " + std::to_string(n) + " is not a meteor row";
            return false;
        }
        Reported r;
        r.number = f[0];
        r.recording = baseName(f[1]);
        r.first = std::atoi(f[2].c_str());
        r.last = std::atoi(f[3].c_str());
        r.x0 = std::atof(f[10].c_str());
        r.y0 = std::atof(f[11].c_str());
        r.x1 = std::atof(f[12].c_str());
        r.y1 = std::atof(f[13].c_str());
        out->push_back(r);
    }
    return true;
}

bool overlaps(int a0, int a1, int b0, int b1) { return a0 <= b1 && b0 <= a1; }

// Whether (x, y) lies along the meteor's track: near its line, not far beyond its ends.
bool alongTrack(const TruthRow& t, double x, double y) {
    const double dx = t.x1 - t.x0, dy = t.y1 - t.y0, length = std::hypot(dx, dy);
    const int frames = std::max(1, t.lastFrame - t.firstFrame);
    const double beyond = kBeyondFrames * length / frames + kBeyondPixels;
    if (length < 1e-9) return std::hypot(x - t.x0, y - t.y0) <= beyond;
    const double along = ((x - t.x0) * dx + (y - t.y0) * dy) / length;
    const double across = std::fabs((x - t.x0) * dy - (y - t.y0) * dx) / length;
    return across <= kAcross && along >= -beyond && along <= length + beyond;
}

bool finds(const Reported& r, const TruthRow& t) {
    return r.recording == t.recording && overlaps(r.first, r.last, t.firstFrame, t.lastFrame) &&
           alongTrack(t, r.x0, r.y0) && alongTrack(t, r.x1, r.y1);
}

// Where a distractor is in frame k (interpolated between its first and last place).
void placeAt(const TruthRow& d, int k, double* x, double* y) {
    const int span = std::max(1, d.lastFrame - d.firstFrame);
    const double f = std::clamp(static_cast<double>(k - d.firstFrame) / span, 0.0, 1.0);
    *x = d.x0 + f * (d.x1 - d.x0);
    *y = d.y0 + f * (d.y1 - d.y0);
}

// What the truth has where a reported meteor that is none was: the nearest distractor of its
// frames, else a meteor it lies beside, else what covers the frame, else nothing known.
std::string culprit(const Reported& r, const std::vector<TruthRow>& truth) {
    std::string best;
    double nearest = kNear;
    for (const TruthRow& d : truth) {
        if (d.recording != r.recording || d.kind == "recording" || d.kind == "meteor" ||
            std::isnan(d.x0) || !overlaps(r.first, r.last, d.firstFrame, d.lastFrame))
            continue;
        double ax, ay, bx, by;
        placeAt(d, r.first, &ax, &ay);
        placeAt(d, r.last, &bx, &by);
        const double distance =
            std::min(std::hypot(r.x0 - ax, r.y0 - ay), std::hypot(r.x1 - bx, r.y1 - by));
        if (distance <= nearest) {
            nearest = distance;
            best = d.kind;
        }
    }
    if (!best.empty()) return best;
    for (const TruthRow& t : truth)
        if (t.kind == "meteor" && t.recording == r.recording &&
            overlaps(r.first, r.last, t.firstFrame - 10, t.lastFrame + 10))
            return "beside a meteor of frames " + std::to_string(t.firstFrame) + "-" +
                   std::to_string(t.lastFrame) + ", off its track";
    for (const TruthRow& d : truth)
        if (d.recording == r.recording && (d.kind == "cloud" || d.kind == "twilight") &&
            overlaps(r.first, r.last, d.firstFrame, d.lastFrame))
            return d.kind + " (nothing else there)";
    return "nothing in the truth there";
}

bool isStationary(const std::string& kind) {
    return kind == "aircraft" || kind == "satellite" || kind == "star" || kind == "hot sample";
}

struct Sums {
    int nights = 0, meteors = 0, bright = 0, found = 0, brightFound = 0, falses = 0, forbidden = 0,
        splits = 0;
    double hours = 0;
    int realMeteors = 0, realFound = 0;
    bool ran = true;
};

std::string formatMagnitude(double m) {
    char text[32];
    std::snprintf(text, sizeof text, "%+.1f", m);
    return text;
}

struct Report {
    std::string row;                   // the case's line of the table
    std::vector<std::string> details;  // its misses, splits and false meteors
};

Report measure(const std::string& night, const std::string& detector, const std::string& truthPath,
               const std::string& meteorsPath, std::map<std::string, Sums>* sums) {
    Report report;
    std::vector<TruthRow> truth;
    std::string error;
    if (!skygen::readTruth(truthPath, &truth, &error)) {
        report.row = line("%-22s %-9s %s", night.c_str(), detector.c_str(), error.c_str());
        return report;
    }
    Sums& s = (*sums)[detector];
    double seconds = 0;
    for (const TruthRow& t : truth)
        if (t.kind == "recording") seconds += t.seconds;
    if (meteorsPath == "-") {
        report.row = line("%-22s %-9s %7.4f  (the run failed)", night.c_str(), detector.c_str(),
                          seconds / 3600);
        s.ran = false;
        return report;
    }
    std::vector<Reported> reported;
    if (!readReported(meteorsPath, &reported, &error)) {
        report.row = line("%-22s %-9s %s", night.c_str(), detector.c_str(), error.c_str());
        s.ran = false;
        return report;
    }
    std::vector<std::string>& details = report.details;
    std::vector<bool> used(reported.size(), false);
    int meteors = 0, bright = 0, found = 0, brightFound = 0, splits = 0;
    for (const TruthRow& t : truth) {
        if (t.kind != "meteor") continue;
        ++meteors;
        const bool isBright = t.magnitude < 3;
        bright += isBright;
        std::vector<std::string> by;
        std::string inFrames;  // the reported meteors of its frames that it is not
        for (size_t i = 0; i < reported.size(); ++i) {
            const Reported& r = reported[i];
            if (r.recording == t.recording &&
                overlaps(r.first, r.last, t.firstFrame, t.lastFrame) && !finds(r, t))
                inFrames += line(" %s (frames %d-%d from (%.0f, %.0f) to (%.0f, %.0f))",
                                 r.number.c_str(), r.first, r.last, r.x0, r.y0, r.x1, r.y1);
            if (finds(r, t)) {
                used[i] = true;
                by.push_back(r.number);
            }
        }
        const std::string what = t.recording + " frames " + std::to_string(t.firstFrame) + "-" +
                                 std::to_string(t.lastFrame) + " magnitude " +
                                 formatMagnitude(t.magnitude);
        if (by.empty()) {
            details.push_back("  missed " + what +
                              (inFrames.empty()
                                   ? ": nothing reported in its frames"
                                   : ": reported in its frames off its track:" + inFrames));
            continue;
        }
        ++found;
        brightFound += isBright;
        if (by.size() > 1) {
            ++splits;
            std::string numbers;
            for (const std::string& n : by) numbers += " " + n;
            details.push_back("  split  " + what + " into meteors" + numbers);
        }
    }
    int falses = 0, forbidden = 0;
    for (size_t i = 0; i < reported.size(); ++i) {
        if (used[i]) continue;
        const Reported& r = reported[i];
        const std::string why = culprit(r, truth);
        ++falses;
        forbidden += isStationary(why);
        char where[160];
        std::snprintf(where, sizeof where, "%s frames %d-%d from (%.0f, %.0f) to (%.0f, %.0f)",
                      r.recording.c_str(), r.first, r.last, r.x0, r.y0, r.x1, r.y1);
        details.push_back("  false  meteor " + r.number + " " + where + ": " + why);
    }
    const double hours = seconds / 3600;
    report.row = line("%-22s %-9s %7.4f %7d %6d %6d/%-3d %6d %6d %8.1f %5d", night.c_str(),
                      detector.c_str(), hours, meteors, found, brightFound, bright, meteors - found,
                      falses, hours > 0 ? falses / hours : 0.0, splits);
    ++s.nights;
    s.meteors += meteors;
    s.bright += bright;
    s.found += found;
    s.brightFound += brightFound;
    s.falses += falses;
    s.forbidden += forbidden;
    s.splits += splits;
    s.hours += hours;
    if (night.rfind("realsky", 0) == 0) {
        s.realMeteors += meteors;
        s.realFound += found;
    }
    return report;
}

const char* verdict(bool met) { return met ? "met" : "NOT met"; }

void targets(const std::map<std::string, Sums>& sums) {
    std::printf("\nTargets, over all nights measured:\n");
    for (const auto& [detector, s] : sums) {
        if (s.nights == 0) {
            std::printf("  %-9s not measured\n", detector.c_str());
            continue;
        }
        const double share = s.bright ? 100.0 * s.brightFound / s.bright : 100.0;
        const double perHour = s.hours > 0 ? s.falses / s.hours : 0;
        std::printf("  %-9s %5.1f %% of %d meteors brighter than +3 found (>= 95 %%): %s\n",
                    detector.c_str(), share, s.bright, verdict(share >= 95));
        std::printf("  %-9s %d aircraft, satellites, stars or hot samples as meteors (0): %s\n",
                    detector.c_str(), s.forbidden, verdict(s.forbidden == 0));
        std::printf("  %-9s %d false meteors in %.4f hours, %.1f an hour (<= 1): %s\n",
                    detector.c_str(), s.falses, s.hours, perHour, verdict(perHour <= 1));
        std::printf("  %-9s %d meteors split (0): %s\n", detector.c_str(), s.splits,
                    verdict(s.splits == 0));
        std::printf(
            "  %-9s %d of %d meteors of the real night (all its variants) found (all): %s\n",
            detector.c_str(), s.realFound, s.realMeteors, verdict(s.realFound == s.realMeteors));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("%-22s %-9s %7s %7s %6s %10s %6s %6s %8s %5s\n", "night", "detector", "hours",
                "meteors", "found", "mag<3", "missed", "false", "false/h", "split");
    std::map<std::string, Sums> sums;
    std::vector<std::pair<std::string, Report>> reports;
    for (int i = 1; i < argc; i += 5) {
        if (std::string(argv[i]) != "--case" || i + 4 >= argc) {
            std::fprintf(stderr,
                         "usage: quality_match [--case <night> <detector> <truth.csv> "
                         "<meteors.csv | ->]...\n");
            return 1;
        }
        reports.push_back({std::string(argv[i + 1]) + " " + argv[i + 2],
                           measure(argv[i + 1], argv[i + 2], argv[i + 3], argv[i + 4], &sums)});
    }
    for (const auto& [name, report] : reports) std::printf("%s\n", report.row.c_str());
    targets(sums);
    for (const auto& [name, report] : reports) {
        if (report.details.empty()) continue;
        std::printf("\n%s:\n", name.c_str());
        for (const std::string& d : report.details) std::printf("%s\n", d.c_str());
    }
    return 0;
}
