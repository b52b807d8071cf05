// The run driver: the command line, the paths of the work directory, the dark frame and the
// masks, the outputs, the recordings in order, and the teardown that keeps what was written.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "astrometry_run.h"
#include "fits.h"
#include "follow_night.h"
#include "interrupt.h"
#include "main.h"
#include "meteor_log.h"
#include "program_info.h"
#include "progress.h"
#include "report_hooks.h"
#include "run_options.h"
#include "run_outputs.h"
#include "run_private.h"
#include "thread_budget.h"

void darkFrameAxes(int* width, int* height) {
    char naxis1[21], naxis2[21];
    char key1[] = "NAXIS1", key2[] = "NAXIS2";
    getFitsValue(key1, naxis1);
    getFitsValue(key2, naxis2);
    *width = atoi(naxis1);
    *height = atoi(naxis2);
}

cv::Mat readPicture(const char* path) {
    try {
        return cv::imread(path, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        return cv::Mat();
    }
}

namespace {

constexpr float kDefaultThreshold = 0.002f;

// The first recording of a followed night whose header is whole gives the frame size; those
// before it, over without a header, are named and skipped by the reader. False when the run
// ended before one came.
bool awaitFirstRecording(NightFollower& follower, float threshold, std::string* first) {
    while (follower.nextRecording(first)) {
        const RecordingGrowth& g = follower.growth();
        if (g.headerWhole) {
            frameWidth = g.header.imageWidth;
            frameHeight = g.header.imageHeight;
            return true;
        }
        readSer(first->data(), threshold, kDisplayGain);
    }
    return false;
}

// What a followed night examined, for its last line.
struct FollowTally {
    int examined = 0;
    long long frames = 0;
};

void followRecordings(NightFollower& follower, std::string& first, float threshold,
                      FollowTally& tally) {
    growingFrames = &follower;
    auto examine = [&](std::string& path) {
        readSer(path.data(), threshold, kDisplayGain);
        ++tally.examined;
        tally.frames += runPosition.frame + 1;
    };
    examine(first);
    // The position of a stopped run points into the path: each is kept to the end.
    std::vector<std::string> read;
    std::string path;
    while (follower.nextRecording(&path)) {
        read.push_back(path);
        const RecordingGrowth& g = follower.growth();
        const int W = g.header.imageWidth, H = g.header.imageHeight;
        const bool sized = g.headerWhole && W >= 1 && H >= 1 && W <= 32767 && H <= 32767;
        if (sized && !followFrameSize(W, H, path)) break;
        examine(read.back());
    }
    growingFrames = nullptr;
}

// How a followed night ended by itself, once every output is closed.
void reportFollowEnd(const NightFollower& follower) {
    if (follower.end() == FollowEnd::until)
        fprintf(stderr, "followed until %02d:%02d UTC: outputs closed\n",
                runOptions.untilMinuteUtc / 60, runOptions.untilMinuteUtc % 60);
    if (follower.end() == FollowEnd::idle)
        fprintf(stderr, "nothing written for %g s: outputs closed\n", runOptions.idleSeconds);
}

void openVideo(cv::VideoWriter& video, const char* path, cv::Size size) {
    const std::string obstacle = videoObstacle(path);
    video.open(path, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 2.0, size, true);
    if (!video.isOpened()) reportUnopenedVideo(path, obstacle);
}

// unlink, not remove: a folder that happens to bear an output's name is not the run's to delete.
void removeOutputs(const RunPaths& p) {
    unlink(p.halfVideo);
    unlink(p.fullVideo);
    unlink(p.summary);
    unlink(p.meteors);
    removeReport(p.outputDir);
}

// The dark frame is optional: without one, or with one that is no 16-bit two-dimensional
// primary image or of another size, the run goes on without dark subtraction. False only when
// the samples of a dark frame of the right format cannot be read.
bool loadDarkFrame(char* path) {
    if (getFisHeader(path) != 1) return true;
    // The format first, before anything is read: a file that holds no such image cannot fail
    // a read, and samples of another width would make the size line blame axes that match.
    char reason[128];
    if (!fitsImageUsable(reason, sizeof reason)) {
        printf("dark frame %s: %s: running without it\n", path, reason);
        return true;
    }
    getFitsImageSize();
    unsigned short* samples = reinterpret_cast<unsigned short*>(loadFitsImage());
    if (!samples) return false;
    int width = 0, height = 0;
    darkFrameAxes(&width, &height);
    const long long needed = 2LL * frameWidth * frameHeight;
    if (width != frameWidth || height != frameHeight || Fits.imageSize < needed) {
        printf("dark frame %s: size %d x %d differs from %d x %d: running without it\n", path,
               width, height, frameWidth, frameHeight);
        return true;
    }
    DarkImage = samples;
    return true;
}

void loadMask(const char* path, const char* missingMessage, cv::Mat& mask) {
    const cv::Mat picture = readPicture(path);
    if (picture.empty()) {
        printf("%s\n", missingMessage);
        return;
    }
    if (picture.cols != frameWidth || picture.rows != frameHeight) {
        printf("mask %s: size %d x %d differs from %d x %d: running without it\n", path,
               picture.cols, picture.rows, frameWidth, frameHeight);
        return;
    }
    cv::cvtColor(picture, mask, cv::COLOR_RGB2GRAY);
}

// After a stop signal: where the run stopped, once every output is closed.
void reportStop() {
    const RunPosition& at = runPosition;
    if (!at.recording)
        fprintf(stderr, "interrupted before the first recording: outputs closed\n");
    else if (at.frame < 0)
        fprintf(stderr, "interrupted at %s before its first frame: outputs closed\n", at.recording);
    else
        fprintf(stderr, "interrupted at %s frame %d: outputs closed\n", at.recording, at.frame);
}

// Ends a run that cannot start: the log keeps its header; the videos and the meteor table go.
void abandonRun(const RunPaths& p) {
    reportAbandon();
    dropMeteorLog();
    dropLog();
    finishDetectionVideos(p.fullVideo, p.halfVideo);
    writer2.release();
    writer.release();
    removeOutputs(p);
}

}  // namespace

char* ChangeExt(char* ext, char* name) {
    memcpy(name + strlen(name) - 3, ext, strlen(ext) + 1);
    return name;
}

void formPaths(const char* dir, RunPaths& p) {
    p.outputDir = dir;
    snprintf(p.recordings, sizeof p.recordings, "%s/*.ser", dir);
    snprintf(p.dark, sizeof p.dark, "%s/dark.fts", dir);
    snprintf(p.recordMask, sizeof p.recordMask, "%s/mask_rec.png", dir);
    snprintf(p.detectMask, sizeof p.detectMask, "%s/mask_det.png", dir);
    snprintf(p.halfVideo, sizeof p.halfVideo, "%s/detect.mp4", dir);
    snprintf(p.fullVideo, sizeof p.fullVideo, "%s/detect2.mp4", dir);
    snprintf(p.summary, sizeof p.summary, "%s/detect.png", dir);
    snprintf(p.log, sizeof p.log, "%s/detect.csv", dir);
    snprintf(p.meteors, sizeof p.meteors, "%s/meteors.csv", dir);
}

bool openOutputs(const RunPaths& out, cv::Size frame) {
    openVideo(writer, out.fullVideo, cv::Size(2 * frame.width, frame.height));
    openVideo(writer2, out.halfVideo, cv::Size(frame.width, frame.height / 2));
    startDetectionVideos();
    if (!createLog(out.log)) {
        finishDetectionVideos(out.fullVideo, out.halfVideo);
        writer2.release();
        writer.release();
        removeOutputs(out);
        return false;
    }
    skyNightStart();
    if (!createMeteorLog(out.meteors)) {
        abandonRun(out);
        return false;
    }
    return true;
}

void abandonOutputs(const RunPaths& out) { abandonRun(out); }

bool closeOutputs(const RunPaths& out, const cv::Mat& stacked) {
    bool complete = closeLog(out.log);
    skyNightEnd();
    complete = closeMeteorLog(out.meteors) && complete;
    // Both videos are closed and checked on threads of their own while this thread writes both
    // summary pictures: the checks take longer than both, and a third thread made the end of a
    // night of four meteors 1.2 times as long. The lines still come in the order of the outputs.
    startClosingDetectionVideos(out.fullVideo, out.halfVideo);
    if (mc != 0) complete = writeSummaryPicture(out.summary, stacked) && complete;
    if (runOptions.report) reportWriteSummary(mc);
    complete = finishDetectionVideos(out.fullVideo, out.halfVideo) && complete;
    // A run without the report leaves no report of an earlier run to be taken for its own.
    if (runOptions.report)
        complete = reportFinish(mc) && complete;
    else
        removeReport(out.outputDir);
    writer2.release();
    writer.release();
    return complete;
}

void removeEmptyRunOutputs(const RunPaths& out) {
    if (mc == 0) removeOutputs(out);
}

int runStatus(bool complete) {
    if (!complete) return 1;
    return interruption::consoleLost() ? interruption::kConsoleLostStatus : 0;
}

void reportStopAndEnd() {
    if (!interruption::requested()) return;
    reportStop();
    interruption::endLikeTheSignal();
}

namespace {

// One work directory at one frame size, frameWidth x frameHeight: the classic form, and a
// followed night (`follower`, its first recording `first`). Only a finished run replaces the
// outputs of an earlier one.
int runOneSize(const char* workDir, float threshold, NightFollower* follower, std::string& first) {
    RunPaths paths;
    formPaths(workDir, paths);
    // What can be checked is checked before an earlier run's outputs are touched.
    reportListOutputs(workDir);
    outputs::recoverKilledRun(workDir);
    if (follower) {
        if (!loadFollowedInputs(paths, first)) return 1;
    } else {
        if (!loadDarkFrame(paths.dark)) return 1;
        loadMask(paths.recordMask, "no record mask", mask_r);
        loadMask(paths.detectMask, "no detect mask", mask_d);
    }
    if (!outputs::setAside(workDir)) return 1;
    if (runOptions.report) reportBegin(workDir, paths.outputDir, threshold);
    // A followed night's videos keep its first recording's size; pictures of other sizes are
    // fitted into it.
    if (follower) setVideoCanvas(cv::Size(frameWidth, frameHeight));
    if (!openOutputs(paths, cv::Size(frameWidth, frameHeight))) {
        outputs::restore(workDir);
        return 1;
    }
    if (!allocateFrameBuffers()) {
        perror("malloc error");
        abandonOutputs(paths);
        outputs::restore(workDir);
        return 1;
    }

    // The list outlives the loop: the position of the run points into it.
    std::vector<std::string> recordings =
        follower ? std::vector<std::string>{} : listRecordings(workDir);
    const auto started = std::chrono::steady_clock::now();
    FollowTally tally;
    if (follower) followRecordings(*follower, first, threshold, tally);
    progressStart(recordings);
    for (std::string& recording : recordings) {
        if (interruption::requested()) break;
        readSer(recording.data(), threshold, kDisplayGain);
        progressRecordingDone();
    }
    progressEnd();
    skyNightEnd();  // the last recordings' sky lines before the total

    // A followed night ends with the night form's last line, after its outputs are closed.
    if (!follower) printf("%d meteos detected.\n", mc);
    fflush(stdout);
    bool complete;
    if (follower) {
        // The summary and the report see the stack of every size.
        cv::Mat night = takeFollowedStack();
        frameWidth = night.cols;
        frameHeight = night.rows;
        StkImage = night.ptr<unsigned short>();
        complete = closeOutputs(paths, night);
        StkImage = nullptr;
    } else {
        complete = closeOutputs(paths, cv::Mat(frameHeight, frameWidth, CV_16UC1, StkImage));
    }
    if (follower)
        printNightLine(
            workDir, tally.examined, 0, tally.frames,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    releaseFrameBuffers();
    removeEmptyRunOutputs(paths);
    if (complete || interruption::requested())
        outputs::keepNew(workDir);
    else
        outputs::restore(workDir);
    reportStopAndEnd();
    if (follower) reportFollowEnd(*follower);
    return runStatus(complete);
}

// --follow: one night that the capture program is still writing, at the frame size of its
// first recording.
int runFollowedNight(float threshold) {
    if (runOptions.nights.size() != 1) {
        fprintf(stderr, "meteordetect: --follow follows one night at a time\n");
        return 1;
    }
    const char* workDir = runOptions.nights[0].c_str();
    NightFollower follower;
    std::string first;
    std::string error;
    const FollowSettings settings{runOptions.idleSeconds, runOptions.untilMinuteUtc,
                                  runOptions.exitWhenIdle};
    if (!follower.start(workDir, settings, &error)) {
        fprintf(stderr, "meteordetect: %s\n", error.c_str());
        return 1;
    }
    if (!awaitFirstRecording(follower, threshold, &first)) {
        fprintf(stderr, "%s: no recording appeared: nothing written\n", workDir);
        interruption::endLikeTheSignal();
        return 0;
    }
    return runOneSize(workDir, threshold, &follower, first);
}

}  // namespace

int detectorMain(int argc, char** argv) {
    // Every console line leaves the process when it is complete, also into a file or a pipe,
    // so that a killed run keeps its console up to that moment.
    setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    switch (parseRunOptions(argc, argv, runOptions)) {
        case RunAction::refused:
            return 1;
        case RunAction::help:
            printRunHelp(argv[0]);
            return programinfo::answerWritten("meteordetect");
        case RunAction::version:
            programinfo::printVersion("meteordetect");
            return programinfo::answerWritten("meteordetect");
        case RunAction::run:
            break;
    }
    // From here a stop signal only asks the run to stop: it closes what it has written.
    interruption::install();
    // The run reports its own failures in one line each; the library's notes would only add noise.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    setenv("OPENCV_FFMPEG_LOGLEVEL", "-8", 0);  // the decoder's notes on a broken video, too
    // The workers first, then the videos' encoders and the read-ahead thread besides them (and
    // with sky positions the reading of the star catalogue and a recording's calibration, with
    // the report the making of its pictures).
    threads::startWorkers((runOptions.astrometry ? 5 : 3) + (runOptions.report ? 1 : 0));
    const float threshold =
        runOptions.threshold < 0 ? kDefaultThreshold : static_cast<float>(runOptions.threshold);
    if (runOptions.follow) return runFollowedNight(threshold);
    if (!runOptions.classicForm) return runNightForm(threshold);
    frameWidth = runOptions.width;
    frameHeight = runOptions.height;
    std::string none;
    return runOneSize(runOptions.nights[0].c_str(), threshold, nullptr, none);
}
