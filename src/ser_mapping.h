// The frames of a recording read in place: the file mapped into memory and each frame handed to
// the frame pass where the page cache holds it, without the copy that a read makes. Stretches of
// frames are checked for residence before they are used; a stretch the cache does not hold is
// read as before. Where the cache holds the file in huge pages (2 MB, as reading it in order
// leaves it), a frame of 1920 x 1080 x 16 bits enters the mapping at two or three faults, a tenth
// of the system time of its read; in pages of 4 KB, entering and leaving the mapping cost more
// than the copy (about 1.3 x). Which of the two a stretch is in is told by its own faults: one
// thread touches a page of the stretch at every 4 KB and counts the faults it took itself (one
// for a huge page, 32 for 4 KB pages entered 16 at a time), and a stretch of small pages is
// read.
//
// A file cut short while mapped does not end the run: the pages past its new end read as zeros
// and the mapping tells that pages were lost, so that the frame in hand is discarded and the
// recording ends as when a read comes up short.
//
//   MappedFrames mapped;
//   if (mapped.open(fd, 178, frameBytes, frames)) {
//       const unsigned short* f = mapped.frame(k);  // null: read frame k instead
//       examine(f);
//       if (mapped.lost()) discard();
//   }
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Whether frames in place cost less than reading them, from the faults one thread took touching
// every 4 KB of `bytes` bytes of the mapping: at most one fault for every 256 KB (at least one).
// Huge pages take one for 2 MB; 4 KB pages, entered 16 at a fault, 32.
// Example: mappingCheaperThanReading(1, 2 << 20) is true, (32, 2 << 20) false.
bool mappingCheaperThanReading(long long faults, std::size_t bytes);

class MappedFrames {
  public:
    // Where frames are given out in place: wherever the cache holds them, or only in stretches
    // where that costs less than reading them (mappingCheaperThanReading, from a probe's faults).
    enum class Use { wheneverCached, whereCheaper };

    MappedFrames() = default;
    ~MappedFrames();
    MappedFrames(const MappedFrames&) = delete;
    MappedFrames& operator=(const MappedFrames&) = delete;

    // Maps the `frames` frames of `frameBytes` bytes from byte `firstFrame` of the open file
    // `fd`. False, with nothing held, when the system refuses the mapping or its guard, or when
    // the file holds fewer bytes than the frames. One mapping at a time in a process: a second
    // open closes the first.
    bool open(int fd, off_t firstFrame, std::int64_t frameBytes, int frames,
              Use use = Use::whereCheaper);
    bool isOpen() const { return base_ != nullptr; }

    // Frame k in the mapping when the page cache holds all of it; null when the frame is to be
    // read instead (not cached, not open, k out of range, pages already lost, or, with
    // Use::whereCheaper, its stretch costlier in place than read). Frames are
    // asked for in increasing order: the parts of the file behind frame k are let go, so that
    // the mapped pages held stay within a few tens of megabytes.
    const unsigned short* frame(int k);

    // Whether pages of the mapping were lost to the file being cut short since it was opened:
    // every frame given out since then may hold zeros instead of its samples.
    bool lost() const;

    // Unmaps; the frames given out are no longer valid.
    void close();

  private:
    bool resident(std::size_t begin, std::size_t end);
    bool cheaperInPlace(std::size_t begin, std::size_t end);
    void letGoBefore(std::size_t offset);

    int fd_ = -1;
    char* reserved_ = nullptr;  // the address range held for the mapping and its alignment
    std::size_t reservedLength_ = 0;
    char* base_ = nullptr;  // byte 0 of the file
    std::size_t length_ = 0;
    off_t firstFrame_ = 0;
    std::int64_t frameBytes_ = 0;
    int frames_ = 0;
    std::size_t cachedEnd_ = 0;  // bytes before this offset were found in the page cache
    int readUntil_ = 0;          // frames before this one are read, their part not cached
    std::size_t letGoEnd_ = 0;   // bytes before this offset were let go
    Use use_ = Use::whereCheaper;
};
