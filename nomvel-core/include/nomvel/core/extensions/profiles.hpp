#pragma once
// Which profiles run their extensions, and the installations in progress for a profile. Both are small bounded
// tables: the shell keeps the first, the extension installer the second.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "nomvel/core/ids.hpp"

namespace nomvel::core::extensions {

inline constexpr std::size_t kMaxActiveExtensionProfiles = 3;
inline constexpr std::size_t kMaxPendingInstallations = 64;

inline constexpr std::string_view kTooManyExtensionProfilesLog = "extensions: too many profiles run extensions";
inline constexpr std::string_view kExtensionProfileRemovedMessage = "The extension profile was removed.";
inline constexpr std::string_view kTooManyPendingInstallationsMessage =
    "Too many extension installations are pending.";

// The profiles whose extensions are active, in the order they were added. Lives inside the shell's state, so it
// never allocates.
class ActiveExtensionProfiles {
 public:
  std::span<const ids::ProfileId> profiles() const { return {slots_.data(), count_}; }
  std::size_t size() const { return count_; }

  friend bool add_active_extension_profile(ActiveExtensionProfiles& set, ids::ProfileId profile);
  friend bool remove_active_extension_profile(ActiveExtensionProfiles& set, ids::ProfileId profile);

 private:
  std::array<ids::ProfileId, kMaxActiveExtensionProfiles> slots_{};
  std::uint8_t count_ = 0;
};

// True when the profile is in the set afterwards; false, leaving the set as it was, when three others fill it.
bool add_active_extension_profile(ActiveExtensionProfiles& set, ids::ProfileId profile);
// True when the profile was there; the profiles after it keep their order.
bool remove_active_extension_profile(ActiveExtensionProfiles& set, ids::ProfileId profile);
bool has_active_extension_profile(const ActiveExtensionProfiles& set, ids::ProfileId profile);

// One installation in progress. The installer holds the record for as long as the installation runs; clearing
// `live` (when the profile goes away) makes every later match fail.
struct PendingInstallation {
  PendingInstallation(std::filesystem::path folder_path, ids::ProfileId profile_id)
      : folder(std::move(folder_path)), profile(profile_id) {}

  const std::filesystem::path folder;  // canonical path of the installation's target folder
  const ids::ProfileId profile;
  std::atomic<bool> live{true};
};

// At most 64 installations at once. The list only observes its records: a record whose holder has let it go no
// longer counts and frees its place.
class PendingInstallations {
 public:
  // Records still held by an installer.
  std::size_t pending() const;

  friend std::shared_ptr<PendingInstallation> add_pending_installation(PendingInstallations& list,
                                                                       std::filesystem::path folder,
                                                                       ids::ProfileId profile);

 private:
  std::vector<std::weak_ptr<PendingInstallation>> records_;
};

// A new live record, or null when 64 installations are pending.
std::shared_ptr<PendingInstallation> add_pending_installation(PendingInstallations& list,
                                                              std::filesystem::path folder, ids::ProfileId profile);
// The record's live flag when it names the same folder (compared component by component) and the same profile;
// otherwise false.
bool pending_installation_matches(const PendingInstallation& record, const std::filesystem::path& folder,
                                  ids::ProfileId profile);

}  // namespace nomvel::core::extensions
