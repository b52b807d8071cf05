// The meteor table, meteors.csv: one row per meteor, written as soon as the meteor ends, with
// when it was seen, from where to where it moved on the picture, and how fast.
#pragma once

#include <cstdint>
#include <string>

// What a row is made of: the first and last detected frames of one meteor and what lies
// between them.
struct MeteorTrack {
    int number = 0;  // the meteor's number over the run, from 1, as detect.csv numbers it
    std::string path;
    int firstFrame = 0, lastFrame = 0;  // frame indices in the recording
    int frames = 0;                     // detected frames
    std::int64_t firstTicks = 0, lastTicks = 0;
    double firstAx = 0, firstAy = 0, lastAx = 0, lastAy = 0;
    float highestRate = 0;  // percent, as detect.csv shows it
};

// One detected frame of a meteor: its index, time stamp, mean position and detection rate.
struct MeteorFrame {
    int frame = 0;
    std::int64_t ticks = 0;
    double ax = 0, ay = 0;
    float rate = 0;
};

// The quoted titles of the table's columns, ending in a line feed: "\"Meteor No\",\"Path\",...\n".
// The columns are one table in meteor_log.cpp: a column is added there, title and field
// together.
const std::string& meteorLogHeader();

MeteorTrack startTrack(int number, const std::string& path, const MeteorFrame& f);
void extendTrack(MeteorTrack& track, const MeteorFrame& f);

// Seconds from the first to the last detected frame.
double trackDuration(const MeteorTrack& track);
// Pixels from the mean position of the first detected frame to that of the last.
double trackLength(const MeteorTrack& track);
// Degrees from 0 to below 360: 0 towards increasing x, 90 towards decreasing y (up on the
// picture).
double trackDirection(const MeteorTrack& track);

// The row of a track, ending in a line feed; the path is quoted where it holds a comma, a
// double quote or a line break. Direction and speed are empty where they mean nothing: a
// meteor that did not move has no direction, and one whose first and last frames share a time
// stamp (or whose stamps run backwards) has no speed.
std::string meteorRow(const MeteorTrack& track);

// The table as the run writes it. createMeteorLog truncates the file and writes the header,
// printing the system's reason and returning false when it cannot be created. Each detected
// frame is handed to noteMeteorFrame with the number of its meteor; a frame of a new number
// ends the open meteor first. endMeteor writes the open meteor's row whole (nothing when
// none is open). A failed write is remembered; closeMeteorLog ends the open meteor, closes the
// file and reports the first failure in one line, returning false; dropMeteorLog closes it
// without a report.
bool createMeteorLog(const char* path);
// Columns after the classic ones for a run that asks for them (sky positions, showers): their
// quoted titles, each after a comma, and a track's values, each after a comma. Example:
// {",\"Shower\"", showerOf} adds one column. Set before createMeteorLog; none by default.
struct MeteorColumns {
    std::string titles;
    std::string (*values)(const MeteorTrack&) = nullptr;
};
void setMeteorColumns(const MeteorColumns& columns);
// While rows are held, ended meteors wait in their order (for the calibration of their
// recording) until releaseMeteorRows writes and flushes them; closeMeteorLog releases them too.
void holdMeteorRows(bool hold);
void releaseMeteorRows();
// Writes the waiting rows from the first on while `ready` says their track may be written; the
// rest keep waiting, so that the table keeps the meteors' order.
void releaseMeteorRowsWhile(bool (*ready)(const MeteorTrack& track));
void noteMeteorFrame(int number, const char* path, const MeteorFrame& f);
void endMeteor();
bool closeMeteorLog(const char* path);
void dropMeteorLog();
