#pragma once
// A profile's user resources (tasks, notes, objects kept from Work, media files): the records storage keeps, the
// one call the front-end and Work reach them through, the checks every call and every stored body pass before
// anything is written, and the field-by-field update of a task with optional preconditions.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/core/notes.hpp"
#include "nomvel/core/work/artifact.hpp"
#include "nomvel/core/work/authoring.hpp"
#include "nomvel/core/work/evidence_link.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/revision.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::resources {

enum class ResourceKind : std::uint8_t { Note, Task, Object, Media };
// A task's own lifecycle; `Blocked` is where a delegated task lands when it cannot go on without a person.
enum class TaskStatus : std::uint8_t { Open, Active, Blocked, Done };
enum class TaskPriority : std::uint8_t { None, Low, Medium, High };
// Who holds the next move on a task: who is expected to act, not who is permitted to.
enum class TaskActor : std::uint8_t { User, Agent };
enum class TaskView : std::uint8_t { Inbox, Today, Upcoming, All, Completed, Trash };
enum class ResourceError : std::uint8_t { Invalid, NotFound, Conflict, Capacity, Unavailable, OutcomeUnknown };

struct TaskStep {
  std::string id;  // a request id text, unique within the task
  std::string title;
  bool completed = false;
  friend bool operator==(const TaskStep&, const TaskStep&) = default;
};

// The page a task came from. Its URL passes the same rule as any navigation, so a stored task can never become a
// route to a scheme the browser would refuse to open.
struct TaskContext {
  std::string url;
  std::string title;
  friend bool operator==(const TaskContext&, const TaskContext&) = default;
};

struct TaskDetails {
  std::optional<std::string> list;  // a task list's identifier; then not in the inbox
  bool inbox = false;
  TaskPriority priority = TaskPriority::None;
  std::vector<TaskStep> steps;
  std::optional<std::string> completed_at;  // set by the system only
  std::optional<std::string> deadline;      // the day it must be finished (date text)
  std::optional<std::uint32_t> duration;    // estimated effort in minutes
  friend bool operator==(const TaskDetails&, const TaskDetails&) = default;
};

// Which state of a Work artifact an object is kept from.
namespace basis {
struct Original {
  friend bool operator==(const Original&, const Original&) = default;
};
struct UserRevision {
  work::WorkRevision revision;
  friend bool operator==(const UserRevision&, const UserRevision&) = default;
};
}  // namespace basis
using WorkObjectBasis = std::variant<basis::Original, basis::UserRevision>;

// Where a kept object came from; only the system sets it, when it preserves an artifact.
struct WorkObjectProvenance {
  work::ids::WorkId objective;
  work::ids::WorkExecutionId execution;
  work::ids::WorkArtifactId artifact;
  WorkObjectBasis basis;
  // The review level asked of the output the artifact delivered.
  work::WorkOutputReview review = work::WorkOutputReview::Mechanical;
  friend bool operator==(const WorkObjectProvenance&, const WorkObjectProvenance&) = default;
};

struct WorkObjectV1 {
  std::uint16_t version = 1;
  work::WorkArtifactDataV1 data;
  std::vector<work::WorkEvidenceLink> evidence;
  std::optional<WorkObjectProvenance> provenance;
  // Defined in the .cpp, so that the comparison of the artifact data union is generated once.
  friend bool operator==(const WorkObjectV1&, const WorkObjectV1&);
};

enum class MediaKind : std::uint8_t { Image, Pdf, File };

namespace origin {
struct Imported {
  friend bool operator==(const Imported&, const Imported&) = default;
};
struct Fetched {
  std::string url;
  std::string observed_at;  // date text
  friend bool operator==(const Fetched&, const Fetched&) = default;
};
}  // namespace origin
using MediaOrigin = std::variant<origin::Imported, origin::Fetched>;

// An imported or fetched file's provenance and shape; its bytes live in the profile's content-addressed store.
struct MediaAssetV1 {
  std::uint16_t version = 1;
  MediaKind kind = MediaKind::Image;
  std::string mime;
  std::uint32_t bytes = 0;
  std::string digest;  // SHA-256 of the stored bytes, the blob's address
  std::string name;
  MediaOrigin origin;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  friend bool operator==(const MediaAssetV1&, const MediaAssetV1&) = default;
};

