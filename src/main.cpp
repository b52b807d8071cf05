#include "main.h"

#include "parallel.h"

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
int mc = 0;
int fc = 0;

void bmask(cv::Mat mask, unsigned short* image) {
    const int columns = mask.cols;
    const unsigned char* data = mask.data;
    const size_t step = mask.step[0];
    const size_t elementSize = mask.elemSize();
    if (!data || columns <= 0) return;
    exec::forEachRow(mask.rows, [&](int y) {
        const unsigned char* row = data + static_cast<size_t>(y) * step;
        unsigned short* samples = image + static_cast<size_t>(y) * columns;
        for (int x = 0; x < columns; ++x)
            if (row[static_cast<size_t>(x) * elementSize] != 0) samples[x] = 0;
    });
}

int readSer(char*, float, float) { return 0; }

char* ChangeExt(char*, char* name) { return name; }

int detectorMain(int, char**) { return 0; }
