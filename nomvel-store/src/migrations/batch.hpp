#pragma once
// How a migration step that is one or more fixed SQL texts runs them.
#include <string_view>

#include "nomvel/store/migrations.hpp"

namespace nomvel::store::migrations {

using StepResult = std::expected<void, StoreError>;

// Executes every statement of one SQL text on the transaction's connection; the first failure is returned as SQLite
// reported it.
StepResult execute_batch(StoreTransaction& transaction, std::string_view sql);

// A step made of fixed texts, run in order; a text runs only when every one before it succeeded.
template <const std::string_view&... Sql>
StepResult batch_step(StoreTransaction& transaction) {
  StepResult result;
  (void)(... && (result = execute_batch(transaction, Sql)).has_value());
  return result;
}

}  // namespace nomvel::store::migrations
