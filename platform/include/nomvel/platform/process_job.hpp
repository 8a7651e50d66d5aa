#pragma once
// A command's processes held as one unit that can be ended together, whatever they do to leave it: a child that
// starts a session of its own or a daemon that forks twice stays in the job. The command starts as the leader of a
// new process group and is contained in one of two ways:
//
// - cgroup: the job has a cgroup v2 of its own, a child of the program's cgroup, which the command joins before it
//   runs; every process it starts is born inside. Ending the job writes cgroup.kill, and the job has ended once
//   cgroup.events reads "populated 0"; its folder is then removed. The job holds the leader through a pidfd.
// - subreaper: where no cgroup can be made (no cgroup v2, no delegated one the program may write), a small helper
//   process of the job's own, the command's parent, is marked as the child subreaper of its descendants: every
//   process orphaned below it is adopted by it rather than by the system. Ending the job tells the helper, which
//   kills its children, reaps them and kills what they leave behind until it has no child left, then exits. The
//   helper alone carries the attribute, so the program itself adopts nothing, and each job has its own helper.
//
// Either way the leader is not reaped before the job ends or is dropped, so its id, and with it the group's id,
// cannot pass to another process while the job may still signal it. The first job of each kind in a process writes
// which containment it used to the log.
//
// Terminating the job kills every process of it and the job reports the exit code it was given, not the signal, as a
// job object does. Dropping the job ends it too.
//
// A third kind holds nothing: a `released` command (a desktop opener handing a file or link to the user's
// application) starts the same way but what it starts is meant to outlive it, so the job only watches and reaps its
// leader; terminating it signals the leader's process group, and dropping it kills nothing.

#include <spawn.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nomvel/platform/file_system.hpp"
#include "nomvel/platform/fs_error.hpp"

namespace nomvel::platform {

struct StartedCommand;

enum class JobContainment : std::uint8_t {
  cgroup,     // a cgroup v2 of the job's own where one can be made, else the subreaper
  subreaper,  // the subreaper helper, whether or not a cgroup could be made
  released,   // nothing beyond the leader: its descendants outlive the job
};

// How a command's descriptors and environment are set up. The default: the program's environment, standard output
// into a pipe (StartedCommand::output), standard error inherited, no further descriptor.
struct CommandSetup {
  // The command's environment, "NAME=value" each; nothing: the program's own.
  std::optional<std::vector<std::string>> environment;
  // Where standard output and standard error go instead of the pipe: this file, created or emptied (0600).
  std::string output_file;
  // Standard error to /dev/null (with the output pipe only).
  bool discard_errors = false;
  // Standard error into a pipe of its own (StartedCommand::errors), so that a caller can read the two streams apart
  // (with the output pipe only; not with discard_errors).
  bool error_pipe = false;
  // Standard input from a pipe of its own (StartedCommand::input, the writing end) instead of /dev/null: a command
  // spoken to over its standard streams.
  bool input_pipe = false;
  // Standard error into the output pipe as well, the two streams interleaved as written (with the output pipe only;
  // not with discard_errors or error_pipe).
  bool errors_to_output = false;
  // The folder the command starts in; empty: the program's current folder. A folder that cannot be entered fails
  // the start as an exec failure would.
  std::string working_folder;
  // Descriptors the command gets as fds 3, 4, … in this order (the caller keeps its own, and closes them once the
  // command started); at most kMaxPassedDescriptors.
  std::vector<int> passed;
};

inline constexpr std::size_t kMaxPassedDescriptors = 8;

// Starts argv[0] (looked up on PATH) with the rest as its arguments, standard input from /dev/null (or its own pipe)
// and standard output into a pipe, as the leader of a new process group in a job of its own, contained as asked (a cgroup where
// one can be made unless the subreaper is asked for). The command has no descriptor of the program's but those the
// setup names, SIGPIPE at its default and no signal blocked.
std::expected<StartedCommand, FsError> start_command_job(std::span<const std::string> argv,
                                                         JobContainment containment = JobContainment::cgroup);
std::expected<StartedCommand, FsError> start_command_job(std::span<const std::string> argv,
                                                         const CommandSetup& setup,
                                                         JobContainment containment = JobContainment::cgroup);

class ProcessJob {
 public:
  ProcessJob(const ProcessJob&) = delete;
  ProcessJob& operator=(const ProcessJob&) = delete;
  ~ProcessJob();

  // The group's id (the leader's process id).
  std::uint32_t group() const { return leader_; }
  // How the job holds its processes.
  JobContainment containment() const { return containment_; }

  // Kills every process of the job and records `exit_code` as the command's, unless the leader had already ended
  // on its own (its own code stands). False when the job could not be signalled; nobody need look at it.
  bool terminate(int exit_code);

  // The command's exit code once its leader has ended, waiting at most `wait` (negative: without limit): the code given to terminate, the
  // leader's own exit status, or 128 plus the signal that ended it. Nothing while it still runs. Once terminate ended
  // a running leader, nothing until every process of the job has ended.
  std::optional<int> exit_code(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

 private:
  friend std::expected<StartedCommand, FsError> start_command_job(std::span<const std::string> argv,
                                                                  const CommandSetup& setup,
                                                                  JobContainment containment);
  ProcessJob(std::uint32_t leader, JobContainment containment) : leader_(leader), containment_(containment) {}
  // The leader's status without reaping it; under the lock.
  std::optional<int> observe_exit_locked(int timeout_ms);
  // Whether every process of the job has ended, waiting at most `timeout_ms`; under the lock.
  bool all_ended_locked(int timeout_ms);

  const std::uint32_t leader_;
  const JobContainment containment_;
  // cgroup: the leader, the program's own child. subreaper: the helper, the program's own child.
  File pidfd_;
  // cgroup: the job's cgroup folder, its cgroup.kill (written to end it) and cgroup.events (read to see it empty).
  std::string cgroup_folder_;
  File cgroup_kill_;
  File cgroup_events_;
  // subreaper: closing the control pipe ends the job; the helper reports the leader's exit code on the other pipe.
  File control_;
  File reports_;
  std::mutex mutex_;
  std::optional<int> exit_code_;
  bool terminated_ = false;  // terminate ended a running leader
};

struct StartedCommand {
  std::shared_ptr<ProcessJob> job;
  // The read end of the command's standard output, shared by every process of the job; closed when the output goes
  // to a file.
  File output;
  // The read end of the command's standard error when the setup asked for its own pipe; closed otherwise.
  File errors;
  // The write end of the command's standard input when the setup asked for its pipe; closed otherwise.
  File input;
  // The command's own process handle: a pidfd of the leader, owned by whoever holds the command.
  File process;
};

// A program spawned with these attributes starts in a session of its own, with no signal blocked and every signal at
// its default, whatever the spawning thread blocked or ignored.
void spawn_in_fresh_session(posix_spawnattr_t& attributes);

}  // namespace nomvel::platform
