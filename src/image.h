// Pixel kernels over 16-bit frame buffers: width x height samples, row after row, no gap.
// Every kernel divides the rows over the workers of one parallel region and returns when all
// rows are done; results are the same for any number of workers. Thresholds are strict: a
// sample is above a threshold when it is greater. A frame with a side of 0 or less is empty:
// no sample is read or written, and the results are those of a frame without samples above.
//
//   DifImage(DffImage, NewImage, OldImage, W, H, 0);     // the brightening
//   NRImage(DffImage, 1408, W, H);                       // isolated samples gone
//   float fraction = BinzImage(DffImage, 1408, W, H);    // 65535 / 0, and the share above
//
// The per-sample rules and row bodies behind them are in kernel_rows.h.
#pragma once

// Sets every sample to `value`.
void InitImage(unsigned short* image, int width, int height, unsigned short value);
// dst = src.
void CopyImage(unsigned short* dst, unsigned short* src, int width, int height, int unused);
// dst = dst - src, floored at 0 (the dark-frame subtraction).
void SubImage(unsigned short* dst, unsigned short* src, int width, int height, int unused);
// Mode 0: dst = a - b floored at 0, the brightening of a over b; any other mode: dst = |a - b|.
// dst may be a or b.
void DifImage(unsigned short* dst, unsigned short* a, unsigned short* b, int width, int height,
              int mode);
// dst = |dst - src|.
void AbsImage(unsigned short* dst, unsigned short* src, int width, int height, int unused);
// dst = max(dst, src): the stack of the lightest samples.
void SLImage(unsigned short* dst, unsigned short* src, int width, int height, int unused);
// dst = min(dst, src).
void SDImage(unsigned short* dst, unsigned short* src, int width, int height, int unused);
// dst = (dst * count + src) / (count + 1) rounded down, dst holding the average of `count`
// frames; a count of 0 or less makes dst = src.
void AvrImage(unsigned short* dst, unsigned short* src, int width, int height, int count);

// Sets the samples above `threshold` to 65535 and the others to 0; returns the fraction of
// samples above, count / (width x height) in float. NaN for an empty frame.
float BinzImage(unsigned short* image, unsigned short threshold, int width, int height);
// The fraction BinzImage would return, the frame unchanged. NaN for an empty frame.
float CountImage(unsigned short* image, unsigned short threshold, int width, int height);
// The mean column and row of the samples above `threshold`, and their population standard
// deviations around those means; all four NaN when no sample is above.
void SDeviImage(unsigned short* image, unsigned short threshold, int width, int height,
                double* meanX, double* meanY, double* sdevX, double* sdevY);
// The bounding box of the samples above `threshold`, both ends inclusive; (width, height, 0, 0)
// when no sample is above.
void MaxMinImage(unsigned short* image, unsigned short threshold, int width, int height, int* minX,
                 int* minY, int* maxX, int* maxY);

// Replaces every sample above `threshold` whose four direct neighbours are all below it by its
// left neighbour. The border rows and columns, and frames narrower or lower than 3, stay as they
// are.
void NRImage(unsigned short* image, unsigned short threshold, int width, int height);
// The fixed colour balance of an RGGB mosaic: every sample halved (rounded down) except those at
// an odd column of an odd row.
void WBImageRG(unsigned short* image, int width, int height);
// The same balance for the other Bayer orders: the blue sites, at the columns of parity
// `blueX` of the rows of parity `blueY` (GRBG 0 and 1, GBRG 1 and 0, BGGR 0 and 0), are left
// as they are, every other sample is halved. With 1 and 1 it is WBImageRG.
void WBImageBlueAt(unsigned short* image, int width, int height, int blueX, int blueY);
