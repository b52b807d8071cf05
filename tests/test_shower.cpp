// A meteor's shower from its sky track, and where a direction of the sky stands above a site:
// tracks built around published radiants and dates, and stars whose place is known.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "astrometry_horizon.h"
#include "shower_match.h"
#include "shower_table.h"

namespace {

double julianDate(int year, int month, int day, double hours) {
    // Days from 2000-01-01 12:00 UTC by the civil calendar (years 2000 to 2099).
    static const int before[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    int days = (year - 2000) * 365 + (year - 1997) / 4 + before[month - 1] + day - 1;
    if (month > 2 && year % 4 == 0) ++days;
    return 2451544.5 + days + hours / 24.0;
}

// A track that starts `fromRadiant` degrees from the radiant and moves `moved` degrees in
// `seconds`, straight away from it (negative: towards it), its great circle turned `offDeg`
// degrees about the start so that it misses the radiant.
SkyTrack trackFrom(double ra, double dec, double fromRadiant, double moved, double seconds,
                   double offDeg) {
    const sky::Vec3 radiant = sky::unitOf(ra, dec);
    const sky::ArcFrame f = sky::arcFrame(radiant);
    const sky::Vec3 start = sky::fromArc(f, 0, -fromRadiant);  // south of the radiant
    const sky::ArcFrame at = sky::arcFrame(start);
    const double a = offDeg * sky::kDeg;
    // Away from a radiant to the north is southwards; the turn swings the motion east.
    const sky::Vec3 end = sky::fromArc(at, moved * std::sin(a), -moved * std::cos(a));
    SkyTrack t;
    t.first = start;
    t.last = end;
    t.seconds = seconds;
    return t;
}

TEST(Shower_Match, RadiantDirectionSpeedAndDateDecide) {
    const double perseids = julianDate(2026, 8, 12, 23), geminids = julianDate(2026, 12, 14, 1);
    const double march = julianDate(2026, 3, 15, 23);
    struct Case {
        const char* what;
        double ra, dec, jd, fromRadiant, moved, seconds, offDeg;
        const char* shower;
    } cases[] = {
        {"Perseid at 25 degrees, 10 deg/s", 48.3, 58.0, perseids, 25, 1.2, 0.12, 0, "PER"},
        {"towards the radiant", 48.3, 58.0, perseids, 25, -1.2, 0.12, 0, "sporadic"},
        {"its circle 2 degrees off", 48.3, 58.0, perseids, 25, 1.2, 0.12, 4.6, "PER"},
        {"its circle 6 degrees off", 48.3, 58.0, perseids, 25, 1.2, 0.12, 14, "sporadic"},
        {"the same in March", 48.3, 58.0, march, 25, 1.2, 0.12, 0, "sporadic"},
        {"far too slow: 0.6 deg/s", 48.3, 58.0, perseids, 25, 1.2, 2.0, 0, "sporadic"},
        {"far too fast: 60 deg/s", 48.3, 58.0, perseids, 25, 1.2, 0.02, 0, "sporadic"},
        {"one frame: no duration", 48.3, 58.0, perseids, 25, 1.2, 0.0, 0, "sporadic"},
        {"Geminid at 40 degrees", 112.0, 32.5, geminids, 40, 1.0, 0.12, 0, "GEM"},
        {"a Perseid's path in December", 48.3, 58.0, geminids, 25, 1.2, 0.12, 0, "sporadic"},
    };
    for (const Case& c : cases) {
        SkyTrack t = trackFrom(c.ra, c.dec, c.fromRadiant, c.moved, c.seconds, c.offDeg);
        t.julianDate = c.jd;
        EXPECT_EQ(showerOf(t), c.shower) << c.what;
    }
}

TEST(Shower_Table, EachShowerIsWhollyItselfAtItsPeak) {
    std::set<std::string> codes;
    for (const Shower& s : establishedShowers()) {
        SCOPED_TRACE(s.code);
        EXPECT_TRUE(codes.insert(s.code).second);
        EXPECT_TRUE(showerActive(s, s.peakLongitude));
        EXPECT_LT(std::fmod(s.endLongitude - s.beginLongitude + 360.0, 360.0),
                  80.0);  // the Southern Taurids: 71
        EXPECT_GE(s.speed, 11.0);
        EXPECT_LE(s.speed, 72.0);
        EXPECT_LE(std::fabs(s.raDrift), 1.5);
        EXPECT_LE(std::fabs(s.decDrift), 0.6);
        // A meteor 30 degrees from the radiant at the peak, straight away from it, at a speed
        // the shower's entry speed gives at about 240 km, is that shower and no other.
        double ra, dec;
        radiantAt(s, s.peakLongitude, &ra, &dec);
        const double seconds = 0.2;
        const double moved = seconds * s.speed * std::sin(30 * sky::kDeg) / sky::kDeg / 240.0;
        SkyTrack t = trackFrom(ra, dec, 30, moved, seconds, 0);
        t.julianDate = 2461000.5;  // 2025-12-07, then nearer the peak
        for (int step = 0; step < 4; ++step)
            t.julianDate +=
                std::remainder(s.peakLongitude - solarLongitude(t.julianDate), 360.0) / 0.9856;
        EXPECT_NEAR(std::remainder(solarLongitude(t.julianDate) - s.peakLongitude, 360.0), 0, 0.1);
        EXPECT_EQ(showerOf(t), s.code);
    }
    // The sun's longitude at known peaks: the Perseids on 2026-08-12/13, the Geminids on
    // 2026-12-14, the Quadrantids on 2027-01-03/04.
    EXPECT_NEAR(solarLongitude(julianDate(2026, 8, 12, 24)), 140.0, 0.3);
    EXPECT_NEAR(solarLongitude(julianDate(2026, 12, 14, 12)), 262.2, 0.3);
    EXPECT_NEAR(solarLongitude(julianDate(2027, 1, 3, 24)), 283.2, 0.3);
}

TEST(Shower_Match, ElevationNarrowsTheSpeedsThatFit) {
    // 5 deg/s at 25 degrees from the Perseids' radiant: a Perseid overhead (80 to 120 km away)
    // moves faster, one at 10 degrees elevation (390 to 560 km away) as fast.
    SkyTrack t = trackFrom(48.3, 58.0, 25, 0.6, 0.12, 0);
    t.julianDate = julianDate(2026, 8, 12, 23);
    EXPECT_EQ(showerOf(t), "PER");
    t.haveElevation = true;
    t.elevationDeg = 90;
    EXPECT_EQ(showerOf(t), "sporadic");
    t.elevationDeg = 10;
    EXPECT_EQ(showerOf(t), "PER");
}

TEST(Astrometry_Horizon, KnownStarsStandWhereTheyShould) {
    // Polaris, 0.74 degrees from the pole, from 50 degrees north at any hour.
    for (double hours : {0.0, 6.0, 13.0}) {
        double az, el;
        horizonOf(sky::unitOf(37.95, 89.26), (julianDate(2026, 8, 12, hours) - 2440587.5) * 86400,
                  50.0, 10.0, &az, &el);
        EXPECT_NEAR(el, 50.0, 0.8) << hours;
        EXPECT_LT(std::min(az, 360.0 - az), 1.3) << hours;
    }
    // At 2000-01-01 12:00 UTC the mean sidereal time at Greenwich was 280.46 degrees: the
    // direction of that right ascension plus the longitude, at the latitude's declination,
    // stands overhead; 30 degrees further south it stands 60 degrees up in the south.
    const double noon2000 = 946728000.0;
    double az, el;
    horizonOf(sky::unitOf(290.46, 45.0), noon2000, 45.0, 10.0, &az, &el);
    EXPECT_GT(el, 89.95);
    horizonOf(sky::unitOf(290.46, 15.0), noon2000, 45.0, 10.0, &az, &el);
    EXPECT_NEAR(el, 60.0, 0.02);
    EXPECT_NEAR(az, 180.0, 0.05);
    EXPECT_DOUBLE_EQ(unixSecondsOfTicks(630822816000000000LL), 946684800.0);  // 2000-01-01
}

TEST(Astrometry_Horizon, TheSkyTurnedUnderAFixedCameraKeepsItsPlaceAboveTheHorizon) {
    // Where the camera saw a direction, it sees the turned direction later: the same azimuth
    // and elevation, here and at other sites (the pole of the date, not of J2000).
    const double at = (julianDate(2026, 12, 14, 21.5) - 2440587.5) * 86400;
    for (const double hours : {0.25, 3.0, -5.0}) {
        for (const sky::Vec3& v :
             {sky::unitOf(112.0, 33.0), sky::unitOf(250.0, -20.0), sky::unitOf(10.0, 80.0)}) {
            const sky::Vec3 turned = turnedWithSky(v, at, at + hours * 3600);
            for (const double latitude : {51.5, -33.9}) {
                double az0, el0, az1, el1;
                horizonOf(v, at, latitude, -0.1, &az0, &el0);
                horizonOf(turned, at + hours * 3600, latitude, -0.1, &az1, &el1);
                EXPECT_NEAR(el1, el0, 1e-4) << hours << " h, latitude " << latitude;
                EXPECT_NEAR(std::remainder(az1 - az0, 360.0) * std::cos(el0 * sky::kDeg), 0, 1e-4)
                    << hours << " h, latitude " << latitude;
            }
        }
    }
    // An hour of sidereal time: 15.04 degrees of right ascension on the equator, which moves
    // by a few hundredths of a degree in declination too as the pole of the date lies 9
    // minutes of arc from J2000's, towards right ascension 0.
    double ra, dec;
    sky::raDecOf(turnedWithSky(sky::unitOf(100.0, 0.0), at, at + 3600), &ra, &dec);
    EXPECT_NEAR(ra, 115.04, 0.02);
    const double poleOffset = 0.145;  // degrees, in 2026
    EXPECT_NEAR(dec, poleOffset * (std::cos(100 * sky::kDeg) - std::cos(115.04 * sky::kDeg)),
                0.003);
}

}  // namespace
