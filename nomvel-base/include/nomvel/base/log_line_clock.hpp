#pragma once
// The stamp of the program's diagnostic lines. Once the program has installed its wall clock, every line of
// write_log_line reads "ts_ms=<ms> session=<session>-<pid> <text>\n": the wall-clock milliseconds since 1970 (0 for
// a clock before it), and the first stamped line's milliseconds as the session of the whole run, so that a report
// reading the lines back tells runs apart. Until then (the libraries' own tests) a line is its text and a line feed.
// The text is written unchanged, line feeds and all.

#include <cstdint>

namespace nomvel::base {

// Signed milliseconds since 1970-01-01 UTC.
using LogLineClock = std::int64_t (*)();
// The clock of every later line; the program installs the system's wall clock before anything writes.
void install_log_line_clock(LogLineClock clock);
// The system's wall clock as a LogLineClock.
std::int64_t system_log_line_clock();

}  // namespace nomvel::base
