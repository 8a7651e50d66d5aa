/*
 * Turns query rows into layout structs, one reader per row shape. Each reader passes its column
 * reads through `take` with one shared result, so the first error is the one the caller gets and a
 * half-filled struct is never returned. Columns are read by position, so the indexes must match
 * the select order of the query behind the row. `read_catalog_head` also prepares and runs its own
 * SQL.
 */
#include "nomvel/store/row_layouts.hpp"

#include <utility>

namespace nomvel::store {

namespace row_layouts {

// Reads each column in order into `out`, stopping at the first failure.
template <class T, class Read>
bool take(StoreResult<void>& failed, T& out, Read&& read) {
  if (!failed) return false;
  auto value = std::forward<Read>(read)();
  if (!value) {
    failed = std::unexpected(std::move(value.error()));
    return false;
  }
  // Written only on success: a failed column and those after it keep what they held, so the
  // readers must test `ok` before returning the struct.
  out = std::move(*value);
  return true;
}

}  // namespace row_layouts

StoreResult<WorkRowLayout> read_work_row_layout(const Row& row) {
  using row_layouts::take;
  WorkRowLayout out;
  StoreResult<void> ok;
  take(ok, out.schema_version, [&] { return row.read_u16(0); });
  take(ok, out.revision, [&] { return row.read_i64(1); });
  take(ok, out.status, [&] { return row.read_optional_text(2); });
  take(ok, out.objective, [&] { return row.read_optional_text(3); });
  take(ok, out.current_plan, [&] { return row.read_optional_i64(4); });
  take(ok, out.lifecycle, [&] { return row.read_text(5); });
  take(ok, out.objective_revision, [&] { return row.read_i64(6); });
  take(ok, out.context_revision, [&] { return row.read_i64(7); });
  take(ok, out.objective_author, [&] { return row.read_text(8); });
  take(ok, out.event_floor, [&] { return row.read_i64(9); });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

StoreResult<WorkQuestionRowLayout> read_work_question_row(const Row& row) {
  using row_layouts::take;
  WorkQuestionRowLayout out;
  StoreResult<void> ok;
  take(ok, out.question_id, [&] { return row.read_text(0); });
  take(ok, out.position, [&] { return row.read_u64(1); });
  take(ok, out.body, [&] { return row.read_text(2); });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

// An aggregate without GROUP BY yields one row even for an empty table, so there is a row to map
// whatever the table holds. The CASE has no ELSE: with 0 or 3 catalog rows the result is that
// count and a NULL revision, with exactly 1 it is that row's revision.
StoreResult<CatalogHead> read_catalog_head(Connection& connection, CatalogHeadTable table) {
  // Both texts are fixed; the table is never named by a caller's text.
  const std::string_view sql =
      table == CatalogHeadTable::PagePermissions
          ? "SELECT count(*), CASE WHEN count(*) = 1 THEN max(revision) END FROM page_permission_catalog"
          : "SELECT count(*), CASE WHEN count(*) = 1 THEN max(revision) END FROM userscript_catalog";
  auto statement = connection.prepare_cached(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return query_one_row(*statement, {}, [](const Row& row) -> StoreResult<CatalogHead> {
    using row_layouts::take;
    CatalogHead out;
    StoreResult<void> ok;
    take(ok, out.count, [&] { return row.read_i64(0); });
    // Must stay an optional read, since the SQL yields NULL here for any count but 1.
    take(ok, out.revision, [&] { return row.read_optional_i64(1); });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out;
  });
}

StoreResult<AgentArtifactRowLayout> read_agent_artifact_row(const Row& row) {
  using row_layouts::take;
  AgentArtifactRowLayout out;
  StoreResult<void> ok;
  take(ok, out.artifact_id, [&] { return row.read_bytes(0); });
  take(ok, out.digest, [&] { return row.read_bytes(1); });
  take(ok, out.body, [&] { return row.read_bytes(2); });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

}  // namespace nomvel::store
