#pragma once
// The licence identifiers an official filter-list package may declare, and the updater's configuration failures.
// The policy is built once at start-up from a fixed list and then shared, read-only, by everything that checks a
// package's licence metadata.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::core::blocker {

// The configuration failure of the official filter-list updater, in its fixed order.
enum class OfficialUpdaterConfigError : std::uint8_t {
  InvalidTrustDomain,
  InvalidTrustedRoot,
  InvalidRepositoryOrigin,
  InvalidStoragePath,
  InvalidLimits,
  InvalidPackageLicensePolicy,
};
std::string_view display_text(OfficialUpdaterConfigError error);

inline constexpr std::size_t kMaxLicenseIdBytes = 256;
inline constexpr std::size_t kMaxLicenseIds = 32;
// The identifiers the built-in filter lists ship under, in insertion order.
inline constexpr std::string_view kBuiltinPackageLicenses[] = {"CC-BY-SA-3.0", "GPL-3.0-only"};

class PackageLicensePolicy {
 public:
  // 1 to 32 distinct identifiers, each valid UTF-8 of 1 to 256 bytes with no control character. Any break of a rule
  // fails the whole build; nothing partly built is kept.
  static std::expected<std::shared_ptr<const PackageLicensePolicy>, OfficialUpdaterConfigError> build(
      std::span<const std::string_view> ids);

  // Exact, byte-for-byte comparison: "cc-by-sa-3.0" is not "CC-BY-SA-3.0".
  bool contains(std::string_view id) const;
  // In insertion order.
  const std::vector<std::string>& ids() const { return ids_; }

 private:
  explicit PackageLicensePolicy(std::vector<std::string> ids) : ids_(std::move(ids)) {}

  std::vector<std::string> ids_;
};

// Starts the blocker service with the shared policy (the shipped lists are checked against it on the way).
using BlockerStarter = std::function<void(std::shared_ptr<const PackageLicensePolicy>)>;

// The start-up step of the built-in filter lists: builds the policy from `ids` and hands it to `start`. When the
// policy cannot be built, the blocker service is not started and the failure's display text is the start-up failure.
std::optional<std::string> start_blocker_with_license_policy(
    const BlockerStarter& start, std::span<const std::string_view> ids = kBuiltinPackageLicenses);

}  // namespace nomvel::core::blocker
