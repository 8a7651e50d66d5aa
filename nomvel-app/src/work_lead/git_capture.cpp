#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "nomvel/app/work_lead/lead_helpers.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/platform/process_job.hpp"

extern char** environ;

namespace nomvel::app::work_lead {

namespace {

// The program's own environment with GIT_TERMINAL_PROMPT=0 in place of any value it had, so that a repository whose
// remote asks for a password fails rather than waits on a terminal nobody watches.
std::vector<std::string> git_capture_environment() {
  constexpr std::string_view kPrompt = "GIT_TERMINAL_PROMPT=";
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!text.starts_with(kPrompt)) environment.emplace_back(text);
  }
  environment.emplace_back(std::string(kPrompt) + "0");
  return environment;
}

}  // namespace

std::optional<std::string> SystemGit::run_git_capture(const std::filesystem::path& folder,
                                                      std::span<const std::string> arguments) {
  // core.fsmonitor names a program the repository's own configuration may set: a command that reads the index would
  // run it. An argument given here outranks every configuration file.
  std::vector<std::string> argv = {
      program_, "-c", "core.quotepath=off", "--no-optional-locks", "-c", "core.fsmonitor=false"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  platform::CommandSetup setup;
  setup.environment = git_capture_environment();
  setup.discard_errors = true;
  setup.working_folder = folder.string();
  auto started = platform::start_command_job(argv, setup);
  if (!started) return std::nullopt;

  // Git runs without a limit of its own; a lazy fetch of a partial clone or a stuck remote must not hold the caller
  // past the deadline, nor may its output grow without bound.
  const auto deadline = std::chrono::steady_clock::now() + limit_;
  const auto remaining_ms = [&] {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max<std::chrono::milliseconds::rep>(left.count(), 0);
  };
  std::string output;
  char buffer[16'384];
  bool ended = false;
  while (!ended) {
    pollfd ready{started->output.fd(), POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(remaining_ms()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) break;
    const ssize_t got = ::read(started->output.fd(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    if (got == 0) {
      ended = true;
      break;
    }
    if (output.size() + static_cast<std::size_t>(got) > kGitCaptureMaxBytes) break;
    output.append(buffer, static_cast<std::size_t>(got));
  }
  const std::optional<int> code =
      ended ? started->job->exit_code(std::chrono::milliseconds(remaining_ms())) : std::nullopt;
  if (!code) {
    (void)started->job->terminate(1);
    return std::nullopt;
  }
  if (*code != 0) return std::nullopt;
  return core::utf8::to_valid_lossy(output);
}

}  // namespace nomvel::app::work_lead
