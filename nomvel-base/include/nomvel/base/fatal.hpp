#pragma once
// The program's own fatal check: a failure the program cannot go on from, named with its place in the source. The
// message and the place are kept where a crash handler can read them without allocating, then the process aborts.

#include <source_location>
#include <string_view>

namespace nomvel::base {

[[noreturn]] void fail_fatally(std::string_view message, std::source_location place = std::source_location::current());

// The failure fail_fatally recorded (texts ending in a zero byte, read from a signal handler), or none.
struct FatalFailure {
  const char* message;
  const char* file;
  unsigned line;
  unsigned column;
};
const FatalFailure* recorded_fatal_failure();

}  // namespace nomvel::base
