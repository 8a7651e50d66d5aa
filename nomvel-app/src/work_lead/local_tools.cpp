#include "nomvel/app/work_lead/local_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <expected>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "nomvel/app/work_files/changes.hpp"
#include "nomvel/app/work_files/grants.hpp"
#include "nomvel/app/work_files/native_access.hpp"
#include "nomvel/app/work_files/reading.hpp"
#include "nomvel/app/work_lead/hands_run.hpp"
#include "nomvel/app/work_lead/page_outcome_texts.hpp"
#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/app/work_lead/run_status.hpp"
#include "nomvel/core/credential_text.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/runtime.hpp"
#include "nomvel/core/work/step_facts.hpp"
#include "nomvel/core/work/steps_json.hpp"

namespace nomvel::app::work_lead {

namespace {

using nlohmann::json;
namespace local_rt = cw::runtime;
namespace local_kind = cw::runtime::step_kind;

// How one local step ended, for the model's tool road and for a part's hands alike.
struct LocalStepEnd {
  ToolCallResult result;
  // The store refused a read or a write of the step: the hands stop with its code.
  std::optional<std::uint8_t> store_failure = std::nullopt;
  // The step ended before the person was asked, with a text the model must read.
  bool noted = false;
  // A step record was begun.
  bool begun = false;
};

constexpr std::uint8_t kStoreUnreadCode = static_cast<std::uint8_t>(cw::WorkRefusal::Unavailable);
constexpr std::uint8_t kStepGoneCode = static_cast<std::uint8_t>(cw::WorkRefusal::NotFound);
// The run's activity while a folder is listed or a file read, and while files are searched.
constexpr std::uint8_t kRunStatusReading = 3;
constexpr std::uint8_t kRunStatusSearching = 2;

LocalStepEnd local_unrecorded(std::uint8_t code, bool begun = false) {
  return LocalStepEnd{tool_error_result(kLocalStepNotRecordedText), code, false, begun};
}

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

// The tools that need the person: a change waits for their decision, a command reads their folder approvals.
bool is_person_local_tool(std::string_view name) {
  return name == "write_file" || name == "edit_file" || name == "run_command";
}

// Never offered, but a model may still ask for them: they are refused as steps of their own.
bool is_unavailable_local_tool(std::string_view name) { return name == "move_file" || name == "delete_file"; }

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
  for (const char* name : {"path", "query", "glob", "content", "old", "new", "cwd", "command", "from", "to"}) {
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
// Nothing when stored, else the store's failure code.
asio::awaitable<std::optional<std::uint8_t>> settle_local_tool_step(std::shared_ptr<WorkRunHandle> run,
                                                                    WorkRunStep step,
                                                                    std::optional<local_rt::WorkFileRecordV1> file) {
  if (step.settle_text) step.note = step.settle_text;
  StepRequest request{run->execution, run->attempt, std::move(step), {}, std::move(file)};
  auto answer = co_await submit_run_step(*run->store, std::move(request));
  if (!answer) {
    const std::uint8_t code = refusal_code(answer.error());
    emit_run_event(*run, run_event::CommitRefused{"settle_file", code});
    co_return code;
  }
  if (!answer->objects_kept) co_return kStoreUnreadCode;
  co_return std::nullopt;
}

asio::awaitable<LocalStepEnd> run_local_read(std::shared_ptr<WorkRunHandle> run, seams::LeadStoreCalls* store,
                                             LocalReadRequest request, work_files::WorkFolderGrants grants) {
  auto begun = co_await begin_tool_step(run, ToolStepCall{request.kind});
  if (!begun) co_return local_unrecorded(begun.error());
  WorkRunStep step = std::move(*begun);
  tally_run_usage(*run, StepUsage{0, 0, 1, false});
  if (store != nullptr) {
    store->set_run_status(std::holds_alternative<local_kind::SearchFiles>(request.kind) ? kRunStatusSearching
                                                                                        : kRunStatusReading);
  }

  auto evidence = local_read(grants, request.kind);
  if (!evidence) {
    const std::string_view failure = work_files::work_file_error_text(evidence.error());
    step.status = local_rt::WorkStepStatus::Failed;
    step.settle_text = std::string(failure);
    if (auto code = co_await settle_local_tool_step(run, std::move(step), std::nullopt)) {
      co_return local_unrecorded(*code, true);
    }
    // A refused path says no more than the layer's text: never whether something lies there.
    co_return LocalStepEnd{tool_error_result(fmt::format("{}: {}", request.path, failure)), std::nullopt, false, true};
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
  if (auto code = co_await settle_local_tool_step(run, std::move(step), std::move(record))) {
    co_return local_unrecorded(*code, true);
  }
  const std::string key = mint_source_key(*run, read_id, 1, std::nullopt);
  co_return LocalStepEnd{
      tool_text_result(fmt::format("{}\n(source {})", text.empty() ? std::string("(empty)") : text, key)), std::nullopt,
      false, true};
}

// ---- file changes ----

// A change as the model asked for it, or the text that tells it what to fix.
std::expected<local_rt::WorkStepKindV1, std::string> local_change_request(std::string_view name,
                                                                          const json& arguments) {
  if (!arguments.is_object()) return std::unexpected(fmt::format("{} needs an object of arguments", name));
  if (auto refused = local_non_text_member(arguments)) return std::unexpected(std::move(*refused));
  const auto member = [&](std::string_view field) { return local_text_member(arguments, field); };
  if (name == "move_file") {
    auto from = member("from");
    auto to = member("to");
    if (!from || !to) return std::unexpected(std::string("move_file needs from and to, paths inside a granted folder"));
    return local_kind::MoveFile{std::move(*from), std::move(*to), std::nullopt};
  }
  std::optional<std::string> path = member("path");
  if (!path) return std::unexpected(fmt::format("{} needs path, an absolute path inside a granted folder", name));
  if (name == "delete_file") return local_kind::DeleteFile{std::move(*path), std::nullopt};
  if (name == "write_file") {
    std::optional<std::string> content = member("content");
    if (!content) return std::unexpected(std::string("write_file needs content, the whole new text of the file"));
    if (content->size() > work_files::kChangeContentBytes) {
      return std::unexpected(fmt::format("content must be at most {} bytes", work_files::kChangeContentBytes));
    }
    return local_kind::WriteFile{std::move(*path), std::move(*content), std::nullopt};
  }
  std::optional<std::string> old = member("old");
  std::optional<std::string> replacement = member("new");
  if (!old || old->empty() || !replacement) {
    return std::unexpected(std::string("edit_file needs old, a passage that occurs once, and new, its replacement"));
  }
  if (old->size() > cw::kWorkEditBytes || replacement->size() > cw::kWorkEditBytes) {
    return std::unexpected(fmt::format("old and new must each be at most {} bytes", cw::kWorkEditBytes));
  }
  return local_kind::EditFile{std::move(*path), std::move(*old), std::move(*replacement), {}, std::nullopt};
}

// The path a change names, as the model gave it; the path the change recorded once it resolved.
std::string& local_change_path(local_rt::WorkStepKindV1& kind) {
  if (auto* write = std::get_if<local_kind::WriteFile>(&kind)) return write->path;
  if (auto* edit = std::get_if<local_kind::EditFile>(&kind)) return edit->path;
  if (auto* move = std::get_if<local_kind::MoveFile>(&kind)) return move->from;
  return std::get<local_kind::DeleteFile>(kind).path;
}

// What this run last read of `path`: the content the change must still find there.
std::optional<std::string> local_recorded_digest(const seams::WorkSnapshot& snapshot, std::string_view path) {
  const auto found = std::ranges::find(snapshot.file_digests.rbegin(), snapshot.file_digests.rend(), path,
                                       &seams::RunFileDigestView::path);
  if (found == snapshot.file_digests.rend()) return std::nullopt;
  return found->digest;
}

// A step that failed before anything was asked: recorded with its text, which the model reads too.
asio::awaitable<LocalStepEnd> record_failed_local_step(std::shared_ptr<WorkRunHandle> run,
                                                       local_rt::WorkStepKindV1 kind, std::string text,
                                                       std::optional<cw::WorkLocalStepV1> local = std::nullopt) {
  auto begun = co_await begin_tool_step(
      run, ToolStepCall{std::move(kind), local_rt::WorkStepStatus::Failed, std::nullopt, text, std::move(local)});
  if (!begun) co_return local_unrecorded(begun.error());
  tally_run_usage(*run, StepUsage{0, 0, 1, false});
  co_return LocalStepEnd{tool_error_result(text), std::nullopt, true, true};
}

// How a held change's wait ended.
enum class ChangeWaitEnd : std::uint8_t { Approved, Declined, Expired, Stopped, Gone };

// Waits for the person's decision on the held step: after every change notice, or every 5 s when the store gives
// none, the stored step is read again. The wait counts as the person's, so the run's deadline does not run out
// while they think; it ends with the decision, the run's stop, or after 30 minutes.
template <class Timer = asio::steady_timer>
asio::awaitable<ChangeWaitEnd> wait_for_change_decision(std::shared_ptr<WorkRunHandle> run,
                                                        seams::LeadStoreCalls& store, cw::ids::WorkStepId step) {
  store.set_run_status(kRunStatusWaitingForPerson);
  RunWaitGuard waiting = begin_run_wait(run, {});
  const platform::Clock::time_point started = run_now(*run);
  auto changes = store.subscribe_work_changes();
  ChangeWaitEnd end = ChangeWaitEnd::Gone;
  for (;;) {
    if (changes) {
      co_await changes->next_change();
    } else {
      Timer pause(co_await asio::this_coro::executor);
      pause.expires_after(kChangeLookInterval);
      co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    const std::optional<seams::WorkSnapshot> snapshot = co_await store.read_work_snapshot();
    if (!snapshot) break;
    const auto held = std::ranges::find(snapshot->changes, step, &seams::RunChangeView::step);
    if (held == snapshot->changes.end()) break;
    if (held->decision) {
      end = *held->decision ? ChangeWaitEnd::Approved : ChangeWaitEnd::Declined;
      break;
    }
    if (run_now(*run) - started >= kChangeDecisionLimit) {
      end = ChangeWaitEnd::Expired;
      break;
    }
    if (!(co_await check_run_may_continue(run))) {
      end = ChangeWaitEnd::Stopped;
      break;
    }
  }
  end_open_question(std::move(waiting), store);
  co_return end;
}

// `store` is none where nobody can be asked: only the refusals before the question are reached then.
asio::awaitable<LocalStepEnd> run_local_change(std::shared_ptr<WorkRunHandle> run, seams::LeadStoreCalls* store,
                                               local_rt::WorkStepKindV1 kind, work_files::WorkFolderGrants grants) {
  const bool new_file_allowed = std::holds_alternative<local_kind::WriteFile>(kind);
  auto resolved = work_files::resolve_granted_path(grants, local_change_path(kind), new_file_allowed);
  if (!resolved) {
    co_return co_await record_failed_local_step(run, std::move(kind),
                                                std::string(work_files::work_file_error_text(resolved.error())));
  }
  if (std::holds_alternative<local_kind::MoveFile>(kind) || std::holds_alternative<local_kind::DeleteFile>(kind)) {
    co_return co_await record_failed_local_step(
        run, std::move(kind),
        std::string(work_files::work_file_error_text(work_files::WorkFileError::ChangesUnavailable)));
  }
  if (store == nullptr) co_return LocalStepEnd{tool_error_result(kChangeNotAskedText), std::nullopt, true};
  local_change_path(kind) = *resolved;
  const std::optional<seams::WorkSnapshot> snapshot = co_await store->read_work_snapshot();
  if (!snapshot) co_return local_unrecorded(kStoreUnreadCode);
  auto prepared = work_files::prepare_file_change(grants, kind, local_recorded_digest(*snapshot, *resolved));
  if (!prepared) {
    co_return co_await record_failed_local_step(run, std::move(kind),
                                                std::string(work_files::work_file_error_text(prepared.error())));
  }

  cw::WorkLocalStepV1 preview;
  preview.proposal = work_files::describe_file_change(*prepared, kChangePreviewBytes);
  preview.before_digest = prepared->before_digest;
  auto begun = co_await begin_tool_step(
      run, ToolStepCall{std::move(kind), local_rt::WorkStepStatus::Running, std::nullopt, std::nullopt, preview});
  if (!begun) co_return local_unrecorded(begun.error());
  WorkRunStep step = std::move(*begun);
  tally_run_usage(*run, StepUsage{0, 0, 1, false});

  const ChangeWaitEnd end = co_await wait_for_change_decision(run, *store, step.id);
  if (end == ChangeWaitEnd::Gone) co_return local_unrecorded(kStepGoneCode, true);
  std::optional<local_rt::WorkFileRecordV1> record;
  std::string answer;
  switch (end) {
    case ChangeWaitEnd::Approved: {
      // The stored step carries the person's decision; this copy says the same.
      if (std::optional<bool>* decision = local_rt::step_change_decision_slot(step.kind)) *decision = true;
      auto applied = work_files::apply_file_change(grants, *prepared);
      if (!applied) {
        step.status = local_rt::WorkStepStatus::Failed;
        step.settle_text = std::string(work_files::work_file_error_text(applied.error()));
        answer = fmt::format("{}: {}", prepared->path, *step.settle_text);
        break;
      }
      const cw::ids::WorkArtifactId written = cw::ids::WorkArtifactId::generate_at(work_file_time_now(*run));
      step.status = local_rt::WorkStepStatus::Succeeded;
      step.settle_text = std::string(kChangeAppliedText);
      step.evidence = written;
      answer = fmt::format("{}: {} bytes written", prepared->path, applied->bytes);
      record = local_rt::WorkFileRecordV1{written, run->node, run->attempt, std::move(*applied)};
      break;
    }
    case ChangeWaitEnd::Declined:
      if (std::optional<bool>* decision = local_rt::step_change_decision_slot(step.kind)) *decision = false;
      step.status = local_rt::WorkStepStatus::Failed;
      step.settle_text = std::string(kChangeDeclinedText);
      answer = *step.settle_text;
      break;
    case ChangeWaitEnd::Expired:
      // The execution is cancelled through the store; a cancellation it refused is the observer's to know.
      if (std::optional<std::uint8_t> refused = co_await suspend_run(run)) {
        emit_run_event(*run, run_event::CommitRefused{"suspend", *refused});
      }
      step.status = local_rt::WorkStepStatus::Cancelled;
      step.settle_text = std::string(kChangeWaitExpiredText);
      answer = *step.settle_text;
      break;
    default:
      step.status = local_rt::WorkStepStatus::Cancelled;
      step.settle_text = std::string(stop_cause_text(run_stop_cause(*run)));
      answer = *step.settle_text;
      break;
  }
  const bool succeeded = step.status == local_rt::WorkStepStatus::Succeeded;
  if (auto code = co_await settle_local_tool_step(run, std::move(step), std::move(record))) {
    co_return local_unrecorded(*code, true);
  }
  co_return LocalStepEnd{succeeded ? tool_text_result(answer) : tool_error_result(answer), std::nullopt, false, true};
}

// ---- commands ----

// The command as the model asked for it, or the text that tells it what to fix.
std::expected<local_kind::RunCommand, std::string> local_command_request(const json& arguments) {
  if (!arguments.is_object()) return std::unexpected(std::string("run_command needs an object of arguments"));
  if (auto refused = local_non_text_member(arguments)) return std::unexpected(std::move(*refused));
  std::optional<std::string> cwd = local_text_member(arguments, "cwd");
  std::optional<std::string> command = local_text_member(arguments, "command");
  if (!cwd || !command || !cw::check_command_text(*command)) {
    return std::unexpected(fmt::format(
        "run_command needs cwd, a granted folder, and command, one line of 1 to {} bytes", cw::kWorkCommandBytes));
  }
  // Kept as asked; nothing runs, so it bounds nothing.
  auto timeout = local_count_member(arguments, "timeout_secs", 1, 600);
  if (!timeout) return std::unexpected(std::move(timeout).error());
  return local_kind::RunCommand{std::move(*cwd), std::move(*command), *timeout, std::nullopt};
}

asio::awaitable<LocalStepEnd> run_local_command(std::shared_ptr<WorkRunHandle> run, seams::LeadStoreCalls& store,
                                                local_kind::RunCommand command, work_files::WorkFolderGrants grants) {
  const auto folder = work_files::resolve_granted_path(grants, command.cwd, false);
  std::string root;
  if (folder && work_files::open_path_by_components(*folder, false)) {
    for (const std::string& granted : grants.roots) {
      if (work_files::path_starts_with_ordinal(granted, *folder) && granted.size() > root.size()) root = granted;
    }
  }
  if (root.empty()) co_return LocalStepEnd{tool_error_result(kCommandFolderText), std::nullopt, true};
  const work_commands::CommandDecision verdict =
      work_commands::evaluate_command_policy(command.command, *folder, grants.roots);
  const std::optional<seams::WorkSnapshot> snapshot = co_await store.read_work_snapshot();
  if (!snapshot) co_return local_unrecorded(kStoreUnreadCode);
  cw::WorkLocalStepV1 local;
  local.policy = command_step_policy(command_step_detail(verdict, std::move(root), snapshot->folder_approvals));
  command.cwd = *folder;
  co_return co_await record_failed_local_step(run, std::move(command), std::string(kCommandsUnavailableText),
                                              std::move(local));
}

// The grants the run holds, or nothing when no folder is granted.
std::optional<work_files::WorkFolderGrants> local_step_grants(WorkRunHandle& run) {
  const std::optional<seams::ScreenedFolders> screened = run_folder_grants(run);
  if (!screened || screened->granted.empty()) return std::nullopt;
  work_files::WorkFolderGrants grants;
  grants.roots = screened->granted;
  return grants;
}

// A typed step after its screen, grants and budget: the read-only, file-change or command path.
asio::awaitable<LocalStepEnd> run_granted_local_step(std::shared_ptr<WorkRunHandle> run, seams::LeadStoreCalls* store,
                                                     local_rt::WorkStepKindV1 kind,
                                                     work_files::WorkFolderGrants grants) {
  if (auto* command = std::get_if<local_kind::RunCommand>(&kind)) {
    if (store == nullptr) co_return LocalStepEnd{tool_error_result(kChangeNotAskedText), std::nullopt, true};
    co_return co_await run_local_command(std::move(run), *store, std::move(*command), std::move(grants));
  }
  std::optional<std::string> read_path;
  if (const auto* list = std::get_if<local_kind::List>(&kind)) read_path = list->path;
  if (const auto* read = std::get_if<local_kind::ReadFile>(&kind)) read_path = read->path;
  if (const auto* search = std::get_if<local_kind::SearchFiles>(&kind)) read_path = search->path;
  if (read_path) {
    co_return co_await run_local_read(std::move(run), store, LocalReadRequest{std::move(kind), std::move(*read_path)},
                                      std::move(grants));
  }
  co_return co_await run_local_change(std::move(run), store, std::move(kind), std::move(grants));
}

}  // namespace

CommandStepDetail command_step_detail(const work_commands::CommandDecision& decision, std::string root,
                                      std::span<const std::string> folder_approvals) {
  const auto verdict = static_cast<std::uint8_t>(decision.class_);
  std::uint8_t needs = verdict;
  if (decision.class_ == cw::WorkCommandClassV1::Write) {
    needs = std::ranges::find(folder_approvals, root) != folder_approvals.end() ? 0 : 1;
  }
  return CommandStepDetail{std::move(root), verdict, needs, static_cast<std::uint8_t>(decision.reason)};
}

cw::WorkCommandPolicyV1 command_step_policy(const CommandStepDetail& detail) {
  return cw::WorkCommandPolicyV1{static_cast<cw::WorkCommandClassV1>(detail.verdict),
                                 static_cast<cw::WorkCommandReasonV1>(detail.reason),
                                 static_cast<cw::WorkCommandApprovalScopeV1>(detail.needs_approval), detail.root};
}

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
    const bool offered = is_read_only_local_tool(tool.name) || (store_ && is_person_local_tool(tool.name));
    if (offered) out.push_back(std::move(tool));
  }
  return out;
}

asio::awaitable<ToolCallResult> LocalToolProvider::call(agentic::provider_transport::LeadToolCall call,
                                                        std::shared_ptr<WorkRunHandle> run) {
  // Every argument text is screened, before the grants: a key the model copied never reaches a step record.
  // A text that is not UTF-8 is screened with its bad bytes replaced rather than failing the screen.
  const std::string screened_text = call.arguments.dump(-1, ' ', false, json::error_handler_t::replace);
  if (core::contains_private_key_block(screened_text)) co_return tool_error_result(kLocalStepWithheldText);
  const bool known = is_read_only_local_tool(call.name) || is_unavailable_local_tool(call.name) ||
                     (store_ && is_person_local_tool(call.name));
  if (!known) co_return tool_error_result(fmt::format("{} is not a tool", call.name));
  std::optional<work_files::WorkFolderGrants> grants = local_step_grants(*run);
  if (!grants) co_return tool_error_result(kNoFolderGrantedText);
  const bool spent = run->with_core([](WorkRunCore& core) {
    return static_cast<std::uint64_t>(core.steps_used) + 2 > core.limits.operations;
  });
  if (spent) co_return tool_error_result(kStepBudgetUsedText);
  std::expected<local_rt::WorkStepKindV1, std::string> kind = std::unexpected(std::string());
  if (call.name == "run_command") {
    kind = local_command_request(call.arguments);
  } else if (!is_read_only_local_tool(call.name)) {
    kind = local_change_request(call.name, call.arguments);
  } else {
    auto read = local_read_request(call.name, call.arguments);
    if (!read) co_return tool_error_result(read.error());
    kind = std::move(read->kind);
  }
  if (!kind) co_return tool_error_result(kind.error());
  co_return (co_await run_granted_local_step(std::move(run), store_.get(), std::move(*kind), std::move(*grants)))
      .result;
}

asio::awaitable<HandStepAnswer> run_local_step(std::shared_ptr<WorkRunHandle> run, seams::LeadStoreCalls& store,
                                               PartHands& hands, HandStepRequest step) {
  constexpr HandStepAnswer go_on{false, 5};
  // The whole step as stored text, every argument in it, is screened before anything else is looked at.
  if (!arguments_free_of_private_key(step)) {
    push_hand_note(hands, kLocalStepWithheldText);
    co_return go_on;
  }
  std::optional<work_files::WorkFolderGrants> grants = local_step_grants(*run);
  if (!grants) {
    push_hand_note(hands, kNoFolderGrantedText);
    co_return go_on;
  }
  if (std::uint64_t{hands.steps_taken} + 2 > hands.step_budget) {
    push_hand_note(hands, kStepBudgetUsedText);
    co_return go_on;
  }
  if (!is_local_request(step)) co_return go_on;
  const LocalStepEnd end = co_await run_granted_local_step(std::move(run), &store, std::move(step), std::move(*grants));
  if (end.begun && hands.steps_taken < std::numeric_limits<std::uint32_t>::max()) ++hands.steps_taken;
  if (end.store_failure) co_return HandStepAnswer{true, *end.store_failure};
  if (end.noted) push_hand_note(hands, end.result.text);
  co_return go_on;
}

}  // namespace nomvel::app::work_lead
