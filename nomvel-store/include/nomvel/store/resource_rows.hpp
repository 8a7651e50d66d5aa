#pragma once
// The two row readers that do more than read columns: a stored user resource, whose body is parsed and checked,
// and a task list with its number of open tasks.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/core/resources.hpp"
#include "nomvel/store/connection.hpp"

namespace nomvel::store {

inline constexpr std::string_view kUserResourceRowSql =
    "SELECT id,revision,created_at,updated_at,trashed,body FROM user_resources WHERE id=?1";
inline constexpr std::string_view kTaskListRowSql =
    "SELECT id,title,revision,deleted,(SELECT count(*) FROM user_resources WHERE task_list=task_lists.id AND "
    "trashed=0 AND completed=0) FROM task_lists WHERE id=?1";

// A stored body is never parsed past this many bytes.
inline constexpr std::size_t kUserResourceBodyLimit = 524'288;

struct UserResourceRow {
  std::string id;
  // Decimal texts of the stored integers.
  std::string revision;
  std::string created_at;
  std::string updated_at;
  bool trashed = false;
  core::resources::ResourceDraft content;

  UserResourceRow();
  UserResourceRow(const UserResourceRow&);
  UserResourceRow(UserResourceRow&&) noexcept;
  UserResourceRow& operator=(const UserResourceRow&);
  UserResourceRow& operator=(UserResourceRow&&) noexcept;
  ~UserResourceRow();
  friend bool operator==(const UserResourceRow&, const UserResourceRow&);
};

// Parses one whole body (nothing but white space after the document); nothing when it does not parse.
using ResourceContentReader = std::function<std::optional<core::resources::ResourceDraft>(std::string_view body)>;
// The body's own JSON form.
std::optional<core::resources::ResourceDraft> read_resource_body_json(std::string_view body);

// Reads a row of `kUserResourceRowSql`: the body first (over its limit, not parsed by `read_content` or failing its
// check: `InvalidData`), then the other columns in order.
StoreResult<UserResourceRow> read_user_resource_row(const Row& row,
                                                    const ResourceContentReader& read_content = read_resource_body_json);

struct TaskListRow {
  std::string id;
  std::string title;
  std::string revision;  // decimal text
  bool deleted = false;
  std::uint32_t open_tasks = 0;
  friend bool operator==(const TaskListRow&, const TaskListRow&) = default;
};

// Reads a row of `kTaskListRowSql`.
StoreResult<TaskListRow> read_task_list_row(const Row& row);

// A deleted task list lets go of its tasks: each moves to the inbox, in its body ("content"."details") and in the
// columns that repeat it, and takes a new revision updated at `now_unix_seconds`. Gives the number of tasks moved.
StoreResult<std::int64_t> detach_task_list_tasks(Connection& connection, std::string_view task_list_id,
                                                 std::int64_t now_unix_seconds);

// Receipts kept of each receipt table when a profile database is opened.
inline constexpr std::int64_t kRequestReceiptsKept = 1'000;
// Keeps the 1,000 newest receipts of "user_resource_receipts" and then of "task_list_receipts" (retained or not),
// so that replays are recognised for a bounded while; the opening of a profile database runs it after migrating.
StoreResult<void> trim_request_receipts(Connection& connection);

}  // namespace nomvel::store
