#include "nomvel/app/work_commands/runner_failure.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <string>

namespace nomvel::app::work_commands {
namespace {

constexpr std::array<std::string_view, 16> kRunnerFailureTexts = {
    "Confined Git inspection is not supported on this operating-system build",
    "Confined Git inspection needs a supported local Git installation",
    "The folder could not be copied safely into a bounded workspace",
    "The copied workspace or command exceeded its limit",
    "The private copied workspace could not be prepared",
    "The confined process could not be started",
    "The confined process stopped",
    "Stop was requested, but process exit has not been confirmed",
    "The operation in the copied workspace failed",
    "An approved file changed again; read it before reviewing these edits",
    "Recognizable credential content was withheld from the review",
    "Python tests require the qualified private runner guard on Apple silicon macOS build 25G83 and the pinned Apple "
    "Command Line Tools Python 3.9 runtime; Windows awaits runtime packaging and native qualification",
    "Public GitHub CLI reads are unavailable without the qualified private runner guard, Apple silicon macOS build "
    "25G83 and the pinned gh 2.96.0 runtime; browser reads remain available",
    "Git inspection is unavailable without the qualified private runner guard; guarded file tools remain available",
    "The runner operation or copied-workspace cleanup is not yet confirmed; do not automatically retry",
    "Runner worker capacity is occupied by running work or unconfirmed cleanup",
};

std::uint64_t limit_in_ms(RunLimit limit) {
  // A limit too large to count in milliseconds is as good as none reached; saturate rather than wrap to a short one.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t extra = limit.nanoseconds / 1'000'000;
  if (limit.seconds > (kMax - extra) / 1'000) return kMax;
  return limit.seconds * 1'000 + extra;
}

}  // namespace

std::string_view runner_failure_message(RunnerFailure failure) {
  const auto code = static_cast<std::size_t>(failure);
  return code < kRunnerFailureTexts.size() ? kRunnerFailureTexts[code] : std::string_view{};
}

RunDeadlineClock::RunDeadlineClock(RunLimit limit, platform::Clock& clock)
    : clock_(&clock),
      limit_ms_(limit_in_ms(limit)),
      deadline_ms_(limit_ms_),
      stop_(std::make_shared<RunStopFlag>()),
      start_(clock.now()) {}

std::uint64_t RunDeadlineClock::elapsed_ms() {
  const auto elapsed = clock_->now() - start_;
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

RunnerFailure RunDeadlineClock::check() {
  if (stop_->is_set()) return RunnerFailure::ProcessStopped;
  const std::uint64_t deadline = deadline_ms_.load(std::memory_order_relaxed);
  if (deadline == 0) return RunnerFailure::Done;
  return elapsed_ms() >= deadline ? RunnerFailure::OverLimit : RunnerFailure::Done;
}

void RunDeadlineClock::rearm() {
  const std::uint64_t elapsed = elapsed_ms();
  deadline_ms_.store(elapsed > std::numeric_limits<std::uint64_t>::max() - limit_ms_
                         ? std::numeric_limits<std::uint64_t>::max()
                         : elapsed + limit_ms_,
                     std::memory_order_relaxed);
}

std::expected<std::string, RunnerFailure> current_user_sid_text() { return sid_to_text(::geteuid()); }

std::string sid_to_text(uid_t uid) { return std::to_string(uid); }

RunnerFailure apply_file_security(int fd, mode_t mode) {
  struct stat status {};
  if (fd < 0 || ::fstat(fd, &status) != 0) return RunnerFailure::NotPrepared;
  if (status.st_uid != ::geteuid()) return RunnerFailure::NotPrepared;
  if (::fchmod(fd, mode & 07777) == 0) return RunnerFailure::Done;
  // A path handle (a socket, say) takes no fchmod; its /proc entry reaches the same file without a lookup by name.
  if (errno != EBADF) return RunnerFailure::NotPrepared;
  const std::string held = "/proc/self/fd/" + std::to_string(fd);
  if (::chmod(held.c_str(), mode & 07777) != 0) return RunnerFailure::NotPrepared;
  return RunnerFailure::Done;
}

std::expected<std::string, RunnerFailure> path_to_wide(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::unexpected(RunnerFailure::CopyUnsafe);
  return std::string(text);
}

}  // namespace nomvel::app::work_commands
