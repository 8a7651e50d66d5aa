#pragma once
// The open store as one record: the registry connection, the data folder, the in-memory profile registry and the
// working state of the record areas. The store opening builds it on the start-up thread; the storage actor owns it
// afterwards, and every record area reads and changes it only on the actor's thread.
//
// Two modes: normal, and session recovery (`recovery_reason` present), in which every session save and profile write
// is refused so that an unreadable session is never overwritten before the user has decided what happens to it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/private_fs/native_storage.hpp"
#include "nomvel/store/connection.hpp"
#include "nomvel/store/migrations.hpp"

namespace nomvel::store {

inline constexpr std::size_t kProfileRegistryLimit = 64;

// The registered profiles; no order of its own.
using ProfileRegistry = std::unordered_set<core::ids::ProfileId>;

// The stored text a repaired or upgraded snapshot replaced, kept until the next commit stores it as the backup.
struct PendingSessionBackup {
  std::string source_data;
  std::string repaired_data;
  std::int64_t source_schema_version = 0;
  friend bool operator==(const PendingSessionBackup&, const PendingSessionBackup&) = default;
};

// When the one-time backup of an upgraded or repaired snapshot expires.
struct SessionBackupExpiry {
  std::optional<platform::Clock::time_point> retry_at;
  std::int64_t saved_at = 0;  // Unix seconds
  std::optional<platform::Clock::time_point> deadline;
  // The last read of `saved_at` failed: it is read again before the backup may be judged due, so that a passing
  // failure never removes the only copy of the session a repair replaced.
  bool saved_at_unread = false;
  friend bool operator==(const SessionBackupExpiry&, const SessionBackupExpiry&) = default;
};

struct ProtectedWorkStorage;  // nomvel/store/hub/protected_work.hpp
struct AgentWorkOwner;        // nomvel/store/hub/agent_work_commands.hpp
struct WorkCallOperations;    // nomvel/store/hub/work_call.hpp
// The store's own operations of the Work store call, without the agent journal's rules.
std::shared_ptr<const WorkCallOperations> store_work_call_operations();
// Where the agent-work records are kept: the registry's own tables, or the protected Work database "work.sqlite" in
// the private native storage of the application kind (and QA session) the desktop runs under.
struct WorkStorageChoice {
  std::optional<private_fs::StorageIdentity> identity;
  // The file systems the private storage may live on; the shipped allow-list unless a test adds its own.
  private_fs::NativeStorageOptions options;
};

struct StoreHubState;
// A step the hub runs after its first successful session commit.
using HubStep = StoreResult<void> (*)(StoreHubState& hub);
// One step of a profile deletion on the profile's agent work in the protected Work database.
using ProfileAgentWorkStep = StoreResult<void> (*)(StoreHubState& hub, core::ids::ProfileId profile);
// Opens the registered profiles' databases once more, tolerating failures: a profile whose database fails joins
// `degraded_profiles` and its database is closed.
StoreResult<void> run_deferred_legacy_profile_cleanup(StoreHubState& hub);

struct StoreHubState {
  explicit StoreHubState(Connection registry_connection) : registry(std::move(registry_connection)) {}

  Connection registry;  // "meta.sqlite"
  // The canonical application data folder; none for a store held in memory only.
  std::optional<std::string> data_dir;
  std::string media_dir;  // data_dir joined with "media"
  ProfileRegistry profile_registry;
  // Profiles whose own database was set aside at opening: their history, time and media are refused.
  std::set<core::ids::ProfileId> degraded_profiles;
  std::optional<std::string> recovery_reason;
  bool session_present = false;  // whether the snapshot row existed at opening
  std::int64_t opened_at_ms = 0;
  platform::Clock::time_point opened_at{};
  core::Ulid process_generation;
  // The protected Work database's identity and handle; none when the store keeps agent work in the registry.
  std::shared_ptr<ProtectedWorkStorage> protected_work;
  WorkStorageChoice work_storage;
  // The agent-work owner this store claimed; none before its first claim.
  std::shared_ptr<AgentWorkOwner> agent_work_owner;
  // The Work storage operations the Work store call hands requests to.
  std::shared_ptr<const WorkCallOperations> work_call_operations = store_work_call_operations();
  // What a profile database opened on demand is migrated through.
  MigrationList profile_migrations = profile_migration_list();

  // Working state of the record areas; empty when opening ends.
  std::map<core::ids::ProfileId, Connection> profile_databases;
  std::optional<std::string> committed_session_data;
  std::optional<PendingSessionBackup> pending_session_backup;
  std::optional<SessionBackupExpiry> backup_expiry;
  // Profiles whose time records stay queued unwritten while their deletion is uncertain; past 64 of them, the flag
  // holds every profile's.
  std::set<core::ids::ProfileId> held_back_time_profiles;
  bool hold_all_time_records = false;
  // A disposal removed or rewrote data and the truncating checkpoint of the registry's log has not succeeded yet.
  bool backup_checkpoint_pending = false;
  // The agent-work side of a profile deletion in place of the protected Work database's own steps, where a fault
  // must be injected; unset, the deletion uses the protected Work database's.
  ProfileAgentWorkStep mark_profile_agent_work_deletion = nullptr;
  ProfileAgentWorkStep purge_profile_agent_work = nullptr;

  // The clocks of every stored time and deadline.
  platform::Clock* clock = &platform::real_clock();
  HubStep deferred_legacy_profile_cleanup = &run_deferred_legacy_profile_cleanup;
};

// Minted once per process from the wall clock and the process's random generator; never zero. Every opening in the
// process receives the same value.
core::Ulid process_generation();

// Reads the "profiles" table into a new registry and replaces `profile_registry` with it; on any failure the
// previous registry stays.
StoreResult<void> load_profile_registry(StoreHubState& hub);

// The profile's own database, for a registered profile that is not degraded while the store is not in session
// recovery; "time profile unavailable" otherwise.
StoreResult<Connection*> require_time_profile(StoreHubState& hub, core::ids::ProfileId profile);

// The profile's own database for a write: refused in session recovery ("session recovery mode is read-only") and for
// a degraded profile; opened, set up and migrated on first use ("profile-" + id + ".sqlite" in the data folder, or
// an in-memory database for a store without one) and kept for later commands.
StoreResult<Connection*> check_profile_storage_writable(StoreHubState& hub, core::ids::ProfileId profile);

}  // namespace nomvel::store
