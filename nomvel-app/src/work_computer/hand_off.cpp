/*
 * Hands a coding task to an outside coding agent and reports what it did. The state of the Git
 * work tree is captured first, the agent then runs as a shell command, and the tree is listed
 * again to find the files that changed. Those changes are added to the approved changes in the
 * shared tool context, and the agent's last message is picked out of its JSON output for the
 * report. The snapshot must come before the run, since it holds the earlier text of files that
 * already had uncommitted changes. File and repository work runs on a blocking pool.
 */
#include "nomvel/app/work_computer/hand_off.hpp"

#include <fmt/format.h>
#include <git2.h>
#include <sys/stat.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "nomvel/app/work_computer/diffs.hpp"
#include "nomvel/app/work_computer/dispatch.hpp"
#include "nomvel/app/work_files/grants.hpp"
#include "nomvel/app/work_files/native_access.hpp"
#include "nomvel/app/work_files/reading.hpp"
#include "nomvel/app/work_lead/lead_helpers.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::app::work_computer {
namespace {

using json = nlohmann::json;

// U+2018 to U+201B in UTF-8: E2 80 98 to E2 80 9B.
bool hand_off_is_curly_quote(std::string_view text, std::size_t at) {
  // The length test comes first, so the two reads after it stay inside the text. The last byte is
  // compared as unsigned because char may be signed, and 0x98 would then read as a negative
  // number.
  return at + 2 < text.size() && text[at] == '\xE2' && text[at + 1] == '\x80' &&
         static_cast<unsigned char>(text[at + 2]) >= 0x98 && static_cast<unsigned char>(text[at + 2]) <= 0x9B;
}

// Gives the message text of one event, or nothing when the event is of another kind or shape. For
// Codex, {"type":"item.completed","item":{"type":"agent_message","text":" Done "}} gives "Done";
// for Claude the text is the "result" field of an event of type "result".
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
  // A null pointer covers both an event of no interest and one lacking its text field. The string
  // check must precede get_ref, which throws on another type.
  if (text == nullptr || !text->is_string()) return std::nullopt;
  const std::string_view trimmed = core::utf8::trim_white_space(text->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Repository-relative paths to paths relative to the folder at `prefix`, at most 64.
std::vector<std::string> hand_off_paths_below(const std::vector<std::string>& paths, std::string_view prefix) {
  std::vector<std::string> below;
  for (std::string_view path : paths) {
    // The limit counts paths that were kept, so paths outside the folder do not use it up.
    if (below.size() == kAgentChangedPathsMax) break;
    // The prefix ends in a slash: "sub/dir/" turns "sub/dir/a.cpp" into "a.cpp" and passes over
    // "sub/dir2/a.cpp". An empty prefix lets every path through unchanged.
    if (!path.starts_with(prefix)) continue;
    path.remove_prefix(prefix.size());
    if (!path.empty()) below.emplace_back(path);
  }
  return below;
}

// One deleter for both libgit2 handles, so each early return below frees what was opened.
struct HandOffGitFree {
  void operator()(git_repository* repository) const { git_repository_free(repository); }
  void operator()(git_status_list* list) const { git_status_list_free(list); }
};
using HandOffRepository = std::unique_ptr<git_repository, HandOffGitFree>;

// The repository holding the folder with the folder's place in it ("sub/dir/", empty at the top); none outside a
// work tree.
std::optional<std::pair<HandOffRepository, std::string>> hand_off_open(std::string_view folder) {
  static std::once_flag started;
  // libgit2 has to be initialised before its other functions are called; the flag makes this
  // happen once even when several threads arrive together.
  std::call_once(started, [] { git_libgit2_init(); });
  const std::optional<std::string> canonical = work_files::canonical_path(std::string(folder));
  if (!canonical) return std::nullopt;
  git_repository* opened = nullptr;
  // With no flags set, libgit2 also searches the parent folders, so a folder deep inside a
  // repository finds it.
  if (git_repository_open_ext(&opened, canonical->c_str(), 0, nullptr) != 0) return std::nullopt;
  HandOffRepository repository(opened);
  const char* workdir = git_repository_workdir(repository.get());
  // A bare repository has no working directory and counts as no work tree.
  if (workdir == nullptr) return std::nullopt;
  const std::optional<std::string> top = work_files::canonical_path(workdir);
  // Both paths are canonical, so a symlink in either spelling does not spoil the comparison. The
  // check also makes the substr below valid, since the folder's path is then at least as long as
  // the top's.
  if (!top || !work_files::path_starts_with_ordinal(*top, *canonical)) return std::nullopt;
  // With top "/r" and folder "/r/sub/dir" the remainder is "/sub/dir", which becomes "sub/dir/".
  // When the folder is the top itself, the remainder and the prefix are empty.
  std::string prefix = canonical->substr(top->size());
  while (prefix.starts_with('/')) prefix.erase(0, 1);
  if (!prefix.empty()) prefix.push_back('/');
  return std::pair{std::move(repository), std::move(prefix)};
}

// As `git status --porcelain=v1 -uall` lists them: untracked files one by one, a rename by its new path.
std::optional<std::vector<std::string>> hand_off_status(git_repository* repository) {
  git_status_options options;
  if (git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION) != 0) return std::nullopt;
  options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  // Renames are detected between HEAD and the index; a file moved without staging appears instead
  // as a deletion and an untracked file.
  options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS |
                  GIT_STATUS_OPT_RENAMES_HEAD_TO_INDEX | GIT_STATUS_OPT_SORT_CASE_SENSITIVELY;
  git_status_list* listed = nullptr;
  if (git_status_list_new(&listed, repository, &options) != 0) return std::nullopt;
  // Takes ownership at once, so the list is freed on every way out. The entries read in the loop
  // belong to it, which is why their paths are copied into strings.
  const std::unique_ptr<git_status_list, HandOffGitFree> list(listed);
  std::vector<std::string> paths;
  const std::size_t count = git_status_list_entrycount(list.get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_status_entry* entry = git_status_byindex(list.get(), i);
    if (entry == nullptr || entry->status == GIT_STATUS_CURRENT || (entry->status & GIT_STATUS_IGNORED) != 0) continue;
    // A file with both staged and unstaged changes has two deltas; the working-tree one wins
    // because it describes the file as it is on disk.
    const git_diff_delta* delta = entry->index_to_workdir != nullptr ? entry->index_to_workdir : entry->head_to_index;
    if (delta == nullptr || delta->new_file.path == nullptr) continue;
    paths.emplace_back(delta->new_file.path);
  }
  return paths;
}

// The granted text of the file now: empty when it is gone, none when the granted read refuses it.
std::optional<std::string> hand_off_current_text(const std::string& path) {
  struct stat info {};
  // lstat looks at the entry itself, so a link with a missing target does not count as gone.
  // Errors other than ENOENT fall through to the granted read, which decides.
  if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return std::string();
  auto read = work_files::digest_granted_file(path, kAgentFileBytesMax);
  if (!read || !read->text) return std::nullopt;
  return std::move(*read->text);
}

// The blocking task's answer, or the empty answer when it failed or outlived its deadline (it then finishes on the
// pool with everything it needs in its own hands).
template <class T, class Task>
asio::awaitable<T> hand_off_on_pool(asio::any_io_executor pool, std::chrono::milliseconds deadline, Task task) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor);
  limit.expires_after(deadline);
  try {
    auto first = co_await (asio::co_spawn(pool, [task = std::move(task)]() -> asio::awaitable<T> { co_return task(); },
                                          asio::use_awaitable) ||
                           limit.async_wait(asio::use_awaitable));
    // Index 0 is the task's result and index 1 the timer's.
    if (first.index() == 0) co_return std::move(std::get<0>(first));
  } catch (const std::exception&) {
  }
  co_return T{};
}

}  // namespace

