/*
 * Runs two Git inspections for the model and records each as a command step: one compares selected
 * working-tree files with the index, the other reviews approved edits in a copied workspace. Both
 * check the folder against the grants, begin a step, send the work to a command worker with time
 * limits, and then finish the step with evidence built from the outcome. Once a step has begun,
 * the later paths through these functions close it as succeeded or failed before answering. If
 * closing it cannot be recorded, that refusal replaces the answer, so the model is not given a
 * result the step record lacks.
 */
#include "nomvel/app/work_computer/git_tools.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "nomvel/app/work_computer/review.hpp"
#include "nomvel/app/work_files/grants.hpp"
#include "nomvel/core/work/check.hpp"

namespace nomvel::app::work_computer {

namespace {

using core::work::runtime::WorkStepStatus;
using work_lead::tool_error_result;
using work_lead::tool_text_result;
namespace commands = work_commands;
namespace step_kind = core::work::runtime::step_kind;

// The clamp comes before the narrowing cast: a negative difference becomes 0, and one above the
// 32-bit maximum stays at that maximum instead of wrapping to a small number.
std::uint32_t git_tool_elapsed_ms(platform::Clock& clock, platform::Clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(elapsed, 0, std::numeric_limits<std::uint32_t>::max()));
}

// Wraps one piece of work in a worker request carrying the shared limits of the Git tools. T is
// what the work yields on success; trouble in the runner itself comes back as RunnerFailure, so
// callers can tell it from a failed Git command.
template <typename T>
asio::awaitable<std::expected<T, commands::RunnerFailure>> git_tool_on_worker(
    const GitToolRun& run,
    std::function<asio::awaitable<std::expected<T, commands::RunnerFailure>>(std::shared_ptr<commands::RunDeadlineClock>)>
        work) {
  commands::CommandWorkerRequest<T> request;
  request.pool = run.pool;
  // The callback holds its own copy of the host handle, so asking for the stop signal does not
  // depend on the `run` reference.
  request.stop_requested = [host = run.services.host]() { return host->run_stop_signal(); };
  request.soft_limit = kGitToolSoftLimit;
  request.hard_deadline = kGitToolHardDeadline;
  request.cleanup_wait = kGitToolCleanupWait;
  request.work = std::move(work);
  co_return co_await commands::call_command_worker(std::move(request), run.services.blocking, run.waits);
}

// The step's record of an outcome: the output cut to the evidence limit, its digest and size, the exit and time.
core::work::WorkCommandEvidenceV1 git_tool_evidence(const std::string& folder, const std::string& command,
                                                    const commands::CommandOutcome& outcome, std::uint32_t elapsed_ms) {
  core::work::WorkCommandEvidenceV1 evidence;
  evidence.cwd = folder;
  evidence.command = command;
  evidence.exit = static_cast<std::int32_t>(outcome.exit_code);
  evidence.elapsed_ms = elapsed_ms;
  // The cut comes first because the fields below describe the kept text, not the full output. If
  // the output was longer than the limit, the size and digest still match what is stored in the
  // evidence.
  evidence.text = core::work::truncate_with_ellipsis(outcome.output, kGitToolEvidenceBytes);
  evidence.truncated = evidence.text != outcome.output;
  evidence.bytes = static_cast<std::uint32_t>(evidence.text.size());
  evidence.digest = core::work::sha256_hex(evidence.text);
  return evidence;
}

// Closes a begun step as failed when there is no command outcome to keep, so no evidence is
// attached. The note is cut to the step limit while the answer carries the whole message.
asio::awaitable<ToolCallResult> git_tool_fail_step(ComputerToolHost& host, core::work::ids::WorkStepId step,
                                                   std::string_view message) {
  auto finished = co_await host.finish_tool_step(step, WorkStepStatus::Failed, std::nullopt,
                                                 core::work::truncate_with_ellipsis(message, kStepNoteBytes));
  if (!finished) co_return tool_error_result(kStepNotRecordedText);
  co_return tool_error_result(message);
}

// Finishes the step with the outcome and answers the text the flow builds around the kept output.
asio::awaitable<ToolCallResult> git_tool_finish(
    ComputerToolHost& host, core::work::ids::WorkStepId step, core::work::WorkCommandEvidenceV1 evidence, bool passed,
    std::string note, const std::function<std::string(const core::work::WorkCommandEvidenceV1&)>& text) {
  // The answer is built before the evidence is moved into the step below; afterwards `evidence`
  // can no longer be read.
  std::string answer = text(evidence);
  auto key = co_await host.finish_tool_step(step, passed ? WorkStepStatus::Succeeded : WorkStepStatus::Failed,
                                            ToolStepOutcome(std::move(evidence)), std::move(note));
  if (!key) co_return tool_error_result(kStepNotRecordedText);
  // Two levels are checked here: an absent outer value means the step was not recorded, while a
  // recorded step may still come without a source key, and then the answer has no source line.
  if (*key) answer += "\n(source " + **key + ")";
  // A step that did not pass is still answered as text, not as a tool error, because its findings
  // are what the model asked for.
  co_return tool_text_result(answer);
}

// Relative to `folder` when the canonical path lies inside it, compared component by component.
std::optional<std::string> git_tool_relative(std::string_view path, std::string_view folder) {
  const auto inner = work_files::split_components(path);
  const auto outer = work_files::split_components(folder);
  // Comparing whole components keeps siblings apart: with folder /a/b, the path /a/b/c/d gives
  // "c/d", while /a/bc/d gives nothing, although the strings share a prefix. A path equal to the
  // folder has no component left and gives nothing too.
  if (inner.size() <= outer.size() || !std::equal(outer.begin(), outer.end(), inner.begin())) return std::nullopt;
  std::string relative;
  for (std::size_t i = outer.size(); i < inner.size(); ++i) {
    if (!relative.empty()) relative += '/';
    relative += inner[i];
  }
  return relative;
}

// The working folder checked against the grants and the step begun: the folder as granted and the step, or the
// refusal to answer.
struct GitToolStep {
  std::string folder;
  std::string command;
  core::work::ids::WorkStepId step;
};
asio::awaitable<std::expected<GitToolStep, ToolCallResult>> git_tool_begin(const GitToolRun& run,
                                                                           std::string command) {
  // The grant check precedes the step, so a refused folder leaves no step behind. The path used
  // from here on is the granted one, not the one passed in.
  const auto granted = work_files::resolve_granted_path(run.context->grants, run.folder, false);
  if (!granted) co_return std::unexpected(tool_error_result(kFolderNotGrantedText));
  auto step = co_await run.services.host->begin_tool_step(
      {step_kind::RunCommand{*granted, command, std::nullopt, std::nullopt}}, std::nullopt);
  if (!step) co_return std::unexpected(tool_error_result(kStepNotRecordedText));
  // The command was copied into the step above and can be moved now. From here the caller owes the
  // step a finish.
  co_return GitToolStep{*granted, std::move(command), *step};
}

}  // namespace

