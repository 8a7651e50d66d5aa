#pragma once
// Walking the shipped migration lists before every step of them is built.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "migrations/families.hpp"
#include "migrations/shared_sql.hpp"
#include "migrations/work_tables.hpp"
#include "nomvel/store/migrations.hpp"

namespace nomvel::store::test_support {

// What a step still missing from a list does to a database that holds no data in the tables it touches, so the
// tests can walk a list past it. A slot whose step has landed is run as the list has it; these are never used then.
// Profile 26 rewrites the Work tables; on a database whose Work tables are empty that is dropping the first form and
// creating the second.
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

// The list with every missing step replaced by its stand-in above, cut after `through`. A list with no missing step
// is the shipped list itself; otherwise the walkable copy is kept for the whole process and registered as the
// family of the list it stands for, so its references are built once, as the shipped list's would be.
inline MigrationList walkable(MigrationList list, std::int64_t through = INT64_MAX) {
  struct Walk {
    std::vector<MigrationEntry> entries;
    std::optional<migrations::ScopedMigrationFamily> family;
  };
  // Never destroyed: the registrations would outlive the family table otherwise.
  static auto& walks = *new std::map<const MigrationEntry*, Walk>;
  const auto cut = [&](MigrationList full) {
    std::size_t n = 0;
    while (n < full.size() && full[n].version <= through) ++n;
    return full.first(n);
  };
  if (std::ranges::none_of(list, [](const MigrationEntry& e) { return e.step == nullptr; })) return cut(list);
  auto [walk, fresh] = walks.try_emplace(list.data());
  if (fresh) {
    const bool profile = list.data() == profile_migration_list().data();
    for (const MigrationEntry& entry : list) {
      MigrationEntry walked = entry;
      if (walked.step == nullptr && profile && entry.version == 26) walked.step = &rewrite_empty_work_tables;
      walk->second.entries.push_back(walked);
    }
    const auto family = list.data() == registry_migration_list().data()  ? migrations::MigrationFamily::Registry
                        : list.data() == profile_migration_list().data() ? migrations::MigrationFamily::Profile
                                                                          : migrations::MigrationFamily::Work;
    walk->second.family.emplace(walk->second.entries, family);
  }
  return cut(walk->second.entries);
}

}  // namespace nomvel::store::test_support
