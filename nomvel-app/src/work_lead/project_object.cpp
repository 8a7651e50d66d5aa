/*
 * Reads one granted folder and places it on the canvas as a project object with a name, summary,
 * stack, tree and scripts. ProjectToolProvider offers the tool and hands calls to
 * run_project_tool, which picks the folder, records the listing as a step, has the folder scanned,
 * builds and validates the object and then places it or revises the one already there. The step
 * must be settled before its source key is minted. The digest returned to the caller is written
 * from the same object that is placed.
 */
#include "nomvel/app/work_lead/project_object.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <utility>

#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "nomvel/app/work/canvas_placement.hpp"
#include "nomvel/app/work_files/grants.hpp"
#include "nomvel/app/work_files/reading.hpp"
#include "nomvel/app/work_lead/canvas_views.hpp"
#include "nomvel/app/work_lead/objects.hpp"
#include "nomvel/app/work_lead/project.hpp"
#include "nomvel/app/work_lead/project_stack.hpp"
#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/app/work_lead/run_status.hpp"
#include "nomvel/app/work_lead/seams/step_execution.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/canvas.hpp"
#include "nomvel/core/work/runtime.hpp"

namespace nomvel::app::work_lead {
namespace {

namespace u8 = ::nomvel::core::utf8;
namespace cw = ::nomvel::core::work;
namespace wf = ::nomvel::app::work_files;
namespace project_rt = ::nomvel::core::work::runtime;

constexpr std::array<std::string_view, 4> kProjectPlaceholders = {
    "A Tauri App", "A Tauri app", "Add your description here", "A new Flutter project."};
constexpr std::uint8_t kRunStatusProjectPlaced = 9;
// The snapshot of the read record: the folder and its children's children.
constexpr std::uint32_t kProjectSnapshotDepth = 2;

// Template text left in a manifest says nothing about the project, so build_project_object passes
// over it and tries the README next.
bool is_placeholder_description(std::string_view text) {
  const std::string_view trimmed = u8::trim_white_space(text);
  for (std::string_view placeholder : kProjectPlaceholders) {
    if (u8::ascii_iequals(trimmed, placeholder)) return true;
  }
  return false;
}

// Expects a trimmed line. Turns away lines that open like a heading, image, HTML tag, link, code
// or table, since README files often start with these; a line opening with inline code goes too.
// The empty test guards front().
bool is_prose_line(std::string_view line) {
  if (line.empty() || line.starts_with("---")) return false;
  return std::string_view("!#<[`|").find(line.front()) == std::string_view::npos;
}

// An item without a role does not match. The pointer refers into stack and is good only until that
// vector is changed or moved.
const cw::WorkProjectStackV1* first_of_role(const std::vector<cw::WorkProjectStackV1>& stack, std::string_view role) {
  for (const cw::WorkProjectStackV1& item : stack) {
    if (item.role == role) return &item;
  }
  return nullptr;
}

// Names the project from its stack when no text describes it. "Tauri" as shell and "React" as UI
// give "A Tauri desktop app with React"; UI counts only when no Framework is present. A stack with
// none of these roles falls through to the file count.
std::string project_headline(const std::vector<cw::WorkProjectStackV1>& stack, std::size_t file_count) {
  const auto* shell = first_of_role(stack, "Desktop shell");
  const auto* framework = first_of_role(stack, "Framework");
  if (!framework) framework = first_of_role(stack, "UI");
  const auto* language = first_of_role(stack, "Language");
  if (shell && framework) return fmt::format("A {} desktop app with {}", shell->name, framework->name);
  if (shell) return fmt::format("A {} desktop app", shell->name);
  if (framework) return fmt::format("A {} app", framework->name);
  if (language) return fmt::format("A {} project", language->name);
  return fmt::format("A folder of {} files", file_count);
}

std::string stack_item_text(const cw::WorkProjectStackV1& item) {
  if (item.version && item.role) return fmt::format("{} {} ({})", item.name, *item.version, *item.role);
  if (item.version) return fmt::format("{} {}", item.name, *item.version);
  if (item.role) return fmt::format("{} ({})", item.name, *item.role);
  return item.name;
}

// Zero is a value here: ahead 0 prints ", 0 ahead", while an absent count prints nothing. Branch
// "main" with 3 changed and 2 ahead gives "Git: main, 3 changed, 2 ahead".
std::string git_line(const std::optional<cw::WorkProjectGitV1>& git) {
  if (!git) return "Git state unavailable\n";
  std::string divergence;
  if (git->ahead && git->behind) {
    divergence = fmt::format(", {} ahead, {} behind", *git->ahead, *git->behind);
  } else if (git->ahead) {
    divergence = fmt::format(", {} ahead", *git->ahead);
  } else if (git->behind) {
    divergence = fmt::format(", {} behind", *git->behind);
  }
  return fmt::format("Git: {}, {} changed{}\n", git->branch.value_or("detached"), git->changed, divergence);
}

// The path the call names: trimmed, trailing "/" removed; none when nothing is left or no text is given.
std::optional<std::string> project_path_argument(const nlohmann::json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  const auto found = arguments.find("path");
  if (found == arguments.end() || !found->is_string()) return std::nullopt;
  std::string_view path = u8::trim_white_space(found->get_ref<const std::string&>());
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty()) return std::nullopt;
  return std::string(path);
}

// Settles the reading with its record; true when the store took it.
asio::awaitable<bool> settle_project_reading(std::shared_ptr<WorkRunHandle> run, WorkRunStep step,
                                             std::optional<project_rt::WorkFileRecordV1> file) {
  // Must come before step is moved into the request, or the stored note would miss the text.
  if (step.settle_text) step.note = step.settle_text;
  StepRequest request{run->execution, run->attempt, std::move(step), {}, std::move(file)};
  auto answer = co_await submit_run_step(*run->store, std::move(request));
  if (!answer) emit_run_event(*run, run_event::CommitRefused{"settle", refusal_code(answer.error())});
  co_return answer.has_value();
}

}  // namespace

