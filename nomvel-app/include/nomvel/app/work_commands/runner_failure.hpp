#pragma once
// What everything that would run a process for Work shares: the one small code space its failures are reported in,
// the stop flag and time budget of one run, and the few security helpers the copied workspace and the command-line
// broker use. The texts naming other systems stay as they are: they are what the model and the person are told.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "nomvel/platform/clock.hpp"

namespace nomvel::app::work_commands {

// One byte. `Done` is no failure: the answer of a step that gives either done or a failure kind.
enum class RunnerFailure : std::uint8_t {
  GitInspectionUnsupported = 0,
  GitMissing = 1,
  CopyUnsafe = 2,
  OverLimit = 3,
  NotPrepared = 4,
  StartFailed = 5,
  ProcessStopped = 6,
  ExitUnconfirmed = 7,  // a process may still exist: never replaced by a later failure
  OperationFailed = 8,
  ApprovedFileChanged = 9,
  CredentialWithheld = 10,
  PythonRunnerUnqualified = 11,
  GitHubCliUnqualified = 12,
  GitInspectionUnqualified = 13,
  CleanupUnconfirmed = 14,  // a copy of the person's files may still exist: never replaced by a later failure
  WorkersBusy = 15,
  Done = 16,
};

// The fixed message of a failure kind; `Done` has none and gives an empty text.
std::string_view runner_failure_message(RunnerFailure failure);

// Set once when the run must stop, from any thread; never cleared.
class RunStopFlag {
 public:
  void set() { stopped_.store(true, std::memory_order_release); }
  bool is_set() const { return stopped_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> stopped_{false};
};

struct RunLimit {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};

// The time budget all steps of one run share, measured on the given clock. The run's own thread moves the deadline;
// a worker's watcher may check it from another thread meanwhile, so the deadline is read and written whole.
class RunDeadlineClock {
 public:
  RunDeadlineClock(RunLimit limit, platform::Clock& clock = platform::real_clock());

  // Done, `ProcessStopped` or `OverLimit`; the stop flag is looked at before the deadline.
  RunnerFailure check();
  // A fresh full limit counted from now.
  void rearm();
  // No deadline, while a step that bounds itself runs.
  void suspend() { deadline_ms_.store(0, std::memory_order_relaxed); }

  std::uint64_t deadline_ms() const { return deadline_ms_.load(std::memory_order_relaxed); }
  const std::shared_ptr<RunStopFlag>& stop_flag() const { return stop_; }

 private:
  std::uint64_t elapsed_ms();

  platform::Clock* clock_;
  std::uint64_t limit_ms_;
  std::atomic<std::uint64_t> deadline_ms_;  // since start; 0 is no deadline
  std::shared_ptr<RunStopFlag> stop_;
  platform::Clock::time_point start_;
};

// The process user's identity as text: the effective uid in decimal.
std::expected<std::string, RunnerFailure> current_user_sid_text();
std::string sid_to_text(uid_t uid);
// Gives an opened file the access the copied workspace needs: it must belong to the process user, then its mode bits
// are set on the descriptor (through its /proc entry for a path handle). Done, or `NotPrepared`.
RunnerFailure apply_file_security(int fd, mode_t mode);
// The text as the system call takes it; `CopyUnsafe` for a text holding a NUL, which would cut the path short.
std::expected<std::string, RunnerFailure> path_to_wide(std::string_view text);

}  // namespace nomvel::app::work_commands
