#pragma once
// What keeps a command of a Work step alive: its job (every process the command started), the receiving end of its
// output and its process handle. However the step ends (done, failed, cancelled), dropping the guard ends every
// process of the command, which then counts as exited with code 1, and discards output nobody read.

#include <memory>
#include <optional>
#include <string>

#include "nomvel/base/channel.hpp"
#include "nomvel/platform/file_system.hpp"
#include "nomvel/platform/process_job.hpp"

namespace nomvel::app {

inline constexpr int kTerminatedCommandExitCode = 1;

// One chunk of a command's output bytes.
using CommandOutputChunk = std::string;

class CommandJobGuard {
 public:
  CommandJobGuard(std::shared_ptr<platform::ProcessJob> job, base::Receiver<CommandOutputChunk> output,
                  platform::File process);
  CommandJobGuard(CommandJobGuard&&) noexcept = default;
  CommandJobGuard& operator=(CommandJobGuard&&) = delete;
  CommandJobGuard(const CommandJobGuard&) = delete;
  CommandJobGuard& operator=(const CommandJobGuard&) = delete;
  ~CommandJobGuard();

  base::Receiver<CommandOutputChunk>& output() { return *output_; }

 private:
  friend void terminate_command_job_guard(CommandJobGuard& guard);
  std::shared_ptr<platform::ProcessJob> job_;
  std::optional<base::Receiver<CommandOutputChunk>> output_;
  platform::File process_;
};

// What dropping the guard does: terminate the job with exit code 1 (a failure is not reported), close the process
// handle, drop the job, close the output (waiting senders are released, queued chunks discarded).
void terminate_command_job_guard(CommandJobGuard& guard);

}  // namespace nomvel::app
