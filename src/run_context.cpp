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

namespace {

// A frame buffer whose rows begin on a boundary of the widest vectors wherever the row's bytes
// are a multiple of them (1920 samples: 3840 bytes), so that the frame pass can write whole
// vectors past the caches; freed with free(). Null when the memory is not there.
unsigned short* frameBuffer(size_t bytes) {
    constexpr size_t kVectorBytes = 64;
    void* p = nullptr;
    return posix_memalign(&p, kVectorBytes, bytes) == 0 ? static_cast<unsigned short*>(p) : nullptr;
}

}  // namespace

bool allocateFrameBuffers() {
    const size_t bytes = static_cast<size_t>(frameWidth) * static_cast<size_t>(frameHeight) * 2;
    NewImage = frameBuffer(bytes);
    OldImage = frameBuffer(bytes);
    DffImage = frameBuffer(bytes);
    StkImage = frameBuffer(bytes);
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
