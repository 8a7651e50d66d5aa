#include "nomvel/desktop/work_models_hooks.hpp"

#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/desktop/caller_admission.hpp"
#include "nomvel/desktop/chrome_commands.hpp"
#include "nomvel/desktop/keymap.hpp"
#include "nomvel/desktop/shell_event_forwarding.hpp"
#include "nomvel/ipc/event_records.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/desktop/credential_store.hpp"
#include "nomvel/desktop/startup.hpp"

namespace nomvel::desktop {

std::optional<std::string> StoreSettingsReader::read_setting(std::string_view key) {
  const auto store = store_ ? store_() : nullptr;
  if (!store) return std::nullopt;
  return store->read_application_setting(key);
}

bool StoreSettingsReader::write_setting(std::string_view key, std::string_view value) {
  const auto store = store_ ? store_() : nullptr;
  return store && store->write_application_setting(key, value);
}

std::string work_models_changed_script() {
  return dispatch_event_script(kWorkModelsChangedEvent, json::write(ipc::desktop::work_models::WorkModelsChanged{}));
}

void post_script_to_main(const platform::host::ManagedState& state, std::string script) {
  const auto ui = state.try_state<MainThreadRunner>();
  if (!ui || !ui->post) return;
  // The script runner is looked up on the UI thread, where the main window's web view lives.
  static_cast<void>(ui->post([&state, script = std::move(script)]() mutable {
    const auto scripts = state.try_state<WebviewScriptRunner>();
    if (scripts && scripts->run) static_cast<void>(scripts->run(kMainWebviewLabel, std::move(script)));
  }));
}

void MainWindowModelsNotifier::models_changed() { post_script_to_main(state_, work_models_changed_script()); }

WorkRoleRoutes ProgramWorkModelRoutes::resolve_role_routes(core::ids::ProfileId profile) {
  const auto readiness = app::work_models::work_role_readiness(profile);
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
