#pragma once
// The statements a connection runs, in order, as SQLite's statement trace reports them.

#include <sqlite3.h>

#include <string>
#include <vector>

#include "nomvel/store/connection.hpp"
#include "sqlite_access.hpp"

namespace nomvel::store::test_support {

class StatementTrace {
 public:
  explicit StatementTrace(Connection& connection) : db_(detail::StatementAccess::db(connection)) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementTrace::record, this);
  }
  StatementTrace(const StatementTrace&) = delete;
  StatementTrace& operator=(const StatementTrace&) = delete;
  ~StatementTrace() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }

  const std::vector<std::string>& statements() const { return statements_; }
  std::size_t count(std::string_view sql) const {
    std::size_t n = 0;
    for (const auto& s : statements_) n += s == sql ? 1 : 0;
    return n;
  }

 private:
  static int record(unsigned, void* self, void*, void* text) {
    const char* sql = static_cast<const char*>(text);
    // Statements run by triggers are reported as comments ("-- ..."); only the outer ones are kept.
    if (sql != nullptr && !std::string_view(sql).starts_with("--"))
      static_cast<StatementTrace*>(self)->statements_.emplace_back(sql);
    return 0;
  }
  sqlite3* db_;
  std::vector<std::string> statements_;
};

}  // namespace nomvel::store::test_support
