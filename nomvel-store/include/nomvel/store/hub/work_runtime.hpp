#pragma once
// The executions of a Work in its profile's database: each the approval of one plan revision for a bounded run,
// with everything the run has settled so far as its JSON body. The loader reads a Work's executions back with
// every bound checked again, the writer replaces one body, and the closing of a run's open parts stamps their end.
// Everything runs on the storage actor's thread inside the transaction of the current request.

#include <cstdint>
#include <string>
#include <vector>

#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/runtime.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/store/connection.hpp"
#include "nomvel/store/work_refusal.hpp"

namespace nomvel::store {

// One execution as it is loaded. The wall-clock columns are checked on load and not carried.
struct WorkExecutionRecord {
  core::work::ids::WorkRuntimeSessionId owner_session;
  core::work::runtime::WorkExecutionFact fact;
  std::int64_t approved_tick_ms = 0;
  std::int64_t expires_tick_ms = 0;
  // Special members in the .cpp: the record holds a whole execution fact.
  WorkExecutionRecord();
  WorkExecutionRecord(const WorkExecutionRecord&);
  WorkExecutionRecord(WorkExecutionRecord&&) noexcept;
  WorkExecutionRecord& operator=(const WorkExecutionRecord&);
  WorkExecutionRecord& operator=(WorkExecutionRecord&&) noexcept;
  ~WorkExecutionRecord();
  friend bool operator==(const WorkExecutionRecord&, const WorkExecutionRecord&);
};

// The Work's executions in execution id order: at most 16, whose bodies hold at most 2,097,152 bytes in all (more
// is Capacity). Each body must pass the bounded JSON scan and decode, and agree with its row (identifier, plan
// revision, both expiries, owner session); anything else is Invalid and nothing is returned.
WorkStoreResult<std::vector<WorkExecutionRecord>> load_work_executions(Connection& connection,
                                                                        core::work::ids::WorkId work);
// The JSON text of the fact; Capacity above 524,288 bytes.
WorkStoreResult<std::string> encode_work_execution_body(const core::work::runtime::WorkExecutionFact& fact);
// Rewrites the body of the Work's execution of the fact's id; Conflict when there is no such row.
WorkStoreResult<void> update_work_execution_body(Connection& connection, core::work::ids::WorkId work,
                                                 const core::work::runtime::WorkExecutionFact& fact);
// Stops every lead-run part that is planned, running or waiting, ending it at the later of its start and now (Unix
// milliseconds; 0 for a clock before 1970). A start that is not a decimal number, with or without a leading "+",
// counts as 0.
void stop_running_work_parts(core::work::runtime::WorkExecutionFact& fact, platform::Clock& clock);

}  // namespace nomvel::store
