// The JSON form of an execution's budget. Ranges are not the record's business: check_execution_limits decides them.

#include "nomvel/core/work/limits.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::core::work::runtime {

NOMVEL_JSON_TYPE(WorkExecutionLimits) {
  using L = WorkExecutionLimits;
  static const auto& decl = json::record<L>("nomvel_core::work::runtime", "WorkExecutionLimits")
                                .field("model_tokens", &L::model_tokens, json::required)
                                .field("cost_micro_usd", &L::cost_micro_usd, json::required)
                                .field("operations", &L::operations, json::required)
                                .field("timeout_seconds", &L::timeout_seconds, json::required)
                                .field("max_workers", &L::max_workers, json::required)
                                .build();
  return decl;
}

}  // namespace nomvel::core::work::runtime
