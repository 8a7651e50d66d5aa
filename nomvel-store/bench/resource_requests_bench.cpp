// Resource reads and writes at their sizes: a page of the task listing (the eight-value keyset bound and `instr`
// over the search text) and the seven task counts over 10,000 tasks, and one request whose body is 524,288 bytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "nomvel/platform/clock.hpp"
#include "nomvel/store/connections.hpp"
#include "nomvel/store/hub/profile_access.hpp"
#include "nomvel/store/resource_reads.hpp"
#include "slot_stand_ins.hpp"

namespace resource_requests_bench {

using namespace nomvel::store;
namespace resources = nomvel::core::resources;
using nomvel::core::ids::ProfileId;

// The one profile, registered, over the benchmark's database.
class OneProfileHub final : public HubProfileAccess {
 public:
  // Keeps a reference, so the connection must stay in place for as long as calls go through the
  // hub. The same connection answers for whatever profile id is asked and for the registry.
  explicit OneProfileHub(Connection& db) : db_(db) {}
  bool profile_admits_writes(ProfileId) override { return true; }
  StoreResult<Connection*> check_profile_storage_writable(ProfileId) override { return &db_; }
  bool profile_is_registered(ProfileId) override { return true; }
  bool in_session_recovery() override { return false; }
  Connection& registry_connection() override { return db_; }
  bool profile_degraded(ProfileId) override { return false; }
  std::vector<ProfileId> registered_profiles() override { return {}; }
  StoreResult<std::vector<ProfileId>> journaled_profiles() override { return std::vector<ProfileId>{}; }
  bool commit_pending_session() override { return true; }
  bool flush_profile_visits(ProfileId) override { return true; }
  bool flush_profile_time(ProfileId) override { return true; }
  StoreResult<void> dispose_session_backup(ProfileId) override { return {}; }

