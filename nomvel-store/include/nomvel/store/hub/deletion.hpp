#pragma once
// The profile deletion journal of the registry database: one row per authorised profile deletion, kept until the
// deletion is proven complete. While a row exists its profile identifier can never be registered again, and the
// download commands still serve the profile's clean-up.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/store/connection.hpp"
#include "nomvel/store/store_error.hpp"

namespace nomvel::store {

// The journal never holds more rows than this.
inline constexpr std::int64_t kProfileDeletionJournalMax = 64;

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

struct JournaledDeletion {
  core::ids::ProfileId profile;
  bool native_erasure_verified = false;
  // The canonical text of the process run that unlinked the profile's local files, once one has.
  std::optional<std::string> local_unlink_process;
  friend bool operator==(const JournaledDeletion&, const JournaledDeletion&) = default;
};

// Reads every journal row of the registry connection, oldest authorisation first (then by identifier), checking
// each against the journal's invariants; a journaled profile that `registered` holds is refused.
StoreResult<std::vector<JournaledDeletion>> load_profile_deletion_journal(
    Connection& registry, const std::set<core::ids::ProfileId>& registered);

// The profile identifiers of the loaded journal, in journal order.
std::vector<core::ids::ProfileId> journaled_profile_ids(const std::vector<JournaledDeletion>& entries);

}  // namespace nomvel::store
