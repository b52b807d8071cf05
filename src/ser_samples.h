// The samples of a SER frame as the 16-bit frame buffers hold them. Recordings of 1 to 8 bits
// store one byte per sample, those of 9 to 16 bits two; samples of fewer than 16 bits are moved
// to the top of the 16 (v << (16 - depth)), so that a fixed brightening threshold means the same
// light whatever the depth. Two-byte samples of 9 to 15 bits are stored at the bottom as the
// format has it, or already at the top as some cameras write them: the first frame tells.
//
//   const int shift = serShiftOfDepth(depth);       // one byte: 16 - depth
//   rows::widenBytes(bytes, samples, n, shift);     // one-byte samples into 16 bits
//   lanes::mapRow(rules::ShiftUpRule{shift}, samples, n, samples);  // two-byte ones in place
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "lanes.h"

namespace rules {

// s << shift, 65535 when that does not fit in 16 bits (a sample with bits above its depth).
template <int N>
inline lanes::Vec<N> shiftUpSaturating(lanes::Vec<N> s, int shift) {
    const __m128i moved = _mm_sll_epi16(s.v, _mm_cvtsi32_si128(shift));
    return {
        _mm_or_si128(moved, lanes::aboveMask(s, static_cast<lanes::Sample>(0xFFFF >> shift)).v)};
}
inline lanes::Sample shiftUpSaturating(lanes::Sample s, int shift) {
    return s > (0xFFFF >> shift) ? lanes::Sample{0xFFFF} : static_cast<lanes::Sample>(s << shift);
}

struct ShiftUpRule {
    int shift;
    template <class D, class V>
    V operator()(D, V s) const {
        return shiftUpSaturating(s, shift);
    }
};

}  // namespace rules

namespace rows {

// n one-byte samples at `bytes` widened into `samples` as shiftUpSaturating(v, shift). The
// bytes may be the upper half of the samples' own bytes (bytes == (unsigned char*)samples + n),
// so that a read lands there and is widened in place, front to back: every step loads its bytes
// before it stores, and the store of a step ending at sample i reaches byte 2i, never a byte
// not yet loaded (n + i or beyond).
inline void widenBytes(const unsigned char* bytes, lanes::Sample* samples, std::ptrdiff_t n,
                       int shift) {
    using lanes::Vec;
    const __m128i zero = _mm_setzero_si128();
    std::ptrdiff_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        const Vec<8> low = rules::shiftUpSaturating(Vec<8>{_mm_unpacklo_epi8(v, zero)}, shift);
        const Vec<8> high = rules::shiftUpSaturating(Vec<8>{_mm_unpackhi_epi8(v, zero)}, shift);
        lanes::store(lanes::Lanes8{}, samples + i, low);
        lanes::store(lanes::Lanes8{}, samples + i + 8, high);
    }
    if (i + 8 <= n) {
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + i));
        lanes::store(lanes::Lanes8{}, samples + i,
                     rules::shiftUpSaturating(Vec<8>{_mm_unpacklo_epi8(v, zero)}, shift));
        i += 8;
    }
    for (; i < n; ++i) {
        const lanes::Sample v = bytes[i];
        samples[i] = rules::shiftUpSaturating(v, shift);
    }
}

// The largest of n samples; 0 for none.
inline lanes::Sample largestOf(const lanes::Sample* samples, std::ptrdiff_t n) {
    lanes::Sample largest = 0;
    for (std::ptrdiff_t i = 0; i < n; ++i)
        if (samples[i] > largest) largest = samples[i];
    return largest;
}

}  // namespace rows

// The shift that moves samples of `depth` bits to the top of 16: 16 - depth for 1 to 16 bits.
inline int serShiftOfDepth(int depth) { return 16 - depth; }

// For two-byte samples of 9 to 15 bits: the shift when no sample of the first frame is above
// 2^depth - 1 (the bits are at the bottom), else 0 (they are already at the top).
inline int serShiftOfFirstFrame(int depth, lanes::Sample largestOfFirstFrame) {
    return largestOfFirstFrame <= (1u << depth) - 1 ? serShiftOfDepth(depth) : 0;
}
