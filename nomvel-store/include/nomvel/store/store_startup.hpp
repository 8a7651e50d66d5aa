#pragma once
// Getting the browser side from nothing to a running storage actor at start-up: the databases under the application
// folder are opened, the per-profile blocker settings are checked against the authoritative session, and the opened
// store moves onto the actor's thread. Runs once, on the main thread, which it blocks until the actor runs.

#include <memory>
#include <string>

#include "nomvel/store/hub/hub_state.hpp"
#include "nomvel/store/hub/open_store_hub.hpp"
#include "nomvel/store/store_client.hpp"
#include "nomvel/store/store_error.hpp"

namespace nomvel::store {

// The store opened under `folder` as the storage actor serves it; it owns every connection from then on.
StoreResult<std::unique_ptr<OpenStoreHub>> open_store_databases(const std::string& folder,
                                                                WorkStorageChoice private_storage);

// The client of the started actor, or the failure of the call that failed (opening, the check, starting the actor),
// unchanged; nothing stays open on failure. In session-recovery mode a failed check does not stop start-up: the
// store then refuses every write with "session recovery mode is read-only". `work_call`, when given, is what the
// Work store call hands requests to in place of the store's own operations: the program's set-up brings the agent
// journal's rules with it.
StoreResult<StoreClient> open_store_at_startup(std::string folder, WorkStorageChoice private_storage,
                                               std::shared_ptr<const WorkCallOperations> work_call = nullptr);

}  // namespace nomvel::store
