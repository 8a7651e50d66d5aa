#include "nomvel/core/work/limits.hpp"

namespace nomvel::core::work::runtime {

namespace {
constexpr bool in_range(std::uint32_t value, std::uint32_t max) { return value >= 1 && value <= max; }
}  // namespace

WorkCheck check_execution_limits(const WorkExecutionLimits& limits) {
  const bool ok = in_range(limits.model_tokens, kMaxModelTokens) && in_range(limits.cost_micro_usd, kMaxCostMicroUsd) &&
                  in_range(limits.operations, kMaxOperations) && in_range(limits.timeout_seconds, kMaxTimeoutSeconds) &&
                  in_range(limits.max_workers, kMaxWorkers);
  return ok ? kAccepted : kInvalid;
}

}  // namespace nomvel::core::work::runtime
