/*
 * Turns a run manifest into the config and context assignments from which a run ledger is opened,
 * converting 128-bit ids between their forms on the way. open_run_ledger compares the manifest's
 * digest first and only then builds both and hands them on. The run's profile, source and URL
 * lists are sorted and its grants ordered by context id, while the tests on a single grant scan
 * its lists in the order they came.
 */
#include "nomvel/agentic/agent_policy/manifest_ledger.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace nomvel::agentic::agent_policy {

namespace {

// An absent id becomes an empty key instead of being dropped, so a list holding one matches
// sources that have no key.
SourceKey source_key_of(const observation::OptionalId& id) {
  return id ? SourceKey{key_of_ulid(*id)} : SourceKey{};
}

// The ledger's lists are searched by binary search in their own order.
template <typename In, typename Map>
auto sorted_list_of(const std::vector<In>& in, Map map) {
  // decltype does not evaluate front(), so an empty input is fine. Duplicates stay in the result.
  std::vector<decltype(map(in.front()))> out;
  out.reserve(in.size());
  for (const In& item : in) out.push_back(map(item));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Id128> profiles_of(const std::vector<core::Ulid>& ids) { return sorted_list_of(ids, id_of_ulid); }
std::vector<SourceKey> sources_of(const std::vector<observation::OptionalId>& ids) {
  return sorted_list_of(ids, source_key_of);
}
std::vector<std::string> texts_of(const std::vector<url::Url>& addresses) {
  return sorted_list_of(addresses, [](const url::Url& address) { return std::string(address.href()); });
}

RunBudgetLimits limits_of(const observation::RunBudgetLimits& limits) {
  return {.tokens = limits.a, .cost = limits.b, .operations = limits.c};
}

}  // namespace

// Writes the high byte first, hi into bytes 0 to 7 and lo into 8 to 15: the shift is 56 for i = 0
// and 0 for i = 7. ulid_of_id reads the same order back, so the two must change together.
Id128 id_of_ulid(const core::Ulid& id) {
  Id128 out{};
  for (int i = 0; i < 8; ++i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(id.hi >> (56 - 8 * i));
    out[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(id.lo >> (56 - 8 * i));
  }
  return out;
}

// Widened before the shift, since shifting a 64-bit value by 64 is undefined.
unsigned __int128 key_of_ulid(const core::Ulid& id) { return (static_cast<unsigned __int128>(id.hi) << 64) | id.lo; }

core::Ulid ulid_of_key(unsigned __int128 key) {
  // The second cast keeps just the low 64 bits.
  return {static_cast<std::uint64_t>(key >> 64), static_cast<std::uint64_t>(key)};
}

core::Ulid ulid_of_id(const Id128& id) {
  core::Ulid out;
  for (std::size_t i = 0; i < 8; ++i) {
    out.hi = (out.hi << 8) | id[i];
    out.lo = (out.lo << 8) | id[8 + i];
  }
  return out;
}

RunBudgetLimits grant_limits(const ContextGrant& grant) { return limits_of(grant.limits); }

bool grant_lists_profile(const ContextGrant& grant, const Id128& profile) {
  return std::ranges::any_of(grant.ids, [&](const core::Ulid& id) { return id_of_ulid(id) == profile; });
}

bool grant_lists_source(const ContextGrant& grant, const SourceKey& key) {
  return std::ranges::any_of(grant.optional_ids,
                             [&](const observation::OptionalId& id) { return source_key_of(id) == key; });
}

bool grant_lists_url(const ContextGrant& grant, std::string_view url) {
  return std::ranges::any_of(grant.addresses, [&](const url::Url& address) { return address.href() == url; });
}

// A grant without routes and an index past the end give the same empty answer. The result is a
// view, not a copy, so the grant has to outlive it.
std::optional<std::string_view> plan_address(const ContextGrant& grant, std::size_t index) {
  if (!grant.routes || index >= grant.routes->size()) return std::nullopt;
  return (*grant.routes)[index].href();
}

RunLedgerConfig run_ledger_config_of(const observation::RunManifest& manifest, const RunIdentity& run,
                                     const Id128& owner_id) {
  const observation::RunAuthority& authority = manifest.authority;
  RunLedgerConfig config{.run = run,
                         .owner_id = owner_id,
                         .limits = limits_of(manifest.limits),
                         .not_before_ms = manifest.window_start_ms,
                         .deadline_ms = manifest.window_end_ms,
                         .allowed_profiles = profiles_of(authority.ids),
                         .allowed_sources = sources_of(authority.optional_ids),
                         .allowed_urls = texts_of(authority.addresses),
                         .data_flows = {},
                         .sensitivity_ceiling = authority.level,
                         .permitted_effects = authority.flags,
                         .grants = {}};
  // Flows keep the manifest's order, as check_effect_data scans them one by one. The first id is
  // the source the data comes from, the second the one the effect acts under.
  for (const observation::AuthorityEntry& entry : authority.entries) {
    config.data_flows.push_back({.url = std::string(entry.first_address.href()),
                                 .source_key = source_key_of(entry.first_id),
                                 .effect_source_key = source_key_of(entry.second_id),
                                 .max_sensitivity = entry.level,
                                 .effect_classes = entry.flags});
  }
  config.grants = manifest.grants;
  // Sorts the config's own copy; the manifest keeps its order.
  std::ranges::sort(config.grants, {}, &ContextGrant::context_id);
  return config;
}

std::vector<ContextAssignment> manifest_assignments(const observation::RunManifest& manifest) {
  std::vector<ContextAssignment> out;
  out.reserve(manifest.grants.size());
  for (const observation::RunGrant& grant : manifest.grants) {
    // The context id serves as the grant key too, so each grant is bound to its own context.
    const unsigned __int128 key = key_of_ulid(grant.context_id);
    out.push_back({.context_id = key, .grant_key = key});
  }
  return out;
}

std::expected<RunBudgetLedger, PolicyRefusal> open_run_ledger(const observation::RunManifest& manifest,
                                                              const RunIdentity& run, const Id128& owner_id) {
  // A manifest whose contents do not give its stored digest is refused before anything is built
  // from it.
  if (observation::run_manifest_digest(manifest) != manifest.digest) return std::unexpected(PolicyRefusal::Lease);
  return open_run_ledger(run_ledger_config_of(manifest, run, owner_id), manifest_assignments(manifest));
}

}  // namespace nomvel::agentic::agent_policy
