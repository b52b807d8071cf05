// The one loop-and-tail of the wide lanes that Highway chooses for the processor at run time:
// whole vectors of the widest 16-bit lanes the target has, then single samples, each step
// running the same body, written once as a generic lambda over the lane tag. Included once
// per target from a file compiled with hwy/foreach_target.h, inside HWY_NAMESPACE.
//
//   wide::forSteps(n, [&](auto d, size_t i) {
//       hn::StoreU(hn::ShiftRight<1>(hn::LoadU(d, src + i)), d, dst + i);
//   });
#if defined(METEOR_WIDE_LANES_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef METEOR_WIDE_LANES_INL_H_
#undef METEOR_WIDE_LANES_INL_H_
#else
#define METEOR_WIDE_LANES_INL_H_
#endif

#include <hwy/highway.h>

#include <cstddef>
#include <cstdint>

HWY_BEFORE_NAMESPACE();
namespace wide {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

using Sample = std::uint16_t;
using Whole = hn::ScalableTag<Sample>;
using Single = hn::CappedTag<Sample, 1>;

// body(tag, i) handles the tag's lanes from index i; together the calls cover 0 <= i < n once,
// in increasing order. A row that ends inside a vector ends in single samples, so no step reads
// or writes past index n - 1, and the vector steps equal the single ones sample for sample.
template <class Body>
HWY_INLINE void forSteps(std::size_t n, const Body& body) {
    const Whole d;
    const std::size_t lanes = hn::Lanes(d);
    std::size_t i = 0;
    for (; i + lanes <= n; i += lanes) body(d, i);
    const Single one;
    for (; i < n; ++i) body(one, i);
}

// The parity of each lane's column when the step starts at column `first`: 1 at odd columns.
template <class D>
HWY_INLINE hn::Vec<D> columnParity(D d, std::size_t first) {
    const auto one = hn::Set(d, Sample{1});
    return hn::Xor(hn::And(hn::Iota(d, 0), one), hn::Set(d, static_cast<Sample>(first & 1)));
}

}  // namespace HWY_NAMESPACE
}  // namespace wide
HWY_AFTER_NAMESPACE();

#endif  // METEOR_WIDE_LANES_INL_H_
