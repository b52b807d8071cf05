// One loop shape for the per-sample work on rows of 16-bit samples: 8 samples at a time (one
// 128-bit register of 16-bit lanes), then at most one group of 4, then single samples. A body
// is written once as a generic lambda over a lane tag, so the same rule runs at all three
// widths and the vector steps give exactly the per-sample results.
//
// The per-sample rules of the kernels and their row bodies live here too, so that a pass that
// applies several rules to one block of rows can reuse them.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

namespace lanes {

using Sample = unsigned short;

// The tag of a step over `count` neighbouring samples.
template <int N>
struct Lanes {
    static constexpr int count = N;
};
using Lanes8 = Lanes<8>;
using Lanes4 = Lanes<4>;
using Lanes1 = Lanes<1>;

// A group of 8 samples, or of 4 in the low half of the register.
template <int N>
struct Vec {
    __m128i v;
};

template <int N>
struct VecFor {
    using type = Vec<N>;
};
template <>
struct VecFor<1> {
    using type = Sample;
};
template <class D>
using VecOf = typename VecFor<D::count>::type;

// ---- loads, stores and splats (unaligned: rows start anywhere) ----

inline Vec<8> load(Lanes8, const Sample* p) {
    return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))};
}
inline Vec<4> load(Lanes4, const Sample* p) {
    return {_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))};
}
inline Sample load(Lanes1, const Sample* p) { return *p; }

inline void store(Lanes8, Sample* p, Vec<8> x) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x.v);
}
inline void store(Lanes4, Sample* p, Vec<4> x) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), x.v);
}
inline void store(Lanes1, Sample* p, Sample x) { *p = x; }

template <int N>
inline Vec<N> splat(Lanes<N>, Sample value) {
    return {_mm_set1_epi16(static_cast<short>(value))};
}
inline Sample splat(Lanes1, Sample value) { return value; }

// ---- operations, each the same function of the samples at every width ----

// a - b when a > b, else 0.
template <int N>
inline Vec<N> subFloor(Vec<N> a, Vec<N> b) {
    return {_mm_subs_epu16(a.v, b.v)};
}
inline Sample subFloor(Sample a, Sample b) { return a > b ? static_cast<Sample>(a - b) : 0; }

// |a - b|: one of the two floored differences is always 0.
template <int N>
inline Vec<N> absDiff(Vec<N> a, Vec<N> b) {
    return {_mm_or_si128(_mm_subs_epu16(a.v, b.v), _mm_subs_epu16(b.v, a.v))};
}
inline Sample absDiff(Sample a, Sample b) {
    return a > b ? static_cast<Sample>(a - b) : static_cast<Sample>(b - a);
}

// a / 2 rounded down.
template <int N>
inline Vec<N> halve(Vec<N> a) {
    return {_mm_srli_epi16(a.v, 1)};
}
inline Sample halve(Sample a) { return static_cast<Sample>(a >> 1); }

// Whether any sample of the group is greater than t.
template <int N>
inline bool anyAbove(Vec<N> a, Sample t) {
    const __m128i excess = _mm_subs_epu16(a.v, _mm_set1_epi16(static_cast<short>(t)));
    const int zeroLanes = _mm_movemask_epi8(_mm_cmpeq_epi16(excess, _mm_setzero_si128()));
    constexpr int allLanes = (1 << (2 * N)) - 1;  // two mask bits per 16-bit lane
    return (zeroLanes & allLanes) != allLanes;
}
inline bool anyAbove(Sample a, Sample t) { return a > t; }

// ---- the loop shapes ----

// body(tag, i) handles the tag's count of samples from index i; together the calls cover
// 0 <= i < n exactly once, in increasing order.
template <class Body>
inline void forLanes(std::ptrdiff_t n, const Body& body) {
    std::ptrdiff_t i = 0;
    for (; i + 8 <= n; i += 8) body(Lanes8{}, i);
    if (i + 4 <= n) {
        body(Lanes4{}, i);
        i += 4;
    }
    for (; i < n; ++i) body(Lanes1{}, i);
}

// The plain path: the same body, one sample at a time. It is the yardstick of the vector steps.
template <class Body>
inline void forSamples(std::ptrdiff_t n, const Body& body) {
    for (std::ptrdiff_t i = 0; i < n; ++i) body(Lanes1{}, i);
}

