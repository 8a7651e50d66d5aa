#pragma once
// The runtime picture of one Work that the front-end receives with every applied Work command: the Work's snapshot,
// the fact of each execution, the executions whose owner is gone and who owned each one, and the receipt of the
// command that produced it.

#include <cstdint>
#include <string>
#include <vector>

#include "nomvel/core/work/authoring.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/revision.hpp"
#include "nomvel/core/work/runtime.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::work::runtime {

// The version every projection the store builds carries.
inline constexpr std::uint16_t kWorkRuntimeProjectionVersion = 1;

// An owner identity is for observation only: never a worker token, never authority to restart.
struct WorkExecutionOwnership {
  ids::WorkExecutionId execution;
  ids::WorkRuntimeSessionId owner;
  friend bool operator==(const WorkExecutionOwnership&, const WorkExecutionOwnership&) = default;
};

struct WorkRuntimeProjection {
  std::uint16_t version = kWorkRuntimeProjectionVersion;
  WorkSnapshot work;
  std::vector<WorkExecutionFact> executions;
  // Executions whose owning session is gone; their facts and reservations stay in `executions`.
  std::vector<ids::WorkExecutionId> interrupted;
  // Empty in projections written before owners were kept; such a projection admits no transient activity.
  std::vector<WorkExecutionOwnership> owners;
  friend bool operator==(const WorkRuntimeProjection&, const WorkRuntimeProjection&) = default;
};

// A command sent again after a lost reply gets the receipt of its first application.
struct WorkCommandReceipt {
  ids::WorkCommandId command;
  WorkRevision applied_revision;
  ids::WorkExecutionId execution;
  friend bool operator==(const WorkCommandReceipt&, const WorkCommandReceipt&) = default;
};

NOMVEL_JSON_TYPE(WorkExecutionOwnership);
NOMVEL_JSON_TYPE(WorkRuntimeProjection);
NOMVEL_JSON_TYPE(WorkCommandReceipt);

}  // namespace nomvel::core::work::runtime
