// An index file holds its stars as a k-d tree: unit vectors quantised to 32-bit integers over
// the tree's range (written in the machine's byte order, which the file name says is little
// endian), and a table of magnitudes (standard FITS, big endian) in the same order.
#include "astrometry_catalogue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "astrometry_fitsfile.h"

namespace {

std::uint32_t littleU32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
double littleDouble(const unsigned char* p) {
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = bits << 8 | p[i];
    double v;
    memcpy(&v, &bits, sizeof v);
    return v;
}
float bigFloat(const unsigned char* p) {
    const std::uint32_t bits = static_cast<std::uint32_t>(p[0]) << 24 |
                               static_cast<std::uint32_t>(p[1]) << 16 |
                               static_cast<std::uint32_t>(p[2]) << 8 | p[3];
    float v;
    memcpy(&v, &bits, sizeof v);
    return v;
}

std::vector<std::string> indexFiles(const std::string& dir) {
    std::vector<std::string> files;
    DIR* d = opendir(dir.c_str());
    if (!d) return files;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.rfind("index-", 0) == 0 && name.size() > 5 &&
            name.compare(name.size() - 5, 5, ".fits") == 0)
            files.push_back(dir + "/" + name);
    }
    closedir(d);
    std::sort(files.begin(), files.end());
    return files;
}

// A file's bytes seen through a read-only mapping: the stars are read once, straight from the
// page cache, without a copy of their 6 MB that would be written only to be read once.
class MappedFile {
  public:
    explicit MappedFile(const std::string& path) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd < 0) return;
        if (fstat(fd, &st) == 0 && st.st_size > 0) {
            void* at =
                mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (at != MAP_FAILED)
                bytes_ = static_cast<const unsigned char*>(at), size_ = st.st_size;
        }
        close(fd);
    }
    ~MappedFile() {
        if (bytes_) munmap(const_cast<unsigned char*>(bytes_), static_cast<size_t>(size_));
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    // The `count` bytes from `offset`, nullptr when the file is shorter.
    const unsigned char* at(std::int64_t offset, std::int64_t count) const {
        return bytes_ && offset >= 0 && count >= 0 && offset + count <= size_ ? bytes_ + offset
                                                                              : nullptr;
    }

  private:
    const unsigned char* bytes_ = nullptr;
    std::int64_t size_ = 0;
};

// The band of a magnitude: twentieths from -2 to 18 (Tycho-2 reaches about 13; a missing or
// unreadable magnitude goes last).
constexpr int kBands = 400;
int bandOf(float magnitude) {
    if (!(magnitude < 18.0f)) return kBands - 1;
    if (magnitude < -2.0f) return 0;
    return std::min(kBands - 1, static_cast<int>((magnitude + 2.0f) * 20.0f));
}

// What a search first reads of a catalogue opened lazily, and at least how much more each
// further read takes (twice what was read before), so that a field reaching far into the faint
// bands costs a few passes over the magnitudes, not one for each band.
constexpr size_t kFirstRead = 8192;

}  // namespace

// An index file's star tree and magnitudes, mapped; the stars of bands [0, decoded) are read.
struct StarSource {
    explicit StarSource(const std::string& path) : file(path) {}
    MappedFile file;
    const unsigned char* data = nullptr;  // 3 quantised coordinates a star
    const unsigned char* mags = nullptr;  // null: every star of magnitude 10
    std::int64_t count = 0;
    double low[3] = {0, 0, 0}, scale = 0;
    std::mutex busy;  // over `stars` and `decoded`
    std::vector<CatalogueStar> stars;
    size_t decoded = 0;

