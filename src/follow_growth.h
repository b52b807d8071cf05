// How far a recording that its writer may still be writing has come: its header, the frames
// all of whose bytes are in the file, and whether the writer has closed it with its trailer.
//
//   RecordingGrowth g;
//   if (lookAtRecording(fd, &g) && g.wholeFrames > k) ...  // frame k can be read
#pragma once

#include <cstdint>

#include "ser_format.h"

struct RecordingGrowth {
    bool headerWhole = false;  // all 178 header bytes are in the file
    SerHeader header;
    std::int64_t frameBytes = 0;  // 0 until the header is whole, or when its depth is unreadable
    std::int64_t fileSize = 0;
    // Frames all of whose bytes are in the file. While the file grows the header's count is not
    // trusted (capture programs write it at the end, or never): the file's size tells.
    std::int64_t wholeFrames = 0;
    // The writer has finished: the header's count is written and the file ends in a trailer of
    // as many time stamps, none earlier than the one before it.
    bool trailerArrived = false;
    // When the file last changed, from its modification time: seconds since then (0 when its
    // time lies ahead of the clock).
    double secondsUnchanged = 0;
};

// Looks at the open recording `fd` as it is now. False when the file cannot be examined (its
// status or header cannot be read); `growth` is then left as it was.
// Example: a file of the header and 2.5 frames, count 0: wholeFrames 2, trailerArrived false.
bool lookAtRecording(int fd, RecordingGrowth* growth);
