#include "nomvel/base/log_line.hpp"

#include <cstdio>
#include <string>

namespace nomvel::base {

void write_log_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  // One write call for the line: stderr is unbuffered, and a line in two pieces could be split by another thread's.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace nomvel::base
