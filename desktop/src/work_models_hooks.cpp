#include "nomvel/desktop/work_models_hooks.hpp"

#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/desktop/credential_store.hpp"
#include "nomvel/desktop/startup.hpp"

namespace nomvel::desktop {

std::optional<std::string> StoreSettingsReader::read_setting(std::string_view key) {
  const auto store = state_.try_state<app::AppStorePort>();
  if (!store) return std::nullopt;
  return store->read_application_setting(key);
}

bool StoreSettingsReader::write_setting(std::string_view key, std::string_view value) {
  const auto store = state_.try_state<app::AppStorePort>();
  return store && store->write_application_setting(key, value);
}

WorkRoleRoutes ProgramWorkModelRoutes::resolve_role_routes(core::ids::ProfileId profile) {
  const auto readiness = app::work_models::work_role_readiness(profile);
  return {readiness.lead, readiness.page, readiness.light, readiness.search, std::nullopt};
}

void install_work_models(platform::host::ManagedState& state) {
  app::work_models::install_work_settings_reader(std::make_shared<StoreSettingsReader>(state));
  app::work_models::install_work_provider_credentials(program_credential_store(state),
                                                      process_blocking_pool().get_executor());
  static_cast<void>(state.manage<WorkModelRoutes>(std::make_shared<ProgramWorkModelRoutes>()));
}

}  // namespace nomvel::desktop
