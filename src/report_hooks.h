// The night report, report.html with its folder report/ beside the other outputs: what the run
// tells it as it goes, and the page written at the end. Every call does nothing until
// reportBegin has started a report (a run with the report switched off never starts one).
//
//   reportBegin("night", "night", 0.002f);           run_driver.cpp, before the recordings
//   reportRecordingOpened("night/a.ser");            ser_reader.cpp, each recording
//   reportRecordingSkipped("trailer read error");    ...when it is not examined
//   reportMeteorEnded(track, row);                   meteor_log.cpp, each row of meteors.csv
//   reportRecordingRead(rec, examined, frameAt);     ser_reader.cpp, after its frames
//   reportWriteSummary(mc);                          run_driver.cpp, after the last frame
//   reportFinish(mc);                                run_driver.cpp, before the buffers go
//   reportAbandon();                                 run_driver.cpp, a run that cannot end
#pragma once

#include <functional>
#include <string>

#include "meteor_log.h"
#include "run_private.h"

// Starts a report of the recordings in `nightDir` whose outputs go to `outputDir`, examined
// with the detection threshold `threshold` (percent).
void reportBegin(const std::string& nightDir, const std::string& outputDir, float threshold);

void reportRecordingOpened(const char* path);
// Why the recording last opened is not examined, as the console names it.
void reportRecordingSkipped(const char* reason);

// A meteor's row of meteors.csv (with its line feed), as the table writes it.
void reportMeteorEnded(const MeteorTrack& track, const std::string& row);

// The recording's frames are done: `examined` of them passed through the detection. Each of
// its meteors gets its still picture and clip, for which `frameAt(k)` must put frame k, cleaned
// as the detection cleans it, into NewImage (false when it cannot be read). A picture or clip
// that cannot be made is named in one line on standard error and left out of the page.
void reportRecordingRead(const Recording& rec, int examined,
                         const std::function<bool(int)>& frameAt);

// Writes report/summary.png from StkImage now, once the last frame is examined, while other
// pieces of the run's end go on; its failure is named by reportFinish, after the lines of the
// outputs before it. Does nothing when `meteors` is 0 or the report's folder is not there.
void reportWriteSummary(int meteors);

// Writes report/summary.png from StkImage (unless reportWriteSummary has written it) and
// report.html when `meteors` > 0; with none, takes an earlier run's report away. True when
// everything was written; false after a one-line message "<path>: <reason>" on standard error. Ends
// the report either way.
bool reportFinish(int meteors);

// Ends a report without its page, once every picture and clip being made is written: for a run
// that fails before its end (its outputs are put back next, with nothing writing them).
void reportAbandon();

// Lists the files an earlier report put into report/ in `outputDir` (and those an earlier run
// set aside there) among the run's outputs, so that they are set aside and put back with
// report.html; report/ itself may hold other files, which are never touched.
void reportListOutputs(const std::string& outputDir);

// Takes away report.html and the files a report puts into report/ (and the folder when that
// leaves it empty) in `outputDir`; nothing else there is touched.
void removeReport(const std::string& outputDir);
