#pragma once
// The three calls of the start-up step as one seam, so that a test can count them or make one fail.

#include <memory>
#include <string>

#include "nomvel/store/store_startup.hpp"

namespace nomvel::store::detail {

struct StartupSteps {
  StoreResult<std::unique_ptr<OpenStoreHub>> (*open)(const std::string& folder, WorkStorageChoice private_storage);
  StoreResult<void> (*check)(StoreHubState& hub);
  StoreResult<StoreClient> (*start)(std::unique_ptr<StoreHub> hub, Clock& clock);
};

StartupSteps shipped_startup_steps();

StoreResult<StoreClient> open_store_at_startup_with(const StartupSteps& steps, std::string folder,
                                                    WorkStorageChoice private_storage, Clock& clock,
                                                    std::shared_ptr<const WorkCallOperations> work_call = nullptr);

}  // namespace nomvel::store::detail
