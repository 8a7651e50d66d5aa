#pragma once
// The program's diagnostic lines: one line of text on standard error, written whole so that lines of several threads
// do not interleave. Each line begins with a lower-case area and a colon ("startup: ...").

#include <string_view>

namespace nomvel::base {

void write_log_line(std::string_view text);

}  // namespace nomvel::base
