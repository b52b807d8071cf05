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

// 0xFFFF in the lanes above t, 0 elsewhere. SSE2 compares signed lanes only, so both sides
// are moved by 32768 first, which keeps their unsigned order.
template <int N>
inline Vec<N> aboveMask(Vec<N> a, Sample t) {
    const __m128i bias = _mm_set1_epi16(static_cast<short>(0x8000));
    const __m128i biasedT = _mm_set1_epi16(static_cast<short>(t ^ 0x8000));
    return {_mm_cmpgt_epi16(_mm_xor_si128(a.v, bias), biasedT)};
}
inline Sample aboveMask(Sample a, Sample t) { return a > t ? 0xFFFF : 0; }

// Bit k set when lane k is above t.
template <int N>
inline unsigned aboveBits(Vec<N> a, Sample t) {
    const __m128i bytes = _mm_packs_epi16(aboveMask(a, t).v, _mm_setzero_si128());
    return static_cast<unsigned>(_mm_movemask_epi8(bytes)) & ((1u << N) - 1);
}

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

// Counts the lanes of above-masks handed to it: 16-bit counters in one register, emptied into
// a 64-bit total before any of them can overflow.
class AboveCounter {
  public:
    template <int N>
    void add(Vec<N> mask) {
        counts_ = _mm_sub_epi16(counts_, mask.v);  // a set lane is -1
        if (++pending_ == kMaxPending) flush();
    }
    void add(Sample mask) { total_ += mask & 1; }
    std::int64_t total() {
        flush();
        return total_;
    }

  private:
    // The lanes are summed as signed 16-bit numbers, so none may pass 32767.
    static constexpr int kMaxPending = 32767;
    void flush() {
        const __m128i pairs = _mm_madd_epi16(counts_, _mm_set1_epi16(1));
        alignas(16) std::int32_t sums[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(sums), pairs);
        total_ += std::int64_t{sums[0]} + sums[1] + sums[2] + sums[3];
        counts_ = _mm_setzero_si128();
        pending_ = 0;
    }
    __m128i counts_ = _mm_setzero_si128();
    int pending_ = 0;
    std::int64_t total_ = 0;
};

// fn(base + k) for each lane k of the group at p that is above t, in increasing order. Which
// lanes are above is decided before the first call, from the samples as they were.
template <int N, class Fn>
inline void visitAbove(Lanes<N> d, const Sample* p, std::ptrdiff_t base, Sample t, const Fn& fn) {
    for (unsigned bits = aboveBits(load(d, p), t); bits != 0; bits &= bits - 1)
        fn(base + __builtin_ctz(bits));
}
template <class Fn>
inline void visitAbove(Lanes1, const Sample* p, std::ptrdiff_t base, Sample t, const Fn& fn) {
    if (*p > t) fn(base);
}

// fn(i) for every 0 <= i < n with p[i] > t, in increasing order. Made for sparse rows of
// dark samples: the bitwise or of 64 samples is never below their largest, so when the or is
// not above t, none of them is, and the stretch is passed over after a dozen instructions.
// Otherwise each group of 8 is tested exactly.
template <class Fn>
inline void forEachAbove(const Sample* p, std::ptrdiff_t n, Sample t, const Fn& fn) {
    const __m128i tv = _mm_set1_epi16(static_cast<short>(t));
    auto at = [&](std::ptrdiff_t i) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    };
    auto orOf = [&](std::ptrdiff_t i) {
        const __m128i a =
            _mm_or_si128(_mm_or_si128(at(i), at(i + 8)), _mm_or_si128(at(i + 16), at(i + 24)));
        const __m128i b = _mm_or_si128(_mm_or_si128(at(i + 32), at(i + 40)),
                                       _mm_or_si128(at(i + 48), at(i + 56)));
        return _mm_or_si128(a, b);
    };
    auto noneAbove = [&](__m128i v) {
        const __m128i excess = _mm_subs_epu16(v, tv);
        return _mm_movemask_epi8(_mm_cmpeq_epi16(excess, _mm_setzero_si128())) == 0xFFFF;
    };
    std::ptrdiff_t i = 0;
    for (; i + 64 <= n; i += 64) {
        if (noneAbove(orOf(i))) continue;
        for (std::ptrdiff_t k = i; k < i + 64; k += 8) visitAbove(Lanes8{}, p + k, k, t, fn);
    }
    forLanes(n - i, [&](auto d, std::ptrdiff_t j) { visitAbove(d, p + i + j, i + j, t, fn); });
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

}  // namespace rows
