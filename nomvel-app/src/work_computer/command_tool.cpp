/*
 * Runs one shell command for the model as a recorded step, with approval where the policy asks for
 * it. run_bash_tool checks the arguments, finds the granted root, has the command classified,
 * begins the step, waits for an answer if one is needed, and only then calls the supplied runner.
 * The resulting record is summarised for the model, kept in the context for later tools and
 * attached to the finished step. Two further functions serve a runner: one turns captured output
 * into that record, the other builds the callable that starts the confined shell. Once a step has
 * begun, each way out that has an answer or a result to record finishes it before replying.
 */
#include "nomvel/app/work_computer/command_tool.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "nomvel/app/work_commands/container.hpp"
#include "nomvel/app/work_commands/policy.hpp"
#include "nomvel/app/work_computer/command_run.hpp"
#include "nomvel/app/work_computer/catalogue.hpp"
#include "nomvel/app/work_computer/dispatch.hpp"
#include "nomvel/app/work_files/reading.hpp"
#include "nomvel/core/routines.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/check.hpp"

namespace nomvel::app::work_computer {
namespace {

using json = nlohmann::json;
using core::work::WorkCommandApprovalScopeV1;
using core::work::WorkCommandClassV1;
using core::work::runtime::WorkStepStatus;
using work_lead::tool_error_result;
using work_lead::tool_text_result;
namespace step_kind = core::work::runtime::step_kind;

// Follows symbolic links, and a path that cannot be examined counts as not being a folder.
bool command_is_folder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Each call to next moves pos on, which is why the loop has no increment. Bytes that do not
// decode, line feeds and other control characters fail the test; a tab is the one control
// character let through.
bool command_is_one_line(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::optional<char32_t> c = core::utf8::next(text, pos);
    if (!c || (core::utf8::is_control(*c) && *c != U'\t')) return false;
  }
  return true;
}

// The step ends without a record; its note is the reason, cut as every step note is.
asio::awaitable<bool> command_finish_without_record(ComputerToolHost& host, core::work::ids::WorkStepId step,
                                                    WorkStepStatus status, std::string_view note) {
  auto finished = co_await host.finish_tool_step(step, status, std::nullopt,
                                                 core::work::truncate_with_ellipsis(note, kStepNoteBytes));
  co_return finished.has_value();
}

// The output is replaced after each command, but the test summary only when this command produced
// one. Running a listing after the tests therefore leaves the earlier test summary available.
void command_keep_for_later_tools(ComputerToolContext& context, const ShellCommandRecord& record,
                                  const std::optional<TestSummary>& summary) {
  (void)context.last_command_output.with([&](std::string& kept) { kept = record.evidence.text; });
  if (summary) (void)context.last_test_summary.with([&](std::optional<TestSummary>& kept) { kept = summary; });
}

}  // namespace

// Seconds get one decimal below a minute; above it the remainder is cut to whole seconds. 850
// gives "850 ms", 1500 gives "1.5 s" and 125900 gives "2 m 5 s".
std::string format_duration(std::uint32_t milliseconds) {
  if (milliseconds < 1'000) return fmt::format("{} ms", milliseconds);
  if (milliseconds < 60'000) return fmt::format("{:.1f} s", static_cast<double>(milliseconds) / 1'000.0);
  return fmt::format("{} m {} s", milliseconds / 60'000, (milliseconds % 60'000) / 1'000);
}

// A value out of range is pulled to the nearest bound rather than refused, and a missing one takes
// the default.
std::uint32_t command_timeout_seconds(const json& arguments) {
  const std::optional<std::uint64_t> seconds = dispatch_optional_count(arguments, "timeout");
  if (!seconds) return kCommandTimeoutDefault;
  // Clamped while still 64 bits wide. Narrowing first would turn 4294967301 into 5, a short
  // timeout in place of the maximum.
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*seconds, kCommandTimeoutMin, kCommandTimeoutMax));
}