// One pool shared by the whole process, made on first use; the function-local static makes that
// first creation thread-safe.
const std::shared_ptr<commands::WorkerSlotPool>& git_tool_slot_pool() {
  static const auto pool = std::make_shared<commands::WorkerSlotPool>(commands::kSharedWorkerSlots);
  return pool;
}

std::string_view git_tool_operation_name(commands::GitCommandIndex row) {
  switch (row) {
    case commands::GitCommandIndex::Status:
      return "status";
    case commands::GitCommandIndex::Check:
      return "check";
    // Any row other than Status and Check is named "diff", so a new row needs its own case if it
    // should read differently.
    default:
      return "diff";
  }
}

// Compares the given files with the index and answers with the findings. The answer states what
// the comparison leaves out, so that it is not taken for a full repository status.
asio::awaitable<ToolCallResult> run_git_changes_tool(GitToolRun run, commands::GitChangesOperation operation,
                                                     std::vector<std::string> paths) {
  const std::string name(git_tool_operation_name(commands::git_changes_row(operation)));
  auto begun = co_await git_tool_begin(run, "git_changes " + name + " (working-tree content against current index)");
  if (!begun) co_return begun.error();
  // These references and the step pointer refer into `begun`, which lives in the coroutine frame,
  // so they stay valid across the awaits below.
  const std::string& folder = begun->folder;
  const std::string& command = begun->command;
  const auto* step = &begun->step;
  ComputerToolHost& host = *run.services.host;

  platform::Clock& clock = *run.services.clock;
  const auto start = clock.now();
  // Taken now because `paths` is moved into the worker's closure below, while the answer still
  // needs the number.
  const std::size_t count = paths.size();
  auto answer = co_await git_tool_on_worker<commands::GitResult<commands::CommandOutcome>>(
      run, [context = run.context, folder, paths = std::move(paths), operation, place = run.place,
            git = run.git_program, seams = run.seams](std::shared_ptr<commands::RunDeadlineClock> deadline)
               -> asio::awaitable<std::expected<commands::GitResult<commands::CommandOutcome>, commands::RunnerFailure>> {
        co_return co_await commands::run_git_changes(
            commands::GitChangesRequest{context->grants, folder, paths, operation, *deadline, place, git, seams});
      });
  // Failures arrive in two layers: the outer one means the runner could not complete the work, the
  // inner one that the Git inspection was refused or failed. Each has its own message, and both
  // close the step.
  if (!answer) co_return co_await git_tool_fail_step(host, *step, commands::runner_failure_message(answer.error()));
  if (!*answer) co_return co_await git_tool_fail_step(host, *step, commands::git_inspection_message(answer->error()));

  const commands::CommandOutcome& outcome = **answer;
  co_return co_await git_tool_finish(
      host, *step, git_tool_evidence(folder, command, outcome, git_tool_elapsed_ms(clock, start)), outcome.success,
      "Working-tree content compared with current index", [&](const core::work::WorkCommandEvidenceV1& kept) {
        std::string text = "Working-tree content changes against current index for " + std::to_string(count) +
                           " selected files (" + name +
                           "). Excludes staged-versus-HEAD, untracked files, modes and Git filter transformations.\n";
        text += kept.text.empty() ? "No findings for these selected file contents." : kept.text;
        if (kept.truncated) text += "\n\nOutput truncated at the evidence limit.";
        return text;
      });
}

