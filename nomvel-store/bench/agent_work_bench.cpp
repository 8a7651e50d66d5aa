// Pruning the settled agent-work history at its largest: 4,096 settled clean runs, each with a result whose
// artifact a registered profile's Work executions might mention, so every run beyond the kept 256 costs one "instr"
// scan over that profile's execution bodies (four of 64 KiB). The whole list is rebuilt outside the timing.
#include <benchmark/benchmark.h>

#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "nomvel/store/hub/hub_state.hpp"
#include "nomvel/store/hub/protected_work.hpp"
#include "nomvel/store/migrations.hpp"

namespace agent_work_bench {

using namespace nomvel::store;

void BM_PruneSettledHistory(benchmark::State& state) {
  auto registry = Connection::open_in_memory();
  if (!registry) return state.SkipWithError("no registry");
  StoreHubState hub(std::move(*registry));
  const auto profile = nomvel::core::ids::ProfileId(nomvel::core::Ulid{1, 5});
  hub.profile_registry = {profile};
  auto profile_db = check_profile_storage_writable(hub, profile);
  auto work = Connection::open_in_memory();
  if (!profile_db || !work || !apply_migration_list(*work, work_migration_list())) {
    return state.SkipWithError("cannot open the databases");
  }
  (void)(*profile_db)->execute("PRAGMA foreign_keys = OFF");
  for (int i = 0; i < 4; ++i) {
    const std::string id = std::string(25, 'E') + std::to_string(i);
    if (!(*profile_db)->execute("INSERT INTO work_executions(work_id, execution_id, plan_revision, owner_session, "
                                "approved_unix_ms, expires_unix_ms, body) VALUES (?1, ?2, 1, ?2, 0, 1, ?3)",
                                {Param(std::string(26, 'W')), Param(id), Param(std::string(65'536, 'x'))})) {
      return state.SkipWithError("cannot store the executions");
    }
  }
  const std::string fill =
      "WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 4096) "
      "INSERT INTO agent_work_runs(run_key, record, terminal, settled) SELECT key, CAST(X'010700' || zeroblob(5) || "
      "unhex('0000000000000002') || zeroblob(16) || key || zeroblob(32) AS BLOB), 1, n FROM (SELECT n, CAST(X'A0' || "
      "zeroblob(27) || unhex(printf('%08x', n)) AS BLOB) AS key FROM k); "
      "INSERT INTO agent_work_artifacts(run_key, profile_id, artifact_id, digest, body) SELECT run_key, '" +
      profile.to_string() + "', substr(run_key, 17, 16), zeroblob(32), X'01' FROM agent_work_runs;";
  HubAgentWorkProfiles profiles(hub);
  for (auto _ : state) {
    state.PauseTiming();
    (void)work->execute_script("DELETE FROM agent_work_artifacts; DELETE FROM agent_work_runs;");
    if (!work->execute_script(fill)) return state.SkipWithError("cannot fill the runs");
    state.ResumeTiming();
    prune_agent_work_history(*work, profiles, 0, 4'096);
  }
}
BENCHMARK(BM_PruneSettledHistory)->Unit(benchmark::kMillisecond)->Iterations(3);

// A store with its protected Work database opened in a scratch home, handed to `run`; the home is removed after.
template <class Run>
void with_protected_store(benchmark::State& state, Run&& run) {
  std::string root = (std::filesystem::temp_directory_path() / "nomvel-protected-work-bench-XXXXXX").string();
  if (mkdtemp(root.data()) == nullptr) return state.SkipWithError("no scratch folder");
  const std::string home = root + "/home";
  std::filesystem::create_directory(home);
  std::filesystem::permissions(home, std::filesystem::perms::owner_all);
  setenv("HOME", home.c_str(), 1);
  struct statfs info {};
  statfs(root.c_str(), &info);
  nomvel::private_fs::NativeStorageOptions options;
  options.file_systems = {static_cast<std::uint64_t>(info.f_type)};
  {
    auto registry = Connection::open_in_memory();
    StoreHubState hub(std::move(*registry));
    hub.protected_work = std::make_shared<ProtectedWorkStorage>(nomvel::private_fs::StorageIdentity{}, options);
    if (!open_protected_work_database(hub)) {
      state.SkipWithError("cannot open the protected Work database");
    } else {
      run(hub);
    }
  }
  std::filesystem::remove_all(root);
}

// One operation on the protected Work database that does nothing: the root's admission guard with its two proofs
// of the file set (the database, its log and its index), in a scratch home.
void BM_ProtectedEmptyOperation(benchmark::State& state) {
  with_protected_store(state, [&](StoreHubState& hub) {
    for (auto _ : state) {
      auto answer = guard_protected_work_operation(hub, [](Connection&) { return 0; });
      if (!answer) return state.SkipWithError("admission refused");
    }
  });
}
BENCHMARK(BM_ProtectedEmptyOperation)->Unit(benchmark::kMicrosecond);

// The same guard around a small durable write: the owner row written again in its own transaction.
void BM_ProtectedOwnerWrite(benchmark::State& state) {
  with_protected_store(state, [&](StoreHubState& hub) {
    for (auto _ : state) {
      auto answer = guard_protected_work_operation(hub, [](Connection& c) {
        return c
            .execute("INSERT INTO agent_work_owner(id, incarnation) VALUES (1, zeroblob(16)) "
                     "ON CONFLICT(id) DO UPDATE SET incarnation = excluded.incarnation")
            .has_value();
      });
      if (!answer || !*answer) return state.SkipWithError("write refused");
    }
  });
}
BENCHMARK(BM_ProtectedOwnerWrite)->Unit(benchmark::kMicrosecond);

}  // namespace agent_work_bench
