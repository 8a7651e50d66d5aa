#include "nomvel/app/work_computer/hand_off.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

#include "nomvel/app/work_files/grants.hpp"
#include "nomvel/app/work_files/reading.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::app::work_computer {
namespace {

using json = nlohmann::json;

// U+2018 to U+201B in UTF-8: E2 80 98 to E2 80 9B.
bool hand_off_is_curly_quote(std::string_view text, std::size_t at) {
  return at + 2 < text.size() && text[at] == '\xE2' && text[at + 1] == '\x80' &&
         static_cast<unsigned char>(text[at + 2]) >= 0x98 && static_cast<unsigned char>(text[at + 2]) <= 0x9B;
}

std::optional<std::string> hand_off_candidate(CodingAgent agent, const json& event) {
  if (!event.is_object()) return std::nullopt;
  const auto type = event.find("type");
  if (type == event.end() || !type->is_string()) return std::nullopt;
  const json* text = nullptr;
  if (agent == CodingAgent::Codex && *type == "item.completed") {
    const auto item = event.find("item");
    if (item == event.end() || !item->is_object()) return std::nullopt;
    const auto item_type = item->find("type");
    if (item_type == item->end() || *item_type != "agent_message") return std::nullopt;
    const auto found = item->find("text");
    if (found != item->end()) text = &*found;
  } else if (agent == CodingAgent::Claude && *type == "result") {
    const auto found = event.find("result");
    if (found != event.end()) text = &*found;
  }
  if (text == nullptr || !text->is_string()) return std::nullopt;
  const std::string_view trimmed = core::utf8::trim_white_space(text->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::string_view coding_agent_name(CodingAgent agent) { return agent == CodingAgent::Codex ? "codex" : "claude"; }

std::string_view coding_agent_display_name(CodingAgent agent) {
  return agent == CodingAgent::Codex ? "Codex" : "Claude Code";
}

std::string quote_agent_task(std::string_view task) {
  std::string quoted = "'";
  for (std::size_t i = 0; i < task.size();) {
    if (task[i] == '\'') {
      quoted.append("''");
      ++i;
    } else if (hand_off_is_curly_quote(task, i)) {
      quoted.append(task.substr(i, 3)).append(task.substr(i, 3));
      i += 3;
    } else {
      quoted.push_back(task[i++]);
    }
  }
  quoted.push_back('\'');
  return quoted;
}

std::string coding_agent_command_line(CodingAgent agent, std::string_view task,
                                      const std::optional<std::string>& found_program) {
  std::string extension = "exe";
  if (found_program) {
    const std::string_view path = *found_program;
    const auto name_at = path.find_last_of("/\\");
    const std::string_view name = name_at == std::string_view::npos ? path : path.substr(name_at + 1);
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos && dot + 1 < name.size()) extension = core::utf8::ascii_lower(name.substr(dot + 1));
  }
  const std::string program = fmt::format("{}.{}", coding_agent_name(agent), extension);
  const std::string quoted = quote_agent_task(task);
  if (agent == CodingAgent::Codex) {
    return fmt::format("{} | {} exec --json --sandbox workspace-write --skip-git-repo-check --ephemeral --color never -",
                       quoted, program);
  }
  return fmt::format("{} | {} -p --output-format stream-json --verbose --permission-mode acceptEdits "
                     "--no-session-persistence --disallowedTools Bash WebFetch WebSearch",
                     quoted, program);
}

std::optional<std::string> read_agent_summary(CodingAgent agent, std::string_view output) {
  std::optional<std::string> last;
  for (const std::string_view line : work_files::text_lines(output)) {
    const std::string_view trimmed = core::utf8::trim_white_space(line);
    if (trimmed.empty() || trimmed.front() != '{') continue;
    const json event = json::parse(trimmed, nullptr, false);
    if (event.is_discarded()) continue;
    if (auto candidate = hand_off_candidate(agent, event)) last = std::move(candidate);
  }
  if (!last) return std::nullopt;
  const std::string_view kept = core::utf8::first_chars(*last, kAgentSummaryChars);
  if (kept.size() == last->size()) return last;
  return std::string(kept) + "…";
}

std::vector<std::string> agent_status_paths(std::string_view status, std::string_view prefix) {
  std::vector<std::string> paths;
  for (const std::string_view line : work_files::text_lines(status)) {
    if (paths.size() == kAgentChangedPathsMax) break;
    if (line.size() < 3) continue;
    std::string_view path = line.substr(3);
    if (const auto arrow = path.rfind(" -> "); arrow != std::string_view::npos) path = path.substr(arrow + 4);
    if (path.starts_with('"')) path.remove_prefix(1);
    if (path.ends_with('"')) path.remove_suffix(1);
    if (!path.starts_with(prefix)) continue;
    path.remove_prefix(prefix.size());
    if (!path.empty()) paths.emplace_back(path);
  }
  return paths;
}

void record_agent_changes(ComputerToolContext& context, const std::vector<AgentChangedFile>& files) {
  (void)context.approved_changes.with([&](std::vector<ApprovedFileChange>& changes) {
    (void)context.read_records.with([&](std::map<std::string, std::string>& records) {
      for (const AgentChangedFile& file : files) {
        const std::string path = work_files::join_path(context.working_folder, file.path);
        records.erase(path);
        changes.push_back({path, file.after, file.before});
      }
    });
  });
}

std::string hand_off_report(CodingAgent agent, const std::optional<std::string>& summary,
                            const std::vector<std::pair<std::string, AgentFileLines>>& changed) {
  std::string report = summary ? fmt::format("{} said: {}", coding_agent_display_name(agent), *summary)
                               : fmt::format("{} finished without a summary.", coding_agent_display_name(agent));
  if (changed.empty()) return report + "\nNo files changed.";
  report += "\nChanged:";
  for (const auto& [path, lines] : changed) report += fmt::format("\n{} (+{} \u2212{})", path, lines.added, lines.removed);
  return report + "\nReview with git diff, then run the tests.";
}

}  // namespace nomvel::app::work_computer
