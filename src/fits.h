// FITS files: the dark-frame reader and the 16-bit image writer.
#pragma once

// The record of one FITS file; the reader keeps one, `Fits`, for the whole process.
struct fits {
    char path[512];            // NUL-terminated, at most 511 characters
    char header[2880];         // the first header block: 36 cards of 80 characters, no terminator
    int imageSize;             // size of the image data in bytes
    unsigned char* imageData;  // loaded image, samples in host order; null until loaded
};

extern fits Fits;

// ---- reader ----
//   if (getFisHeader(path) == 1 && fitsImageUsable(reason, sizeof reason) &&
//       getFitsImageSize() > 0 && loadFitsImage())
//       use(Fits.imageData);

// getFisHeader, getFitsImageSize and getFitsImage in turn; 0 when the header cannot be read.
int getFits(char* path);
// Prints the path and the file size, then reads the first header block into Fits; 1 when read
// whole, 0 after one line (path too long, perror of stat or open) or for a file shorter than a
// block.
int getFisHeader(char* path);
// getFisHeader without a console line: the path kept in Fits and its first header block read;
// 1 when read whole, 0 otherwise (path too long, no such file, shorter than a block).
int readFitsHeader(const char* path);
// The 20 characters of the value field of the first card whose text starts with `name`, or
// "Unknown" when no card does; `value` needs room for 21 characters.
void getFitsValue(char* name, char* value);
// NAXIS1 x NAXIS2 x BITPIX / 8 from the header, also kept in Fits.imageSize; -1 when that leaves
// the signed 32-bit range (a negative or odd size then fails to load).
int getFitsImageSize();
// loadFitsImage that ends the process with status 1 when the image cannot be had.
unsigned char* getFitsImage();
// Swaps the bytes of each sample pair of a loaded image in place; nothing without one.
void changeEndian(fits* record);

// getFitsImage without ending the process: prints the "read" failure and returns null instead.
unsigned char* loadFitsImage();

// After the image is loaded: 1 when its samples are unsigned 16-bit values the run can use
// (BITPIX 16, BZERO 0, absent or 32768, BSCALE 1 or absent); otherwise 0 with the reason,
// such as "BITPIX 8 is not supported", in `reason` (room for `size` characters).
int fitsSamplesUsable(char* reason, int size);

// After the header block is read and before the image is loaded: 1 when the primary header
// describes the one kind of image a run can subtract, a two-dimensional array of 16-bit samples
// (NAXIS 2, NAXIS1 and NAXIS2 positive, BITPIX 16, no random groups, BZERO and BSCALE as
// fitsSamplesUsable takes them); otherwise 0 with the reason, such as "NAXIS2 0 is not positive",
// in `reason` (room for `size` characters). Whether the axes match the frame is not asked.
int fitsImageUsable(char* reason, int size);

// ---- writer ----
//   InitFits(bytes, width, height, cameraName);
//   if (!writeFtsFile(samples, bytes, 16, "dark.fts")) return 1;
extern char* FtsHeader;
extern unsigned char* FtsImage;
extern int FtsSize;
extern char sensorname[18];
extern char obs_time[64];

// Prepares a 16-bit image of `size` bytes (rounded up to whole 2880-byte blocks, zero filled)
// and its header, the SENSOR card the first "imx<digits>" of `text` (cut to 17 characters,
// blank when none). Returns 0; ends the process after "malloc error" when memory is short.
int InitFits(int size, int naxis1, int naxis2, char* text);
// writeFtsFile that ends the process with status 1 on failure; 0 otherwise.
int WriteFTS(unsigned char* image, int length, int depth, char* path);
// WriteFTS without ending the process: 1 when the file was written whole; 0 after printing the
// failure line (the path's perror line, "header write error" or "image write error"), the file
// then left as far as it was written.
int writeFtsFile(unsigned char* image, int length, int depth, const char* path);
// Copies `length` bytes of samples with the bytes of each pair swapped, for depths 10, 12 and
// 16 only (any other depth copies nothing); an odd last byte is not copied. Not in place.
void EndianChange(unsigned char* dst, unsigned char* src, int length, int depth);
// The first "imx<digits>" of `text` into `name`, or "" when none (or `text` is null).
void GetSensorName(char* text, char* name);
// The local time now as "YYYY-MM-DDThh:mm:ss.uuuuuu+hh:mm", in obs_time, which it returns.
char* CreateObsTime();
