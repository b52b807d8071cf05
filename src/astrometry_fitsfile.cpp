// FITS units: headers of 80-byte cards in blocks of 2880 bytes, each followed by its data.
#include "astrometry_fitsfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Walks a file from header to header, jumping over the data between them, and keeps only the card
// texts and the place and size of each data part. The lookups then work on those units in memory,
// and readFitsBytes opens the file again by its path to fetch a range of bytes. A unit's cards
// must be complete before dataBytesOf runs, because the size it computes from them decides where
// the next header is looked for.
constexpr int kBlock = 2880;
constexpr int kCard = 80;

std::string trimmed(const std::string& s) {
    const size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

// The value of a card: a quoted text without its quotes, or what stands before the comment.
std::string cardValue(const std::string& card) {
    // Skips the eight keyword characters and the "= ". A quote opens a text only when nothing but
    // blanks stands before it, so an apostrophe in a number's comment does not count, and a slash
    // inside the quotes stays in the value.
    std::string v = card.substr(10);
    const size_t q = v.find('\'');
    if (q != std::string::npos && trimmed(v.substr(0, q)).empty()) {
        const size_t end = v.find('\'', q + 1);
        return trimmed(v.substr(q + 1, end == std::string::npos ? std::string::npos : end - q - 1));
    }
    return trimmed(v.substr(0, v.find('/')));
}

// Multiplies the bytes of an element by every axis length, then adds PCOUNT. BITPIX is negative
// for floating point, hence the abs: -32 gives 4 bytes. With BITPIX 8, axes of 24 and 1000 and no
// PCOUNT the result is 24000.
std::int64_t dataBytesOf(const FitsUnit& u) {
    const int bitpix = std::abs(static_cast<int>(fitsCardNumber(u, "BITPIX", 8)));
    const int naxis = static_cast<int>(fitsCardNumber(u, "NAXIS", 0));
    if (naxis <= 0) return 0;
    std::int64_t bytes = bitpix / 8;
    for (int i = 1; i <= naxis; ++i)
        bytes *= static_cast<std::int64_t>(fitsCardNumber(u, "NAXIS" + std::to_string(i), 0));
    return bytes + static_cast<std::int64_t>(fitsCardNumber(u, "PCOUNT", 0));
}

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

}  // namespace

std::vector<FitsUnit> readFitsUnits(const std::string& path, std::string* error) {
    std::vector<FitsUnit> units;
    std::unique_ptr<FILE, FileCloser> file(fopen(path.c_str(), "rb"));
    if (!file) {
        *error = path + ": " + strerror(errno);
        return units;
    }
    std::int64_t at = 0;
    char block[kBlock];
    while (fseeko(file.get(), at, SEEK_SET) == 0 &&
           fread(block, 1, kBlock, file.get()) == static_cast<size_t>(kBlock)) {
        FitsUnit unit;
        bool ended = false;
        for (;;) {
            // Counted for each header block read, so that after the block with END it is the
            // offset of the data.
            at += kBlock;
            for (int c = 0; c < kBlock / kCard && !ended; ++c) {
                const std::string card(block + c * kCard, kCard);
                const std::string key = trimmed(card.substr(0, 8));
                if (key == "END") ended = true;
                if (card.compare(8, 2, "= ") == 0) unit.cards[key] = cardValue(card);
            }
            if (ended || fread(block, 1, kBlock, file.get()) != static_cast<size_t>(kBlock)) break;
        }
        // Only the first unit must have SIMPLE, as extensions start with another keyword. A header
        // that breaks off before END stops the walk but keeps the units already found.
        if (!ended || (units.empty() && unit.cards.count("SIMPLE") == 0)) break;
        unit.dataOffset = at;
        unit.dataBytes = dataBytesOf(unit);
        // Rounds up to whole blocks: 24000 bytes take 9 of them, 25920 bytes.
        at += (unit.dataBytes + kBlock - 1) / kBlock * kBlock;
        units.push_back(unit);
    }
    if (units.empty()) *error = path + ": not a FITS file";
    return units;
}

std::string fitsCard(const FitsUnit& unit, const std::string& key) {
    const auto it = unit.cards.find(key);
    return it == unit.cards.end() ? "" : it->second;
}

double fitsCardNumber(const FitsUnit& unit, const std::string& key, double fallback) {
    const std::string text = fitsCard(unit, key);
    if (text.empty()) return fallback;
    char* end = nullptr;
    const double v = strtod(text.c_str(), &end);
    return end == text.c_str() ? fallback : v;
}

// The first match wins. The pointer leads into `units`, so it holds only while that vector lives
// unchanged.
const FitsUnit* findFitsUnit(const std::vector<FitsUnit>& units, const std::string& name) {
    for (const FitsUnit& u : units)
        if (fitsCard(u, "EXTNAME") == name || fitsCard(u, "TTYPE1") == name) return &u;
    return nullptr;
}

bool readFitsBytes(const std::string& path, std::int64_t offset, std::int64_t bytes,
                   std::vector<unsigned char>* into) {
    std::unique_ptr<FILE, FileCloser> file(fopen(path.c_str(), "rb"));
    into->resize(static_cast<size_t>(bytes));
    return file && fseeko(file.get(), offset, SEEK_SET) == 0 &&
           fread(into->data(), 1, into->size(), file.get()) == into->size();
}
