#pragma once
// The program's store as start-up opens it: the databases under the application folder, the session checked and
// the storage actor started, with the page-agent journal's rules, the archive codec and the row sealer installed in
// the Work store call, so that a cited agent record and a record picture read back through them. Every agent-work
// command the program sends carries the same rules.

#include <string>

#include "nomvel/store/hub/agent_work_commands.hpp"
#include "nomvel/store/hub/hub_state.hpp"
#include "nomvel/store/store_client.hpp"
#include "nomvel/store/store_error.hpp"

namespace nomvel::desktop {

store::StoreResult<store::StoreClient> open_program_store(std::string folder, store::WorkStorageChoice private_storage);

store::AgentWorkRules program_agent_work_rules();

}  // namespace nomvel::desktop
