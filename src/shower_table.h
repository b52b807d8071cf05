// The established meteor showers: where each radiant stands, how it drifts, when the shower is
// active and how fast its meteors enter the atmosphere.
#pragma once

#include <vector>

struct Shower {
    const char* code;  // the three-letter code of the IAU Meteor Data Center
    const char* name;
    double beginLongitude, peakLongitude, endLongitude;  // solar longitude (J2000), degrees
    double ra, dec;                                      // radiant at the peak, degrees
    double raDrift, decDrift;  // degrees of radiant motion per degree of solar longitude
    double speed;              // entry speed, km/s
};

// The table, in the order of the showers' peaks through the year.
const std::vector<Shower>& establishedShowers();

// The sun's ecliptic longitude, degrees 0 to below 360, at a Julian date (good to 0.01 degree
// this century). Example: the Perseids' peak on 2026-08-12 is at about 140.
double solarLongitude(double julianDate);

// Whether the shower is active at a solar longitude (its period may wrap through 360), and
// its radiant there.
bool showerActive(const Shower& shower, double longitude);
void radiantAt(const Shower& shower, double longitude, double* ra, double* dec);
