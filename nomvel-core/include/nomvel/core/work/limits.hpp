#pragma once
// The budget of an execution or of one plan node, and the ranges every budget a Work request carries must lie in.

#include <cstdint>

#include "nomvel/core/work/check.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::work::runtime {

struct WorkExecutionLimits {
  std::uint32_t model_tokens = 0;
  // Millionths of a US dollar.
  std::uint32_t cost_micro_usd = 0;
  std::uint32_t operations = 0;
  std::uint32_t timeout_seconds = 0;
  std::uint8_t max_workers = 0;
  friend bool operator==(const WorkExecutionLimits&, const WorkExecutionLimits&) = default;
};
NOMVEL_JSON_TYPE(WorkExecutionLimits);

inline constexpr std::uint32_t kMaxModelTokens = 1'000'000;
inline constexpr std::uint32_t kMaxCostMicroUsd = 10'000'000;
inline constexpr std::uint32_t kMaxOperations = 1'024;
inline constexpr std::uint32_t kMaxTimeoutSeconds = 3'600;
inline constexpr std::uint8_t kMaxWorkers = 4;

// Every field from 1 to its maximum above; `Invalid` otherwise. A zero budget is refused rather than read as
// "nothing allowed", so that an unset field can never pass for a deliberate one.
WorkCheck check_execution_limits(const WorkExecutionLimits& limits);

}  // namespace nomvel::core::work::runtime
