#pragma once
// The steps of the store opening that other record areas own, as one seam: the program passes the shipped ones,
// tests pass counting or failing ones where a fault must be injected or a call observed.

#include <string>

#include "nomvel/core/ulid.hpp"
#include "nomvel/store/hub/hub_state.hpp"
#include "nomvel/store/store_error.hpp"

namespace nomvel::store::detail {

struct StoreOpeningSteps {
  StoreResult<void> (*arm_session_backup_expiry)(StoreHubState& hub);
  StoreResult<void> (*reconcile_profile_deletions_at_restart)(StoreHubState& hub);
  StoreResult<void> (*import_legacy_profile_data)(StoreHubState& hub, const std::string& source);
  // Called with the registry path after it was found absent and before it is created; null in the program.
  void (*before_registry_create)(const std::string& path) = nullptr;
};

StoreOpeningSteps shipped_opening_steps();

StoreResult<StoreHubState> open_store_with(const StoreOpeningSteps& steps, const std::string& data_dir,
                                           core::Ulid process_generation, WorkStorageChoice work_storage);

}  // namespace nomvel::store::detail
