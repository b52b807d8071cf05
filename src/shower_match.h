// Which shower a meteor belongs to: its track, extended backwards on the sky, passes close to
// an active radiant, and its angular speed suits the shower's entry speed at its distance from
// that radiant.
#pragma once

#include <string>

#include "astrometry_sphere.h"

struct SkyTrack {
    sky::Vec3 first, last;  // J2000 directions of the first and last detected positions
    double seconds = 0;     // between them
    double julianDate = 0;  // of the first
    // The elevation of the track's middle above the site's horizon, when the site is known.
    bool haveElevation = false;
    double elevationDeg = 0;
};

// The most off-track a radiant may lie, degrees.
constexpr double kRadiantTolerance = 3.0;

// The code of the shower (such as "PER"), or "sporadic". Example: a meteor on 2026-08-12 that
// moves 1.5 degrees in 0.16 s straight away from RA 48, Dec +58, 25 degrees from it, is "PER".
// A track without motion or without duration (a meteor of one frame) tells no direction or no
// speed and is "sporadic".
std::string showerOf(const SkyTrack& track);
