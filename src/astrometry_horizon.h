// Where a direction of the sky stands above a site's horizon at a moment: the J2000 direction
// carried to the equator of the date, turned by the sidereal time of the site's longitude.
#pragma once

#include <cstdint>

#include "astrometry_sphere.h"

// Seconds since 1970-01-01 UTC of a SER time stamp (100-ns ticks since 0001-01-01).
double unixSecondsOfTicks(std::int64_t ticks);
// Julian date of seconds since 1970-01-01 UTC.
double julianDateOf(double unixSeconds);

// Azimuth from north through east (0 to below 360) and elevation, degrees, without refraction.
// Example: Polaris from latitude 50 N has elevation about 50 and azimuth about 0 at any time.
void horizonOf(const sky::Vec3& j2000, double unixSeconds, double latitudeDeg, double longitudeDeg,
               double* azimuthDeg, double* elevationDeg);

// Where a camera fixed to the ground looks at `toSeconds` when it looked at `j2000` at
// `fromSeconds` (both since 1970 UTC): the sky turned about the pole of the date by the sidereal
// time between. Example: a direction on the equator an hour later is 15.04 degrees further east
// in right ascension.
sky::Vec3 turnedWithSky(const sky::Vec3& j2000, double fromSeconds, double toSeconds);
