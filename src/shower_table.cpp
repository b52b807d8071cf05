// The showers, with radiants, drifts, periods and entry speeds as the International Meteor
// Organization's shower calendar gives them for the established showers of the IAU Meteor
// Data Center's list. The drift is the calendar's radiant motion per day, taken per degree of
// solar longitude (the sun moves about one degree a day).
#include "shower_table.h"

#include <cmath>

const std::vector<Shower>& establishedShowers() {
    static const std::vector<Shower> showers = {
        {"QUA", "Quadrantids", 276.0, 283.15, 292.0, 230.0, 49.0, 0.8, -0.2, 41},
        {"LYR", "April Lyrids", 24.0, 32.32, 40.0, 271.0, 34.0, 1.1, 0.0, 49},
        {"ETA", "eta Aquariids", 29.0, 45.5, 67.0, 338.0, -1.0, 0.9, 0.4, 66},
        {"ELY", "eta Lyrids", 43.0, 48.0, 53.0, 287.0, 44.0, 0.8, 0.0, 43},
        {"JBO", "June Bootids", 91.0, 95.7, 100.0, 224.0, 48.0, 0.0, 0.0, 18},
        {"CAP", "alpha Capricornids", 101.0, 127.0, 142.0, 307.0, -10.0, 0.9, 0.3, 23},
        {"SDA", "Southern delta Aquariids", 110.0, 127.0, 150.0, 340.0, -16.0, 0.8, 0.2, 41},
        {"PER", "Perseids", 115.0, 140.0, 151.0, 48.0, 58.0, 1.3, 0.25, 59},
        {"KCG", "kappa Cygnids", 130.0, 145.0, 152.0, 286.0, 59.0, 0.0, 0.0, 23},
        {"AUR", "alpha Aurigids", 155.0, 158.6, 163.0, 91.0, 39.0, 1.1, 0.0, 66},
        {"SPE", "September epsilon Perseids", 162.0, 166.7, 178.0, 48.0, 40.0, 1.1, 0.2, 64},
        {"DRA", "October Draconids", 192.0, 195.4, 197.0, 262.0, 54.0, 0.0, 0.0, 20},
        {"STA", "Southern Taurids", 167.0, 197.0, 238.0, 32.0, 9.0, 0.8, 0.3, 27},
        {"ORI", "Orionids", 189.0, 208.0, 225.0, 95.0, 16.0, 0.7, 0.1, 66},
        {"NTA", "Northern Taurids", 207.0, 230.0, 258.0, 58.0, 22.0, 0.8, 0.2, 29},
        {"LEO", "Leonids", 223.0, 235.27, 248.0, 152.0, 22.0, 0.7, -0.4, 71},
        {"AMO", "alpha Monocerotids", 232.0, 239.32, 243.0, 117.0, 1.0, 0.0, 0.0, 65},
        {"GEM", "Geminids", 252.0, 262.2, 268.0, 112.0, 33.0, 1.0, -0.1, 35},
        {"HYD", "sigma Hydrids", 251.0, 257.0, 268.0, 125.0, 2.0, 0.7, -0.2, 58},
        {"DLM", "December Leonis Minorids", 253.0, 268.0, 315.0, 161.0, 30.0, 1.0, -0.4, 64},
        {"URS", "Ursids", 265.0, 270.7, 274.0, 217.0, 76.0, 0.0, 0.0, 33},
    };
    return showers;
}

double solarLongitude(double julianDate) {
    const double n = julianDate - 2451545.0;
    const double meanLongitude = 280.460 + 0.9856474 * n;
    const double anomaly = (357.528 + 0.9856003 * n) * 3.14159265358979323846 / 180.0;
    double l =
        std::fmod(meanLongitude + 1.915 * std::sin(anomaly) + 0.020 * std::sin(2 * anomaly), 360.0);
    if (l < 0) l += 360.0;
    return l;
}

namespace {

// Degrees from a to b the short way round, -180 to 180.
double turn(double a, double b) { return std::remainder(b - a, 360.0); }

}  // namespace

bool showerActive(const Shower& s, double longitude) {
    const double span = std::fmod(s.endLongitude - s.beginLongitude + 360.0, 360.0);
    return std::fmod(longitude - s.beginLongitude + 360.0, 360.0) <= span;
}

void radiantAt(const Shower& s, double longitude, double* ra, double* dec) {
    const double days = turn(s.peakLongitude, longitude);
    *ra = std::fmod(s.ra + s.raDrift * days + 360.0, 360.0);
    *dec = s.dec + s.decDrift * days;
}
