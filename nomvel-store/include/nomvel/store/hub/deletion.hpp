#pragma once
// Deleting a profile. The registry row, the page engine's own data and the profile's local files cannot go away
// together, and a crash may stop the work anywhere, so every authorised deletion stays in the deletion journal until
// it is proven complete. Authorisation writes the entry with the session that no longer holds the profile;
// finalisation (once the engine's data is erased) purges the local files and records which process run unlinked
// them; the opening of a later run proves the files gone and retires the entry.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/base/lock.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/store/hub/hub_state.hpp"
#include "nomvel/store/store_error.hpp"

namespace nomvel::core {
struct BoundedSessionState;
}

namespace nomvel::store {

class StoreHub;
class StoreClient;

inline constexpr std::string_view kExtensionRegistryUnavailable = "Extension registry state is unavailable.";
inline constexpr std::string_view kDeletionGenerationLost = "completed profile deletion lost its process generation";
inline constexpr std::string_view kDeletionTombstoneChanged =
    "profile deletion tombstone changed during restart reconciliation";
inline constexpr std::string_view kActiveProfileCannotComplete = "active profile cannot complete deletion";
inline constexpr std::string_view kNativeProofUnchanged =
    "profile deletion native proof changed no exact durable obligation";
inline constexpr std::string_view kDeletionCompletionChanged = "profile deletion journal changed during completion";

// ---- The web-extension registry ------------------------------------------------------------------------------

// The profiles that have web-extension records, keyed by the web-extension root folder and the profile. One per
// process, shared with the extension subsystem behind one poisonable lock; the purge only ever removes a profile.
struct WebExtensionRegistryState {
  std::set<std::pair<std::string, core::ids::ProfileId>> profiles;
};
base::PoisonableLock<WebExtensionRegistryState>& web_extension_registry_lock();

// ---- Local files ---------------------------------------------------------------------------------------------

// Deletes a file, or a link as a link; nothing there is not a failure.
StoreResult<void> remove_file_if_present(const std::string& path);

// Opens, migrates and empties a deleted profile's database, then folds its log and free pages away so that no
// deleted row survives among the file's bytes; the file is left for the caller to unlink.
StoreResult<void> scrub_deleted_profile_database(const std::string& path);

// Erases a profile's local files: its notes folder (renamed to ".erasing-<id>" first, so that an interrupted removal
// is finished by the next purge), its web-extension data, and its database, which is scrubbed of every row before
// its three files are unlinked. Links are removed as links and never followed. A database that cannot be scrubbed
// is logged and unlinked anyway.
StoreResult<void> purge_deleted_profile_data(const std::string& data_dir, core::ids::ProfileId profile);

// At opening: retires the journal entries whose files an earlier run unlinked once no file of the profile is left
// and the registry's log is truncated; the others go back to waiting for a local unlink. Nothing without a data
// folder.
StoreResult<void> reconcile_profile_deletions_at_restart(StoreHubState& hub);

// ---- The deletion commands -------------------------------------------------------------------------------------

// Answers of an authorisation; 5 and 6 (when no answer came) are the request's own.
enum class DeletionAuthorization : std::uint8_t {
  authorized = 0,
  already_authorized = 1,
  unknown_profile = 2,
  session_mismatch = 3,
  still_in_session = 4,  // also a session the request's own checks refuse
  not_delivered = 5,
  outcome_unreconciled = 6,
  authorization_failed = 7,
};

// Answers of a finalisation; 2 and 3 are the request's own.
enum class DeletionFinalization : std::uint8_t {
  finalized = 0,
  nothing_to_finalize = 1,
  deadline_passed = 2,
  no_answer = 3,
  finalize_failed = 4,
};

// Removes the profile from the authoritative session and journals its deletion in one commit. Every failure may
// have been committed all the same, so it is settled against the journal read afresh; a profile whose outcome stays
// unknown has its time records held back.
DeletionAuthorization authorize_profile_deletion(StoreHub& hub, core::ids::ProfileId profile,
                                                 const core::BoundedSessionState& session);

// Once the engine's own data of the profile is erased: purges its agent work and local files and records this run as
// the one that unlinked them (or, for a store without a folder, retires the entry at once).
DeletionFinalization finalize_profile_deletion(StoreHub& hub, core::ids::ProfileId profile);

// Brings the actor's buffers in line with the journal: lifts every time-record hold, drops the queued time records
// of journaled profiles and a pending session that lists one, and commits the pending session when nothing is
// journaled. The deletions still waiting for their native erasure or their local unlink, with the native flag; none
// on failure.
std::optional<std::vector<std::pair<core::ids::ProfileId, bool>>> reconcile_deletion_journal(StoreHub& hub);

// The requests. An authorisation refuses a session outside its bounds, not in canonical form or still listing the
// profile (4), then a deadline already passed (5), before sending; a finalisation refuses a passed deadline (2).
DeletionAuthorization request_authorize_profile_deletion(StoreClient& client, core::ids::ProfileId profile,
                                                         core::BoundedSessionState session,
                                                         platform::Clock::time_point deadline);
DeletionFinalization request_finalize_profile_deletion(StoreClient& client, core::ids::ProfileId profile,
                                                       platform::Clock::time_point deadline);
std::optional<std::vector<std::pair<core::ids::ProfileId, bool>>> request_reconcile_deletion_journal(
    StoreClient& client);

}  // namespace nomvel::store
