/*
 * Connects the work models code to this program: settings go to and from the application store, a
 * change is announced to the main webview, and role routes come from a profile's readiness.
 * install_work_models hands these pieces over, together with the credential store and a blocking
 * executor.
 */
#include "nomvel/desktop/work_models_hooks.hpp"

#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/desktop/caller_admission.hpp"
#include "nomvel/desktop/chrome_commands.hpp"
#include "nomvel/desktop/keymap.hpp"
#include "nomvel/desktop/event_projection.hpp"
#include "nomvel/ipc/event_records.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/desktop/credential_store.hpp"
#include "nomvel/desktop/startup.hpp"

namespace nomvel::desktop {

// The store is asked for afresh on each call, so one that appears later is picked up. Empty can
// mean no store as well as no value.
std::optional<std::string> StoreSettingsReader::read_setting(std::string_view key) {
  const auto store = store_ ? store_() : nullptr;
  if (!store) return std::nullopt;
  return store->read_application_setting(key);
}

// False covers both a missing store and a write that the store reports as failed.
bool StoreSettingsReader::write_setting(std::string_view key, std::string_view value) {
  const auto store = store_ ? store_() : nullptr;
  return store && store->write_application_setting(key, value);
}

void MainWindowModelsNotifier::models_changed() {
  ManagedStateProjectionHost host(state_);
  // The result is dropped, so an event that could not be delivered is not reported to the caller.
  static_cast<void>(project_keymap_changed(host, kMainWebviewLabel, kWorkModelsChangedEvent,
                                           ipc::desktop::work_models::WorkModelsChanged{}));
}

WorkRoleRoutes ProgramWorkModelRoutes::resolve_role_routes(core::ids::ProfileId profile) {
  const auto readiness = app::work_models::work_role_readiness(profile);
  // The fields are filled by position, so this order must follow the declaration of
  // WorkRoleRoutes; the fifth is left empty.
  return {readiness.lead, readiness.page, readiness.light, readiness.search, std::nullopt};
}

void install_work_models(platform::host::ManagedState& state, AppStoreSource store) {
  app::work_models::install_work_settings_reader(std::make_shared<StoreSettingsReader>(std::move(store)));
  app::work_models::install_work_models_changed_notifier(std::make_shared<MainWindowModelsNotifier>(state));
  app::work_models::install_work_provider_credentials(program_credential_store(state),
                                                      process_blocking_pool().get_executor());
  static_cast<void>(state.manage<WorkModelRoutes>(std::make_shared<ProgramWorkModelRoutes>()));
}

}  // namespace nomvel::desktop
