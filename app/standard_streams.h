// The three standard descriptors of a program started without some of them (`>&-`, as some
// service managers and cron set-ups do): the first file the program opened would take the
// lowest free number, and its console lines and messages would be written into that file.
#pragma once

namespace programinfo {

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed (0 for reading, 1 and 2
// for writing); the first call of every program's main, before anything else is opened. A
// program started with all three open is left as it is. False when /dev/null cannot be opened.
bool openClosedStandardStreams();

}  // namespace programinfo
