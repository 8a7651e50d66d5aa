#pragma once
// A command's processes held as one unit that can be ended together: the command starts as the leader of a new
// process group, which every process it starts joins, and the job holds the leader through a pidfd. The leader is
// not reaped before the job ends it or is dropped, so its id, and with it the group's id, cannot pass to another
// process while the job may still signal the group.
//
// Terminating the job kills every process of the group and the job reports the exit code it was given, not the
// signal, as a job object does. Dropping the job ends the group too and reaps the leader.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "nomvel/platform/file_system.hpp"
#include "nomvel/platform/fs_error.hpp"

namespace nomvel::platform {

struct StartedCommand;

class ProcessJob {
 public:
  ProcessJob(const ProcessJob&) = delete;
  ProcessJob& operator=(const ProcessJob&) = delete;
  ~ProcessJob();

  // The group's id (the leader's process id).
  std::uint32_t group() const { return leader_; }

  // Kills every process of the group and records `exit_code` as the command's, unless the leader had already ended
  // on its own (its own code stands). False when the group could not be signalled; nobody need look at it.
  bool terminate(int exit_code);

  // The command's exit code once its leader has ended, waiting at most `wait`: the code given to terminate, the
  // leader's own exit status, or 128 plus the signal that ended it. Nothing while it still runs.
  std::optional<int> exit_code(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

 private:
  friend std::expected<StartedCommand, FsError> start_command_job(std::span<const std::string> argv);
  ProcessJob(std::uint32_t leader, File pidfd) : leader_(leader), pidfd_(std::move(pidfd)) {}
  // The leader's status without reaping it; under the lock.
  std::optional<int> observe_exit_locked(int timeout_ms);

  const std::uint32_t leader_;
  File pidfd_;
  std::mutex mutex_;
  std::optional<int> exit_code_;
};

struct StartedCommand {
  std::shared_ptr<ProcessJob> job;
  // The read end of the command's standard output, shared by every process of the group.
  File output;
  // The command's own process handle: a second pidfd of the leader, owned by whoever holds the command.
  File process;
};

// Starts argv[0] (looked up on PATH) with the rest as its arguments, standard input from /dev/null and standard
// output into a pipe, as the leader of a new process group.
std::expected<StartedCommand, FsError> start_command_job(std::span<const std::string> argv);

}  // namespace nomvel::platform