// Keeps the current text of files that are already changed or untracked, because HEAD cannot tell
// what they held just before the agent ran. A refused file still gets an entry, with no text.
HandOffSnapshot take_hand_off_snapshot(std::string_view folder) {
  HandOffSnapshot snapshot;
  auto opened = hand_off_open(folder);
  if (!opened) return snapshot;
  const auto status = hand_off_status(opened->first.get());
  if (!status) return snapshot;
  // Set only once the status could be read; list_agent_changes relies on it and returns nothing
  // for a snapshot without it, rather than blaming the agent for older changes.
  snapshot.in_work_tree = true;
  for (const std::string& path : hand_off_paths_below(*status, opened->second)) {
    snapshot.texts_before[path] = hand_off_current_text(work_files::join_path(folder, path));
  }
  return snapshot;
}

// Reads the status afresh and needs the same folder the snapshot was taken from, since the
// snapshot's keys are relative to it. A failure to open the repository or read its status gives an
// empty list, the same as no changes.
std::vector<AgentChangedFile> list_agent_changes(const HandOffSnapshot& snapshot, std::string_view folder) {
  std::vector<AgentChangedFile> changed;
  if (!snapshot.in_work_tree) return changed;
  auto opened = hand_off_open(folder);
  if (!opened) return changed;
  const auto status = hand_off_status(opened->first.get());
  if (!status) return changed;
  work_lead::SystemGit git;
  for (std::string& path : hand_off_paths_below(*status, opened->second)) {
    // The granted read screens what the model may see (links, protected names, credential content, size); what it
    // refuses is left out, and the comparison with the snapshot or HEAD reads only what it let through.
    if (!hand_off_current_text(work_files::join_path(folder, path))) continue;
    auto compared = work_lead::compare_with_head(folder, snapshot.texts_before, path, git);
    if (!compared) continue;
    // The path is moved last, after the read and the comparison have used it. The current text is
    // made valid UTF-8 here.
    changed.push_back({std::move(path), std::move(compared->earlier), core::utf8::to_valid_lossy(compared->current)});
  }
  return changed;
}

