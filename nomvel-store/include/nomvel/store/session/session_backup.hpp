#pragma once
// The one-row backup of a session snapshot that a load upgraded or repaired, after the commit that keeps it: it
// expires 30 days after it was saved, it is disposed of before a profile's history is erased (so that the erased data
// does not survive in the copy), and every removal is followed by a truncating checkpoint of the registry's log so
// that the removed bytes do not stay in the log file either.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/session.hpp"
#include "nomvel/store/hub/hub_state.hpp"
#include "nomvel/store/store_error.hpp"

namespace nomvel::store {

inline constexpr std::chrono::seconds kSessionBackupRetryDelay{30};
inline constexpr std::int64_t kSessionBackupInspectLimit = 16'777'216;

inline constexpr std::string_view kExpiredBackupNotRemoved = "expired session backup was not removed";
inline constexpr std::string_view kBackupCheckpointPending = "session backup WAL checkpoint is pending";
inline constexpr std::string_view kBackupRowNotRemoved = "session backup disposal did not remove its row";
inline constexpr std::string_view kBackupProfileUnavailable = "session backup profile is unavailable";
inline constexpr std::string_view kBackupSourceChanged = "session backup source changed during disposal";

// Sets the expiry deadline from the stored row's `saved_at` (none without a row), then runs the expiry. A `saved_at`
// that cannot be read keeps the backup and is read again at the next attempt, 30 seconds later.
StoreResult<void> arm_session_backup_expiry(StoreHubState& hub);

// Removes the backup once either clock says it is 30 days old, or the wall clock is before its `saved_at`. A failed
// attempt is not repeated for 30 seconds.
StoreResult<void> expire_session_backup(StoreHubState& hub);

// When the actor must next call `expire_session_backup`: the retry time when one is set, else the deadline.
std::optional<platform::Clock::time_point> session_backup_check_time(const StoreHubState& hub);

// Removes the backup when it cannot be inspected or holds data of the profile; whether a row was removed. Runs in the
// caller's transaction when there is one.
StoreResult<bool> remove_session_backup(Connection& connection, core::ids::ProfileId profile);

// The profile is one of the session's profiles, or owns one of its spaces or recently closed tabs.
bool session_references_profile(const core::BoundedSessionState& session, core::ids::ProfileId profile);

// A truncating checkpoint of the registry's log that never waits for other connections; the busy timeout is the same
// afterwards.
StoreResult<void> checkpoint_session_backup(Connection& registry);

// Before a profile's history is erased: removes the backup when it holds the profile's data and, when the snapshot
// was repaired in memory and not committed yet, writes the repaired text over the stored one so that the old text
// never reaches a backup.
StoreResult<void> dispose_session_backup(StoreHubState& hub, core::ids::ProfileId profile);

}  // namespace nomvel::store
