// Writes SER recordings of one- or two-byte samples: the header of ser_format.h, the frames, and
// the trailer of time stamps, little-endian whatever the host's order. Nothing is checked or
// padded, so that hand-made and broken files can be written as well as whole ones.
//
//   SerWriter out;
//   bool ok = out.create(path, header, &error);
//   for (...) ok = ok && out.writeSamples(frame.data(), frame.size());
//   ok = ok && out.writeTimestamps(ticks.data(), ticks.size());
//   ok = out.finish(&error) && ok;
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ser_format.h"

// One file being written. After a failed write the later ones do nothing and finish reports it.
class SerWriter {
  public:
    SerWriter() = default;
    SerWriter(const SerWriter&) = delete;
    SerWriter& operator=(const SerWriter&) = delete;
    ~SerWriter();

    // Creates (or truncates) `path` and writes the header; false with "cannot create <path>:
    // <reason>" in `error` (when given) if the file cannot be opened.
    bool create(const std::string& path, const SerHeader& header, std::string* error = nullptr);

    // Appends `count` samples (none is fine); false when this or an earlier write failed.
    bool writeSamples(const uint16_t* samples, size_t count);

    // Appends `count` one-byte samples, as recordings of 8 bits or fewer hold them.
    bool writeBytes(const uint8_t* bytes, size_t count);

    // Appends `count` time stamps of the trailer; false when this or an earlier write failed.
    bool writeTimestamps(const int64_t* ticks, size_t count);

    // Hands everything appended so far to the system, so that a reader of the file sees it, as
    // a capture program's frame is in the file once written; false as the writes are.
    bool flush();

    // Writes `count` into the header's frame-count field, where a capture program puts it
    // last, and flushes; later appends go on at the end. False as the writes are.
    bool writeFrameCount(int32_t count);

    // Closes the file; false with "cannot write <path>: <reason>" in `error` (when given) if any
    // write or the close failed. Nothing is removed: what was written stays.
    bool finish(std::string* error = nullptr);

  private:
    FILE* file_ = nullptr;
    std::string path_;
    bool failed_ = false;
    int errno_ = 0;
};

// The time stamp of a UTC date and time (100-ns ticks since 0001-01-01), for valid dates of the
// years 1 to 29228. Example: serTicksOf(1, 1, 2, 0, 0, 0, 0) == 864000000000.
int64_t serTicksOf(int year, int month, int day, int hour, int minute, int second, int microsecond);

// The 178 header bytes of `header`, as a vector for files built by hand.
std::vector<uint8_t> serHeaderBytes(const SerHeader& header);

// A header with the given frame size, depth and frame count; the other fields as SerHeader has
// them (Bayer RGGB, no texts, start 0).
SerHeader serHeaderOf(int32_t width, int32_t height, int32_t pixelDepth, int32_t frameCount);

// Writes a whole file at once: the header, the frames' samples and the time stamps exactly as
// given; false with the reason in `error` (when given), as SerWriter reports it.
bool writeSerFile(const std::string& path, const SerHeader& header,
                  const std::vector<std::vector<uint16_t>>& frames,
                  const std::vector<int64_t>& timestamps, std::string* error = nullptr);
