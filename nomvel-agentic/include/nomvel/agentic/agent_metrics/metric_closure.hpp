#pragma once
// The closing check of a run's metrics: at the end of the run the supervisor, the run metrics and their three
// companions must all tell the same story (the same run and epoch, every node ended, the same outcome, the same
// model calls, effects and attempts, as many navigations as the progress saw) before the run's totals are reported.

#include <cstdint>
#include <expected>
#include <string_view>

#include "nomvel/agentic/agent_metrics/action_metrics.hpp"
#include "nomvel/agentic/agent_metrics/input_metrics.hpp"
#include "nomvel/agentic/agent_metrics/progress_metrics.hpp"
#include "nomvel/agentic/agent_metrics/run_metrics.hpp"

namespace nomvel::agentic::agent_metrics {

enum class MetricClosureError : std::uint8_t {
  NavigationCoverage = 0,
  Authority = 1,
  SupervisorIncomplete = 2,
  ProgressIncomplete = 3,
  OutcomeMismatch = 4,
  ModelCoverage = 5,
  EffectCoverage = 6,
  Invariant = 7,
  Overflow = 8,
};
inline constexpr std::uint8_t kMetricsClosed = 9;
std::string_view to_string(MetricClosureError error);

struct MetricClosure {
  RunIdentity run{};
  std::size_t navigations = 0;
  std::uint32_t actions = 0;
  std::uint32_t model_calls = 0;
  std::uint64_t progress_events = 0;
  friend bool operator==(const MetricClosure&, const MetricClosure&) = default;
};

std::expected<MetricClosure, MetricClosureError> close_run_metrics(const MetricsManifest& manifest,
                                                                   const RunMetrics& run, const InputMetrics& input,
                                                                   const ActionMetrics& actions,
                                                                   const ProgressMetrics& progress,
                                                                   const agent_supervisor::AgentSupervisor& supervisor);

}  // namespace nomvel::agentic::agent_metrics
