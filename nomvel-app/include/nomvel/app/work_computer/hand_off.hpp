#pragma once
// Handing a larger coding job to a coding agent installed on the machine: the agent's command line (the task handed
// on its standard input, quoted so that no character of it can end the quoted text), the agent's last summary read
// from its JSON event lines, the files Git lists as changed below the working folder, their record as approved
// changes of the part, and the one report the model gets.
//
// No agent is ever detected on this system, so nothing offers or reaches the hand-off yet.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/work_computer/command_tool.hpp"
#include "nomvel/app/work_computer/context.hpp"

namespace nomvel::app::work_computer {

enum class CodingAgent : std::uint8_t { Codex = 0, Claude = 1 };

inline constexpr std::size_t kAgentSummaryChars = 1'500;
inline constexpr std::size_t kAgentChangedPathsMax = 64;
inline constexpr std::size_t kAgentFileBytesMax = 524'288;
inline constexpr std::uint32_t kHandOffTimeoutSeconds = 600;

std::string_view coding_agent_name(CodingAgent agent);          // "codex", "claude"
std::string_view coding_agent_display_name(CodingAgent agent);  // "Codex", "Claude Code"

// The task in single quotes for the shell, every quote character the shell takes as one (U+0027 and U+2018 to
// U+201B) doubled.
std::string quote_agent_task(std::string_view task);

// The program is the agent's bare name with the extension of the path the tool registry found, lower-cased ("exe"
// when none was found or it has none); the quoted task is piped to it.
std::string coding_agent_command_line(CodingAgent agent, std::string_view task,
                                      const std::optional<std::string>& found_program);

// The last non-blank summary event of the agent's output, cut to 1,500 characters with "…"; lines that are no JSON
// (those cut where the capture joined its head to its tail) are skipped.
std::optional<std::string> read_agent_summary(CodingAgent agent, std::string_view output);

struct AgentChangedFile {
  std::string path;  // relative to the working folder
  std::string before;
  std::string after;
  friend bool operator==(const AgentChangedFile&, const AgentChangedFile&) = default;
};

// The folder before the agent starts: whether it lies in a Git work tree, and the text of each file that differed
// from HEAD then (none for one that could not be read as granted text), so that such a file is compared with what
// it was at the hand-off rather than with HEAD.
struct HandOffSnapshot {
  bool in_work_tree = false;
  std::map<std::string, std::optional<std::string>> texts_before;  // relative to the folder
};

// Blocking. Git is read in process: no Git program, hook, file-system monitor or filter driver of the repository runs.
HandOffSnapshot take_hand_off_snapshot(std::string_view folder);

// Blocking. The files Git lists as changed below the folder (status read in process), at most 64, in status order,
// each compared with its earlier version by `compare_with_head`: the snapshot's text, else HEAD's as "git show"
// gives it (which reads a blob and runs no hook, monitor or filter), else empty; after is empty for a file that is
// gone. A file read back as unchanged is dropped, and one the granted-file read refuses (a link, a protected name,
// credential content, too large) is left out.
std::vector<AgentChangedFile> list_agent_changes(const HandOffSnapshot& snapshot, std::string_view folder);

struct AgentFileLines {
  std::size_t added = 0;
  std::size_t removed = 0;
};

// Each file becomes an approved change at its path below the working folder, and its read record goes (the model
// reads it again before changing it). Nothing is recorded when either lock is poisoned.
void record_agent_changes(ComputerToolContext& context, const std::vector<AgentChangedFile>& files);

// The added and removed lines of a change, as the part's diffs count them.
using AgentLineCount = std::function<AgentFileLines(const std::string& before, const std::string& after)>;
// The added and removed lines of the change's line diff, as its diff object counts them.
AgentFileLines count_agent_lines(const std::string& before, const std::string& after);

struct HandOffServices {
  asio::any_io_executor blocking;  // the Git reads and file reads
  std::chrono::milliseconds deadline{std::chrono::seconds(30)};  // for each of them
  ShellCommandRun run;  // empty: this system's missing runner
  std::optional<std::string> found_program;  // as the tool registry found the agent
  AgentLineCount count_lines = &count_agent_lines;
};

// The agent's command line run through the command tool in the working folder for at most 600 s, so that its
// checks, the person's approval and its stops apply unchanged; whatever it refuses is the answer. Then the changed
// files are recorded and the report is the answer.
asio::awaitable<ToolCallResult> delegate_to_coding_agent(std::shared_ptr<ComputerToolContext> context,
                                                         std::shared_ptr<ComputerToolHost> host, CodingAgent agent,
                                                         std::string task, HandOffServices services);

// "{agent} said: {summary}" (or "{agent} finished without a summary."), then the changed files with their line
// counts and the review advice, or "No files changed.".
std::string hand_off_report(CodingAgent agent, const std::optional<std::string>& summary,
                            const std::vector<std::pair<std::string, AgentFileLines>>& changed);

}  // namespace nomvel::app::work_computer