// Validity is checked before trimming, and the length limit is in bytes and applies to the trimmed
// text. Apart from a missing argument, each refusal gives the same rule text, so the model learns
// the whole rule at once.
std::expected<std::string, ToolCallResult> command_line_argument(const json& arguments) {
  auto text = dispatch_required_text(arguments, "command");
  if (!text) return std::unexpected(std::move(text.error()));
  if (!core::utf8::is_valid(*text)) return std::unexpected(tool_error_result(kCommandLineRuleText));
  const std::string_view trimmed = core::utf8::trim_white_space(*text);
  if (trimmed.empty() || trimmed.size() > kCommandBytesMax || !command_is_one_line(trimmed)) {
    return std::unexpected(tool_error_result(kCommandLineRuleText));
  }
  return std::string(trimmed);
}

// Picks the innermost granted root containing the folder: with /a and /a/b granted, /a/b/c belongs
// to /a/b. Depth is counted in components, not characters, and on a tie the earlier root stays.
// The choice matters because write approval and the confinement of the process are both tied to
// this root.
std::optional<std::string> command_root(const work_files::WorkFolderGrants& grants, std::string_view folder) {
  const std::string* deepest = nullptr;
  std::size_t deepest_components = 0;
  for (const std::string& root : grants.roots) {
    if (!work_files::path_starts_with_ordinal(root, folder)) continue;
    const std::size_t components = work_files::split_components(root).size();
    if (deepest == nullptr || components > deepest_components) {
      deepest = &root;
      deepest_components = components;
    }
  }
  if (deepest == nullptr) return std::nullopt;
  return *deepest;
}

// Composes the reply from a status line, then test counts, an excerpt of errors and a remark about
// kept output, each only when there is something to say. A failed command might start with "exit 1
// · 1.5 s".
std::string command_result_text(const ShellCommandRecord& record, const std::optional<TestSummary>& summary) {
  const core::work::WorkCommandEvidenceV1& evidence = record.evidence;
  // An exit status wins over a signal, and having neither is stated openly instead of being shown
  // as zero.
  std::string text = evidence.exit     ? fmt::format("exit {}", *evidence.exit)
                     : evidence.signal ? fmt::format("signal {}", *evidence.signal)
                                       : std::string("no exit status");
  text += fmt::format(" · {}", format_duration(evidence.elapsed_ms));
  // Only a note about stopping is repeated to the model, since the status line already tells
  // success from failure.
  if (record.note.size() >= 7 && record.note.starts_with("Stopped")) {
    text += fmt::format(" · {}", core::utf8::to_lower_full(record.note));
  }
  if (summary) text += fmt::format("\ntests: {}", test_summary_text(*summary));
  const std::string excerpt = error_excerpt(evidence.text);
  if (!excerpt.empty()) text.append("\n").append(excerpt);
  const std::size_t lines = work_files::text_lines(evidence.text).size();
  // The remark also appears for short output if the middle was cut, because the line count then
  // covers only the text that was kept.
  if (lines > kCommandLinesShown || evidence.truncated) {
    text += fmt::format("\n({} lines of output kept with the step{})", format_count_grouped(lines),
                        evidence.truncated ? "; the middle was cut" : "");
  }
  return text;
}

// Failures take precedence over passes: 3 failed and 10 passed gives "3 failed". Without a summary
// the record's own note is used.
std::string command_step_note(const ShellCommandRecord& record, const std::optional<TestSummary>& summary) {
  if (!summary) return record.note;
  return summary->failed != 0 ? fmt::format("{} failed", summary->failed)
                              : fmt::format("{} passed", summary->passed);
}

