#include "nomvel/app/work_lead/local_tools.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <expected>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "nomvel/app/work_files/grants.hpp"
#include "nomvel/app/work_files/reading.hpp"
#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/app/work_lead/run_status.hpp"
#include "nomvel/core/credential_text.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/runtime.hpp"

namespace nomvel::app::work_lead {

namespace {

using nlohmann::json;
namespace local_rt = cw::runtime;
namespace local_kind = cw::runtime::step_kind;

json local_path_member() {
  return json{{"type", "string"}, {"description", "An absolute path inside a granted folder."}};
}

json local_bounded_integer(std::optional<int> minimum, std::optional<int> maximum) {
  json schema{{"type", "integer"}};
  if (minimum) schema["minimum"] = *minimum;
  if (maximum) schema["maximum"] = *maximum;
  return schema;
}

json local_object_schema(json properties, std::initializer_list<std::string_view> required) {
  json names = json::array();
  for (const std::string_view name : required) names.push_back(name);
  return json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(names)}};
}

bool is_read_only_local_tool(std::string_view name) {
  return name == "list" || name == "read_file" || name == "search_files";
}

// A read-only step as the model asked for it, or the text that tells it what to fix.
struct LocalReadRequest {
  local_rt::WorkStepKindV1 kind;
  std::string path;
};

