// The night form of a run, `meteordetect [options] <night>...`: each night's directory checked,
// its recordings of whatever frame size examined (the frame buffers follow the recording), its
// outputs in place or under --output, and a last line that sums the night up.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "fits.h"
#include "interrupt.h"
#include "main.h"
#include "progress.h"
#include "report_hooks.h"
#include "run_options.h"
#include "run_outputs.h"
#include "run_private.h"

namespace {

constexpr size_t kLongestWorkDir = 242;

void problem(const std::string& line) { fprintf(stderr, "meteordetect: %s\n", line.c_str()); }

std::string plural(long long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The night's own name: its last path component, "." and ".." resolved.
std::string nightName(const std::string& night) {
    std::string path = night;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::string name = path.substr(path.find_last_of('/') + 1);
    if (name.empty() || name == "." || name == "..") {
        char* real = realpath(path.c_str(), nullptr);
        if (real) {
            name = std::filesystem::path(real).filename().string();
            free(real);
        }
    }
    return name.empty() ? "root" : name;
}

std::string outputDirOf(const std::string& night) {
    if (runOptions.outputDir.empty()) return night;
    return runOptions.outputDir + "/" + nightName(night);
}

// Two nights of one name would write into the same directory under --output.
bool outputDirsDistinct() {
    for (size_t i = 0; i < runOptions.nights.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (outputDirOf(runOptions.nights[i]) == outputDirOf(runOptions.nights[j])) {
                problem(runOptions.nights[j] + " and " + runOptions.nights[i] +
                        " would both write into " + outputDirOf(runOptions.nights[i]));
                return false;
            }
    return true;
}

// The night's directory exists, is a directory and can be listed.
bool nightReadable(const std::string& night) {
    struct stat st;
    if (stat(night.c_str(), &st) != 0) {
        problem(night +
                (errno == ENOENT ? ": no such directory" : ": " + std::string(strerror(errno))));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        problem(night + ": not a directory");
        return false;
    }
    DIR* d = opendir(night.c_str());
    if (!d) {
        problem(night + ": cannot be read: " + strerror(errno));
        return false;
    }
    closedir(d);
    return true;
}

// Where the outputs go can take them: the night itself, or a directory made under --output.
bool outputDirReady(const std::string& night, const std::string& dir) {
    if (dir.size() > kLongestWorkDir) {
        problem(dir + ": longer than " + std::to_string(kLongestWorkDir) + " bytes");
        return false;
    }
    if (dir != night) {
        std::error_code failure;
        std::filesystem::create_directories(dir, failure);
        if (failure && !std::filesystem::is_directory(dir)) {
            problem(dir + ": cannot be made: " + failure.message());
            return false;
        }
    }
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        problem(dir == night ? night + ": cannot write here (use --output)"
                             : dir + ": cannot write here: " + strerror(errno));
        return false;
    }
    return true;
}

// The dark frame as the night reads it: its samples whatever their size, which each recording
// then takes or leaves.
struct NightDark {
    unsigned short* samples = nullptr;
    int width = 0, height = 0;
};

bool fitsSignature() {
    char value[21];
    char simple[] = "SIMPLE";
    getFitsValue(simple, value);
    return memcmp(Fits.header, "SIMPLE  =", 9) == 0 && strchr(value, 'T') != nullptr;
}

// False only when a dark frame of a usable format cannot be read: the night then fails before
// anything is written.
bool loadNightDark(const char* path, NightDark& dark) {
    free(Fits.imageData);  // the dark frame of the night before
    Fits.imageData = nullptr;
    struct stat st;
    if (stat(path, &st) != 0) {
        printf("no dark frame\n");
        return true;
    }
    if (!S_ISREG(st.st_mode) || st.st_size < 2880 || !readFitsHeader(path) || !fitsSignature()) {
        problem(std::string(path) + ": not a FITS image: running without it");
        return true;
    }
    char reason[128];
    if (!fitsImageUsable(reason, sizeof reason)) {
        problem(std::string("dark frame ") + path + ": " + reason + ": running without it");
        return true;
    }
    const long long expected = getFitsImageSize();
    if (st.st_size - 2880 < expected) {
        problem(std::string("dark frame ") + path + ": " +
                std::to_string(static_cast<long long>(st.st_size) - 2880) + " bytes of samples, " +
                std::to_string(expected) + " needed: the night is not examined");
        return false;
    }
    dark.samples = reinterpret_cast<unsigned short*>(loadFitsImage());
    if (!dark.samples) {
        problem(std::string("dark frame ") + path + ": cannot be read: the night is not examined");
        return false;
    }
    darkFrameAxes(&dark.width, &dark.height);
    printf("dark frame %s: %d x %d\n", path, dark.width, dark.height);
    return true;
}

// A mask picture, grey, of whatever size; empty when there is none or it is no picture.
cv::Mat loadNightMask(const char* path, const char* which) {
    struct stat st;
    if (stat(path, &st) != 0) {
        printf("no %s mask\n", which);
        return cv::Mat();
    }
    const cv::Mat picture = readPicture(path);
    if (picture.empty()) {
        problem(std::string(path) + ": not a picture: running without the " + which + " mask");
        return cv::Mat();
    }
    cv::Mat grey;
    cv::cvtColor(picture, grey, cv::COLOR_RGB2GRAY);
    printf("%s mask %s: %d x %d\n", which, path, grey.cols, grey.rows);
    return grey;
}

struct NightInputs {
    NightDark dark;
    cv::Mat recordMask, detectMask;
    const char* darkPath = nullptr;
    const char* recordMaskPath = nullptr;
    const char* detectMaskPath = nullptr;
};

// What a recording of this size uses: the dark frame and masks of its size; one line for each
// of another size, naming both.
void takeInputsFor(const NightInputs& in, const std::string& recording, int W, int H) {
    auto other = [&](const char* what, const char* path, int w, int h) {
        printf("%s %s: %d x %d, not the %d x %d of %s: running without it there\n", what, path, w,
               h, W, H, recording.c_str());
    };
    DarkImage = nullptr;
    if (in.dark.samples) {
        if (in.dark.width == W && in.dark.height == H)
            DarkImage = in.dark.samples;
        else
            other("dark frame", in.darkPath, in.dark.width, in.dark.height);
    }
    auto mask = [&](const cv::Mat& loaded, const char* path, cv::Mat& used) {
        used.release();
        if (loaded.empty()) return;
        if (loaded.cols == W && loaded.rows == H)
            used = loaded;
        else
            other("mask", path, loaded.cols, loaded.rows);
    };
    mask(in.recordMask, in.recordMaskPath, mask_r);
    mask(in.detectMask, in.detectMaskPath, mask_d);
}

// The differences of every frame size of the night, stacked on one canvas: each size's StkImage
// joins it before its buffers go.
struct NightStack {
    cv::Mat canvas;
    void join() {
        if (!StkImage) return;
        growTo(frameWidth, frameHeight);
        const cv::Mat stacked(frameHeight, frameWidth, CV_16UC1, StkImage);
        cv::Mat area = canvas(cv::Rect(0, 0, frameWidth, frameHeight));
        cv::max(area, stacked, area);
    }
    // A followed night learns its sizes as its recordings appear.
    void growTo(int W, int H) {
        if (canvas.cols >= W && canvas.rows >= H) return;
        cv::Mat wider =
            cv::Mat::zeros(std::max(H, canvas.rows), std::max(W, canvas.cols), CV_16UC1);
        if (!canvas.empty()) canvas.copyTo(wider(cv::Rect(0, 0, canvas.cols, canvas.rows)));
        canvas = wider;
    }
};

// The frame buffers of the recording's size; false when the memory cannot be had.
bool buffersFor(int W, int H, NightStack& stack) {
    if (StkImage && frameWidth == W && frameHeight == H) return true;
    stack.join();
    releaseFrameBuffers();
    frameWidth = W;
    frameHeight = H;
    if (allocateFrameBuffers()) return true;
    perror("malloc error");
    return false;
}

struct NightTally {
    int examined = 0, skipped = 0;
    long long frames = 0;
};

// Every recording in path order; those that cannot be examined are named by the reader (or
// here, when their frame size is none) and skipped.
bool examineRecordings(std::vector<std::string>& recordings,
                       const std::vector<RecordingProbe>& probes, const NightInputs& in,
                       float threshold, NightStack& stack, NightTally& tally) {
    progressStart(recordings);
    bool memory = true;
    for (size_t i = 0; i < recordings.size() && memory; ++i) {
        if (interruption::requested()) break;
        const RecordingProbe& p = probes[i];
        if (!p.examinable) ++tally.skipped;
        if (p.headerRead &&
            (p.width < 1 || p.height < 1 || p.width > kLargestSide || p.height > kLargestSide)) {
            progressClear();
            printf("%s\nimage size %d x %d: recording skipped\n", recordings[i].c_str(), p.width,
                   p.height);
        } else if (p.examinable) {
            if (!(memory = buffersFor(p.width, p.height, stack))) break;
            takeInputsFor(in, recordings[i], p.width, p.height);
            ++tally.examined;
            readSer(recordings[i].data(), threshold, kDisplayGain);
            tally.frames += runPosition.frame + 1;
        } else {
            // The reader names why at the recording's own size; the buffers keep theirs.
            const int W = frameWidth, H = frameHeight;
            frameWidth = p.width;
            frameHeight = p.height;
            readSer(recordings[i].data(), threshold, kDisplayGain);
            frameWidth = W;
            frameHeight = H;
        }
        progressRecordingDone();
    }
    progressEnd();
    stack.join();
    return memory;
}

// The run context as a fresh process has it, for the next night.
void resetRunContext() {
    releaseFrameBuffers();
    DarkImage = nullptr;
    mask_r.release();
    mask_d.release();
    mc = fc = 0;
    runPosition = RunPosition{};
    setVideoCanvas(cv::Size());
}

// One night: 0 when it was examined and every output written, 1 otherwise.
int runNight(const std::string& night, float threshold) {
    const auto started = std::chrono::steady_clock::now();
    resetRunContext();
    const std::string outDir = outputDirOf(night);
    if (!nightReadable(night) || !outputDirReady(night, outDir)) return 1;
    reportListOutputs(outDir);
    outputs::recoverKilledRun(outDir);
    if (!outputs::checkNames(outDir)) return 1;
    RunPaths in, out;
    formPaths(night.c_str(), in);
    formPaths(outDir.c_str(), out);

    std::vector<std::string> recordings = listRecordings(night.c_str());
    std::vector<RecordingProbe> probes;
    cv::Size canvas;
    for (const std::string& r : recordings) {
        probes.push_back(probeRecording(r.c_str()));
        if (!probes.back().examinable) continue;
        canvas.width = std::max(canvas.width, probes.back().width);
        canvas.height = std::max(canvas.height, probes.back().height);
    }
    if (canvas.empty()) {
        problem(night + ": no recording examined");
        return 1;
    }
    NightInputs inputs;
    inputs.darkPath = in.dark;
    inputs.recordMaskPath = in.recordMask;
    inputs.detectMaskPath = in.detectMask;
    if (!loadNightDark(in.dark, inputs.dark)) return 1;
    inputs.recordMask = loadNightMask(in.recordMask, "record");
    inputs.detectMask = loadNightMask(in.detectMask, "detect");

    if (!outputs::setAside(outDir)) return 1;
    setVideoCanvas(canvas);
    if (runOptions.report) reportBegin(night, outDir, threshold);
    if (!openOutputs(out, canvas)) {
        outputs::restore(outDir);
        return 1;
    }
    NightStack stack{cv::Mat::zeros(canvas, CV_16UC1)};
    NightTally tally;
    if (!examineRecordings(recordings, probes, inputs, threshold, stack, tally)) {
        abandonOutputs(out);
        outputs::restore(outDir);
        return 1;
    }
    // The night's stack of every size becomes the run's, for the summary pictures.
    releaseFrameBuffers();
    frameWidth = canvas.width;
    frameHeight = canvas.height;
    StkImage = stack.canvas.ptr<unsigned short>();
    const bool complete = closeOutputs(out, stack.canvas);
    StkImage = nullptr;
    removeEmptyRunOutputs(out);
    if (complete || interruption::requested())
        outputs::keepNew(outDir);
    else
        outputs::restore(outDir);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    printNightLine(night, tally.examined, tally.skipped, tally.frames, seconds);
    return complete ? 0 : 1;
}

}  // namespace

void printNightLine(const std::string& night, int examined, int skipped, long long frames,
                    double seconds) {
    printf("%s: %s examined, %d skipped, %s, %s, %.1f s\n", night.c_str(),
           plural(examined, "recording", "recordings").c_str(), skipped,
           plural(frames, "frame", "frames").c_str(), plural(mc, "meteor", "meteors").c_str(),
           seconds);
}

namespace {

// What a followed night keeps from recording to recording: its inputs and its stack.
NightInputs followedInputs;
NightStack followedStack;

}  // namespace

bool followFrameSize(int W, int H, const std::string& recording) {
    if (!buffersFor(W, H, followedStack)) return false;
    takeInputsFor(followedInputs, recording, W, H);
    return true;
}

cv::Mat takeFollowedStack() {
    followedStack.join();
    releaseFrameBuffers();
    cv::Mat night = followedStack.canvas;
    followedStack.canvas.release();
    return night;
}

bool loadFollowedInputs(const RunPaths& in, const std::string& first) {
    // The dark frame's samples stay in the FITS record and the masks here for the whole night.
    NightInputs& inputs = followedInputs;
    inputs = NightInputs{};
    inputs.darkPath = in.dark;
    inputs.recordMaskPath = in.recordMask;
    inputs.detectMaskPath = in.detectMask;
    if (!loadNightDark(in.dark, inputs.dark)) return false;
    inputs.recordMask = loadNightMask(in.recordMask, "record");
    inputs.detectMask = loadNightMask(in.detectMask, "detect");
    takeInputsFor(inputs, first, frameWidth, frameHeight);
    return true;
}

int runNightForm(float threshold) {
    if (!outputDirsDistinct()) return 1;
    int status = 0;
    for (const std::string& night : runOptions.nights) {
        if (interruption::requested()) break;
        if (runNight(night, threshold) != 0) status = 1;
        fflush(stdout);
    }
    reportStopAndEnd();
    return status != 0 ? status : runStatus(true);
}
