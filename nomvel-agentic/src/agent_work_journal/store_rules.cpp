/*
 * Supplies the store with one process-wide set of run record rules, one sealer and one set of call
 * operations. Each getter builds its object on first use and hands out the same shared one
 * afterwards; building the operations calls the other two getters.
 */
#include "nomvel/agentic/agent_work_journal/store_rules.hpp"

#include "nomvel/agentic/agent_work_artifact/archive_store.hpp"

namespace nomvel::agentic::agent_work_journal {

bool RunRecordRules::decode_run_record(const store::AgentWorkRecord& record) const {
  return record[0] == kRunRecordVersion;
}

// The status being left decides alone: an open one may move to any status, a closed one to none.
bool RunRecordRules::permits_status_step(std::uint8_t from, std::uint8_t) const {
  return store::agent_work_status_is_open(from);
}

// One set of rules serves the whole process: they hold no state.
store::AgentWorkRules agent_work_store_rules() {
  static const store::AgentWorkRules rules{std::make_shared<const RunRecordRules>(),
                                           std::make_shared<const agent_work_artifact::ArchivedArtifactCodec>()};
  return rules;
}

std::shared_ptr<const store::ArchivedSourceSealer> agent_work_store_sealer() {
  static const std::shared_ptr<const store::ArchivedSourceSealer> sealer =
      std::make_shared<const agent_work_artifact::ArchivedRowSealer>();
  return sealer;
}

std::shared_ptr<const store::WorkCallOperations> agent_work_call_operations() {
  // The dependencies are fixed at the first call, since the static is initialised once.
  static const auto operations =
      store::store_work_call_operations_with(agent_work_store_rules(), agent_work_store_sealer());
  return operations;
}

}  // namespace nomvel::agentic::agent_work_journal
