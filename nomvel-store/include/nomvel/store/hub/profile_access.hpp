#pragma once
// What the store hub answers about its profiles before a per-profile command may touch a profile's database: which
// profiles are registered (those of the committed authoritative session), which are degraded (their own database
// disabled), whether the store is in session-recovery mode, which profiles the deletion journal names, the registry
// connection, the commit of a session snapshot that waits to be written, the flushes of what is buffered for a
// profile, and the disposal of its session backup. The storage actor's thread is the only caller.

#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/store/connection.hpp"
#include "nomvel/store/profile_access.hpp"
#include "nomvel/store/store_error.hpp"

namespace nomvel::store {

// The registry and profile-database answers that every store command reads, with what the per-profile commands of
// the downloads, chats, blocker and history areas need besides.
class HubProfileAccess : public ProfileStorageAccess, public RegistryStorageAccess {
 public:
  virtual bool profile_degraded(core::ids::ProfileId profile) = 0;
  virtual std::vector<core::ids::ProfileId> registered_profiles() = 0;
  // The profiles of the deletion journal, loaded and checked afresh (see `load_profile_deletion_journal`).
  virtual StoreResult<std::vector<core::ids::ProfileId>> journaled_profiles() = 0;
  // Writes the session snapshot that waits for its debounce, so that the profiles it adds become registered; true
  // when nothing waits or the commit succeeded (a failure is logged and the snapshot stays pending).
  virtual bool commit_pending_session() = 0;
  // Writes the visits buffered for the profile; true when none stays buffered.
  virtual bool flush_profile_visits(core::ids::ProfileId profile) = 0;
  // Writes the time and focus records buffered for the profile, with no new batch; true when none stays buffered.
  virtual bool flush_profile_time(core::ids::ProfileId profile) = 0;
  // Removes the profile's session backup, writing the backed-up session back when its source is unchanged.
  virtual StoreResult<void> dispose_session_backup(core::ids::ProfileId profile) = 0;

 protected:
  ~HubProfileAccess() = default;
};

}  // namespace nomvel::store
