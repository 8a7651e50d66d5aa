// Inserts into the agent-work tables at the edges of their capacity triggers, which count (and, for record media,
// sum) the whole table before every insert: a screenshot into a record media table holding nearly 64 MiB, and a run
// into a run table holding 4,095 settled runs. One insert is timed per iteration, on a real "work.sqlite" under the
// store's connection settings; the row is removed again outside the timing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "nomvel/store/migrations.hpp"
#include "nomvel/store/connections.hpp"

namespace {

using namespace nomvel::store;

class WorkFile {
 public:
  explicit WorkFile(benchmark::State& state) {
    dir_ = std::filesystem::temp_directory_path() / ("nomvel-work-capacity-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto connection = Connection::open((dir_ / "work.sqlite").string());
    if (!connection || !configure_durable_connection(*connection) ||
        !apply_migration_list(*connection, work_migration_list())) {
      state.SkipWithError("cannot create the Work database");
      return;
    }
    db_.emplace(std::move(*connection));
  }
  ~WorkFile() {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  WorkFile(const WorkFile&) = delete;
  WorkFile& operator=(const WorkFile&) = delete;

  bool ready() const { return db_.has_value(); }
  bool run(benchmark::State& state, std::string_view sql) {
    if (auto done = db_->execute_script(sql); !done) {
      state.SkipWithError(done.error().display_text().c_str());
      return false;
    }
    return true;
  }

 private:
  std::filesystem::path dir_;
  std::optional<Connection> db_;
};

// Runs `first`..`last`: terminal, settled under their own number, without recovery history.
std::string settled_runs(int first, int last) {
  return "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(first) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(last) +
         ") INSERT INTO agent_work_runs (run_key, record, terminal, settled) SELECT unhex(printf('%064X', i)), "
         "unhex('010000' || hex(zeroblob(29)) || printf('%064X', i) || hex(zeroblob(32))), 1, i FROM n;";
}

void BM_InsertRecordMediaNear64MiB(benchmark::State& state) {
  WorkFile work(state);
  if (!work.ready()) return;
  // 1,023 images of 65,536 bytes over four profiles leave room for exactly one more full-size image.
  if (!work.run(state, settled_runs(1, 1) +
                           "INSERT INTO agent_work_artifacts (run_key, profile_id, artifact_id, digest, body) VALUES "
                           "(unhex(printf('%064X', 1)), printf('P%025d', 9), unhex(printf('%032X', 1)), "
                           "zeroblob(32), X'00');"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1023) "
                           "INSERT INTO work_record_media SELECT printf('P%025d', i / 256), printf('W%025d', 1), "
                           "printf('E%025d', 1), printf('A%025d', 1), printf('S%025d', i / 12), i, "
                           "unhex(printf('%032X', 1)), X'00', zeroblob(65536) FROM n;"))
    return;
  const std::string insert =
      "INSERT INTO work_record_media VALUES (printf('P%025d', 9), printf('W%025d', 1), printf('E%025d', 1), "
      "printf('A%025d', 1), printf('S%025d', 1), 0, unhex(printf('%032X', 1)), X'00', zeroblob(65536));";
  for (auto _ : state) {
    if (!work.run(state, insert)) break;
    state.PauseTiming();
    const bool removed = work.run(state, "DELETE FROM work_record_media WHERE profile_id = printf('P%025d', 9);");
    state.ResumeTiming();
    if (!removed) break;
  }
}

void BM_InsertRunAt4096(benchmark::State& state) {
  WorkFile work(state);
  if (!work.ready() || !work.run(state, settled_runs(1, 4095))) return;
  const std::string insert = settled_runs(5000, 5000);
  for (auto _ : state) {
    if (!work.run(state, insert)) break;
    state.PauseTiming();
    const bool removed = work.run(state, "DELETE FROM agent_work_runs WHERE settled = 5000;");
    state.ResumeTiming();
    if (!removed) break;
  }
}

BENCHMARK(BM_InsertRecordMediaNear64MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertRunAt4096)->Unit(benchmark::kMicrosecond);

}  // namespace
