#include "ser_format.h"

#include <cstring>

namespace {

// Fields are stored little-endian whatever the machine; they are assembled byte by byte so
// that no unaligned or type-punned load is needed.
int32_t get32(const unsigned char* p) {
    uint32_t v = 0;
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
    std::memcpy(h->observer, bytes + serfield::observer, kSerTextSize);
    std::memcpy(h->instrument, bytes + serfield::instrument, kSerTextSize);
    std::memcpy(h->telescope, bytes + serfield::telescope, kSerTextSize);
    h->dateTime = get64(bytes + serfield::dateTime);
    h->dateTimeUtc = get64(bytes + serfield::dateTimeUtc);
}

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
    return int64_t{width} * height * serBytesPerSample(pixelDepth);
}

int64_t serParseTimestamp(const unsigned char* bytes) { return get64(bytes); }

void serFormatTimestamp(int64_t ticks, unsigned char* bytes) { put64(bytes, ticks); }