// The pointers and arguments are taken by value so that they live in the coroutine's frame across
// each suspension. Everything before begin_tool_step is refused without leaving a step behind.
asio::awaitable<ToolCallResult> run_bash_tool(std::shared_ptr<ComputerToolContext> context,
                                              std::shared_ptr<ComputerToolHost> host, json arguments,
                                              ShellCommandRun run) {
  auto command = command_line_argument(arguments);
  if (!command) co_return command.error();
  const std::string path =
      dispatch_path_argument(*context, dispatch_optional_text(arguments, "cwd").value_or("."));
  const std::uint32_t timeout = command_timeout_seconds(arguments);
  // The message shows the path as requested, and is used both for a path outside the grants and
  // for one that is not a folder, so the model cannot tell the two apart.
  const std::string not_a_folder =
      fmt::format("{} is not a folder inside the granted folders.", core::utf8::to_valid_lossy(path));
  auto resolved = work_files::resolve_granted_path(context->grants, path, false);
  if (!resolved || !command_is_folder(*resolved)) co_return tool_error_result(not_a_folder);
  const std::string folder = std::move(*resolved);
  const std::optional<std::string> root = command_root(context->grants, folder);
  if (!root) co_return tool_error_result(kCommandFolderNotGrantedText);

  // The policy sees the resolved folder, not the model's spelling, so its verdict concerns the
  // place where the command will really run.
  const work_commands::CommandDecision decision =
      work_commands::evaluate_command_policy(*command, folder, context->grants.roots);
  // None means that no question is put. An Ask command needs consent each time, while a Write
  // command asks for its root folder only if that has not been approved before; the host is
  // consulted for that class alone.
  WorkCommandApprovalScopeV1 scope = WorkCommandApprovalScopeV1::None;
  if (decision.class_ == WorkCommandClassV1::Ask) scope = WorkCommandApprovalScopeV1::Command;
  if (decision.class_ == WorkCommandClassV1::Write && !co_await host->folder_writes_approved(*root)) {
    scope = WorkCommandApprovalScopeV1::Folder;
  }

  // The verdict, its reason and the scope are stored with the step before any waiting, so what is
  // being decided is on record when the question is open.
  PendingChangeRecord pending;
  pending.policy = core::work::WorkCommandPolicyV1{decision.class_, decision.reason, scope, *root};
  auto step = co_await host->begin_tool_step(
      {step_kind::RunCommand{core::utf8::to_valid_lossy(folder), *command, timeout, std::nullopt}},
      std::move(pending));
  if (!step) co_return tool_error_result(kStepNotRecordedText);

  if (scope != WorkCommandApprovalScopeV1::None) {
    auto answer = co_await host->await_step_decision(*step);
    if (!answer) co_return tool_error_result(kStepNotRecordedText);
    // The outcome of finishing is ignored because the reply is the same either way. Declining
    // differs: there the model is told if the step could not be recorded.
    if (*answer == StepDecision::Stop) {
      (void)co_await command_finish_without_record(*host, *step, WorkStepStatus::Cancelled, kCommandStoppedNote);
      co_return tool_error_result(kCommandRunStoppedText);
    }
    if (*answer == StepDecision::Decline) {
      if (!co_await command_finish_without_record(*host, *step, WorkStepStatus::Failed, kCommandDeclinedNote)) {
        co_return tool_error_result(kStepNotRecordedText);
      }
      co_return tool_error_result(kCommandDeclinedText);
    }
  }

  // The answer may have come long after the question: the folder must still be the one the person saw.
  auto again = work_files::resolve_granted_path(context->grants, folder, false);
  // Resolving again catches a folder that was removed or now leads elsewhere, for instance through
  // a changed link. Components are compared rather than the raw strings, so only a different
  // location counts as a change.
  if (!again || work_files::split_components(*again) != work_files::split_components(folder)) {
    if (!co_await command_finish_without_record(*host, *step, WorkStepStatus::Failed, kCommandFolderChangedNote)) {
      co_return tool_error_result(kStepNotRecordedText);
    }
    co_return tool_error_result(kCommandFolderChangedText);
  }

  // Checked late on purpose of the record: a command that cannot run for lack of a runner still
  // leaves a failed step with the reason.
  if (!run) {
    if (!co_await command_finish_without_record(*host, *step, WorkStepStatus::Failed, kCommandsUnavailableText)) {
      co_return tool_error_result(kStepNotRecordedText);
    }
    co_return tool_error_result(kCommandsUnavailableText);
  }
  const bool writable = decision.class_ == WorkCommandClassV1::Write;  // approved by now, or asked and approved
  // An error from the runner means there is no record at all, so the step ends with the error as
  // its note. A command that ran and failed comes back as a record instead.
  auto ran = co_await run(*host, *step, {folder, *root, writable}, *command, timeout);
  if (!ran) {
    if (!co_await command_finish_without_record(*host, *step, WorkStepStatus::Failed, ran.error())) {
      co_return tool_error_result(kStepNotRecordedText);
    }
    co_return tool_error_result(fmt::format("{}.", ran.error()));
  }

  const ShellCommandRecord& record = *ran;
  const std::optional<TestSummary> summary = summarize_test_output(record.evidence.text);
  // Done before the step is finished, so later tools can see the output even if recording the step
  // then fails.
  command_keep_for_later_tools(*context, record, summary);
  std::string text = command_result_text(record, summary);
  // A non-zero exit marks the step as failed, yet the model still gets an ordinary text result
  // below, since the output is what it needs to go on.
  auto finished = co_await host->finish_tool_step(*step, record.succeeded ? WorkStepStatus::Succeeded
                                                                          : WorkStepStatus::Failed,
                                                  ToolStepOutcome(record.evidence),
                                                  core::work::truncate_with_ellipsis(
                                                      command_step_note(record, summary), kStepNoteBytes));
  if (!finished) co_return tool_error_result(kStepNotRecordedText);
  // The outer layer says whether the step was recorded, the inner one whether it was given a
  // source number; without a number the reply simply ends earlier.
  if (*finished) text += fmt::format("\n(source {})", **finished);
  co_return tool_text_result(text);
}

}  // namespace nomvel::app::work_computer

