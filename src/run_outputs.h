// The outputs of a run in its output directory, and the rule that only a finished run replaces
// them: the earlier run's outputs are set aside under hidden names before anything is written,
// removed once the run has ended (complete or stopped by a signal), and put back when it fails.
//
//   if (!outputs::checkNames(dir)) return 1;        // a directory or device at an output's name
//   outputs::recoverKilledRun(dir);                 // a run killed outright left its marker
//   if (!outputs::setAside(dir)) return 1;
//   ... the run writes detect.csv and the rest in place ...
//   ok ? outputs::keepNew(dir) : outputs::restore(dir);
//
// In the directory, while a run goes on: ".<name>.previous" for each earlier output and the
// marker ".meteordetect-run", which lists them. A run killed outright (SIGKILL, power loss)
// leaves both; the next run takes the set-aside outputs as the last complete ones.
#pragma once

#include <string>
#include <vector>

namespace outputs {

// One name a run writes into its output directory: a file, or a directory of files.
struct Output {
    std::string name;
    bool directory = false;
};

// Every output of a night, in one list: detect.csv, meteors.csv, detect.mp4, detect2.mp4,
// detect.png, the night report's report.html, then what was added.
const std::vector<Output>& names();

// Adds an output (such as {"report.html"}, {"report", true} or a file in a folder,
// {"report/summary.png"}, set aside beside itself) before the run's outputs are checked; a
// name already listed is not added twice.
void add(const Output& output);

// True when every output's name in `dir` is free or holds what the run would write there (a
// regular file, or a directory for a directory output); otherwise false after one line on
// standard error, "meteordetect: <path>: a directory: not the run's to replace". Links are
// followed.
bool checkNames(const std::string& dir);

// When a run killed outright left its marker in `dir`: the outputs it had set aside come back,
// its own partial outputs go, and one line on standard output says so. Set-aside names left
// behind by a finished run are removed. Nothing otherwise.
void recoverKilledRun(const std::string& dir);

// Sets the outputs now in `dir` aside (only regular files and, for directory outputs,
// directories: whatever else bears a name is left where it is) and writes the marker (none
// when there is nothing to set aside); false
// after one line on standard error when the marker cannot be written or a name cannot be
// moved, everything then as it was.
bool setAside(const std::string& dir);

// The run ended (complete, or stopped by a signal): the set-aside outputs are removed.
void keepNew(const std::string& dir);

// The run failed: when outputs had been set aside, every output the run wrote is removed and
// the set-aside ones are put back; when there were none, what the run wrote stays.
void restore(const std::string& dir);

}  // namespace outputs
