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

// Reader. Value buffers passed to getFitsValue need room for 21 characters.
int getFits(char* path);
int getFisHeader(char* path);
void getFitsValue(char* name, char* value);
int getFitsImageSize();
unsigned char* getFitsImage();
void changeEndian(fits* record);

// getFitsImage without ending the process: prints the "read" failure and returns null instead.
unsigned char* loadFitsImage();

// After the image is loaded: 1 when its samples are unsigned 16-bit values the run can use
// (BITPIX 16, BZERO 0, absent or 32768, BSCALE 1 or absent); otherwise 0 with the reason,
// such as "BITPIX 8 is not supported", in `reason` (room for `size` characters).
int fitsSamplesUsable(char* reason, int size);

// Writer.
extern char* FtsHeader;
extern unsigned char* FtsImage;
extern int FtsSize;
extern char sensorname[18];
extern char obs_time[64];

int InitFits(int size, int naxis1, int naxis2, char* text);
int WriteFTS(unsigned char* image, int length, int depth, char* path);
// WriteFTS without ending the process: 1 when the file was written whole; 0 after printing the
// failure line (the path's perror line, "header write error" or "image write error"), the file
// then left as far as it was written.
int writeFtsFile(unsigned char* image, int length, int depth, const char* path);
void EndianChange(unsigned char* dst, unsigned char* src, int length, int depth);
void GetSensorName(char* text, char* name);
char* CreateObsTime();
