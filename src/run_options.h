// The options of a detection run, as the command line gives them.
//
//   meteordetect 1920 1080 night 0.002                 the classic form: size typed, classic
//   meteordetect --detector adaptive 1280 720 night    the classic form, adaptive detector
//   meteordetect [options] night1 night2 ...           the night form: sizes from the headers
//
// `runOptions` is filled once by the command line before anything is opened and read by the
// stages afterwards; nothing changes it while frames are examined.
#pragma once

#include <string>
#include <vector>

enum class DetectorKind { classic, adaptive };

// The detector of the night form when --detector does not name one. The classic form always
// starts with the classic detector.
constexpr DetectorKind kNightFormDetector = DetectorKind::classic;

// The classic detector's ceiling: a frame with this share of brightened samples (in percent)
// or more is never a meteor, so a detection threshold of it or above could find nothing.
constexpr double kMeteorRateCeiling = 0.03;

struct RunOptions {
    // Which form the command line had: the classic form keeps its console and outputs as
    // they have always been; everything new is the night form's or an option's.
    bool classicForm = true;
    int width = 0, height = 0;  // the classic form's frame size; 0 in the night form
    DetectorKind detector = DetectorKind::classic;
    // The multiple of the difference's noise that a sample must exceed (adaptive detector).
    double sigma = 0;  // 0: the detector's default
    // The detection threshold as typed; negative when none was typed (each detector's default).
    double threshold = -1;
    std::string outputDir;  // --output DIR: outputs in DIR/<night's name>/; empty: in place
    std::vector<std::string> nights;  // the work directories, in the order given

    // Following a night that the capture program is still writing.
    bool follow = false;
    double idleSeconds = 30;
    int untilMinuteUtc = -1;  // --until HH:MM as minutes after midnight UTC; -1 when not given
    bool exitWhenIdle = false;

    // Sky positions of the meteors from the recordings' stars.
    bool astrometry = false;
    bool haveSite = false;
    double siteLatitude = 0, siteLongitude = 0, siteHeight = 0;  // degrees, degrees, metres

    // The night report (report.html and report/); on unless switched off.
    bool report = true;
};

extern RunOptions runOptions;

// What the command line asks for.
enum class RunAction { run, help, version, refused };

// Fills `options` from the command line, checking every value before anything is opened:
//   {"meteordetect", "--sigma", "4", "night"}    -> run, night form, nights {"night"}
//   {"meteordetect", "640", "480", "night"}      -> run, classic form 640 x 480
//   {"meteordetect", "--sigma", "0,5", "night"}  -> refused after
//       "meteordetect: --sigma: '0,5' is not a number (the decimal mark is a point)"
// Words beginning with "--" before the first other word are options (in the night form also
// after it, up to a "--"). Three or four words whose first or second begins with digits (and
// holds no '/' or '-'), the first not a directory, are the classic form, whose words are read
// as they always were: a wrong count of them prints the classic usage on standard output
// (without options), a bad value its classic line. Every other refusal is one line on standard
// error beginning "meteordetect: ". --help and --version win over everything else.
RunAction parseRunOptions(int argc, char** argv, RunOptions& options);

// The help: both forms and every option, naming the night form's default detector.
void printRunHelp(const char* program);
