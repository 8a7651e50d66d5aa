/*
 * Turns result rows of the resource and task-list tables into records, and changes those tables in
 * bulk when a list goes away or old receipts are trimmed. The row readers take columns by
 * position, so they depend on the column order of the statement they are used with, and they stop
 * at the first column that fails. A stored body goes through a parser passed in by the caller and
 * is then checked against the record rules. No transaction is opened here.
 */
#include "nomvel/store/resource_rows.hpp"

#include "nomvel/json/json.hpp"

namespace nomvel::store {

UserResourceRow::UserResourceRow() = default;
UserResourceRow::UserResourceRow(const UserResourceRow&) = default;
UserResourceRow::UserResourceRow(UserResourceRow&&) noexcept = default;
UserResourceRow& UserResourceRow::operator=(const UserResourceRow&) = default;
UserResourceRow& UserResourceRow::operator=(UserResourceRow&&) noexcept = default;
UserResourceRow::~UserResourceRow() = default;
bool operator==(const UserResourceRow&, const UserResourceRow&) = default;

// Parsing only: a body that reads well can still break the record rules, which
// read_user_resource_row checks afterwards.
std::optional<core::resources::ResourceDraft> read_resource_body_json(std::string_view body) {
  auto parsed = json::read<core::resources::ResourceDraft>(body, json::persisted);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

namespace {

// A stored 7 becomes "7", without padding, so an expected revision can be compared with it as
// plain text.
StoreResult<std::string> integer_text(const Row& row, std::size_t column) {
  auto value = row.read_i64(column);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::to_string(*value);
}

}  // namespace

StoreResult<UserResourceRow> read_user_resource_row(const Row& row, const ResourceContentReader& read_content) {
  UserResourceRow record;
  {
    auto body = row.read_text(5);
    if (!body) return std::unexpected(std::move(body.error()));
    // The size is checked before parsing, so an oversized body costs no parse and is reported as
    // InvalidData, like a malformed one.
    if (body->size() > kUserResourceBodyLimit) return std::unexpected(store_error::InvalidData{});
    auto content = read_content(*body);
    if (!content || !core::resources::resource_record_is_valid(*content))
      return std::unexpected(store_error::InvalidData{});
    record.content = std::move(*content);
  }
  auto id = row.read_text(0);
  if (!id) return std::unexpected(std::move(id.error()));
  record.id = std::move(*id);
  // The pointers follow columns 1 to 3, so their order must change together with the select list.
  std::string* texts[] = {&record.revision, &record.created_at, &record.updated_at};
  for (std::size_t i = 0; i < 3; ++i) {
    auto text = integer_text(row, i + 1);
    if (!text) return std::unexpected(std::move(text.error()));
    *texts[i] = std::move(*text);
  }
  auto trashed = row.read_flag(4);
  if (!trashed) return std::unexpected(std::move(trashed.error()));
  record.trashed = *trashed;
  return record;
}

StoreResult<TaskListRow> read_task_list_row(const Row& row) {
  TaskListRow record;
  auto id = row.read_text(0);
  if (!id) return std::unexpected(std::move(id.error()));
  record.id = std::move(*id);
  auto title = row.read_text(1);
  if (!title) return std::unexpected(std::move(title.error()));
  record.title = std::move(*title);
  auto revision = integer_text(row, 2);
  if (!revision) return std::unexpected(std::move(revision.error()));
  record.revision = std::move(*revision);
  auto deleted = row.read_flag(3);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  record.deleted = *deleted;
  auto open = row.read_u32(4);
  if (!open) return std::unexpected(std::move(open.error()));
  record.open_tasks = *open;
  return record;
}

// The body and the derived columns change in one statement so that they cannot disagree.
// json('true') stores a JSON boolean where a plain 1 would store a number. Trashed tasks are
// detached too, as the condition does not look at that column.
StoreResult<std::int64_t> detach_task_list_tasks(Connection& connection, std::string_view task_list_id,
                                                 std::int64_t now_unix_seconds) {
  // Edited inside the stored text: the rest of the body stays as its writer made it.
  auto statement = connection.prepare(
      "UPDATE user_resources SET body=json_set(body,'$.content.details.list',NULL,'$.content.details.inbox',"
      "json('true')),task_list=NULL,task_inbox=1,revision=revision+1,updated_at=?2 WHERE kind='task' AND "
      "task_list=?1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  return statement->execute({Param(task_list_id), now_unix_seconds});
}

StoreResult<void> trim_request_receipts(Connection& connection) {
  // The table names are fixed texts of this list, never outside input.
  constexpr std::string_view kTables[] = {"user_resource_receipts", "task_list_receipts"};
  for (const std::string_view table : kTables) {
    // The subquery finds the newest row that is to go. If 3 were kept of rowids 1 to 5, offset 3
    // from the top gives 2, and rows 1 and 2 are deleted. With 3 rows or fewer it gives NULL, the
    // comparison is not true, and nothing is deleted.
    const std::string sql = "DELETE FROM " + std::string(table) + " WHERE rowid <= (SELECT rowid FROM " +
                            std::string(table) + " ORDER BY rowid DESC LIMIT 1 OFFSET ?1)";
    if (auto pruned = connection.execute(sql, {kRequestReceiptsKept}); !pruned) {
      return std::unexpected(std::move(pruned.error()));
    }
  }
  return {};
}

}  // namespace nomvel::store
