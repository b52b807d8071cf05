// The truth of a night: what went into its recordings, for measuring what a detector finds. One
// CSV file, truth.csv, beside the recordings; a header line of titles, then one row per
// recording, meteor and distractor:
//
//   Kind,Recording,First Frame,Last Frame,Start x,Start y,End x,End y,Magnitude,Seconds,Note
//   recording,night-001.ser,0,255,,,,,,10.240000,
//   meteor,night-001.ser,12,19,400.0,120.0,520.5,180.2,1.50,0.320000,
//   aircraft,night-001.ser,0,255,10.0,300.0,200.0,310.0,,10.240000,lights blink every 25 frames
//
// Kind: recording, meteor, or the distractor's kind (aircraft, satellite, star, hot sample, hit,
// cloud, twilight). Frames count from 0 within the recording (its file name), both ends included.
// Positions are pixels (column from the left, row from the top): a meteor's head in its first
// and last frame, a moving distractor's position in its first and last frame, a fixed one's
// place twice; empty where the thing covers the frame. Magnitude: a meteor's peak brightness
// (smaller is brighter), empty for the rest. Seconds: from the start of the first frame to the
// end of the last (the rows of kind recording sum to the hours recorded). Fields holding a
// comma, a quote or a line break are quoted.
#pragma once

#include <cmath>
#include <string>
#include <vector>

namespace skygen {

struct TruthRow {
    std::string kind;
    std::string recording;
    int firstFrame = 0, lastFrame = 0;
    double x0 = NAN, y0 = NAN, x1 = NAN, y1 = NAN;  // NAN: empty
    double magnitude = NAN;                         // NAN: empty
    double seconds = 0;
    std::string note;
};

// The header line of truth.csv, without its line break.
extern const char* const kTruthHeader;

// One row as truth.csv holds it, without the line break. Example: truthLine({"recording", "a.ser",
// 0, 9, ...}) == "recording,a.ser,0,9,,,,,,0.400000,".
std::string truthLine(const TruthRow& row);

// Writes the header and the rows to `path`; false with "cannot write <path>: <reason>" in
// `error` (when given); a file cut short by the failure is left as it is.
bool writeTruth(const std::string& path, const std::vector<TruthRow>& rows,
                std::string* error = nullptr);

// Reads a file written by writeTruth into `rows`; false with "<path>: <reason>" in `error` (a
// missing file, a line that is not a row of truth.csv, with its line number).
bool readTruth(const std::string& path, std::vector<TruthRow>* rows, std::string* error = nullptr);

// printf into a string of at most 511 bytes, for the lines of truths and descriptions.
// Example: formatText("frames %d-%d", 3, 7) == "frames 3-7".
std::string formatText(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

// The fields of one CSV line (RFC 4180 quoting; no line breaks inside fields). Example:
// splitCsvLine("a,\"b,c\",") == {"a", "b,c", ""}.
std::vector<std::string> splitCsvLine(const std::string& line);

}  // namespace skygen
