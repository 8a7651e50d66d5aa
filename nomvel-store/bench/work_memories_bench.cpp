// The two Work memory commands whose cost grows with what is stored, on a real profile database holding the full
// 500 facts: adding a fact, which reads every stored text to compare its normalised key before it is refused at the
// capacity (the transaction rolls back, so every iteration sees the same table), and a search of 8 prefix terms.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "nomvel/store/connections.hpp"
#include "nomvel/store/work_memories.hpp"
#include "slot_stand_ins.hpp"

namespace {

using namespace nomvel::store;

// Holds the database open in its own temporary directory for one benchmark. db_ is filled only
// once every setup step has succeeded, so ready() means that all 500 facts are stored.
class FullMemories {
 public:
  explicit FullMemories(benchmark::State& state) {
    dir_ = std::filesystem::temp_directory_path() / ("nomvel-work-memories-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto connection = Connection::open((dir_ / "profile-01J9ZQ00000000000000000PRF.sqlite").string());
    // The facts are the last link of the short circuit, after the schema they need. The fixed part
    // of an id has 22 characters and the padded number 4, giving 26, and the number in the text
    // makes every fact different.
    if (!connection || !set_synchronous_normal(*connection) ||
        !apply_migration_list(*connection, test_support::walkable(profile_migration_list())) ||
        !connection->execute_script(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)\n"
            "INSERT INTO work_memories (id, text, kind, created_ms)\n"
            "  SELECT printf('01J9ZQ0000000000000000%04d', i), 'Prefers the window seat on train number ' || i || "
            "' when travelling to Rome in spring', 'preference', i FROM n;")) {
      state.SkipWithError("cannot create the profile database");
      return;
    }
    db_.emplace(std::move(*connection));
  }
  ~FullMemories() {
    // Closes the database first, so that its files are not deleted under an open connection.
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  FullMemories(const FullMemories&) = delete;
  FullMemories& operator=(const FullMemories&) = delete;

  bool ready() const { return db_.has_value(); }
  Connection& db() { return *db_; }

 private:
  std::filesystem::path dir_;
  std::optional<Connection> db_;
};

void BM_AddMemoryAtCapacity(benchmark::State& state) {
  FullMemories fixture(state);
  if (!fixture.ready()) return;
  work_memory_command::Add add;
  add.id = "01J9ZQ0000000000000000MEM1";
  // Matches none of the stored texts, so the comparison finds no duplicate and the refusal comes
  // from the capacity.
  add.text = "Books the aisle seat on overnight ferries";
  add.created_ms = 1000;
  for (auto _ : state) {
    const WorkMemoryOutcome outcome = edit_work_memories(fixture.db(), add);
    const auto* refused = std::get_if<work_memory_outcome::Refused>(&outcome);
    // get_if gives null for any other outcome, so an accepted or differently refused command is
    // reported as an error instead of being timed as this path.
    if (!refused || refused->refusal != WorkStoreRefusal::Capacity) state.SkipWithError("not refused at capacity");
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_AddMemoryAtCapacity)->Unit(benchmark::kMicrosecond);

void BM_SearchMemoriesEightTerms(benchmark::State& state) {
  FullMemories fixture(state);
  if (!fixture.ready()) return;
  // "travel" matches only as a prefix, of "travelling". Just 11 facts have a word starting with 42
  // (42 and 420 to 429), so the full page of 50 expected below shows that a fact need not match
  // every term.
  const work_memory_command::Query query{std::nullopt, "window seat train rome spring travel prefers 42", 50};
  for (auto _ : state) {
    const WorkMemoryOutcome outcome = edit_work_memories(fixture.db(), query);
    const auto* found = std::get_if<work_memory_outcome::Memories>(&outcome);
    if (!found || found->memories.size() != 50) state.SkipWithError("the search did not fill its page");
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_SearchMemoriesEightTerms)->Unit(benchmark::kMicrosecond);

}  // namespace
