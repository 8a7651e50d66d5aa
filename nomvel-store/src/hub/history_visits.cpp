// The visit flush of the profiles' histories.

#include "nomvel/store/hub/history_visits.hpp"

#include <fmt/format.h>

#include <limits>

#include "nomvel/base/log_line.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/store/hub/history.hpp"
#include "nomvel/store/transaction.hpp"

namespace nomvel::store {

using core::ids::ProfileId;

namespace history_visits {

constexpr std::string_view kInsertVisitSql = "INSERT INTO history(url, title, visited_at) VALUES (?1, ?2, ?3)";
// Keeps the newest 50000 rows and deletes the rest: with 50003 rows, the three oldest go. SQLite
// accepts OFFSET only after a LIMIT, and -1 means no limit. The second sort key settles which row
// is older when visits share a second, as all visits of one flush do.
constexpr std::string_view kCountPruneSql =
    "DELETE FROM history WHERE id IN (\n"
    "                     SELECT id FROM history\n"
    "                     ORDER BY visited_at DESC, id DESC\n"
    "                     LIMIT -1 OFFSET 50000\n"
    "                 )";

// All of one profile's visits in one transaction; nothing of them stays on a failure.
StoreResult<void> write_group(StoreHubState& hub, ProfileId profile, std::span<const PendingVisit* const> group,
                              std::int64_t visited_at, bool count_prune) {
  auto connection = check_profile_storage_writable(hub, profile);
  if (!connection) return std::unexpected(std::move(connection.error()));
  auto transaction = begin_store_transaction(**connection);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  Connection& held = transaction->connection();
  {
    // The inner scope ends the use of the insert statement before the prunes and the commit run on
    // the same connection.
    auto insert = held.prepare_cached(kInsertVisitSql);
    if (!insert) return std::unexpected(std::move(insert.error()));
    for (const PendingVisit* visit : group) {
      auto added = insert->execute({Param(visit->url), Param(core::page_title_or_untitled(visit->title)),
                                    Param(visited_at)});
      if (!added) return std::unexpected(std::move(added.error()));
    }
  }
  // Both prunes run inside the insert transaction, so a failing prune also undoes the visits and
  // the whole group is reported for a retry. The budget prune runs on every flush, the count prune
  // only when the caller finds it due.
  if (count_prune) {
    if (auto trimmed = held.execute(kCountPruneSql); !trimmed) return std::unexpected(std::move(trimmed.error()));
  }
  if (auto pruned = prune_history_to_budget(held); !pruned) return std::unexpected(std::move(pruned.error()));
  return transaction->commit();
}

}  // namespace history_visits

std::vector<DeferredWrite> write_visit_groups(StoreHubState& hub, std::span<const PendingVisit> visits,
                                              VisitPruneCounters& counters) {
  // During recovery nothing is examined or counted: every visit is answered `held`, even one whose
  // URL or profile would otherwise have it dropped.
  if (hub.recovery_reason) return std::vector<DeferredWrite>(visits.size(), DeferredWrite::held);
  // The outcomes run parallel to `visits`. Each starts as `dropped`, and only visits that pass the
  // filter below have theirs overwritten by the result of their group.
  std::vector<DeferredWrite> outcomes(visits.size(), DeferredWrite::dropped);
  std::map<ProfileId, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < visits.size(); ++i) {
    const PendingVisit& visit = visits[i];
    if (!hub.profile_registry.contains(visit.profile) || hub.degraded_profiles.contains(visit.profile) ||
        !core::is_public_web_url_text(visit.url)) {
      continue;
    }
    // Indexes are grouped instead of visits, so that each group's result can be written back to
    // the caller's positions.
    groups[visit.profile].push_back(i);
  }
  if (groups.empty()) return outcomes;
  const std::int64_t visited_at = platform::now_unix_seconds(*hub.clock);
  for (const auto& [profile, indexes] : groups) {
    std::uint32_t& counter = counters[profile];
    // The sum is taken in 64 bits and then capped. A counter at 4294967290 raised by 10 gives
    // 4294967300 and is stored as 4294967295; in 32 bits it would wrap to 4 and the due prune
    // would be forgotten.
    const std::uint64_t raised = std::uint64_t{counter} + indexes.size();
    counter = static_cast<std::uint32_t>(std::min<std::uint64_t>(raised, std::numeric_limits<std::uint32_t>::max()));
    const bool count_prune = counter >= kVisitCountPruneInterval;
    std::vector<const PendingVisit*> group;
    group.reserve(indexes.size());
    for (std::size_t i : indexes) group.push_back(&visits[i]);
    // Each profile has its own transaction, so a failure marks only that profile's visits `retry`
    // and the loop goes on with the next one.
    auto written = history_visits::write_group(hub, profile, group, visited_at, count_prune);
    const DeferredWrite outcome = written ? DeferredWrite::written : DeferredWrite::retry;
    if (written) {
      // The count starts again only after the prune has been committed. On a failure the raised
      // counter stays, so the prune is still due at the next flush.
      if (count_prune) counters.erase(profile);
    } else {
      base::write_log_line(fmt::format("store: record_visits failed for profile {}: {}", profile.to_string(),
                                       written.error().display_text()));
    }
    for (std::size_t i : indexes) outcomes[i] = outcome;
  }
  return outcomes;
}

}  // namespace nomvel::store