// Joins up to three prose lines, drops backticks and "**", cuts after the first sentence and
// clips. A heading followed by "**Foo** reads files. It is fast." yields "Foo reads files.", which
// is returned if it meets the minimum length.
std::optional<std::string> first_sentence_excerpt(std::string_view text) {
  std::string joined;
  std::size_t prose = 0;
  for (std::size_t at = 0; at < text.size() && prose < 3;) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = u8::trim_white_space(line);
    at = end + 1;
    if (!is_prose_line(line)) continue;
    if (!joined.empty()) joined += ' ';
    joined += line;
    ++prose;
  }
  std::string plain;
  for (std::size_t i = 0; i < joined.size(); ++i) {
    if (joined[i] == '`') continue;
    if (joined[i] == '*' && i + 1 < joined.size() && joined[i + 1] == '*') {
      ++i;
      continue;
    }
    plain += joined[i];
  }
  // Lines were joined with a space, so a sentence that ends at a line break is found as well. The
  // period inside "v1.2" has no space after it and does not cut.
  if (const std::size_t stop = plain.find(". "); stop != std::string::npos) plain.resize(stop + 1);
  std::string clipped = clip_words(u8::trim_white_space(plain), kProjectSummaryChars);
  // A failed count is taken as 0 characters. Too short an excerpt gives none, so the caller moves
  // on to its next source.
  if (u8::count_chars(clipped).value_or(0) < kProjectExcerptMinChars) return std::nullopt;
  return clipped;
}

cw::WorkProjectData build_project_object(ProjectScan scan, std::string_view folder,
                                         std::optional<cw::WorkProjectGitV1> git) {
  cw::WorkProjectData project;
  const std::string name = scan.name ? *scan.name : folder_display_name(folder);
  project.name = clip_words(name, kProjectNameChars);
  // A first word that alone fills the limit would leave the project nameless, and its record could never be placed.
  if (project.name.empty()) project.name = clip_at_word(name, kProjectNameChars);
  std::optional<std::string> summary;
  if (scan.description && !is_placeholder_description(*scan.description)) {
    summary = first_sentence_excerpt(*scan.description);
  }
  if (!summary && scan.readme) summary = first_sentence_excerpt(*scan.readme);
  // The headline reads scan.stack, so this has to run before the stack is moved out below.
  project.summary = summary ? std::move(*summary) : project_headline(scan.stack, scan.file_count);
  project.root = std::string(folder);
  project.stack = std::move(scan.stack);
  project.tree = std::move(scan.tree);
  project.more = scan.more;
  project.scripts = std::move(scan.scripts);
  project.git = std::move(git);
  return project;
}