namespace nomvel::app::work_computer {

// The digest is taken from the recorder itself, while text, bytes and the truncation mark come
// from the collected output.
ShellCommandRecord command_run_record(std::string_view folder, std::string command,
                                      const work_commands::CommandOutputRecorder& capture,
                                      std::optional<std::uint32_t> exit, std::uint32_t elapsed_ms,
                                      std::optional<std::string> stop_note) {
  const core::work::WorkCommandOutputV1 kept = work_commands::collect_command_output(capture);
  ShellCommandRecord record;
  record.evidence.cwd = core::utf8::to_valid_lossy(folder);
  record.evidence.command = std::move(command);
  record.evidence.digest = core::hex_lower(capture.sha256());
  record.evidence.text = kept.text;
  record.evidence.bytes = kept.bytes;
  record.evidence.truncated = kept.truncated;
  // A status beyond the signed range wraps to a negative number: 4294967295 is stored as -1.
  if (exit) record.evidence.exit = static_cast<std::int32_t>(*exit);
  record.evidence.elapsed_ms = elapsed_ms;
  if (stop_note) {
    record.note = std::move(*stop_note);
  } else {
    // An absent exit status compares unequal to zero, so a process that ended without one counts
    // as failed. A stop note bypasses this test, so even an exit of 0 does not mark a stopped
    // command as succeeded.
    record.succeeded = exit == 0U;
    record.note = record.succeeded ? kCommandCompletedNote : kCommandFailedNote;
  }
  return record;
}

// The returned callable owns root and seams but holds registry by reference, so the registry must
// outlive it and each call to it. It can be called repeatedly, since each call builds a new
// request.
ShellCommandStart confined_shell_start(std::string root, bool writable, work_commands::CommandJobRegistry& registry,
                                       work_commands::SpawnSeams seams) {
  return [root = std::move(root), writable, &registry, seams = std::move(seams)](
             const std::string& folder,
             const std::string& command) -> std::expected<work_commands::SpawnedCommand, std::string_view> {
    auto profile = work_commands::create_command_app_container();
    if (!profile) return std::unexpected(work_commands::kSpawnNotStartedText);
    work_commands::SpawnRequest request;
    request.working_folder = folder;
    request.program = "/bin/sh";
    // The whole line is a single argument to the shell, which does the splitting, quoting and
    // piping itself.
    request.arguments = {"-c", command};
    // The settings suit a run with nobody at the terminal: Git must not prompt or open a pager,
    // either of which could hold the command until its timeout, and colour codes would clutter the
    // kept output.
    request.environment = {{"LANG", "C.UTF-8"}, {"PATH", "/usr/bin:/bin"}, {"NO_COLOR", "1"},
                           {"CI", "1"},         {"GIT_TERMINAL_PROMPT", "0"}, {"GIT_PAGER", "cat"}};
    std::vector<std::string> writable_folders;
    // Write access covers the whole granted root, not just the working folder, matching the scope
    // of the folder approval. Otherwise the list stays empty.
    if (writable) writable_folders.push_back(root);
    request.container = work_commands::ContainerCapabilities{profile->name, root, std::move(writable_folders)};
    return work_commands::spawn_confined_process(request, registry, seams);
  };
}

}  // namespace nomvel::app::work_computer
