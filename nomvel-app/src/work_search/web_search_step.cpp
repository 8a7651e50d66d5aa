#include "nomvel/app/work_search/web_search_step.hpp"

#include <fmt/format.h>

#include <set>

#include "nomvel/base/log_line.hpp"
#include "nomvel/core/work/limits.hpp"

namespace nomvel::app::work_search {

namespace {

namespace pt = agentic::provider_transport;
namespace rt = core::work::runtime;
namespace ws = core::work::search;

std::uint32_t web_search_saturating_add(std::uint32_t a, std::uint32_t b) {
  return b > std::numeric_limits<std::uint32_t>::max() - a ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

// Within the limits, or none; the fit checks keep the subtraction from wrapping.
std::optional<std::uint32_t> web_search_left(std::uint32_t limit, std::uint32_t used) {
  if (used > limit) return std::nullopt;
  return limit - used;
}

}  // namespace

void add_step_usage(work_lead::StepUsage& to, const work_lead::StepUsage& add) {
  to.tokens = web_search_saturating_add(to.tokens, add.tokens);
  to.cost_micro_usd = web_search_saturating_add(to.cost_micro_usd, add.cost_micro_usd);
  to.steps = web_search_saturating_add(to.steps, add.steps);
  to.estimated = to.estimated || add.estimated;
}

work_lead::StepUsage step_usage_of(const rt::WorkUsage& usage) {
  return {usage.model_tokens, usage.cost_micro_usd, usage.operations,
          usage.accounting != rt::WorkUsageAccounting::Exact};
}

work_lead::StepUsage capped_step_usage(work_lead::StepUsage usage, const rt::WorkExecutionLimits& limits) {
  usage.tokens = std::min(usage.tokens, limits.model_tokens);
  usage.cost_micro_usd = std::min(usage.cost_micro_usd, limits.cost_micro_usd);
  usage.steps = std::min(usage.steps, limits.operations);
  return usage;
}

std::optional<rt::WorkExecutionLimits> remaining_step_limits(const rt::WorkExecutionLimits& limits,
                                                             const work_lead::StepUsage& usage) {
  const auto tokens = web_search_left(limits.model_tokens, usage.tokens);
  const auto cost = web_search_left(limits.cost_micro_usd, usage.cost_micro_usd);
  const auto operations = web_search_left(limits.operations, usage.steps);
  if (!tokens || !cost || !operations) return std::nullopt;
  const rt::WorkExecutionLimits left{*tokens, *cost, *operations, limits.timeout_seconds, limits.max_workers};
  if (!rt::check_execution_limits(left)) return std::nullopt;
  return left;
}

std::optional<web_search::Admitted> admit_reused_search(work_lead::WorkRunHandle& run,
                                                        ws::WorkProviderSearchEvidenceV1 record,
                                                        core::work::ids::WorkArtifactId record_id,
                                                        work_lead::StepUsage& usage,
                                                        const rt::WorkExecutionLimits& limits) {
  work_lead::StepUsage charged = usage;
  add_step_usage(charged,
                 {web_search_saturating_add(record.actual_input_tokens, record.actual_output_tokens), 0, 1, false});
  if (charged.tokens > limits.model_tokens || charged.cost_micro_usd > limits.cost_micro_usd ||
      charged.steps > limits.operations) {
    return std::nullopt;
  }
  usage = charged;
  return web_search::Admitted{std::move(record), std::nullopt, record_id, run.execution, run.attempt, charged, true};
}

void log_search_reuse(std::string_view reuse, std::size_t checks, bool waited, std::chrono::milliseconds elapsed) {
  base::write_work_diagnostic(fmt::format("work: phase=search reuse={} checks={} waited={} elapsed_ms={}", reuse,
                                          checks, waited, elapsed.count()));
}

bool asks_several_questions(std::string_view query) {
  std::size_t questions = 0;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = query.find(';', begin);
    const std::string_view piece = query.substr(begin, end == std::string_view::npos ? query.npos : end - begin);
    if (pt::search_query_terms(piece).terms.size() >= 2) ++questions;
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  return questions > 1;
}

SearchRunKey search_run_key(const work_lead::WorkRunHandle& run) {
  const core::Ulid execution = run.execution.value();
  return {execution.hi, execution.lo, run.run_key[0], run.run_key[1]};
}

platform::Clock::time_point search_run_deadline(const work_lead::WorkRunHandle& run) {
  return run.control ? run.control->run_deadline() : platform::Clock::time_point::max();
}

bool search_deadline_passed(const work_lead::WorkRunHandle& run) {
  return run.clock != nullptr && run.clock->now() >= search_run_deadline(run);
}

std::optional<std::string_view> returned_search_refusal(const pt::SearchPerformed& performed,
                                                        const rt::WorkExecutionLimits& limits,
                                                        const ws::WorkPublicSearchScope& request,
                                                        const std::optional<ws::WorkSearchFallbackV1>& route) {
  const rt::WorkUsage& usage = performed.usage;
  if (usage.model_tokens > limits.model_tokens || usage.cost_micro_usd > limits.cost_micro_usd ||
      usage.operations > limits.operations) {
    return kSearchOverBudget;
  }
  if (!performed.record || !ws::work_provider_search_record_is_valid(*performed.record)) return kSearchNotAdmitted;
  const ws::WorkProviderSearchEvidenceV1& record = *performed.record;
  const bool requested = record.provider == request.provider && record.model == request.model;
  const bool routed = route && record.provider == route->provider && record.model == route->model;
  if (!requested && !routed) return kSearchOtherProvider;
  if (static_cast<std::uint64_t>(usage.model_tokens) !=
      static_cast<std::uint64_t>(record.actual_input_tokens) + record.actual_output_tokens) {
    return kSearchUnreconciled;
  }
  return std::nullopt;
}

bool judgment_usage_fits(const rt::WorkUsage& usage, const rt::WorkExecutionLimits& remaining) {
  const bool charged = usage.accounting != rt::WorkUsageAccounting::Exact;
  if ((usage.model_tokens > 0 || usage.cost_micro_usd > 0) && usage.operations == 0) return false;
  if (charged && usage.model_tokens == 0 && usage.cost_micro_usd == 0 && usage.operations == 0) return false;
  return usage.model_tokens <= remaining.model_tokens && usage.cost_micro_usd <= remaining.cost_micro_usd &&
         usage.operations <= remaining.operations;
}

bool usable_source_selection(const std::vector<std::uint16_t>& positions, std::size_t sources) {
  // The ranking has no mark for a deliberately empty choice: an empty one keeps every source.
  if (positions.empty()) return false;
  std::set<std::uint16_t> seen;
  for (const std::uint16_t position : positions) {
    if (position == 0 || position > sources || !seen.insert(position).second) return false;
  }
  return true;
}

}  // namespace nomvel::app::work_search