std::optional<std::string> local_text_member(const json& arguments, std::string_view name) {
  const auto found = arguments.find(name);
  if (found == arguments.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Every text the step would record and echo back must be UTF-8: the store and the model's wire take nothing else.
std::optional<std::string> local_non_text_member(const json& arguments) {
  for (const char* name : {"path", "query", "glob"}) {
    const std::optional<std::string> text = local_text_member(arguments, name);
    if (text && !core::utf8::is_valid(*text)) return fmt::format("{} must be UTF-8 text", name);
  }
  return std::nullopt;
}

// Absent, or a whole number within the bounds; anything else is refused, never clamped into a different request.
std::expected<std::optional<std::uint32_t>, std::string> local_count_member(const json& arguments,
                                                                           std::string_view name,
                                                                           std::uint32_t minimum,
                                                                           std::uint32_t maximum) {
  const auto found = arguments.find(name);
  if (found == arguments.end() || found->is_null()) return std::optional<std::uint32_t>{};
  if (!found->is_number_integer()) return std::unexpected(fmt::format("{} must be a whole number", name));
  const auto value = found->get<std::int64_t>();
  if (value < minimum || value > maximum) {
    return std::unexpected(fmt::format("{} must be between {} and {}", name, minimum, maximum));
  }
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(value));
}

std::expected<LocalReadRequest, std::string> local_read_request(std::string_view name, const json& arguments) {
  if (!arguments.is_object()) return std::unexpected(fmt::format("{} needs an object of arguments", name));
  if (auto refused = local_non_text_member(arguments)) return std::unexpected(std::move(*refused));
  std::optional<std::string> path = local_text_member(arguments, "path");
  if (!path) return std::unexpected(fmt::format("{} needs path, an absolute path inside a granted folder", name));
  if (name == "list") {
    auto depth = local_count_member(arguments, "depth", 1, work_files::kListingDepthMax);
    if (!depth) return std::unexpected(std::move(depth).error());
    return LocalReadRequest{local_kind::List{*path, depth->transform([](std::uint32_t d) {
                                                return static_cast<std::uint8_t>(d);
                                              })},
                            *path};
  }
  if (name == "read_file") {
    auto offset = local_count_member(arguments, "offset", 1, std::numeric_limits<std::uint32_t>::max());
    if (!offset) return std::unexpected(std::move(offset).error());
    auto limit = local_count_member(arguments, "limit", 1, work_files::kReadLinesMax);
    if (!limit) return std::unexpected(std::move(limit).error());
    return LocalReadRequest{local_kind::ReadFile{*path, *offset, *limit}, *path};
  }
  std::optional<std::string> query = local_text_member(arguments, "query");
  const bool blank = !query || query->find_first_not_of(" \t\r\n") == std::string::npos;
  if (blank || query->size() > work_files::kSearchPatternBytes) {
    return std::unexpected(fmt::format("search_files needs query, a phrase of 1 to {} bytes",
                                       work_files::kSearchPatternBytes));
  }
  std::optional<std::string> glob = local_text_member(arguments, "glob");
  const auto regex = arguments.find("regex");
  std::optional<bool> regular;
  if (regex != arguments.end() && regex->is_boolean()) regular = regex->get<bool>();
  return LocalReadRequest{local_kind::SearchFiles{*path, *query, std::move(glob), regular}, *path};
}

// The file layer's answer for one read-only step; the three operations are bounded (16 KiB of text, 2,000 entries
// or lines, 200 ms of searching), so they run on the caller's thread.
std::expected<cw::WorkFileEvidenceV1, work_files::WorkFileError> local_read(const work_files::WorkFolderGrants& grants,
                                                                         const local_rt::WorkStepKindV1& kind) {
  if (const auto* list = std::get_if<local_kind::List>(&kind)) {
    return work_files::list_granted_folder(grants, list->path, list->depth.value_or(kLocalListDepthDefault));
  }
  if (const auto* read = std::get_if<local_kind::ReadFile>(&kind)) {
    return work_files::read_granted_lines(grants, read->path, read->offset.value_or(1),
                                          read->limit.value_or(kLocalReadLinesDefault));
  }
  const auto& search = std::get<local_kind::SearchFiles>(kind);
  std::optional<std::string_view> glob;
  if (search.glob) glob = *search.glob;
  return work_files::search_granted_files(grants, search.path, search.query, search.regex.value_or(false), glob);
}

// "{n} entries", "{n} bytes" or "{n} hits": the evidence's count is the listing's entries, the file's size or the
// search's matching lines.
std::string local_summary(const local_rt::WorkStepKindV1& kind, std::uint32_t count) {
  if (std::holds_alternative<local_kind::List>(kind)) return fmt::format("{} entries", count);
  if (std::holds_alternative<local_kind::ReadFile>(kind)) return fmt::format("{} bytes", count);
  return fmt::format("{} hits", count);
}

// Sends the step's settlement, with the disclosure when there is one; a refusal is told to the observer.
asio::awaitable<bool> settle_local_tool_step(std::shared_ptr<WorkRunHandle> run, WorkRunStep step,
                                             std::optional<local_rt::WorkFileRecordV1> file) {
  if (step.settle_text) step.note = step.settle_text;
  StepRequest request{run->execution, run->attempt, std::move(step), {}, std::move(file)};
  auto answer = co_await submit_run_step(*run->store, std::move(request));
  if (!answer) emit_run_event(*run, run_event::CommitRefused{"settle", refusal_code(answer.error())});
  co_return answer.has_value() && answer->objects_kept;
}

asio::awaitable<ToolCallResult> run_local_read(std::shared_ptr<WorkRunHandle> run, LocalReadRequest request,
                                               work_files::WorkFolderGrants grants) {
  WorkRunStep step =
      begin_run_step(*run, request.kind, local_rt::WorkStepStatus::Running, std::nullopt, work_file_time_now(*run));
  if (!(co_await store_step_begin(step, {}, run))) co_return tool_error_result(kLocalStepNotRecordedText);
  tally_run_usage(*run, StepUsage{0, 0, 1, false});

  auto evidence = local_read(grants, request.kind);
  if (!evidence) {
    const std::string_view failure = work_files::work_file_error_text(evidence.error());
    step.status = local_rt::WorkStepStatus::Failed;
    step.settle_text = std::string(failure);
    if (!(co_await settle_local_tool_step(run, std::move(step), std::nullopt))) {
      co_return tool_error_result(kLocalStepNotRecordedText);
    }
    // A refused path says no more than the layer's text: never whether something lies there.
    co_return tool_error_result(fmt::format("{}: {}", request.path, failure));
  }

  const cw::ids::WorkArtifactId read_id = cw::ids::WorkArtifactId::generate_at(work_file_time_now(*run));
  std::string text = evidence->text;
  if (evidence->kind == cw::WorkFileKindV1::Binary) text = fmt::format("Not a text file ({} bytes).", evidence->bytes);
  if (evidence->truncated) text += "\n(cut short)";
  step.status = local_rt::WorkStepStatus::Succeeded;
  step.settle_text = local_summary(request.kind, evidence->bytes);
  // The store keeps a disclosure only when its step names it.
  step.evidence = read_id;
  step.reads.push_back(read_id);
  local_rt::WorkFileRecordV1 record{read_id, run->node, run->attempt, std::move(*evidence)};
  if (!(co_await settle_local_tool_step(run, std::move(step), std::move(record)))) {
    co_return tool_error_result(kLocalStepNotRecordedText);
  }
  const std::string key = mint_source_key(*run, read_id, 1, std::nullopt);
  co_return tool_text_result(fmt::format("{}\n(source {})", text.empty() ? std::string("(empty)") : text, key));
}

}  // namespace

