#pragma once
// The one way Work starts a program: `spawn_confined_process`. The exact command line is measured and the exact
// environment built before anything exists; the program then starts in a job of its own (a cgroup from birth, every
// process of it ended with the job), standard input empty, standard output and standard error together in one pipe
// that a reader thread hands over in bounded chunks. With a container the program runs in the sandbox of the
// platform layer: no capability, no network, no new process, 256 MiB of data per process, only the granted copy on
// disk; without one only the job and the descriptor isolation apply.
//
// What keeps a started command alive is its `SpawnedCommand`. However the step that holds it ends (done, failed,
// cancelled), dropping it ends every process of the command, which then counts as exited with code 1, and discards
// output nobody read. At quit `stop_all_command_jobs` ends every live job and refuses later confined starts.

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/base/channel.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/platform/file_system.hpp"
#include "nomvel/platform/process_job.hpp"
#include "nomvel/platform/sandbox.hpp"

namespace nomvel::app::work_commands {

inline constexpr int kTerminatedCommandExitCode = 1;
// The command line as the program would be given it, quotes and spaces included, in UTF-16 units.
inline constexpr std::size_t kCommandLineUnitsMax = 32'766;
inline constexpr std::size_t kCommandOutputChunkBytes = 8'192;
inline constexpr std::size_t kCommandOutputQueue = 8;
inline constexpr std::chrono::milliseconds kCommandExitPoll{10};

// The start's refusals, one per step that can fail. Those of the job object's configuration, the handle list and the
// attribute list have no step of their own here (the cgroup job and the descriptor closing cannot fail apart from
// the start) and are kept so that every caller maps the same set.
inline constexpr std::string_view kSpawnInvalidPathText = "The command contains an invalid path";
inline constexpr std::string_view kSpawnInvalidArgumentText = "The command contains an invalid argument";
inline constexpr std::string_view kSpawnTooLongText = "The command is too long";
inline constexpr std::string_view kSpawnJobNotCreatedText = "The command job could not be created";
inline constexpr std::string_view kSpawnJobNotConfiguredText = "The command job could not be configured";
inline constexpr std::string_view kSpawnPipeNotCreatedText = "The command pipe could not be created";
inline constexpr std::string_view kSpawnPipeNotProtectedText = "The command pipe could not be protected";
inline constexpr std::string_view kSpawnAttributesText = "Process attributes are unavailable";
inline constexpr std::string_view kSpawnHandlesText = "The command handles could not be isolated";
inline constexpr std::string_view kSpawnJobNotAssignedText = "The command job could not be assigned";
inline constexpr std::string_view kSpawnTokenNotConfiguredText = "The confined token could not be configured";
inline constexpr std::string_view kSpawnLessPrivilegedText = "The less-privileged token could not be configured";
inline constexpr std::string_view kSpawnShuttingDownText = "The application is shutting down";
inline constexpr std::string_view kSpawnNotStartedText = "The command could not be started";
inline constexpr std::string_view kSpawnTokenUnverifiedText = "The confined token could not be verified";
inline constexpr std::string_view kSpawnTokenNotAppliedText = "The confined token was not applied";
inline constexpr std::string_view kSpawnIdentityUnverifiedText = "The confined identity could not be verified";
inline constexpr std::string_view kSpawnIdentityInvalidText = "The confined identity was invalid";
inline constexpr std::string_view kSpawnIdentityMismatchText = "The confined identity did not match";
inline constexpr std::string_view kSpawnNotResumedText = "The command could not be resumed";
inline constexpr std::string_view kSpawnOutputUnreadableText = "The command output could not be read";
inline constexpr std::string_view kCommandNotWaitedText = "The command could not be waited for";

// What confines a command: the sandbox's identity (its host name) and what it may see of the copy.
struct ContainerCapabilities {
  std::string identity;
  std::string copy_root;
  std::vector<std::string> writable;
};

struct SpawnRequest {
  std::string working_folder;
  // Absolute: a program is never looked up on PATH.
  std::string program;
  std::vector<std::string> arguments;
  // The complete environment of the program; nothing is inherited.
  std::vector<std::pair<std::string, std::string>> environment;
  // Present: confined mode.
  std::optional<ContainerCapabilities> container;
};

// The job every process of a command belongs to; shared by the command and a run loop. Dropping the last reference
// ends every process of it.
struct CommandJob {
  explicit CommandJob(std::shared_ptr<platform::ProcessJob> job) : processes(std::move(job)) {}
  std::shared_ptr<platform::ProcessJob> processes;
  // Set at quit; the run loop ends with `ProcessStopped` when it sees it.
  std::atomic<bool> stop_requested{false};
};

// One chunk of a command's output bytes (1 to 8,192), or the error number of a failed read.
using CommandOutputChunk = std::string;
using CommandOutputItem = std::expected<CommandOutputChunk, int>;

class SpawnedCommand {
 public:
  SpawnedCommand(std::shared_ptr<CommandJob> job, base::Receiver<CommandOutputItem> output, platform::File process,
                 base::Thread reader);
  SpawnedCommand(SpawnedCommand&&) noexcept = default;
  SpawnedCommand& operator=(SpawnedCommand&&) = delete;
  SpawnedCommand(const SpawnedCommand&) = delete;
  SpawnedCommand& operator=(const SpawnedCommand&) = delete;
  ~SpawnedCommand();

