/*
 * Ties a command's job, output receiver and process file together and ends them through one
 * function, which the destructor also runs.
 */
#include "nomvel/app/work/command_job_guard.hpp"

#include <utility>

namespace nomvel::app {

CommandJobGuard::CommandJobGuard(std::shared_ptr<platform::ProcessJob> job, base::Receiver<CommandOutputChunk> output,
                                 platform::File process)
    : job_(std::move(job)), output_(std::move(output)), process_(std::move(process)) {}

CommandJobGuard::~CommandJobGuard() { terminate_command_job_guard(*this); }

void terminate_command_job_guard(CommandJobGuard& guard) {
  // Must run before the reset below; a repeated call finds no job and skips it.
  if (guard.job_) static_cast<void>(guard.job_->terminate(kTerminatedCommandExitCode));
  guard.process_.close();
  guard.job_.reset();
  guard.output_.reset();
}

}  // namespace nomvel::app
