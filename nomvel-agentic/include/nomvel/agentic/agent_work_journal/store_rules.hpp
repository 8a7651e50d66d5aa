#pragma once
// The page-agent journal's rules as the agent-work store reads records, result artifacts and record pictures with
// them, and the Work store call's operations that carry them, which the program's set-up installs in its store.
// The run-record rules are those the store's own table states of a record: version 1, a status that is open for
// 1 to 5 and terminal otherwise; a run moves on only from an open status, to any status.

#include <cstdint>
#include <memory>

#include "nomvel/store/hub/agent_work.hpp"
#include "nomvel/store/hub/agent_work_commands.hpp"
#include "nomvel/store/hub/work_call.hpp"
#include "nomvel/store/hub/work_record_media.hpp"

namespace nomvel::agentic::agent_work_journal {

inline constexpr std::uint8_t kRunRecordVersion = 1;

class RunRecordRules final : public store::AgentWorkJournal {
 public:
  bool decode_run_record(const store::AgentWorkRecord& record) const override;
  bool permits_status_step(std::uint8_t from, std::uint8_t to) const override;
};

// The run-record rules with the archive codec: what every agent-work command is sent with.
store::AgentWorkRules agent_work_store_rules();
// The archive row sealer that proves record pictures.
std::shared_ptr<const store::ArchivedSourceSealer> agent_work_store_sealer();
// The store's own Work call operations with both.
std::shared_ptr<const store::WorkCallOperations> agent_work_call_operations();

}  // namespace nomvel::agentic::agent_work_journal
