#pragma once
// The account of one agent run: every settled model call, page action and committed navigation checked against the
// run's and its context's limits and counted exactly once, by its receipt. Plain data of the run's controller. An
// operation is counted whole or not at all: every refusal leaves the metrics as they were, and a limit is checked
// with the new operation added, so one that would cross it is refused rather than counted.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "nomvel/agentic/agent_supervisor/supervisor.hpp"

namespace nomvel::agentic::agent_metrics {

using agent_supervisor::RunIdentity;
using ContextKey = observation::ContextId128;
using Identity32 = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kMaxGrants = 64;
inline constexpr std::size_t kNavigationSlots = 16;
inline constexpr std::size_t kMaxPricingSchedules = 8;
inline constexpr std::size_t kActionCounters = 52;
inline constexpr std::size_t kEffectClasses = 7;
inline constexpr std::size_t kActionKindCounters = 22;
// Where the action counters stand: all, failed, not failed, then a triple (all, not failed, failed) per effect
// class, then the kind counters; the rest is room for further counters.
inline constexpr std::size_t kActionsAll = 0;
inline constexpr std::size_t kActionsFailed = 1;
inline constexpr std::size_t kActionsNotFailed = 2;
inline constexpr std::size_t kClassCountersAt = 3;
inline constexpr std::size_t kKindCountersAt = kClassCountersAt + 3 * kEffectClasses;
// The result of a navigation that finished.
inline constexpr std::uint8_t kNavigationFinished = 11;

// 8 means accepted.
enum class AccountingError : std::uint8_t {
  Authority = 0,
  StartState = 1,
  ReceiptReplay = 2,
  Budget = 3,
  PricingScheduleLimit = 4,
  Capacity = 5,
  Overflow = 6,
  Invariant = 7,
};
inline constexpr std::uint8_t kAccountingAccepted = 8;

struct ContextBudget {
  ContextKey key{};
  std::uint64_t tokens_used = 0;
  std::uint64_t cost_used = 0;
  std::uint32_t operations = 0;          // limited
  std::uint32_t operations_counted = 0;  // counted only
  std::uint64_t grant_value = 0;
  std::uint64_t token_limit = 0;
  std::uint64_t cost_limit = 0;
  std::uint32_t operation_limit = 0;
  std::array<std::uint8_t, 12> grant_bytes{};
  friend bool operator==(const ContextBudget&, const ContextBudget&) = default;
};

struct PricingScheduleUsage {
  std::uint8_t provider = 0;
  std::uint8_t wire = 0;
  std::uint64_t version = 0;
  Identity32 schedule{};
  Identity32 model{};
  std::uint32_t calls = 0;
  std::array<std::uint64_t, 6> sums{};  // input, output, cache read, cache written, reasoning, cost
  friend bool operator==(const PricingScheduleUsage&, const PricingScheduleUsage&) = default;
};

// What the metrics keep of a committed navigation: enough to check that the next one continues it.
struct NavigationSlot {
  RunIdentity run{};
  ContextKey context{};
  std::uint8_t ordinal = 0;
  std::uint8_t result = 0;
  Identity32 origin{};
  Identity32 destination{};
  friend bool operator==(const NavigationSlot&, const NavigationSlot&) = default;
};

struct RunMetrics {
  std::array<std::optional<NavigationSlot>, kNavigationSlots> navigations;
  RunIdentity run{};
  std::array<std::uint32_t, kActionCounters> action_counters{};
  std::vector<ContextBudget> budgets;           // sorted by key
  std::vector<std::uint64_t> model_receipts;    // sorted
  std::vector<std::uint64_t> effect_receipts;   // sorted
  std::vector<std::uint64_t> attempt_receipts;  // sorted
  std::vector<PricingScheduleUsage> pricing;    // sorted, at most 8
  std::uint64_t run_token_limit = 0;
  std::uint64_t run_cost_limit = 0;
  std::uint32_t run_operation_limit = 0;
  std::uint64_t epoch = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cost = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  std::array<std::uint64_t, 3> cost_by_basis{};  // basis 0, 1, other
  std::uint32_t calls = 0;
  std::array<std::uint32_t, 3> calls_by_class{};  // class 0, 1, other
  std::array<std::uint32_t, 3> calls_by_basis{};
  std::uint32_t operations = 0;  // model calls, actions and navigations
  friend bool operator==(const RunMetrics&, const RunMetrics&) = default;
};

struct RunGrant {
  ContextKey key{};
  std::uint64_t value = 0;
  std::uint64_t token_limit = 0;
  std::uint64_t cost_limit = 0;
  std::uint32_t operation_limit = 0;
  std::array<std::uint8_t, 12> bytes{};
};
struct MetricsManifest {
  RunIdentity run{};
  std::vector<RunGrant> grants;
  std::uint64_t token_limit = 0;
  std::uint64_t cost_limit = 0;
  std::uint32_t operation_limit = 0;
};

using Accounted = std::expected<void, AccountingError>;

// What every metrics object of a run asks before it opens: a supervisor of the manifest's run (else `Authority`) that
// is still fresh, its lead pending, nothing running, no contexts (else `StartState`), and at most 64 grants (else
// `Invariant`). None when it may open.
std::optional<AccountingError> check_metrics_opening(const MetricsManifest& manifest,
                                                     const agent_supervisor::AgentSupervisor& supervisor);
// A refusal of `check_metrics_opening` in the codes of another metrics object, which share `Authority` (0) and
// `StartState` (1) and name their own `invariant`.
template <class Error>
Error opening_refusal(AccountingError refused, Error invariant) {
  return refused == AccountingError::Invariant ? invariant : static_cast<Error>(refused);
}
// Only where `check_metrics_opening` passes.
std::expected<RunMetrics, AccountingError> open_run_metrics(const MetricsManifest& manifest,
                                                            const agent_supervisor::AgentSupervisor& supervisor);

struct PricingReference {
  std::uint8_t provider = 0;
  std::uint8_t wire = 0;
  std::uint64_t version = 0;
  Identity32 schedule{};
  Identity32 model{};
};
struct SettledModelCall {
  RunIdentity run{};
  std::uint64_t receipt = 0;
  ContextKey context{};
  std::uint8_t call_class = 0;
  std::uint8_t basis = 0;   // 1: priced from the reservation
  std::uint8_t source = 0;  // 1: measured, 2: taken from the reservation
  bool measured = false;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  std::uint64_t cost = 0;
  std::optional<PricingReference> pricing;
};
Accounted account_model_call(RunMetrics& metrics, const SettledModelCall& call);

struct PageActionReport {
  RunIdentity run{};
  std::uint64_t effect_id = 0;
  std::uint64_t attempt_id = 0;
  ContextKey context{};
  std::uint8_t effect_class = 0;  // 0-6
  std::uint8_t kind = 0;          // 0-10
  bool failed = false;
};
Accounted account_page_action(RunMetrics& metrics, const PageActionReport& action);
// The kind counter an action that did not fail raises.
std::size_t action_kind_counter(std::uint8_t kind);

Accounted account_navigation(RunMetrics& metrics, const NavigationSlot& navigation);
std::size_t navigation_count(const RunMetrics& metrics);

std::expected<ContextBudget, AccountingError> charge_context_operation(const ContextBudget& budget);
std::expected<std::size_t, AccountingError> find_context_budget(const RunMetrics& metrics, const ContextKey& key);

}  // namespace nomvel::agentic::agent_metrics
