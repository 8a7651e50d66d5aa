/*
 * Keeps the remembered page permission answers as a catalog sorted by id, and turns a small set of
 * changes into a new catalog. Validation sorts the grants, which the binary searches depend on,
 * and refuses duplicates, bad origins and anything over the limits. Applying changes works on a
 * copy and validates the result again, so the given catalog stays as it was on success and on
 * failure. The kind and decision texts are converted both ways through one table each.
 */
#include "nomvel/core/permissions.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <unordered_set>
#include <utility>

namespace nomvel::core {
namespace {

// Both directions read this table, so writing and parsing cannot disagree. The match is exact:
// "Camera" is not recognized. A value without an entry gives an empty text.
constexpr std::array<std::pair<PagePermissionKind, std::string_view>, 5> kKindTexts = {{
    {PagePermissionKind::Geolocation, "geolocation"},
    {PagePermissionKind::Camera, "camera"},
    {PagePermissionKind::Microphone, "microphone"},
    {PagePermissionKind::Notifications, "notifications"},
    {PagePermissionKind::ClipboardRead, "clipboard_read"},
}};

constexpr std::array<std::pair<PagePermissionDecision, std::string_view>, 2> kDecisionTexts = {{
    {PagePermissionDecision::Allow, "allow"},
    {PagePermissionDecision::Deny, "deny"},
}};

template <class T, std::size_t N>
std::string_view text_of(const std::array<std::pair<T, std::string_view>, N>& table, T value) {
  for (const auto& [v, text] : table)
    if (v == value) return text;
  return {};
}

template <class T, std::size_t N>
std::optional<T> value_of(const std::array<std::pair<T, std::string_view>, N>& table, std::string_view text) {
  for (const auto& [v, t] : table)
    if (t == text) return v;
  return std::nullopt;
}

// What makes two grants the same grant: one remembered answer per origin and kind.
struct GrantKey {
  std::string_view origin;
  PagePermissionKind kind;
  friend bool operator==(const GrantKey&, const GrantKey&) = default;
};

struct GrantKeyHash {
  std::size_t operator()(const GrantKey& k) const noexcept {
    // The multiplier is odd, so two different kinds under one origin never produce the same hash.
    return std::hash<std::string_view>{}(k.origin) ^ (static_cast<std::size_t>(k.kind) * 0x9E3779B97F4A7C15ull);
  }
};

bool by_id(const PagePermissionGrant& a, const PagePermissionGrant& b) { return a.id < b.id; }
bool id_below(const PagePermissionGrant& g, Ulid id) { return g.id < id; }

template <class T, class Fault>
std::unexpected<Fault> refuse(T fault) {
  return std::unexpected(Fault{std::move(fault)});
}

}  // namespace

std::string_view page_permission_kind_text(PagePermissionKind kind) { return text_of(kKindTexts, kind); }

std::string_view page_permission_decision_text(PagePermissionDecision decision) {
  return text_of(kDecisionTexts, decision);
}

std::optional<PagePermissionKind> parse_page_permission_kind(std::string_view text) {
  return value_of(kKindTexts, text);
}

std::optional<PagePermissionDecision> parse_page_permission_decision(std::string_view text) {
  return value_of(kDecisionTexts, text);
}

// For two grants with origins of 19 and 20 bytes the estimate starts at 16 + 96 = 112 and grows by
// 35 and 36 to 183. An empty catalog costs 0. The revision is stored as given.
std::expected<PagePermissionCatalog, CatalogFault> validate_page_permission_catalog(
    std::vector<PagePermissionGrant> grants, std::int64_t revision) {
  using F = CatalogFault;
  if (grants.size() > kMaxPagePermissionGrants)
    return refuse<F::TooMany, F>({grants.size(), kMaxPagePermissionGrants});
  // Sorting puts equal ids side by side, so comparing neighbours finds every duplicate. It must
  // also come before the key set is filled, because moving the grants would leave its views
  // dangling.
  std::sort(grants.begin(), grants.end(), by_id);

  // Each grant costs a fixed 64 bytes (48 counted up front, 16 with its origin) plus its origin; the catalog 16.
  std::uint64_t estimate = grants.empty() ? 0 : 16 + 48 * std::uint64_t{grants.size()};
  std::unordered_set<GrantKey, GrantKeyHash> seen;
  seen.reserve(grants.size());
  for (std::size_t i = 0; i < grants.size(); ++i) {
    const auto& grant = grants[i];
    if (i > 0 && grants[i - 1].id == grant.id) return refuse<F::DuplicateId, F>({grant.id});
    if (!seen.insert({grant.origin, grant.kind}).second)
      return refuse<F::DuplicateGrant, F>({grant.kind, grant.origin});
    const std::uint64_t cost = std::uint64_t{grant.origin.size()} + 16;
    // Tested by subtraction, as the sum itself would wrap round to a small number and slip under
    // the limit.
    if (cost > std::numeric_limits<std::uint64_t>::max() - estimate)
      return refuse<F::TooLarge, F>({std::numeric_limits<std::uint64_t>::max(), kMaxPagePermissionCatalogBytes});
    estimate += cost;
    if (estimate > kMaxPagePermissionCatalogBytes)
      return refuse<F::TooLarge, F>({estimate, kMaxPagePermissionCatalogBytes});
    if (auto origin = parse_site_origin_text(grant.origin); !origin)
      return refuse<F::InvalidOrigin, F>({grant.id, origin.error()});
  }
  return PagePermissionCatalog{std::move(grants), revision, estimate};
}

// The pointer leads into the catalog's own vector and holds only as long as that is neither
// changed nor destroyed; null means no such id.
const PagePermissionGrant* find_page_permission_grant(const PagePermissionCatalog& catalog, Ulid id) {
  const auto& grants = catalog.grants;
  const auto it = std::lower_bound(grants.begin(), grants.end(), id, id_below);
  return it != grants.end() && it->id == id ? &*it : nullptr;
}

// Checks the set by itself, without a catalog, and returns the same span, so the caller's storage
// must outlive the result. An id may occur once whatever the operation, while origin and kind are
// compared only between adds.
std::expected<std::span<const PagePermissionChange>, ChangeSetFault> check_page_permission_changes(
    std::span<const PagePermissionChange> changes) {
  using F = ChangeSetFault;
  if (changes.empty()) return refuse<F::Empty, F>({});
  if (changes.size() > kMaxPagePermissionChanges)
    return refuse<F::TooMany, F>({changes.size(), kMaxPagePermissionChanges});
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    const auto earlier = std::span(changes.begin(), it);
    if (std::any_of(earlier.begin(), earlier.end(), [&](const auto& c) { return c.id == it->id; }))
      return refuse<F::DuplicateId, F>({it->id});
    const auto same_add = [&](const PagePermissionChange& c) {
      return c.op == PagePermissionChange::Op::Add && c.kind == it->kind && c.origin == it->origin;
    };
    if (it->op == PagePermissionChange::Op::Add && std::any_of(earlier.begin(), earlier.end(), same_add))
      return refuse<F::DuplicateGrant, F>({it->kind, it->origin});
  }
  return changes;
}

