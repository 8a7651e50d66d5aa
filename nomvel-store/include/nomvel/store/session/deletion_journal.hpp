#pragma once
// The tombstones of authorised profile deletions. An entry keeps its profile id from coming back until the deletion
// is proven complete: a journal that names a registered profile fails to load, and a session holding a journaled id
// is refused when it is saved.

#include <optional>
#include <utility>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/store/hub/hub_state.hpp"
#include "nomvel/store/store_error.hpp"

namespace nomvel::store {

inline constexpr std::size_t kProfileDeletionJournalLimit = 64;

struct ProfileDeletionEntry {
  core::ids::ProfileId profile;
  bool native_erasure_verified = false;
  // The process run that unlinked the profile's local files; set only after the native erasure is proven.
  std::optional<core::Ulid> local_unlink_process;
  friend bool operator==(const ProfileDeletionEntry&, const ProfileDeletionEntry&) = default;
};

// In the order of authorisation time, then profile id.
StoreResult<std::vector<ProfileDeletionEntry>> load_profile_deletion_journal(StoreHubState& hub);

// Reloads the registry (closing the databases of profiles no longer in it), loads the journal and, when it is not
// empty, proves that a valid authoritative session exists. Gives (profile, native erasure verified) of each entry
// whose local files are not unlinked yet, in journal order.
StoreResult<std::vector<std::pair<core::ids::ProfileId, bool>>> check_deletion_journal_session(StoreHubState& hub);

// The entries neither proven erased natively nor unlinked locally, in journal order.
StoreResult<std::vector<core::ids::ProfileId>> list_unverified_profile_deletions(StoreHubState& hub);

}  // namespace nomvel::store