  const std::shared_ptr<CommandJob>& job() const { return job_; }
  base::Receiver<CommandOutputItem>& output() { return *output_; }
  // Drops the receiver alone: the reader stops at its next chunk and closes the pipe.
  void drop_output() { output_.reset(); }
  const platform::File& process() const { return process_; }

 private:
  friend void end_spawned_command(SpawnedCommand& command);
  std::shared_ptr<CommandJob> job_;
  std::optional<base::Receiver<CommandOutputItem>> output_;
  platform::File process_;
  base::Thread reader_;
};

// What dropping the command does: end the job with exit code 1 (a failure is not reported), close the process
// handle, drop the job reference and the receiver (waiting senders are released, queued chunks discarded), and wait
// for the reader thread, which ends with the pipe.
void end_spawned_command(SpawnedCommand& command);

// Every live job is observed here (weakly) so that quit can end them. One per process; tests make their own.
class CommandJobRegistry {
 public:
  // Sets `shutting_down`, marks every live job `stop_requested` and ends it.
  void stop_all();
  bool shutting_down() const;
  std::size_t live_jobs() const;

 private:
  friend struct CommandJobRegistryAccess;
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<CommandJob>> jobs_;
  bool shutting_down_ = false;  // written under the mutex only; false to true once
};
CommandJobRegistry& command_job_registry();

// How the reader reads the pipe: read(2) itself unless a test puts a failing one in its place.
using CommandPipeRead = long (*)(int fd, char* buffer, std::size_t size);

struct SpawnSeams {
  platform::sandbox::SandboxSeams sandbox;
  CommandPipeRead read = nullptr;
};

std::expected<SpawnedCommand, std::string_view> spawn_confined_process(const SpawnRequest& request,
                                                                      CommandJobRegistry& registry =
                                                                          command_job_registry(),
                                                                      const SpawnSeams& seams = {});

// The program's quit and Work's terminal phase call it.
void stop_all_command_jobs(CommandJobRegistry& registry = command_job_registry());

// Ends every process of the job; false when it could not be signalled.
bool terminate_command_job(CommandJob& job);

// Running (nothing), the exit code, or "The command could not be waited for".
std::expected<std::optional<std::uint32_t>, std::string_view> try_wait_command_process(SpawnedCommand& command);
// Looks every 10 ms until the command has exited; never ends by itself (callers bound it).
asio::awaitable<void> wait_for_command_exit(SpawnedCommand& command);

// The measure of a command line: every element quoted, backslashes doubled before a quote and at the end, a quote
// escaped; refused with a NUL in an element.
std::expected<std::string, std::string_view> quote_command_line(std::string_view program,
                                                                std::span<const std::string> arguments);
// Its length in UTF-16 units.
std::size_t utf16_units(std::string_view text);
// The environment as given to the program: ordered by upper-cased key (stably), the first of keys that differ only
// in case kept, each "KEY=value"; refused with a NUL anywhere.
std::expected<std::vector<std::string>, std::string_view> environment_block(
    std::span<const std::pair<std::string, std::string>> pairs);

}  // namespace nomvel::app::work_commands
