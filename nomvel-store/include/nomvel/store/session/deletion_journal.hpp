#pragma once
// The tombstones of authorised profile deletions. An entry keeps its profile id from coming back until the deletion
// is proven complete: a journal that names a registered profile fails to load, and a session holding a journaled id
// is refused when it is saved.

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/store/hub/hub_state.hpp"
#include "nomvel/store/store_error.hpp"

namespace nomvel::store {

inline constexpr std::size_t kProfileDeletionJournalLimit = 64;

inline constexpr std::string_view kDeletionJournalOverLimit = "profile deletion journal exceeds persistence limit";
inline constexpr std::string_view kDeletionIdOverLimit = "profile deletion id exceeds limit";
inline constexpr std::string_view kDeletionIdInvalid = "profile deletion journal has invalid id";
inline constexpr std::string_view kDeletionGenerationInvalid =
    "profile deletion journal has invalid process generation";
inline constexpr std::string_view kDeletionNativeStateInvalid =
    "profile deletion journal has invalid native-erasure state";
inline constexpr std::string_view kDeletionUnlinkStateInvalid =
    "profile deletion journal has invalid local-unlink state";
inline constexpr std::string_view kDeletionUnlinkWithoutProof =
    "profile deletion journal completed local unlink without native proof";
inline constexpr std::string_view kDeletionJournalOverlapsRegistry =
    "profile deletion journal overlaps active registry";
inline constexpr std::string_view kDeletionJournalChanged = "profile deletion journal changed while loading";

struct ProfileDeletionEntry {
  core::ids::ProfileId profile;
  bool native_erasure_verified = false;
  // The process run that unlinked the profile's local files; set only after the native erasure is proven.
  std::optional<core::Ulid> local_unlink_process;
  friend bool operator==(const ProfileDeletionEntry&, const ProfileDeletionEntry&) = default;
};

// In the order of authorisation time, then profile id; a journaled profile that the hub's registry holds is refused.
StoreResult<std::vector<ProfileDeletionEntry>> load_profile_deletion_journal(StoreHubState& hub);

// The profile identifiers of the loaded journal, in journal order.
std::vector<core::ids::ProfileId> journaled_profile_ids(const std::vector<ProfileDeletionEntry>& entries);

// Reloads the registry (closing the databases of profiles no longer in it), loads the journal and, when it is not
// empty, proves that a valid authoritative session exists. Gives (profile, native erasure verified) of each entry
// whose local files are not unlinked yet, in journal order.
StoreResult<std::vector<std::pair<core::ids::ProfileId, bool>>> check_deletion_journal_session(StoreHubState& hub);

// The entries neither proven erased natively nor unlinked locally, in journal order.
StoreResult<std::vector<core::ids::ProfileId>> list_unverified_profile_deletions(StoreHubState& hub);

}  // namespace nomvel::store
