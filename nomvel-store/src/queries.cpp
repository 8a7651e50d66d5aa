/*
 * Runs the store's small queries and turns their rows into typed values. Apart from the bookmark
 * deletion, each function passes its SQL, bound parameters and a reader to `one_row` or
 * `optional_row`, and the choice between them decides whether a missing row is an error or an
 * absent result. Columns are read by position, so a SELECT list and its reader must change
 * together. Text that could be large is measured inside SQL, and a value over its limit is
 * replaced by NULL before it reaches the program. No state is kept between calls, and no function
 * opens a transaction of its own.
 */
#include "nomvel/store/queries.hpp"

#include <algorithm>
#include <limits>

namespace nomvel::store {
namespace {

// Prepares the statement afresh, reads its first row with `reader` and finalizes it on every path.
template <class Reader>
auto one_row(Connection& connection, std::string_view sql, std::initializer_list<Param> params, Reader reader)
    -> std::invoke_result_t<Reader&, const Row&> {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  // The result type is the reader's own, so a failure to prepare, to step or to read a column
  // reaches the caller in the same form.
  return query_one_row(*statement, params, reader);
}

// The same where a missing row is an absent result: only `NoRow` becomes absent.
template <class Reader>
auto optional_row(Connection& connection, std::string_view sql, std::initializer_list<Param> params, Reader reader)
    -> StoreResult<std::optional<typename std::invoke_result_t<Reader&, const Row&>::value_type>> {
  auto read = one_row(connection, sql, params, reader);
  if (read) return std::optional(std::move(*read));
  // A column that cannot be read stays an error, so a damaged row is not mistaken for a missing
  // one.
  if (read.error().kind() == StoreError::Kind::NoRow) return std::nullopt;
  return std::unexpected(std::move(read.error()));
}

// These four read column 0 and serve as readers for single-column queries. `integer` and `count`
// differ in the signedness of the result, which must match the calling function's return type.
StoreResult<std::int64_t> integer(const Row& row) { return row.read_i64(0); }
StoreResult<std::uint64_t> count(const Row& row) { return row.read_u64(0); }
StoreResult<bool> flag(const Row& row) { return row.read_flag(0); }
StoreResult<std::string> text(const Row& row) { return row.read_text(0); }

// A null flag at `column` and the bounded value after it.
StoreResult<BoundedText> bounded_text(const Row& row, std::size_t column) {
  // The pair tells three cases apart. Flag 1 with no text is a stored NULL, flag 0 with text is
  // the value, and flag 0 with no text is a value over the limit. With a limit of 26 bytes, a
  // 27-byte value arrives as flag 0 and NULL.
  auto is_null = row.read_flag(column);
  if (!is_null) return std::unexpected(std::move(is_null.error()));
  auto value = row.read_optional_text(column + 1);
  if (!value) return std::unexpected(std::move(value.error()));
  return BoundedText{*is_null, std::move(*value)};
}

StoreResult<BoundedText> first_bounded_text(const Row& row) { return bounded_text(row, 0); }

}  // namespace

// Clamping happens in 64 bits before the cast, because the cast alone would wrap: 4,294,967,296
// would become 0. Here it becomes 4,294,967,295, and -3 becomes 0.
std::uint32_t saturated_count(std::int64_t count) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(count, 0, std::numeric_limits<std::uint32_t>::max()));
}

// ---- History ----

StoreResult<std::optional<std::int64_t>> first_history_row(Connection& connection, std::string_view url) {
  // An aggregate always gives its one row; no history is its NULL.
  return one_row(connection, "SELECT MIN(id) FROM history WHERE url = ?1", {Param(url)},
                 [](const Row& row) { return row.read_optional_i64(0); });
}

// ---- Bookmarks ----

StoreResult<std::int64_t> delete_bookmark_row(Connection& connection, std::int64_t id) {
  // This DELETE yields no row to read, so it goes round `one_row` and returns what `execute`
  // reports.
  auto statement = connection.prepare("DELETE FROM bookmarks WHERE id = ?1");
  if (!statement) return std::unexpected(std::move(statement.error()));
  return statement->execute({Param(id)});
}

// `count(*)` without GROUP BY gives one row even for an empty table, so the counting functions can
// use `one_row` and report 0 instead of a missing row.
StoreResult<std::int64_t> count_bookmarks(Connection& connection) {
  return one_row(connection, "SELECT count(*) FROM bookmarks", {}, integer);
}

