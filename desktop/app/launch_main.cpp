// The launcher people start (see launch_front.hpp): it loads only the C and C++ runtimes.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "nomvel/desktop/launch_front.hpp"
#include "nomvel/platform/host/single_instance.hpp"

namespace {

// An unset variable gives nullopt, a set but empty one an empty view. The view points into the
// environment itself, so it holds only until that variable is changed.
std::optional<std::string_view> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

// The launcher itself returns 0 only after a hand-over to a running instance; otherwise it turns
// into the program, and 1 means that failed.
int main(int, char** argv) {
  using namespace nomvel;
  const auto arguments = desktop::launch_arguments();
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const auto is_set = [](std::string_view name) { return std::getenv(std::string(name).c_str()) != nullptr; };
  if (!arguments.empty() && desktop::launcher_hands_over(arguments, is_set)) {
    const std::string identifier(desktop::kApplicationIdentifier);
    const platform::host::LaunchMessage own{
        arguments, desktop::launch_working_folder(),
        platform::host::launch_startup_id(variable("DESKTOP_STARTUP_ID"), variable("XDG_ACTIVATION_TOKEN"))};
    if (platform::host::hand_over_to_running_instance(platform::host::default_runtime_folder(identifier), identifier,
                                                      own))
      return 0;
  }
  const std::string program = desktop::beside_own_executable(desktop::kProgramFileName, false);
  if (program.empty()) {
    std::fprintf(stderr, "nomvel: the launcher cannot name its own folder: %s\n", std::strerror(errno));
    return 1;
  }
  ::execv(program.c_str(), argv);
  // Reached only when execv fails: on success the program has replaced this process, under the
  // same process id and with the same argv.
  std::fprintf(stderr, "nomvel: the program %s cannot be started: %s\n", program.c_str(), std::strerror(errno));
  return 1;
}
