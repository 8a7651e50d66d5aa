#pragma once
// What the store hub answers before a command may touch a profile's database.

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

}  // namespace nomvel::store