std::string describe_project_object(const cw::WorkArtifactDataV1& data, std::string_view source_key) {
  const auto* project = std::get_if<cw::WorkProjectData>(&data);
  if (!project) return {};
  std::string digest = fmt::format("[{}] {}: {}\n", source_key, project->name, project->summary);
  if (!project->stack.empty()) {
    std::vector<std::string> items;
    for (const auto& item : project->stack) items.push_back(stack_item_text(item));
    digest += fmt::format("Stack: {}\n", fmt::join(items, ", "));
  }
  std::vector<std::string> top;
  for (const auto& entry : project->tree) {
    // A slash in the path marks a nested entry: from folder "src", "src/main.cpp" and "README.md",
    // the digest shows "src/, README.md".
    if (entry.path.find('/') != std::string::npos) continue;
    top.push_back(entry.kind == cw::WorkProjectEntryKindV1::Folder ? entry.path + "/" : entry.path);
  }
  digest += fmt::format("Top level: {}\n", fmt::join(top, ", "));
  if (!project->scripts.empty()) {
    std::vector<std::string> scripts;
    for (const auto& script : project->scripts) scripts.push_back(fmt::format("{} ({})", script.name, script.command));
    digest += fmt::format("Scripts: {}\n", fmt::join(scripts, "; "));
  }
  digest += git_line(project->git);
  digest += kProjectDigestClosing;
  return digest;
}

asio::awaitable<std::optional<ProjectScan>> scan_project_on(asio::any_io_executor pool, std::string root) {
  // detect_project_stack runs on pool, so the awaiting coroutine does not hold its own thread
  // during the scan. as_tuple delivers an exception as failure, which becomes an empty result
  // instead of unwinding the tool call.
  auto [failure, scan] = co_await asio::co_spawn(
      pool, [root = std::move(root)]() -> asio::awaitable<ProjectScan> { co_return detect_project_stack(root); },
      asio::experimental::as_tuple(asio::use_awaitable));
  if (failure) co_return std::nullopt;
  co_return std::move(scan);
}

ToolSpec describe_project_tool_spec() {
  const nlohmann::json parameters = {
      {"type", "object"},
      {"properties",
       {{"path",
         {{"type", "string"}, {"description", "The folder's absolute path; the request's folder when omitted."}}}}},
      {"additionalProperties", false}};
  return tool_spec(
      "describe_project",
      "Reads a granted folder exactly and places it as a project object: what it is, its stack from the manifests, "
      "its structure and its scripts. Git state is currently unavailable while a confined runner is being "
      "qualified. Use it for what a folder or project is or holds; it is the result for such a request. Reading "
      "the same folder again updates the object in place. Returns a short digest with the source key.",
      parameters);
}

// Listing the tool depends on the caller kind and on at least one readable folder;
// run_project_tool looks at the grants for itself when a call arrives.
std::vector<ToolSpec> project_tool_specs(ToolCallerKind caller, WorkRunHandle& run) {
  if (caller != ToolCallerKind::Computer && caller != ToolCallerKind::Lead) return {};
  if (run_readable_folders(run).empty()) return {};
  std::vector<ToolSpec> specs;
  specs.push_back(describe_project_tool_spec());
  return specs;
}

