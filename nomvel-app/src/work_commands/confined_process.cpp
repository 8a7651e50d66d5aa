/*
 * Starts a command as a job, with or without a sandbox, and looks after it until it is gone.
 * spawn_confined_process validates the request, starts the job under the registry's lock and gives
 * it a reader thread that passes output through a bounded channel. The returned SpawnedCommand
 * owns job, process handle, receiver and reader, and ends them in a fixed order when destroyed.
 * The registry holds weak references only, so that quitting can stop the jobs still alive without
 * prolonging any. Exit is learned by polling, from the job's recorded code.
 */
#include "nomvel/app/work_commands/confined_process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>

#include "nomvel/base/log_line.hpp"

namespace nomvel::app::work_commands {

// Lets spawn_confined_process hold the lock across several registry steps. The public
// shutting_down() takes the same mutex and must not be called while it is held; these functions
// lock nothing themselves, so the caller has to.
struct CommandJobRegistryAccess {
  static std::mutex& mutex(CommandJobRegistry& registry) { return registry.mutex_; }
  static bool shutting_down(const CommandJobRegistry& registry) { return registry.shutting_down_; }
  static void add(CommandJobRegistry& registry, const std::shared_ptr<CommandJob>& job) {
    // Forgets finished jobs at each start, so the list does not grow with the number of commands
    // ever run.
    std::erase_if(registry.jobs_, [](const std::weak_ptr<CommandJob>& seen) { return seen.expired(); });
    registry.jobs_.push_back(job);
  }
};

namespace {

// How long dropping a command waits for its reader thread, which ends with the pipe once the job is ended.
constexpr std::chrono::seconds kSpawnReaderJoinLimit{10};

std::string_view sandbox_failure_text(platform::sandbox::SandboxFailure failure) {
  using platform::sandbox::SandboxFailure;
  switch (failure) {
    case SandboxFailure::invalid_request: return kSpawnInvalidPathText;
    case SandboxFailure::unavailable: return kSpawnTokenNotConfiguredText;
    case SandboxFailure::job: return kSpawnJobNotCreatedText;
    case SandboxFailure::token_unverifiable: return kSpawnTokenUnverifiedText;
    case SandboxFailure::token_not_applied: return kSpawnTokenNotAppliedText;
    case SandboxFailure::identity_unverifiable: return kSpawnIdentityUnverifiedText;
    case SandboxFailure::identity_mismatch: return kSpawnIdentityMismatchText;
    case SandboxFailure::landlock_refused: return kSpawnLessPrivilegedText;
    case SandboxFailure::not_resumed: return kSpawnNotResumedText;
    case SandboxFailure::not_started: return kSpawnNotStartedText;
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new failure is left out.
  return kSpawnNotStartedText;
}

long spawn_read_pipe(int fd, char* buffer, std::size_t size) { return static_cast<long>(::read(fd, buffer, size)); }

// The reader: chunks of what one read gave, in order, waiting while the channel is full; a failed read is the last
// item; the end of the pipe or a receiver gone ends it, and the pipe closes with it.
void read_command_output(platform::File pipe, base::Sender<CommandOutputItem> sender, CommandPipeRead read) {
  char buffer[kCommandOutputChunkBytes];
  for (;;) {
    const long n = read(pipe.fd(), buffer, sizeof buffer);
    // A signal interrupted the read before any data came; this is neither an error nor the end.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      static_cast<void>(sender.send_until(std::unexpected(errno), platform::Clock::time_point::max()));
      return;
    }
    if (n == 0) return;
    // A failed send hands the message back, so the same chunk is tried again and none is lost or
    // reordered. Only a closed channel, meaning nobody listens any more, ends the reader.
    for (CommandOutputItem item = CommandOutputChunk(buffer, static_cast<std::size_t>(n));;) {
      auto sent = sender.send_until(std::move(item), platform::Clock::time_point::max());
      if (sent) break;
      if (sent.error().error == base::ChannelError::Closed) return;
      item = std::move(sent.error().message);
    }
  }
}

void log_landlock_once() {
  static std::atomic<bool> logged{false};
  // exchange returns the earlier value, so exactly one caller logs, even when several arrive
  // together.
  if (!logged.exchange(true)) base::write_log_line("runner: landlock unavailable");
}

}  // namespace

SpawnedCommand::SpawnedCommand(std::shared_ptr<CommandJob> job, base::Receiver<CommandOutputItem> output,
                               platform::File process, base::Thread reader)
    : job_(std::move(job)), output_(std::move(output)), process_(std::move(process)), reader_(std::move(reader)) {}

SpawnedCommand::~SpawnedCommand() { end_spawned_command(*this); }

void end_spawned_command(SpawnedCommand& command) {
  // The order matters. Ending the job closes its end of the pipe, which lets a reader waiting in
  // read() finish; dropping the receiver frees one waiting on a full channel. Joining before
  // either could use up the whole time limit.
  if (command.job_) static_cast<void>(terminate_command_job(*command.job_));
  command.process_.close();
  command.job_.reset();
  command.output_.reset();
  if (command.reader_.joinable()) {
    static_cast<void>(command.reader_.join_until(platform::real_clock().now() + kSpawnReaderJoinLimit));
  }
}

void CommandJobRegistry::stop_all() {
  std::lock_guard lock(mutex_);
  // Set under the lock that a sandboxed start holds from its check to its registration, so such a
  // start is either refused or already in the list below.
  shutting_down_ = true;
  for (const std::weak_ptr<CommandJob>& seen : jobs_) {
    if (const auto job = seen.lock()) {
      // The flag is set before the job is ended. The other way round, a run polling in between
      // could take the forced exit code for the command's own.
      job->stop_requested.store(true);
      static_cast<void>(terminate_command_job(*job));
    }
  }
  std::erase_if(jobs_, [](const std::weak_ptr<CommandJob>& seen) { return seen.expired(); });
}

bool CommandJobRegistry::shutting_down() const {
  std::lock_guard lock(mutex_);
  return shutting_down_;
}

std::size_t CommandJobRegistry::live_jobs() const {
  std::lock_guard lock(mutex_);
  // Expired references stay in the list until the next start or stop_all, so they are left out of
  // the count.
  return static_cast<std::size_t>(
      std::ranges::count_if(jobs_, [](const std::weak_ptr<CommandJob>& seen) { return !seen.expired(); }));
}

CommandJobRegistry& command_job_registry() {
  static CommandJobRegistry registry;
  return registry;
}

void stop_all_command_jobs(CommandJobRegistry& registry) { registry.stop_all(); }

bool terminate_command_job(CommandJob& job) {
  // False when there is no process group to end as well as when ending it failed.
  return job.processes && job.processes->terminate(kTerminatedCommandExitCode);
}

// Expects valid UTF-8, where each code point has one lead byte. A text of one 1-byte, one 2-byte,
// one 3-byte and one 4-byte character is 10 bytes long and counts 1 + 1 + 1 + 2 = 5 units.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
    units += byte >= 0xF0 ? 2 : 1;        // a code point above the basic plane takes a surrogate pair
  }
  return units;
}

