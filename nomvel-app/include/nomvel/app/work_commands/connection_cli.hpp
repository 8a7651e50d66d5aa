#pragma once
// The last step of running a connection's command-line program: once the caller has started it with standard output
// and standard error on pipes of their own, both streams are read together to their end or their bound, the exit is
// awaited, and the two texts come back with whether the program succeeded, all before the caller's deadline. A
// program that prints more than the bound is never read further: it either exits on its own or, blocked on the full
// pipe, runs into the deadline.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "nomvel/platform/clock.hpp"

namespace nomvel::platform {
struct StartedCommand;
}  // namespace nomvel::platform

namespace nomvel::app::work_commands {

inline constexpr std::size_t kCliOutputBytes = 2'097'152;
inline constexpr std::size_t kCliErrorBytes = 65'536;

// Both texts as read, with every invalid UTF-8 sequence replaced by U+FFFD.
struct CliRunOutput {
  std::string output;
  bool success = false;  // exit code 0
  std::string errors;
};

enum class CliRunFailure : std::uint8_t { Failed, TimedOut };

// How the run reads a pipe: read(2) itself unless a test puts a failing one in its place.
using CliPipeRead = long (*)(int fd, char* buffer, std::size_t size);

// A read or wait error gives Failed, the deadline (on `clock`'s monotonic time) TimedOut; either way the program's
// job is ended before the run returns, since nobody reads its pipes any more.
std::expected<CliRunOutput, CliRunFailure> run_connection_cli(platform::StartedCommand& child,
                                                              platform::Clock::time_point deadline,
                                                              platform::Clock& clock = platform::real_clock(),
                                                              CliPipeRead read = nullptr);

}  // namespace nomvel::app::work_commands
