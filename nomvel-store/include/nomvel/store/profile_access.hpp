#pragma once
// What the store hub answers before a command may touch a profile's database or the profile registry.

#include "nomvel/core/ids.hpp"
#include "nomvel/store/connection.hpp"

namespace nomvel::store {

class ProfileStorageAccess {
 public:
  // The profile is registered, its database is not degraded, and the store is not in session-recovery mode.
  virtual bool profile_admits_writes(core::ids::ProfileId profile) = 0;
  // The profile's own read-write connection, opened and migrated on first use, borrowed for one command.
  virtual StoreResult<Connection*> check_profile_storage_writable(core::ids::ProfileId profile) = 0;

 protected:
  ~ProfileStorageAccess() = default;
};

// The profile registry ("meta.sqlite") for the commands that keep records there.
class RegistryStorageAccess {
 public:
  // The profile is one of the committed authoritative session.
  virtual bool profile_is_registered(core::ids::ProfileId profile) = 0;
  virtual bool in_session_recovery() = 0;
  // The registry's read-write connection, borrowed for one command.
  virtual Connection& registry_connection() = 0;

 protected:
  ~RegistryStorageAccess() = default;
};

}  // namespace nomvel::store
