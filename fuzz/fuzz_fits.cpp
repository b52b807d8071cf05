// The FITS dark-frame reader on a file made from the input: the header block, the image size,
// the image itself, the sample-format check and keyword look-ups, as the run uses them. The
// non-exiting image load is used, so every failure exit is seen here instead of ending the run.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fits.h"

namespace {

std::string folder;
std::string filePath;

void removeScratch() {
    remove(filePath.c_str());
    rmdir(folder.c_str());
}

void resetRecord() {
    free(Fits.imageData);
    memset(&Fits, 0, sizeof Fits);
}

bool writeInput(const uint8_t* data, size_t size) {
    FILE* file = fopen(filePath.c_str(), "wb");
    if (!file) return false;
    const bool written = size == 0 || fwrite(data, size, 1, file) == 1;
    return fclose(file) == 0 && written;
}

void lookUpKeywords() {
    static const char* const keywords[] = {"BITPIX", "NAXIS",  "NAXIS1", "NAXIS2",
                                           "BZERO",  "BSCALE", "END",    ""};
    for (const char* keyword : keywords) {
        char name[16];
        snprintf(name, sizeof name, "%s", keyword);
        char value[21];
        getFitsValue(name, value);
        if (strnlen(value, sizeof value) == sizeof value) abort();
    }
}

// The reason text goes into a buffer of exactly the size it is told, so that a write past it
// shows.
void checkSamples(size_t inputSize) {
    const int reasonSize = static_cast<int>(inputSize % 40);
    std::vector<char> reason(static_cast<size_t>(reasonSize) + (reasonSize == 0));
    fitsSamplesUsable(reason.data(), reasonSize);
}

// The format check reads only the header: it must neither load nor change the record.
void checkFormat(size_t inputSize) {
    const int reasonSize = static_cast<int>(inputSize % 64);
    std::vector<char> reason(static_cast<size_t>(reasonSize) + (reasonSize == 0));
    const unsigned char* before = Fits.imageData;
    fitsImageUsable(reason.data(), reasonSize);
    if (Fits.imageData != before) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/fuzz-fits-XXXXXX";
    if (!mkdtemp(pattern.data())) abort();
    folder = pattern;
    filePath = folder + "/dark.fts";
    atexit(removeScratch);
    if (!freopen("/dev/null", "w", stdout)) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    resetRecord();
    if (!writeInput(data, size)) abort();
    std::vector<char> path(filePath.begin(), filePath.end());
    path.push_back('\0');

    if (getFisHeader(path.data()) != 1) return 0;
    lookUpKeywords();
    checkFormat(size);
    const int claimed = getFitsImageSize();
    unsigned char* samples = loadFitsImage();
    if (!samples) return 0;
    // A loaded image holds whole samples, and every one of them lies in the file.
    if (claimed <= 0 || claimed % 2 != 0 || Fits.imageSize != claimed ||
        static_cast<size_t>(claimed) > size - 2880)
        abort();
    checkSamples(size);
    // With the image held, the full reader reads the header again and keeps that image.
    if (getFits(path.data()) != 1 || Fits.imageData != samples) abort();
    return 0;
}
