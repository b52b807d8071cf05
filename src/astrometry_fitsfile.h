// The header-and-data units of a FITS file as the sky calibration reads them: the index files'
// star tables, the solver's world-coordinate header, the sky images of capture blocks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct FitsUnit {
    std::map<std::string, std::string> cards;  // keyword -> value text, quotes removed
    std::int64_t dataOffset = 0;               // bytes from the start of the file
    std::int64_t dataBytes = 0;                // without the padding to 2880 bytes
};

// Every unit of the file, in order. Example: readFitsUnits("index-tycho2-10.fits", &error)
// gives 14 units, the star table's rows in unit 11. Empty, with the reason in *error, when the
// file cannot be read or is no FITS file.
std::vector<FitsUnit> readFitsUnits(const std::string& path, std::string* error);

// A card's value as text ("" when missing) or as a number (`fallback` when missing or no number).
std::string fitsCard(const FitsUnit& unit, const std::string& key);
double fitsCardNumber(const FitsUnit& unit, const std::string& key, double fallback);

// The unit whose EXTNAME or first column title (TTYPE1) is `name`; null when none is.
const FitsUnit* findFitsUnit(const std::vector<FitsUnit>& units, const std::string& name);

// `bytes` bytes of the file from `offset`; false when it is shorter.
bool readFitsBytes(const std::string& path, std::int64_t offset, std::int64_t bytes,
                   std::vector<unsigned char>* into);
