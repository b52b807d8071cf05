// Samples of fewer than 16 bits moved to the top of the 16, as the reader and the dark-frame
// maker hold them, against the naive shift.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "ser_samples.h"
#include "testutil.h"

namespace {

using Sample = unsigned short;
using Frame = std::vector<Sample>;

// ---- samples moved to the top of 16 bits ----

Sample movedUp(unsigned v, int shift) {
    const unsigned moved = v << shift;
    return static_cast<Sample>(moved > 65535 ? 65535 : moved);
}

// Every byte value, at every place of the vector groups and the single steps, for every depth
// of one byte.
TEST(Main_SampleWidening, BytesWidenAsTheNaiveShiftForEveryDepth) {
    for (int depth = 1; depth <= 8; ++depth)
        for (std::ptrdiff_t n : {0, 1, 7, 8, 15, 16, 17, 24, 31, 33, 256, 1001}) {
            std::vector<unsigned char> bytes(static_cast<size_t>(n));
            for (std::ptrdiff_t i = 0; i < n; ++i)
                bytes[static_cast<size_t>(i)] = static_cast<unsigned char>((i * 37 + depth) & 255);
            Frame got(static_cast<size_t>(n), 1);
            rows::widenBytes(bytes.data(), got.data(), n, 16 - depth);
            for (std::ptrdiff_t i = 0; i < n; ++i)
                ASSERT_EQ(got[static_cast<size_t>(i)],
                          movedUp(bytes[static_cast<size_t>(i)], 16 - depth))
                    << "depth " << depth << ", sample " << i << " of " << n;
        }
}

// The reader lands a block's bytes in the upper half of the block's own samples and widens
// them there.
TEST(Main_SampleWidening, WideningInPlaceFromTheUpperHalf) {
    for (std::ptrdiff_t n : {1, 2, 8, 9, 16, 17, 23, 40, 641, 640 * 37 + 3}) {
        std::vector<unsigned char> bytes(static_cast<size_t>(n));
        std::mt19937 rng(static_cast<unsigned>(n));
        for (auto& b : bytes) b = static_cast<unsigned char>(rng());
        Frame block(static_cast<size_t>(n), 0xABCD);
        unsigned char* upper = reinterpret_cast<unsigned char*>(block.data()) + n;
        std::memcpy(upper, bytes.data(), bytes.size());
        rows::widenBytes(upper, block.data(), n, 8);
        for (std::ptrdiff_t i = 0; i < n; ++i)
            ASSERT_EQ(block[static_cast<size_t>(i)], bytes[static_cast<size_t>(i)] << 8)
                << "sample " << i << " of " << n;
    }
}

TEST(Main_SampleWidening, TwoByteSamplesShiftUpSaturating) {
    for (int depth = 9; depth <= 15; ++depth)
        for (std::ptrdiff_t n : {0, 3, 4, 8, 13, 70}) {
            const int shift = 16 - depth;
            Frame f = testutil::anySamples(static_cast<size_t>(n),
                                           static_cast<unsigned>(depth * 100 + n));
            // The largest value that fits and the one after it, in a group and in the tail.
            if (n > 1) f[1] = static_cast<Sample>(65535 >> shift);
            if (n > 2) f[static_cast<size_t>(n) - 1] = static_cast<Sample>((65535 >> shift) + 1);
            Frame got = f;
            lanes::mapRow(rules::ShiftUpRule{shift}, got.data(), n, got.data());
            for (std::ptrdiff_t i = 0; i < n; ++i)
                ASSERT_EQ(got[static_cast<size_t>(i)], movedUp(f[static_cast<size_t>(i)], shift))
                    << "depth " << depth << ", sample " << i << " of " << n;
        }
}

// The first frame of a two-byte recording of fewer than 16 bits tells where its bits are.
TEST(Main_SampleWidening, TheFirstFrameTellsWhereTheBitsAre) {
    const struct {
        int depth;
        unsigned largest;
        int shift;
    } cases[] = {{12, 0, 4},  {12, 4095, 4}, {12, 4096, 0},  {12, 65535, 0},
                 {9, 511, 7}, {9, 512, 0},   {15, 32767, 1}, {15, 32768, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(serShiftOfFirstFrame(c.depth, static_cast<Sample>(c.largest)), c.shift)
            << c.depth << " bits, largest " << c.largest;
    const Frame f = {3, 900, 17, 4095, 2};
    EXPECT_EQ(rows::largestOf(f.data(), 5), 4095);
    EXPECT_EQ(rows::largestOf(f.data(), 0), 0);
}

}  // namespace
