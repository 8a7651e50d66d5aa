/*
 * Turns a list of license identifiers into an immutable shared policy and hands it to a starter
 * callback. The build accepts the list whole or refuses it whole, and a refusal becomes display
 * text for the caller. The callback runs only after a successful build, so it is never given a
 * partial policy.
 */
#include "nomvel/core/blocker/package_license_policy.hpp"

#include <algorithm>

#include "nomvel/core/utf8.hpp"

namespace nomvel::core::blocker {

std::string_view display_text(OfficialUpdaterConfigError error) {
  switch (error) {
    case OfficialUpdaterConfigError::InvalidTrustDomain:
      return "invalid repository trust-domain identifier";
    case OfficialUpdaterConfigError::InvalidTrustedRoot:
      return "invalid trusted TUF root";
    case OfficialUpdaterConfigError::InvalidRepositoryOrigin:
      return "invalid fixed HTTPS repository origin";
    case OfficialUpdaterConfigError::InvalidStoragePath:
      return "invalid updater storage path";
    case OfficialUpdaterConfigError::InvalidLimits:
      return "invalid updater limits";
    case OfficialUpdaterConfigError::InvalidPackageLicensePolicy:
      // Leaves the switch so that this error shares its text with values outside the enumeration.
      break;
  }
  return "invalid package license policy";
}

namespace {

bool license_id_is_valid(std::string_view id) {
  if (id.empty() || id.size() > kMaxLicenseIdBytes) return false;
  // The loop has no step of its own: utf8::next moves pos past each decoded character, and an
  // empty result means malformed text.
  for (std::size_t pos = 0; pos < id.size();) {
    const auto c = utf8::next(id, pos);
    if (!c || utf8::is_control(*c)) return false;
  }
  return true;
}

}  // namespace

std::expected<std::shared_ptr<const PackageLicensePolicy>, OfficialUpdaterConfigError> PackageLicensePolicy::build(
    std::span<const std::string_view> ids) {
  constexpr auto kFailed = OfficialUpdaterConfigError::InvalidPackageLicensePolicy;
  std::vector<std::string> set;
  for (const std::string_view id : ids) {
    if (!license_id_is_valid(id)) return std::unexpected(kFailed);
    // A repeated identifier is a mistake in the list, not something to merge away.
    if (std::ranges::find(set, id) != set.end()) return std::unexpected(kFailed);
    set.emplace_back(id);
    // Checked after the insertion, so a list of exactly kMaxLicenseIds identifiers still passes.
    if (set.size() > kMaxLicenseIds) return std::unexpected(kFailed);
  }
  if (set.empty()) return std::unexpected(kFailed);
  return std::shared_ptr<const PackageLicensePolicy>(new PackageLicensePolicy(std::move(set)));
}

bool PackageLicensePolicy::contains(std::string_view id) const { return std::ranges::find(ids_, id) != ids_.end(); }

// An empty result means start was called with the policy; a string is the reason it was not.
std::optional<std::string> start_blocker_with_license_policy(const BlockerStarter& start,
                                                             std::span<const std::string_view> ids) {
  auto policy = PackageLicensePolicy::build(ids);
  if (!policy) return std::string(display_text(policy.error()));
  start(std::move(*policy));
  return std::nullopt;
}

}  // namespace nomvel::core::blocker