// Several bookmarks may share a URL. The lowest id is chosen, so repeated calls agree as long as
// that row stays.
StoreResult<std::optional<std::int64_t>> find_bookmark_by_url(Connection& connection, std::string_view url) {
  return optional_row(connection, "SELECT id FROM bookmarks WHERE url = ?1 ORDER BY id LIMIT 1", {Param(url)},
                      integer);
}

// ---- Downloads ----

StoreResult<std::int64_t> count_downloads(Connection& connection) {
  return one_row(connection, "SELECT count(*) FROM downloads", {}, integer);
}

// An absent result means that no row has this id. A row with one unreadable column fails as a
// whole, and no partly filled `DownloadRow` is returned.
StoreResult<std::optional<DownloadRow>> read_download_row(Connection& connection, std::string_view id) {
  return optional_row(connection, "SELECT session,revision,terminal,payload FROM downloads WHERE id=?1",
                      {Param(id)}, [](const Row& row) -> StoreResult<DownloadRow> {
                        DownloadRow out;
                        auto session = row.read_text(0);
                        if (!session) return std::unexpected(std::move(session.error()));
                        out.session = std::move(*session);
                        auto revision = row.read_u32(1);
                        if (!revision) return std::unexpected(std::move(revision.error()));
                        out.revision = *revision;
                        auto terminal = row.read_flag(2);
                        if (!terminal) return std::unexpected(std::move(terminal.error()));
                        out.terminal = *terminal;
                        auto payload = row.read_text(3);
                        if (!payload) return std::unexpected(std::move(payload.error()));
                        out.payload = std::move(*payload);
                        return out;
                      });
}

// An absent result covers both an unknown id and a download that is not yet terminal; the caller
// cannot tell them apart from this call.
StoreResult<std::optional<std::string>> read_terminal_download_payload(Connection& connection, std::string_view id) {
  return optional_row(connection, "SELECT payload FROM downloads WHERE id=?1 AND terminal=1", {Param(id)}, text);
}

// The given id is left out of the count, so the result is the same whether or not that download
// already has a cleanup row.
StoreResult<std::int64_t> count_other_download_cleanups(Connection& connection, std::string_view id) {
  return one_row(connection, "SELECT count(*) FROM download_cleanup WHERE id<>?1", {Param(id)}, integer);
}

// ---- Settings, state and the session snapshot ----

StoreResult<std::optional<BoundedText>> read_setting_text(Connection& connection, std::string_view key) {
  // The cast to BLOB makes `length` count bytes; on text it counts characters and stops at the
  // first NUL, so "é" would count as 1 instead of 2. The CASE has no ELSE, which turns a value
  // over the limit into NULL. No row at all is the absent outer result, distinct from a stored
  // NULL.
  return optional_row(connection,
                      "SELECT value IS NULL, CASE WHEN length(CAST(value AS BLOB)) <= ?2 THEN value END "
                      "FROM settings WHERE key = ?1",
                      {Param(key), Param(kSettingValueReadLimit)}, first_bounded_text);
}

StoreResult<std::optional<BoundedText>> read_last_profile(Connection& connection) {
  // Two levels of absence must be kept apart: the outer result is empty when the state row is
  // missing, while the flag inside is set when the row exists but its `last_profile` is NULL.
  return optional_row(connection,
                      "SELECT last_profile IS NULL, "
                      "CASE WHEN length(CAST(last_profile AS BLOB)) <= 26 THEN last_profile END "
                      "FROM state WHERE id = 1",
                      {}, first_bounded_text);
}

// EXISTS gives a row holding 0 or 1 in either case, so a missing snapshot is read as false and not
// as a `NoRow` error.
StoreResult<bool> session_snapshot_exists(Connection& connection) {
  return one_row(connection, "SELECT EXISTS(SELECT 1 FROM session_snapshot WHERE id = 1)", {}, flag);
}

// Unlike the settings read, a missing row is an error here, so a caller that may have no snapshot
// needs `session_snapshot_exists` first or must handle `NoRow`. There is no null flag either:
// absent `data` means a stored NULL or a value over the limit.
StoreResult<SessionSnapshotRow> read_session_snapshot(Connection& connection) {
  return one_row(connection,
                 "SELECT schema_version, CASE WHEN length(CAST(data AS BLOB)) <= ?1 THEN data END "
                 "FROM session_snapshot WHERE id = 1",
                 {Param(kSessionSnapshotReadLimit)}, [](const Row& row) -> StoreResult<SessionSnapshotRow> {
                   auto version = row.read_i64(0);
                   if (!version) return std::unexpected(std::move(version.error()));
                   auto data = row.read_optional_text(1);
                   if (!data) return std::unexpected(std::move(data.error()));
                   return SessionSnapshotRow{*version, std::move(*data)};
                 });
}

