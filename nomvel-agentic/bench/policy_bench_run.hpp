/*
 * Builds the fixed identity, source records and opened ledger that a benchmark needs before it can
 * time policy work. The identity ties them together: source records carry it whole, while the
 * ledger takes its owner from slot 1 and its one allowed profile from slot 2. The grant and the
 * run get the same limits, effects and end time, so neither is narrower than the other in these. A
 * caller should pass the same page to both builders, since the ledger allows just that one
 * address.
 */
#pragma once
// One context (5, under grant 1) on one page, run and grant on the same lists with the given limits and effects: the
// run the policy benchmarks admit their work against.

#include <string>
#include <string_view>

#include "nomvel/agentic/agent_policy/run_ledger.hpp"

namespace policy_bench_run {

namespace run_policy = nomvel::agentic::agent_policy;

// Slots 1 and 2 differ in their last byte, so owner and profile cannot be mistaken for each other;
// everything else stays zero.
inline run_policy::ObservationIdentity page_identity() {
  run_policy::ObservationIdentity identity{};
  identity.ids[1][15] = 0xA0;
  identity.ids[2][15] = 0xB0;
  return identity;
}

// A source record on the page at the locator, covering references 1 to `references`.
inline run_policy::SourceRecord page_source(std::string_view page, std::uint64_t locator, std::uint16_t references) {
  // `page` must be a URL that parses, because the result is dereferenced unchecked.
  run_policy::SourceRecord record{.identity = page_identity(), .url = *nomvel::url::parse(page)};
  record.locator.words[0] = locator;
  // References count from 1: 3 gives 1, 2, 3, and 0 leaves the list empty.
  for (std::uint16_t i = 1; i <= references; ++i) record.references.push_back(i);
  return record;
}

inline run_policy::RunBudgetLedger one_context_ledger(std::string_view page, run_policy::RunBudgetLimits limits,
                                                      std::uint8_t effects) {
  const run_policy::ContextGrant grant{.ids = {run_policy::ulid_of_id(page_identity().ids[2])},
                                       .optional_ids = {std::nullopt},
                                       .addresses = {*nomvel::url::parse(page)},
                                       .routes = {},
                                       .scope = {},
                                       .level = 1,
                                       .flags = effects,
                                       .context_id = run_policy::ulid_of_key(1),
                                       .limits = {.a = limits.tokens, .b = limits.cost, .c = limits.operations},
                                       .expiry_ms = 10'000'000};
  run_policy::RunLedgerConfig config{.owner_id = page_identity().ids[1],
                                     .limits = limits,
                                     .deadline_ms = 10'000'000,
                                     .allowed_profiles = {page_identity().ids[2]},
                                     .allowed_sources = {std::nullopt},
                                     .allowed_urls = {std::string(page)},
                                     .sensitivity_ceiling = 1,
                                     .permitted_effects = effects,
                                     .grants = {grant}};
  // Grant key 1 has to match the key from which the grant's `context_id` was made above.
  return *run_policy::open_run_ledger(config, {{.context_id = 5, .grant_key = 1}});
}

}  // namespace policy_bench_run
