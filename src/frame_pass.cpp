// The frame pass: every frame cleaned (dark frame, colour balance, record mask) and, from the
// second frame of a recording on, its binarised and cleaned difference to the frame before,
// in one pass over blocks of rows while they are in cache.
#include <cstdint>

#include "image.h"
#include "kernel_rows.h"
#include "main.h"
#include "parallel.h"
#include "run_private.h"

namespace {

using lanes::rowStart;
using lanes::Sample;

bool holdsPicture(const cv::Mat& mask) { return mask.data != nullptr && !mask.empty(); }

// Row y of the mask applied to row y of the frame: the frame width is the mask's.
void maskRowOf(const cv::Mat& mask, int y, unsigned short* image) {
    rows::maskRow(rowStart(image, y, mask.cols), mask.cols,
                  mask.data + static_cast<size_t>(y) * mask.step[0], mask.elemSize());
}

// Where the blue site of a 2x2 cell of a Bayer mosaic is: the samples the colour balance
// leaves as they are. A monochrome frame is not balanced at all.
struct BlueSite {
    int x, y;
};

BlueSite blueSiteOf(SerMosaic mosaic) {
    switch (mosaic) {
        case SerMosaic::grbg:
            return {0, 1};
        case SerMosaic::gbrg:
            return {1, 0};
        case SerMosaic::bggr:
            return {0, 0};
        default:
            return {1, 1};
    }
}

void balanceColours(unsigned short* image, int W, int H, SerMosaic mosaic) {
    if (mosaic == SerMosaic::rggb) {
        WBImageRG(image, W, H);
    } else if (mosaic != SerMosaic::mono) {
        const BlueSite blue = blueSiteOf(mosaic);
        WBImageBlueAt(image, W, H, blue.x, blue.y);
    }
}

// The rows of one frame as one pass treats them; every rule is that of the kernel of the same
// step, so the frame ends exactly as the sequence of kernel calls leaves it.
struct FrameRows {
    int W, H;
    bool dark, recordMask, detectMask;
    SerMosaic mosaic;
    BlueSite blue;

    FrameRows(int width, int height, SerMosaic mosaicOfFrames)
        : W(width),
          H(height),
          dark(DarkImage != nullptr),
          recordMask(holdsPicture(mask_r)),
          detectMask(holdsPicture(mask_d)),
          mosaic(mosaicOfFrames),
          blue(blueSiteOf(mosaicOfFrames)) {}

    // Dark frame, colour balance and record mask of the new frame.
    void clean(int y) const {
        Sample* row = rowStart(NewImage, y, W);
        if (dark) lanes::mapRow(rules::SubRule{}, row, W, row, rowStart(DarkImage, y, W));
        if (mosaic == SerMosaic::rggb)
            rows::wbRow(row, W, y);
        else if (mosaic != SerMosaic::mono)
            rows::wbRowBlueAt(row, W, y, blue.x, blue.y);
        if (recordMask) maskRowOf(mask_r, y, NewImage);
    }

    void difference(int y) const {
        lanes::mapRow(rules::SubRule{}, rowStart(DffImage, y, W), W, rowStart(NewImage, y, W),
                      rowStart(OldImage, y, W));
    }

    void removeNoise(int y) const { rows::nrFrameRow(DffImage, y, W, H, kDifferenceThreshold); }

    // Detect mask and binarisation; the count of samples above the threshold.
    std::int64_t finish(int y) const {
        if (detectMask) maskRowOf(mask_d, y, DffImage);
        return rows::binzRow(rowStart(DffImage, y, W), W, kDifferenceThreshold);
    }
};

}  // namespace

void bmask(cv::Mat mask, unsigned short* image) {
    if (!mask.data || mask.cols <= 0) return;
    exec::forEachRow(mask.rows, [&](int y) { maskRowOf(mask, y, image); });
}

float prepareFrameByKernels(int W, int H, bool compare, SerMosaic mosaic) {
    if (DarkImage) SubImage(NewImage, DarkImage, W, H, 0);
    balanceColours(NewImage, W, H, mosaic);
    if (holdsPicture(mask_r)) bmask(mask_r, NewImage);
    if (!compare) return 0.0f;
    DifImage(DffImage, NewImage, OldImage, W, H, 0);
    NRImage(DffImage, kDifferenceThreshold, W, H);
    if (holdsPicture(mask_d)) bmask(mask_d, DffImage);
    return BinzImage(DffImage, kDifferenceThreshold, W, H);
}

float prepareFrame(int W, int H, bool compare, SerMosaic mosaic) {
    if (W <= 0 || H <= 0) return prepareFrameByKernels(W, H, compare, mosaic);
    const FrameRows frame(W, H, mosaic);
    if (!compare) {
        exec::forEachRow(H, [&](int y) { frame.clean(y); });
        return 0.0f;
    }
    using Count = std::int64_t;
    // A noise test reads the rows above and below, so a row is finished only when its own test
    // and those of both neighbours are done. Inside a block that follows the test of the next
    // row; the first and last rows of a block, whose neighbours belong to other workers, wait
    // for the last phase.
    const Count count = exec::reduceBlocksInPhases(
        H, Count{0}, [](Count& total, Count part) { total += part; },
        [&](Count&, exec::Range rows) {
            for (int y = rows.begin; y < rows.end; ++y) {
                frame.clean(y);
                frame.difference(y);
            }
        },
        [&](Count& c, exec::Range rows) {
            for (int y = rows.begin; y < rows.end; ++y) {
                frame.removeNoise(y);
                if (y - 1 > rows.begin) c += frame.finish(y - 1);
            }
        },
        [&](Count& c, exec::Range rows) {
            if (rows.begin == rows.end) return;
            c += frame.finish(rows.begin);
            if (rows.end - 1 > rows.begin) c += frame.finish(rows.end - 1);
        });
    return rows::fractionOfFrame(count, W, H);
}