namespace content {
struct Note {
  NoteDocument document;
  friend bool operator==(const Note&, const Note&) = default;
};
struct Task {
  TaskDetails details;
  std::string description;
  bool completed = false;               // kept in step with `status`: true exactly when it is Done
  std::optional<std::string> due_date;  // the day to work on it
  std::optional<std::string> due_time;  // "HH:MM", only together with a day
  TaskStatus status = TaskStatus::Open;
  TaskActor assignee = TaskActor::User;
  TaskActor origin = TaskActor::User;
  std::optional<TaskContext> context;
  std::optional<std::string> sort_key;  // only the order of two keys matters
  std::optional<std::string> work;      // a Work's identifier
  friend bool operator==(const Task&, const Task&) = default;
};
struct Object {
  WorkObjectV1 object;
  friend bool operator==(const Object&, const Object&) = default;
};
// Only the system creates media, after bounded sniffing and decoding.
struct Media {
  MediaAssetV1 asset;
  friend bool operator==(const Media&, const Media&) = default;
};
}  // namespace content
using ResourceContent = std::variant<content::Note, content::Task, content::Object, content::Media>;

// The body of a resource as created or replaced, and the draft part of a stored record.
struct ResourceDraft {
  std::string title;
  bool pinned = false;
  ResourceContent content;
  // Same-profile resources, never permission grants or copied entities.
  std::vector<std::string> related;
  friend bool operator==(const ResourceDraft&, const ResourceDraft&) = default;
};

// One task property, as a value to write or a precondition to hold. Properties are written independently, so two
// actors editing different properties of one task never conflict.
namespace task_field {
struct Title {
  std::string value;
  friend bool operator==(const Title&, const Title&) = default;
};
struct Description {
  std::string value;
  friend bool operator==(const Description&, const Description&) = default;
};
struct Status {
  TaskStatus value = TaskStatus::Open;
  friend bool operator==(const Status&, const Status&) = default;
};
// The day to work on the task and the time of day.
struct Schedule {
  std::optional<std::string> date;
  std::optional<std::string> time;
  friend bool operator==(const Schedule&, const Schedule&) = default;
};
struct Deadline {
  std::optional<std::string> date;
  friend bool operator==(const Deadline&, const Deadline&) = default;
};
struct Duration {
  std::optional<std::uint32_t> minutes;
  friend bool operator==(const Duration&, const Duration&) = default;
};
// The task list and the inbox place, together.
struct Organization {
  std::optional<std::string> list;
  bool inbox = false;
  friend bool operator==(const Organization&, const Organization&) = default;
};
struct Priority {
  TaskPriority value = TaskPriority::None;
  friend bool operator==(const Priority&, const Priority&) = default;
};
struct Steps {
  std::vector<TaskStep> value;
  friend bool operator==(const Steps&, const Steps&) = default;
};
struct Pinned {
  bool value = false;
  friend bool operator==(const Pinned&, const Pinned&) = default;
};
struct Position {
  std::optional<std::string> sort_key;
  friend bool operator==(const Position&, const Position&) = default;
};
}  // namespace task_field
using TaskField = std::variant<task_field::Title, task_field::Description, task_field::Status, task_field::Schedule,
                               task_field::Deadline, task_field::Duration, task_field::Organization,
                               task_field::Priority, task_field::Steps, task_field::Pinned, task_field::Position>;

struct ResourceQuery {
  std::optional<bool> completed;
  ResourceKind kind = ResourceKind::Note;
  std::string search;
  bool trashed = false;
  std::optional<std::string> after;  // page position
  std::uint16_t limit = 0;
  friend bool operator==(const ResourceQuery&, const ResourceQuery&) = default;
};

struct TaskQuery {
  std::optional<std::string> list;
  TaskView view = TaskView::Inbox;
  std::string today;  // the caller's local date
  std::string search;
  std::optional<std::string> after;
  std::uint16_t limit = 0;
  friend bool operator==(const TaskQuery&, const TaskQuery&) = default;
};

// The sort key of one row of a task listing, in the listing's order: (section, rank, unpinned, unplaced, position,
// day, clock, resource identifier). Stored as one array of four numbers and four texts.
struct TaskSortKey {
  std::int64_t section = 0;
  std::int64_t rank = 0;
  std::int64_t unpinned = 0;
  std::int64_t unplaced = 0;
  std::string position;
  std::string day;
  std::string clock;
  std::string id;
  friend bool operator==(const TaskSortKey&, const TaskSortKey&) = default;
};

// Where the next page of a task listing starts: the listing it pages and the last row it showed.
struct Cursor {
  TaskView view = TaskView::Inbox;
  std::optional<std::string> list;
  std::string today;  // the day the listing's sections were computed for
  std::string search;
  TaskSortKey position;
  friend bool operator==(const Cursor&, const Cursor&) = default;
};

