#pragma once
// What the resource answers tell the front-end: one row of a page of resources, and for tasks the task lists, how
// many tasks each view holds and the task-only columns of a row.

#include <cstdint>
#include <optional>
#include <string>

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

NOMVEL_JSON_TYPE(ResourceSummary);
NOMVEL_JSON_TYPE(TaskList);
NOMVEL_JSON_TYPE(TaskCounts);
NOMVEL_JSON_TYPE(TaskMetadata);

}  // namespace nomvel::core::resources
