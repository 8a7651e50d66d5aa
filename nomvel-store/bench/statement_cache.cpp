// One single-row read through the connection's statement cache against the same read prepared afresh.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "nomvel/store/connection.hpp"

namespace {

using nomvel::store::Connection;
using nomvel::store::Param;
using nomvel::store::Row;

// Shared by both benchmarks so that they differ only in how the statement is obtained. The id is
// the integer primary key, so running the read is one short lookup and the cost of preparing
// stands out.
constexpr std::string_view kRead = "SELECT title, revision FROM bookmarks WHERE id = ?1";

struct Database {
  Database() {
    path = std::filesystem::temp_directory_path() / ("nomvel-store-bench-" + std::to_string(::getpid()));
    // CREATE TABLE has no IF NOT EXISTS, so a leftover file under the same process id would make
    // the script fail.
    std::filesystem::remove(path);
    auto opened = Connection::open(path.string());
    if (!opened) std::abort();
    connection.emplace(std::move(*opened));
    auto made = connection->execute_script(
        "CREATE TABLE bookmarks(id INTEGER PRIMARY KEY, title TEXT NOT NULL, revision INTEGER NOT NULL);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
        "INSERT INTO bookmarks SELECT i, 'bookmark ' || i, i FROM n;");
    if (!made) std::abort();
  }
  ~Database() {
    // Members are destroyed only after this body, so without the reset the file would be removed
    // while its connection was still open.
    connection.reset();
    std::filesystem::remove(path);
  }
  std::filesystem::path path;
  std::optional<Connection> connection;
};

// Reads both columns, so each iteration pays for the text as well as the integer.
nomvel::store::StoreResult<std::int64_t> read_row(const Row& row) {
  auto title = row.read_text(0);
  if (!title) return std::unexpected(title.error());
  return row.read_i64(1);
}

void QueryOneRowCached(benchmark::State& state) {
  Database db;
  std::int64_t id = 0;
  for (auto _ : state) {
    auto statement = db.connection->prepare_cached(kRead);
    // The id wraps within the 1,000 stored rows: 0 gives 1, 999 gives 1000, and 1000 gives 1
    // again.
    auto value = query_one_row(*statement, {Param(id % 1000 + 1)}, read_row);
    benchmark::DoNotOptimize(value);
    ++id;
  }
}
BENCHMARK(QueryOneRowCached);

void QueryOneRowPreparedAfresh(benchmark::State& state) {
  Database db;
  std::int64_t id = 0;
  for (auto _ : state) {
    // The statement is local to the iteration, so its destruction is timed along with its
    // preparation.
    auto statement = db.connection->prepare(kRead);
    auto value = query_one_row(*statement, {Param(id % 1000 + 1)}, read_row);
    benchmark::DoNotOptimize(value);
    ++id;
  }
}
BENCHMARK(QueryOneRowPreparedAfresh);

}  // namespace
