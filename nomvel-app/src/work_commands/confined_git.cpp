/*
 * Runs git and other programs placed in a protected work copy inside a container, and collects
 * their output under time and size limits. A tool is first copied into the copy's tool folder;
 * run_confined_command then builds fixed arguments and environment for a git row and hands over to
 * run_confined_program, which spawns, polls, ends the job and confirms its exit.
 * run_review_command strings such runs together: it puts the previous contents in place, commits
 * them as a baseline, restores the approved contents and runs the wanted operation. Failures
 * travel as RunnerFailure values, and a git exit code other than zero is still a result.
 */
#include "nomvel/app/work_commands/confined_git.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <set>

#include "nomvel/app/work_commands/container.hpp"
#include "nomvel/app/work_commands/output.hpp"
#include "nomvel/app/work_connections/cli_registry.hpp"
#include "nomvel/app/work_files/native_access.hpp"

namespace nomvel::app::work_commands {

namespace {

// Empty parts are dropped, so "/a//b/" gives "a" and "b". The views point into `path`, which must
// outlive them.
std::vector<std::string_view> confined_git_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Component by component, so "tool-x/git" does not count as inside "tool".
bool confined_git_inside(std::string_view path, std::string_view folder) {
  const auto inner = confined_git_components(path);
  const auto outer = confined_git_components(folder);
  // The folder itself does not count as inside. The size test also keeps std::equal within
  // `inner`.
  return inner.size() > outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

asio::awaitable<bool> confined_git_confirm_exit(SpawnedCommand& command, std::chrono::milliseconds bound) {
  using namespace asio::experimental::awaitable_operators;
  // Whichever ends first wins, index 0 being the exit. wait_for_command_exit polls on even when
  // its query fails, so the bound is what ends the wait then.
  const auto won = co_await (wait_for_command_exit(command) || steady_run_sleep()(bound));
  co_return won.index() == 0;
}

// The default for seams.receive. It must not block, because the run loop drains the channel
// between its deadline and stop checks.
std::expected<CommandOutputItem, base::ChannelError> confined_git_receive(base::Receiver<CommandOutputItem>& output) {
  return output.try_recv();
}

}  // namespace

std::vector<std::string> git_command_arguments(const ProtectedWorkCopy& copy, GitCommandIndex index) {
  // Git takes its global options and -c settings before the subcommand, so the row's elements go
  // last.
  std::vector<std::string> arguments = {"--no-pager", "--no-optional-locks"};
  // Settings given with -c override those in configuration files, the copy's own repository
  // included. Automatic gc and maintenance are off so that git starts no extra work after a
  // command, and autocrlf is off so that line endings stay as written. copy.empty() is a path
  // here, not a test.
  for (const std::string& setting : {std::string("core.fsmonitor=false"), std::string("index.threads=1"),
                                     std::string("core.untrackedCache=false"), std::string("core.quotePath=true"),
                                     std::string("core.autocrlf=false"), std::string("maintenance.auto=false"),
                                     std::string("gc.auto=0"), std::string("user.name=Work"),
                                     "user.email=" + std::string(kConfinedGitEmail),
                                     std::string("commit.gpgsign=false"), "core.hooksPath=" + copy.empty()}) {
    arguments.emplace_back("-c");
    arguments.push_back(setting);
  }
  for (std::string_view element : kGitCommandRows[static_cast<std::size_t>(index)]) {
    // Rows may hold empty elements; passed on, each would reach git as an empty argument.
    if (!element.empty()) arguments.emplace_back(element);
  }
  return arguments;
}

std::vector<std::pair<std::string, std::string>> git_command_environment(const ProtectedWorkCopy& copy) {
  // Home and temporary folders point into the copy, and system and global git configuration are
  // switched off, so a person's own settings do not change the result. With the prompt off, git
  // fails instead of waiting for credentials, and LC_ALL=C keeps its messages untranslated.
  return {{"HOME", copy.home()},
          {"USERPROFILE", copy.home()},
          {"TMP", copy.tmp()},
          {"TEMP", copy.tmp()},
          {"XDG_CONFIG_HOME", copy.home()},
          {"GIT_CONFIG_NOSYSTEM", "1"},
          {"GIT_CONFIG_GLOBAL", "/dev/null"},
          {"GIT_TERMINAL_PROMPT", "0"},
          {"GIT_ATTR_NOSYSTEM", "1"},
          {"GIT_OPTIONAL_LOCKS", "0"},
          {"LC_ALL", "C"},
          {"CI", "1"}};
}

// `branches` must not be zero. With 3 branches the 256 byte values fall 86, 85 and 85, near enough
// to even. Should the random source fail, a counter shared by all callers takes turns instead.
unsigned fair_wait_first_branch(unsigned branches) {
  unsigned char byte = 0;
  if (RAND_bytes(&byte, 1) != 1) {
    static std::atomic<unsigned> turn{0};
    return turn.fetch_add(1, std::memory_order_relaxed) % branches;
  }
  return byte % branches;
}

RunSleep steady_run_sleep() {
  return [](std::chrono::steady_clock::duration duration) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(duration);
    std::error_code ignored;
    // A timer error lands in `ignored` instead of being thrown here.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  };
}

// `missing` is the caller's own failure for a source that cannot be opened or is no regular file;
// trouble with the copy itself is reported as NotPrepared.
RunnerFailure install_work_copy_tool(ProtectedWorkCopy& copy, std::string_view source, std::string_view folder,
                                     std::string_view name, RunnerFailure missing) {
  if (copy.root().empty()) return RunnerFailure::NotPrepared;
  const auto source_path = path_to_wide(source);
  if (!source_path) return missing;
  platform::File program(::open(source_path->c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  // fstat asks about the opened descriptor, so the check and the read below concern the same file
  // even if the path is replaced meanwhile.
  if (program.fd() < 0 || ::fstat(program.fd(), &info) != 0 || !S_ISREG(info.st_mode)) return missing;
  if (static_cast<std::uint64_t>(info.st_size) > kWorkCopyToolBytesMax) return RunnerFailure::OverLimit;
  // Reads one byte past the limit, so a file that grew after fstat is noticed instead of being cut
  // off silently.
  auto bytes = program.read_up_to(kWorkCopyToolBytesMax + 1);
  if (!bytes) return RunnerFailure::NotPrepared;
  if (bytes->size() > kWorkCopyToolBytesMax) return RunnerFailure::OverLimit;

  // Each folder is made and opened below the one before, so a link planted in the copy leads nowhere.
  platform::File at(::open(copy.root().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (at.fd() < 0) return RunnerFailure::NotPrepared;
  for (const std::string_view part : confined_git_components(folder)) {
    const std::string part_name(part);
    // A folder left by an earlier install is fine. Anything else under that name, a link included,
    // fails at the open below.
    if (::mkdirat(at.fd(), part_name.c_str(), 0700) != 0 && errno != EEXIST) return RunnerFailure::NotPrepared;
    platform::File next(::openat(at.fd(), part_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd() < 0) return RunnerFailure::NotPrepared;
    at = std::move(next);
  }
  const std::string file_name(name);
  // Removes an earlier tool first, since O_EXCL refuses a name that exists. That flag also makes
  // the create fail if something takes the name in between.
  if (::unlinkat(at.fd(), file_name.c_str(), 0) != 0 && errno != ENOENT) return RunnerFailure::NotPrepared;
  // Mode 0500 leaves the tool readable and executable but not writable for its owner; the
  // descriptor that created it can still write.
  platform::File placed(
      ::openat(at.fd(), file_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0500));
  if (placed.fd() < 0 || !placed.write_all(*bytes)) return RunnerFailure::NotPrepared;
  return RunnerFailure::Done;
}

RunnerFailure install_work_copy_git(ProtectedWorkCopy& copy, std::string_view source) {
  // Folder and name must agree with kWorkCopyGitProgram, which run_confined_command starts, and
  // the folder with the "/tool" check in run_confined_program.
  return install_work_copy_tool(copy, source, "tool", "git", RunnerFailure::GitMissing);
}

RunnerFailure install_system_git(ProtectedWorkCopy& copy) {
  const auto found = work_connections::find_cli_tool(work_connections::CliToolKind::Git);
  if (!found) return RunnerFailure::GitMissing;
  return install_work_copy_git(copy, *found);
}

asio::awaitable<CommandResult> run_confined_command(WorkCopyRunContext context, GitCommandIndex index) {
  const ProtectedWorkCopy& copy = context.copy;
  ConfinedProgram git;
  // Everything taken from `copy` is read before the context is moved into the run.
  git.program = copy.root() + "/" + std::string(kWorkCopyGitProgram);
  git.arguments = git_command_arguments(copy, index);
  git.environment = git_command_environment(copy);
  co_return co_await run_confined_program(std::move(context), std::move(git));
}

asio::awaitable<CommandResult> run_confined_program(WorkCopyRunContext context, ConfinedProgram run) {
  ConfinedRunSeams& seams = context.seams;
  platform::Clock& clock = seams.clock ? *seams.clock : platform::real_clock();
  const RunSleep sleep = seams.sleep ? seams.sleep : steady_run_sleep();
  CommandJobRegistry& registry = seams.registry ? *seams.registry : command_job_registry();
  const ProtectedWorkCopy& copy = context.copy;
  // Two stop sources count alike: the context's own signal and an optional flag of the caller,
  // which must outlive the run.
  const auto stopped = [&] {
    return context.stop.is_set() || (run.also_stop != nullptr && run.also_stop->load(std::memory_order_acquire));
  };

  // Set when the caller wants its own failure for an absent program. lstat does not follow links,
  // so a link in the program's place counts as absent.
  if (run.missing) {
    struct stat info {};
    if (copy.root().empty() || ::lstat(run.program.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      co_return std::unexpected(*run.missing);
    }
  }
  if (stopped()) co_return std::unexpected(RunnerFailure::ProcessStopped);
  if (copy.root().empty() || !confined_git_inside(run.program, copy.root() + "/tool")) {
    co_return std::unexpected(RunnerFailure::CopyUnsafe);
  }

  // A profile of the run's own lives as long as this frame: every return below drops it.
  std::optional<CommandContainerProfile> own_profile;
  // A profile handed in is only borrowed, and its access to the copy is not granted here: that is
  // done for a profile made below.
  const CommandContainerProfile* profile = run.container;
  if (profile == nullptr) {
    auto made = create_command_app_container();
    if (!made) co_return std::unexpected(made.error());
    own_profile = std::move(*made);
    if (const auto granted = grant_container_access(*own_profile, copy.root(), context.read_only);
        granted != RunnerFailure::Done) {
      co_return std::unexpected(granted);
    }
    profile = &*own_profile;
  }
  SpawnRequest request;
  request.working_folder = copy.work();
  request.program = std::move(run.program);
  request.arguments = std::move(run.arguments);
  request.environment = std::move(run.environment);
  request.container = container_capabilities(*profile);
  if (!request.container) co_return std::unexpected(RunnerFailure::NotPrepared);
  // Asked again because making the container takes time, and a stop during it should start
  // nothing.
  if (stopped()) co_return std::unexpected(RunnerFailure::ProcessStopped);

  auto spawned = spawn_confined_process(request, registry, seams.spawn);
  if (!spawned) co_return std::unexpected(RunnerFailure::StartFailed);
  std::optional<SpawnedCommand> command(std::move(*spawned));
  if (seams.started) seams.started(*command);
  const auto receive = seams.receive ? seams.receive : confined_git_receive;

  const auto start = clock.now();
  const auto deadline = start + kConfinedRunDeadline;
  auto next_tick = start + kConfinedRunTick;
  std::string buffer;
  bool finished = false;
  std::optional<RunnerFailure> stop_reason;
  std::optional<std::uint32_t> exit_code;
  while (!stop_reason && !exit_code) {
    // Each round visits output, deadline and tick once, from a varying start: first = 2 gives
    // tick, output, deadline. No branch can keep the others from their turn by always going first.
    const unsigned first = fair_wait_first_branch(3);
    for (unsigned step = 0; step < 3 && !stop_reason && !exit_code; ++step) {
      switch ((first + step) % 3) {
        case 0:
          while (!finished && !stop_reason) {
            auto item = receive(command->output());
            if (!item) {
              // Closed means the reader has delivered everything. Any other error just ends this
              // drain until the next round.
              finished = item.error() == base::ChannelError::Closed;
              break;
            }
            // An error inside an item is the reader's failed read, so the output would be
            // incomplete.
            if (!item->has_value()) {
              stop_reason = RunnerFailure::OperationFailed;
            } else {
              buffer += **item;
              // Tested after appending, so the buffer can pass the limit by at most one chunk
              // before the run stops.
              if (buffer.size() > kConfinedOutputBytesMax) stop_reason = RunnerFailure::OverLimit;
            }
          }
          break;
        case 1:
          // Running out of time is reported just like a requested stop.
          if (clock.now() >= deadline) stop_reason = RunnerFailure::ProcessStopped;
          break;
        default: {
          const auto now = clock.now();
          if (now < next_tick) break;
          next_tick = now + kConfinedRunTick;
          // Comes before the exit query, so a job ended by stop_all is reported as stopped and not
          // by its exit code.
          if (command->job()->stop_requested.load() || stopped()) {
            stop_reason = RunnerFailure::ProcessStopped;
            break;
          }
          const auto waited = try_wait_command_process(*command);
          if (!waited) {
            stop_reason = RunnerFailure::OperationFailed;
          } else if (*waited && finished) {
            exit_code = **waited;
          }
          break;
        }
      }
    }
    // Sleeps only after a full round without a result, so an ending is acted on at once.
    if (!stop_reason && !exit_code) co_await sleep(kCommandExitPoll);
  }

  // Nothing of the command may outlive the run, a command that exited by itself included.
  (void)terminate_command_job(*command->job());
  const bool confirmed = seams.confirm_exit ? co_await seams.confirm_exit(*command, kConfinedExitConfirm)
                                            : co_await confined_git_confirm_exit(*command, kConfinedExitConfirm);
  // Dropping the command closes its handles and joins the reader before any result goes out.
  command.reset();
  // An unconfirmed exit outranks the stop reason and even a good exit code, since something may
  // still be working in the copy.
  if (!confirmed) co_return std::unexpected(RunnerFailure::ExitUnconfirmed);
  if (stop_reason) co_return std::unexpected(*stop_reason);
  auto text = command_output_text(buffer);
  if (!text) co_return std::unexpected(text.error());
  // Without a stop reason the loop can only have ended with an exit code, so it is set here.
  co_return CommandOutcome{std::move(*text), *exit_code, *exit_code == 0};
}

asio::awaitable<CommandResult> run_review_command(WorkCopyRunContext context, std::string granted_root,
                                                  std::span<const ApprovedEdit> edits, GitCommandIndex operation) {
  RunDeadlineClock& clock = context.clock;
  ProtectedWorkCopy& copy = context.copy;
  std::uint64_t total = 0;
  for (const auto& [path, content] : copy.files()) total += content.size();

  std::set<std::string_view> seen;
  for (const ApprovedEdit& edit : edits) {
    if (const auto go = clock.check(); go != RunnerFailure::Done) co_return std::unexpected(go);
    const auto held = read_work_copy_file(copy, edit.path, kWorkCopyFileBytesMax);
    // Refuses a path listed twice and a copy that no longer holds the approved contents, before
    // that file is touched.
    if (!seen.insert(edit.path).second || !held || *held != edit.current) {
      co_return std::unexpected(RunnerFailure::ApprovedFileChanged);
    }
    // Keeps a running size: 100 bytes in all, with a current 30 replaced by a previous 50, become
    // 70 and then 120. The min stops the unsigned total from wrapping below zero.
    total -= std::min<std::uint64_t>(total, edit.current.size());
    // No previous contents means the edit creates the file, so it must be absent from the
    // baseline.
    if (!edit.previous) {
      if (total > kReviewCopyBytesMax) co_return std::unexpected(RunnerFailure::OverLimit);
      if (remove_work_copy_file(copy, edit.path) != RunnerFailure::Done) {
        co_return std::unexpected(RunnerFailure::NotPrepared);
      }
      continue;
    }
    total += edit.previous->size();
    // Checked before the write, so the copy does not grow past the limit.
    if (total > kReviewCopyBytesMax) co_return std::unexpected(RunnerFailure::OverLimit);
    if (const auto written = write_work_copy_file(copy, edit.path, *edit.previous); written != RunnerFailure::Done) {
      co_return std::unexpected(written);
    }
  }

  // Each command bounds itself; the clock bounds only the work between them.
  const auto run_step = [&](GitCommandIndex row) -> asio::awaitable<CommandResult> {
    if (const auto go = clock.check(); go != RunnerFailure::Done) co_return std::unexpected(go);
    clock.suspend();
    // The context is passed on as a copy, because later steps use it again.
    auto ran = co_await run_confined_command(context, row);
    // A preparing step must exit with 0. The operation's own exit code goes back to the caller as
    // it is.
    if (ran && row != operation && ran->exit_code != 0) co_return std::unexpected(RunnerFailure::OperationFailed);
    co_return ran;
  };
  // The order matters: the commit needs a repository and staged files, and must be made while the
  // copy still holds the previous contents.
  for (const GitCommandIndex row : {GitCommandIndex::Init, GitCommandIndex::AddAll, GitCommandIndex::CommitBaseline}) {
    if (auto ran = co_await run_step(row); !ran) co_return ran;
  }
  clock.rearm();
  for (const ApprovedEdit& edit : edits) {
    if (const auto go = clock.check(); go != RunnerFailure::Done) co_return std::unexpected(go);
    if (const auto written = write_work_copy_file(copy, edit.path, edit.current); written != RunnerFailure::Done) {
      co_return std::unexpected(written);
    }
  }
  // Runs after the approved contents are back, so files the baseline lacks now exist in the copy.
  if (auto ran = co_await run_step(GitCommandIndex::AddIntentToAdd); !ran) co_return ran;
  auto outcome = co_await run_step(operation);
  if (!outcome) co_return outcome;

  // The person's folder is checked after the operation, so a change made while it ran is caught too.
  clock.rearm();
  for (const ApprovedEdit& edit : edits) {
    if (const auto go = clock.check(); go != RunnerFailure::Done) co_return std::unexpected(go);
    const auto now = work_files::read_granted_file(granted_root + "/" + edit.path, kReviewGrantedReadBytes);
    if (!now || *now != edit.current) co_return std::unexpected(RunnerFailure::ApprovedFileChanged);
  }
  // Covers the time spent in the last read, which the check at the top of the loop comes too early
  // for.
  if (const auto go = clock.check(); go != RunnerFailure::Done) co_return std::unexpected(go);
  co_return outcome;
}

CommandResult combine_outcome(CommandResult result, RunnerFailure outcome) {
  // These two failures say that a process or its leftovers may remain, so a later outcome must not
  // hide them. Otherwise a failed outcome replaces even a good result: success with OverLimit
  // gives OverLimit, ExitUnconfirmed with OverLimit stays ExitUnconfirmed.
  if (!result && (result.error() == RunnerFailure::ExitUnconfirmed || result.error() == RunnerFailure::CleanupUnconfirmed)) {
    return result;
  }
  if (outcome != RunnerFailure::Done) return std::unexpected(outcome);
  return result;
}

GitInspectionError git_outcome_error(RunnerFailure outcome) {
  switch (outcome) {
    case RunnerFailure::OverLimit:
      return GitInspectionKind::LimitExceeded;
    case RunnerFailure::ProcessStopped:
      return GitInspectionKind::Stopped;
    default:
      // Other failures are carried unchanged inside the inspection error.
      return outcome;
  }
}

}  // namespace nomvel::app::work_commands