    float magnitudeOf(std::int64_t i) const { return mags ? bigFloat(mags + 4 * i) : 10.0f; }
    CatalogueStar starOf(std::int64_t i) const {
        const unsigned char* p = data + 12 * i;
        const sky::Vec3 v{low[0] + littleU32(p) / scale, low[1] + littleU32(p + 4) / scale,
                          low[2] + littleU32(p + 8) / scale};
        return {sky::normalised(v), magnitudeOf(i)};
    }
    // The stars of bands [from, to), each written once, in its band's place of `into` (which
    // holds at least bands[to] stars), in the file's order within a band.
    void readBands(const std::vector<std::uint32_t>& bands, size_t from, size_t to,
                   std::vector<CatalogueStar>& into) const {
        if (from >= to) return;
        std::vector<std::uint32_t> next(bands.begin(), bands.end() - 1);
        for (std::int64_t i = 0; i < count; ++i) {
            const auto band = static_cast<size_t>(bandOf(magnitudeOf(i)));
            if (band >= from && band < to) into[next[band]++] = starOf(i);
        }
    }
    // Read on so that band b is read too.
    void readThrough(const std::vector<std::uint32_t>& bands, size_t b) {
        const size_t total = bands.back();
        const size_t target =
            std::min(total, std::max({static_cast<size_t>(bands[b + 1]),
                                      2 * static_cast<size_t>(bands[decoded]), kFirstRead}));
        size_t end = b + 1;
        while (end < bands.size() - 1 && bands[end] < target) ++end;
        stars.resize(bands[end]);
        readBands(bands, decoded, end, stars);
        decoded = end;
    }
};

namespace {

// The index file's star tree mapped and its stars counted by band into catalogue->bands; null
// when it holds no star tree this reader understands.
std::shared_ptr<StarSource> openIndexStars(const std::string& path, Catalogue* catalogue) {
    std::string error;
    const std::vector<FitsUnit> units = readFitsUnits(path, &error);
    const FitsUnit* header = findFitsUnit(units, "kdtree_header_stars");
    const FitsUnit* range = findFitsUnit(units, "kdtree_range_stars");
    const FitsUnit* data = findFitsUnit(units, "kdtree_data_stars");
    const FitsUnit* mags = findFitsUnit(units, "MAG_VT");
    if (!header || !range || !data || fitsCard(*header, "KDT_DATA") != "u32" ||
        fitsCardNumber(*header, "KDT_NDIM", 0) != 3)
        return nullptr;
    const auto count = static_cast<std::int64_t>(fitsCardNumber(*header, "KDT_NDAT", 0));
    auto source = std::make_shared<StarSource>(path);
    const MappedFile& file = source->file;
    const unsigned char* r = range->dataBytes >= 56 ? file.at(range->dataOffset, 56) : nullptr;
    source->data = data->dataBytes >= count * 12 ? file.at(data->dataOffset, count * 12) : nullptr;
    if (count <= 0 || count > UINT32_MAX || !r || !source->data) return nullptr;
    source->mags =
        mags && mags->dataBytes >= count * 4 ? file.at(mags->dataOffset, count * 4) : nullptr;
    source->count = count;
    source->scale = littleDouble(r + 48);
    for (int k = 0; k < 3; ++k) source->low[k] = littleDouble(r + 8 * k);
    if (!(source->scale > 0)) return nullptr;
    std::vector<std::uint32_t>& bands = catalogue->bands;
    bands.assign(kBands + 1, 0);
    for (std::int64_t i = 0; i < count; ++i)
        ++bands[static_cast<size_t>(bandOf(source->magnitudeOf(i))) + 1];
    for (size_t b = 1; b < bands.size(); ++b) bands[b] += bands[b - 1];
    return source;
}

// The index file in `dir` that holds the most stars (the finest scale), opened into
// `catalogue` (its stars all read unless `lazily`).
bool openFinest(const std::string& dir, bool lazily, Catalogue* catalogue, std::string* error) {
    // The finest scale holds the most stars; its header says so before any star is read.
    std::string best;
    double most = 0;
    for (const std::string& file : indexFiles(dir)) {
        std::string e;
        const std::vector<FitsUnit> units = readFitsUnits(file, &e);
        if (units.empty()) continue;
        const double n = fitsCardNumber(units[0], "NSTARS", 0);
        if (n > most) most = n, best = file;
    }
    *catalogue = Catalogue{};
    std::shared_ptr<StarSource> source = best.empty() ? nullptr : openIndexStars(best, catalogue);
    if (!source) {
        catalogue->bands.clear();
        *error = "no astrometry.net index file with stars in " + dir;
        return false;
    }
    catalogue->file = best;
    if (lazily) {
        catalogue->source = std::move(source);
    } else {
        catalogue->stars.resize(static_cast<size_t>(source->count));
        source->readBands(catalogue->bands, 0, kBands, catalogue->stars);
    }
    return true;
}

// Where brightestNear chooses: magnitudes and places only, since a wide field holds a third of
// the catalogue, and its whole stars would be moved about four times as many bytes.
struct Near {
    float magnitude;
    std::uint32_t at;
};

// The stars of steps [0, steps) of `stars` (bands, when `banded`) within `least` (a cosine) of
// `centre` into `near`, until it holds `count`; `before(b)` is called before step b is looked at.
template <typename Before>
void gatherNear(const std::vector<CatalogueStar>& stars, const std::vector<std::uint32_t>& bands,
                bool banded, size_t steps, const sky::Vec3& centre, double least, size_t count,
                std::vector<Near>& near, Before before) {
    for (size_t b = 0; b < steps && near.size() < count; ++b) {
        before(b);
        const size_t end = banded ? bands[b + 1] : stars.size();
        for (size_t i = banded ? bands[b] : 0; i < end; ++i)
            if (sky::dot(stars[i].direction, centre) >= least)
                near.push_back({stars[i].magnitude, static_cast<std::uint32_t>(i)});
    }
}

// The `count` brightest of `near` (equally bright ones in the catalogue's order).
std::vector<CatalogueStar> brightestOf(std::vector<Near>& near, size_t count,
                                       const std::vector<CatalogueStar>& stars) {
    const size_t keep = std::min(count, near.size());
    // A missing magnitude (not a number) counts as the faintest.
    const auto key = [](float m) { return m == m ? m : std::numeric_limits<float>::infinity(); };
    std::partial_sort(near.begin(), near.begin() + static_cast<std::ptrdiff_t>(keep), near.end(),
                      [&](const Near& a, const Near& b) {
                          const float ka = key(a.magnitude), kb = key(b.magnitude);
                          return ka != kb ? ka < kb : a.at < b.at;
                      });
    std::vector<CatalogueStar> brightest;
    brightest.reserve(keep);
    for (size_t i = 0; i < keep; ++i) brightest.push_back(stars[near[i].at]);
    return brightest;
}

}  // namespace

