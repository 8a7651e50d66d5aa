#pragma once
// What the run loop reports about a running execution: attempts starting and settling, steps recorded and settled,
// commands and their output, lead-run parts and inputs, a raised budget, a cancellation taking effect. Each report is
// checked against the stored execution and the Work, folded into the execution, and journalled as one revision by
// the primary agent. Nothing is recorded as confirmed that was not observed: an attempt that settles with steps still
// pending closes them as unconfirmed and keeps a conservative reservation of its budget. Runs on the storage actor's
// thread inside the transaction of the request.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/limits.hpp"
#include "nomvel/core/work/parts.hpp"
#include "nomvel/core/work/projection.hpp"
#include "nomvel/core/work/runtime.hpp"
#include "nomvel/core/work/settlements.hpp"
#include "nomvel/core/work/store_gate.hpp"
#include "nomvel/store/connection.hpp"
#include "nomvel/store/hub/work_run_commands.hpp"
#include "nomvel/store/work_refusal.hpp"

namespace nomvel::store {

inline constexpr std::string_view kWorkUnconfirmedStepNote = "Work ended before this step's outcome was confirmed";
inline constexpr std::string_view kWorkUnconfirmedFinishNote =
    "Finished; some background step outcomes could not be confirmed";
inline constexpr std::size_t kFileEvidenceMax = 48;
inline constexpr std::size_t kCommandEvidenceMax = 48;

// The settlements are the Work object model's own records, the ones the request check takes.
namespace settlement = core::work::settlement;
using core::work::WorkRunSettlement;

struct WorkSettlementReply {
  core::work::runtime::WorkRuntimeProjection projection;
  // For an admitted attempt: the milliseconds left until the execution expires on the tick clock (0 when that does
  // not fit 32 bits). None for every other settlement.
  std::optional<std::uint32_t> admitted_ms_left;
  // Special members in the .cpp: the reply holds a whole runtime projection.
  WorkSettlementReply();
  WorkSettlementReply(const WorkSettlementReply&);
  WorkSettlementReply(WorkSettlementReply&&) noexcept;
  WorkSettlementReply& operator=(const WorkSettlementReply&);
  WorkSettlementReply& operator=(WorkSettlementReply&&) noexcept;
  ~WorkSettlementReply();
};

// Folds one settlement into its execution at `expected` and raises the Work's revision by one. Only the host may
// assert a settlement: a request the person sent is Invalid. Conflict for a stale revision, an archived Work, a run
// of another session or one already settled; NotFound for a missing execution, attempt or step; the bounds answer
// Capacity or Conflict as the counts say.
WorkStoreResult<WorkSettlementReply> apply_work_settlement(Connection& connection, const WorkRunCaller& caller,
                                                           core::work::store::WorkRequestOrigin origin,
                                                           core::work::ids::WorkId work,
                                                           core::work::WorkRevision expected,
                                                           const WorkRunSettlement& settlement);

// Settles the attempt of an agent run whose turn is over, deriving its outcome from the recorded steps; an agent run
// approved by this session that never started is interrupted instead.
WorkStoreResult<WorkSettlementReply> settle_finished_agent_step(Connection& connection, const WorkRunCaller& caller,
                                                                core::work::store::WorkRequestOrigin origin,
                                                                core::work::ids::WorkId work,
                                                                core::work::WorkRevision current,
                                                                core::work::ids::WorkExecutionId execution,
                                                                core::work::ids::WorkAttemptId attempt);

}  // namespace nomvel::store