// Failures before begin_tool_step leave no begun step behind. Once a step is begun, it is settled
// whether the listing fails or succeeds. Later failures, such as an empty scan or an invalid
// object, end the call while the reading stays recorded as succeeded, since the listing did take
// place.
asio::awaitable<ToolCallResult> run_project_tool(nlohmann::json arguments, std::shared_ptr<WorkRunHandle> run,
                                                 std::shared_ptr<seams::LeadStoreCalls> store,
                                                 std::shared_ptr<ProjectToolWork> work) {
  const RunFolderState folders = snapshot_folder_state(*run);
  std::optional<std::string> path = project_path_argument(arguments);
  // An explicit path wins, then the first folder chosen for this request, then the first from
  // earlier ones.
  if (!path && !folders.chosen.empty()) path = folders.chosen.front();
  if (!path && !folders.initial.empty()) path = folders.initial.front();
  if (!path) co_return tool_error_result(kProjectNoFolderText);
  const std::optional<seams::ScreenedFolders> screened = run_folder_grants(*run);
  if (!screened || screened->granted.empty()) co_return tool_error_result(kProjectNoFolderText);
  wf::WorkFolderGrants grants;
  grants.roots = screened->granted;
  auto resolved = wf::resolve_granted_path(grants, *path, false);
  if (!resolved) co_return tool_error_result(fmt::format("{}: {}", *path, wf::work_file_error_text(resolved.error())));
  if (!wf::is_reachable_work_path(*resolved)) co_return tool_error_result(fmt::format("{} is not a folder", *path));
  // From here the resolved path is the folder's identity: it is listed, scanned, stored as the
  // project's root and compared with placed objects. Messages keep the spelling held in path.
  const std::string root = std::move(*resolved);

  auto begun = co_await begin_tool_step(run, ToolStepCall{project_rt::step_kind::List{root, std::nullopt}});
  if (!begun) co_return tool_error_result(kProjectNotRecordedText);
  WorkRunStep step = std::move(*begun);
  auto snapshot = wf::list_granted_folder(grants, root, kProjectSnapshotDepth);
  if (!snapshot) {
    const std::string_view failure = wf::work_file_error_text(snapshot.error());
    step.status = project_rt::WorkStepStatus::Failed;
    step.settle_text = std::string(failure);
    // The result is ignored: the call fails either way, and settling is meant to keep the begun
    // step from staying open.
    co_await settle_project_reading(run, std::move(step), std::nullopt);
    co_return tool_error_result(fmt::format("{}: {}", *path, failure));
  }
  // One id joins the step's evidence and reads, the file record and the source key, so a citation
  // of the key leads back to this listing.
  const cw::ids::WorkArtifactId read_id = cw::ids::WorkArtifactId::generate_at(work_file_time_now(*run));
  step.status = project_rt::WorkStepStatus::Succeeded;
  step.settle_text = std::string(kProjectReadSettleText);
  step.evidence = read_id;
  step.reads.push_back(read_id);
  project_rt::WorkFileRecordV1 record{read_id, run->node, run->attempt, std::move(*snapshot)};
  // The key is minted after the store accepts the record, so the digest cannot cite a reading that
  // was refused.
  if (!(co_await settle_project_reading(run, std::move(step), std::move(record)))) {
    co_return tool_error_result(kProjectNotRecordedText);
  }
  const std::string key = mint_source_key(*run, read_id, 1, std::nullopt);

  std::optional<ProjectScan> scan = co_await work->scan_folder(root);
  if (!scan) co_return tool_error_result(kProjectReadFailedText);
  if (scan->tree.empty()) co_return tool_error_result(fmt::format("{} has no readable project entries", *path));
  cw::WorkArtifactDataV1 data = build_project_object(std::move(*scan), root, std::nullopt);
  if (auto checked = cw::validate_work_diagram(data, 1); !checked) {
    co_return tool_error_result(
        fmt::format("The project could not be described: {}", cw::render_work_field_fault(checked.error())));
  }
  // Written before data is moved into the placement; the name below is copied out for the same
  // reason.
  const std::string digest = describe_project_object(data, key);

  const auto requests = co_await work->read_work_requests();
  if (!requests) co_return tool_error_result(kProjectCanvasUnreadText);
  std::optional<cw::ids::WorkArtifactId> existing;
  // Looks for a current project object with the same root. Reading "/srv/www/site" a second time
  // finds the first object, sets revises and reports "Updated" where the first call reported
  // "Placed".
  for (const CanvasEntry& entry : collect_canvas_entries(*requests, run->execution)) {
    const auto* placed = std::get_if<cw::WorkProjectData>(&entry.object.data);
    if (!entry.current || !placed || placed->root != root) continue;
    existing = entry.object.id;
    break;
  }
  const std::string name = std::get<cw::WorkProjectData>(data).name;
  work::CanvasPlacement placement;
  placement.run = run;
  placement.revises = existing;
  placement.title = u8::clip_with_ellipsis(name, kProjectTitleBytes);
  placement.data = std::move(data);
  platform::Clock& clock = run->clock ? *run->clock : platform::real_clock();
  const auto placed = co_await work::place_canvas_object(std::move(placement), clock);
  if (!placed) co_return tool_error_result(kProjectNotPlacedText);
  // store may be null, in which case the object is placed but no status is set.
  if (store) store->set_run_status(kRunStatusProjectPlaced);
  co_return tool_text_result(
      fmt::format("{} project {}. {}", existing ? "Updated" : "Placed", placed->to_string(), digest));
}

std::vector<ToolSpec> ProjectToolProvider::tools(ToolCallerKind caller, WorkRunHandle& run) {
  return project_tool_specs(caller, run);
}

asio::awaitable<ToolCallResult> ProjectToolProvider::call(agentic::provider_transport::LeadToolCall call,
                                                          std::shared_ptr<WorkRunHandle> run) {
  if (call.name != "describe_project") co_return tool_error_result(fmt::format("{} is not a tool", call.name));
  co_return co_await run_project_tool(std::move(call.arguments), std::move(run), store_, work_);
}

}  // namespace nomvel::app::work_lead
