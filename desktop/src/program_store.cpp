/*
 * Connects the store to the agent work journal: opening the store at startup passes along the
 * journal's call operations, and the journal's store rules are handed out by a call of their own.
 */
#include "nomvel/desktop/program_store.hpp"

#include <utility>

#include "nomvel/agentic/agent_work_journal/store_rules.hpp"
#include "nomvel/store/store_startup.hpp"

namespace nomvel::desktop {

store::StoreResult<store::StoreClient> open_program_store(std::string folder,
                                                          store::WorkStorageChoice private_storage) {
  return store::open_store_at_startup(std::move(folder), std::move(private_storage),
                                      agentic::agent_work_journal::agent_work_call_operations());
}

store::AgentWorkRules program_agent_work_rules() { return agentic::agent_work_journal::agent_work_store_rules(); }

}  // namespace nomvel::desktop