enum class Path { vector, plain };

template <Path path, class Body>
inline void forRow(std::ptrdiff_t n, const Body& body) {
    if constexpr (path == Path::vector) {
        forLanes(n, body);
    } else {
        forSamples(n, body);
    }
}

// dst[i] = rule(tag, sources[i]...) for 0 <= i < n. Every step loads its sources before it
// stores, so the destination may also be one of the sources.
template <Path path = Path::vector, class Rule, class... Sources>
inline void mapRow(const Rule& rule, Sample* dst, std::ptrdiff_t n, const Sources*... sources) {
    forRow<path>(
        n, [&](auto d, std::ptrdiff_t i) { store(d, dst + i, rule(d, load(d, sources + i)...)); });
}

// The first sample of row y. The offset is formed in the width of a pointer, so no frame of
// up to 2^30 samples can overflow it.
template <class T>
inline T* rowStart(T* image, int y, int width) {
    return image + static_cast<std::ptrdiff_t>(y) * static_cast<std::ptrdiff_t>(width);
}

}  // namespace lanes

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
inline Sample wbSample(Sample s, int x, int y) { return (x & 1) && (y & 1) ? s : lanes::halve(s); }

inline Sample maxSample(Sample d, Sample s) { return s > d ? s : d; }
inline Sample minSample(Sample d, Sample s) { return s < d ? s : d; }

// The running average after `count` frames: (d * count + s) / (count + 1), rounded down. It is
// formed in 64 bits, which gives the 32-bit result for every count up to 32767 and stays exact
// beyond. A negative count means that nothing has been averaged yet, as 0 does.
inline Sample avrSample(Sample d, Sample s, int count) {
    if (count <= 0) return s;
    const std::int64_t n = count;
    return static_cast<Sample>((static_cast<std::int64_t>(d) * n + s) / (n + 1));
}

inline bool isAbove(Sample s, Sample threshold) { return s > threshold; }

// The two-level picture: 65535 above the threshold, 0 elsewhere.
struct BinzRule {
    Sample threshold;
    Sample operator()(Sample s) const {
        return static_cast<Sample>(-static_cast<int>(isAbove(s, threshold)));
    }
};

}  // namespace rules

// Row bodies of the kernels: one row, whole, in increasing column order.
namespace rows {

using lanes::Sample;

// Sets the row to its two-level picture and returns how many of its samples are above.
inline std::int64_t binzRow(Sample* row, std::ptrdiff_t n, Sample threshold) {
    const rules::BinzRule rule{threshold};
    std::int64_t count = 0;
    for (std::ptrdiff_t x = 0; x < n; ++x) {
        count += rules::isAbove(row[x], threshold);
        row[x] = rule(row[x]);
    }
    return count;
}

inline std::int64_t countRow(const Sample* row, std::ptrdiff_t n, Sample threshold) {
    std::int64_t count = 0;
    for (std::ptrdiff_t x = 0; x < n; ++x) count += rules::isAbove(row[x], threshold);
    return count;
}

// The colour balance of row y.
template <lanes::Path path = lanes::Path::vector>
inline void wbRow(Sample* row, std::ptrdiff_t n, int y) {
    if ((y & 1) == 0) {
        lanes::mapRow<path>(rules::WbEvenRowRule{}, row, n, row);
        return;
    }
    for (std::ptrdiff_t x = 0; x < n; x += 2) row[x] = lanes::halve(row[x]);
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
// Groups without a sample above the threshold are passed over at once.
template <lanes::Path path = lanes::Path::vector>
inline void nrRow(const Sample* up, Sample* row, const Sample* down, std::ptrdiff_t width,
                  Sample threshold) {
    if (width < 3) return;
    Sample* interior = row + 1;
    lanes::forRow<path>(width - 2, [&](auto d, std::ptrdiff_t i) {
        if (!lanes::anyAbove(lanes::load(d, interior + i), threshold)) return;
        for (std::ptrdiff_t k = 0; k < decltype(d)::count; ++k)
            nrSample(up, row, down, 1 + i + k, threshold);
    });
}

}  // namespace rows
