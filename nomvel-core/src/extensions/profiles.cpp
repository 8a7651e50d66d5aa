/*
 * Keeps two bounded registries: the profiles in which extensions are active, held in fixed slots,
 * and the installations still pending, held as weak references. Adding to either reports a full
 * registry through its return value. A pending installation occupies its place only while somebody
 * else owns its record.
 */
#include "nomvel/core/extensions/profiles.hpp"

#include <algorithm>

namespace nomvel::core::extensions {

bool add_active_extension_profile(ActiveExtensionProfiles& set, ids::ProfileId profile) {
  // Checked before the capacity, so adding a present profile succeeds even when the set is full.
  if (has_active_extension_profile(set, profile)) return true;
  if (set.count_ == kMaxActiveExtensionProfiles) return false;
  set.slots_[set.count_++] = profile;
  return true;
}

bool remove_active_extension_profile(ActiveExtensionProfiles& set, ids::ProfileId profile) {
  const auto begin = set.slots_.begin();
  const auto end = begin + set.count_;
  const auto found = std::find(begin, end, profile);
  if (found == end) return false;
  // Closes the gap and keeps the order: removing A from A, B, C leaves B, C, C, and the next line
  // clears the leftover last slot.
  std::move(found + 1, end, found);
  set.slots_[--set.count_] = ids::ProfileId{};
  return true;
}

bool has_active_extension_profile(const ActiveExtensionProfiles& set, ids::ProfileId profile) {
  const auto profiles = set.profiles();
  return std::find(profiles.begin(), profiles.end(), profile) != profiles.end();
}

std::size_t PendingInstallations::pending() const {
  return static_cast<std::size_t>(
      std::count_if(records_.begin(), records_.end(), [](const auto& r) { return !r.expired(); }));
}

std::shared_ptr<PendingInstallation> add_pending_installation(PendingInstallations& list,
                                                              std::filesystem::path folder, ids::ProfileId profile) {
  // Dead records go first, or they would count towards the limit.
  std::erase_if(list.records_, [](const auto& r) { return r.expired(); });
  if (list.records_.size() >= kMaxPendingInstallations) return nullptr;
  auto record = std::make_shared<PendingInstallation>(std::move(folder), profile);
  list.records_.push_back(record);
  // The list cannot keep the record alive; the caller must hold this pointer for as long as the
  // installation is pending.
  return record;
}

bool pending_installation_matches(const PendingInstallation& record, const std::filesystem::path& folder,
                                  ids::ProfileId profile) {
  // path::compare walks the paths element by element, so "a//b" and "a/b" name the same folder while the
  // comparison stays exact (and case-sensitive) within each element.
  if (record.folder.compare(folder) != 0 || record.profile != profile) return false;
  return record.live.load(std::memory_order_acquire);
}

}  // namespace nomvel::core::extensions
