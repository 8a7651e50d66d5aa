#include "nomvel/agentic/agent_metrics/run_metrics.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <tuple>

namespace nomvel::agentic::agent_metrics {

namespace {

using E = AccountingError;

std::unexpected<AccountingError> refuse(AccountingError error) { return std::unexpected(error); }

template <class T>
bool add(T& sum, std::uint64_t value) {
  if (value > std::numeric_limits<T>::max() - sum) return false;
  sum = static_cast<T>(sum + value);
  return true;
}

bool counted(const std::vector<std::uint64_t>& receipts, std::uint64_t id) {
  return std::ranges::binary_search(receipts, id);
}

void insert_sorted(std::vector<std::uint64_t>& receipts, std::uint64_t id) {
  receipts.insert(std::ranges::lower_bound(receipts, id), id);
}

// Room for one more in each list, so that the commit that follows cannot fail half-way.
bool reserve_one(std::vector<std::uint64_t>& receipts) {
  try {
    if (receipts.size() == receipts.capacity()) receipts.reserve(receipts.size() + receipts.size() / 2 + 16);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

std::size_t bucket(std::uint8_t value) { return value < 2 ? value : 2; }

auto schedule_order(const PricingScheduleUsage& u) {
  return std::tie(u.provider, u.wire, u.version, u.schedule, u.model);
}

// The sums and counters a model call changes, apart from the lists.
struct ModelSums {
  std::uint64_t input_tokens, output_tokens, cost, cache_read_tokens, cache_write_tokens, reasoning_tokens;
  std::array<std::uint64_t, 3> cost_by_basis;
  std::uint32_t calls;
  std::array<std::uint32_t, 3> calls_by_class, calls_by_basis;
  std::uint32_t operations;
};

ModelSums model_sums_of(const RunMetrics& m) {
  return {m.input_tokens,       m.output_tokens,    m.cost,          m.cache_read_tokens,
          m.cache_write_tokens, m.reasoning_tokens, m.cost_by_basis, m.calls,
          m.calls_by_class,     m.calls_by_basis,   m.operations};
}

void store(RunMetrics& m, const ModelSums& s) {
  std::tie(m.input_tokens, m.output_tokens, m.cost, m.cache_read_tokens, m.cache_write_tokens, m.reasoning_tokens,
           m.cost_by_basis, m.calls, m.calls_by_class, m.calls_by_basis, m.operations) =
      std::tie(s.input_tokens, s.output_tokens, s.cost, s.cache_read_tokens, s.cache_write_tokens, s.reasoning_tokens,
               s.cost_by_basis, s.calls, s.calls_by_class, s.calls_by_basis, s.operations);
}

}  // namespace

std::optional<AccountingError> check_metrics_opening(const MetricsManifest& manifest,
                                                     const agent_supervisor::AgentSupervisor& supervisor) {
  if (supervisor.run != manifest.run) return E::Authority;
  const auto census = agent_supervisor::supervisor_census(supervisor);
  const bool fresh = census.total == 1 && census.live == 1 && census.pending == 1 && census.running == 0 &&
                     census.contexts == 0 && supervisor.nodes.size() == 1 &&
                     std::holds_alternative<agent_supervisor::state::Pending>(supervisor.nodes.front().state);
  if (!fresh) return E::StartState;
  if (manifest.grants.size() > kMaxGrants) return E::Invariant;
  return std::nullopt;
}

std::expected<RunMetrics, AccountingError> open_run_metrics(const MetricsManifest& manifest,
                                                            const agent_supervisor::AgentSupervisor& supervisor) {
  if (const auto refused = check_metrics_opening(manifest, supervisor)) return refuse(*refused);
  RunMetrics metrics;
  try {
    metrics.budgets.reserve(manifest.grants.size());
  } catch (const std::bad_alloc&) {
    return refuse(E::Capacity);
  }
  for (const RunGrant& grant : manifest.grants) {
    metrics.budgets.push_back(ContextBudget{grant.key, 0, 0, 0, 0, grant.value, grant.token_limit, grant.cost_limit,
                                            grant.operation_limit, grant.bytes});
  }
  std::ranges::sort(metrics.budgets, {}, &ContextBudget::key);
  metrics.run = manifest.run;
  metrics.epoch = supervisor.epoch;
  metrics.run_token_limit = manifest.token_limit;
  metrics.run_cost_limit = manifest.cost_limit;
  metrics.run_operation_limit = manifest.operation_limit;
  return metrics;
}

std::expected<std::size_t, AccountingError> find_context_budget(const RunMetrics& metrics, const ContextKey& key) {
  const auto at = std::ranges::lower_bound(metrics.budgets, key, {}, &ContextBudget::key);
  if (at == metrics.budgets.end() || at->key != key) return refuse(E::Authority);
  return static_cast<std::size_t>(at - metrics.budgets.begin());
}

std::expected<ContextBudget, AccountingError> charge_context_operation(const ContextBudget& budget) {
  ContextBudget next = budget;
  if (!add(next.operations, 1) || !add(next.operations_counted, 1)) return refuse(E::Overflow);
  if (next.operations > next.operation_limit || next.tokens_used > next.token_limit ||
      next.cost_used > next.cost_limit) {
    return refuse(E::Budget);
  }
  return next;
}

Accounted account_model_call(RunMetrics& metrics, const SettledModelCall& call) {
  if (call.run != metrics.run) return refuse(E::Authority);
  if (counted(metrics.model_receipts, call.receipt)) return refuse(E::ReceiptReplay);
  const auto budget_at = find_context_budget(metrics, call.context);
  if (!budget_at) return std::unexpected(budget_at.error());
  if (metrics.operations == std::numeric_limits<std::uint32_t>::max()) return refuse(E::Overflow);

  const bool reserved = call.source == 2;
  if ((call.basis == 1) != reserved) return refuse(E::Invariant);
  if (!reserved) {
    std::uint64_t cached = call.cache_read_tokens;
    if (call.measured != (call.source == 1) || !add(cached, call.cache_write_tokens) || call.input_tokens < cached ||
        call.output_tokens < call.reasoning_tokens) {
      return refuse(E::Invariant);
    }
  }

  // Everything computed on copies; stored only once every check has passed.
  ModelSums sums = model_sums_of(metrics);
  if (!add(sums.calls, 1) || !add(sums.calls_by_class[bucket(call.call_class)], 1) ||
      !add(sums.calls_by_basis[bucket(call.basis)], 1) || !add(sums.cost_by_basis[bucket(call.basis)], call.cost) ||
      !add(sums.input_tokens, call.input_tokens) || !add(sums.output_tokens, call.output_tokens) ||
      !add(sums.cost, call.cost)) {
    return refuse(E::Overflow);
  }
  if (!reserved &&
      (!add(sums.cache_read_tokens, call.cache_read_tokens) || !add(sums.cache_write_tokens, call.cache_write_tokens) ||
       !add(sums.reasoning_tokens, call.reasoning_tokens))) {
    return refuse(E::Overflow);
  }

  ContextBudget budget = metrics.budgets[*budget_at];
  std::uint64_t call_tokens = call.input_tokens;
  if (!add(call_tokens, call.output_tokens) || !add(budget.tokens_used, call_tokens) ||
      !add(budget.cost_used, call.cost)) {
    return refuse(E::Budget);
  }
  const auto charged = charge_context_operation(budget);
  if (!charged) return std::unexpected(charged.error());

  std::uint64_t total_tokens = sums.input_tokens;
  sums.operations += 1;
  if (!add(total_tokens, sums.output_tokens) || sums.operations > metrics.run_operation_limit ||
      total_tokens > metrics.run_token_limit || sums.cost > metrics.run_cost_limit) {
    return refuse(E::Budget);
  }

  std::optional<std::size_t> schedule_at;
  std::optional<PricingScheduleUsage> schedule;
  if (const auto& p = call.pricing) {
    const auto known = std::ranges::find_if(metrics.pricing, [&](const PricingScheduleUsage& u) {
      return u.provider == p->provider && u.wire == p->wire && u.version == p->version;
    });
    if (known != metrics.pricing.end()) {
      if (known->schedule != p->schedule || known->model != p->model) return refuse(E::Invariant);
      schedule = *known;
    } else {
      if (metrics.pricing.size() >= kMaxPricingSchedules) return refuse(E::PricingScheduleLimit);
      schedule = PricingScheduleUsage{p->provider, p->wire, p->version, p->schedule, p->model, 0, {}};
    }
    const std::uint64_t values[] = {call.input_tokens,       call.output_tokens,    call.cache_read_tokens,
                                    call.cache_write_tokens, call.reasoning_tokens, call.cost};
    if (!add(schedule->calls, 1)) return refuse(E::Overflow);
    for (std::size_t i = 0; i < schedule->sums.size(); ++i) {
      if (!add(schedule->sums[i], values[i])) return refuse(E::Overflow);
    }
    if (known != metrics.pricing.end()) schedule_at = static_cast<std::size_t>(known - metrics.pricing.begin());
  }

  if (!reserve_one(metrics.model_receipts)) return refuse(E::Capacity);
  if (schedule && !schedule_at) {
    try {
      metrics.pricing.reserve(kMaxPricingSchedules);
    } catch (const std::bad_alloc&) {
      return refuse(E::Capacity);
    }
  }

  insert_sorted(metrics.model_receipts, call.receipt);
  store(metrics, sums);
  metrics.budgets[*budget_at] = *charged;
  if (schedule_at) {
    metrics.pricing[*schedule_at] = *schedule;
  } else if (schedule) {
    const auto place = std::ranges::lower_bound(metrics.pricing, schedule_order(*schedule), {}, schedule_order);
    metrics.pricing.insert(place, *schedule);
  }
  return {};
}

std::size_t action_kind_counter(std::uint8_t kind) {
  static constexpr std::uint8_t kCounters[] = {8, 9, 0, 1, 2, 3, 4, 5, 6, 7, 10};
  return kind < std::size(kCounters) ? kCounters[kind] : kind;
}

Accounted account_page_action(RunMetrics& metrics, const PageActionReport& action) {
  if (action.run != metrics.run) return refuse(E::Authority);
  if (counted(metrics.effect_receipts, action.effect_id) || counted(metrics.attempt_receipts, action.attempt_id)) {
    return refuse(E::ReceiptReplay);
  }
  const auto budget_at = find_context_budget(metrics, action.context);
  if (!budget_at) return std::unexpected(budget_at.error());
  if (metrics.operations == std::numeric_limits<std::uint32_t>::max()) return refuse(E::Overflow);
  if (action.effect_class >= kEffectClasses || action.kind > 10) return refuse(E::Invariant);

  auto counters = metrics.action_counters;
  const std::size_t triple = kClassCountersAt + 3 * action.effect_class;
  const std::size_t raised[] = {
      kActionsAll,
      triple,
      action.failed ? kActionsFailed : kActionsNotFailed,
      action.failed ? triple + 2 : triple + 1,
      kKindCountersAt + (action.failed ? 11u + action.kind : action_kind_counter(action.kind)),
  };
  for (const std::size_t at : raised) {
    if (!add(counters[at], 1)) return refuse(E::Overflow);
  }
  const auto charged = charge_context_operation(metrics.budgets[*budget_at]);
  if (!charged) return std::unexpected(charged.error());
  if (metrics.operations + 1 > metrics.run_operation_limit) return refuse(E::Budget);
  if (!reserve_one(metrics.effect_receipts) || !reserve_one(metrics.attempt_receipts)) return refuse(E::Capacity);

  insert_sorted(metrics.effect_receipts, action.effect_id);
  insert_sorted(metrics.attempt_receipts, action.attempt_id);
  metrics.action_counters = counters;
  metrics.budgets[*budget_at] = *charged;
  metrics.operations += 1;
  return {};
}

std::size_t navigation_count(const RunMetrics& metrics) {
  return static_cast<std::size_t>(
      std::ranges::count_if(metrics.navigations, [](const auto& s) { return s.has_value(); }));
}

Accounted account_navigation(RunMetrics& metrics, const NavigationSlot& navigation) {
  if (navigation.run != metrics.run) return refuse(E::Authority);
  const std::size_t n = navigation.ordinal;
  if (n >= kNavigationSlots || metrics.navigations[n] || n != navigation_count(metrics)) {
    return refuse(E::ReceiptReplay);
  }
  if (n > 0) {
    const auto& before = metrics.navigations[n - 1];
    if (!before || before->result != kNavigationFinished || before->context != navigation.context ||
        before->run != navigation.run || before->destination != navigation.origin) {
      return refuse(E::ReceiptReplay);
    }
  }
  const auto budget_at = find_context_budget(metrics, navigation.context);
  if (!budget_at) return std::unexpected(budget_at.error());
  if (metrics.operations == std::numeric_limits<std::uint32_t>::max()) return refuse(E::Overflow);
  if (metrics.operations + 1 > metrics.run_operation_limit) return refuse(E::Budget);
  const auto charged = charge_context_operation(metrics.budgets[*budget_at]);
  if (!charged) return std::unexpected(charged.error());

  metrics.budgets[*budget_at] = *charged;
  metrics.operations += 1;
  metrics.navigations[n] = navigation;
  return {};
}

}  // namespace nomvel::agentic::agent_metrics