namespace intent {
struct CreateTaskList {
  std::string title;
  friend bool operator==(const CreateTaskList&, const CreateTaskList&) = default;
};
struct RenameTaskList {
  std::string id;
  std::string expected_revision;
  std::string title;
  friend bool operator==(const RenameTaskList&, const RenameTaskList&) = default;
};
struct DeleteTaskList {
  std::string id;
  std::string expected_revision;
  friend bool operator==(const DeleteTaskList&, const DeleteTaskList&) = default;
};
struct Create {
  ResourceDraft draft;
  friend bool operator==(const Create&, const Create&) = default;
};
// Copies a Work artifact (the original or the user's revision, as `basis` says) into an object resource; the system
// resolves its data, evidence and provenance, nothing of them comes from the call.
struct PreserveArtifact {
  work::ids::WorkId objective;
  work::ids::WorkExecutionId execution;
  work::ids::WorkArtifactId artifact;
  WorkObjectBasis basis;
  std::optional<std::string> title;
  friend bool operator==(const PreserveArtifact&, const PreserveArtifact&) = default;
};
struct Replace {
  std::string id;
  std::string expected_revision;
  ResourceDraft draft;
  friend bool operator==(const Replace&, const Replace&) = default;
};
struct Trash {
  std::string id;
  std::string expected_revision;
  friend bool operator==(const Trash&, const Trash&) = default;
};
struct Restore {
  std::string id;
  std::string expected_revision;
  friend bool operator==(const Restore&, const Restore&) = default;
};
// Writes individual task properties onto the current revision, whatever it is, after checking the `expect`
// preconditions against it.
struct UpdateTask {
  std::string id;
  std::vector<TaskField> set;
  std::vector<TaskField> expect;
  friend bool operator==(const UpdateTask&, const UpdateTask&) = default;
};
}  // namespace intent
using ResourceIntent =
    std::variant<intent::CreateTaskList, intent::RenameTaskList, intent::DeleteTaskList, intent::Create,
                 intent::PreserveArtifact, intent::Replace, intent::Trash, intent::Restore, intent::UpdateTask>;

struct ResourceCommand {
  std::uint8_t version = 1;
  std::string request_id;
  ResourceIntent intent;
  friend bool operator==(const ResourceCommand&, const ResourceCommand&) = default;
};

namespace call {
struct Acknowledge {
  std::string request_id;
  friend bool operator==(const Acknowledge&, const Acknowledge&) = default;
};
struct List {
  ResourceQuery query;
  friend bool operator==(const List&, const List&) = default;
};
struct ListTasks {
  TaskQuery query;
  friend bool operator==(const ListTasks&, const ListTasks&) = default;
};
// Navigation counts and lists without a page of rows.
struct TaskOverview {
  std::string today;
  friend bool operator==(const TaskOverview&, const TaskOverview&) = default;
};
struct Get {
  std::string id;
  friend bool operator==(const Get&, const Get&) = default;
};
struct Mutate {
  ResourceCommand command;
  friend bool operator==(const Mutate&, const Mutate&) = default;
};
}  // namespace call
using ResourceCall =
    std::variant<call::Acknowledge, call::List, call::ListTasks, call::TaskOverview, call::Get, call::Mutate>;

// ---- Media admission ------------------------------------------------------------------------------------------

// Where fetched media came from: its URL, the digest text its fetcher gave (which the bytes must match) and the
// date it was fetched.
struct MediaImportOrigin {
  std::string url;
  std::string digest;
  std::string observed_at;
  friend bool operator==(const MediaImportOrigin&, const MediaImportOrigin&) = default;
};

// Media to keep in a profile's media store: a file the person imported, or an image fetched for a Work canvas.
struct MediaImportRequest {
  std::string request_id;  // 16 to 128 bytes of ASCII letters, digits and "-"
  std::string bytes;
  std::optional<MediaImportOrigin> origin;  // none for media the user imported
  std::string name;                         // the offered file name
  std::string title;                        // empty: the cleaned file name
  bool pinned = false;
  friend bool operator==(const MediaImportRequest&, const MediaImportRequest&) = default;
};

// ---- Limits ---------------------------------------------------------------------------------------------------

