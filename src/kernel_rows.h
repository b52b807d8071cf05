// The per-sample rules of the pixel kernels and their row bodies, written once on the loop shapes
// of lanes.h, so that the kernels of image.cpp and the one-pass frame preparation, which applies
// several of them to one block of rows, share them.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "lanes.h"

// The per-sample rules of the kernels. Those with a call operator over a lane tag run at every
// width of forLanes; the others are plain functions of one sample.
namespace rules {

using lanes::Sample;

struct FillRule {
    Sample value;
    template <class D>
    lanes::VecOf<D> operator()(D d) const {
        return lanes::splat(d, value);
    }
};

struct CopyRule {
    template <class D, class V>
    V operator()(D, V s) const {
        return s;
    }
};

// SubImage, and DifImage in mode 0: the brightening, floored at 0.
struct SubRule {
    template <class D, class V>
    V operator()(D, V a, V b) const {
        return lanes::subFloor(a, b);
    }
};

// AbsImage, and DifImage in every other mode.
struct AbsRule {
    template <class D, class V>
    V operator()(D, V a, V b) const {
        return lanes::absDiff(a, b);
    }
};

// The even rows of the colour balance halve every sample.
struct WbEvenRowRule {
    template <class D, class V>
    V operator()(D, V s) const {
        return lanes::halve(s);
    }
};

// The colour balance of one sample: the blue sites (odd column and odd row) keep their value,
// red and both green sites are halved.
inline Sample wbSample(Sample s, std::ptrdiff_t x, int y) {
    return (x & 1) && (y & 1) ? s : lanes::halve(s);
}

// The odd rows halve the samples at even columns. A vector group always starts at an even
// column (its index is a multiple of 4), so the even lanes are the even columns.
struct WbOddRowRule {
    template <int N>
    lanes::Vec<N> operator()(lanes::Lanes<N>, lanes::Vec<N> s) const {
        const __m128i oddLanes = _mm_set1_epi32(static_cast<int>(0xFFFF0000u));
        return {_mm_or_si128(_mm_and_si128(s.v, oddLanes),
                             _mm_andnot_si128(oddLanes, _mm_srli_epi16(s.v, 1)))};
    }
};

// The other Bayer orders keep their blue sites where they are. A sample of a mosaic whose blue
// sites are at column parity blueX and row parity blueY: kept there, halved elsewhere.
inline Sample wbSampleBlueAt(Sample s, std::ptrdiff_t x, int y, int blueX, int blueY) {
    return (x & 1) == blueX && (y & 1) == blueY ? s : lanes::halve(s);
}

// The rows of the blue sites of GRBG and BGGR, which are at even columns, halve the samples
// at odd columns: the odd lanes of a vector group.
struct WbBlueEvenColumnRule {
    template <int N>
    lanes::Vec<N> operator()(lanes::Lanes<N>, lanes::Vec<N> s) const {
        const __m128i evenLanes = _mm_set1_epi32(0x0000FFFF);
        return {_mm_or_si128(_mm_and_si128(s.v, evenLanes),
                             _mm_andnot_si128(evenLanes, _mm_srli_epi16(s.v, 1)))};
    }
};

struct MaxRule {
    Sample operator()(Sample d, Sample s) const { return s > d ? s : d; }
};
struct MinRule {
    Sample operator()(Sample d, Sample s) const { return s < d ? s : d; }
};

// The running average after `count` frames: (d * count + s) / (count + 1), rounded down. The
// numerator stays below 2^53 and is exact in double; for a quotient below 65536 and a divisor
// below 2^31 the rounding of the division cannot reach the next integer, so truncating the
// double quotient gives the integer quotient for every count, 0 to 32767 as well as beyond.
// A negative count means that nothing has been averaged yet, as 0 does.
struct AvrRule {
    int count;
    Sample operator()(Sample d, Sample s) const {
        if (count <= 0) return s;
        const double n = count;
        return static_cast<Sample>(static_cast<int>((d * n + s) / (n + 1.0)));
    }
};

// The two-level picture: 65535 above the threshold, 0 elsewhere.
struct BinzRule {
    Sample threshold;
    template <class D, class V>
    V operator()(D, V s) const {
        return lanes::aboveMask(s, threshold);
    }
};

}  // namespace rules

