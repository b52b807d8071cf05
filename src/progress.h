// The progress line of a run on a terminal: one line on standard error, redrawn in place a few
// times a second, that says how far the night has come. When standard error is not a terminal
// nothing of it is ever written, so redirected runs keep exactly their output.
#pragma once

#include <string>
#include <vector>

// The figures one line shows.
struct ProgressFigures {
    int recording = 0, recordings = 0;     // the current recording, from 1, of how many
    int frame = 0, frames = 0;             // frames done of the current recording's count
    double doneBytes = 0, totalBytes = 0;  // of the night's recording files
    double readBytes = 0;                  // frame bytes read so far, for the rate
    long long readFrames = 0;              // frames read so far
    double seconds = 0;                    // since the first recording began
    int meteors = 0;
};

// The text of the line, at most `columns` - 1 characters so that the terminal never wraps it.
std::string progressLine(const ProgressFigures& figures, int columns);

// The run's calls. progressStart takes the listed recordings (their sizes make the night's
// bytes) and decides once whether there is a terminal; every other call does nothing without
// one. progressRecording names the next recording's frame count and frame size once its
// header is read; progressFrame follows each frame read and redraws the line at most four
// times a second; progressRecordingDone counts the whole file as done. progressClear takes the
// line off the terminal and must come before every console line of the run; progressEnd clears
// it for good.
void progressStart(const std::vector<std::string>& recordings);
void progressRecording(int frameCount, long long frameBytes);
void progressFrame(int meteors);
void progressRecordingDone();
void progressClear();
void progressEnd();
