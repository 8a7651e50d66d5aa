#pragma once
// The `bash` tool: one command line of the model run in a granted folder. Its arguments are checked, the command
// policy classifies the line, the person is asked when the policy's scope needs it, the folder is checked again
// after the answer, and the call is one `run_command` step of the run. A run that ends with a record answers one
// compact text (exit status, duration, stop reason, test summary, an excerpt) and the step keeps the record.
//
// The run itself is handed in: this system has no runner that confines a model-written command, so without one the
// step fails at once with the dispatch's unavailable text.

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/app/work_computer/context.hpp"
#include "nomvel/core/work/local.hpp"

namespace nomvel::app::work_computer {

inline constexpr std::string_view kCommandLineRuleText =
    "`command` is one line of at most 4096 bytes; use PowerShell semicolons to join steps.";
inline constexpr std::string_view kCommandFolderNotGrantedText = "The folder is not granted.";
inline constexpr std::string_view kCommandRunStoppedText = "The run stopped.";
inline constexpr std::string_view kCommandDeclinedText =
    "The person declined this command. Don't run it again unchanged.";
inline constexpr std::string_view kCommandFolderChangedText = "The command folder changed.";
inline constexpr std::string_view kCommandFolderChangedNote = "The command folder changed";
inline constexpr std::string_view kCommandStoppedNote = "Stopped";
inline constexpr std::string_view kCommandDeclinedNote = "Declined";
inline constexpr std::size_t kCommandBytesMax = 4'096;
inline constexpr std::uint32_t kCommandTimeoutDefault = 120;
inline constexpr std::uint32_t kCommandTimeoutMin = 1;
inline constexpr std::uint32_t kCommandTimeoutMax = 600;
// Output up to this many lines is shown whole; longer or cut output says how much the step kept.
inline constexpr std::size_t kCommandLinesShown = 40;

// A finished run: the step's record, the run's note ("Completed", "Stopped after 120 s" ...) and its success.
struct ShellCommandRecord {
  core::work::WorkCommandEvidenceV1 evidence;
  std::string note;
  bool succeeded = false;
};

// Where a checked command runs: the canonical folder, the granted root holding it, and whether that root may be
// written (a write-class command the person approved there, in this call or earlier in the run).
struct ShellCommandPlace {
  std::string folder;
  std::string root;
  bool writable = false;
};

// Runs the checked command for at most `timeout` seconds, publishing its output to the step; a failure is a message
// the call answers followed by a full stop.
using ShellCommandRun = std::function<asio::awaitable<std::expected<ShellCommandRecord, std::string>>(
    ComputerToolHost& host, core::work::ids::WorkStepId step, ShellCommandPlace place, std::string command,
    std::uint32_t timeout)>;

// "999 ms", "1.0 s", "60.0 s", "1 m 0 s".
std::string format_duration(std::uint32_t milliseconds);

// The `timeout` argument as run: 120 when absent or no count, at least 1, at most 600.
std::uint32_t command_timeout_seconds(const nlohmann::json& arguments);

// The command as checked, recorded and run: trimmed, 1 to 4,096 bytes, no control character but tab.
std::expected<std::string, ToolCallResult> command_line_argument(const nlohmann::json& arguments);

// Of the granted roots holding the canonical folder, the one with the most components.
std::optional<std::string> command_root(const work_files::WorkFolderGrants& grants, std::string_view folder);

// The model's text of a run: the status line, the tests line, the excerpt and the kept-lines note; no source key.
std::string command_result_text(const ShellCommandRecord& record, const std::optional<TestSummary>& summary);
// "{failed} failed" or "{passed} passed" with a summary, the run's note without one.
std::string command_step_note(const ShellCommandRecord& record, const std::optional<TestSummary>& summary);

// Never fails as a whole; every refusal is an error result. An empty `run` stands for this system's missing runner.
asio::awaitable<ToolCallResult> run_bash_tool(std::shared_ptr<ComputerToolContext> context,
                                              std::shared_ptr<ComputerToolHost> host, nlohmann::json arguments,
                                              ShellCommandRun run = {});

}  // namespace nomvel::app::work_computer
