#pragma once
// What the resource answers tell the front-end: a stored record, one row of a page of resources, and for tasks the
// task lists, how many tasks each view holds and the task-only columns of a row; and the reply that carries them.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/core/resources.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::resources {

struct TaskList {
  std::string id;
  std::string title;
  // Given back as "expected_revision" by the intents that change the list.
  std::string revision;
  std::uint32_t count = 0;
  bool deleted = false;
  friend bool operator==(const TaskList&, const TaskList&) = default;
};

// "overdue" has no view of its own.
struct TaskCounts {
  std::uint32_t inbox = 0;
  std::uint32_t today = 0;
  std::uint32_t overdue = 0;
  std::uint32_t upcoming = 0;
  std::uint32_t all = 0;
  std::uint32_t completed = 0;
  std::uint32_t trash = 0;
  friend bool operator==(const TaskCounts&, const TaskCounts&) = default;
};

struct TaskMetadata {
  std::string id;
  std::optional<std::string> list;
  bool inbox = false;
  TaskPriority priority = TaskPriority::None;
  std::uint32_t steps = 0;
  std::uint32_t steps_done = 0;
  std::optional<std::string> completed_at;
  std::optional<std::string> deadline;
  std::optional<std::uint32_t> duration;
  friend bool operator==(const TaskMetadata&, const TaskMetadata&) = default;
};

// Everything a list row draws, so a populated list costs one query rather than one query and a fetch per row.
// The task-only fields are none for a note.
struct ResourceSummary {
  std::string id;
  std::string revision;
  std::string title;
  bool pinned = false;
  std::string updated_at;
  std::optional<bool> completed;
  std::optional<std::string> due_date;
  std::optional<std::string> due_time;
  std::optional<TaskStatus> status;
  std::optional<TaskActor> assignee;
  std::optional<TaskActor> origin;
  std::optional<TaskContext> context;
  std::optional<std::string> sort_key;
  std::optional<std::string> work;
  friend bool operator==(const ResourceSummary&, const ResourceSummary&) = default;
};

struct ResourceRecord {
  std::string id;
  std::string revision;  // decimal text, never rounded through a front-end number
  std::string created_at;
  std::string updated_at;
  bool trashed = false;
  ResourceDraft draft;
  friend bool operator==(const ResourceRecord&, const ResourceRecord&) = default;
};

namespace response {
struct Acknowledged {
  friend bool operator==(const Acknowledged&, const Acknowledged&) = default;
};
struct Record {
  ResourceRecord record;
  friend bool operator==(const Record&, const Record&) = default;
};
struct Page {
  std::vector<ResourceSummary> items;
  std::optional<std::string> next;  // none on the last page
  friend bool operator==(const Page&, const Page&) = default;
};
// A task-list intent's result: the list as it now stands.
struct TaskListApplied {
  std::string request_id;
  TaskList list;
  friend bool operator==(const TaskListApplied&, const TaskListApplied&) = default;
};
struct TaskPage {
  std::vector<TaskList> lists;
  std::vector<TaskMetadata> metadata;
  std::vector<ResourceSummary> items;
  std::optional<std::string> next;
  TaskCounts counts;
  friend bool operator==(const TaskPage&, const TaskPage&) = default;
};
struct TaskOverview {
  std::vector<TaskList> lists;
  TaskCounts counts;
  friend bool operator==(const TaskOverview&, const TaskOverview&) = default;
};
// Any other intent's result: the revision it produced and the record at that revision.
struct Applied {
  std::string request_id;
  std::string applied_revision;
  ResourceRecord record;
  friend bool operator==(const Applied&, const Applied&) = default;
};
struct Error {
  ResourceError error = ResourceError::Invalid;
  friend bool operator==(const Error&, const Error&) = default;
};
}  // namespace response
using ResourceResponse =
    std::variant<response::Acknowledged, response::Record, response::Page, response::TaskListApplied,
                 response::TaskPage, response::TaskOverview, response::Applied, response::Error>;

// The answer of one resource call, with the profile that gave it.
struct ResourceReply {
  std::optional<std::string> profile;
  ResourceResponse response;
  friend bool operator==(const ResourceReply&, const ResourceReply&) = default;
};

NOMVEL_JSON_TYPE(ResourceSummary);
NOMVEL_JSON_TYPE(TaskList);
NOMVEL_JSON_TYPE(TaskCounts);
NOMVEL_JSON_TYPE(TaskMetadata);
NOMVEL_JSON_TYPE(ResourceRecord);
NOMVEL_JSON_TYPE(ResourceReply);
namespace response {
NOMVEL_JSON_TYPE(ResourceResponse);
}  // namespace response

}  // namespace nomvel::core::resources
