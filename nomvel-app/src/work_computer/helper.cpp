/*
 * Serves the Computer helper: its instructions, its tool list, the dispatch of its tool calls and
 * the file diffs shown when a part ends. Calls from the same part of a run share one tool context,
 * which is made on first use and kept in a bounded list. That sharing lets the end of the work see
 * the changes the earlier tool calls left in the context. Without a granted folder that can be
 * opened there is no context: tool calls answer with an error and the end of work yields no diffs.
 */
#include "nomvel/app/work_computer/helper.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "nomvel/app/work_computer/catalogue.hpp"
#include "nomvel/app/work_computer/diffs.hpp"
#include "nomvel/app/work_lead/lead_helpers.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::app::work_computer {

using work_lead::seams::PartCall;

// The typographic apostrophe and the middle dot are part of the text.
const std::string_view kComputerHelperInstructions =
    "You are the Computer helper: a careful software engineer working in the folders the person granted. Paths are "
    "relative to the first granted folder unless absolute. Protected credential paths, symlinks and hard-linked "
    "files are out of reach; never request or reproduce credentials.\n"
    "- Explore before changing: glob and grep to find the code that matters, then read only the lines you need. "
    "Never read whole large files or list whole trees.\n"
    "- Keep changes minimal and in the project's existing style. Don't refactor, reformat or touch unrelated code, "
    "and don't add comments that narrate the change.\n"
    "- Change files with edit (an exact passage) or write (a new file). The person approves each change; if they "
    "decline one, don't propose it again unchanged.\n"
    "- Use move_file for an approved same-volume text-file move within granted folders, without overwrite; it "
    "preserves the original file and keeps a separate recovery copy in Trash. Use trash only for a text file you "
    "have read, with the person\u2019s approval. recoveries lists retained receipts in the current folders; "
    "restore_saved proposes an approved restoration without overwriting. These operations require qualified native "
    "recovery support.\n"
    "- Use git_changes for selected working-tree content changes against the current Git index on qualified "
    "systems. It excludes staged-versus-HEAD, untracked files, mode changes and Git filter transformations; never "
    "describe it as full repository status.\n"
    "- Use review_changes to inspect approved before/after edits or find whitespace errors in a protected copy on "
    "qualified systems. It does not inspect original Git history or run project tests.\n"
    "- Use python_tests only for selected stdlib unittest modules and explicitly supplied supporting text files on "
    "the qualified Apple Python 3.9 runtime. The copy is read-only: no dependencies, subprocesses or network. Report "
    "its actual completed summary and any resource or runtime refusal; never substitute it for pytest or a full "
    "project build.\n"
    "- Shell commands, other test classes, builds, arbitrary git/gh commands, unrestricted file moves, permanent "
    "deletion and coding-agent hand-offs are unavailable until their native confinement is supported; approval "
    "cannot enable them. When the request needs one, say so plainly and never claim a test passed or a command "
    "ran.\n"
    "- For what a project is or holds, call describe_project first; it places the project on your row. Read further "
    "only for what the goal asks beyond it.\n"
    "- Stay inside the folders your brief names for this request; a folder listed as also readable is not part of "
    "the goal unless it says so.\n"
    "- Your changes appear on the canvas as diffs by themselves; don't restate them in objects. finish: summary like "
    "\"2 files changed \u00b7 not run\"; digest: what changed and why, per file, and what could not be verified.";

// Finds the context for this run and part, or makes one from the run's grants. The error text is
// meant for the model, which gets it as the tool's answer.
std::expected<std::shared_ptr<ComputerToolContext>, std::string> ComputerHelper::computer_tool_context(
    const PartCall& call) {
  using Found = std::expected<std::shared_ptr<ComputerToolContext>, std::string>;
  // Lookup and creation share one `with` call, so the search and the insertion act on the same
  // list.
  auto found = contexts.with([&](std::vector<ComputerContextEntry>& entries) -> Found {
    for (const ComputerContextEntry& entry : entries) {
      if (entry.run_id == call.run && entry.part_id == call.part) return entry.context;
    }
    // Read once for a part: a run whose grants change later keeps the context made first until it is evicted.
    auto grants = call.port ? call.port->run_folder_grants() : std::nullopt;
    // No grants at all and grants with no roots are told apart: the first answer also tells the
    // model how to ask for a folder.
    if (!grants) {
      return std::unexpected(
          "No folder is granted in this run. Finish now with need allow_folder and the folder's path when the "
          "request names one.");
    }
    if (grants->roots.empty()) return std::unexpected("No folder is granted in this run.");
    // Copied out before the grants are moved into the session on the next line. The first root
    // becomes the folder the session opens.
    const std::string first = grants->roots.front();
    auto opened = open_computer_session(std::move(*grants), first);
    if (!opened) return std::unexpected("The granted folder is no longer there.");
    // Entries are added at the back, so the front one is the oldest made, not the least recently
    // used. A call still holding the evicted context keeps it alive through its shared pointer; a
    // later call for that part starts with a new context.
    if (entries.size() >= kComputerContextsKept) entries.erase(entries.begin());
    entries.push_back({call.run, call.part, *opened});
    return *opened;
  });
  // This covers the list itself being unavailable. Refusals from inside the lambda are in the
  // inner value and are returned below with their own text.
  if (!found) return std::unexpected("busy");
  return std::move(*found);
}

