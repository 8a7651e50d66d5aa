#pragma once
// Walking the shipped migration lists before every step of them is built.

#include <cstdint>
#include <vector>

#include "migrations/shared_sql.hpp"
#include "migrations/work_tables.hpp"
#include "nomvel/store/migrations.hpp"

namespace nomvel::store::testing {

// What a step still missing from a list does to a database that holds no data in the tables it touches, so the
// tests can walk a list past it. A slot whose step has landed is run as the list has it; these are never used then.
// Registry 19 and 20 rebuild the extension journal that 21 drops, so walking past them changes nothing that stays;
// registry 25/26 (Work 2/3) add the settlement and the record media, which the tests that need them wait for.
inline StoreResult<void> pass_over(StoreTransaction&) { return {}; }
inline StoreResult<void> create_upstream_history_on_fresh(StoreTransaction& transaction) {
  return migrations::execute_batch(transaction, migrations::extension_upstream_history_sql);
}
inline StoreResult<void> rewrite_empty_work_tables(StoreTransaction& transaction) {
  auto dropped = migrations::execute_batch(transaction, R"sql(
    DROP TABLE work_questions;
    DROP TABLE work_plan_nodes;
    DROP TABLE work_plans;
    DROP TABLE work_events;
    DROP TABLE works;
    DROP TABLE work_payload_usage;
  )sql");
  if (!dropped) return dropped;
  return migrations::create_work_tables_v2(transaction);
}

// The list with every missing step replaced by its stand-in above, cut after `through`.
inline std::vector<MigrationEntry> walkable(MigrationList list, std::int64_t through = INT64_MAX) {
  const bool profile = list.data() == profile_migration_list().data();
  std::vector<MigrationEntry> entries;
  for (const MigrationEntry& entry : list) {
    if (entry.version > through) break;
    MigrationEntry walked = entry;
    if (walked.step == nullptr) {
      walked.step = &pass_over;
      if (profile && entry.version == 22) walked.step = &create_upstream_history_on_fresh;
      if (profile && entry.version == 26) walked.step = &rewrite_empty_work_tables;
    }
    entries.push_back(walked);
  }
  return entries;
}

}  // namespace nomvel::store::testing
