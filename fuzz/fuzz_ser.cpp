// readSer on a recording made from the input, through the whole detection pipeline of a run
// set up for a small frame. The first input byte steers the run and the header, the rest is the
// file:
//   bit 0  the run's frame is 64 x 64 instead of 16 x 8 (only the larger one can hold a
//          detection: a frame must have over 3333 samples for one sample to stay below 0.03 %)
//   bit 1  the header's width, height and depth are set to the run's frame and 16 bits
//   bit 7  with bit 1, the depth is instead 1 to 16 from the low four bits of the header's own,
//          and the colour id one of mono, the four Bayer orders, CMY, RGB and an unknown one
//          from the low three bits of its own
//   bit 2  the header's frame count is set to the whole frames and time stamps the file holds
//   bit 3  with bit 2, one frame more than that is claimed, so the last one is cut; without
//          it, the frame count is 0, as a capture that crashed leaves it
//   bit 4  a record mask, bit 5 a detect mask, bit 6 a dark frame of the run's size
// Without bits 1, 2 and 3 the file is read exactly as given.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <string>
#include <vector>

#include "main.h"
#include "ser_format.h"

namespace {

constexpr float kThreshold = 0.002f;
constexpr float kGain = 2.0f;

struct RunSize {
    int width, height;
    cv::Mat recordMask, detectMask;
    std::vector<unsigned short> dark;
};

RunSize smallRun{16, 8, {}, {}, {}};
RunSize largeRun{64, 64, {}, {}, {}};
std::string folder;
std::string filePath;

void removeScratch() {
    remove(filePath.c_str());
    rmdir(folder.c_str());
}

void prepareInputs(RunSize& run) {
    run.recordMask = cv::Mat::zeros(run.height, run.width, CV_8UC1);
    run.recordMask(cv::Rect(run.width / 2, 1, run.width / 4, run.height / 4)).setTo(255);
    run.detectMask = cv::Mat::zeros(run.height, run.width, CV_8UC1);
    run.detectMask(cv::Rect(0, run.height / 2, run.width / 4, run.height / 2)).setTo(1);
    run.dark.assign(static_cast<size_t>(run.width) * run.height, 200);
    run.dark[static_cast<size_t>(run.width) + 3] = 60000;  // a hot pixel
}

// Frame buffers of exactly the run's size, so that a read or write past them shows.
void useRunSize(const RunSize& run) {
    if (frameWidth == run.width && frameHeight == run.height && NewImage) return;
    releaseFrameBuffers();
    frameWidth = run.width;
    frameHeight = run.height;
    if (!allocateFrameBuffers()) abort();
}

// Header fields are little-endian, as the machines the target runs on are.
void putInt32(std::vector<uint8_t>& file, size_t offset, int32_t value) {
    if (file.size() >= offset + sizeof value) memcpy(file.data() + offset, &value, sizeof value);
}

std::vector<uint8_t> recordingFrom(uint8_t control, const uint8_t* data, size_t size,
                                   const RunSize& run) {
    std::vector<uint8_t> file(data, data + size);
    int32_t depth = 16;
    if (control & 2) {
        putInt32(file, serfield::imageWidth, run.width);
        putInt32(file, serfield::imageHeight, run.height);
        if ((control & 128) && file.size() >= kSerHeaderSize) {
            static const int32_t colourIds[] = {0, 8, 9, 10, 11, 16, 100, 42};
            depth = 1 + (file[serfield::pixelDepth] & 15);
            putInt32(file, serfield::colorId, colourIds[file[serfield::colorId] & 7]);
        }
        putInt32(file, serfield::pixelDepth, depth);
    }
    if ((control & 4) && file.size() >= kSerHeaderSize) {
        const size_t perFrame =
            static_cast<size_t>(serFrameBytes(run.width, run.height, depth)) + kSerTimestampSize;
        const size_t whole = (file.size() - kSerHeaderSize) / perFrame;
        putInt32(file, serfield::frameCount, static_cast<int32_t>(whole + ((control & 8) ? 1 : 0)));
    } else if (control & 8) {
        putInt32(file, serfield::frameCount, 0);
    }
    return file;
}

bool writeFile(const std::vector<uint8_t>& bytes) {
    FILE* file = fopen(filePath.c_str(), "wb");
    if (!file) return false;
    const bool written = bytes.empty() || fwrite(bytes.data(), bytes.size(), 1, file) == 1;
    return fclose(file) == 0 && written;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/fuzz-ser-XXXXXX";
    if (!mkdtemp(pattern.data())) abort();
    folder = pattern;
    filePath = folder + "/night.ser";
    atexit(removeScratch);
    if (!freopen("/dev/null", "w", stdout)) abort();
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    prepareInputs(smallRun);
    prepareInputs(largeRun);
    fpLog = fopen("/dev/null", "w");
    if (!fpLog) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t control = data[0];
    RunSize& run = (control & 1) ? largeRun : smallRun;
    useRunSize(run);
    mask_r = (control & 16) ? run.recordMask : cv::Mat();
    mask_d = (control & 32) ? run.detectMask : cv::Mat();
    DarkImage = (control & 64) ? run.dark.data() : nullptr;
    mc = fc = 0;

    if (!writeFile(recordingFrom(control, data + 1, size - 1, run))) abort();
    std::vector<char> path(filePath.begin(), filePath.end());
    path.push_back('\0');
    readSer(path.data(), kThreshold, kGain);
    return 0;
}
