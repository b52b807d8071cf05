// The SER file layout: a 178-byte little-endian header, the frames one after the other, and an
// optional trailer of one 64-bit time stamp per frame. Everything that reads or writes a SER
// file (the detector's reader, the dark-frame maker, the sky generator, the fuzz target, the
// benchmark) takes the layout from here.
//
//   SerHeader h;
//   unsigned char bytes[kSerHeaderSize];
//   if (fread(bytes, sizeof bytes, 1, fp) == 1) serParseHeader(bytes, &h);
//   ...
//   serFormatHeader(h, bytes);  // the same 178 bytes again
#pragma once

#include <cstdint>

// Offset and size of every header field, in file order.
//   offset size field
//        0   14 fileId        "LUCAM-RECORDER"
//       14    4 luId          camera identifier
//       18    4 colorId       0 mono, 8..11 Bayer RGGB/GRBG/GBRG/BGGR, 16..19 CMY, 100/101 RGB/BGR
//       22    4 littleEndian  byte-order flag (its meaning is inverted in practice across writers)
//       26    4 imageWidth
//       30    4 imageHeight
//       34    4 pixelDepth    bits per sample
//       38    4 frameCount
//       42   40 observer
//       82   40 instrument
//      122   40 telescope
//      162    8 dateTime      local start, 100-ns ticks since 0001-01-01
//      170    8 dateTimeUtc   UTC start, same unit
constexpr int kSerHeaderSize = 178;
constexpr int kSerTextSize = 40;
constexpr int kSerTimestampSize = 8;

namespace serfield {
constexpr int fileId = 0, luId = 14, colorId = 18, littleEndian = 22, imageWidth = 26,
              imageHeight = 30, pixelDepth = 34, frameCount = 38, observer = 42, instrument = 82,
              telescope = 122, dateTime = 162, dateTimeUtc = 170;
}  // namespace serfield

struct SerHeader {
    char fileId[14] = {'L', 'U', 'C', 'A', 'M', '-', 'R', 'E', 'C', 'O', 'R', 'D', 'E', 'R'};
    int32_t luId = 0;
    int32_t colorId = 8;
    int32_t littleEndian = 0;
    int32_t imageWidth = 0;
    int32_t imageHeight = 0;
    int32_t pixelDepth = 16;
    int32_t frameCount = 0;
    char observer[kSerTextSize] = {};
    char instrument[kSerTextSize] = {};
    char telescope[kSerTextSize] = {};
    int64_t dateTime = 0;
    int64_t dateTimeUtc = 0;
};

// Fills `header` from the first 178 bytes of a file; any bytes are a header.
// Example: serParseHeader(bytes, &h); h.imageWidth == 1920.
void serParseHeader(const unsigned char* bytes, SerHeader* header);

// Writes `header` as the 178 bytes it occupies in a file; the inverse of serParseHeader.
void serFormatHeader(const SerHeader& header, unsigned char* bytes);

// Copies `text` into a 40-byte header text field, cut at 40 bytes, the rest zero.
void serSetText(char* field, const char* text);

// Bytes per sample of a pixel depth: 1 for 1 to 8 bits, 2 for 9 to 16, 0 for any other depth.
int serBytesPerSample(int32_t pixelDepth);

// Byte size of one frame: width x height x bytes per sample; 0 when the depth is not readable
// or a side is not positive. Example: serFrameBytes(1920, 1080, 16) == 4147200.
int64_t serFrameBytes(int32_t width, int32_t height, int32_t pixelDepth);

// Offset of frame k (0-based) in the file: the header, then k whole frames; with k the frame
// count, the offset of the trailer.
inline int64_t serFrameOffset(int64_t frameBytes, int64_t k) {
    return kSerHeaderSize + k * frameBytes;
}

// Reads the time stamp at `bytes` (8 bytes of the trailer); any bytes are a time stamp.
int64_t serParseTimestamp(const unsigned char* bytes);

// Writes `ticks` as the 8 bytes a time stamp occupies in the trailer; the inverse of the above.
void serFormatTimestamp(int64_t ticks, unsigned char* bytes);

// ---- how a recording is read ----

// The picture a colour id describes. Bayer mosaics are named by their first two rows; the
// blue site of each 2x2 cell is where the colour balance leaves the samples as they are.
enum class SerMosaic { mono, rggb, grbg, gbrg, bggr, unsupported };

// 0 mono; 8 RGGB, 9 GRBG, 10 GBRG, 11 BGGR; 16 to 19 (the CMY mosaics) and 100, 101 (three-plane
// RGB and BGR) unsupported; any other value is taken as RGGB, as writers that leave the field
// unset mean it.
SerMosaic serMosaicOf(int32_t colorId);

// The name of an unsupported colour id for its refusal line ("CYYM", "RGB", ...); "" for others.
const char* serUnsupportedColourName(int32_t colorId);

// Time stamps and the header's start times are 62-bit counts of 100-ns ticks: the two top bits
// belong to no date (some writers keep the kind of the time there) and are cleared.
inline int64_t serTicksOf(int64_t stored) {
    return static_cast<int64_t>(static_cast<uint64_t>(stored) & 0x3FFFFFFFFFFFFFFFull);
}

// The recording's start as its header gives it: the UTC start, or the local one when the UTC
// start is 0 (unset), each with its top bits cleared.
int64_t serStartTicks(const SerHeader& header);

// Where the frames and the time stamps of a file of `fileSize` bytes lie.
enum class SerTrailer {
    whole,     // after the frames: the last 8 x frame count bytes of the file
    missing,   // the file ends before frames and trailer would: no time stamps
    tooShort,  // the file is shorter than 8 x frame count bytes
};
struct SerLayout {
    int64_t frameBytes = 0;  // serFrameBytes of the header; 0 when its depth is not readable
    int32_t frameCount = 0;  // the header's, or counted from the file size (countedFromSize)
    bool countedFromSize = false;
    SerTrailer trailer = SerTrailer::whole;
};

// A frame count of 0 or below, as a capture that crashed leaves it, is replaced by the whole
// frames the file holds after the header (when there is at least one); such a file has its
// time stamps only when it is exactly those frames and a trailer of as many entries. Otherwise
// the header's count stands, and the trailer is whole when the file holds the frames and the
// table after them. A frame count of 0 in a file without a whole frame stays 0.
// Example: a 1000-byte file of 8 x 8 frames of 16 bits and count 0 holds 6 frames, no trailer.
SerLayout serLayoutOf(const SerHeader& header, int64_t fileSize);