inline constexpr std::size_t kResourceTitleMaxBytes = 1024;
inline constexpr std::size_t kTaskListTitleMaxBytes = 256;
inline constexpr std::size_t kMaxRelatedResources = 64;
inline constexpr std::size_t kTaskDescriptionMaxBytes = 16384;
inline constexpr std::size_t kMaxTaskSteps = 100;
inline constexpr std::uint32_t kMaxTaskDurationMinutes = 10080;  // one week
inline constexpr std::size_t kSortKeyMaxChars = 64;
inline constexpr std::size_t kMaxObjectEvidence = 64;
inline constexpr std::uint64_t kImportedImageMaxBytes = 8'388'608;
inline constexpr std::uint64_t kFetchedImageMaxBytes = 2'097'152;
inline constexpr std::uint64_t kDocumentMediaMaxBytes = 33'554'432;
inline constexpr std::size_t kMediaNameMaxBytes = 255;
inline constexpr std::uint32_t kMediaMaxSide = 8192;
inline constexpr std::size_t kFetchedUrlMinBytes = 8;
inline constexpr std::size_t kFetchedUrlMaxBytes = 4096;
inline constexpr std::size_t kResourceSearchMaxBytes = 512;
inline constexpr std::uint16_t kResourceListMaxLimit = 100;
inline constexpr std::size_t kResourceCursorMaxBytes = 64;
inline constexpr std::size_t kTaskCursorMaxBytes = 2048;
inline constexpr std::size_t kMaxTaskFields = 16;

// ---- Stored texts ---------------------------------------------------------------------------------------------

// The compact texts the store keeps: a row's body, the request whose SHA-256 keys its receipt (so the same request
// must give the same bytes on every run), and the page position of a task listing.
std::string write_resource_draft_json(const ResourceDraft& draft);
std::string write_resource_request_json(const ResourceCommand& request);
std::string write_task_cursor_json(const Cursor& cursor);

// ---- Checks ---------------------------------------------------------------------------------------------------

// Whether the call keeps its variant's bounds and may run.
bool resource_call_is_valid(const ResourceCall& call);
// Whether a draft (or the draft part of a stored record) is valid, its content by its kind.
bool resource_record_is_valid(const ResourceDraft& draft);
// Version 1, at most 64 distinct evidence links naming an extraction, and data of any kind but
// "browser_resource_preview" that the object validation accepts with empty lists allowed.
bool work_object_is_valid(const WorkObjectV1& object);
bool media_asset_is_valid(const MediaAssetV1& asset);
// At most 16 entries, no property twice.
bool task_fields_are_valid(std::span<const TaskField> fields);

// ---- Task updates ---------------------------------------------------------------------------------------------

// Whether the task currently holds the entry's value; false for a record that is not a task.
bool task_holds(const ResourceDraft& record, const TaskField& field);
// The record with every `set` entry written in order, once every `expect` entry holds: Invalid when the record is
// not a task, Conflict when a precondition fails. The record itself is never changed; the caller checks the result
// with `resource_record_is_valid` before storing it.
std::expected<ResourceDraft, ResourceError> update_task(const ResourceDraft& record, std::span<const TaskField> set,
                                                        std::span<const TaskField> expect);

// ---- JSON -----------------------------------------------------------------------------------------------------

NOMVEL_JSON_TYPE(ResourceKind);
NOMVEL_JSON_TYPE(TaskStatus);
NOMVEL_JSON_TYPE(TaskPriority);
NOMVEL_JSON_TYPE(TaskActor);
NOMVEL_JSON_TYPE(TaskView);
NOMVEL_JSON_TYPE(ResourceError);
NOMVEL_JSON_TYPE(TaskStep);
NOMVEL_JSON_TYPE(TaskContext);
NOMVEL_JSON_TYPE(TaskDetails);
NOMVEL_JSON_TYPE(ResourceQuery);
NOMVEL_JSON_TYPE(TaskQuery);
NOMVEL_JSON_TYPE(TaskSortKey);
NOMVEL_JSON_TYPE(Cursor);
NOMVEL_JSON_TYPE(WorkObjectProvenance);
NOMVEL_JSON_TYPE(WorkObjectV1);
NOMVEL_JSON_TYPE(MediaKind);
NOMVEL_JSON_TYPE(MediaAssetV1);
NOMVEL_JSON_TYPE(ResourceDraft);
NOMVEL_JSON_TYPE(ResourceCommand);
// The unions' declarations stand beside their alternatives, where lookup through the union's type finds them.
namespace task_field {
NOMVEL_JSON_TYPE(TaskField);
}  // namespace task_field
namespace origin {
NOMVEL_JSON_TYPE(MediaOrigin);
}  // namespace origin
namespace content {
NOMVEL_JSON_TYPE(ResourceContent);
}  // namespace content
namespace intent {
NOMVEL_JSON_TYPE(ResourceIntent);
}  // namespace intent
namespace call {
NOMVEL_JSON_TYPE(ResourceCall);
}  // namespace call

}  // namespace nomvel::core::resources
