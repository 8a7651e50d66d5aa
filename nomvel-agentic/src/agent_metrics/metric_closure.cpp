#include "nomvel/agentic/agent_metrics/metric_closure.hpp"

#include <algorithm>
#include <limits>
#include <numeric>

namespace nomvel::agentic::agent_metrics {

namespace {

using CE = MetricClosureError;
namespace sv = agent_supervisor;

std::unexpected<CE> refuse(CE error) { return std::unexpected(error); }

// Whether the parts add up to the total: none when their sum overflows.
template <class T, std::size_t N>
std::optional<bool> parts_add_up(const std::array<T, N>& parts, T total) {
  T sum = 0;
  for (const T part : parts) {
    if (part > std::numeric_limits<T>::max() - sum) return std::nullopt;
    sum = static_cast<T>(sum + part);
  }
  return sum == total;
}

bool strictly_sorted(const std::vector<std::uint64_t>& ids) {
  return std::ranges::adjacent_find(ids, std::ranges::greater_equal{}) == ids.end();
}

bool histogram_holds(const DurationHistogram& h) {
  std::uint64_t in_buckets = 0;
  for (const std::uint32_t b : h.buckets) in_buckets += b;
  return in_buckets == h.count && h.maximum <= h.total && (h.count != 0 || h.total == 0);
}

// Slots filled from the first on, each continuing the one before it.
bool navigation_chain_holds(const RunMetrics& run) {
  const std::size_t filled = navigation_count(run);
  for (std::size_t n = 0; n < kNavigationSlots; ++n) {
    const auto& slot = run.navigations[n];
    if (slot.has_value() != (n < filled)) return false;
    if (!slot || n == 0) continue;
    const NavigationSlot& before = *run.navigations[n - 1];
    if (slot->ordinal != n || before.result != kNavigationFinished || before.context != slot->context ||
        before.destination != slot->origin || slot->run != run.run) {
      return false;
    }
  }
  return true;
}

bool outcome_matches(const sv::NodeState& lead, const ProgressMetrics& progress) {
  if (std::holds_alternative<sv::state::Completed>(lead)) return progress.state == 0;
  if (const auto* failed = std::get_if<sv::state::Failed>(&lead)) {
    return progress.state == 1 && progress.outcome_detail == failed->code;
  }
  if (const auto* cancelled = std::get_if<sv::state::Cancelled>(&lead)) {
    return progress.state == 2 && progress.outcome_detail == cancelled->reason;
  }
  return false;
}

bool is_terminal(const sv::NodeState& state) {
  return std::holds_alternative<sv::state::Completed>(state) || std::holds_alternative<sv::state::Failed>(state) ||
         std::holds_alternative<sv::state::Cancelled>(state);
}

}  // namespace

std::string_view to_string(MetricClosureError error) {
  static constexpr std::string_view kNames[] = {"NavigationCoverage", "Authority",       "SupervisorIncomplete",
                                                "ProgressIncomplete", "OutcomeMismatch", "ModelCoverage",
                                                "EffectCoverage",     "Invariant",       "Overflow"};
  const auto at = static_cast<std::size_t>(error);
  return at < std::size(kNames) ? kNames[at] : "Unknown";
}

std::expected<MetricClosure, MetricClosureError> close_run_metrics(const MetricsManifest& manifest,
                                                                   const RunMetrics& run, const InputMetrics& input,
                                                                   const ActionMetrics& actions,
                                                                   const ProgressMetrics& progress,
                                                                   const sv::AgentSupervisor& supervisor) {
  const std::uint64_t epoch = supervisor.epoch;
  if (supervisor.run != manifest.run || run.run != manifest.run || actions.run != manifest.run ||
      input.run != manifest.run || progress.run != manifest.run || run.epoch != epoch || actions.epoch != epoch ||
      input.epoch != epoch || progress.epoch != epoch) {
    return refuse(CE::Authority);
  }
  const sv::SupervisorCensus census = sv::supervisor_census(supervisor);
  if (census.sealed || census.live != 0 || census.running != 0 || census.pending != 0 || census.settling != 0 ||
      census.cancelling != 0 || census.contexts != 0 || census.total == 0 || census.terminal != census.total) {
    return refuse(CE::SupervisorIncomplete);
  }

  std::uint64_t node_events = 0;
  for (const NodeProgress& node : progress.nodes) node_events += node.counters[0];
  const std::uint64_t progress_events =
      std::accumulate(progress.by_class.begin(), progress.by_class.end(), std::uint64_t{0});
  const bool nothing_open = std::ranges::all_of(progress.open, [](const auto& list) { return list.empty(); });
  if (progress.state == kProgressOpen || node_events != progress_events || !nothing_open) {
    return refuse(CE::ProgressIncomplete);
  }
  const auto lead = sv::node_status(supervisor, progress.lead);
  if (!lead || !is_terminal(*lead)) return refuse(CE::SupervisorIncomplete);
  if (!outcome_matches(*lead, progress)) return refuse(CE::OutcomeMismatch);

  for (const auto& holds : {parts_add_up(run.calls_by_class, run.calls), parts_add_up(run.calls_by_basis, run.calls),
                            parts_add_up(run.cost_by_basis, run.cost)}) {
    if (!holds) return refuse(CE::Overflow);
    if (!*holds) return refuse(CE::Invariant);
  }

  if (!navigation_chain_holds(run) || navigation_count(run) != progress.by_class[kProgressNavigationResult]) {
    return refuse(CE::NavigationCoverage);
  }

  std::uint64_t input_group_calls = 0;
  for (const InputModeGroup& group : input.groups) input_group_calls += group.calls;
  const bool lists_sorted = strictly_sorted(run.model_receipts) && strictly_sorted(run.effect_receipts) &&
                            strictly_sorted(run.attempt_receipts) && strictly_sorted(input.receipts) &&
                            strictly_sorted(actions.effects) && strictly_sorted(actions.attempts);
  if (!std::ranges::all_of(actions.counts.histograms, histogram_holds) || !lists_sorted ||
      input_group_calls != input.calls || input.receipts.size() != input.calls) {
    return refuse(CE::Invariant);
  }

  if (run.model_receipts != input.receipts || run.calls != input.calls) return refuse(CE::ModelCoverage);
  if (run.effect_receipts != actions.effects || run.attempt_receipts != actions.attempts ||
      run.action_counters[kActionsAll] != actions.counts.actions) {
    return refuse(CE::EffectCoverage);
  }
  return MetricClosure{manifest.run, navigation_count(run), actions.counts.actions, run.calls, progress_events};
}

}  // namespace nomvel::agentic::agent_metrics
