#pragma once
// Git run for Work only ever inside a protected work copy, never in a person's folder: one command of a fixed table,
// a fixed set of configuration overrides and a twelve-variable environment, in a sandbox of its own, bounded to
// 15 seconds and 65,536 bytes of output. Whatever happens the command's job is ended and its exit confirmed before
// the run answers; a process that may still exist is reported as such and never hidden by a later failure.
//
// The review command turns approved edits into Git output over a copy: the copy is rolled back to before the edits,
// committed as a baseline, the edits put back, and one operation (status, diff, whitespace check) run on top.

#include <asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/app/work_commands/confined_process.hpp"
#include "nomvel/app/work_commands/container.hpp"
#include "nomvel/app/work_commands/git_readers.hpp"
#include "nomvel/app/work_commands/runner_failure.hpp"
#include "nomvel/app/work_commands/work_copy.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app::work_commands {

inline constexpr std::chrono::seconds kConfinedRunDeadline{15};
inline constexpr std::chrono::milliseconds kConfinedRunTick{50};
inline constexpr std::chrono::milliseconds kConfinedExitConfirm{300};
inline constexpr std::size_t kConfinedOutputBytesMax = 65'536;
inline constexpr std::size_t kReviewCopyBytesMax = 33'554'432;
inline constexpr std::size_t kReviewGrantedReadBytes = 1'048'576;
// The largest Git binary placed in a copy's tool folder.
inline constexpr std::size_t kWorkCopyToolBytesMax = 67'108'864;
inline constexpr std::string_view kWorkCopyGitProgram = "tool/git";
inline constexpr std::string_view kConfinedGitEmail = "work@nomvel.invalid";

// Rows 0 to 2 are what a caller asks for; 3 to 6 build the baseline repository inside the copy.
enum class GitCommandIndex : std::uint8_t {
  Status = 0,
  Diff = 1,
  Check = 2,
  Init = 3,
  AddAll = 4,
  CommitBaseline = 5,
  AddIntentToAdd = 6,
};

inline constexpr std::array<std::array<std::string_view, 6>, 7> kGitCommandRows = {{
    {"status", "--porcelain=v1", "--untracked-files=all", "--ignore-submodules=all"},
    {"diff", "--no-ext-diff", "--no-textconv", "--no-renames", "--"},
    {"diff", "--check", "--no-ext-diff", "--no-textconv", "--"},
    {"init", "--quiet", "--initial-branch=work", "--template=", "."},
    {"add", "--all", "--force", "--", "."},
    {"commit", "--quiet", "--allow-empty", "--no-verify", "--no-gpg-sign", "--message=Workspace baseline"},
    {"add", "--intent-to-add", "--ignore-removal", "--force", "--", "."},
}};

// The 24 elements before every row, the hooks path last, then the row.
std::vector<std::string> git_command_arguments(const ProtectedWorkCopy& copy, GitCommandIndex index);
// Exactly the twelve variables Git gets; nothing is inherited.
std::vector<std::pair<std::string, std::string>> git_command_environment(const ProtectedWorkCopy& copy);

// How a run waits: the real steady timer, or a test's manual one. Measured against `clock`.
using RunSleep = std::function<asio::awaitable<void>(std::chrono::steady_clock::duration)>;
RunSleep steady_run_sleep();
// Where a fair wait over `branches` ready sources starts looking this time (at random), so that a source that is
// always ready cannot starve the others.
unsigned fair_wait_first_branch(unsigned branches);

// What a run may have put in place of the real parts, each to inject one fault or to watch one step.
struct ConfinedRunSeams {
  platform::Clock* clock = nullptr;  // the real clock when none
  RunSleep sleep;                    // the steady timer when none
  CommandJobRegistry* registry = nullptr;
  SpawnSeams spawn;
  // Takes the next output item without waiting; `Timeout` when none is there yet, `Closed` at the end.
  std::function<std::expected<CommandOutputItem, base::ChannelError>(base::Receiver<CommandOutputItem>&)> receive;
  // Whether the command's exit was confirmed within the bound; the default polls every 10 ms on a real timer.
  std::function<asio::awaitable<bool>(SpawnedCommand&, std::chrono::milliseconds)> confirm_exit;
  // Called once the command has started.
  std::function<void(SpawnedCommand&)> started;
};

struct WorkCopyRunContext {
  ProtectedWorkCopy& copy;
  RunStopFlag& stop;
  RunDeadlineClock& clock;
  bool read_only = false;
  ConfinedRunSeams seams = {};
};

struct CommandOutcome {
  std::string output;
  std::uint32_t exit_code = 0;
  bool success = false;
};

using CommandResult = std::expected<CommandOutcome, RunnerFailure>;

// Puts a read-only copy of the Git program `source` at the copy's "tool/git". Done, `GitMissing` for a source that is
// no regular file, `OverLimit` past the bound, `NotPrepared` for anything else.
RunnerFailure install_work_copy_git(ProtectedWorkCopy& copy, std::string_view source);
// Puts a read-only copy of the program `source` at `folder`/`name` below the copy's root, making the folders: done,
// `missing` for a source that is no regular file, `OverLimit` past the bound, `NotPrepared` for anything else.
RunnerFailure install_work_copy_tool(ProtectedWorkCopy& copy, std::string_view source, std::string_view folder,
                                     std::string_view name, RunnerFailure missing);
// The same with the Git the machine has (searched on PATH); `GitMissing` when there is none.
RunnerFailure install_system_git(ProtectedWorkCopy& copy);

asio::awaitable<CommandResult> run_confined_command(WorkCopyRunContext context, GitCommandIndex index);

// What another program run in a copy brings to the same watch: its command, its environment, and what differs in how
// it is started.
struct ConfinedProgram {
  // Inside the copy's tool folder, else `CopyUnsafe`.
  std::string program;
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> environment;
  // The answer when the program is no existing file; none: not looked at before the start.
  std::optional<RunnerFailure> missing = RunnerFailure::GitMissing;
  // A profile the caller made and granted; none: one of the run's own, granted as `read_only` says.
  const CommandContainerProfile* container = nullptr;
  // A second stop that counts as the run's stop flag does.
  const std::atomic<bool>* also_stop = nullptr;
};
asio::awaitable<CommandResult> run_confined_program(WorkCopyRunContext context, ConfinedProgram run);

struct ApprovedEdit {
  std::string path;
  std::string current;
  std::optional<std::string> previous;  // none: the edit created the file
};

// `operation` is a row from 0 to 2.
asio::awaitable<CommandResult> run_review_command(WorkCopyRunContext context, std::string granted_root,
                                                  std::span<const ApprovedEdit> edits, GitCommandIndex operation);

// An unconfirmed ending stands; otherwise an outcome other than done replaces the result.
CommandResult combine_outcome(CommandResult result, RunnerFailure outcome);
// As above for an inspection's result, the limit and the stop spoken in the inspection's words.
template <typename T>
GitResult<T> combine_git_outcome(GitResult<T> result, RunnerFailure outcome);
GitInspectionError git_outcome_error(RunnerFailure outcome);

template <typename T>
GitResult<T> combine_git_outcome(GitResult<T> result, RunnerFailure outcome) {
  if (!result) {
    if (const auto* held = std::get_if<RunnerFailure>(&result.error());
        held && (*held == RunnerFailure::ExitUnconfirmed || *held == RunnerFailure::CleanupUnconfirmed)) {
      return result;
    }
  }
  if (outcome == RunnerFailure::Done) return result;
  return std::unexpected(git_outcome_error(outcome));
}

}  // namespace nomvel::app::work_commands
