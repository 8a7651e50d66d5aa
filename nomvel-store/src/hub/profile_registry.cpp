// The profile registry, the process generation and the gates through which the record areas reach a profile's own
// database.

#include <string>

#include "nomvel/store/connections.hpp"
#include "nomvel/store/hub/history.hpp"
#include "nomvel/store/hub/hub_state.hpp"
#include "nomvel/store/resource_rows.hpp"

namespace nomvel::store {

using core::ids::ProfileId;

// The value is made on the first call and stays the same until the process ends. Initialisation of
// a local static is thread-safe, so callers racing on the first call still get one shared value.
core::Ulid process_generation() {
  static const core::Ulid generation = [] {
    core::Ulid value;
    // The wall clock is read again until the value is not zero, which the deletion journal reserves.
    do {
      value = core::new_ulid();
    } while (value == core::Ulid{});
    return value;
  }();
  return generation;
}

// Ids are gathered in a local set that replaces the hub's registry only after the last check, so a
// failed load leaves the registry as it was. The count comes first, which refuses an oversized
// table before any id is read.
StoreResult<void> load_profile_registry(StoreHubState& hub) {
  auto count_statement = hub.registry.prepare("SELECT count(*) FROM profiles");
  if (!count_statement) return std::unexpected(std::move(count_statement.error()));
  auto count = query_one_row(*count_statement, {}, [](const Row& row) { return row.read_i64(0); });
  if (!count) return std::unexpected(std::move(count.error()));
  // Compared as an unsigned number, so no stored count can pass as small.
  if (static_cast<std::uint64_t>(*count) > kProfileRegistryLimit) {
    return std::unexpected(store_error_text("profile registry exceeds persistence limit"));
  }

  // An id longer than 26 bytes, the length of a ULID's text, is turned into NULL inside SQLite, so
  // the oversized text is never read out. The cast to BLOB makes length() count bytes; on text it
  // counts characters and stops at a NUL.
  auto ids = hub.registry.prepare(
      "SELECT CASE WHEN length(CAST(id AS BLOB)) <= 26 THEN id END FROM profiles ORDER BY position, id");
  if (!ids) return std::unexpected(std::move(ids.error()));
  auto cursor = RowCursor::bind(*ids, {});
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  ProfileRegistry loaded;
  for (;;) {
    auto row = next_mapped_row(*cursor, [](const Row& r) { return r.read_optional_text(0); });
    if (!row) return std::unexpected(std::move(row.error()));
    // Two levels of absence: an empty outer value is the end of the rows, while an empty text
    // inside a row is an id that the query turned into NULL.
    if (!*row) break;
    const std::optional<std::string>& text = **row;
    if (!text) return std::unexpected(store_error_text("profile registry id exceeds limit"));
    auto id = ProfileId::parse_canonical(*text);
    if (!id) return std::unexpected(store_error_text("profile registry contains an invalid id"));
    if (!loaded.insert(*id).second) return std::unexpected(store_error_text("profile registry contains duplicate ids"));
  }
  // The count and the ids come from two statements. With a count of 3 and 2 ids read, the table
  // was not the same for both, and the load is refused.
  if (loaded.size() != static_cast<std::uint64_t>(*count)) {
    return std::unexpected(store_error_text("profile registry changed while loading"));
  }
  hub.profile_registry = std::move(loaded);
  return {};
}

// Adds the registration test, which check_profile_storage_writable does not make itself. Recovery
// and degradation are tested here as well, so all three refusals carry the same text.
StoreResult<Connection*> require_time_profile(StoreHubState& hub, ProfileId profile) {
  if (!hub.profile_registry.contains(profile) || hub.degraded_profiles.contains(profile) || hub.recovery_reason) {
    return std::unexpected(store_error_text("time profile unavailable"));
  }
  return check_profile_storage_writable(hub, profile);
}

// Opens a profile's database on first use and keeps it in the hub. The connection enters the map
// only after configuring, migrating and pruning have succeeded, so after a failure the next call
// starts from the beginning.
StoreResult<Connection*> check_profile_storage_writable(StoreHubState& hub, ProfileId profile) {
  if (hub.recovery_reason) return std::unexpected(store_error_text(kSessionRecoveryReadOnly));
  if (hub.degraded_profiles.contains(profile)) {
    return std::unexpected(store_error_text("profile ancillary storage is degraded and read-disabled"));
  }
  // This lookup follows the recovery and degradation gates, so a database that is already open is
  // refused by them too. A hit skips the migration and the pruning below.
  if (auto open = hub.profile_databases.find(profile); open != hub.profile_databases.end()) return &open->second;
  // Without a data directory the profile lives in an in-memory database, whose contents vanish
  // when its connection closes.
  auto connection = hub.data_dir ? open_or_create_profile_database(profile_database_path(*hub.data_dir, profile))
                                 : Connection::open_in_memory();
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (auto configured = set_synchronous_normal(*connection); !configured) {
    return std::unexpected(std::move(configured.error()));
  }
  if (auto migrated = apply_migration_list(*connection, hub.profile_migrations); !migrated) {
    return std::unexpected(std::move(migrated.error()));
  }
  if (auto pruned = prune_history_to_budget(*connection); !pruned) return std::unexpected(std::move(pruned.error()));
  if (auto pruned = trim_request_receipts(*connection); !pruned) return std::unexpected(std::move(pruned.error()));
  // The pointer leads into the hub's own map: the hub keeps ownership, and the caller may use the
  // connection only while that entry exists.
  return &hub.profile_databases.emplace(profile, std::move(*connection)).first->second;
}

}  // namespace nomvel::store
