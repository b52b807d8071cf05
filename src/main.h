// The module main: the detection run over the recordings of one work directory.
//
//   int main(int argc, char** argv) { return detectorMain(argc, argv); }
//
//   meteordetect 640 480 night 0.002
//     reads night/*.ser in path order, with night/dark.fts, night/mask_rec.png and
//     night/mask_det.png when they are there, and writes night/detect.csv, night/detect.mp4,
//     night/detect2.mp4 and night/detect.png (the pictures only when a meteor was detected).
//
// Stages, one file each: run_driver.cpp (command line, inputs, outputs, teardown),
// run_context.cpp (the globals below, frame buffers), ser_reader.cpp (recordings),
// frame_pass.cpp (cleaning and difference), detection.cpp (rate and shape tests, meteors),
// render.cpp (composite, videos, summary picture), detect_log.cpp (detect.csv).
#pragma once

#include <cstdio>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "recording_list.h"
#include "ser_format.h"

// ---- the run context: one run per process; frame buffers are frameWidth x frameHeight ----
extern unsigned short* NewImage;   // the frame being examined; the reader reads into it
extern unsigned short* OldImage;   // the frame before it in the same recording
extern unsigned short* Temp;       // the rotation pointer: NewImage and OldImage swap through it
extern unsigned short* DffImage;   // brightening of NewImage over OldImage, binarised at 1408
extern unsigned short* StkImage;   // maximum of the differences of all detected frames
extern unsigned short* DarkImage;  // the dark frame's samples; null when the run has none
extern cv::Mat mask_r;             // record mask, grey, applied to every frame; empty when none
extern cv::Mat mask_d;             // detect mask, grey, applied to the difference; empty when none
extern cv::VideoWriter writer;     // detect2.mp4: the composites, 2W x H
extern cv::VideoWriter writer2;    // detect.mp4: the composites halved, W x H/2
extern FILE* fpLog;                // detect.csv while the run goes on; null before and after
extern char str[256];              // the caption buffer: the last caption drawn
extern int mc;                     // meteors so far: runs of consecutive detected frames
extern int fc;                     // detected frames so far

// The frame size of the command line; every recording, the dark frame and the masks must have it.
extern int frameWidth;
extern int frameHeight;

// The program: `<width> <height> <ser path> [detect threshold]`. Returns 0 after a complete
// run; 1 after the usage lines (wrong argument count), after a one-line message for a bad
// argument, an output that cannot be created or a dark frame that cannot be read, or when a
// log write or the summary picture failed (everything else already written is kept). After
// SIGINT, SIGTERM or SIGHUP it reads no further frame, closes every output as at the end, names
// where it stopped on stderr and ends the process by that signal; it does not return then.
int detectorMain(int argc, char** argv);

// Prints the path, then reads the recording and runs the pipeline on each of its frames; the
// frame buffers must be allocated. Returns 0, also for a recording skipped after one line (it
// cannot be opened, is shorter than its header, has another frame size or a depth other than
// 16) or silently (no frames); 1 when its time-stamp table cannot be had ("trailer read
// error"). A frame cut short ends the recording after "image read error", the frames before
// it examined. After a stop signal no further frame is read.
int readSer(char* path, float threshold, float gain);

// Allocates the four frame buffers for `frameWidth` x `frameHeight` samples and clears StkImage;
// false when the memory cannot be had, nothing then held. releaseFrameBuffers gives them back
// and nulls the pointers (Temp too); it may be called twice.
bool allocateFrameBuffers();
void releaseFrameBuffers();

// The passes of every frame before its rate test: NewImage cleaned (dark frame, colour balance,
// record mask) and, when `compare`, DffImage made the binarised, cleaned difference to OldImage.
// The colour balance is that of the frames' mosaic (WBImageRG for RGGB, none for monochrome).
// Returns the fraction of difference samples above 1408; 0 when not comparing, NaN when
// comparing an empty frame, as BinzImage. prepareFrame does it in one pass over blocks of rows;
// prepareFrameByKernels is the plain sequence of kernel calls, which it equals byte for byte.
float prepareFrame(int width, int height, bool compare, SerMosaic mosaic = SerMosaic::rggb);
float prepareFrameByKernels(int width, int height, bool compare,
                            SerMosaic mosaic = SerMosaic::rggb);

// The frame path's pass: NewImage becomes the cleaned frame `samples` (16 bits a sample, not
// NewImage itself) and, when `compare`, the result is the fraction prepareFrame returns; DffImage
// is written only when `writeDifference`. makeDifference writes DffImage from the cleaned
// NewImage and OldImage afterwards, exactly as prepareFrame would have, and returns the same
// fraction. Both use the masks' runs made by the last prepareFrameMasks(), which the reader
// calls for every recording.
//   float f = passFrame(samples, W, H, true, SerMosaic::rggb, false);
//   if (candidate(f)) makeDifference(W, H);
float passFrame(const unsigned short* samples, int width, int height, bool compare,
                SerMosaic mosaic, bool writeDifference);
// As passFrame (DffImage not written) for a frame whose rows the pass reads itself, each chunk
// of rows as it comes to clean them (FrameRows, frame_pass_job.h): the same NewImage and the
// same fraction as passFrame of the frame read whole. Whether every read was whole is for
// `rows` to tell. Example: passFrameRows(rows, W, H, k > 0, SerMosaic::rggb).
struct FrameRows;
float passFrameRows(const FrameRows& rows, int width, int height, bool compare, SerMosaic mosaic);
float makeDifference(int width, int height);
void prepareFrameMasks();
// The processor target whose vectors the frame pass runs on, such as "AVX2".
const char* frameLanesTarget();

// Zeroes every sample whose mask byte is not 0: the frame size is the mask's, only the first
// byte of each mask element is tested and the mask's row step is honoured. An empty mask
// changes nothing.
void bmask(cv::Mat mask, unsigned short* image);

// Replaces the last three characters of `name` by `ext` in place and returns `name`; `name`
// must hold at least three characters and room for the longer result.
char* ChangeExt(char* ext, char* name);
