// How a recording's header and size decide what is read: the colour id, the frame count of a
// crashed capture, a missing trailer, and the top bits of the time stamps.
#include <gtest/gtest.h>

#include <cstdint>

#include "ser_format.h"
#include "ser_writer.h"

namespace {

TEST(SerFormat_Layout, ColourIds) {
    // Ids 0 and 8 to 11 have mosaics of their own, and 16 to 19, 100 and 101 are refused by name.
    // The other ids here, negative ones included, are taken as rggb. Where there is no name, the
    // text is empty rather than null.
    const struct {
        int32_t id;
        SerMosaic mosaic;
        const char* name;
    } cases[] = {{0, SerMosaic::mono, ""},
                 {8, SerMosaic::rggb, ""},
                 {9, SerMosaic::grbg, ""},
                 {10, SerMosaic::gbrg, ""},
                 {11, SerMosaic::bggr, ""},
                 {16, SerMosaic::unsupported, "CYYM"},
                 {17, SerMosaic::unsupported, "YCMY"},
                 {18, SerMosaic::unsupported, "YMCY"},
                 {19, SerMosaic::unsupported, "MYYC"},
                 {100, SerMosaic::unsupported, "RGB"},
                 {101, SerMosaic::unsupported, "BGR"},
                 {1, SerMosaic::rggb, ""},
                 {12, SerMosaic::rggb, ""},
                 {15, SerMosaic::rggb, ""},
                 {20, SerMosaic::rggb, ""},
                 {-1, SerMosaic::rggb, ""},
                 {99, SerMosaic::rggb, ""},
                 {102, SerMosaic::rggb, ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(serMosaicOf(c.id), c.mosaic) << c.id;
        EXPECT_STREQ(serUnsupportedColourName(c.id), c.name) << c.id;
    }
}

TEST(SerFormat_Layout, FramesAndTrailerFromTheFileSize) {
    // 8 x 8 frames: 128 bytes at 16 bits, 64 at 8 bits.
    const struct {
        const char* what;
        // A positive count is kept even if the file holds fewer frames: the row cut inside a frame
        // has one whole frame and still expects 3.
        int depth, count;
        int64_t size;
        int32_t frames;
        // True only where the count came from the size; a size without one whole frame leaves it
        // false, with 0 frames and so no time stamps to miss.
        bool counted;
        // The trailer has 8 bytes a frame, so 30 frames need 240, and a file of 239 bytes in all
        // is tooShort. With count 0, the whole trailers fit exactly: 680 bytes after the header
        // are 5 x (128 + 8). At 1000 bytes, 6 frames leave 54, more than 48 for their stamps, yet
        // the trailer is missing.
        SerTrailer trailer;
    } cases[] = {
        {"frames and trailer", 16, 3, 178 + 3 * 128 + 24, 3, false, SerTrailer::whole},
        {"more after the trailer", 16, 3, 178 + 3 * 128 + 25, 3, false, SerTrailer::whole},
        {"one byte of the trailer short", 16, 3, 178 + 3 * 128 + 23, 3, false, SerTrailer::missing},
        {"frames only", 16, 3, 178 + 3 * 128, 3, false, SerTrailer::missing},
        {"cut inside a frame", 16, 3, 178 + 128 + 5, 3, false, SerTrailer::missing},
        {"shorter than the table", 16, 30, 239, 30, false, SerTrailer::tooShort},
        {"exactly the table", 16, 30, 240, 30, false, SerTrailer::missing},
        {"8 bits, frames and trailer", 8, 4, 178 + 4 * 64 + 32, 4, false, SerTrailer::whole},
        {"8 bits as if 16", 8, 4, 178 + 4 * 128 + 32, 4, false, SerTrailer::whole},
        {"count 0, frames only", 16, 0, 1000, 6, true, SerTrailer::missing},
        {"count 0, frames and trailer", 16, 0, 178 + 5 * 128 + 40, 5, true, SerTrailer::whole},
        {"count -7, frames and trailer", 16, -7, 178 + 5 * 128 + 40, 5, true, SerTrailer::whole},
        {"count 0, 12 bits", 12, 0, 178 + 2 * 128, 2, true, SerTrailer::missing},
        {"count 0, 8 bits, trailer", 8, 0, 178 + 7 * 64 + 56, 7, true, SerTrailer::whole},
        {"count 0, no whole frame", 16, 0, 178 + 127, 0, false, SerTrailer::whole},
        {"count 0, header only", 16, 0, 178, 0, false, SerTrailer::whole},
        {"count 0, depth not readable", 17, 0, 10000, 0, false, SerTrailer::whole},
    };
    for (const auto& c : cases) {
        const SerLayout layout = serLayoutOf(serHeaderOf(8, 8, c.depth, c.count), c.size);
        EXPECT_EQ(layout.frameCount, c.frames) << c.what;
        EXPECT_EQ(layout.countedFromSize, c.counted) << c.what;
        EXPECT_EQ(layout.trailer, c.trailer) << c.what;
    }
}

// A frame count from the size of a huge file is not cut at 32 bits.
TEST(SerFormat_Layout, CountOfAHugeFileStaysPositive) {
    // Frames of one byte: 2^40 - 178 of them, which cut to 32 bits would be -178. The count stops
    // at INT32_MAX instead.
    const SerLayout layout = serLayoutOf(serHeaderOf(1, 1, 8, 0), int64_t{1} << 40);
    EXPECT_EQ(layout.frameCount, INT32_MAX);
    EXPECT_EQ(layout.trailer, SerTrailer::missing);
}

TEST(SerFormat_Layout, TopBitsOfTimesAreCleared) {
    const int64_t t = 638280000000000000;  // 2023
    const int64_t kindUtc = int64_t{1} << 62;
    // Bit 63 is the sign bit, so the shift is done unsigned and the result is negative.
    const int64_t kindLocal = static_cast<int64_t>(uint64_t{1} << 63);
    EXPECT_EQ(serTicksOf(t), t);
    EXPECT_EQ(serTicksOf(t | kindUtc), t);
    EXPECT_EQ(serTicksOf(t | kindLocal), t);
    EXPECT_EQ(serTicksOf(t | kindLocal | kindUtc), t);
    // All 64 bits are set in -1; without the top two, 62 ones remain, which is INT64_MAX >> 1.
    EXPECT_EQ(serTicksOf(-1), INT64_MAX >> 1);

    SerHeader h;
    // Ticks are 100 ns long, so 3600 s are 36000000000 of them. The hour tells which of the two
    // times was used.
    h.dateTime = t + 36000000000;  // local: an hour later
    h.dateTimeUtc = t | kindUtc;
    // The UTC time wins while it is set, with its kind bits cleared.
    EXPECT_EQ(serStartTicks(h), t);
    h.dateTimeUtc = kindLocal;  // 0 once its kind is cleared: unset
    // The local time stands in as it is, without being turned into UTC.
    EXPECT_EQ(serStartTicks(h), t + 36000000000);
    h.dateTimeUtc = 0;
    // The local time's own kind bits must be cleared too.
    h.dateTime |= kindLocal;
    EXPECT_EQ(serStartTicks(h), t + 36000000000);
    // With both times unset the start is 0, so callers must not take 0 for a real time.
    h.dateTime = 0;
    EXPECT_EQ(serStartTicks(h), 0);
}

}  // namespace
