// The SER layout and the recording listing, against byte offsets written out here by hand.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "recording_list.h"
#include "ser_format.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A header whose every byte differs from its neighbours, so that a field read one byte off or
// in the wrong order shows.
Bytes patternedHeader() {
    Bytes bytes(178);
    // As 7 is odd, the values repeat only after 256 bytes, so all 178 differ: byte 36 is 255 and
    // byte 37 wraps to 6. None of them is 0, which the round trip below relies on.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    return bytes;
}

// Goes from the last byte down, so bytes[at] ends lowest: 65 6C 73 7A (hex) at offset 14 give
// 0x7A736C65. The size may be 8 at most, and at + size must stay within bytes, as [] checks
// nothing.
uint64_t littleEndianAt(const Bytes& bytes, size_t at, int size) {
    uint64_t v = 0;
    for (int i = size - 1; i >= 0; --i) v = v << 8 | bytes[at + i];
    return v;
}

}  // namespace

TEST(SerFormat_Header, FieldsAreReadFromTheirOffsetsLittleEndian) {
    const Bytes bytes = patternedHeader();
    SerHeader h;
    serParseHeader(bytes.data(), &h);
    EXPECT_EQ(std::memcmp(h.fileId, bytes.data(), 14), 0);
    const struct {
        int64_t value;
        size_t offset;
        int size;
    } fields[] = {{h.luId, 14, 4},       {h.colorId, 18, 4},     {h.littleEndian, 22, 4},
                  {h.imageWidth, 26, 4}, {h.imageHeight, 30, 4}, {h.pixelDepth, 34, 4},
                  {h.frameCount, 38, 4}, {h.dateTime, 162, 8},   {h.dateTimeUtc, 170, 8}};
    for (const auto& f : fields) {
        const uint64_t raw = littleEndianAt(bytes, f.offset, f.size);
        // A four-byte field passes through int32_t so that its top bit becomes the sign: byte 21
        // is 0x96, so colorId must come out negative.
        const int64_t expected = f.size == 4 ? static_cast<int64_t>(static_cast<int32_t>(raw))
                                             : static_cast<int64_t>(raw);
        EXPECT_EQ(f.value, expected) << "field at " << f.offset;
    }
    // Compared by length, since the pattern has no zero byte to end a text.
    EXPECT_EQ(std::memcmp(h.observer, bytes.data() + 42, 40), 0);
    EXPECT_EQ(std::memcmp(h.instrument, bytes.data() + 82, 40), 0);
    EXPECT_EQ(std::memcmp(h.telescope, bytes.data() + 122, 40), 0);

    // Zeros do not occur in the pattern, so a byte that serFormatHeader leaves unwritten shows.
    Bytes again(178, 0);
    serFormatHeader(h, again.data());
    EXPECT_EQ(again, bytes);  // every byte belongs to a field
}

TEST(SerFormat_Header, TextsAreCutAtFortyBytesAndZeroFilled) {
    char field[40];
    std::memset(field, 'x', sizeof field);
    serSetText(field, "Ann");
    EXPECT_EQ(std::string(field, 40), "Ann" + std::string(37, '\0'));
    // 45 letters fill all 40 bytes with no terminating zero, so the field is read by length. The
    // empty text after it must wipe them all.
    serSetText(field, std::string(45, 'i').c_str());
    EXPECT_EQ(std::string(field, 40), std::string(40, 'i'));
    serSetText(field, "");
    EXPECT_EQ(std::string(field, 40), std::string(40, '\0'));
}

TEST(SerFormat_Frames, SizesAndOffsetsOfOddDepthsAndSides) {
    // Depths 1 to 8 take one byte a sample and 9 to 16 two: 3 x 5 at 9 bits is 30. Other depths
    // and sides below 1 give 0. The largest case is 2^63 - 2^33 + 2, which still fits int64_t.
    const struct {
        int32_t width, height, depth;
        int64_t bytes;
    } cases[] = {
        {1920, 1080, 16, 4147200},
        {3, 5, 8, 15},
        {3, 5, 1, 15},
        {3, 5, 9, 30},
        {7, 1, 12, 14},
        {3, 5, 0, 0},
        {3, 5, 17, 0},
        {3, 5, -16, 0},
        {0, 5, 16, 0},
        {5, -1, 16, 0},
        {INT_MAX, INT_MAX, 16, int64_t{INT_MAX} * INT_MAX * 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(serFrameBytes(c.width, c.height, c.depth), c.bytes)
            << c.width << " x " << c.height << " x " << c.depth;
    EXPECT_EQ(serFrameOffset(30, 0), 178);
    EXPECT_EQ(serFrameOffset(30, 4), 178 + 120);
}

TEST(SerFormat_Trailer, TimeStampsAreEightBytesLittleEndian) {
    for (const int64_t ticks : {int64_t{0}, int64_t{-2}, int64_t{0x1122334455667788},
                                int64_t{INT64_MIN}, int64_t{638280000000000000}}) {
        // Filled with 0xAA so that a byte left unwritten shows, even for ticks of 0.
        Bytes bytes(8, 0xAA);
        serFormatTimestamp(ticks, bytes.data());
        EXPECT_EQ(littleEndianAt(bytes, 0, 8), static_cast<uint64_t>(ticks));
        EXPECT_EQ(serParseTimestamp(bytes.data()), ticks);
    }
}

TEST(SerFormat_Listing, RecordingsInPathByteOrderWithoutHiddenOrOtherFiles) {
    testutil::TempDir scratch("list");
    const std::string dir = scratch.file("night [1]*");  // the name is no pattern
    std::filesystem::create_directory(dir);
    // The extension in any letter case, as capture programs write it.
    for (const char* name : {"b.ser", "B.ser", "a.ser", "a.ser.ser", ".hidden.ser", "c.SER",
                             "d.ser.bak", "e.fts", "ser", "_.ser", "f.Ser", ".SER", "gser"})
        testutil::writeFile(dir + "/" + name, "");
    // Capitals sort before the underscore and that before small letters; a.ser precedes the longer
    // name it begins. The names "ser" and "gser" have no dot before the extension, and ".SER"
    // counts as hidden.
    const std::vector<std::string> expected = {dir + "/B.ser",     dir + "/_.ser", dir + "/a.ser",
                                               dir + "/a.ser.ser", dir + "/b.ser", dir + "/c.SER",
                                               dir + "/f.Ser"};
    EXPECT_EQ(listRecordings(dir.c_str()), expected);
    EXPECT_TRUE(listRecordings(scratch.file("missing").c_str()).empty());
}
