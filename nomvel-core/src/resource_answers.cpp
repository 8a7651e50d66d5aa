/*
 * Maps a list row, a task list, the task totals and a task's extra details to and from JSON, one
 * field table per type. Each table is built when its function is first called, kept in a
 * function-local static and handed back by reference on later calls. The tables share no other
 * state and need no call order. All four skip unknown keys under every reading rule, and an
 * optional value that is absent is written as null, so a reader can count on a fixed set of keys.
 */
#include "nomvel/core/resource_answers.hpp"

#include "nomvel/json/declare.hpp"
#include "module_paths.hpp"

namespace nomvel::core::resources {

namespace {
}  // namespace

// A note and a task share this one row shape. For a note, the nine keys from `completed` to `work`
// are still written, each as null, so a reader tests values and not the presence of keys. The
// stored task body in resource_json.cpp differs: it leaves out `due_time`, `context`, `sort_key`
// and `work` when they are absent.
NOMVEL_JSON_TYPE(ResourceSummary) {
  using S = ResourceSummary;
  static const auto& decl =
      json::record<S>(modules::kResources, "ResourceSummary",
                      " Everything a list row draws, so a populated list costs one query rather than\n one query and a "
                      "fetch per row. Task-only fields are `None` for a note.")
          .field("id", &S::id, json::required)
          .field("revision", &S::revision, json::required)
          .field("title", &S::title, json::required)
          .field("pinned", &S::pinned, json::required)
          .field("updated_at", &S::updated_at, json::required)
          .field("completed", &S::completed, json::null_when_none)
          .field("due_date", &S::due_date, json::null_when_none)
          .field("due_time", &S::due_time, json::null_when_none)
          .field("status", &S::status, json::null_when_none)
          .field("assignee", &S::assignee, json::null_when_none)
          .field("origin", &S::origin, json::null_when_none)
          .field("context", &S::context, json::null_when_none)
          .field("sort_key", &S::sort_key, json::null_when_none)
          .field("work", &S::work, json::null_when_none)
          .ignore_unknown_keys()
          .build();
  return decl;
}

// `deleted` is required, so a deleted list is known by that key's value and never by a missing
// key.
NOMVEL_JSON_TYPE(TaskList) {
  static const auto& decl = json::record<TaskList>(modules::kResources, "TaskList")
                                .field("id", &TaskList::id, json::required)
                                .field("title", &TaskList::title, json::required)
                                .field("revision", &TaskList::revision, json::required)
                                .field("count", &TaskList::count, json::required)
                                .field("deleted", &TaskList::deleted, json::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// No total has a null or omit rule, so a total of zero keeps its key.
NOMVEL_JSON_TYPE(TaskCounts) {
  static const auto& decl = json::record<TaskCounts>(modules::kResources, "TaskCounts")
                                .field("inbox", &TaskCounts::inbox, json::required)
                                .field("today", &TaskCounts::today, json::required)
                                .field("overdue", &TaskCounts::overdue, json::required)
                                .field("upcoming", &TaskCounts::upcoming, json::required)
                                .field("all", &TaskCounts::all, json::required)
                                .field("completed", &TaskCounts::completed, json::required)
                                .field("trash", &TaskCounts::trash, json::required)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

// `inbox` is a required field of its own beside the optional `list`, so a task without a list is
// written with `"list": null` and still states `inbox`.
NOMVEL_JSON_TYPE(TaskMetadata) {
  using M = TaskMetadata;
  static const auto& decl = json::record<M>(modules::kResources, "TaskMetadata")
                                .field("id", &M::id, json::required)
                                .field("list", &M::list, json::null_when_none)
                                .field("inbox", &M::inbox, json::required)
                                .field("priority", &M::priority, json::required)
                                .field("steps", &M::steps, json::required)
                                .field("steps_done", &M::steps_done, json::required)
                                .field("completed_at", &M::completed_at, json::null_when_none)
                                .field("deadline", &M::deadline, json::null_when_none)
                                .field("duration", &M::duration, json::null_when_none)
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

}  // namespace nomvel::core::resources
