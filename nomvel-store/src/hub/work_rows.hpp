#pragma once
// What the Work document and execution stores share: statements run on the caller's transaction with every failure
// turned into its Work refusal class, and the early return of a refusal.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <expected>
#include <type_traits>
#include <string_view>
#include <utility>

#include "nomvel/core/work/authoring.hpp"
#include "nomvel/core/work/environment.hpp"
#include "nomvel/core/work/plan_json.hpp"
#include "nomvel/core/work/runtime.hpp"
#include "nomvel/store/connection.hpp"
#include "nomvel/store/work_refusal.hpp"

// Binds the result of `expr` to `name`, or returns its refusal.
#define NOMVEL_WORK_TRY(name, expr) \
  auto name = (expr);               \
  if (!name) return std::unexpected(name.error())

namespace nomvel::store::work_rows {

namespace work = core::work;

// The stored text of an enumeration value is its JSON text without the quotation marks: one rule for both.
template <class E, std::size_t N>
const std::array<std::string, N>& stored_texts() {
  static const std::array<std::string, N> texts = [] {
    std::array<std::string, N> out;
    for (std::size_t i = 0; i < N; ++i) {
      const std::string quoted = json::write(static_cast<E>(i));
      out[i] = quoted.substr(1, quoted.size() - 2);
    }
    return out;
  }();
  return texts;
}

// The value whose stored text is exactly `text`; Invalid for any other text, or none.
template <class E, std::size_t N>
WorkStoreResult<E> parse_stored(const std::optional<std::string>& text) {
  if (!text) return std::unexpected(WorkStoreRefusal::Invalid);
  const auto& texts = stored_texts<E, N>();
  for (std::size_t i = 0; i < N; ++i)
    if (texts[i] == *text) return static_cast<E>(i);
  return std::unexpected(WorkStoreRefusal::Invalid);
}

inline WorkStoreResult<work::WorkAuthor> parse_author(const std::optional<std::string>& text) {
  return parse_stored<work::WorkAuthor, 4>(text);
}
inline WorkStoreResult<work::WorkAuthoringStatus> parse_status(const std::optional<std::string>& text) {
  return parse_stored<work::WorkAuthoringStatus, 3>(text);
}
inline WorkStoreResult<work::WorkLifecycle> parse_lifecycle(const std::optional<std::string>& text) {
  return parse_stored<work::WorkLifecycle, 2>(text);
}
inline const std::string& author_text(work::WorkAuthor author) {
  return stored_texts<work::WorkAuthor, 4>()[static_cast<std::size_t>(author)];
}

inline WorkStoreResult<void> accepted_or(work::WorkCheck check) {
  if (!check) return std::unexpected(work_store_refusal(check));
  return {};
}

// The value, or the class of the Work rule's refusal.
template <class T>
WorkStoreResult<T> refusal_or(std::expected<T, work::WorkRefusal> result) {
  if (!result) return std::unexpected(work_store_refusal(result.error()));
  return std::move(*result);
}

using work::runtime::execution_is_live;

inline const std::string& status_text(work::WorkAuthoringStatus status) {
  return stored_texts<work::WorkAuthoringStatus, 3>()[static_cast<std::size_t>(status)];
}
inline const std::string& lifecycle_text(work::WorkLifecycle lifecycle) {
  return stored_texts<work::WorkLifecycle, 2>()[static_cast<std::size_t>(lifecycle)];
}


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

// A table of command receipts that keeps at most `bound` of them. Receipts leave in the order they were stored (their
// `sequence`, one above the largest stored when written), never by command id: ids are minted from a wall clock that
// may step back, and a receipt written after such a step must not be the next to go, or a resend of its command
// would be applied a second time.
struct WorkReceiptTable {
  std::string_view count_sql;
  std::string_view evict_sql;
  std::int64_t bound = 0;
};

// The statements of a receipt table named by a string literal, and the value its insert gives the new row's sequence.
#define NOMVEL_WORK_RECEIPT_TABLE(TABLE, BOUND)                                                       \
  ::nomvel::store::work_rows::WorkReceiptTable{                                                       \
      "SELECT count(*) FROM " TABLE,                                                                  \
      "DELETE FROM " TABLE " WHERE sequence IN (SELECT sequence FROM " TABLE " ORDER BY sequence LIMIT ?1)", \
      static_cast<std::int64_t>(BOUND)}
#define NOMVEL_WORK_RECEIPT_NEXT_SEQUENCE(TABLE) "(SELECT coalesce(max(sequence), 0) + 1 FROM " TABLE ")"

// Gives up the oldest receipts so that the one about to be stored fits under the bound.
inline WorkStoreResult<void> make_room_for_receipt(Connection& connection, const WorkReceiptTable& table) {
  NOMVEL_WORK_TRY(count, one_row(connection, table.count_sql, {}, WorkStoreRefusal::StorageFailure,
                                 [](const Row& row) { return column(row.read_i64(0)); }));
  if (*count < table.bound) return {};
  const Param params[] = {*count - table.bound + 1};
  NOMVEL_WORK_TRY(dropped, execute(connection, table.evict_sql, params));
  return {};
}

}  // namespace nomvel::store::work_rows
