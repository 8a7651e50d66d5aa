#pragma once
// What the `git_changes` and `review_changes` tools do once their arguments are checked: the folder checked against
// the grants, one step recorded, the Git work run on a command worker, and its output kept with the step and told
// to the model. The dispatch still answers its refusal in front of both in this build; these flows are for the build
// that lifts it.

#include <asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/work_commands/git_changes.hpp"
#include "nomvel/app/work_commands/workers.hpp"
#include "nomvel/app/work_computer/context.hpp"
#include "nomvel/app/work_computer/dispatch.hpp"

namespace nomvel::app::work_computer {

inline constexpr std::size_t kGitToolEvidenceBytes = 16'384;
inline constexpr work_commands::RunLimit kGitToolSoftLimit{60, 0};
inline constexpr std::chrono::milliseconds kGitToolHardDeadline{180'000};
// Longer than a run takes to end its command and confirm the exit.
inline constexpr std::chrono::milliseconds kGitToolCleanupWait{2'000};
inline constexpr std::string_view kFolderNotGrantedText = "The folder is not granted";
inline constexpr std::string_view kEditsNotInspectedText = "The edits could not be inspected";
inline constexpr std::string_view kNoApprovedEditsText = "No approved edits in this working folder to review.";

// The pool both tools' workers take their slots from: four, for the life of the process.
const std::shared_ptr<work_commands::WorkerSlotPool>& git_tool_slot_pool();

struct GitToolRun {
  std::shared_ptr<ComputerToolContext> context;
  ComputerToolServices services;
  std::string folder;  // the working folder the call names
  std::shared_ptr<work_commands::WorkerSlotPool> pool = git_tool_slot_pool();
  work_commands::WorkerWaits waits = {};
  // Where copies are made, what Git they get (the machine's when empty) and how their runs wait.
  work_commands::WorkCopyPlace place = {};
  std::string git_program = {};
  work_commands::ConfinedRunSeams seams = {};
};

// "status", "diff" or "check".
std::string_view git_tool_operation_name(work_commands::GitCommandIndex row);

asio::awaitable<ToolCallResult> run_git_changes_tool(GitToolRun run, work_commands::GitChangesOperation operation,
                                                     std::vector<std::string> paths);
asio::awaitable<ToolCallResult> run_review_changes_tool(GitToolRun run, work_commands::GitCommandIndex operation);

}  // namespace nomvel::app::work_computer