// An Add is tested against the catalog as it stands before any removal, so removing an id and
// adding it again in one set is a conflict.
std::expected<AppliedPagePermissionChanges, ApplyFault> apply_page_permission_changes(
    const PagePermissionCatalog& catalog, std::span<const PagePermissionChange> changes) {
  using Op = PagePermissionChange::Op;
  // 1. Every change must fit the catalog it was made against.
  bool advance = false;
  for (const auto& change : changes) {
    const auto* grant = find_page_permission_grant(catalog, change.id);
    if (change.op == Op::Add) {
      if (grant) return std::unexpected(ApplyFault::Conflict);
      advance = true;
    } else {
      if (!grant || grant->revision != change.expected_revision) return std::unexpected(ApplyFault::Conflict);
      // Setting the decision a grant already has does not count as a change. However many changes
      // do count, the catalog revision rises by one: a removal plus an add takes 7 to 8.
      advance = advance || change.op == Op::Remove || grant->decision != change.decision;
    }
  }

  // 2. Revisions never wrap: the store compares them to detect concurrent writers.
  std::int64_t revision = catalog.revision;
  if (advance) {
    if (revision >= kMaxPagePermissionRevision) return std::unexpected(ApplyFault::RevisionOverflow);
    ++revision;
  }

  // 3-4. The copy is still sorted like the catalog while the adds wait at its end.
  auto grants = catalog.grants;
  // Removals and decisions go before the adds, since an add at the end breaks the order these
  // searches need.
  for (const auto& change : changes) {
    if (change.op != Op::Remove) continue;
    const auto it = std::lower_bound(grants.begin(), grants.end(), change.id, id_below);
    if (it == grants.end() || it->id != change.id) return std::unexpected(ApplyFault::Conflict);
    grants.erase(it);
  }
  for (const auto& change : changes) {
    if (change.op != Op::SetDecision) continue;
    const auto it = std::lower_bound(grants.begin(), grants.end(), change.id, id_below);
    if (it == grants.end() || it->id != change.id) return std::unexpected(ApplyFault::Conflict);
    if (it->decision == change.decision) continue;
    if (it->revision >= kMaxPagePermissionRevision) return std::unexpected(ApplyFault::RevisionOverflow);
    ++it->revision;
    it->decision = change.decision;
  }
  for (const auto& change : changes) {
    if (change.op == Op::Add) grants.push_back({change.id, change.origin, 1, change.kind, change.decision});
  }

  // 5. The result must be a valid catalog; what breaks it is either too much or a change that could not be.
  auto result = validate_page_permission_catalog(std::move(grants), revision);
  if (!result) {
    // An add whose origin and kind are already held under another id shows up here as a duplicate
    // grant and becomes a conflict.
    const bool over_limit = std::holds_alternative<CatalogFault::TooMany>(result.error().fault) ||
                            std::holds_alternative<CatalogFault::TooLarge>(result.error().fault);
    return std::unexpected(over_limit ? ApplyFault::LimitExceeded : ApplyFault::Conflict);
  }

  // 6. One touched grant per change, 1 to 4 of them.
  if (changes.empty() || changes.size() > kMaxPagePermissionChanges) return std::unexpected(ApplyFault::Conflict);
  std::vector<PagePermissionGrant> touched;
  touched.reserve(changes.size());
  for (const auto& change : changes) {
    if (std::any_of(touched.begin(), touched.end(), [&](const auto& g) { return g.id == change.id; }))
      return std::unexpected(ApplyFault::Conflict);
    // A removed grant exists only in the old catalog; the others come from the result, so they
    // show their new revision. These are copies, so moving the result out below does not affect
    // them.
    touched.push_back(*find_page_permission_grant(change.op == Op::Remove ? catalog : *result, change.id));
  }
  return AppliedPagePermissionChanges{std::move(*result), std::move(touched), advance};
}

}  // namespace nomvel::core
