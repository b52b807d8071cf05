/*
 * Translates between the raw header and time stamp bytes of a SER file and host values, and
 * derives from a parsed header how its recording is to be read. Parsing checks nothing, so
 * impossible sizes, depths and counts pass into SerHeader as they are, and the later functions
 * sort them out. serLayoutOf builds on serFrameBytes, which in turn relies on serBytesPerSample to
 * answer 0 for a depth it cannot handle. No state is kept between calls.
 */
#include "ser_format.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// Fields are stored little-endian whatever the machine; they are assembled byte by byte so
// that no unaligned or type-punned load is needed.
int32_t get32(const unsigned char* p) {
    uint32_t v = 0;
    // Starting at the last byte leaves p[0] lowest: 80 07 00 00 gives 0x780, which is 1920.
    for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
    return static_cast<int32_t>(v);
}

int64_t get64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return static_cast<int64_t>(v);
}

void put32(unsigned char* p, int32_t value) {
    const uint32_t v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void put64(unsigned char* p, int64_t value) {
    const uint64_t v = static_cast<uint64_t>(value);
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

void serParseHeader(const unsigned char* bytes, SerHeader* h) {
    std::memcpy(h->fileId, bytes + serfield::fileId, sizeof h->fileId);
    h->luId = get32(bytes + serfield::luId);
    h->colorId = get32(bytes + serfield::colorId);
    h->littleEndian = get32(bytes + serfield::littleEndian);
    h->imageWidth = get32(bytes + serfield::imageWidth);
    h->imageHeight = get32(bytes + serfield::imageHeight);
    h->pixelDepth = get32(bytes + serfield::pixelDepth);
    h->frameCount = get32(bytes + serfield::frameCount);
    // Text is copied raw with no terminator added, so a field using all 40 bytes must be read with
    // a length bound.
    std::memcpy(h->observer, bytes + serfield::observer, kSerTextSize);
    std::memcpy(h->instrument, bytes + serfield::instrument, kSerTextSize);
    std::memcpy(h->telescope, bytes + serfield::telescope, kSerTextSize);
    h->dateTime = get64(bytes + serfield::dateTime);
    h->dateTimeUtc = get64(bytes + serfield::dateTimeUtc);
}

// The fields adjoin without gaps, so every one of the 178 bytes is written and the buffer needs no
// clearing beforehand.
void serFormatHeader(const SerHeader& h, unsigned char* bytes) {
    std::memcpy(bytes + serfield::fileId, h.fileId, sizeof h.fileId);
    put32(bytes + serfield::luId, h.luId);
    put32(bytes + serfield::colorId, h.colorId);
    put32(bytes + serfield::littleEndian, h.littleEndian);
    put32(bytes + serfield::imageWidth, h.imageWidth);
    put32(bytes + serfield::imageHeight, h.imageHeight);
    put32(bytes + serfield::pixelDepth, h.pixelDepth);
    put32(bytes + serfield::frameCount, h.frameCount);
    std::memcpy(bytes + serfield::observer, h.observer, kSerTextSize);
    std::memcpy(bytes + serfield::instrument, h.instrument, kSerTextSize);
    std::memcpy(bytes + serfield::telescope, h.telescope, kSerTextSize);
    put64(bytes + serfield::dateTime, h.dateTime);
    put64(bytes + serfield::dateTimeUtc, h.dateTimeUtc);
}

void serSetText(char* field, const char* text) {
    // Clearing comes before the copy, so `text` must not point into `field`.
    std::memset(field, 0, kSerTextSize);
    std::memcpy(field, text, strnlen(text, kSerTextSize));
}

int serBytesPerSample(int32_t pixelDepth) {
    if (pixelDepth >= 1 && pixelDepth <= 8) return 1;
    if (pixelDepth >= 9 && pixelDepth <= 16) return 2;
    return 0;
}

int64_t serFrameBytes(int32_t width, int32_t height, int32_t pixelDepth) {
    if (width <= 0 || height <= 0) return 0;
    // Widening the first factor makes the whole product 64-bit; even two sides of INT32_MAX at 2
    // bytes per sample still fit.
    return int64_t{width} * height * serBytesPerSample(pixelDepth);
}

int64_t serParseTimestamp(const unsigned char* bytes) { return get64(bytes); }

void serFormatTimestamp(int64_t ticks, unsigned char* bytes) { put64(bytes, ticks); }

const char* serUnsupportedColourName(int32_t colorId) {
    static const struct {
        int32_t id;
        const char* name;
    } unsupported[] = {{16, "CYYM"}, {17, "YCMY"}, {18, "YMCY"},
                       {19, "MYYC"}, {100, "RGB"}, {101, "BGR"}};
    // serMosaicOf tests ids against this table too, so an id added here becomes unsupported there,
    // unless an earlier test there claims it.
    for (const auto& u : unsupported)
        if (u.id == colorId) return u.name;
    return "";
}

SerMosaic serMosaicOf(int32_t colorId) {
    if (colorId == 0) return SerMosaic::mono;
    if (colorId == 9) return SerMosaic::grbg;
    if (colorId == 10) return SerMosaic::gbrg;
    if (colorId == 11) return SerMosaic::bggr;
    if (*serUnsupportedColourName(colorId) != '\0') return SerMosaic::unsupported;
    // Id 8 has no test of its own and arrives here along with unknown values such as 12 or -1.
    return SerMosaic::rggb;
}

int64_t serStartTicks(const SerHeader& header) {
    // Masking before the comparison means a UTC field with nothing but its top two bits set counts
    // as unset, and no result is negative.
    const int64_t utc = serTicksOf(header.dateTimeUtc);
    return utc > 0 ? utc : serTicksOf(header.dateTime);
}

SerLayout serLayoutOf(const SerHeader& header, int64_t fileSize) {
    SerLayout layout;
    layout.frameBytes = serFrameBytes(header.imageWidth, header.imageHeight, header.pixelDepth);
    layout.frameCount = header.frameCount;
    // Negative when the file is shorter than the header; the comparison with a positive frame size
    // then rejects it.
    const int64_t afterHeader = fileSize - kSerHeaderSize;
    if (layout.frameCount <= 0) {
        // Testing the frame size first also keeps zero out of the division below. On this return
        // the header's count stands, even a negative one.
        if (layout.frameBytes <= 0 || afterHeader < layout.frameBytes) return layout;
        // With 128-byte frames in 1000 bytes, 822 / 128 gives 6; the cap keeps huge files within
        // int32_t.
        layout.frameCount =
            static_cast<int32_t>(std::min<int64_t>(afterHeader / layout.frameBytes, INT32_MAX));
        layout.countedFromSize = true;
        const int64_t withTrailer = serFrameOffset(layout.frameBytes, layout.frameCount) +
                                    int64_t{kSerTimestampSize} * layout.frameCount;
        // Six such frames and their stamps need 178 + 768 + 48 = 994 bytes, so 994 is whole and
        // 1000 is missing.
        layout.trailer = fileSize == withTrailer ? SerTrailer::whole : SerTrailer::missing;
        return layout;
    }
    const int64_t table = int64_t{kSerTimestampSize} * layout.frameCount;
    // Tested first because a file this short would also satisfy the next condition. For six
    // 128-byte frames, sizes below 48 are tooShort, 48 to 993 missing, and 994 or more keep the
    // default, whole.
    if (fileSize < table) {
        layout.trailer = SerTrailer::tooShort;
    } else if (fileSize < serFrameOffset(layout.frameBytes, layout.frameCount) + table) {
        layout.trailer = SerTrailer::missing;
    }
    return layout;
}
