// Pixel kernels over 16-bit frame buffers: width x height samples, row after row, no gap.
// Every kernel divides the rows over the workers of one parallel region and returns when all
// rows are done. Thresholds are strict: a sample is above a threshold when it is greater.
#pragma once

void InitImage(unsigned short* image, int width, int height, unsigned short value);
void CopyImage(unsigned short* dst, unsigned short* src, int width, int height, int unused);
void SubImage(unsigned short* dst, unsigned short* src, int width, int height, int unused);
void DifImage(unsigned short* dst, unsigned short* a, unsigned short* b, int width, int height,
              int mode);
void AbsImage(unsigned short* dst, unsigned short* src, int width, int height, int unused);
void SLImage(unsigned short* dst, unsigned short* src, int width, int height, int unused);
void SDImage(unsigned short* dst, unsigned short* src, int width, int height, int unused);
void AvrImage(unsigned short* dst, unsigned short* src, int width, int height, int count);

float BinzImage(unsigned short* image, unsigned short threshold, int width, int height);
float CountImage(unsigned short* image, unsigned short threshold, int width, int height);
void SDeviImage(unsigned short* image, unsigned short threshold, int width, int height,
                double* meanX, double* meanY, double* sdevX, double* sdevY);
void MaxMinImage(unsigned short* image, unsigned short threshold, int width, int height, int* minX,
                 int* minY, int* maxX, int* maxY);

void NRImage(unsigned short* image, unsigned short threshold, int width, int height);
void WBImageRG(unsigned short* image, int width, int height);
