// Rows of the run's tables (detect.csv, meteors.csv): a field quoted only where it must be, and
// a row that reaches the file whole or not at all.
#pragma once

#include <string>

namespace csv {

// The field as it stands when it holds no comma, double quote or line break; otherwise in
// double quotes with each double quote doubled (RFC 4180):
//   field("night/a.ser") == "night/a.ser",  field("a,b \"x\"") == "\"a,b \"\"x\"\"\"".
std::string field(const std::string& text);

// Appends the row to the open file `fd` in one write (more only where the file takes it in
// pieces, as a pipe may). A write that fails part-way is undone: a regular file is truncated
// back to where the row began, so that the file always ends with a whole row. False, with errno
// set, when the row could not be written.
bool appendWholeRow(int fd, const std::string& row);

}  // namespace csv
