#include "nomvel/agentic/agent_policy/run_ledger.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "agent_policy/sorted_lists.hpp"
#include "nomvel/agentic/observation/navigation_scopes.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"

namespace nomvel::agentic::agent_policy {

namespace {

constexpr std::uint64_t kLedgerMax64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kLedgerMax32 = std::numeric_limits<std::uint32_t>::max();

std::uint64_t saturated_sum(std::uint64_t a, std::uint64_t b) { return b > kLedgerMax64 - a ? kLedgerMax64 : a + b; }
std::uint32_t saturated_sum(std::uint32_t a, std::uint32_t b) { return b > kLedgerMax32 - a ? kLedgerMax32 : a + b; }

template <typename T>
bool add_checked(T a, T b, T& out) {
  if (b > std::numeric_limits<T>::max() - a) return false;
  out = a + b;
  return true;
}

void add_pending(const RunBudgetLedger& ledger, RunUsage& usage, const unsigned __int128* context_id) {
  for (const PendingModelCall& call : ledger.pending_calls) {
    if (context_id != nullptr && call.context_id != *context_id) continue;
    usage.tokens_reserved =
        saturated_sum(saturated_sum(usage.tokens_reserved, call.reserved_input), call.reserved_output);
    usage.cost_reserved = saturated_sum(usage.cost_reserved, call.reserved_cost);
    usage.operations_in_flight = saturated_sum(usage.operations_in_flight, std::uint32_t{1});
  }
  for (const PendingEffect& effect : ledger.pending_effects) {
    if (context_id != nullptr && effect.binding.context_id != *context_id) continue;
    usage.operations_in_flight = saturated_sum(usage.operations_in_flight, std::uint32_t{1});
  }
  if (ledger.pending_navigation && (context_id == nullptr || ledger.pending_navigation->context_id == *context_id)) {
    usage.operations_in_flight = saturated_sum(usage.operations_in_flight, std::uint32_t{1});
  }
}

}  // namespace

const ContextGrant* find_grant(const RunLedgerConfig& config, unsigned __int128 key) {
  return find_entry_by_id_pair(config.grants, static_cast<std::uint64_t>(key), static_cast<std::uint64_t>(key >> 64));
}

std::expected<RunBudgetLedger, PolicyRefusal> open_run_ledger(RunLedgerConfig config,
                                                              std::vector<ContextAssignment> assignments) {
  if (assignments.size() != config.grants.size()) return std::unexpected(PolicyRefusal::Lease);
  std::sort(assignments.begin(), assignments.end(),
            [](const ContextAssignment& a, const ContextAssignment& b) { return a.grant_key < b.grant_key; });
  for (std::size_t i = 0; i < assignments.size(); ++i) {
    if (assignments[i].grant_key != grant_key_of(config.grants[i])) return std::unexpected(PolicyRefusal::Lease);
    if (i > 0 && assignments[i].grant_key == assignments[i - 1].grant_key) {
      return std::unexpected(PolicyRefusal::Lease);
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (assignments[j].context_id == assignments[i].context_id) return std::unexpected(PolicyRefusal::Lease);
    }
  }
  RunBudgetLedger ledger;
  ledger.config = std::move(config);
  ledger.leases.reserve(assignments.size());
  for (const ContextAssignment& assignment : assignments) {
    ledger.leases.push_back({.context_id = assignment.context_id, .grant_key = assignment.grant_key});
  }
  ledger.pending_calls.reserve(kMaxPendingCalls);
  ledger.pending_effects.reserve(kMaxPendingEffects);
  return ledger;
}

RunUsage sum_run_usage(const RunBudgetLedger& ledger) {
  RunUsage usage{.tokens_used = ledger.tokens_used,
                 .cost_used = ledger.cost_used,
                 .operations_settled = ledger.operations_settled};
  add_pending(ledger, usage, nullptr);
  return usage;
}

const ContextLease* find_lease(const RunBudgetLedger& ledger, unsigned __int128 context_id) {
  auto at = std::find_if(ledger.leases.begin(), ledger.leases.end(),
                         [&](const ContextLease& lease) { return lease.context_id == context_id; });
  return at == ledger.leases.end() ? nullptr : &*at;
}

const ContextGrant* lease_grant(const RunBudgetLedger& ledger, const ContextLease& lease) {
  return find_grant(ledger.config, lease.grant_key);
}

ContextUsage context_usage(const RunBudgetLedger& ledger, unsigned __int128 context_id) {
  const ContextLease* lease = find_lease(ledger, context_id);
  if (lease == nullptr) return {};
  ContextUsage found{.found = true,
                     .usage = {.tokens_used = lease->tokens_used,
                               .cost_used = lease->cost_used,
                               .operations_settled = lease->operations_settled}};
  add_pending(ledger, found.usage, &context_id);
  return found;
}

PolicyRefusal check_budget(const RunBudgetLimits& limits, const RunUsage& usage, std::uint64_t extra_tokens,
                           std::uint64_t extra_cost) {
  std::uint32_t operations = 0;
  if (!add_checked(usage.operations_settled, usage.operations_in_flight, operations) ||
      !add_checked(operations, std::uint32_t{1}, operations)) {
    return PolicyRefusal::BudgetSpent;
  }
  std::uint64_t tokens = 0;
  std::uint64_t cost = 0;
  if (!add_checked(usage.tokens_used, usage.tokens_reserved, tokens) || !add_checked(tokens, extra_tokens, tokens) ||
      !add_checked(usage.cost_used, usage.cost_reserved, cost) || !add_checked(cost, extra_cost, cost)) {
    return PolicyRefusal::BudgetSpent;
  }
  const bool within = tokens <= limits.tokens && cost <= limits.cost && operations <= limits.operations;
  return within ? PolicyRefusal::Admitted : PolicyRefusal::BudgetSpent;
}

namespace {

// What the limit leaves beside what is used and what is held; 34 once the usage is past it.
template <typename T>
std::expected<T, PolicyRefusal> remainder_of(T limit, T used, T held) {
  if (limit < used || limit - used < held) return std::unexpected(PolicyRefusal::BudgetSpent);
  return limit - used - held;
}

template <typename T, typename Pick>
std::expected<T, PolicyRefusal> remaining_budget(const RunBudgetLedger& ledger, unsigned __int128 context_id,
                                                 Pick pick) {
  const ContextLease* lease = find_lease(ledger, context_id);
  if (lease == nullptr) return std::unexpected(PolicyRefusal::LeaseSet);
  const ContextGrant* grant = lease_grant(ledger, *lease);
  if (grant == nullptr) return std::unexpected(PolicyRefusal::GrantMissing);
  auto run = pick(ledger.config.limits, sum_run_usage(ledger));
  if (!run) return run;
  ContextUsage context = context_usage(ledger, context_id);
  if (!context.found) return std::unexpected(PolicyRefusal::GrantMissing);
  auto granted = pick(grant_limits(*grant), context.usage);
  if (!granted) return granted;
  return std::min(*run, *granted);
}

}  // namespace

std::expected<std::uint32_t, PolicyRefusal> remaining_call_budget(const RunBudgetLedger& ledger,
                                                                  unsigned __int128 context_id) {
  return remaining_budget<std::uint32_t>(ledger, context_id, [](const RunBudgetLimits& limits, const RunUsage& usage) {
    return remainder_of(limits.operations, usage.operations_settled, usage.operations_in_flight);
  });
}

std::expected<std::uint64_t, PolicyRefusal> remaining_token_budget(const RunBudgetLedger& ledger,
                                                                   unsigned __int128 context_id) {
  return remaining_budget<std::uint64_t>(ledger, context_id, [](const RunBudgetLimits& limits, const RunUsage& usage) {
    return remainder_of(limits.tokens, usage.tokens_used, usage.tokens_reserved);
  });
}

std::expected<std::uint64_t, PolicyRefusal> remaining_cost_budget(const RunBudgetLedger& ledger,
                                                                  unsigned __int128 context_id) {
  return remaining_budget<std::uint64_t>(ledger, context_id, [](const RunBudgetLimits& limits, const RunUsage& usage) {
    return remainder_of(limits.cost, usage.cost_used, usage.cost_reserved);
  });
}

PolicyRefusal check_time_window(const RunLedgerConfig& config, const ContextGrant& grant, std::uint64_t now_ms,
                                std::uint64_t observed_at_ms) {
  if (now_ms < config.not_before_ms || now_ms < observed_at_ms) return PolicyRefusal::ClockRegression;
  if (now_ms >= grant.expiry_ms || now_ms >= config.deadline_ms) return PolicyRefusal::ExpiredAuthority;
  if (now_ms - observed_at_ms > kMaxObservationAgeMs) return PolicyRefusal::AccountStale;
  return PolicyRefusal::Admitted;
}

PolicyRefusal check_context_grant(const RunBudgetLedger& ledger, unsigned __int128 context_id) {
  const ContextLease* lease = find_lease(ledger, context_id);
  if (lease == nullptr) return PolicyRefusal::LeaseSet;
  return lease_grant(ledger, *lease) == nullptr ? PolicyRefusal::GrantMissing : PolicyRefusal::Admitted;
}

bool context_grant_active(const RunBudgetLedger& ledger, unsigned __int128 context_id) {
  return check_context_grant(ledger, context_id) == PolicyRefusal::Admitted;
}

bool context_may_see_sensitive(const RunBudgetLedger& ledger, unsigned __int128 context_id) {
  if (ledger.closed || ledger.config.sensitivity_ceiling == 0) return false;
  const ContextLease* lease = find_lease(ledger, context_id);
  const ContextGrant* grant = lease == nullptr ? nullptr : lease_grant(ledger, *lease);
  return grant != nullptr && grant->level > 0;
}

std::optional<std::uint32_t> pending_external_effects(const RunBudgetLedger& ledger) {
  std::uint32_t count = 0;
  for (const PendingEffect& effect : ledger.pending_effects) {
    if (is_external_effect(effect.effect_class) && !add_checked(count, std::uint32_t{1}, count)) return std::nullopt;
  }
  return count;
}

PolicyRefusal bind_context(RunBudgetLedger& ledger, unsigned __int128 context_id,
                           std::shared_ptr<BindingHandleA> handle_a, std::shared_ptr<BindingHandleB> handle_b,
                           std::shared_ptr<BindingGuard> guard) {
  // Refusing returns early: the handles, held by value here, are released with the frame.
  if (ledger.closed || ledger.last_call_sequence != 0 || !ledger.pending_calls.empty() || ledger.binding) {
    return PolicyRefusal::IdentityMismatch;
  }
  if (find_lease(ledger, context_id) == nullptr || handle_a == nullptr || handle_b == nullptr) {
    return PolicyRefusal::IdentityMismatch;
  }
  const Id128 owner = handle_a->owner_id();
  if (owner != ledger.config.owner_id || !handle_b->accepts_owner(owner)) return PolicyRefusal::IdentityMismatch;
  ledger.binding = ContextBinding{.context_id = context_id,
                                  .handle_a = std::move(handle_a),
                                  .handle_b = std::move(handle_b),
                                  .guard = std::move(guard)};
  return PolicyRefusal::Admitted;
}

namespace {

bool delivery_live(const ContextBinding& binding) {
  return binding.delivery == nullptr || !binding.delivery->expired();
}

}  // namespace

bool binding_admits(const RunBudgetLedger& ledger, unsigned __int128 context_id) {
  if (ledger.closed || !ledger.binding || ledger.binding->context_id != context_id) return false;
  return ledger.binding->handle_b->agrees() && delivery_live(*ledger.binding);
}

bool notify_binding(const RunBudgetLedger& ledger, const BindingRequest& request) {
  if (!ledger.binding || ledger.closed || request.owner_id != ledger.config.owner_id ||
      !delivery_live(*ledger.binding)) {
    return false;
  }
  ledger.binding->handle_a->notify(request, binding_reads_only(ledger, request.identity, request.now_ms));
  return true;
}

bool binding_reads_only(const RunBudgetLedger& ledger, const ObservationIdentity& identity, std::uint64_t now_ms) {
  if (!ledger.binding) return false;
  const ContextBinding& binding = *ledger.binding;
  const ContextLease* lease = find_lease(ledger, binding.context_id);
  const ContextGrant* grant = lease == nullptr ? nullptr : lease_grant(ledger, *lease);
  // Each condition is asked only once the ones before it hold, so the guard and handle B are not asked for nothing.
  return grant != nullptr && ledger.config.permitted_effects == kReadingEffect && grant->flags == kReadingEffect &&
         binding.guard != nullptr && binding.guard->guard_identity_live(identity, now_ms) &&
         binding.handle_b->accepts_identity(ObservationIdentity{identity});
}

bool forward_to_binding(const RunBudgetLedger& ledger, const BindingRequest& request) {
  if (!ledger.binding || !ledger.binding->handle_a->slot_free()) return false;
  ledger.binding->handle_a->forward(BindingRequest{request});
  return true;
}

std::shared_ptr<ReadPermit> issue_read_permit(const RunLedgerConfig& config, std::uint64_t grant_low,
                                              std::uint64_t grant_high, const ReadRequest& request,
                                              std::string_view url, std::uint64_t now_ms, MonotonicInstant now,
                                              MonotonicInstant deadline_instant) {
  const ContextGrant* grant = find_entry_by_id_pair(config.grants, grant_low, grant_high);
  if (grant == nullptr) return nullptr;
  auto root = observation::web_origin_root(url);
  if (!root || (root->scheme() != "http" && root->scheme() != "https")) return nullptr;
  // One allowed source, the absent key: a permitted read carries no other request's content.
  auto only_unkeyed = [](const std::vector<SourceKey>& sources) {
    return sources.size() == 1 && !sources.front().has_value();
  };
  if (!only_unkeyed(config.allowed_sources) ||
      !(grant->optional_ids.size() == 1 && !grant->optional_ids.front().has_value()))
    return nullptr;
  if (request.flags != 0 || request.owner_id != config.owner_id || (config.permitted_effects & kReadingEffect) == 0 ||
      (grant->flags & kReadingEffect) == 0) {
    return nullptr;
  }
  if (!in_sorted(config.allowed_profiles, request.profile_id) || !grant_lists_profile(*grant, request.profile_id)) {
    return nullptr;
  }
  if (!in_sorted(config.allowed_urls, root->href()) || !grant_lists_url(*grant, root->href())) {
    return nullptr;
  }
  if (now_ms < config.not_before_ms || now_ms >= config.deadline_ms || now_ms >= grant->expiry_ms ||
      !(now < deadline_instant)) {
    return nullptr;
  }
  return std::make_shared<ReadPermit>(ReadPermit{.request = request,
                                                 .url = std::string(url),
                                                 .deadline_ms = std::min(config.deadline_ms, grant->expiry_ms),
                                                 .deadline_instant = deadline_instant});
}

namespace {

// Past the last closing status.
constexpr std::uint8_t kClosedCleanly = 10;

std::uint8_t closing_status(const RunBudgetLedger& ledger, const RunOutcomeRecord& outcome,
                            const TerminalStatement& statement, const FinalProgressRecord& progress) {
  const RunIdentity& run = ledger.config.run;
  if (outcome.run != run || statement.run != run || statement.outcome_id != outcome.outcome_id) return 0;
  if (progress.run != run || progress.outcome_id != outcome.outcome_id) return 5;
  if (outcome.counts != statement.counts || statement.committed_navigations != ledger.committed_navigations) return 0;
  if (ledger.closed) return 1;
  const RunUsage usage = sum_run_usage(ledger);
  if (!ledger.pending_calls.empty() || !ledger.pending_effects.empty() || pending_external_effects(ledger) != 0u ||
      usage.operations_in_flight != 0 || usage.tokens_reserved != 0 || usage.cost_reserved != 0) {
    return 2;
  }
  std::uint64_t tokens = 0;
  if (!add_checked(statement.counts.input_tokens, statement.counts.output_tokens, tokens)) return 4;
  if (usage.operations_settled != statement.counts.operations || usage.tokens_used != tokens ||
      usage.cost_used != statement.counts.cost || statement.contexts.size() > ledger.leases.size()) {
    return 3;
  }
  for (std::size_t i = 0; i < statement.contexts.size(); ++i) {
    const ContextLease& lease = ledger.leases[i];
    const ContextStatement& expected = statement.contexts[i];
    const ContextUsage context = context_usage(ledger, lease.context_id);
    if (lease.operations_settled != expected.operations || lease.tokens_used != expected.tokens ||
        lease.cost_used != expected.cost || context.usage.tokens_reserved != 0 || context.usage.cost_reserved != 0 ||
        context.usage.operations_in_flight != 0) {
      return 3;
    }
  }
  if (progress.failed) return 8;
  if (progress.state != kProgressFinished) return 6;
  if (progress.leftover_work != 0) return 7;
  if (progress.sequence != outcome.sequence) return 9;
  return kClosedCleanly;
}

}  // namespace

std::expected<SettledRun, UnsettledRun> close_run_ledger(RunBudgetLedger ledger, const RunOutcomeRecord& outcome,
                                                         const TerminalStatement& statement,
                                                         const FinalProgressRecord& progress) {
  const std::uint8_t status = closing_status(ledger, outcome, statement, progress);
  if (status != kClosedCleanly) return std::unexpected(UnsettledRun{.status = status, .ledger = std::move(ledger)});
  return SettledRun{.outcome = outcome,
                    .usage = sum_run_usage(ledger),
                    .completion_counters_equal = statement.completion_counters[0] == statement.completion_counters[1]};
}

bool is_known_source(const RunLedgerConfig& config, const ContextGrant& grant, const SourceKey& key) {
  return in_sorted(config.allowed_sources, key) && grant_lists_source(grant, key);
}

PolicyRefusal check_call_sources(const RunLedgerConfig& config, const ContextGrant& grant,
                                 const ObservationIdentity& call_observation, const SourceRequest& request,
                                 std::span<const SourceRecord> records, NavigationChain chain) {
  if (call_observation != request.observation || owner_of(call_observation) != config.owner_id) {
    return PolicyRefusal::IdentityMismatch;
  }
  if ((config.permitted_effects & kReadingEffect) == 0 || (grant.flags & kReadingEffect) == 0) {
    return PolicyRefusal::EffectOutsideScope;
  }
  const Id128& profile = profile_of(call_observation);
  if (!in_sorted(config.allowed_profiles, profile) || !grant_lists_profile(grant, profile) ||
      !is_known_source(config, grant, request.source_key)) {
    return PolicyRefusal::SourceOutsideScope;
  }
  const std::uint8_t ceiling = std::min(config.sensitivity_ceiling, grant.level);
  for (const SourceRecord& record : records) {
    const bool from_call =
        record.identity == call_observation || std::find(chain.begin(), chain.end(), record.identity) != chain.end();
    if (!from_call || profile_of(record.identity) != profile || record.source_key != request.source_key) {
      return PolicyRefusal::SourceOutsideScope;
    }
    const bool scoped = grant.scope && grant.scope->kind > 1 && scope_admits_url(*grant.scope, record.url);
    if (!scoped && (!in_sorted(config.allowed_urls, record.url.href()) || !grant_lists_url(grant, record.url.href()))) {
      return PolicyRefusal::SourceOutsideScope;
    }
    if (record.sensitivity == kForbiddenSource || record.sensitivity > ceiling) return PolicyRefusal::Sensitivity;
  }
  return PolicyRefusal::Admitted;
}

PolicyRefusal record_observation_sources(RunBudgetLedger& ledger, const ObservationSources& observation,
                                         const SourceRequest& request) {
  if (ledger.closed) return PolicyRefusal::Lease;
  auto built = observation_sources(observation, request);
  if (!built) return built.error();
  for (SourceRecord& record : *built) merge_source_record(ledger.run_sources, std::move(record));
  return PolicyRefusal::Admitted;
}

}  // namespace nomvel::agentic::agent_policy
