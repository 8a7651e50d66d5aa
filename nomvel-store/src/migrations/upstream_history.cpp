// Profile step 22. An earlier release created the upstream history at its own version 14; such databases already
// hold it and pass through unchanged.
#include "migrations/shared_sql.hpp"
#include "migrations/steps.hpp"
#include "nomvel/store/connection.hpp"
#include "nomvel/store/transaction.hpp"

namespace nomvel::store::migrations {

StepResult create_extension_upstream_history(StoreTransaction& transaction) {
  auto statement =
      transaction.connection().prepare("SELECT count(*) FROM sqlite_schema WHERE name='extension_upstream_history'");
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto present = query_one_row(*statement, {}, [](const Row& row) { return row.read_i64(0); });
  if (!present) return std::unexpected(std::move(present.error()));
  if (*present != 0) return {};
  return execute_batch(transaction, extension_upstream_history_sql);
}

}  // namespace nomvel::store::migrations