// ---- The older essentials tables ----

StoreResult<std::int64_t> count_items(Connection& connection) {
  return one_row(connection, "SELECT count(*) FROM items", {}, integer);
}

// The focus row must exist, because a missing one is an error. Its columns come as three pairs of
// null flag and bounded text, so each field separately tells NULL from too long.
StoreResult<FocusRow> read_focus_row(Connection& connection) {
  return one_row(connection,
                 "SELECT active_space IS NULL, "
                 "CASE WHEN length(CAST(active_space AS BLOB)) <= 26 THEN active_space END, "
                 "active_item IS NULL, "
                 "CASE WHEN length(CAST(active_item AS BLOB)) <= 26 THEN active_item END, "
                 "splits IS NULL, "
                 "CASE WHEN length(CAST(splits AS BLOB)) <= ?1 THEN splits END "
                 "FROM focus WHERE id = 1",
                 {Param(kFocusSplitsReadLimit)}, [](const Row& row) -> StoreResult<FocusRow> {
                   FocusRow out;
                   // The order here must follow the pairs in the SELECT. Field i starts at column
                   // 2 * i, so `splits`, at i = 2, takes columns 4 and 5.
                   BoundedText* fields[] = {&out.active_space, &out.active_item, &out.splits};
                   for (std::size_t i = 0; i < 3; ++i) {
                     auto field = bounded_text(row, 2 * i);
                     if (!field) return std::unexpected(std::move(field.error()));
                     *fields[i] = std::move(*field);
                   }
                   return out;
                 });
}

// ---- User resources and task lists ----

StoreResult<std::optional<std::string>> find_fetched_media_resource(Connection& connection, std::string_view url,
                                                                    std::string_view digest) {
  // The parentheses around the OR matter: AND binds tighter, so without them a digest match alone
  // would admit trashed or unfetched rows. A URL match has no priority over a digest match; among
  // all matching rows the highest id wins.
  return optional_row(connection,
                      "SELECT id FROM user_resources WHERE kind='media' AND trashed=0 AND "
                      "json_extract(body,'$.content.asset.origin.kind')='fetched' AND "
                      "(json_extract(body,'$.content.asset.origin.url')=?1 OR "
                      "json_extract(body,'$.content.asset.digest')=?2) ORDER BY id DESC LIMIT 1",
                      {Param(url), Param(digest)}, text);
}

// Trashed resources are counted too, since the query does not filter on `trashed`.
StoreResult<std::int64_t> count_user_resources(Connection& connection) {
  return one_row(connection, "SELECT count(*) FROM user_resources", {}, integer);
}

StoreResult<std::int64_t> count_resource_receipts(Connection& connection) {
  return one_row(connection, "SELECT count(*) FROM user_resource_receipts", {}, integer);
}

// A trashed resource still exists for this test, as its row still holds the id.
StoreResult<bool> user_resource_exists(Connection& connection, std::string_view id) {
  return one_row(connection, "SELECT EXISTS(SELECT 1 FROM user_resources WHERE id=?1)", {Param(id)}, flag);
}

// An id that belongs to a resource of another kind gives false, the same answer as an unknown id.
StoreResult<bool> note_resource_exists(Connection& connection, std::string_view id) {
  return one_row(connection, "SELECT EXISTS(SELECT 1 FROM user_resources WHERE id=?1 AND kind='note')",
                 {Param(id)}, flag);
}

// The number is the largest signed 64-bit integer, so a resource at that revision has no next
// integer revision to move to. One such row in the list is enough for true.
StoreResult<bool> task_list_has_exhausted_resource(Connection& connection, std::string_view task_list_id) {
  return one_row(connection,
                 "SELECT EXISTS(SELECT 1 FROM user_resources WHERE task_list=?1 AND revision=9223372036854775807)",
                 {Param(task_list_id)}, flag);
}

// Gives the total as it would be with this resource's present body taken out, the base for judging
// a replacement. With 1,000 bytes in use and a body of 300, the result is 700. For an unknown id
// the inner SELECT is NULL, and `coalesce` turns it into 0, so the full 1,000 is returned.
StoreResult<std::int64_t> usage_bytes_without_resource(Connection& connection, std::string_view id) {
  return one_row(connection,
                 "SELECT bytes - coalesce((SELECT length(CAST(body AS BLOB)) FROM user_resources WHERE id = ?1), 0) "
                 "FROM user_resource_usage WHERE id = 1",
                 {Param(id)}, integer);
}

