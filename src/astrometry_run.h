// Sky positions in a detection run (--astrometry): each recording's sky image gathered as its
// frames pass, calibrated at the recording's end, and the meteor table's sky columns.
//
// A meteor's row waits until its recording is calibrated: the calibration needs the stars of
// the recording's first stretch of frames, and a recording that fails borrows the best
// calibration of the night, which may come from a later recording. The calibration of a
// recording runs on a thread of its own while the next recording's frames are examined; its
// line and the rows it can place come when it is done (looked at after each recording), and
// at the night's end in any case (empty sky columns where no calibration came).
#pragma once

#include <string>

#include "meteor_log.h"
#include "run_private.h"

// At the start of a night, before the meteor table is created: when runOptions.astrometry is
// set, adds the sky columns to the table and holds its rows; says in one line what to install
// when the solver or its index files are missing, and the night then runs without them.
void skyNightStart();

// The reader's calls: before the first frame of a recording (its time stamps read), after each
// frame has been examined (NewImage holds it cleaned), and after its last frame, which
// calibrates it, prints its sky line and writes the rows that can be written.
void skyRecordingStart(const Recording& rec);
void skyRecordingFrame(const Recording& rec, int k);
void skyRecordingEnd(const Recording& rec);

// Before the meteor table is closed: waits for the calibrations still running and writes
// their lines; the rows are then written by the table's close.
void skyNightEnd();

// A meteor's sky for the night report, once its row's calibration is done: the shower's code
// ("PER", "sporadic") and the J2000 positions of its ends ("RA 48.1234 Dec +58.0000"); all
// empty without a calibration or without sky positions.
struct MeteorSky {
    std::string shower, first, last;
};
MeteorSky meteorSky(const MeteorTrack& track);
