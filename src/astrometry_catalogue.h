// The catalogue stars of the sky calibration: Tycho-2 stars with their V magnitudes, read from
// the astrometry.net index files of Debian's astrometry-data-tycho2 packages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "astrometry_sphere.h"

struct CatalogueStar {
    sky::Vec3 direction;  // J2000 unit vector
    float magnitude = 0;  // Tycho V
};

// The stars of an index file that are read only as they are asked for (below).
struct StarSource;

struct Catalogue {
    std::string file;  // the index file the stars came from
    // Brightest first by steps of magnitude: step k holds the stars from bands[k] up to
    // bands[k + 1] (none: the stars in any order).
    std::vector<CatalogueStar> stars;
    std::vector<std::uint32_t> bands;
    // Set when opened to be read as needed: `stars` is then empty, `bands` counts the whole
    // file's stars, and the stars come from here, brightest bands first.
    std::shared_ptr<StarSource> source;
};

// Where the index files lie: $METEOR_ASTROMETRY_INDEX when set, else /usr/share/astrometry.
std::string astrometryIndexDir();

// Whether `dir` holds any astrometry.net index file (by name, nothing read). Example: true for
// /usr/share/astrometry with astrometry-data-tycho2-10-19 installed.
bool indexFilesThere(const std::string& dir);

// The stars of the index file in `dir` that holds the most of them (the finest scale), in bands
// of a twentieth of a magnitude, brightest first.
// Example: loadCatalogue("/usr/share/astrometry", &c, &e) reads index-tycho2-10's 362950 stars.
// False, with the reason in *error, when the folder holds no readable index file.
bool loadCatalogue(const std::string& dir, Catalogue* catalogue, std::string* error);

// The same catalogue, read as it is asked for: only the magnitudes are read here, and the stars
// of a band when a search first reaches it (a wide field needs a few thousand of the brightest
// of 362950; a narrow one reaches further). The file stays mapped while the catalogue lives.
// Example: openCatalogue("/usr/share/astrometry", &c, &e); brightestNear(c, ...) then gives what
// it gives for loadCatalogue's. False, with the reason in *error, as loadCatalogue.
bool openCatalogue(const std::string& dir, Catalogue* catalogue, std::string* error);

// The stars within `radiusDeg` of `centre`, brightest first (equally bright ones in the
// catalogue's order), at most `count` of them. Only the bands down to the one where `count`
// stars are reached are looked at: a wide field's brightest thousand lie in the first
// hundredth of the catalogue. Safe to call from several threads at once on one catalogue.
std::vector<CatalogueStar> brightestNear(const Catalogue& catalogue, const sky::Vec3& centre,
                                         double radiusDeg, size_t count);