std::string astrometryIndexDir() {
    const char* dir = getenv("METEOR_ASTROMETRY_INDEX");
    return dir && *dir ? dir : "/usr/share/astrometry";
}

bool indexFilesThere(const std::string& dir) { return !indexFiles(dir).empty(); }

bool loadCatalogue(const std::string& dir, Catalogue* catalogue, std::string* error) {
    return openFinest(dir, false, catalogue, error);
}

bool openCatalogue(const std::string& dir, Catalogue* catalogue, std::string* error) {
    return openFinest(dir, true, catalogue, error);
}

std::vector<CatalogueStar> brightestNear(const Catalogue& catalogue, const sky::Vec3& centre,
                                         double radiusDeg, size_t count) {
    const double least = std::cos(std::min(radiusDeg, 180.0) * sky::kDeg);
    std::vector<Near> near;
    const std::vector<std::uint32_t>& bands = catalogue.bands;
    if (StarSource* source = catalogue.source.get()) {
        const std::lock_guard<std::mutex> hold(source->busy);
        const auto readBand = [&](size_t b) {
            if (b >= source->decoded) source->readThrough(bands, b);
        };
        gatherNear(source->stars, bands, true, bands.size() - 1, centre, least, count, near,
                   readBand);
        return brightestOf(near, count, source->stars);
    }
    const std::vector<CatalogueStar>& stars = catalogue.stars;
    const bool banded = bands.size() >= 2 && bands.back() == stars.size();
    gatherNear(stars, bands, banded, banded ? bands.size() - 1 : 1, centre, least, count, near,
               [](size_t) {});
    return brightestOf(near, count, stars);
}
