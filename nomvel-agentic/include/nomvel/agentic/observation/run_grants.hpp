#pragma once
// What an open-objective site run grants each of its agent contexts: the identifiers, optional identifiers and
// addresses it may touch, where it may navigate, at which level and with which flag bits, within which budget and
// until when. The grants are checked against the run's authority, budget and time window and sealed into a manifest
// whose digest names exactly what was granted; the policy finds a context's grant by its identifier.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "nomvel/agentic/observation/navigation_scopes.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::agentic::observation {

inline constexpr std::size_t kMaxGrantIds = 4;
inline constexpr std::size_t kMaxGrantOptionalIds = 8;
inline constexpr std::size_t kMaxGrantAddresses = 32;
inline constexpr std::size_t kMaxAuthorityEntries = 64;
inline constexpr std::size_t kMaxRunGrants = 64;
inline constexpr std::uint64_t kMaxRunWindowMs = 86'400'000;

using OptionalId = std::optional<core::Ulid>;
using ManifestDigest = std::array<std::uint8_t, 32>;

struct RunBudgetLimits {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::uint32_t c = 0;
  std::uint8_t d = 0;
  friend bool operator==(const RunBudgetLimits&, const RunBudgetLimits&) = default;
};

struct AuthorityEntry {
  url::Url first_address;
  OptionalId first_id;
  url::Url second_address;
  OptionalId second_id;
  std::uint8_t level = 0;
  std::uint8_t flags = 0;
};

struct RunAuthority {
  std::vector<core::Ulid> ids;
  std::vector<OptionalId> optional_ids;
  std::vector<url::Url> addresses;
  std::vector<AuthorityEntry> entries;
  std::uint8_t level = 0;
  std::uint8_t flags = 0;
};

struct RunGrant {
  std::vector<core::Ulid> ids;
  std::vector<OptionalId> optional_ids;
  std::vector<url::Url> addresses;
  std::optional<std::vector<url::Url>> routes;  // the first route first; never empty when present
  std::optional<NavigationScope> scope;
  std::uint8_t level = 0;
  std::uint8_t flags = 0;
  core::Ulid context_id;
  RunBudgetLimits limits;
  std::uint64_t expiry_ms = 0;
  friend bool operator==(const RunGrant&, const RunGrant&) = default;
};

struct RunManifest {
  ManifestDigest digest{};
  core::Ulid manifest_id;
  core::Ulid run_id;
  RunBudgetLimits limits;
  std::uint64_t window_start_ms = 0;
  std::uint64_t window_end_ms = 0;
  RunAuthority authority;
  std::vector<RunGrant> grants;  // sorted by context identifier: the table the policy searches
};

// Each sorts its set and answers a refusal code, or none when the set is sound: identifiers 1-3, optional identifiers
// 4-6, addresses 7-9 (empty, too many, a repeat).
std::optional<std::uint8_t> check_id_set(std::vector<core::Ulid>& ids);
std::optional<std::uint8_t> check_optional_id_set(std::vector<OptionalId>& ids);
std::optional<std::uint8_t> check_address_set(std::vector<url::Url>& addresses);

std::expected<RunAuthority, std::uint8_t> make_run_authority(std::vector<core::Ulid> ids,
                                                             std::vector<OptionalId> optional_ids,
                                                             std::vector<url::Url> addresses, std::uint8_t level,
                                                             std::uint8_t flags, std::vector<AuthorityEntry> entries);
// Without routes or scope; the caller sets the context identifier, the limits and the expiry.
std::expected<RunGrant, std::uint8_t> make_run_grant(std::vector<core::Ulid> ids, std::vector<OptionalId> optional_ids,
                                                     std::vector<url::Url> addresses, std::uint8_t level,
                                                     std::uint8_t flags);
std::expected<RunGrant, std::uint8_t> attach_navigation_scope(RunGrant grant, NavigationScope scope);
std::expected<RunManifest, std::uint8_t> seal_run_manifest(core::Ulid manifest_id, core::Ulid run_id,
                                                           RunAuthority authority, RunBudgetLimits limits,
                                                           std::uint64_t window_start_ms, std::uint64_t window_end_ms,
                                                           std::vector<RunGrant> grants);
// Over the manifest's fields; the digest member itself is not read.
ManifestDigest run_manifest_digest(const RunManifest& manifest);
const RunGrant* find_entry_by_id_pair(const std::vector<RunGrant>& grants, std::uint64_t low, std::uint64_t high);

}  // namespace nomvel::agentic::observation