std::expected<std::string, std::string_view> quote_command_line(std::string_view program,
                                                                std::span<const std::string> arguments) {
  std::string line;
  const auto append = [&](std::string_view element) -> bool {
    if (element.find('\0') != std::string_view::npos) return false;
    if (!line.empty()) line += ' ';
    line += '"';
    // Backslashes are held back until the next character shows what they mean: doubled before a
    // quote, left alone before anything else.
    std::size_t backslashes = 0;
    for (const char c : element) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        // Doubles the held backslashes and adds one to escape the quote: one backslash and a quote
        // become three backslashes and a quote.
        line.append(2 * backslashes + 1, '\\');
      } else {
        line.append(backslashes, '\\');
      }
      backslashes = 0;
      line += c;
    }
    // The closing quote follows, so trailing backslashes are doubled, or the last would escape it:
    // an element ending in one backslash ends in two.
    line.append(2 * backslashes, '\\');
    line += '"';
    return true;
  };
  // An empty first element still takes its quotes: `line.empty()` only decides the space.
  if (!append(program)) return std::unexpected(kSpawnInvalidArgumentText);
  for (const std::string& argument : arguments) {
    if (!append(argument)) return std::unexpected(kSpawnInvalidArgumentText);
  }
  return line;
}

std::expected<std::vector<std::string>, std::string_view> environment_block(
    std::span<const std::pair<std::string, std::string>> pairs) {
  // Changes ASCII letters only, and serves for comparing; the block keeps the spelling that was
  // given.
  const auto upper = [](std::string_view key) {
    std::string out(key);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  };
  // Keyed by the upper-cased key, then by the given position: the order a stable sort gives.
  struct Keyed {
    std::string key;
    std::size_t position;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& pair = pairs[i];
    if (pair.first.find('\0') != std::string::npos || pair.second.find('\0') != std::string::npos) {
      return std::unexpected(kSpawnInvalidPathText);
    }
    keyed.push_back(Keyed{upper(pair.first), i});
  }
  // Equal keys stay in their given order, so the first one given wins below: Path=a, HOME=b,
  // PATH=c become HOME=b, Path=a.
  std::ranges::sort(keyed, [](const Keyed& a, const Keyed& b) {
    return a.key != b.key ? a.key < b.key : a.position < b.position;
  });
  std::vector<std::string> block;
  block.reserve(keyed.size());
  const std::string* previous = nullptr;
  for (const Keyed& entry : keyed) {
    if (previous != nullptr && *previous == entry.key) continue;
    // Points into `keyed`, which no longer changes after the sort, so the pointer stays valid.
    previous = &entry.key;
    block.push_back(pairs[entry.position].first + "=" + pairs[entry.position].second);
  }
  return block;
}

