// The recordings of a work directory, as the run reads them.
#pragma once

#include <string>
#include <vector>

// The recordings (*.ser, the extension in any letter case) of `dir` as "<dir>/<name>", sorted
// by path bytes, without names that begin with a dot; empty when the directory cannot be listed.
// The directory is listed, not matched, so that its own name never acts as a pattern. Example:
// listRecordings("night") == {"night/a.ser", "night/b.ser"}.
std::vector<std::string> listRecordings(const char* dir);

// Whether a file name within a work directory is a recording's: *.ser in any letter case, not
// beginning with a dot. Example: isRecordingName("b.SER") is true, isRecordingName(".a.ser") false.
bool isRecordingName(const char* name);