// The total is read from its stored row, not summed from the bodies. If that row is missing, the
// result is an error and not 0.
StoreResult<std::int64_t> read_resource_usage_bytes(Connection& connection) {
  return one_row(connection, "SELECT bytes FROM user_resource_usage WHERE id=1", {}, integer);
}

StoreResult<std::int64_t> count_live_task_lists(Connection& connection) {
  return one_row(connection, "SELECT count(*) FROM task_lists WHERE deleted=0", {}, integer);
}

// Deleted lists keep their rows with `deleted` set, so false means either unknown or deleted.
StoreResult<bool> live_task_list_exists(Connection& connection, std::string_view id) {
  return one_row(connection, "SELECT EXISTS(SELECT 1 FROM task_lists WHERE id=?1 AND deleted=0)", {Param(id)},
                 flag);
}

// ---- Work records ----

StoreResult<std::int64_t> count_work_memories(Connection& connection) {
  return one_row(connection, "SELECT count(*) FROM work_memories", {}, integer);
}

// The reader ignores the row, since its presence is the whole answer. That is why `has_value` is
// returned and not the bool inside, and why an error other than `NoRow` still reaches the caller.
StoreResult<bool> probe_work_row(Connection& connection, std::string_view work_id) {
  auto present = optional_row(connection, "SELECT 1 FROM works WHERE id = ?1", {Param(work_id)},
                              [](const Row&) -> StoreResult<bool> { return true; });
  if (!present) return std::unexpected(std::move(present.error()));
  return present->has_value();
}

StoreResult<std::uint64_t> count_works(Connection& connection) {
  return one_row(connection, "SELECT count(*) FROM works", {}, count);
}

// An unknown Work and a Work without plans both give 0.
StoreResult<std::uint64_t> count_work_plans(Connection& connection, std::string_view work_id) {
  return one_row(connection, "SELECT count(*) FROM work_plans WHERE work_id = ?1", {Param(work_id)}, count);
}

StoreResult<std::optional<AuthoringReceipt>> read_authoring_receipt(Connection& connection,
                                                                    std::string_view command_id) {
  // The digest is read as raw bytes. A body of 512 bytes is still returned, while at 513 the CASE
  // yields NULL in a column that is read here as required text.
  return optional_row(connection,
                      "SELECT request_digest, CASE WHEN length(CAST(body AS BLOB)) <= 512 THEN body END "
                      "FROM work_authoring_commands WHERE command_id = ?1",
                      {Param(command_id)}, [](const Row& row) -> StoreResult<AuthoringReceipt> {
                        auto digest = row.read_bytes(0);
                        if (!digest) return std::unexpected(std::move(digest.error()));
                        auto body = row.read_text(1);
                        if (!body) return std::unexpected(std::move(body.error()));
                        return AuthoringReceipt{std::move(*digest), std::move(*body)};
                      });
}

// Expects a Work with at least one event: over no rows `min`, `max` and `sum` are NULL, yet all
// five columns are read as plain integers. `read_work_event_span` covers the empty case.
StoreResult<WorkEventSummary> summarize_work_events(Connection& connection, std::string_view work_id) {
  // `kind IN (...)` is 1 or 0, so its sum counts the listed kinds. For created at 1,
  // question_opened at 2, objective_edited at 3 and runtime_changed at 4, the row is 4, 1, 4, 3,
  // 3. Without an objective edit the last column falls back to 1.
  return one_row(connection,
                 "SELECT count(*), min(revision), max(revision), "
                 "sum(kind IN ('created', 'objective_edited', 'question_opened', 'question_answered', "
                 "'draft_replaced')), "
                 "coalesce(max(CASE WHEN kind = 'objective_edited' THEN revision END), 1) "
                 "FROM work_events WHERE work_id = ?1",
                 {Param(work_id)}, [](const Row& row) -> StoreResult<WorkEventSummary> {
                   WorkEventSummary out;
                   std::int64_t* fields[] = {&out.count, &out.lowest_revision, &out.highest_revision,
                                             &out.authored_kinds, &out.objective_revision};
                   for (std::size_t i = 0; i < 5; ++i) {
                     auto value = row.read_i64(i);
                     if (!value) return std::unexpected(std::move(value.error()));
                     *fields[i] = *value;
                   }
                   return out;
                 });
}

