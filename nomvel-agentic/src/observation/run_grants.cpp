/*
 * Builds run authorities and grants from caller-supplied lists, then seals them into a manifest
 * whose digest covers its contents. The checks sort the lists in place, so duplicates sit side by
 * side and the digest doesn't depend on the order the caller used. Grants are made first, may then
 * receive a navigation scope, and are finally compared with the authority while sealing, which
 * computes the digest last. Refusals come back as small numeric codes, and the first failing check
 * decides which one. Lookup in a sealed manifest relies on the grant order that sealing sets up.
 */
#include "nomvel/agentic/observation/run_grants.hpp"

#include <algorithm>
#include <tuple>

#include "digest_writer.hpp"
#include "nomvel/agentic/observation/digest_tags.hpp"

namespace nomvel::agentic::observation {

namespace {

constexpr std::uint8_t kLevelRefused = 12;

bool by_href(const url::Url& a, const url::Url& b) { return a.href() < b.href(); }
bool same_href(const url::Url& a, const url::Url& b) { return a.href() == b.href(); }

// Level and flags are left out of the key, so two entries with the same four endpoints count as
// duplicates even when their levels differ. Addresses are compared by their href text.
auto entry_key(const AuthorityEntry& e) {
  return std::tuple(e.first_address.href(), e.first_id, e.second_address.href(), e.second_id);
}

// Leaves the three lists sorted for the caller. The order of the checks decides the code: if ids
// and addresses are both empty, the result is 1, not 7.
std::optional<std::uint8_t> check_sets(std::vector<core::Ulid>& ids, std::vector<OptionalId>& optional_ids,
                                       std::vector<url::Url>& addresses) {
  if (auto refused = check_id_set(ids)) return refused;
  if (auto refused = check_optional_id_set(optional_ids)) return refused;
  return check_address_set(addresses);
}

bool holds_address(const std::vector<url::Url>& set, std::string_view href) {
  return std::ranges::any_of(set, [&](const url::Url& u) { return u.href() == href; });
}

template <typename T>
bool holds(const std::vector<T>& set, const T& value) {
  return std::ranges::find(set, value) != set.end();
}

// With flags 0b101 and allowed 0b001, the bit 0b100 is left over and the answer is false; flags of
// 0 fit any allowed set.
bool flags_within(std::uint8_t flags, std::uint8_t allowed) { return (flags & ~allowed) == 0; }

// The rule bytes as the digest has always written them: 5 and 6 trade places.
std::uint8_t digest_rule(UrlRule rule) { return rule == 5 ? 6 : rule == 6 ? 5 : rule; }

void write_id(DigestWriter& w, const core::Ulid& id) {
  w.u64(id.hi);
  w.u64(id.lo);
}

// The presence mark comes first, so an absent id differs from an id whose two halves are zero.
void write_optional_id(DigestWriter& w, const OptionalId& id) {
  w.presence(id.has_value());
  if (id) write_id(w, *id);
}

// Each list is preceded by its count, which keeps the boundary between lists in the digest. The
// lists are written as they stand, so they must already be sorted for equal sets to give equal
// bytes.
void write_sets(DigestWriter& w, const std::vector<core::Ulid>& ids, const std::vector<OptionalId>& optional_ids,
                const std::vector<url::Url>& addresses) {
  w.u64(ids.size());
  for (const auto& id : ids) write_id(w, id);
  w.u64(optional_ids.size());
  for (const auto& id : optional_ids) write_optional_id(w, id);
  w.u64(addresses.size());
  for (const auto& address : addresses) w.text(address.href());
}

// The field order c, a, b, d and the widths are part of the digest; changing either changes the
// digest of manifests with the same contents.
void write_limits(DigestWriter& w, const RunBudgetLimits& limits) {
  w.u32(limits.c);
  w.u64(limits.a);
  w.u64(limits.b);
  w.u8(limits.d);
}

}  // namespace

// The size is tested before sorting, so an oversized list costs no sort. Equal ids become
// neighbours once sorted, which is why comparing adjacent elements is enough.
std::optional<std::uint8_t> check_id_set(std::vector<core::Ulid>& ids) {
  if (ids.empty()) return 1;
  if (ids.size() > kMaxGrantIds) return 2;
  std::ranges::sort(ids);
  if (std::ranges::adjacent_find(ids) != ids.end()) return 3;
  return std::nullopt;
}

// An absent id is an element like the others: a list holding one absent id passes, while two
// absent ids are duplicates and return 6.
std::optional<std::uint8_t> check_optional_id_set(std::vector<OptionalId>& ids) {
  if (ids.empty()) return 4;
  if (ids.size() > kMaxGrantOptionalIds) return 5;
  std::ranges::sort(ids);
  if (std::ranges::adjacent_find(ids) != ids.end()) return 6;
  return std::nullopt;
}

// Order and equality both use the href text. They must agree, or equal addresses might not end up
// next to each other.
std::optional<std::uint8_t> check_address_set(std::vector<url::Url>& addresses) {
  if (addresses.empty()) return 7;
  if (addresses.size() > kMaxGrantAddresses) return 8;
  std::ranges::sort(addresses, by_href);
  if (std::ranges::adjacent_find(addresses, same_href) != addresses.end()) return 9;
  return std::nullopt;
}

// Takes its lists by value, so sorting doesn't disturb the caller's copies. An empty entry list is
// accepted, unlike the three sets, which must each hold something.
std::expected<RunAuthority, std::uint8_t> make_run_authority(std::vector<core::Ulid> ids,
                                                             std::vector<OptionalId> optional_ids,
                                                             std::vector<url::Url> addresses, std::uint8_t level,
                                                             std::uint8_t flags, std::vector<AuthorityEntry> entries) {
  if (auto refused = check_sets(ids, optional_ids, addresses)) return std::unexpected(*refused);
  if (level >= 2) return std::unexpected(kLevelRefused);
  if (entries.size() > kMaxAuthorityEntries) return std::unexpected(13);
  std::ranges::sort(entries, [](const auto& a, const auto& b) { return entry_key(a) < entry_key(b); });
  if (std::ranges::adjacent_find(entries, [](const auto& a, const auto& b) { return entry_key(a) == entry_key(b); }) !=
      entries.end())
    return std::unexpected(14);
  // An entry may only narrow the authority: its addresses and ids must come from the sets above,
  // and its level and flags may not exceed the authority's own.
  for (const AuthorityEntry& e : entries) {
    if (!holds_address(addresses, e.first_address.href()) || !holds_address(addresses, e.second_address.href()) ||
        !holds(optional_ids, e.first_id) || !holds(optional_ids, e.second_id))
      return std::unexpected(15);
    if (e.level > level || !flags_within(e.flags, flags)) return std::unexpected(16);
  }
  return RunAuthority{std::move(ids), std::move(optional_ids), std::move(addresses), std::move(entries), level, flags};
}

// Fills only the sets, level and flags. The context id, limits and expiry are read by
// seal_run_manifest, so the caller has to set them before sealing.
std::expected<RunGrant, std::uint8_t> make_run_grant(std::vector<core::Ulid> ids, std::vector<OptionalId> optional_ids,
                                                     std::vector<url::Url> addresses, std::uint8_t level,
                                                     std::uint8_t flags) {
  if (auto refused = check_sets(ids, optional_ids, addresses)) return std::unexpected(*refused);
  if (level >= 2) return std::unexpected(kLevelRefused);
  RunGrant grant;
  grant.ids = std::move(ids);
  grant.optional_ids = std::move(optional_ids);
  grant.addresses = std::move(addresses);
  grant.level = level;
  grant.flags = flags;
  return grant;
}

// Consumes the grant and returns it with the scope added. All refusals share one code, so the
// caller can't tell which rule failed, and a grant that already has routes or a scope is refused.
std::expected<RunGrant, std::uint8_t> attach_navigation_scope(RunGrant grant, NavigationScope scope) {
  const auto refused = std::unexpected<std::uint8_t>(kScopeRefused);
  if (grant.routes || grant.scope) return refused;
  const bool one_absent = grant.optional_ids.size() == 1 && !grant.optional_ids.front();
  // A public web scope needs exactly one optional id, itself absent, and flags of exactly 1.
  if (scope.kind == kScopeKindPublicWeb && (!one_absent || grant.flags != 1)) return refused;
  // The pattern's origin must equal the full href of a granted address, character for character.
  // An empty pattern list passes this step.
  for (const UrlPattern& pattern : scope.patterns)
    if (!holds_address(grant.addresses, pattern.origin)) return refused;
  if (grant.optional_ids.size() != 1 || (scope.kind != kScopeKindSite && grant.level != 0)) return refused;
  const std::uint8_t f = grant.flags;
  // Flags 1 and 3 fit each kind that got this far. A site scope also takes further bits: 0x07
  // passes because both low bits are set and 0x40 is clear, while 0x43 is refused.
  const bool flags_fit = f == 1 || f == 3 || (scope.kind == kScopeKindSite && (f & 0x03) == 0x03 && (f & 0x40) == 0);
  if (!flags_fit) return refused;
  grant.scope = std::move(scope);
  return grant;
}

std::expected<RunManifest, std::uint8_t> seal_run_manifest(core::Ulid manifest_id, core::Ulid run_id,
                                                           RunAuthority authority, RunBudgetLimits limits,
                                                           std::uint64_t window_start_ms, std::uint64_t window_end_ms,
                                                           std::vector<RunGrant> grants) {
  // The first comparison must stay first: the times are unsigned, so subtracting with the end
  // before the start would wrap to a huge number.
  if (window_end_ms <= window_start_ms || window_end_ms - window_start_ms > kMaxRunWindowMs) return std::unexpected(20);
  if (grants.empty()) return std::unexpected(21);
  if (grants.size() > kMaxRunGrants) return std::unexpected(22);
  // Sorting by context id exposes duplicates, fixes the order the digest sees and is what
  // find_entry_by_id_pair needs for its binary search.
  std::ranges::sort(grants, {}, &RunGrant::context_id);
  if (std::ranges::adjacent_find(grants, {}, &RunGrant::context_id) != grants.end()) return std::unexpected(23);
  for (const RunGrant& g : grants) {
    // Limits are compared one grant at a time, not summed, so two grants may each carry the run's
    // full limit.
    const bool within =
        std::ranges::all_of(g.ids, [&](const core::Ulid& id) { return holds(authority.ids, id); }) &&
        std::ranges::all_of(g.optional_ids, [&](const OptionalId& id) { return holds(authority.optional_ids, id); }) &&
        std::ranges::all_of(g.addresses,
                            [&](const url::Url& u) { return holds_address(authority.addresses, u.href()); }) &&
        flags_within(g.flags, authority.flags) && g.level <= authority.level && g.limits.a <= limits.a &&
        g.limits.b <= limits.b && g.limits.c <= limits.c && g.limits.d <= limits.d;
    if (!within) return std::unexpected(24);
    // The start is excluded and the end included: for a window from 1000 to 5000, an expiry of
    // 1000 is refused, while 1001 and 5000 pass.
    if (g.expiry_ms <= window_start_ms || g.expiry_ms > window_end_ms) return std::unexpected(25);
  }
  RunManifest manifest{.digest = {},
                       .manifest_id = manifest_id,
                       .run_id = run_id,
                       .limits = limits,
                       .window_start_ms = window_start_ms,
                       .window_end_ms = window_end_ms,
                       .authority = std::move(authority),
                       .grants = std::move(grants)};
  // Computed last, because the digest reads the sorted grants and the authority from the finished
  // manifest.
  manifest.digest = run_manifest_digest(manifest);
  return manifest;
}

// Reads each field except the digest itself, so recomputing it on a sealed manifest gives the
// stored value again. The sequence of writes is the format.
ManifestDigest run_manifest_digest(const RunManifest& m) {
  return digest_of([&](DigestWriter& w) {
    w.domain_tag(kRunManifestDigestTag);
    write_id(w, m.manifest_id);
    write_id(w, m.run_id);
    const RunAuthority& a = m.authority;
    write_sets(w, a.ids, a.optional_ids, a.addresses);
    w.u8(static_cast<std::uint8_t>(a.level + 1));
    w.u8(a.flags);
    w.u64(a.entries.size());
    for (const AuthorityEntry& e : a.entries) {
      w.text(e.first_address.href());
      write_optional_id(w, e.first_id);
      w.text(e.second_address.href());
      write_optional_id(w, e.second_id);
      w.u8(static_cast<std::uint8_t>(e.level + 1));
      w.u8(e.flags);
    }
    write_limits(w, m.limits);
    w.u64(m.window_start_ms);
    w.u64(m.window_end_ms);
    w.u64(m.grants.size());
    for (const RunGrant& g : m.grants) {
      write_id(w, g.context_id);
      write_sets(w, g.ids, g.optional_ids, g.addresses);
      w.u8(static_cast<std::uint8_t>(g.level + 1));
      w.u8(g.flags);
      write_limits(w, g.limits);
      w.u64(g.expiry_ms);
    }
    // The routes section appears only if some grant has routes, so a manifest without them gets no
    // extra bytes, not even a zero count.
    const auto routed = std::ranges::count_if(m.grants, [](const RunGrant& g) { return g.routes.has_value(); });
    if (routed > 0) {
      w.domain_tag(kScopeRoutesDigestTag);
      w.u64(static_cast<std::uint64_t>(routed));
      for (const RunGrant& g : m.grants) {
        if (!g.routes) continue;
        write_id(w, g.context_id);
        // The number written leaves out the first route: three routes write 2 and then three
        // texts. The empty test keeps size() - 1 from wrapping.
        w.u64(g.routes->empty() ? 0 : g.routes->size() - 1);
        for (const url::Url& route : *g.routes) w.text(route.href());
      }
    }
    const auto scoped = std::ranges::count_if(m.grants, [](const RunGrant& g) { return g.scope.has_value(); });
    if (scoped > 0) {
      w.domain_tag(kScopeDiscoveryDigestTag);
      w.u64(static_cast<std::uint64_t>(scoped));
      for (const RunGrant& g : m.grants) {
        if (!g.scope) continue;
        const NavigationScope& s = *g.scope;
        if (s.kind == kScopeKindPublicWeb) w.domain_tag(kPublicWebScopeDigestTag);
        if (s.kind == kScopeKindSite) w.domain_tag(kSiteScopeDigestTag);
        write_id(w, g.context_id);
        w.u64(s.navigation_limit);
        w.u8(digest_rule(s.rule));
        w.text(s.start.href());
        w.text(s.start_path_prefix);
        // A scope of kind 0 ends here; the revisit limit and patterns are written for the other
        // kinds only.
        if (s.kind == 0) continue;
        w.domain_tag(kProductionNavigationDigestTag);
        w.u64(s.revisit_limit);
        w.u64(s.patterns.size());
        for (const UrlPattern& p : s.patterns) {
          w.text(p.origin);
          w.text(p.path_prefix);
          w.u8(p.query_allowed ? 1 : 0);
          w.u8(p.fragment_allowed ? 1 : 0);
        }
      }
    }
  });
}

// Needs grants sorted by context id, as sealing leaves them. The halves arrive low first, but the
// Ulid is built high first. The pointer refers into the vector and lasts only while its elements
// stay in place; no match gives null.
const RunGrant* find_entry_by_id_pair(const std::vector<RunGrant>& grants, std::uint64_t low, std::uint64_t high) {
  const core::Ulid wanted{high, low};
  const auto it = std::ranges::lower_bound(grants, wanted, {}, &RunGrant::context_id);
  return it != grants.end() && it->context_id == wanted ? &*it : nullptr;
}

}  // namespace nomvel::agentic::observation
