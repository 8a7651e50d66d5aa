#pragma once
// What the Work document and execution stores share: statements run on the caller's transaction with every failure
// turned into its Work refusal class, and the early return of a refusal.

#include <cstdint>
#include <expected>
#include <type_traits>
#include <string_view>
#include <utility>

#include "nomvel/store/connection.hpp"
#include "nomvel/store/work_refusal.hpp"

// Binds the result of `expr` to `name`, or returns its refusal.
#define NOMVEL_WORK_TRY(name, expr) \
  auto name = (expr);               \
  if (!name) return std::unexpected(name.error())

namespace nomvel::store::work_rows {

// Hands each row of `sql` to `take` (a callable taking `const Row&` and giving `WorkStoreResult<void>`), stopping
// at its first refusal. Statement failures are mapped with `work_read_refusal`.
template <class Take>
WorkStoreResult<void> for_each_row(Connection& connection, std::string_view sql, Params params, Take&& take) {
  auto statement = connection.prepare_cached(sql);
  if (!statement) return std::unexpected(work_read_refusal(statement.error()));
  auto rows = RowCursor::bind(*statement, params);
  if (!rows) return std::unexpected(work_read_refusal(rows.error()));
  for (;;) {
    auto stepped = rows->statement().step();
    if (!stepped) return std::unexpected(work_read_refusal(stepped.error()));
    if (!*stepped) return {};
    if (auto taken = take(rows->statement().row()); !taken) return taken;
  }
}

// The one row of `sql` mapped by `read` (giving `WorkStoreResult<T>`), or `missing` when there is none.
template <class Read>
auto one_row(Connection& connection, std::string_view sql, Params params, WorkStoreRefusal missing, Read&& read)
    -> std::invoke_result_t<Read&, const Row&> {
  auto statement = connection.prepare_cached(sql);
  if (!statement) return std::unexpected(work_read_refusal(statement.error()));
  auto stepped = statement->bind_and_step(params);
  if (!stepped) return std::unexpected(work_read_refusal(stepped.error()));
  if (!*stepped) return std::unexpected(missing);
  // The statement goes back to the cache reset when it is dropped.
  return read(statement->row());
}

// Runs a statement that gives no row; the number of rows changed. Failures are mapped with
// `work_write_refusal`, where the schema's capacity triggers surface.
inline WorkStoreResult<std::int64_t> execute(Connection& connection, std::string_view sql, Params params) {
  auto statement = connection.prepare_cached(sql);
  if (!statement) return std::unexpected(work_write_refusal(statement.error()));
  auto changed = statement->execute(params);
  if (!changed) return std::unexpected(work_write_refusal(changed.error()));
  return *changed;
}

// A column read, its failure mapped with `work_read_refusal`.
template <class T>
WorkStoreResult<T> column(StoreResult<T> read) {
  if (!read) return std::unexpected(work_read_refusal(read.error()));
  return std::move(*read);
}

}  // namespace nomvel::store::work_rows
