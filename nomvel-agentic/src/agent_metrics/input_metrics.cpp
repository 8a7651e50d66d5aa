#include "nomvel/agentic/agent_metrics/input_metrics.hpp"

#include <algorithm>
#include <limits>
#include <new>

namespace nomvel::agentic::agent_metrics {

namespace {

using IE = InputAccountingError;

bool add_input(std::uint64_t& sum, std::uint64_t value) {
  if (value > std::numeric_limits<std::uint64_t>::max() - sum) return false;
  sum += value;
  return true;
}

std::uint64_t p0(const InputReport& r) { return r.packed & 0xFFFF'FFFFu; }
std::uint64_t p1(const InputReport& r) { return (r.packed >> 32) & 0xFFFFu; }
std::uint64_t p2(const InputReport& r) { return r.packed >> 48; }
std::uint64_t low16(std::uint32_t v) { return v & 0xFFFFu; }

std::uint64_t counted_figure(const InputReport& r) {
  if (r.mode >= 2 && r.mode <= 6) return p0(r);
  if (r.mode == 7) return r.t;
  return r.m;
}

bool caches_hold(const InputReport& r) {
  for (const CacheMeasure& measure : {r.x, r.y}) {
    if (measure.cache_class > kCacheAbsent || measure.cache_class == 2) return false;
    if (measure.present() && measure.value == 0) return false;
  }
  if (!r.x.present() && !r.y.present()) return false;
  if (r.x.present() && !r.y.present() && r.x.cache_class > 1) return false;
  return !(r.x.cache_class == 3 && r.y.cache_class == 0);
}

bool mode_rule_holds(const InputReport& r) {
  const bool x = r.x.present();
  const bool y = r.y.present();
  switch (r.mode) {
    case 2:
      return !x && y && (p2(r) & 0xFFu) != 0;
    case 4:
      return x && y && p2(r) >= (r.m >> 16);
    case 5:
      return x && y && (r.m >> 24) >= (r.d & 0xFFu) && p1(r) >= (r.m >> 24) && p2(r) >= p1(r);
    case 7:
      return x && y && p2(r) >= low16(r.m);
    case 0:
    case 1:
    case 8: {
      const std::uint64_t upper = r.packed >> 32;
      const std::uint32_t parts = std::uint32_t{r.e} + r.f;
      return !x && y && upper >= r.m && upper == std::uint64_t{r.m} + r.d && parts <= 0xFFFFu && r.c == parts &&
             p0(r) == std::uint64_t{r.t >> 16} * low16(r.t);
    }
    default:  // 3, 6, 9 and above
      return x && p2(r) >= low16(r.m);
  }
}

}  // namespace

std::string_view to_string(InputAccountingError error) {
  switch (error) {
    case IE::Authority:
      return "Authority";
    case IE::StartState:
      return "StartState";
    case IE::ReceiptReplay:
      return "ReceiptReplay";
    case IE::Budget:
      return "Budget";
    case IE::Invariant:
      return "Invariant";
    case IE::Capacity:
      return "Capacity";
    case IE::Overflow:
      return "Overflow";
    case IE::Accepted:
      return "Accepted";
  }
  return "Unknown";
}

std::expected<InputMetrics, InputAccountingError> open_input_metrics(
    const MetricsManifest& manifest, const agent_supervisor::AgentSupervisor& supervisor) {
  if (const auto refused = check_metrics_opening(manifest, supervisor)) {
    return std::unexpected(opening_refusal(*refused, IE::Invariant));
  }
  InputMetrics metrics;
  try {
    metrics.budgets.reserve(manifest.grants.size());
  } catch (const std::bad_alloc&) {
    return std::unexpected(IE::Capacity);
  }
  for (const RunGrant& grant : manifest.grants) {
    metrics.budgets.push_back(InputBudget{grant.key, grant.value, 0, grant.operation_limit, {}});
  }
  std::ranges::sort(metrics.budgets, {}, &InputBudget::key);
  metrics.run = manifest.run;
  metrics.epoch = supervisor.epoch;
  metrics.call_limit = manifest.operation_limit;
  return metrics;
}

InputAccountingError account_model_input(InputMetrics& metrics, const InputReport& report) {
  if (report.run != metrics.run) return IE::Authority;
  if (std::ranges::binary_search(metrics.receipts, report.receipt)) return IE::ReceiptReplay;
  const auto budget = std::ranges::lower_bound(metrics.budgets, report.context, {}, &InputBudget::key);
  if (budget == metrics.budgets.end() || budget->key != report.context) return IE::Authority;

  const std::uint64_t counted = counted_figure(report);
  if (report.reported > kMaxReportedInputTokens || counted == 0 || counted > report.reported) return IE::Invariant;
  if (!caches_hold(report) || !mode_rule_holds(report)) return IE::Invariant;

  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (metrics.calls == kMax || budget->calls == kMax) return IE::Overflow;
  if (metrics.calls + 1 > metrics.call_limit || budget->calls + 1 > budget->call_limit) return IE::Budget;

  // Every sum on copies, stored only once all of them fit.
  std::uint64_t input_tokens = metrics.input_tokens;
  std::uint64_t counted_tokens = metrics.counted_tokens;
  if (!add_input(input_tokens, report.reported) || !add_input(counted_tokens, counted)) return IE::Overflow;
  const std::size_t at = std::min<std::size_t>(report.mode, kInputModeGroups - 1);
  InputModeGroup group = metrics.groups[at];
  if (group.calls == kMax) return IE::Overflow;
  group.calls += 1;
  const std::uint64_t values[] = {report.reported, counted,  p0(report), p1(report),     p2(report),
                                  report.m,        report.d, report.t,   report.x.value, report.y.value};
  for (std::size_t i = 0; i < group.sums.size(); ++i) {
    if (!add_input(group.sums[i], values[i])) return IE::Overflow;
  }
  auto further = metrics.further_sums;
  for (const auto& [offset, value] : {std::pair{0u, report.c}, std::pair{1u, report.e}, std::pair{2u, report.f}}) {
    if (!add_input(further[3 * at + offset], value)) return IE::Overflow;
  }
  try {
    metrics.receipts.insert(std::ranges::lower_bound(metrics.receipts, report.receipt), report.receipt);
  } catch (const std::bad_alloc&) {
    return IE::Capacity;
  }
  metrics.calls += 1;
  budget->calls += 1;
  metrics.input_tokens = input_tokens;
  metrics.counted_tokens = counted_tokens;
  metrics.groups[at] = group;
  metrics.further_sums = further;
  return IE::Accepted;
}

}  // namespace nomvel::agentic::agent_metrics
