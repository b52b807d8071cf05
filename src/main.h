// The detection run: driver, SER reader, per-frame pipeline, rendering and reporting.
#pragma once

#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "recording_list.h"

// The run context, shared by the driver, the reader, the pipeline and the rendering.
extern unsigned short* NewImage;
extern unsigned short* OldImage;
extern unsigned short* Temp;
extern unsigned short* DffImage;
extern unsigned short* StkImage;
extern unsigned short* DarkImage;
extern cv::Mat mask_r;
extern cv::Mat mask_d;
extern cv::VideoWriter writer;
extern cv::VideoWriter writer2;
extern FILE* fpLog;
extern char str[256];
extern int mc;
extern int fc;

// The frame size of the command line; every recording, the dark frame and the masks must have it.
extern int frameWidth;
extern int frameHeight;

// The program: `<width> <height> <ser path> [detect threshold]`. Returns the exit status.
int detectorMain(int argc, char** argv);

// Reads one recording and runs the pipeline on each of its frames. The frame buffers of the run
// context must be allocated for `frameWidth` x `frameHeight` samples.
int readSer(char* path, float threshold, float gain);

// Allocates the four frame buffers for `frameWidth` x `frameHeight` samples and clears StkImage;
// false when the memory cannot be had. releaseFrameBuffers gives them back.
bool allocateFrameBuffers();
void releaseFrameBuffers();

// The passes of every frame before its rate test: NewImage cleaned (dark frame, colour balance,
// record mask) and, when `compare`, DffImage made the binarised, cleaned difference to OldImage.
// Returns the fraction of difference samples above the threshold (0 when not comparing).
// prepareFrame does it in one pass over blocks of rows; prepareFrameByKernels is the plain
// sequence of kernel calls, which it equals byte for byte.
float prepareFrame(int width, int height, bool compare);
float prepareFrameByKernels(int width, int height, bool compare);

// Zeroes every sample whose mask byte is not 0; the frame size is the mask's.
void bmask(cv::Mat mask, unsigned short* image);

char* ChangeExt(char* ext, char* name);
