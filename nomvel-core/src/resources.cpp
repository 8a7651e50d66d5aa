#include "nomvel/core/resources.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <tuple>

#include "control_text.hpp"
#include "nomvel/core/call_texts.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/routines.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/json/declare.hpp"
#include "module_paths.hpp"

namespace nomvel::core::resources {

namespace {

bool has_zero_byte(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Titles and names a person reads: something left after trimming white space, a byte bound, no zero byte.
bool is_title_text(std::string_view text, std::size_t max_bytes) {
  return !utf8::is_blank(text) && text.size() <= max_bytes && !has_zero_byte(text);
}

bool is_optional_canonical(const std::optional<std::string>& id) { return !id || is_canonical_id_text(*id); }

template <class Pred>
bool every(const auto& range, Pred pred) {
  return std::all_of(std::begin(range), std::end(range), pred);
}

bool related_are_valid(const std::vector<std::string>& related) {
  if (related.size() > kMaxRelatedResources) return false;
  std::set<std::string_view> seen;
  return every(related, [&](const std::string& id) { return is_canonical_id_text(id) && seen.insert(id).second; });
}

bool steps_are_valid(const std::vector<TaskStep>& steps) {
  if (steps.size() > kMaxTaskSteps) return false;
  std::set<std::string_view> ids;
  return every(steps, [&](const TaskStep& step) {
    return is_request_id_text(step.id) && ids.insert(step.id).second &&
           is_title_text(step.title, kResourceTitleMaxBytes);
  });
}

bool context_is_valid(const TaskContext& context) {
  return is_public_web_url_text(context.url) && context.title.size() <= kResourceTitleMaxBytes &&
         !has_zero_byte(context.title);
}

// Printable ASCII without the space: only the order of two keys matters, never what they say.
bool is_sort_key(std::string_view key) {
  return !key.empty() && key.size() <= kSortKeyMaxChars &&
         std::all_of(key.begin(), key.end(), [](char c) { return c >= '!' && c <= '~'; });
}

bool task_is_valid(const content::Task& task) {
  const auto& d = task.details;
  if (!is_optional_canonical(d.list) || (d.list && d.inbox)) return false;
  if (!steps_are_valid(d.steps)) return false;
  if (task.description.size() > kTaskDescriptionMaxBytes || has_zero_byte(task.description)) return false;
  if (d.deadline && !is_date_text(*d.deadline)) return false;
  if (d.duration && (*d.duration < 1 || *d.duration > kMaxTaskDurationMinutes)) return false;
  if (task.due_date && !is_date_text(*task.due_date)) return false;
  // A time without a day is not a moment: nothing could sort or show it.
  if (task.due_time && (!task.due_date || !is_time_text(*task.due_time))) return false;
  if (task.completed != (task.status == TaskStatus::Done)) return false;
  if (task.context && !context_is_valid(*task.context)) return false;
  if (task.sort_key && !is_sort_key(*task.sort_key)) return false;
  return is_optional_canonical(task.work);
}

bool is_media_name(std::string_view name) {
  return !name.empty() && name.size() <= kMediaNameMaxBytes && !detail::has_control_or_malformed(name) &&
         name.find_first_of("/\\") == std::string_view::npos;
}

bool mime_matches(MediaKind kind, std::string_view mime) {
  switch (kind) {
    case MediaKind::Image:
      return mime == "image/jpeg" || mime == "image/webp" || mime == "image/png" || mime == "image/gif";
    case MediaKind::Pdf:
      return mime == "application/pdf";
    case MediaKind::File:
      return mime == "application/octet-stream";
  }
  return false;
}

bool fetched_origin_is_valid(const origin::Fetched& fetched) {
  const auto& url = fetched.url;
  return url.size() >= kFetchedUrlMinBytes && url.size() <= kFetchedUrlMaxBytes && url.starts_with("https://") &&
         !detail::has_control_or_malformed(url) && is_date_text(fetched.observed_at);
}

bool content_is_valid(const content::Note& c) { return note_document_is_valid(c.document); }
bool content_is_valid(const content::Task& c) { return task_is_valid(c); }
bool content_is_valid(const content::Object& c) { return work_object_is_valid(c.object); }
bool content_is_valid(const content::Media& c) { return media_asset_is_valid(c.asset); }

}  // namespace

bool work_object_is_valid(const WorkObjectV1& object) {
  if (object.version != 1 || object.evidence.size() > kMaxObjectEvidence) return false;
  for (std::size_t i = 0; i < object.evidence.size(); ++i) {
    // A nil extraction identifier names nothing that was extracted.
    if (object.evidence[i].extraction_id.value() == Ulid{}) return false;
    if (std::find(object.evidence.begin(), object.evidence.begin() + static_cast<std::ptrdiff_t>(i),
                  object.evidence[i]) != object.evidence.begin() + static_cast<std::ptrdiff_t>(i)) {
      return false;
    }
  }
  if (work::kind_of(object.data) == work::WorkArtifactKind::BrowserResourcePreview) return false;
  return static_cast<bool>(work::validate_work_object_fields(object.data, object.evidence.size(), true).check);
}

bool media_asset_is_valid(const MediaAssetV1& asset) {
  if (asset.version != 1 || !mime_matches(asset.kind, asset.mime)) return false;
  const auto* fetched = std::get_if<origin::Fetched>(&asset.origin);
  if (fetched && (asset.kind != MediaKind::Image || !fetched_origin_is_valid(*fetched))) return false;
  const std::uint64_t max_bytes = asset.kind != MediaKind::Image ? kDocumentMediaMaxBytes
                                  : fetched                      ? kFetchedImageMaxBytes
                                                                 : kImportedImageMaxBytes;
  if (asset.bytes < 1 || asset.bytes > max_bytes) return false;
  if (!is_hex_digest(asset.digest) || !is_media_name(asset.name)) return false;
  if (asset.kind != MediaKind::Image) return !asset.width && !asset.height;
  const auto side_ok = [](const std::optional<std::uint32_t>& side) {
    return side && *side >= 1 && *side <= kMediaMaxSide;
  };
  return side_ok(asset.width) && side_ok(asset.height);
}

bool resource_record_is_valid(const ResourceDraft& draft) {
  if (!is_title_text(draft.title, kResourceTitleMaxBytes) || !related_are_valid(draft.related)) return false;
  return std::visit([](const auto& c) { return content_is_valid(c); }, draft.content);
}

bool task_fields_are_valid(std::span<const TaskField> fields) {
  if (fields.size() > kMaxTaskFields) return false;
  std::uint32_t seen = 0;
  for (const auto& field : fields) {
    const std::uint32_t bit = 1u << field.index();
    if (seen & bit) return false;
    seen |= bit;
  }
  return true;
}

// ---- Calls ----------------------------------------------------------------------------------------------------

namespace {

bool is_revision_target(const std::string& id, const std::string& expected_revision) {
  return is_canonical_id_text(id) && is_revision_text(expected_revision);
}

// A draft the caller may write: only the system creates media or sets where an object came from.
bool draft_is_writable(const ResourceDraft& draft) {
  if (!resource_record_is_valid(draft) || std::holds_alternative<content::Media>(draft.content)) return false;
  const auto* object = std::get_if<content::Object>(&draft.content);
  return !object || !object->object.provenance;
}

bool valid(const intent::CreateTaskList& i) { return is_title_text(i.title, kTaskListTitleMaxBytes); }
bool valid(const intent::RenameTaskList& i) {
  return is_revision_target(i.id, i.expected_revision) && is_title_text(i.title, kTaskListTitleMaxBytes);
}
bool valid(const intent::DeleteTaskList& i) { return is_revision_target(i.id, i.expected_revision); }
bool valid(const intent::Create& i) { return draft_is_writable(i.draft); }
bool valid(const intent::PreserveArtifact& i) {
  return !i.title || (!utf8::is_blank(*i.title) && i.title->size() <= kResourceTitleMaxBytes);
}
bool valid(const intent::Replace& i) {
  return is_revision_target(i.id, i.expected_revision) && draft_is_writable(i.draft);
}
bool valid(const intent::Trash& i) { return is_revision_target(i.id, i.expected_revision); }
bool valid(const intent::Restore& i) { return is_revision_target(i.id, i.expected_revision); }
bool valid(const intent::UpdateTask& i) {
  return is_canonical_id_text(i.id) && !i.set.empty() && task_fields_are_valid(i.set) &&
         task_fields_are_valid(i.expect);
}

bool valid(const call::Acknowledge& c) { return is_request_id_text(c.request_id); }
bool valid(const call::List& c) {
  const auto& q = c.query;
  return q.search.size() <= kResourceSearchMaxBytes && q.limit >= 1 && q.limit <= kResourceListMaxLimit &&
         (!q.after || q.after->size() <= kResourceCursorMaxBytes);
}
bool valid(const call::ListTasks& c) {
  const auto& q = c.query;
  return is_optional_canonical(q.list) && is_date_text(q.today) && q.search.size() <= kResourceSearchMaxBytes &&
         q.limit >= 1 && q.limit <= kResourceListMaxLimit && (!q.after || q.after->size() <= kTaskCursorMaxBytes);
}
bool valid(const call::TaskOverview& c) { return is_date_text(c.today); }
bool valid(const call::Get& c) { return is_canonical_id_text(c.id); }
bool valid(const call::Mutate& c) {
  const auto& command = c.command;
  if (command.version != 1 || !is_request_id_text(command.request_id)) return false;
  return std::visit([](const auto& i) { return valid(i); }, command.intent);
}

}  // namespace

bool resource_call_is_valid(const ResourceCall& call) {
  return std::visit([](const auto& c) { return valid(c); }, call);
}

// ---- Task updates ---------------------------------------------------------------------------------------------

namespace {

// The record's properties that a field names, beside the field's values, as two tuples of references: comparing
// them is the precondition and assigning the second to the first is the write. `R` and `T` carry the constness.
template <class R, class T>
auto property_and_value(R& r, T&, const task_field::Title& f) {
  return std::pair(std::tie(r.title), std::tie(f.value));
}
template <class R, class T>
auto property_and_value(R&, T& t, const task_field::Description& f) {
  return std::pair(std::tie(t.description), std::tie(f.value));
}
template <class R, class T>
auto property_and_value(R&, T& t, const task_field::Status& f) {
  return std::pair(std::tie(t.status), std::tie(f.value));
}
template <class R, class T>
auto property_and_value(R&, T& t, const task_field::Schedule& f) {
  return std::pair(std::tie(t.due_date, t.due_time), std::tie(f.date, f.time));
}
template <class R, class T>
auto property_and_value(R&, T& t, const task_field::Deadline& f) {
  return std::pair(std::tie(t.details.deadline), std::tie(f.date));
}
template <class R, class T>
auto property_and_value(R&, T& t, const task_field::Duration& f) {
  return std::pair(std::tie(t.details.duration), std::tie(f.minutes));
}
template <class R, class T>
auto property_and_value(R&, T& t, const task_field::Organization& f) {
  return std::pair(std::tie(t.details.list, t.details.inbox), std::tie(f.list, f.inbox));
}
template <class R, class T>
auto property_and_value(R&, T& t, const task_field::Priority& f) {
  return std::pair(std::tie(t.details.priority), std::tie(f.value));
}
template <class R, class T>
auto property_and_value(R&, T& t, const task_field::Steps& f) {
  return std::pair(std::tie(t.details.steps), std::tie(f.value));
}
template <class R, class T>
auto property_and_value(R& r, T&, const task_field::Pinned& f) {
  return std::pair(std::tie(r.pinned), std::tie(f.value));
}
template <class R, class T>
auto property_and_value(R&, T& t, const task_field::Position& f) {
  return std::pair(std::tie(t.sort_key), std::tie(f.sort_key));
}

}  // namespace

bool task_holds(const ResourceDraft& record, const TaskField& field) {
  const auto* task = std::get_if<content::Task>(&record.content);
  if (!task) return false;
  return std::visit(
      [&](const auto& f) {
        const auto [current, wanted] = property_and_value(record, *task, f);
        return current == wanted;
      },
      field);
}

std::expected<ResourceDraft, ResourceError> update_task(const ResourceDraft& record, std::span<const TaskField> set,
                                                        std::span<const TaskField> expect) {
  if (!std::holds_alternative<content::Task>(record.content)) return std::unexpected(ResourceError::Invalid);
  for (const auto& precondition : expect) {
    if (!task_holds(record, precondition)) return std::unexpected(ResourceError::Conflict);
  }
  ResourceDraft updated = record;
  auto& task = std::get<content::Task>(updated.content);
  for (const auto& field : set) {
    std::visit(
        [&](const auto& f) {
          auto [target, value] = property_and_value(updated, task, f);
          target = value;
        },
        field);
    if (std::holds_alternative<task_field::Status>(field)) task.completed = task.status == TaskStatus::Done;
  }
  return updated;
}

// ---- JSON -----------------------------------------------------------------------------------------------------

namespace {
}  // namespace

NOMVEL_JSON_TYPE(ResourceKind) {
  static const auto& decl = json::enumeration<ResourceKind>(modules::kResources, "ResourceKind")
                                .rename_all(json::Rename::SnakeCase)
                                .value(ResourceKind::Note, "Note")
                                .value(ResourceKind::Task, "Task")
                                .value(ResourceKind::Object, "Object")
                                .value(ResourceKind::Media, "Media")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(TaskStatus) {
  static const auto& decl =
      json::enumeration<TaskStatus>(modules::kResources, "TaskStatus",
                                    " A task's own lifecycle. `Blocked` is where a delegated task lands when it\n "
                                    "cannot proceed without a person, so a stalled delegation stays visible\n "
                                    "instead of sitting in `Active` forever.")
          .rename_all(json::Rename::SnakeCase)
          .value(TaskStatus::Open, "Open")
          .value(TaskStatus::Active, "Active")
          .value(TaskStatus::Blocked, "Blocked")
          .value(TaskStatus::Done, "Done")
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(TaskPriority) {
  static const auto& decl = json::enumeration<TaskPriority>(modules::kResources, "TaskPriority")
                                .rename_all(json::Rename::SnakeCase)
                                .value(TaskPriority::None, "None")
                                .value(TaskPriority::Low, "Low")
                                .value(TaskPriority::Medium, "Medium")
                                .value(TaskPriority::High, "High")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(TaskActor) {
  static const auto& decl =
      json::enumeration<TaskActor>(modules::kResources, "TaskActor",
                                   " Who holds the next move on a task. People and agents share one list; this\n "
                                   "records which of them is expected to act, not which of them is permitted to.")
          .rename_all(json::Rename::SnakeCase)
          .value(TaskActor::User, "User")
          .value(TaskActor::Agent, "Agent")
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(TaskView) {
  static const auto& decl =
      json::enumeration<TaskView>(modules::kResources, "TaskView",
                                  " Task views are filtered and ordered before pagination, independently of the\n "
                                  "generic resource browser. `today` is the caller's local calendar date.")
          .rename_all(json::Rename::SnakeCase)
          .value(TaskView::Inbox, "Inbox")
          .value(TaskView::Today, "Today")
          .value(TaskView::Upcoming, "Upcoming")
          .value(TaskView::All, "All")
          .value(TaskView::Completed, "Completed")
          .value(TaskView::Trash, "Trash")
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(ResourceError) {
  static const auto& decl = json::enumeration<ResourceError>(modules::kResources, "ResourceError")
                                .rename_all(json::Rename::SnakeCase)
                                .value(ResourceError::Invalid, "Invalid")
                                .value(ResourceError::NotFound, "NotFound")
                                .value(ResourceError::Conflict, "Conflict")
                                .value(ResourceError::Capacity, "Capacity")
                                .value(ResourceError::Unavailable, "Unavailable")
                                .value(ResourceError::OutcomeUnknown, "OutcomeUnknown")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(TaskStep) {
  static const auto& decl = json::record<TaskStep>(modules::kResources, "TaskStep")
                                .field("id", &TaskStep::id, json::required)
                                .field("title", &TaskStep::title, json::required)
                                .field("completed", &TaskStep::completed, json::required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(TaskContext) {
  static const auto& decl =
      json::record<TaskContext>(modules::kResources, "TaskContext",
                                " The page a task came from, so it can reopen its own context. The URL passes\n the "
                                "same commit gate as any navigation; a stored task can never become a\n route to a "
                                "scheme the browser would refuse to open.")
          .field("url", &TaskContext::url, json::required)
          .field("title", &TaskContext::title, json::required)
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(TaskDetails) {
  // A missing key takes the default details' value, so bodies written before a key existed still read.
  static const auto& decl =
      json::record<TaskDetails>(modules::kResources, "TaskDetails")
          .field("list", &TaskDetails::list, json::required)
          .field("inbox", &TaskDetails::inbox, json::required)
          .field("priority", &TaskDetails::priority, json::required)
          .field("steps", &TaskDetails::steps, json::required)
          .field("completed_at", &TaskDetails::completed_at, json::required,
                 " Native completion time; callers cannot forge or preserve it across reopening.")
          .field("deadline", &TaskDetails::deadline, json::required,
                 " The day the outcome is owed, independent of the day it is planned for:\n `due_date` says when to "
                 "work on it, `deadline` when it must be finished.")
          .field("duration", &TaskDetails::duration, json::required, " Estimated effort in minutes.")
          .container_default()
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(ResourceQuery) {
  static const auto& decl = json::record<ResourceQuery>(modules::kResources, "ResourceQuery")
                                .field("completed", &ResourceQuery::completed, json::default_when_missing)
                                .field("kind", &ResourceQuery::kind, json::required)
                                .field("search", &ResourceQuery::search, json::required)
                                .field("trashed", &ResourceQuery::trashed, json::required)
                                .field("after", &ResourceQuery::after, json::null_when_none)
                                .field("limit", &ResourceQuery::limit, json::required)
                                .ignore_unknown_keys_except(json::Rules::FrontEnd)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(TaskQuery) {
  static const auto& decl = json::record<TaskQuery>(modules::kResources, "TaskQuery")
                                .field("list", &TaskQuery::list, json::default_when_missing)
                                .field("view", &TaskQuery::view, json::required)
                                .field("today", &TaskQuery::today, json::required)
                                .field("search", &TaskQuery::search, json::required)
                                .field("after", &TaskQuery::after, json::null_when_none)
                                .field("limit", &TaskQuery::limit, json::required)
                                .build();
  return decl;
}

namespace {

constexpr std::string_view kTaskSortKeyExpected = "a tuple of size 8";

bool read_task_sort_key(json::Reader& r, TaskSortKey& out) {
  if (!r.begin_array(kTaskSortKeyExpected)) return false;
  std::int64_t* const numbers[] = {&out.section, &out.rank, &out.unpinned, &out.unplaced};
  std::string* const texts[] = {&out.position, &out.day, &out.clock, &out.id};
  for (std::size_t i = 0; i <= 8; ++i) {
    const auto step = r.next_element(i == 0);
    if (step == json::Reader::Step::Fail) return false;
    if (step == json::Reader::Step::End) {
      if (i < 8) {
        return r.fail("invalid length " + std::to_string(i) + ", expected " + std::string(kTaskSortKeyExpected));
      }
      break;
    }
    if (i == 8) return r.fail_here("trailing characters");
    const bool read = i < 4 ? r.read_signed(*numbers[i], std::numeric_limits<std::int64_t>::min(),
                                            std::numeric_limits<std::int64_t>::max(), "i64")
                            : r.read_string(*texts[i - 4]);
    if (!read) return false;
  }
  r.leave();
  return true;
}

void write_task_sort_key(json::Writer& w, const TaskSortKey& key) {
  w.begin_array();
  for (const std::int64_t n : {key.section, key.rank, key.unpinned, key.unplaced}) w.signed_integer(n);
  for (const std::string* text : {&key.position, &key.day, &key.clock, &key.id}) w.string(*text);
  w.end_array();
}

}  // namespace

NOMVEL_JSON_TYPE(TaskSortKey) {
  static const auto& decl =
      json::custom<TaskSortKey>(modules::kResources, "TaskSortKey", {}, &read_task_sort_key, &write_task_sort_key,
                                json::TypeRef::primitive("(i64, i64, i64, i64, string, string, string, string)"));
  return decl;
}

NOMVEL_JSON_TYPE(Cursor) {
  static const auto& decl = json::record<Cursor>(modules::kResources, "Cursor")
                                .field("view", &Cursor::view, json::required)
                                .field("list", &Cursor::list, json::null_when_none)
                                .field("today", &Cursor::today, json::required)
                                .field("search", &Cursor::search, json::required)
                                .field("position", &Cursor::position, json::required)
                                .build();
  return decl;
}

std::string write_task_cursor_json(const Cursor& cursor) { return json::write(cursor); }
std::string write_resource_draft_json(const ResourceDraft& draft) { return json::write(draft); }
std::string write_resource_request_json(const ResourceCommand& request) { return json::write(request); }

namespace task_field {

namespace {
// The properties held as one "value".
template <class F>
json::Fields<F>& value_fields(json::Fields<F>&& fields) {
  return fields.field("value", &F::value, json::required);
}
}  // namespace

NOMVEL_JSON_TYPE(TaskField) {
  static const auto& decl =
      json::tagged_union<TaskField>(modules::kResources, "TaskField",
                                    " One task property, as a value to write or as a precondition to hold.\n\n Fields "
                                    "are written independently so two actors editing different properties\n of one "
                                    "task never conflict; a caller that must not overwrite a concurrent\n change to "
                                    "the same property states its expected value in `expect`.",
                                    json::Tagging::internal("field"))
          .rename_all(json::Rename::SnakeCase)
          .variant<Title>("Title", {}, value_fields(json::fields<Title>()))
          .variant<Description>("Description", {}, value_fields(json::fields<Description>()))
          .variant<Status>("Status", {}, value_fields(json::fields<Status>()))
          .variant<Schedule>("Schedule", {},
                             json::fields<Schedule>()
                                 .field("date", &Schedule::date, json::null_when_none)
                                 .field("time", &Schedule::time, json::null_when_none))
          .variant<Deadline>(
              "Deadline", {},
              json::fields<Deadline>().field("date", &Deadline::date, json::null_when_none))
          .variant<Duration>(
              "Duration", {},
              json::fields<Duration>().field("minutes", &Duration::minutes, json::null_when_none))
          .variant<Organization>("Organization", {},
                                 json::fields<Organization>()
                                     .field("list", &Organization::list, json::null_when_none)
                                     .field("inbox", &Organization::inbox, json::required))
          .variant<Priority>("Priority", {}, value_fields(json::fields<Priority>()))
          .variant<Steps>("Steps", {}, value_fields(json::fields<Steps>()))
          .variant<Pinned>("Pinned", {}, value_fields(json::fields<Pinned>()))
          .variant<Position>("Position", {},
                             json::fields<Position>()
                                 .field("sort_key", &Position::sort_key, json::null_when_none))
          .build();
  return decl;
}

}  // namespace task_field

}  // namespace nomvel::core::resources