std::string_view coding_agent_name(CodingAgent agent) { return agent == CodingAgent::Codex ? "codex" : "claude"; }

std::string_view coding_agent_display_name(CodingAgent agent) {
  return agent == CodingAgent::Codex ? "Codex" : "Claude Code";
}

// Wraps the task in single quotes and doubles each single quote inside, straight or curly: don't
// becomes 'don''t', and an empty task becomes ''.
std::string quote_agent_task(std::string_view task) {
  std::string quoted = "'";
  for (std::size_t i = 0; i < task.size();) {
    if (task[i] == '\'') {
      quoted.append("''");
      ++i;
    } else if (hand_off_is_curly_quote(task, i)) {
      // The three bytes are doubled as one character; repeating them one by one would break the
      // UTF-8.
      quoted.append(task.substr(i, 3)).append(task.substr(i, 3));
      i += 3;
    } else {
      quoted.push_back(task[i++]);
    }
  }
  quoted.push_back('\'');
  return quoted;
}

// Takes only the extension from the found program, lower-cased: "C:\tools\codex.CMD" gives
// "codex.cmd", without the directory. With no program found, or a name without an extension, it is
// "exe".
std::string coding_agent_command_line(CodingAgent agent, std::string_view task,
                                      const std::optional<std::string>& found_program) {
  std::string extension = "exe";
  if (found_program) {
    const std::string_view path = *found_program;
    const auto name_at = path.find_last_of("/\\");
    const std::string_view name = name_at == std::string_view::npos ? path : path.substr(name_at + 1);
    const auto dot = name.rfind('.');
    // A name ending in a dot has nothing after it and keeps the default.
    if (dot != std::string_view::npos && dot + 1 < name.size()) {
      extension = core::utf8::ascii_lower(name.substr(dot + 1));
    }
  }
  const std::string program = fmt::format("{}.{}", coding_agent_name(agent), extension);
  const std::string quoted = quote_agent_task(task);
  // The quoted task stands before the pipe, so it reaches the agent on standard input and not as
  // an argument. The JSON output flags go with read_agent_summary, which expects one JSON event
  // per line; change them together.
  if (agent == CodingAgent::Codex) {
    return fmt::format("{} | {} exec --json --sandbox workspace-write --skip-git-repo-check --ephemeral "
                       "--color never -",
                       quoted, program);
  }
  return fmt::format("{} | {} -p --output-format stream-json --verbose --permission-mode acceptEdits "
                     "--no-session-persistence --disallowedTools Bash WebFetch WebSearch",
                     quoted, program);
}