std::vector<ToolSpec> local_tool_catalog() {
  const json path = local_path_member();
  std::vector<ToolSpec> out;
  out.reserve(6);
  out.push_back(tool_spec("list", "Lists a folder tree, depth 1 to 3.",
                          local_object_schema({{"path", path}, {"depth", local_bounded_integer(1, 3)}}, {"path"})));
  out.push_back(tool_spec(
      "read_file", "Returns a line-numbered excerpt of a file.",
      local_object_schema({{"path", path},
                           {"offset", local_bounded_integer(1, std::nullopt)},
                           {"limit", local_bounded_integer(1, static_cast<int>(work_files::kReadLinesMax))}},
                          {"path"})));
  out.push_back(tool_spec("search_files", "Finds a phrase in files below a folder.",
                          local_object_schema({{"path", path},
                                               {"query", {{"type", "string"}}},
                                               {"glob", {{"type", "string"}}},
                                               {"regex", {{"type", "boolean"}}}},
                                              {"path", "query"})));
  out.push_back(tool_spec("write_file", "Proposes a whole file; the person approves it.",
                          local_object_schema({{"path", path}, {"content", {{"type", "string"}}}}, {"path", "content"})));
  out.push_back(tool_spec("edit_file", "Proposes replacing one exact passage that occurs once; the person approves it.",
                          local_object_schema({{"path", path}, {"old", {{"type", "string"}}}, {"new", {{"type", "string"}}}},
                                              {"path", "old", "new"})));
  out.push_back(tool_spec("run_command",
                          "Runs a command in a granted folder under the approval policy; returns its output.",
                          local_object_schema({{"cwd", path},
                                               {"command", {{"type", "string"}}},
                                               {"timeout_secs", local_bounded_integer(1, 600)}},
                                              {"cwd", "command"})));
  return out;
}

std::vector<ToolSpec> LocalToolProvider::tools(ToolCallerKind caller, WorkRunHandle& run) {
  if (caller != ToolCallerKind::Lead && caller != ToolCallerKind::Computer) return {};
  const std::optional<seams::ScreenedFolders> grants = run_folder_grants(run);
  if (!grants || grants->granted.empty()) return {};
  std::vector<ToolSpec> out;
  for (ToolSpec& tool : local_tool_catalog()) {
    if (is_read_only_local_tool(tool.name)) out.push_back(std::move(tool));
  }
  return out;
}

asio::awaitable<ToolCallResult> LocalToolProvider::call(agentic::provider_transport::LeadToolCall call,
                                                        std::shared_ptr<WorkRunHandle> run) {
  // Every argument text is screened, before the grants: a key the model copied never reaches a step record.
  // A text that is not UTF-8 is screened with its bad bytes replaced rather than failing the screen.
  const std::string screened_text = call.arguments.dump(-1, ' ', false, json::error_handler_t::replace);
  if (core::contains_private_key_block(screened_text)) co_return tool_error_result(kLocalStepWithheldText);
  if (!is_read_only_local_tool(call.name)) co_return tool_error_result(fmt::format("{} is not a tool", call.name));
  const std::optional<seams::ScreenedFolders> screened = run_folder_grants(*run);
  if (!screened || screened->granted.empty()) co_return tool_error_result(kNoFolderGrantedText);
  const bool spent = run->with_core([](WorkRunCore& core) {
    return static_cast<std::uint64_t>(core.steps_used) + 2 > core.limits.operations;
  });
  if (spent) co_return tool_error_result(kStepBudgetUsedText);
  auto request = local_read_request(call.name, call.arguments);
  if (!request) co_return tool_error_result(request.error());
  work_files::WorkFolderGrants grants;
  grants.roots = screened->granted;
  co_return co_await run_local_read(std::move(run), std::move(*request), std::move(grants));
}

}  // namespace nomvel::app::work_lead
