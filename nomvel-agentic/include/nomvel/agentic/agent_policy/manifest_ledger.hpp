#pragma once
// The run ledger of a sealed run manifest. The manifest's authority becomes the run's lists and ceilings, its grants
// are the ledger's grants as sealed (each the grant of the context it names: the context identifier is the grant
// key), and its window the run's time window; the caller adds what the manifest does not hold: the run identity and
// the owner of the run's pages.
//
// The authority's entries become data-flow allowances: first address and identifier name the data, the second
// identifier the effect's source, level and flag bits its maximum sensitivity and classes. Limit d and an entry's
// second address have no place in the ledger.

#include <expected>
#include <vector>

#include "nomvel/agentic/agent_policy/policy_refusal.hpp"
#include "nomvel/agentic/agent_policy/run_ledger.hpp"
#include "nomvel/agentic/observation/run_grants.hpp"

namespace nomvel::agentic::agent_policy {

RunLedgerConfig run_ledger_config_of(const observation::RunManifest& manifest, const RunIdentity& run,
                                     const Id128& owner_id);
// Each grant leased to the context it names.
std::vector<ContextAssignment> manifest_assignments(const observation::RunManifest& manifest);

// 3 when the manifest's digest does not name what it holds: a manifest changed after sealing opens no ledger.
std::expected<RunBudgetLedger, PolicyRefusal> open_run_ledger(const observation::RunManifest& manifest,
                                                              const RunIdentity& run, const Id128& owner_id);

}  // namespace nomvel::agentic::agent_policy
