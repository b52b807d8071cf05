// The run context: the globals every stage of a run shares, and the frame buffers.
#include <cstdlib>

#include "image.h"
#include "main.h"
#include "run_options.h"
#include "run_private.h"

unsigned short* NewImage = nullptr;
unsigned short* OldImage = nullptr;
unsigned short* Temp = nullptr;
unsigned short* DffImage = nullptr;
unsigned short* StkImage = nullptr;
unsigned short* DarkImage = nullptr;
cv::Mat mask_r;
cv::Mat mask_d;
cv::VideoWriter writer;
cv::VideoWriter writer2;
FILE* fpLog = nullptr;
char str[256];
RunOptions runOptions;
int mc = 0;
int fc = 0;
int frameWidth = 0;
int frameHeight = 0;
RunPosition runPosition;

bool allocateFrameBuffers() {
    const size_t bytes = static_cast<size_t>(frameWidth) * static_cast<size_t>(frameHeight) * 2;
    NewImage = static_cast<unsigned short*>(malloc(bytes));
    OldImage = static_cast<unsigned short*>(malloc(bytes));
    DffImage = static_cast<unsigned short*>(malloc(bytes));
    StkImage = static_cast<unsigned short*>(malloc(bytes));
    if (!NewImage || !OldImage || !DffImage || !StkImage) {
        releaseFrameBuffers();
        return false;
    }
    InitImage(StkImage, frameWidth, frameHeight, 0);
    return true;
}

void releaseFrameBuffers() {
    free(StkImage);
    free(DffImage);
    free(OldImage);
    free(NewImage);
    StkImage = DffImage = OldImage = NewImage = Temp = nullptr;
}