// For a Work without events the count is 0 and both revisions are absent, because `min` and `max`
// over no rows are NULL.
StoreResult<WorkEventSpan> read_work_event_span(Connection& connection, std::string_view work_id) {
  return one_row(connection, "SELECT count(*), min(revision), max(revision) FROM work_events WHERE work_id = ?1",
                 {Param(work_id)}, [](const Row& row) -> StoreResult<WorkEventSpan> {
                   auto count = row.read_i64(0);
                   if (!count) return std::unexpected(std::move(count.error()));
                   auto lowest = row.read_optional_i64(1);
                   if (!lowest) return std::unexpected(std::move(lowest.error()));
                   auto highest = row.read_optional_i64(2);
                   if (!highest) return std::unexpected(std::move(highest.error()));
                   return WorkEventSpan{*count, *lowest, *highest};
                 });
}

StoreResult<std::uint64_t> count_work_environments(Connection& connection) {
  return one_row(connection, "SELECT count(*) FROM work_environments", {}, count);
}

// An absent result means that the space has no row in the selection table.
StoreResult<std::optional<std::string>> read_environment_selection(Connection& connection,
                                                                   std::string_view space_id) {
  return optional_row(connection, "SELECT environment_id FROM work_environment_selection WHERE space_id=?1",
                      {Param(space_id)}, text);
}

// ---- Work media, agent work and the write-ahead log ----

StoreResult<RecordMediaCounts> count_record_media(Connection& connection, std::string_view profile_id,
                                                  std::string_view attempt_id, std::string_view step_id) {
  // The three counts have different scopes: one step of one attempt, the whole profile, and the
  // stored size over all profiles, whose subquery has no filter. Being one statement, they
  // describe the same state of the table. `coalesce` makes the size 0 when there are no rows.
  return one_row(connection,
                 "SELECT (SELECT count(*) FROM work_record_media "
                 "WHERE profile_id = ?1 AND attempt_id = ?2 AND step_id = ?3), "
                 "(SELECT count(*) FROM work_record_media WHERE profile_id = ?1), "
                 "(SELECT coalesce(sum(length(png)), 0) FROM work_record_media)",
                 {Param(profile_id), Param(attempt_id), Param(step_id)},
                 [](const Row& row) -> StoreResult<RecordMediaCounts> {
                   RecordMediaCounts out;
                   std::uint64_t* fields[] = {&out.in_step, &out.in_profile, &out.total_png_bytes};
                   for (std::size_t i = 0; i < 3; ++i) {
                     auto value = row.read_u64(i);
                     if (!value) return std::unexpected(std::move(value.error()));
                     *fields[i] = *value;
                   }
                   return out;
                 });
}

// `sum` over an empty table is NULL, which `coalesce` turns into 0 so that it can be read as an
// integer.
StoreResult<std::int64_t> sum_agent_artifact_bytes(Connection& connection) {
  return one_row(connection, "SELECT coalesce(sum(length(body)), 0) FROM agent_work_artifacts", {}, integer);
}

namespace {

// The order is that of SQLite's checkpoint row: busy, frames in the log, frames copied. The values
// are signed because SQLite reports -1 for both frame counts when the database is not in
// write-ahead mode.
StoreResult<WalCheckpoint> read_wal_checkpoint(const Row& row) {
  WalCheckpoint out;
  std::int64_t* fields[] = {&out.busy, &out.log_frames, &out.checkpointed_frames};
  for (std::size_t i = 0; i < 3; ++i) {
    auto value = row.read_i64(i);
    if (!value) return std::unexpected(std::move(value.error()));
    *fields[i] = *value;
  }
  return out;
}

}  // namespace

// On success the log file is cut to zero bytes. A checkpoint blocked by another connection still
// returns a row, with `busy` at 1, so a successful result alone does not prove that the log was
// emptied.
StoreResult<WalCheckpoint> truncate_write_ahead_log(Connection& connection) {
  return one_row(connection, "PRAGMA wal_checkpoint(TRUNCATE)", {}, &read_wal_checkpoint);
}

// FULL copies the frames into the database but does not shorten the log file. As with the
// truncating form, `busy` must be looked at to know whether it finished.
StoreResult<WalCheckpoint> copy_write_ahead_log(Connection& connection) {
  return one_row(connection, "PRAGMA wal_checkpoint(FULL)", {}, &read_wal_checkpoint);
}

// The SQL is run as given with nothing bound, so it must have no parameters that need values. Its
// first row must carry an integer in the first column, and a statement that returns no row is an
// error.
StoreResult<std::int64_t> count_by_statement(Connection& connection, std::string_view sql) {
  return one_row(connection, sql, {}, integer);
}

}  // namespace nomvel::store