std::vector<agentic::provider_transport::LeadToolDefinition> ComputerHelper::list_tools(bool enabled) {
  // No coding agent is ever detected in this build, so no hand-off tool follows the catalogue.
  if (!enabled) return {};
  return computer_tool_catalogue();
}

// Resolves the context first, so a missing folder is reported ahead of any trouble with the tool
// itself. The host, change flow and pool are taken from the port anew for each call.
asio::awaitable<ToolCallResult> ComputerHelper::call_tool(PartCall call, std::string name, nlohmann::json arguments) {
  auto context = computer_tool_context(call);
  if (!context) co_return work_lead::tool_error_result(context.error());
  // Answered here so that the name does not reach the dispatcher, even though the tool list does
  // not offer it.
  if (name == "delegate") co_return work_lead::tool_error_result(kCommandsUnavailableText);
  ComputerToolServices services{call.port->computer_tool_host(call), call.port->file_change_flow(),
                                call.port->blocking_pool()};
  co_return co_await dispatch_computer_tool(std::move(*context), std::move(services), std::move(name),
                                            std::move(arguments));
}

// Turns the changes of a part into diffs for display, with notes drawn from the digest. The
// before, after and note maps are filled first because each diff is looked up in them by path.
asio::awaitable<std::vector<work_lead::ChangeEntry>> ComputerHelper::end_of_work(PartCall call, std::string digest) {
  auto context = computer_tool_context(call);
  if (!context) co_return std::vector<work_lead::ChangeEntry>{};
  const std::vector<PartFileChange> changes = list_part_changes(**context);
  PartChangeTexts texts;
  // A plain pointer: the local `context` owns the object and must outlive `texts`.
  texts.context = context->get();
  for (const PartFileChange& change : changes) {
    // A file without an earlier text counts as empty before, so its diff shows the whole content
    // as added.
    texts.before.emplace(change.path, change.before.value_or(std::string()));
    texts.after.emplace(change.path, change.after);
  }
  for (auto& [path, note] : digest_notes_for_changes(changes, digest)) {
    // Notes are keyed by the display path, unlike the two text maps above, which use the path of
    // the change. Mixing the two forms would lose the notes.
    texts.notes.emplace(tool_display_path(**context, path), std::move(note));
  }
  std::vector<work_lead::ChangeEntry> files;
  files.reserve(changes.size());
  for (const PartFileChange& change : changes) {
    // A change that yields no diff is left out, so the result can be shorter than the list of
    // changes.
    if (auto diff = changed_file_diff(texts, change.path)) files.push_back(std::move(*diff));
  }
  co_return files;
}

// One helper for the process, so its contexts outlast single calls and later calls can find them.
std::shared_ptr<ComputerHelper> computer_helper() {
  static const std::shared_ptr<ComputerHelper> helper = std::make_shared<ComputerHelper>();
  return helper;
}

// Matches the digest's remarks to the changed files and returns them by path.
std::map<std::string, std::string> digest_notes_for_changes(const std::vector<PartFileChange>& changes,
                                                            std::string_view digest) {
  std::vector<work_lead::ChangeEntry> entries;
  entries.reserve(changes.size());
  for (const PartFileChange& change : changes) {
    work_lead::ChangeEntry entry;
    // The path is the only field filled in, as the entries serve here just to name the files the
    // digest may speak of.
    entry.path = change.path;
    entries.push_back(std::move(entry));
  }
  work_lead::ChangeNotes notes;
  // The digest is made valid UTF-8 before it is searched for notes.
  work_lead::collect_change_notes(std::move(entries), core::utf8::to_valid_lossy(digest), notes);
  // Moves the collected notes into the returned map; `notes` is not used after this.
  return {std::make_move_iterator(notes.begin()), std::make_move_iterator(notes.end())};
}

}  // namespace nomvel::app::work_computer