// Collects the edits before beginning a step, so an unreadable list or one with nothing under the
// folder is answered without leaving a step.
asio::awaitable<ToolCallResult> run_review_changes_tool(GitToolRun run, commands::GitCommandIndex operation) {
  // Works on a copy of the list, so changes approved while the review runs do not alter what is
  // being reviewed.
  auto approved = run.context->approved_changes.with([](std::vector<ApprovedFileChange>& changes) { return changes; });
  if (!approved) co_return tool_error_result(kEditsNotInspectedText);
  // One edit per path under the working folder: from before its first approved change to after its last.
  std::vector<commands::ApprovedEdit> edits;
  std::map<std::string, std::size_t> at;
  for (const ApprovedFileChange& change : *approved) {
    auto relative = git_tool_relative(change.path, run.folder);
    if (!relative) continue;
    if (const auto known = at.find(*relative); known != at.end()) {
      // Only the final text moves on; the starting text stays that of the first change. Changes A
      // to B and then B to C on one file become a single edit from A to C.
      edits[known->second].current = change.after;
      continue;
    }
    // The index is recorded before the push, while edits.size() is still the position the new edit
    // will take, and before the path is moved away.
    at.emplace(*relative, edits.size());
    edits.push_back({std::move(*relative), change.after, change.before});
  }
  if (edits.empty()) co_return tool_text_result(kNoApprovedEditsText);
  const std::string name(git_tool_operation_name(operation));
  auto begun = co_await git_tool_begin(run, "review_changes " + name + " (approved edits in a copied workspace)");
  if (!begun) co_return begun.error();
  const std::string& folder = begun->folder;
  const std::string& command = begun->command;
  const auto* step = &begun->step;
  ComputerToolHost& host = *run.services.host;

  platform::Clock& clock = *run.services.clock;
  const auto start = clock.now();
  const std::size_t count = edits.size();
  auto answer = co_await git_tool_on_worker<commands::CommandOutcome>(
      run, [context = run.context, folder, edits = std::move(edits), operation, place = run.place,
            git = run.git_program, seams = run.seams](std::shared_ptr<commands::RunDeadlineClock> deadline)
               -> asio::awaitable<commands::CommandResult> {
        co_return co_await review_approved_edits(
            ApprovedEditsReview{context->grants, folder, edits, operation, *deadline, place, git, seams});
      });
  if (!answer) co_return co_await git_tool_fail_step(host, *step, commands::runner_failure_message(answer.error()));

  // Here the exit code alone decides, and a non-zero one is reported as issues found in the edits.
  const bool passed = answer->exit_code == 0;
  co_return co_await git_tool_finish(
      host, *step, git_tool_evidence(folder, command, *answer, git_tool_elapsed_ms(clock, start)), passed,
      passed ? "Approved edits reviewed in a copied workspace" : "Issues found in the copied approved edits",
      [&](const core::work::WorkCommandEvidenceV1& kept) {
        // The number counts files after merging: three approved changes to one file are reported
        // as 1.
        return "\nReview of " + std::to_string(count) + " approved file edits in a copied workspace (" + name +
               "). This is not original repository status or history.\n" +
               (kept.text.empty() ? std::string("No findings.\n") : kept.text);
      });
}

}  // namespace nomvel::app::work_computer