std::expected<SpawnedCommand, std::string_view> spawn_confined_process(const SpawnRequest& request,
                                                                      CommandJobRegistry& registry,
                                                                      const SpawnSeams& seams) {
  // Comes before the quoting, which would report the same NUL as an invalid argument instead of an
  // invalid path.
  if (request.program.find('\0') != std::string::npos) return std::unexpected(kSpawnInvalidPathText);
  // The joined line serves only to check the arguments and measure their length. The start itself
  // gets the separate arguments, so the quoting never reaches the program.
  const auto line = quote_command_line(request.program, request.arguments);
  if (!line) return std::unexpected(line.error());
  if (utf16_units(*line) > kCommandLineUnitsMax) return std::unexpected(kSpawnTooLongText);
  // A program named without a folder would be looked up on PATH, a relative one found where the program stands.
  if (request.working_folder.find('\0') != std::string::npos || !request.program.starts_with('/')) {
    return std::unexpected(kSpawnInvalidPathText);
  }
  auto environment = environment_block(request.environment);
  if (!environment) return std::unexpected(environment.error());

  // Held from here until the job is registered, which also makes starts on one registry wait for
  // each other.
  std::unique_lock lock(CommandJobRegistryAccess::mutex(registry));
  std::expected<platform::StartedCommand, std::string_view> started = std::unexpected(kSpawnNotStartedText);
  if (request.container) {
    // Checked under the registry's lock, so that quit either refuses this start or sees its job.
    if (CommandJobRegistryAccess::shutting_down(registry)) return std::unexpected(kSpawnShuttingDownText);
    // Only logged here: the start goes ahead, and start_sandboxed_command decides whether to
    // refuse it.
    if (platform::sandbox::landlock_abi() == 0) log_landlock_once();
    platform::sandbox::SandboxRequest sandboxed;
    sandboxed.program = request.program;
    sandboxed.arguments = request.arguments;
    sandboxed.environment = std::move(*environment);
    sandboxed.working_folder = request.working_folder;
    sandboxed.copy_root = request.container->copy_root;
    sandboxed.writable = request.container->writable;
    sandboxed.host_name = request.container->identity;
    auto in_sandbox = platform::sandbox::start_sandboxed_command(sandboxed, seams.sandbox);
    if (!in_sandbox) return std::unexpected(sandbox_failure_text(in_sandbox.error()));
    started = std::move(*in_sandbox);
  } else {
    std::vector<std::string> argv = {request.program};
    argv.insert(argv.end(), request.arguments.begin(), request.arguments.end());
    platform::CommandSetup setup;
    setup.environment = std::move(*environment);
    // Error output joins the normal output, so one pipe and one reader carry both.
    setup.errors_to_output = true;
    setup.working_folder = request.working_folder;
    auto plain = platform::start_command_job(argv, setup, platform::JobContainment::cgroup);
    if (!plain) return std::unexpected(kSpawnNotStartedText);
    started = std::move(*plain);
  }
  auto job = std::make_shared<CommandJob>(std::move(started->job));
  // The registry keeps only a weak reference; the shared pointer in this frame, and later in the
  // SpawnedCommand, keeps the job alive.
  CommandJobRegistryAccess::add(registry, job);
  lock.unlock();

  auto [sender, receiver] = base::make_channel<CommandOutputItem>(kCommandOutputQueue);
  auto reader = base::Thread::start(
      "work-command-output", [pipe = std::move(started->output), sender = std::move(sender),
                              read = seams.read != nullptr ? seams.read : &spawn_read_pipe]() mutable {
        read_command_output(std::move(pipe), std::move(sender), read);
      });
  // Without a reader nobody would empty the pipe, and the command could block on a full one, so it
  // is ended.
  if (!reader) {
    // The job reference goes with this frame and ends what was started.
    static_cast<void>(terminate_command_job(*job));
    return std::unexpected(kSpawnOutputUnreadableText);
  }
  return SpawnedCommand(std::move(job), std::move(receiver), std::move(started->process), std::move(*reader));
}

// Three answers: an error when the question cannot be put, an empty optional while the command
// runs, and a code once it has ended.
std::expected<std::optional<std::uint32_t>, std::string_view> try_wait_command_process(SpawnedCommand& command) {
  if (!command.process().is_open() || !command.job()) return std::unexpected(kCommandNotWaitedText);
  // The job's answer: its own code for a command it ended, the program's for one that exited by itself.
  if (const auto code = command.job()->processes->exit_code()) return static_cast<std::uint32_t>(*code);
  // Still running, as long as the handle still names a process (under the subreaper it is not the program's child).
  siginfo_t info{};
  // WNOHANG keeps the query from blocking, and WNOWAIT leaves the exit status uncollected for
  // whoever reaps the process. ECHILD is expected for a process that is not a child of this one,
  // and counts as still running.
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(command.process().fd()), &info,
               WEXITED | WNOHANG | WNOWAIT) != 0 &&
      errno != ECHILD) {
    return std::unexpected(kCommandNotWaitedText);
  }
  return std::optional<std::uint32_t>();
}

asio::awaitable<void> wait_for_command_exit(SpawnedCommand& command) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    const auto waited = try_wait_command_process(command);
    // A failed query is treated like a command still running, so this may never return by itself;
    // a caller needs its own bound, as confined_git_confirm_exit has.
    if (waited && waited->has_value()) co_return;
    timer.expires_after(kCommandExitPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace nomvel::app::work_commands
