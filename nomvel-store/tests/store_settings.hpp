#pragma once
// The connection settings the store opens its databases with, for tests and benchmarks until the store's own
// connection set-up exists: defensive mode on, trusted schema and double-quoted strings off, then the durable
// pragmas; profile databases then relax synchronous writes to NORMAL.

#include <sqlite3.h>

#include "nomvel/store/connection.hpp"
#include "sqlite_access.hpp"

namespace nomvel::store::testing {

inline StoreResult<void> configure_like_the_store(Connection& connection, bool profile) {
  sqlite3* db = detail::StatementAccess::db(connection);
  const int switches[][2] = {{SQLITE_DBCONFIG_DEFENSIVE, 1},
                             {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
                             {SQLITE_DBCONFIG_DQS_DDL, 0},
                             {SQLITE_DBCONFIG_DQS_DML, 0}};
  for (const auto& [option, value] : switches) {
    int now = -1;
    if (int rc = sqlite3_db_config(db, option, value, &now); rc != SQLITE_OK)
      return std::unexpected(detail::engine_failure(db, rc));
  }
  auto durable = connection.execute_script(
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA secure_delete=ON; PRAGMA foreign_keys=ON; "
      "PRAGMA trusted_schema=OFF; PRAGMA cell_size_check=ON; PRAGMA temp_store=MEMORY; "
      "PRAGMA journal_size_limit=4194304; PRAGMA wal_autocheckpoint=1000; PRAGMA busy_timeout=5000;");
  if (!durable || !profile) return durable;
  return connection.execute_script("PRAGMA synchronous=NORMAL;");
}

}  // namespace nomvel::store::testing