// The last message wins, so progress messages are replaced by the closing one. Lines that are not
// events are passed over, because command output may mix other text with the JSON.
std::optional<std::string> read_agent_summary(CodingAgent agent, std::string_view output) {
  std::optional<std::string> last;
  for (const std::string_view line : work_files::text_lines(output)) {
    const std::string_view trimmed = core::utf8::trim_white_space(line);
    if (trimmed.empty() || trimmed.front() != '{') continue;
    // Parsing is told not to throw, so a cut or malformed line is discarded and the loop goes on.
    const json event = json::parse(trimmed, nullptr, false);
    if (event.is_discarded()) continue;
    if (auto candidate = hand_off_candidate(agent, event)) last = std::move(candidate);
  }
  if (!last) return std::nullopt;
  // The limit is in characters, not bytes, so the cut does not split one. Equal sizes mean nothing
  // was cut, and no ellipsis is added.
  const std::string_view kept = core::utf8::first_chars(*last, kAgentSummaryChars);
  if (kept.size() == last->size()) return last;
  return std::string(kept) + "…";
}

void record_agent_changes(ComputerToolContext& context, const std::vector<AgentChangedFile>& files) {
  (void)context.approved_changes.with([&](std::vector<ApprovedFileChange>& changes) {
    (void)context.read_records.with([&](std::map<std::string, std::string>& records) {
      for (const AgentChangedFile& file : files) {
        const std::string path = work_files::join_path(context.working_folder, file.path);
        // The record kept for this path predates the agent's change, so it is dropped and does not
        // stand for the new text.
        records.erase(path);
        // The after text goes before the before text. These entries join the list
        // run_review_changes_tool reads, so a review covers the agent's edits too.
        changes.push_back({path, file.after, file.before});
      }
    });
  });
}

AgentFileLines count_agent_lines(const std::string& before, const std::string& after) {
  const TextDiffHunks diff = diff_text_hunks(before, after);
  return {diff.added, diff.removed};
}

// Runs the whole hand-off in a fixed order: snapshot, command, list of changes, record, report.
asio::awaitable<ToolCallResult> delegate_to_coding_agent(std::shared_ptr<ComputerToolContext> context,
                                                         std::shared_ptr<ComputerToolHost> host, CodingAgent agent,
                                                         std::string task, HandOffServices services) {
  const std::string folder = context->working_folder;
  const HandOffSnapshot snapshot = co_await hand_off_on_pool<HandOffSnapshot>(
      services.blocking, services.deadline, [folder] { return take_hand_off_snapshot(folder); });

  json arguments = {{"command", coding_agent_command_line(agent, task, services.found_program)},
                    {"timeout", kHandOffTimeoutSeconds}};
  // The task is part of the command string, so this check covers it as well, and it happens before
  // anything is run.
  if (arguments_hold_private_key(arguments)) co_return work_lead::tool_error_result(kCredentialCallText);
  const ToolCallResult ran = co_await run_bash_tool(context, host, std::move(arguments), std::move(services.run));
  // An error is passed on as it is, before any changes are listed or recorded.
  if (ran.is_error) co_return ran;

  const std::vector<AgentChangedFile> changed = co_await hand_off_on_pool<std::vector<AgentChangedFile>>(
      services.blocking, services.deadline, [snapshot, folder] { return list_agent_changes(snapshot, folder); });
  record_agent_changes(*context, changed);

  // The agent's output is taken from the context, not from the tool's answer. When it cannot be
  // had, an empty string gives no summary and the report says so.
  const auto output = context->last_command_output.with([](const std::string& kept) { return kept; });
  const std::optional<std::string> summary = read_agent_summary(agent, output ? *output : std::string());
  std::vector<std::pair<std::string, AgentFileLines>> counted;
  for (const AgentChangedFile& file : changed) {
    counted.emplace_back(file.path, services.count_lines(file.before, file.after));
  }
  co_return work_lead::tool_text_result(hand_off_report(agent, summary, counted));
}

std::string hand_off_report(CodingAgent agent, const std::optional<std::string>& summary,
                            const std::vector<std::pair<std::string, AgentFileLines>>& changed) {
  std::string report = summary ? fmt::format("{} said: {}", coding_agent_display_name(agent), *summary)
                               : fmt::format("{} finished without a summary.", coding_agent_display_name(agent));
  if (changed.empty()) return report + "\nNo files changed.";
  report += "\nChanged:";
  for (const auto& [path, lines] : changed) {
    report += fmt::format("\n{} (+{} \u2212{})", path, lines.added, lines.removed);
  }
  return report + "\nReview with git diff, then run the tests.";
}

}  // namespace nomvel::app::work_computer
