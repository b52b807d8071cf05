// One loop shape for the per-sample work on rows of 16-bit samples: 8 samples at a time (one
// 128-bit register of 16-bit lanes), then at most one group of 4, then single samples. A body
// is written once as a generic lambda over a lane tag, so the same rule runs at all three
// widths and the vector steps give exactly the per-sample results.
//
// Here are the lane operations and the loop shapes only; the kernels' per-sample rules and row
// bodies, written with them, are in kernel_rows.h.
//
//   lanes::forLanes(n, [&](auto d, std::ptrdiff_t i) {
//       lanes::store(d, dst + i, lanes::halve(lanes::load(d, src + i)));
//   });
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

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

// 0xFFFF in the lanes whose byte at p is 0, 0 elsewhere: the samples a mask keeps. Only the
// tag's count of bytes is read.
inline Vec<8> keepWhereZero(Lanes8, const unsigned char* p) {
    const __m128i zero =
        _mm_cmpeq_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
    return {_mm_unpacklo_epi8(zero, zero)};
}
inline Vec<4> keepWhereZero(Lanes4, const unsigned char* p) {
    std::int32_t bytes;
    std::memcpy(&bytes, p, sizeof bytes);
    const __m128i zero = _mm_cmpeq_epi8(_mm_cvtsi32_si128(bytes), _mm_setzero_si128());
    return {_mm_unpacklo_epi8(zero, zero)};
}
inline Sample keepWhereZero(Lanes1, const unsigned char* p) { return *p == 0 ? 0xFFFF : 0; }

template <int N>
inline Vec<N> bitAnd(Vec<N> a, Vec<N> b) {
    return {_mm_and_si128(a.v, b.v)};
}
inline Sample bitAnd(Sample a, Sample b) { return static_cast<Sample>(a & b); }

// True when the tag's count of bytes at p are all 0: one integer test for a whole group.
inline bool allZeroBytes(Lanes<16>, const unsigned char* p) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())) == 0xFFFF;
}
template <int N>
inline bool allZeroBytes(Lanes<N>, const unsigned char* p) {
    using Word = std::conditional_t<N == 8, std::uint64_t, std::uint32_t>;
    Word bytes;
    std::memcpy(&bytes, p, sizeof bytes);
    return bytes == 0;
}
inline bool allZeroBytes(Lanes1, const unsigned char* p) { return *p == 0; }

// ---- the loop shapes ----

// body(tag, i) handles the tag's count of samples from index i; together the calls cover
// 0 <= i < n exactly once, in increasing order. The steps are of `First` samples (8, or 16 for
// a body that tests two groups at once), then of 8, at most one of 4, then single samples.
template <int First = 8, class Body>
inline void forLanes(std::ptrdiff_t n, const Body& body) {
    static_assert(First == 8 || First == 16, "steps of 8 or 16 samples");
    std::ptrdiff_t i = 0;
    if constexpr (First == 16)
        for (; i + 16 <= n; i += 16) body(Lanes<16>{}, i);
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
