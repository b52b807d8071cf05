// What one frame pass is given: the frame as read, the buffers it cleans into and compares
// with, and the masks as runs of masked samples per row. Shared by the pass compiled for every
// processor target and by the code that hands its chunks out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ser_format.h"

// Rows of a frame that the frame pass reads itself, each chunk of rows straight into a buffer of
// the worker that cleans them, so that they are cleaned while still in its cache rather than
// first copied whole into the frame buffer and read back from memory. read(context, first, rows,
// into) puts the 16-bit samples of rows [first, first + rows) into `into` and answers whether
// all of them were read. The workers call it at once, for stretches that may overlap by a row.
//
//   FrameRows rows{readRowsOf, &file};   // bool readRowsOf(void*, int, int, unsigned short*)
//   float f = passFrameRows(rows, W, H, true, SerMosaic::rggb);
struct FrameRows {
    bool (*read)(void* context, int first, int rows, std::uint16_t* into) = nullptr;
    void* context = nullptr;
};

namespace framepass {

using Sample = std::uint16_t;

// Columns [begin, end) of a row whose mask bytes are not 0.
struct MaskRun {
    int begin, end;
};

// The runs of every row: those of row y are first(y) up to first(y + 1). A mask without runs
// (none loaded) has a null table and gives none for every row.
struct MaskRows {
    const MaskRun* runs = nullptr;
    const int* rowFirst = nullptr;
    const MaskRun* first(int y) const { return runs ? runs + rowFirst[y] : nullptr; }
};

struct PassJob {
    // The frame as read (16-bit samples), or null when `cleaned` holds the cleaned frame already
    // and only the difference is asked for. Never the same buffer as `cleaned` when comparing.
    const Sample* samples = nullptr;
    int samplesFirstRow = 0;  // the frame's row that `samples` begins with
    // Where the chunks read the frame themselves: `samples` is then null, and each chunk points
    // it at the rows it read. Null when `samples` (or `cleaned`) holds the frame.
    const FrameRows* rows = nullptr;
    Sample* cleaned = nullptr;         // NewImage: the frame after the dark frame, balance, mask
    const Sample* previous = nullptr;  // OldImage: the cleaned frame before
    const Sample* dark = nullptr;      // the dark frame, or null
    Sample* difference = nullptr;      // DffImage when the binarised difference is written
    int width = 0, height = 0;
    bool compare = false;                // count (and write) the difference, not only clean
    SerMosaic mosaic = SerMosaic::rggb;  // mono: no colour balance
    int blueX = 1, blueY = 1;            // parities of the blue sites' column and row
    Sample threshold = 0;
    MaskRows record, detect;
    // The cleaned rows written past the caches where their rows start on a vector boundary: the
    // frame is not read again before the next frame's pass.
    bool streamCleaned = false;
};

}  // namespace framepass
