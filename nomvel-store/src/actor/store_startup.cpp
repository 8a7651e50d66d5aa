// The start-up step that opens the store and starts the storage actor.
#include "nomvel/store/store_startup.hpp"

#include "actor/startup_steps.hpp"
#include "nomvel/store/hub/store_opening.hpp"
#include "nomvel/store/session/blocker_settings.hpp"

namespace nomvel::store {

namespace {

// Only the outcome matters at start-up: the session the check loaded is not kept.
StoreResult<void> check_session_blocker_settings(StoreHubState& hub) {
  auto checked = check_blocker_settings_session(hub);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return {};
}

StoreResult<StoreClient> start_actor(std::unique_ptr<StoreHub> hub, Clock& clock) {
  return start_storage_actor(std::move(hub), clock);
}

}  // namespace

// A failed opening hands back its error and leaves no hub behind. On success the opened store
// moves into a unique_ptr, because ownership of the whole hub passes on again when the actor
// starts.
StoreResult<std::unique_ptr<OpenStoreHub>> open_store_databases(const std::string& folder,
                                                                WorkStorageChoice private_storage) {
  auto opened = open_application_store(folder, std::move(private_storage));
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::make_unique<OpenStoreHub>(std::move(*opened));
}

namespace detail {

// The sequence below reaches its three steps through these pointers, so it can run with other
// steps in their place.
StartupSteps shipped_startup_steps() {
  return StartupSteps{&store::open_store_databases, &check_session_blocker_settings, &start_actor};
}

// The order is open, check, start. The check needs exclusive use of the hub state, and `start`
// takes the hub away, so `state` must not be used once that call is made.
StoreResult<StoreClient> open_store_at_startup_with(const StartupSteps& steps, std::string folder,
                                                    WorkStorageChoice private_storage, Clock& clock,
                                                    std::shared_ptr<const WorkCallOperations> work_call) {
  auto opened = steps.open(folder, std::move(private_storage));
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::unique_ptr<OpenStoreHub> store = std::move(*opened);
  StoreHubState& state = *store->hub_state();
  // A null `work_call` leaves the operations the hub was opened with.
  if (work_call) state.work_call_operations = std::move(work_call);
  // A failed check ends the start-up unless the hub state carries a recovery reason. With one set,
  // the check's error is dropped and the actor starts all the same.
  if (auto checked = steps.check(state); !checked && !state.recovery_reason) {
    // The store goes out of scope here, closing every connection it holds.
    return std::unexpected(std::move(checked.error()));
  }
  return steps.start(std::move(store), clock);
}

}  // namespace detail

StoreResult<StoreClient> open_store_at_startup(std::string folder, WorkStorageChoice private_storage,
                                               std::shared_ptr<const WorkCallOperations> work_call) {
  return detail::open_store_at_startup_with(detail::shipped_startup_steps(), std::move(folder),
                                            std::move(private_storage), platform::real_clock(), std::move(work_call));
}

}  // namespace nomvel::store
