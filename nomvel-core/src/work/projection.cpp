/*
 * Declares the JSON records for execution ownership, the runtime projection and the command
 * receipt. Each declaration is built on first use and then shared by later calls.
 */
#include "nomvel/core/work/projection.hpp"

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/json/declare.hpp"
#include "nomvel/core/work/plan_json.hpp"
#include "module_paths.hpp"

namespace nomvel::core::work {

namespace runtime {

namespace {
}

NOMVEL_JSON_TYPE(WorkExecutionOwnership) {
  // The text given to a field is a run-time argument and not a source comment, so rewording it
  // changes what the declaration carries.
  static const auto& decl =
      json::record<WorkExecutionOwnership>(modules::kWorkRuntime, "WorkExecutionOwnership")
          .field("execution", &WorkExecutionOwnership::execution, json::required)
          .field("owner", &WorkExecutionOwnership::owner, json::required,
                 " Observation identity only. Never a worker token or restart authority.")
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkRuntimeProjection) {
  using P = WorkRuntimeProjection;
  // The owners field alone is not required here: a projection without it takes the default value,
  // while a missing version, work, executions or interrupted is refused.
  static const auto& decl =
      json::record<P>(modules::kWorkRuntime, "WorkRuntimeProjection")
          .field("version", &P::version, json::required)
          .field("work", &P::work, json::required)
          .field("executions", &P::executions, json::required)
          .field("interrupted", &P::interrupted, json::required,
                 " Old incarnation has no live authority. Facts and reservations remain.")
          .field("owners", &P::owners, json::default_when_missing,
                 " Exact original execution owners. Older projections without this field\n remain readable, but "
                 "cannot admit transient activity.")
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkCommandReceipt) {
  // All three members are required, so a receipt always ties its command to both a revision and an
  // execution member.
  static const auto& decl = json::record<WorkCommandReceipt>(modules::kWorkRuntime, "WorkCommandReceipt")
                                .field("command", &WorkCommandReceipt::command, json::required)
                                .field("applied_revision", &WorkCommandReceipt::applied_revision, json::required)
                                .field("execution", &WorkCommandReceipt::execution, json::required)
                                .build();
  return decl;
}

}  // namespace runtime

}  // namespace nomvel::core::work
