#pragma once
// Saving the authoritative session: one exact text, written in one transaction together with everything that must
// agree with it (the profile registry, each profile's blocker rows, the last used profile, the one-time backup of
// an older snapshot and, when a profile is being deleted, its deletion authorisation).

#include <optional>
#include <string>

#include "nomvel/core/session.hpp"
#include "nomvel/store/hub/hub_state.hpp"
#include "nomvel/store/store_error.hpp"

namespace nomvel::store {

inline constexpr std::chrono::seconds kSessionBackupLifetime{2'592'000};  // 30 days

struct PreparedSession {
  core::BoundedSessionState session;  // canonical
  ProfileRegistry profiles;
  std::string data;  // at most 16,777,216 bytes
};

// Refuses in session recovery, an Incognito profile, a session that is not in its canonical form or that breaks
// the stored session's element and split-layout limits, and a text over 16,777,216 bytes. Touches no database.
StoreResult<PreparedSession> prepare_session_snapshot(const StoreHubState& hub,
                                                      const core::BoundedSessionState& session);

// A profile of the set may hold no pending deletion, and a profile the commit would create may find no file of its
// own already in the data folder.
StoreResult<void> check_profile_id_collisions(StoreHubState& hub, const ProfileRegistry& profiles);

// One transaction; on any failure the database and the hub are as they were.
StoreResult<void> commit_authoritative_session(StoreHubState& hub, PreparedSession prepared,
                                               std::optional<core::ids::ProfileId> deletion);

// The ordinary save: never drops a registered profile, and writes nothing when nothing changed.
StoreResult<void> save_authoritative_session(StoreHubState& hub, const core::BoundedSessionState& session);

}  // namespace nomvel::store