// Row bodies of the kernels: one row, whole, in increasing column order.
namespace rows {

using lanes::Sample;

// Sets the row to its two-level picture and returns how many of its samples are above.
template <lanes::Path path = lanes::Path::vector>
inline std::int64_t binzRow(Sample* row, std::ptrdiff_t n, Sample threshold) {
    lanes::AboveCounter counter;
    const rules::BinzRule rule{threshold};
    lanes::forRow<path>(n, [&](auto d, std::ptrdiff_t i) {
        const auto mask = rule(d, lanes::load(d, row + i));
        lanes::store(d, row + i, mask);
        counter.add(mask);
    });
    return counter.total();
}

template <lanes::Path path = lanes::Path::vector>
inline std::int64_t countRow(const Sample* row, std::ptrdiff_t n, Sample threshold) {
    lanes::AboveCounter counter;
    lanes::forRow<path>(n, [&](auto d, std::ptrdiff_t i) {
        counter.add(lanes::aboveMask(lanes::load(d, row + i), threshold));
    });
    return counter.total();
}

// The first pass of SDeviImage: how many samples are above, and the sums of their columns
// and rows, all exact.
struct Moments {
    std::int64_t count = 0;
    std::int64_t sumX = 0;
    std::int64_t sumY = 0;
};

inline void addMomentsOfRow(Moments& m, const Sample* row, std::ptrdiff_t n, int y,
                            Sample threshold) {
    std::int64_t count = 0;
    std::int64_t sumX = 0;
    lanes::forEachAbove(row, n, threshold, [&](std::ptrdiff_t x) {
        ++count;
        sumX += x;
    });
    m.count += count;
    m.sumX += sumX;
    m.sumY += count * y;
}

// The second pass: the sums of squared deviations from the means, term by term in double.
struct Spread {
    double sumXX = 0.0;
    double sumYY = 0.0;
};

inline void addSpreadOfRow(Spread& s, const Sample* row, std::ptrdiff_t n, int y, Sample threshold,
                           double meanX, double meanY) {
    const double dy = static_cast<double>(y) - meanY;
    lanes::forEachAbove(row, n, threshold, [&](std::ptrdiff_t x) {
        const double dx = static_cast<double>(x) - meanX;
        s.sumXX += dx * dx;
        s.sumYY += dy * dy;
    });
}

// The bounding box of the samples above, both ends inclusive.
struct Box {
    int minX, minY, maxX, maxY;
};

inline void addBoxOfRow(Box& b, const Sample* row, std::ptrdiff_t n, int y, Sample threshold) {
    std::ptrdiff_t first = -1;
    std::ptrdiff_t last = -1;
    lanes::forEachAbove(row, n, threshold, [&](std::ptrdiff_t x) {
        if (first < 0) first = x;
        last = x;
    });
    if (first < 0) return;
    if (first < b.minX) b.minX = static_cast<int>(first);
    if (last > b.maxX) b.maxX = static_cast<int>(last);
    if (y < b.minY) b.minY = y;
    if (y > b.maxY) b.maxY = y;
}

// The colour balance of row y.
template <lanes::Path path = lanes::Path::vector>
inline void wbRow(Sample* row, std::ptrdiff_t n, int y) {
    if ((y & 1) == 0) {
        lanes::mapRow<path>(rules::WbEvenRowRule{}, row, n, row);
        return;
    }
    lanes::forRow<path>(n, [&](auto d, std::ptrdiff_t i) {
        if constexpr (decltype(d)::count == 1) {
            row[i] = rules::wbSample(row[i], i, y);
        } else {
            lanes::store(d, row + i, rules::WbOddRowRule{}(d, lanes::load(d, row + i)));
        }
    });
}

// The colour balance of row y of a mosaic whose blue sites are at column parity blueX and row
// parity blueY (GRBG 0/1, GBRG 1/0, BGGR 0/0; RGGB, 1/1, is wbRow): the rows without blue
// sites are halved whole, as the even rows of RGGB.
template <lanes::Path path = lanes::Path::vector>
inline void wbRowBlueAt(Sample* row, std::ptrdiff_t n, int y, int blueX, int blueY) {
    if ((y & 1) != blueY) {
        lanes::mapRow<path>(rules::WbEvenRowRule{}, row, n, row);
        return;
    }
    lanes::forRow<path>(n, [&](auto d, std::ptrdiff_t i) {
        if constexpr (decltype(d)::count == 1) {
            row[i] = rules::wbSampleBlueAt(row[i], i, y, blueX, blueY);
        } else if (blueX == 0) {
            lanes::store(d, row + i, rules::WbBlueEvenColumnRule{}(d, lanes::load(d, row + i)));
        } else {
            lanes::store(d, row + i, rules::WbOddRowRule{}(d, lanes::load(d, row + i)));
        }
    });
}

// The noise test of the sample at column x of `row`, between the rows above and below.
// The sample itself is tested first, and its neighbours only when it is above: a neighbour of a
// sample that another worker may replace is then never read, since it is below the threshold.
inline void nrSample(const Sample* up, Sample* row, const Sample* down, std::ptrdiff_t x,
                     Sample threshold) {
    if (row[x] > threshold && row[x - 1] < threshold && row[x + 1] < threshold &&
        up[x] < threshold && down[x] < threshold)
        row[x] = row[x - 1];
}

// Removes the isolated bright samples of one interior row (the first and last column stay).
// Only the samples above the threshold are tested; the rest of the row is passed over.
inline void nrRow(const Sample* up, Sample* row, const Sample* down, std::ptrdiff_t width,
                  Sample threshold) {
    if (width < 3) return;
    lanes::forEachAbove(row + 1, width - 2, threshold,
                        [&](std::ptrdiff_t i) { nrSample(up, row, down, i + 1, threshold); });
}

// The same, one sample after another: the yardstick of nrRow.
inline void nrRowPlain(const Sample* up, Sample* row, const Sample* down, std::ptrdiff_t width,
                       Sample threshold) {
    for (std::ptrdiff_t x = 1; x + 1 < width; ++x) nrSample(up, row, down, x, threshold);
}

// Row y of a width x height frame under the noise removal: the first and last rows and every row
// of a frame narrower or lower than 3 samples stay as they are.
inline void nrFrameRow(Sample* image, int y, int width, int height, Sample threshold) {
    if (width < 3 || height < 3 || y == 0 || y == height - 1) return;
    nrRow(lanes::rowStart(image, y - 1, width), lanes::rowStart(image, y, width),
          lanes::rowStart(image, y + 1, width), width, threshold);
}

// Clears the samples of the group whose mask byte is not 0; a group of 16 is two of 8.
template <class D>
inline void clearWhereSet(D d, Sample* samples, const unsigned char* mask) {
    lanes::store(d, samples, lanes::bitAnd(lanes::load(d, samples), lanes::keepWhereZero(d, mask)));
}
inline void clearWhereSet(lanes::Lanes<16>, Sample* samples, const unsigned char* mask) {
    clearWhereSet(lanes::Lanes8{}, samples, mask);
    clearWhereSet(lanes::Lanes8{}, samples + 8, mask + 8);
}

// Clears the samples of the row whose mask byte is not 0; the mask's elements are
// `elementSize` bytes apart and only the first byte of each is tested. A group of samples that
// the mask keeps whole is not written.
inline void maskRow(Sample* row, std::ptrdiff_t n, const unsigned char* mask,
                    std::size_t elementSize) {
    if (elementSize != 1) {
        lanes::forSamples(n, [&](lanes::Lanes1, std::ptrdiff_t i) {
            if (mask[static_cast<std::size_t>(i) * elementSize] != 0) row[i] = 0;
        });
        return;
    }
    lanes::forLanes<16>(n, [row, mask](auto d, std::ptrdiff_t i) {
        if (lanes::allZeroBytes(d, mask + i)) return;
        clearWhereSet(d, row + i, mask + i);
    });
}

// The fraction of a frame's samples that `count` is: count / (width x height) in float, the
// product formed in 64 bits. The result of BinzImage and of the one-pass frame preparation.
inline float fractionOfFrame(std::int64_t count, int width, int height) {
    return static_cast<float>(count) /
           static_cast<float>(static_cast<std::int64_t>(width) * height);
}

}  // namespace rows
