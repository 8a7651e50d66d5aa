#include "nomvel/agentic/agent_policy/manifest_ledger.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace nomvel::agentic::agent_policy {

namespace {

SourceKey source_key_of(const observation::OptionalId& id) {
  return id ? SourceKey{key_of_ulid(*id)} : SourceKey{};
}

// The ledger's lists are searched by binary search in their own order.
template <typename In, typename Map>
auto sorted_list_of(const std::vector<In>& in, Map map) {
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

std::uint32_t narrowed(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

RunBudgetLimits limits_of(const observation::RunBudgetLimits& limits) {
  return {.tokens = limits.a, .cost = limits.b, .operations = limits.c};
}

}  // namespace

Id128 id_of_ulid(const core::Ulid& id) {
  Id128 out{};
  for (int i = 0; i < 8; ++i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(id.hi >> (56 - 8 * i));
    out[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(id.lo >> (56 - 8 * i));
  }
  return out;
}

unsigned __int128 key_of_ulid(const core::Ulid& id) { return (static_cast<unsigned __int128>(id.hi) << 64) | id.lo; }

NavigationScope ledger_scope_of(const observation::NavigationScope& scope) {
  NavigationScope out{.kind = scope.kind,
                      .root = std::string(scope.start.href()),
                      .patterns = {},
                      .navigation_limit = narrowed(scope.navigation_limit),
                      .second = std::string(scope.start.href()),
                      .revisit_limit = narrowed(scope.revisit_limit),
                      .rule = scope.rule};
  for (const observation::UrlPattern& pattern : scope.patterns) {
    // The origin ends with the "/" the folder begins with.
    out.patterns.push_back(pattern.origin + pattern.path_prefix.substr(1));
  }
  return out;
}

ContextGrant context_grant_of(const observation::RunGrant& grant) {
  ContextGrant out{.key = key_of_ulid(grant.context_id),
                   .limits = limits_of(grant.limits),
                   .expires_at_ms = grant.expiry_ms,
                   .allowed_profiles = profiles_of(grant.ids),
                   .allowed_sources = sources_of(grant.optional_ids),
                   .allowed_urls = texts_of(grant.addresses),
                   .sensitivity_ceiling = grant.level,
                   .permitted_effects = grant.flags};
  if (grant.routes) {
    NavigationPlan plan;
    for (const url::Url& route : *grant.routes) plan.addresses.emplace_back(route.href());
    plan.navigation_limit = narrowed(plan.addresses.size());
    out.plan = std::move(plan);
  }
  if (grant.scope) out.scope = ledger_scope_of(*grant.scope);
  return out;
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
  for (const observation::AuthorityEntry& entry : authority.entries) {
    config.data_flows.push_back({.url = std::string(entry.first_address.href()),
                                 .source_key = source_key_of(entry.first_id),
                                 .effect_source_key = source_key_of(entry.second_id),
                                 .max_sensitivity = entry.level,
                                 .effect_classes = entry.flags});
  }
  config.grants.reserve(manifest.grants.size());
  for (const observation::RunGrant& grant : manifest.grants) config.grants.push_back(context_grant_of(grant));
  std::sort(config.grants.begin(), config.grants.end(),
            [](const ContextGrant& a, const ContextGrant& b) { return a.key < b.key; });
  return config;
}

std::vector<ContextAssignment> manifest_assignments(const observation::RunManifest& manifest) {
  std::vector<ContextAssignment> out;
  out.reserve(manifest.grants.size());
  for (const observation::RunGrant& grant : manifest.grants) {
    const unsigned __int128 key = key_of_ulid(grant.context_id);
    out.push_back({.context_id = key, .grant_key = key});
  }
  return out;
}

std::expected<RunBudgetLedger, PolicyRefusal> open_run_ledger(const observation::RunManifest& manifest,
                                                              const RunIdentity& run, const Id128& owner_id) {
  if (observation::run_manifest_digest(manifest) != manifest.digest) return std::unexpected(PolicyRefusal::Lease);
  return open_run_ledger(run_ledger_config_of(manifest, run, owner_id), manifest_assignments(manifest));
}

}  // namespace nomvel::agentic::agent_policy