 private:
  Connection& db_;
};

// Pads the number to ten digits, so 42 gives "bench-request-0000000042" and ids have one length.
// `n` may have at most ten digits, since the subtraction is unsigned.
std::string request_id(std::size_t n) {
  std::string id = std::to_string(n);
  return "bench-request-" + std::string(10 - id.size(), '0') + id;
}

class Tasks {
 public:
  // A failure to open or migrate returns with `db_` empty, which `ready()` reports. A task that
  // cannot be created is reported through `state` alone, and its timed loop then runs no
  // iteration.
  Tasks(benchmark::State& state, std::size_t count) {
    dir_ = std::filesystem::temp_directory_path() / ("nomvel-resource-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto connection = Connection::open((dir_ / "profile-01J9ZQ00000000000000000PRF.sqlite").string());
    if (!connection || !set_synchronous_normal(*connection) ||
        !apply_migration_list(*connection, test_support::walkable(profile_migration_list()))) {
      state.SkipWithError("cannot create the profile database");
      return;
    }
    db_.emplace(std::move(*connection));
    // The hub refers to the connection inside `db_`, so `db_` has to be filled first.
    hub_.emplace(*db_);
    for (std::size_t i = 0; i < count; ++i) {
      resources::ResourceDraft draft;
      draft.title = "Task " + std::to_string(i) + (i % 10 == 0 ? " call the office" : "");
      resources::content::Task task;
      // Due dates run from 2026-01-10 to 2026-01-29 and the day is always two digits: task 25 gets
      // 2026-01-15. The day the benchmarks ask about thus has tasks before, on and after it.
      task.due_date = "2026-01-" + std::to_string(10 + i % 20);
      if (i % 7 == 0) task.details.deadline = "2026-01-1" + std::to_string(i % 10);
      if (i % 5 == 0) {
        // Status and flag are set together so that they agree. Multiples of 10 are multiples of 5
        // too, so the tasks with "call" in the title are among the Done ones.
        task.status = resources::TaskStatus::Done;
        task.completed = true;
      }
      task.details.inbox = i % 3 == 0;
      draft.pinned = i % 11 == 0;
      draft.content = task;
      // Tasks go in through the same call path the listing uses, one request each with its own id,
      // all before the timed loop.
      if (!std::holds_alternative<resources::response::Applied>(
              call(resources::call::Mutate{{1, request_id(i), resources::intent::Create{draft}}}))) {
        state.SkipWithError("cannot create the tasks");
        return;
      }
    }
  }
  // The connection is closed before its folder is deleted.
  ~Tasks() {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  // A copy would hold a hub that refers to the first object's connection, and both destructors
  // would delete the same folder.
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  bool ready() const { return db_.has_value(); }
  Connection& db() { return *db_; }
  resources::ResourceResponse call(const resources::ResourceCall& c) {
    return handle_resource_call(*hub_, *ProfileId::parse_canonical("01J9ZQ00000000000000000PRF"), c, context_);
  }

 private:
  std::filesystem::path dir_;
  std::optional<Connection> db_;
  std::optional<OneProfileHub> hub_;
  ResourceRequestContext context_{nomvel::platform::real_clock(), nullptr};
};

void BM_ListTasksPageOfTenThousand(benchmark::State& state) {
  Tasks tasks(state, 10'000);
  if (!tasks.ready()) return;
  // The benchmark argument is cast to `TaskView` unchecked, so renumbering that enumeration
  // changes which views are timed. "call" occurs in every tenth title, 1,000 of the 10,000.
  const resources::call::ListTasks query{
      {std::nullopt, static_cast<resources::TaskView>(state.range(0)), "2026-01-15", "call", std::nullopt, 50}};
  for (auto _ : state) {
    auto page = tasks.call(query);
    if (!std::holds_alternative<resources::response::TaskPage>(page)) state.SkipWithError("no page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ListTasksPageOfTenThousand)->Arg(1)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond);

void BM_CountTasksByViewOfTenThousand(benchmark::State& state) {
  Tasks tasks(state, 10'000);
  if (!tasks.ready()) return;
  for (auto _ : state) {
    // Reads straight from the connection, without the hub, for the same day as the listing.
    auto counts = count_tasks_by_view(tasks.db(), "2026-01-15");
    if (!counts) state.SkipWithError("no counts");
    benchmark::DoNotOptimize(counts);
  }
}
BENCHMARK(BM_CountTasksByViewOfTenThousand)->Unit(benchmark::kMillisecond);

// Each iteration replaces the same task with a body of the same size, so the body total stays put. The request is
// applied directly: a task's description is bounded far below the body limit for callers, and the receipt form may
// hold at most 524,288 bytes, so the body is that less the request's own wrapping (a few dozen bytes).
void BM_MutateHalfMebibyteBody(benchmark::State& state) {
  Tasks tasks(state, 1);
  if (!tasks.ready()) return;
  resources::ResourceDraft draft;
  draft.title = "Long";
  draft.content = resources::content::Task{};
  auto created = tasks.call(resources::call::Mutate{{1, request_id(900'000), resources::intent::Create{draft}}});
  // Points into `created`, which therefore has to be a named variable; the id is copied out below.
  const auto* applied = std::get_if<resources::response::Applied>(&created);
  if (applied == nullptr) {
    state.SkipWithError("cannot create the task");
    return;
  }
  const std::string id = applied->record.id;
  const auto profile = *ProfileId::parse_canonical("01J9ZQ00000000000000000PRF");
  const ResourceRequestContext context{nomvel::platform::real_clock(), nullptr};
  // Never sent: it only measures the wrapping while the description is empty. Its seven-digit
  // revision is at least as long as any sent up to 9,999,999, so the filled request stays within
  // the limit.
  const resources::ResourceCommand bare{1, request_id(0), resources::intent::Replace{id, "1000000", draft}};
  const std::size_t room = kResourceRequestFormMaxBytes - resources::write_resource_request_json(bare).size();
  // A reference into `draft`, so filling it changes the draft sent below; `draft.content` must not
  // be assigned again while it is in use.
  auto& description = std::get<resources::content::Task>(draft.content).description;
  std::size_t revision = 1;
  std::size_t n = 1'000'000;
  std::size_t body = 0;
  for (auto _ : state) {
    // The letter changes with the revision ('b' for 1, 'c' for 2), so each body differs from the
    // one it replaces, and a plain letter takes one byte in JSON.
    description.assign(room, static_cast<char>('a' + revision % 26));
    // Each replacement names the revision the previous one left, starting from 1 for the created
    // task. Request numbers start at 1,000,000, clear of those used for planting and creating.
    auto answer = apply_resource_request(
        tasks.db(), profile,
        {1, request_id(n++), resources::intent::Replace{id, std::to_string(revision++), draft}}, context);
    if (!answer || !std::holds_alternative<resources::response::Applied>(*answer)) state.SkipWithError("refused");
  }
  // Measured after the loop, outside the timing; it counts the draft alone, without the request
  // around it.
  body = resources::write_resource_draft_json(draft).size();
  state.counters["body_bytes"] = static_cast<double>(body);
}
BENCHMARK(BM_MutateHalfMebibyteBody)->Unit(benchmark::kMillisecond);

}  // namespace resource_requests_bench
